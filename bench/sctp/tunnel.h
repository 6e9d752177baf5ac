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
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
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
    // One thread per hop, each moving datagrams in batches, so that the tunnel carries far more
    // than the relay: the relay, not the tunnel, is the path.
    hops_.emplace_back([this] { TunToRelay(tun_a_, udp_a_, [this] { return relay_addr_; }); });
    hops_.emplace_back([this] { RelayToTun(udp_a_, tun_a_, false); });
    hops_.emplace_back([this] { RelayToTun(udp_b_, tun_b_, true); });
    hops_.emplace_back([this] {
      TunToRelay(tun_b_, udp_b_, [this] {
        uint64_t b = b_peer_.load(std::memory_order_acquire);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = static_cast<uint32_t>(b);
        to.sin_port = static_cast<uint16_t>(b >> 32);
        return to;
      });
    });
  }

  ~Tunnel() {
    stop_ = true;
    for (auto& t : hops_) t.join();
    relay_->Stop();
    for (int fd : {tun_a_, tun_b_, udp_a_, udp_b_, ns_a, ns_b, g_root_ns}) close(fd);
  }

  std::array<impair::Counters, 2> Counters() const { return relay_->Snapshot(); }

  // Datagrams lost on the path other than by the relay's impairment, so far: dropped by either
  // TUN device because its queue was full (a sender that outruns the tunnel overflows it, as it
  // would a router's buffer), or by a UDP socket whose receive buffer was full, in either
  // namespace or on the host's loopback (whose figure also counts other programs' sockets).
  uint64_t Dropped() const {
    uint64_t n = UdpRcvbufErrors();
    for (int ns : {ns_a, ns_b}) n += InNs(ns, [] { return TunDrops() + UdpRcvbufErrors(); });
    return n;
  }

  int ns_a = -1, ns_b = -1;

 private:
  static constexpr size_t kBatch = 32;
  static constexpr size_t kSlot = 65536;

  // Datagrams that the TUN device emits go to the relay; `to` gives the relay's address (port 0
  // while not yet known: the datagrams are dropped).
  template <typename To>
  void TunToRelay(int tun, int udp, To to) {
    std::vector<uint8_t> buf(kBatch * kSlot);
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    pollfd pfd{tun, POLLIN, 0};
    while (!stop_.load(std::memory_order_relaxed)) {
      if (poll(&pfd, 1, 50) <= 0) continue;
      for (bool more = true; more;) {
        size_t n = 0;
        while (n < kBatch) {
          ssize_t got = read(tun, &buf[n * kSlot], kSlot);
          if (got <= 0) break;
          iov[n] = {&buf[n * kSlot], static_cast<size_t>(got)};
          n++;
        }
        more = n == kBatch;
        sockaddr_in dest = to();
        if (n == 0 || dest.sin_port == 0) break;
        for (size_t i = 0; i < n; i++) {
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &dest;
          msgs[i].msg_hdr.msg_namelen = sizeof dest;
        }
        // A datagram the kernel refuses is lost on the way, as on a real path.
        for (size_t sent = 0; sent < n;) {
          int r = sendmmsg(udp, &msgs[sent], static_cast<unsigned>(n - sent), 0);
          sent += r > 0 ? static_cast<size_t>(r) : 1;
        }
      }
    }
  }

  // Datagrams from the relay go into the TUN device; with `learn`, the relay's address for this
  // side is taken from the first of them.
  void RelayToTun(int udp, int tun, bool learn) {
    std::vector<uint8_t> buf(kBatch * kSlot);
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_in, kBatch> from{};
    pollfd pfd{udp, POLLIN, 0};
    while (!stop_.load(std::memory_order_relaxed)) {
      if (poll(&pfd, 1, 50) <= 0) continue;
      for (;;) {
        for (size_t i = 0; i < kBatch; i++) {
          iov[i] = {&buf[i * kSlot], kSlot};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        int n = recvmmsg(udp, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        if (learn && b_peer_.load(std::memory_order_relaxed) == 0) {
          b_peer_.store(uint64_t{from[0].sin_addr.s_addr} | uint64_t{from[0].sin_port} << 32,
                        std::memory_order_release);
        }
        for (int i = 0; i < n; i++) (void)!write(tun, &buf[i * kSlot], msgs[i].msg_len);
        if (n < static_cast<int>(kBatch)) break;
      }
    }
  }

  // The receive and transmit drops of the calling thread's namespace's TUN device.
  static uint64_t TunDrops() {
    std::ifstream in("/proc/thread-self/net/dev");
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos || line.find("vtpath") > colon) continue;
      std::istringstream f(line.substr(colon + 1));
      // receive: bytes packets errs drop fifo frame compressed multicast; transmit: the same.
      uint64_t v[12] = {};
      for (auto& x : v) f >> x;
      return v[3] + v[11];
    }
    return 0;
  }

  // The UDP receive-buffer drops of the calling thread's namespace.
  static uint64_t UdpRcvbufErrors() {
    std::ifstream in("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
      if (names.rfind("Udp:", 0) != 0) continue;
      std::istringstream n(names), v(values);
      std::string name, value;
      while (n >> name && v >> value) {
        if (name == "RcvbufErrors") return std::stoull(value);
      }
    }
    return 0;
  }

  int tun_a_ = -1, tun_b_ = -1, udp_a_ = -1, udp_b_ = -1;
  std::shared_ptr<impair::Relay> relay_;
  sockaddr_in relay_addr_{};
  std::atomic<uint64_t> b_peer_{0};  // address and port, 0 until known
  std::atomic<bool> stop_{false};
  std::vector<std::thread> hops_;
};

}  // namespace vantrel::bench
