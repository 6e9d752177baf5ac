// Pinning the daemon's own sockets to the physical interface: SO_BINDTODEVICE makes the kernel
// route a socket by that interface's routes alone, whatever the TUN's capture routes say.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/syscall_error.h"
#include "internal/daemon/outside/outside.h"

namespace vantrel::outside {
namespace {

using base::net::IP;

// A destination leaves the machine unless it is a loopback address: a host name could name
// anything.
bool LeavesTheMachine(std::string_view address) {
  std::string host(address);
  if (auto split = base::net::SplitHostPort(address)) host = split->first;
  base::Result<IP> ip = IP::Parse(host);
  return !ip || !ip->Unmap().IsLoopback();
}

}  // namespace

ControlFunc Control(const std::string& iface) {
  return [iface](std::string_view network, std::string_view address, int fd) -> base::Error {
    if (!LeavesTheMachine(address)) return {};
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(),
                   static_cast<socklen_t>(iface.size())) != 0) {
      return base::Errorf("outside: pinning %s %s to %s: %w", std::string(network),
                          std::string(address), iface, base::Errno(errno));
    }
    return {};
  };
}

base::Error Verify(const std::string& iface) {
  if (iface.empty() || iface.size() >= IF_NAMESIZE || if_nametoindex(iface.c_str()) == 0) {
    return base::Errorf("outside: %w",
                        base::Errorf("interface %q: %w", iface, base::Errno(ENODEV)));
  }
  base::Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    return base::Errorf("outside: pinning a socket to %s: %w", iface, base::Errno(errno));
  }
  // A documentation address on the discard port: connecting a UDP socket sends nothing, it only
  // asks the kernel for the route and the source address.
  const std::string target = "192.0.2.1:9";
  if (base::Error err = Control(iface)("udp4", target, sock.get())) {
    return base::Errorf("outside: pinning a socket to %s: %w", iface, err);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return base::Errorf("outside: pinning a socket to %s: %w", iface,
                        base::Errorf("dial udp4 %s: %w", target, base::Errno(errno)));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.ss_family != AF_INET) {
    return base::Errorf("outside: %s gave a %s rather than a UDP address", iface,
                        base::Sprintf("socket address of family %d", local.ss_family));
  }
  base::Result<base::net::AddrPort> mine =
      base::net::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&local));
  if (!mine) {
    return base::Errorf("outside: %s gave a %s rather than a UDP address", iface,
                        "socket address that does not read");
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::Errorf("outside: reading the addresses of %s: %w", iface, base::Errno(errno));
  }
  bool found = false;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || iface != a->ifa_name) continue;
    if (auto ap = base::net::AddrPort::FromSockaddr(a->ifa_addr)) {
      found = ap->Addr().WithZone("") == mine->Addr();
    }
  }
  freeifaddrs(list);
  if (found) return {};
  return base::Errorf(
      "outside: a socket pinned to %s was given %s, which is not one of its addresses — the "
      "kernel accepted the pin and ignored it",
      iface, mine->Addr());
}

}  // namespace vantrel::outside
