// tunpeer: the captured-traffic tests' and bench's owner of a TUN. It creates the interface,
// prints "ready", and until SIGINT or SIGTERM does one of:
//
//   tunpeer NAME --to HOST   runs our stack on it and, for every connection a program opens
//                            into it, dials HOST at the port the program dialled over kernel
//                            TCP (as the daemon's serving side dials a target) and then
//                            accepts and splices; a refused dial refuses the program
//   tunpeer NAME --hold      runs our stack and accepts and holds every connection, reading
//                            nothing (what idle connections cost), until it ends (a reset, or
//                            a handshake the stack gave up)
//   tunpeer NAME --raw       no stack: reads every packet the kernel pushes into the TUN and
//                            writes one back for each, its addresses (and ports) swapped
//   tunpeer --listen ADDR --to HOST
//                            no TUN and no stack: a kernel TCP listener at ADDR (host:port);
//                            every connection it accepts dials HOST at the same port and is
//                            spliced as above (the bench's kernel-only relay of the same shape)
//
//   --mtu N        the interface's MTU before the stack starts (the bench compares a few)
//   --no-offloads  the stack asks the TUN for none of the kernel's offloads (as on a kernel
//                  without them): every packet within the MTU, every checksum whole
//   --copy         splices copy through a buffer of their own, as between any two connections,
//                  where from the stack into a socket they otherwise write the stack's received
//                  bytes in place (ReadInPlace)
//   --relay-cpu N  each connection's dial and splice run on CPU N, apart from the stack's loop
//                  (as the daemon's relay runs on other cores than its stack) or the listener,
//                  however the process itself is held
//   --stats FILE   every 100 ms: what the driver holds ("connections 0 endpoints 0 requests 0
//                  time_wait 0 chunks 0 splices 0 half_open 0 heap BYTES"), or in --raw mode
//                  the packets and bytes read so far ("packets N bytes N")
//
// The stack's buffers follow VANTREL_L3_RCVBUF and VANTREL_L3_SNDBUF, as the daemon's do.
#include <linux/if.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/net/conn.h"
#include "base/net/socket.h"
#include "base/packet.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "internal/daemon/tun/tun.h"
#include "netstack/driver.h"

using namespace vantrel;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tunpeer: %s\n", what.c_str());
  std::exit(1);
}

uint32_t EnvBytes(const char* name, uint32_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n <= 0 || n > UINT32_MAX) return def;
  return static_cast<uint32_t>(n);
}

void WriteFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

std::atomic<int> splices{0};
bool plain_pump = false;  // --copy

constexpr size_t kPumpBytes = 256 << 10;

// The runs of a stack connection's buffer as iovecs (at most kPumpBytes over 4 KiB chunks, and
// one more where they start inside one).
size_t Iovecs(std::span<const std::span<uint8_t>> runs, iovec* iov, size_t max) {
  size_t n = 0;
  for (const auto& r : runs) {
    if (n == max) break;
    iov[n++] = {r.data(), r.size()};
  }
  return n;
}

// Waits until fd can be read or written (whichever `events` asks); false on an error.
bool PollFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// The stack's received bytes straight from its buffer into the socket (writev): no copy of
// ours between them.
void PumpOut(netstack::TCPConn& from, base::net::SocketConn& to) {
  for (;;) {
    base::Result<size_t> r = base::Fail(base::net::kErrClosed);
    const bool open = to.WithFd([&](int fd) {
      r = from.ReadInPlace(kPumpBytes, [fd](std::span<const std::span<uint8_t>> runs)
                                           -> base::Result<size_t> {
        iovec iov[kPumpBytes / netstack::ChunkPool::kChunk + 2];
        const size_t n = Iovecs(runs, iov, std::size(iov));
        size_t sent = 0, at = 0;
        while (at < n) {
          msghdr m{};
          m.msg_iov = iov + at;
          m.msg_iovlen = n - at;
          const ssize_t k = ::sendmsg(fd, &m, MSG_NOSIGNAL);
          if (k < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN && PollFor(fd, POLLOUT)) continue;
            if (sent > 0) return sent;
            return base::Fail(base::Errno(errno));
          }
          sent += static_cast<size_t>(k);
          for (size_t left = static_cast<size_t>(k); left > 0;) {
            if (left >= iov[at].iov_len) {
              left -= iov[at++].iov_len;
            } else {
              iov[at].iov_base = static_cast<uint8_t*>(iov[at].iov_base) + left;
              iov[at].iov_len -= left;
              left = 0;
            }
          }
        }
        return sent;
      });
    });
    if (!open || !r) break;
  }
  (void)to.CloseWrite();
}

