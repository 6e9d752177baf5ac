#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/net/owner.h"

namespace vantrel::base::net {
namespace {

std::optional<uint32_t> SocketOwner(uint8_t protocol, const AddrPort& own,
                                    const AddrPort& peer) {
  const IP own_ip = own.Addr().Unmap();
  const IP peer_ip = peer.Addr().Unmap();
  if (!own_ip.IsValid() || own_ip.Is4() != peer_ip.Is4()) return std::nullopt;

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = own_ip.Is4() ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = protocol;
  msg.req.idiag_states = ~0u;
  // An exact look-up: the kernel finds the socket as a packet from `peer` to `own` would. For
  // UDP it takes the source fields as the packet's source, the other way round from TCP.
  const bool swap = protocol == IPPROTO_UDP;
  const IP& src = swap ? peer_ip : own_ip;
  const IP& dst = swap ? own_ip : peer_ip;
  msg.req.id.idiag_sport = htons(swap ? peer.Port() : own.Port());
  msg.req.id.idiag_dport = htons(swap ? own.Port() : peer.Port());
  const size_t len = own_ip.Is4() ? 4 : 16;
  const size_t at = own_ip.Is4() ? 12 : 0;
  std::memcpy(msg.req.id.idiag_src, src.Bytes16().data() + at, len);
  std::memcpy(msg.req.id.idiag_dst, dst.Bytes16().data() + at, len);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(sizeof(msg))) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[1024];
  const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  return found->idiag_uid;
}

}  // namespace

std::optional<uint32_t> TCPOwner(const AddrPort& own, const AddrPort& peer) {
  return SocketOwner(IPPROTO_TCP, own, peer);
}

std::optional<uint32_t> UDPOwner(const AddrPort& own, const AddrPort& peer) {
  return SocketOwner(IPPROTO_UDP, own, peer);
}

std::optional<uint32_t> PeerOwner(const Conn& accepted) {
  std::optional<AddrPort> remote = accepted.RemoteAddr().IPPort();
  std::optional<AddrPort> local = accepted.LocalAddr().IPPort();
  if (!remote || !local || !remote->Addr().Unmap().IsLoopback()) return std::nullopt;
  return TCPOwner(*remote, *local);
}

}  // namespace vantrel::base::net
