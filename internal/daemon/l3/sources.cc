#include "internal/daemon/l3/sources.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/syscall_error.h"

namespace vantrel::l3 {

base::Result<std::shared_ptr<LocalAddrs>> LocalAddrs::Open(base::Clock& clock) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return base::Fail(base::Errorf("l3: watching addresses: %w", base::Errno(errno)));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Fail(base::Errorf("l3: watching addresses: %w", base::Errno(e)));
  }
  auto l = std::make_shared<LocalAddrs>(Key{}, fd, clock);
  // The socket listens before the first read, so no change between the two is missed.
  if (base::Error e = l->Reload()) return base::Fail(e);
  return l;
}

LocalAddrs::LocalAddrs(Key, int nl_fd, base::Clock& clock) : nl_fd_(nl_fd), clock_(clock) {}

LocalAddrs::~LocalAddrs() { ::close(nl_fd_); }

bool LocalAddrs::Changed() {
  bool any = false;
  alignas(nlmsghdr) uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::recv(nl_fd_, buf, sizeof buf, MSG_DONTWAIT);
    // An overrun (ENOBUFS) lost notices: look again all the same.
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    if (n <= 0) return any;
    any = true;
  }
}

base::Error LocalAddrs::Reload() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::Errorf("l3: listing this machine's addresses: %w", base::Errno(errno));
  }
  std::set<netstack::Addr> addrs;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      addrs.insert(netstack::Addr::From4(reinterpret_cast<const uint8_t*>(&s->sin_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      addrs.insert(netstack::Addr::From6(s->sin6_addr.s6_addr));
    }
  }
  ::freeifaddrs(list);
  std::lock_guard lk(mu_);
  addrs_ = std::move(addrs);
  checked_ = clock_.Now();
  return {};
}

bool LocalAddrs::Has(const netstack::Addr& a) {
  bool known;
  {
    std::lock_guard lk(mu_);
    known = addrs_.contains(a);
    if (known && clock_.Now() - checked_ < kAddrRecheck) return true;
    checked_ = clock_.Now();
  }
  // A reload that fails keeps the list it had.
  if (Changed()) (void)Reload();
  std::lock_guard lk(mu_);
  return addrs_.contains(a);
}

bool SourceFilter::Passes(std::span<const uint8_t> p) {
  const uint8_t version = p[0] >> 4;
  netstack::Addr src;
  if (version == 4 && p.size() >= 20) {
    src = netstack::Addr::From4(p.data() + 12);
  } else if (version == 6 && p.size() >= 40) {
    src = netstack::Addr::From6(p.data() + 8);
  } else {
    return true;  // the stack drops it
  }
  if (local_(src)) return true;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

base::Result<size_t> SourceFilter::ReadNoWait(std::span<uint8_t> buf) {
  for (;;) {
    auto r = inner_->ReadNoWait(buf);
    if (!r || *r == 0 || Passes(buf.first(*r))) return r;
  }
}

base::Result<size_t> SourceFilter::ReadNoWait(std::span<uint8_t> buf, netstack::PacketMeta& meta) {
  for (;;) {
    auto r = inner_->ReadNoWait(buf, meta);
    if (!r || *r == 0 || Passes(buf.first(*r))) return r;
  }
}

}  // namespace vantrel::l3
