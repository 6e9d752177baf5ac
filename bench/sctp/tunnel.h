// Two network namespaces joined by a tunnel through the impairment relay, so that kernel TCP
// and SCTP over UDP cross the very same loss, delay, reordering and bottleneck. Needs root.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/net/addr.h"
#include "tools/impair/relay.h"

namespace vantrel::bench {

namespace net = vantrel::base::net;
namespace impair = vantrel::impair;

constexpr uint32_t kSctpMTU = 1191;
// The tunnel's MTU: an SCTP packet of kSctpMTU bytes in UDP in IPv4.
constexpr int kTunMTU = kSctpMTU + 8 + 20;
constexpr const char* kAddrA = "10.77.0.1";
constexpr const char* kAddrB = "10.77.0.2";

[[noreturn]] inline void Die(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// --- Namespaces and the tunnel ----------------------------------------------------------------

inline int g_root_ns = -1;

// A fresh network namespace, held by a descriptor; the calling thread stays where it was.
inline int NewNetns() {
  if (unshare(CLONE_NEWNET) != 0) Die("unshare(CLONE_NEWNET)");
  int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open netns");
  if (setns(g_root_ns, CLONE_NEWNET) != 0) Die("setns back");
  return fd;
}

// Runs fn with the calling thread in namespace ns: sockets it opens belong there for good.
template <typename F>
auto InNs(int ns, F&& fn) {
  if (setns(ns, CLONE_NEWNET) != 0) Die("setns");
  auto r = fn();
  if (setns(g_root_ns, CLONE_NEWNET) != 0) Die("setns back");
  return r;
}

inline void IfIoctl(int s, unsigned long req, ifreq* ifr, const char* what) {
  if (ioctl(s, req, ifr) != 0) Die(what);
}

// A TUN device named name in the current namespace, with addr/24, the tunnel MTU, up.
inline int OpenTun(const char* name, const char* addr) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) Die("open /dev/net/tun");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  IfIoctl(fd, TUNSETIFF, &ifr, "TUNSETIFF");
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto set_in = [&](const char* text) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    *sin = {};
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin->sin_addr);
  };
  set_in(addr);
  IfIoctl(s, SIOCSIFADDR, &ifr, "SIOCSIFADDR");
  set_in("255.255.255.0");
  IfIoctl(s, SIOCSIFNETMASK, &ifr, "SIOCSIFNETMASK");
  ifr.ifr_mtu = kTunMTU;
  IfIoctl(s, SIOCSIFMTU, &ifr, "SIOCSIFMTU");
  IfIoctl(s, SIOCGIFFLAGS, &ifr, "SIOCGIFFLAGS");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  IfIoctl(s, SIOCSIFFLAGS, &ifr, "SIOCSIFFLAGS");
  close(s);
  return fd;
}

inline int UdpSocket(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("bind udp");
  int buf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  return fd;
}

inline uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// The two namespaces, their TUN devices and the bridge: what side A's TUN emits goes over UDP
// to the relay, which impairs it and hands it to side B's UDP socket, which writes it into B's
// TUN; and back the same way.
class Tunnel {
 public:
  explicit Tunnel(const impair::Settings& s) {
    g_root_ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (g_root_ns < 0) Die("open netns");
    ns_a = NewNetns();
    ns_b = NewNetns();
    tun_a_ = InNs(ns_a, [] { return OpenTun("vtpath", kAddrA); });
    tun_b_ = InNs(ns_b, [] { return OpenTun("vtpath", kAddrB); });
    udp_a_ = UdpSocket("127.0.0.1", 0);
    udp_b_ = UdpSocket("127.0.0.1", 0);
    auto target = *net::AddrPort::Parse("127.0.0.1:" + std::to_string(PortOf(udp_b_)));
    auto relay = impair::Relay::Start(*net::AddrPort::Parse("127.0.0.1:0"), target, s);
    if (!relay) {
      std::fprintf(stderr, "impair: %s\n", relay.error().Message().c_str());
      std::exit(1);
    }
    relay_ = *relay;
    relay_addr_ = {};
    relay_addr_.sin_family = AF_INET;
    relay_addr_.sin_port = htons(relay_->LocalAddr().Port());
    inet_pton(AF_INET, "127.0.0.1", &relay_addr_.sin_addr);
    bridge_ = std::thread([this] { Bridge(); });
  }

  ~Tunnel() {
    stop_ = true;
    bridge_.join();
    relay_->Stop();
    for (int fd : {tun_a_, tun_b_, udp_a_, udp_b_, ns_a, ns_b, g_root_ns}) close(fd);
  }

  std::array<impair::Counters, 2> Counters() const { return relay_->Snapshot(); }

  int ns_a = -1, ns_b = -1;

 private:
  void Bridge() {
    std::vector<uint8_t> buf(65536);
    sockaddr_in b_peer{};  // the relay's socket for side B, learnt from its first datagram
    bool b_known = false;
    pollfd fds[4] = {{tun_a_, POLLIN, 0}, {tun_b_, POLLIN, 0}, {udp_a_, POLLIN, 0},
                     {udp_b_, POLLIN, 0}};
    while (!stop_) {
      if (poll(fds, 4, 50) <= 0) continue;
      for (;;) {  // A's TUN to the relay
        ssize_t n = read(tun_a_, buf.data(), buf.size());
        if (n <= 0) break;
        (void)sendto(udp_a_, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&relay_addr_),
                     sizeof relay_addr_);
      }
      for (;;) {  // the relay to A's TUN
        ssize_t n = recv(udp_a_, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        (void)!write(tun_a_, buf.data(), n);
      }
      for (;;) {  // the relay to B's TUN
        socklen_t len = sizeof b_peer;
        ssize_t n = recvfrom(udp_b_, buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&b_peer), &len);
        if (n <= 0) break;
        b_known = true;
        (void)!write(tun_b_, buf.data(), n);
      }
      for (;;) {  // B's TUN back through the relay
        ssize_t n = read(tun_b_, buf.data(), buf.size());
        if (n <= 0) break;
        if (b_known) {
          (void)sendto(udp_b_, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&b_peer),
                       sizeof b_peer);
        }
      }
    }
  }

  int tun_a_ = -1, tun_b_ = -1, udp_a_ = -1, udp_b_ = -1;
  std::shared_ptr<impair::Relay> relay_;
  sockaddr_in relay_addr_{};
  std::atomic<bool> stop_{false};
  std::thread bridge_;
};

}  // namespace vantrel::bench
