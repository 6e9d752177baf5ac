// Reads interfaces and addresses from the kernel over rtnetlink: one dump of the links and one of
// the addresses of the whole machine, keyed by interface index.
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/syscall_error.h"
#include "rtc/stdnet/net.h"

namespace vantrel::stdnet {

namespace {

// Sends one dump request and hands every answer message to `each` until NLMSG_DONE.
template <typename F>
Error Dump(uint16_t type, uint8_t family, F each) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Errorf("netlink: %w", base::Errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct {
    nlmsghdr nh;
    rtgenmsg g;
  } req{};
  req.nh.nlmsg_len = sizeof(req);
  req.nh.nlmsg_type = type;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.g.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
      0) {
    return base::Errorf("netlink send: %w", base::Errno(errno));
  }
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("netlink recv: %w", base::Errno(errno));
    }
    auto* nh = reinterpret_cast<nlmsghdr*>(buf.data());
    for (int len = static_cast<int>(n); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_type == NLMSG_DONE) return {};
      if (nh->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(nh));
        return base::Errorf("netlink: %w", base::Errno(-e->error));
      }
      each(nh);
    }
  }
}

Result<std::vector<PlatformInterface>> LinkList() {
  std::vector<PlatformInterface> out;
  Error err = Dump(RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWLINK) return;
    auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(nh));
    PlatformInterface p;
    p.index = ifi->ifi_index;
    const unsigned f = ifi->ifi_flags;
    if ((f & IFF_UP) && (f & IFF_RUNNING)) p.flags |= kFlagUp;
    if (f & IFF_BROADCAST) p.flags |= kFlagBroadcast;
    if (f & IFF_LOOPBACK) p.flags |= kFlagLoopback;
    if (f & IFF_POINTOPOINT) p.flags |= kFlagPointToPoint;
    if (f & IFF_MULTICAST) p.flags |= kFlagMulticast;
    int len = static_cast<int>(IFLA_PAYLOAD(nh));
    for (auto* rta = IFLA_RTA(ifi); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
      const auto* data = static_cast<const uint8_t*>(RTA_DATA(rta));
      const size_t dlen = RTA_PAYLOAD(rta);
      switch (rta->rta_type) {
        case IFLA_IFNAME:
          p.name.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), dlen));
          break;
        case IFLA_MTU:
          if (dlen >= 4) {
            uint32_t mtu;
            std::memcpy(&mtu, data, 4);
            p.mtu = static_cast<int>(mtu);
          }
          break;
        case IFLA_ADDRESS: {
          // An all-zero address (loopback, tunnels) is no hardware address.
          bool any = false;
          for (size_t i = 0; i < dlen; ++i) any = any || data[i] != 0;
          if (any) p.hardware_addr.assign(data, data + dlen);
          break;
        }
      }
    }
    out.push_back(std::move(p));
  });
  if (err) return base::Fail(err);
  return out;
}

Result<std::vector<AdapterRecord>> AddressRecords() {
  std::vector<AdapterRecord> out;
  Error err = Dump(RTM_GETADDR, AF_UNSPEC, [&](nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWADDR) return;
    auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(nh));
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
    const uint8_t* local = nullptr;
    const uint8_t* address = nullptr;
    int len = static_cast<int>(IFA_PAYLOAD(nh));
    for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
      const size_t want = ifa->ifa_family == AF_INET ? 4 : 16;
      if (RTA_PAYLOAD(rta) < want) continue;
      if (rta->rta_type == IFA_LOCAL) local = static_cast<const uint8_t*>(RTA_DATA(rta));
      if (rta->rta_type == IFA_ADDRESS) address = static_cast<const uint8_t*>(RTA_DATA(rta));
    }
    // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours when present.
    const uint8_t* a = local != nullptr ? local : address;
    if (a == nullptr) return;
    AdapterRecord r;
    r.if_index = ifa->ifa_index;
    base::net::IP ip;
    if (ifa->ifa_family == AF_INET) {
      ip = base::net::IP::V4(a[0], a[1], a[2], a[3]);
    } else {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), a, 16);
      ip = base::net::IP::V6(b);
      r.ipv6_if_index = ifa->ifa_index;
    }
    r.unicast.push_back({ip, ifa->ifa_prefixlen});
    out.push_back(std::move(r));
  });
  if (err) return base::Fail(err);
  return out;
}

// The per-interface query behind a failed address dump: getifaddrs, filtered by the index.
Result<std::vector<Address>> InterfaceAddrs(const PlatformInterface& p) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::Errorf("getifaddrs: %w", base::Errno(errno)));
  std::vector<Address> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    std::string base_name(i->ifa_name);
    if (auto c = base_name.find(':'); c != std::string::npos) base_name.resize(c);
    if (base_name != p.name) continue;
    auto ap = base::net::AddrPort::FromSockaddr(i->ifa_addr);
    if (!ap) continue;
    Address a{ap->Addr().WithZone(""), -1};
    if (i->ifa_netmask != nullptr) {
      auto mask = base::net::AddrPort::FromSockaddr(i->ifa_netmask);
      if (mask) {
        int bits = 0;
        const auto& b = mask->Addr().Bytes16();
        for (size_t k = fam == AF_INET ? 12 : 0; k < 16; ++k) bits += __builtin_popcount(b[k]);
        a.prefix_bits = bits;
      }
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

Platform SystemPlatform() {
  return Platform{LinkList, AddressRecords, InterfaceAddrs};
}

}  // namespace vantrel::stdnet