// One direction of a splice: copies until the reader ends, then shuts the writer's sending side
// so the far end sees the end too. From our stack into a socket the bytes go in place.
void Pump(base::net::Conn& from, base::net::Conn& to) {
  auto* stack_from = dynamic_cast<netstack::TCPConn*>(&from);
  auto* socket_to = dynamic_cast<base::net::SocketConn*>(&to);
  if (stack_from && socket_to && !plain_pump) return PumpOut(*stack_from, *socket_to);
  std::vector<uint8_t> buf(kPumpBytes);
  for (;;) {
    auto r = from.Read(buf);
    if (!r) break;
    if (to.Write(std::span(buf).first(*r))) break;
  }
  (void)to.CloseWrite();
}

void Splice(std::shared_ptr<base::net::Conn> a, std::shared_ptr<base::net::Conn> b) {
  splices++;
  auto back = base::Go("splice back", [a, b] { Pump(*b, *a); });
  Pump(*a, *b);
  back.Join();
  (void)a->Close();
  (void)b->Close();
  splices--;
}

// Dials TARGET (from CPU RELAY_CPU when it is not -1) on a thread of its own and splices NEAR
// onto it once ACCEPT gives it; a refused dial calls REFUSE.
void DialAndSplice(std::string target, int relay_cpu,
                   std::function<std::shared_ptr<base::net::Conn>()> accept,
                   std::function<void()> refuse) {
  base::Go("dial", [target, relay_cpu, accept, refuse] {
    if (relay_cpu >= 0) {
      // The splice's second thread starts from this one and keeps its CPU.
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      CPU_SET(relay_cpu, &cpus);
      if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
        Die("--relay-cpu: " + std::string(std::strerror(errno)));
      }
    }
    auto far = base::net::Dial(base::Background(), "tcp", target);
    if (!far) {
      refuse();
      return;
    }
    auto near = accept();
    if (!near) return;
    Splice(near, *far);
  });
}

int RunListen(const std::string& addr, const std::string& to, int relay_cpu,
              const base::Signal& stop) {
  auto hp = base::net::SplitHostPort(addr);
  if (!hp) Die(hp.error().Message());
  auto l = base::net::Listen("tcp", addr);
  if (!l) Die(l.error().Message());
  std::printf("ready\n");
  std::fflush(stdout);
  const std::string target = base::net::JoinHostPort(to, hp->second);
  auto acceptor = base::Go("accept", [&] {
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) {
        if (stop.Raised() || !base::net::TemporaryAcceptError(c.error())) break;
        continue;
      }
      auto near = *c;
      DialAndSplice(target, relay_cpu, [near] { return near; }, [near] { (void)near->Close(); });
    }
  });
  stop.Wait();
  (void)(*l)->Close();
  acceptor.Join();
  return 0;
}

