#include "rtc/stdnet/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/format.h"
#include "base/net/socket.h"
#include "base/syscall_error.h"

namespace vantrel::stdnet {

std::string Address::String() const {
  if (!HasMask()) return ip.String();
  return base::Sprintf("%s/%d", ip.String(), prefix_bits);
}

Result<std::vector<Address>> Interface::Addrs() const {
  if (addrs.empty()) return base::Fail(kErrNoAddress);
  return addrs;
}

Result<AddressTable> AddrsByIndex(const std::vector<AdapterRecord>& records) {
  AddressTable table;
  for (const AdapterRecord& r : records) {
    const uint32_t key = r.if_index != 0 ? r.if_index : r.ipv6_if_index;
    std::vector<Address>& list = table[key];
    for (const auto& u : r.unicast) {
      if (!u.ip.IsValid()) return base::Fail(base::NewError("sockaddr: address family not supported"));
      Address a{u.ip, u.prefix_len};
      if (u.prefix_len < 0 || u.prefix_len > u.ip.BitLen()) a.prefix_bits = -1;
      list.push_back(std::move(a));
    }
    for (const auto& ip : r.anycast) {
      if (!ip.IsValid()) continue;
      list.push_back(Address{ip, -1});
    }
  }
  return table;
}

Result<std::vector<Interface>> MergeInterfaces(const std::vector<PlatformInterface>& platform,
                                               const Result<AddressTable>& table,
                                               const PerInterfaceQuery& per_interface) {
  std::vector<Interface> out;
  out.reserve(platform.size());
  for (const PlatformInterface& p : platform) {
    Interface ifc;
    static_cast<PlatformInterface&>(ifc) = p;
    if (table) {
      auto it = table->find(static_cast<uint32_t>(p.index));
      if (it != table->end()) ifc.addrs = it->second;
    } else {
      auto addrs = per_interface(p);
      if (!addrs) return base::Fail(addrs.error());
      ifc.addrs = std::move(*addrs);
    }
    out.push_back(std::move(ifc));
  }
  return out;
}

Result<std::shared_ptr<Net>> Net::New(Platform platform) {
  std::shared_ptr<Net> n(new Net(std::move(platform)));
  if (Error err = n->UpdateInterfaces()) return base::Fail(err);
  return n;
}

Error Net::UpdateInterfaces() {
  auto platform = platform_.interfaces();
  if (!platform) return platform.error();
  Result<AddressTable> table = base::Fail(base::NewError("no address query"));
  if (platform_.address_records) {
    auto records = platform_.address_records();
    table = records ? AddrsByIndex(*records) : base::Fail(records.error());
  }
  auto merged = MergeInterfaces(*platform, table, platform_.interface_addrs);
  if (!merged) return merged.error();
  auto list = std::make_shared<const std::vector<Interface>>(std::move(*merged));
  std::unique_lock lk(mu_);
  interfaces_ = std::move(list);
  return {};
}

InterfaceList Net::Interfaces() const {
  std::shared_lock lk(mu_);
  return interfaces_;
}

Result<std::shared_ptr<base::net::PacketConn>> Net::ListenPacket(std::string_view network,
                                                                 std::string_view address) const {
  return base::net::ListenPacket(network, address);
}

Result<std::shared_ptr<base::net::PacketConn>> Net::ListenUDP(
    std::string_view network, const base::net::AddrPort& local) const {
  std::string addr = local.IsValid() ? local.String() : ":" + std::to_string(local.Port());
  return base::net::ListenPacket(network, addr);
}

Result<std::shared_ptr<base::net::Conn>> Net::Dial(const base::Context& ctx,
                                                   std::string_view network,
                                                   std::string_view address) const {
  return base::net::Dial(ctx, network, address);
}

Result<std::shared_ptr<base::net::Listener>> Net::ListenTCP(
    std::string_view network, const base::net::AddrPort& local) const {
  std::string addr = local.IsValid() ? local.String() : ":" + std::to_string(local.Port());
  return base::net::Listen(network, addr);
}

Result<std::shared_ptr<base::net::Conn>> Net::DialTCP(const base::Context& ctx,
                                                      std::string_view network,
                                                      const base::net::AddrPort& local,
                                                      const base::net::AddrPort& remote) const {
  if (!network.starts_with("tcp")) {
    return base::Fail(base::Errorf("dial %s: unknown network %s", network, network));
  }
  sockaddr_storage rss{};
  const socklen_t rlen = remote.ToSockaddr(&rss);
  const int fd = ::socket(rss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::Errorf("socket: %w", base::Errno(errno)));
  auto fail = [&](const char* op, int code) {
    ::close(fd);
    return base::Fail(base::Errorf("dial tcp %s->%s: %s: %w", local.String(), remote.String(), op,
                                   base::Errno(code)));
  };
  if (local.IsValid()) {
    sockaddr_storage lss{};
    const socklen_t llen = local.ToSockaddr(&lss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&lss), llen) != 0) return fail("bind", errno);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&rss), rlen) != 0) {
    if (errno != EINPROGRESS) return fail("connect", errno);
    // Wait for the connect in short slices so that cancelling ctx ends it promptly.
    for (;;) {
      if (ctx.Done().Raised()) {
        ::close(fd);
        return base::Fail(base::Errorf("dial tcp %s: %w", remote.String(), ctx.Err()));
      }
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, 20);
      if (n < 0 && errno != EINTR) return fail("poll", errno);
      if (n > 0) break;
    }
    int soerr = 0;
    socklen_t sl = sizeof(soerr);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return fail("connect", soerr);
  }
  auto conn = base::net::FromFd(fd);
  if (!conn) return base::Fail(conn.error());
  return std::static_pointer_cast<base::net::Conn>(*conn);
}

namespace {

Result<base::net::AddrPort> Resolve(std::string_view network, std::string_view address,
                                    int socktype) {
  auto hp = base::net::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  int family = AF_UNSPEC;
  if (network.ends_with("4")) family = AF_INET;
  if (network.ends_with("6")) family = AF_INET6;
  auto [host, port] = *hp;
  if (auto ip = base::net::IP::Parse(host)) {
    auto p = base::net::AddrPort::Parse("[::]:" + port);
    if (!p) return base::Fail(p.error());
    if ((family == AF_INET && !ip->Unmap().Is4()) || (family == AF_INET6 && ip->Is4())) {
      return base::Fail(base::Errorf("address %s: no suitable address", address));
    }
    return base::net::AddrPort(*ip, p->Port());
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Fail(base::Errorf("lookup %s: %s", host, std::string(::gai_strerror(rc))));
  }
  auto ap = base::net::AddrPort::FromSockaddr(res->ai_addr);
  ::freeaddrinfo(res);
  return ap;
}

}  // namespace

Result<base::net::AddrPort> Net::ResolveUDPAddr(std::string_view network,
                                                std::string_view address) const {
  return Resolve(network, address, SOCK_DGRAM);
}

Result<base::net::AddrPort> Net::ResolveTCPAddr(std::string_view network,
                                                std::string_view address) const {
  return Resolve(network, address, SOCK_STREAM);
}

}  // namespace vantrel::stdnet