int RunRaw(const std::shared_ptr<tun::Device>& dev, const std::string& stats,
           const base::Signal& stop) {
  std::atomic<uint64_t> packets{0}, bytes{0};
  auto reporter = base::Go("stats", [&] {
    while (!stop.WaitFor(std::chrono::milliseconds(100))) {
      if (!stats.empty()) {
        WriteFile(stats, base::Sprintf("packets %d bytes %d", packets.load(), bytes.load()));
      }
    }
  });
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto r = dev->Read(buf);
    if (!r) break;
    const size_t n = *r;
    packets++;
    bytes += n;
    if (n >= 20 && (buf[0] >> 4) == 4) {
      uint8_t t[4];
      std::memcpy(t, &buf[12], 4);
      std::memcpy(&buf[12], &buf[16], 4);
      std::memcpy(&buf[16], t, 4);
      const size_t ihl = (buf[0] & 0x0f) * 4;
      if (n >= ihl + 4) {  // ports too: the checksums hold, as a swap keeps every sum
        std::swap(buf[ihl], buf[ihl + 2]);
        std::swap(buf[ihl + 1], buf[ihl + 3]);
      }
    }
    if (!dev->Write(std::span(buf).first(n))) break;
  }
  reporter.Join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::TuneAllocator();
  if (argc < 3) Die("usage: tunpeer NAME --to HOST | --hold | --raw [--stats FILE], or tunpeer --listen ADDR --to HOST");
  // Only the kernel relay runs without a TUN.
  const bool named = std::string_view(argv[1]).substr(0, 2) != "--";
  const std::string name = named ? argv[1] : "";
  std::string to, stats, listen;
  int mtu = 0;
  int relay_cpu = -1;
  bool hold = false, raw = false, offloads = true;
  for (int i = named ? 2 : 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a == "--to" && i + 1 < argc) {
      to = argv[++i];
    } else if (a == "--stats" && i + 1 < argc) {
      stats = argv[++i];
    } else if (a == "--mtu" && i + 1 < argc) {
      mtu = std::atoi(argv[++i]);
    } else if (a == "--hold") {
      hold = true;
    } else if (a == "--raw") {
      raw = true;
    } else if (a == "--no-offloads") {
      offloads = false;
    } else if (a == "--copy") {
      plain_pump = true;
    } else if (a == "--relay-cpu" && i + 1 < argc) {
      relay_cpu = std::atoi(argv[++i]);
    } else {
      Die("unknown argument " + a);
    }
  }
  if (static_cast<int>(!to.empty()) + hold + raw != 1) Die("one of --to, --hold and --raw");
  if (named == !listen.empty() || (!listen.empty() && to.empty())) {
    Die("a TUN's NAME, or --listen ADDR --to HOST without one");
  }

  // The signals are taken by a thread of their own; every other thread blocks them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  base::Signal stop;
  auto waiter = base::Go("signals", [&] {
    int sig;
    sigwait(&set, &sig);
    stop.Raise();
  });

  if (!listen.empty()) {
    RunListen(listen, to, relay_cpu, stop);
    kill(getpid(), SIGTERM);  // ends the signal thread's wait when the listener failed first
    waiter.Join();
    return 0;
  }

  auto dev = tun::Create(name);
  if (!dev) Die(dev.error().Message());
  if (mtu > 0) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::ioctl(s, SIOCSIFMTU, &ifr) < 0) Die("setting the MTU: " + std::string(std::strerror(errno)));
    ::close(s);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  if (raw) {
    auto reader = base::Go("raw", [&] { RunRaw(*dev, stats, stop); });
    stop.Wait();
    (void)(*dev)->Close();
    reader.Join();
    waiter.Join();
    return 0;
  }

  std::mutex held_mu;
  std::vector<std::shared_ptr<netstack::TCPConn>> held;
  std::weak_ptr<netstack::Driver> weak;
  netstack::DriverOptions o;
  o.stack.mtu = (*dev)->MTU();
  if (!offloads) o.offloads = {};
  o.stack.rcvbuf.def = o.stack.rcvbuf.max = EnvBytes("VANTREL_L3_RCVBUF", 262144);
  o.stack.sndbuf.def = o.stack.sndbuf.max = EnvBytes("VANTREL_L3_SNDBUF", 262144);
  o.on_request = [&](const netstack::TCPRequest& r) {
    auto d = weak.lock();
    if (!d) return;
    if (hold) {
      auto c = d->Accept(r.id);
      if (c) {
        std::lock_guard lock(held_mu);
        held.push_back(*c);
      }
      return;
    }
    // Dial first: the program's handshake completes only once the far end is there.
    const std::string target = base::net::JoinHostPort(to, std::to_string(r.tuple.local.port));
    DialAndSplice(
        target, relay_cpu,
        [d, id = r.id]() -> std::shared_ptr<base::net::Conn> {
          auto c = d->Accept(id);
          if (!c) return nullptr;
          return *c;
        },
        [d, id = r.id] { (void)d->Refuse(id); });
  };
  auto started = netstack::Driver::Start(*dev, o);
  if (!started) Die(started.error().Message());
  auto d = *started;
  weak = d;

  auto reporter = base::Go("stats", [&] {
    while (!stop.WaitFor(std::chrono::milliseconds(100)) && !d->Dead().Raised()) {
      if (hold) {
        // Held connections that ended go, as any owner lets them go.
        std::lock_guard lock(held_mu);
        std::erase_if(held, [](const std::shared_ptr<netstack::TCPConn>& c) {
          auto i = c->Info();
          return !i || i->state == netstack::TCPState::kClosed;
        });
      }
      if (stats.empty()) continue;
      const auto u = d->Usage();
      const auto m = mallinfo2();
      WriteFile(stats, base::Sprintf("connections %d endpoints %d requests %d time_wait %d "
                                     "chunks %d splices %d half_open %d heap %d",
                                     u.stack.connections, u.tcp_endpoints + u.udp_endpoints,
                                     u.stack.requests, u.stack.time_wait, u.stack.data_chunks,
                                     splices.load(), u.stack.half_open, m.uordblks));
    }
  });
  base::Select({base::OnSignal(stop), base::OnSignal(d->Dead())});
  stop.Raise();
  if (base::Error e = d->Err()) std::fprintf(stderr, "tunpeer: %s\n", e.Message().c_str());
  {
    std::lock_guard lock(held_mu);
    held.clear();
  }
  d->Close();
  (void)(*dev)->Close();
  reporter.Join();
  kill(getpid(), SIGTERM);  // ends the signal thread's wait
  waiter.Join();
  return 0;
}
