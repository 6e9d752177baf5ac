#include "base/net/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/sync.h"
#include "base/task.h"

namespace vantrel::base::net {

namespace {

Error Errno(int code) { return MakeError<ErrnoError>(code); }

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The deadline as stored: steady-clock nanoseconds, 0 for none. Converted once, when it is set,
// so a later step of the wall clock cannot move it.
int64_t DeadlineNanos(Time t) {
  if (t.IsZero()) return 0;
  const SteadyTime at = base::internal::SteadyDeadline(t);
  if (at == SteadyTime::max()) return std::numeric_limits<int64_t>::max();
  return std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

namespace internal {

// A non-blocking descriptor with what its blocking calls wait on: one eventfd per direction,
// written when the descriptor is closed or that direction's deadline moves. Calls in one
// direction are serialized (as Go serializes them), so each eventfd has at most one waiter and
// the waiter may drain it. Close marks the descriptor closed, wakes both directions, and closes
// it only once every call in flight has left, so no call ever touches a reused descriptor.
class PollFd {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  // Takes fd over (closing it on failure).
  static Result<std::unique_ptr<PollFd>> Make(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) {
      int code = errno;
      CloseFd(fd);
      return Fail(Errorf("set non-blocking: %w", Errno(code)));
    }
    int r = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int w = r < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w < 0) {
      int code = errno;
      CloseFd(r);
      CloseFd(fd);
      return Fail(Errorf("eventfd: %w", Errno(code)));
    }
    return std::unique_ptr<PollFd>(new PollFd(fd, r, w));
  }

  ~PollFd() {
    if (!fds_closed_) (void)CloseFds();
  }

  int fd() const { return fd_; }
  std::mutex& serial(Dir d) { return serial_[d]; }

  // Counts a call in flight; false once the descriptor is closed.
  bool Acquire() {
    std::lock_guard lk(mu_);
    if (closed_.load(std::memory_order_relaxed)) return false;
    ++ops_;
    return true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    if (--ops_ == 0 && closed_.load(std::memory_order_relaxed)) cv_.notify_all();
  }

  // Closes once; later calls get kErrClosed. `before_close` runs after the calls in flight
  // have left and before the descriptor is closed.
  Error Close() {
    std::unique_lock lk(mu_);
    if (closed_.load(std::memory_order_relaxed)) return kErrClosed;
    closed_.store(true, std::memory_order_release);
    Kick(kRead);
    Kick(kWrite);
    cv_.wait(lk, [&] { return ops_ == 0; });
    return CloseFds();
  }

  // What the next attempt in direction d must fail with: kErrClosed or kErrDeadlineExceeded.
  Error Check(Dir d) const {
    if (closed_.load(std::memory_order_acquire)) return kErrClosed;
    int64_t dl = deadline_[d].load(std::memory_order_acquire);
    if (dl != 0 && NowNanos() >= dl) return kErrDeadlineExceeded;
    return {};
  }

  // Waits until fd shows `events` (or an error or hang-up, which the next attempt reports),
  // the descriptor is closed, or direction d's deadline passes.
  Error Wait(Dir d, short events) {
    for (;;) {
      if (Error err = Check(d)) return err;
      int64_t dl = deadline_[d].load(std::memory_order_acquire);
      timespec ts{};
      timespec* tsp = nullptr;
      if (dl != 0) {
        int64_t left = dl - NowNanos();
        if (left <= 0) return kErrDeadlineExceeded;
        ts.tv_sec = left / 1'000'000'000;
        ts.tv_nsec = left % 1'000'000'000;
        tsp = &ts;
      }
      pollfd pfd[2] = {{fd_, events, 0}, {efd_[d], POLLIN, 0}};
      int n = ppoll(pfd, 2, tsp, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("poll: %w", Errno(errno));
      }
      if (pfd[1].revents != 0) {
        if (closed_.load(std::memory_order_acquire)) return kErrClosed;
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(efd_[d], &v, sizeof v);
        continue;
      }
      if (pfd[0].revents != 0) return {};
    }
  }

  // Sets the deadline of one or both directions and wakes their waiters to look at it again.
  Error SetDeadline(bool read, bool write, Time t) {
    if (!Acquire()) return kErrClosed;
    int64_t ns = DeadlineNanos(t);
    if (read) {
      deadline_[kRead].store(ns, std::memory_order_release);
      Kick(kRead);
    }
    if (write) {
      deadline_[kWrite].store(ns, std::memory_order_release);
      Kick(kWrite);
    }
    Release();
    return {};
  }

 private:
  PollFd(int fd, int r, int w) : fd_(fd), efd_{r, w} {}

  void Kick(Dir d) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(efd_[d], &one, sizeof one);
  }

  Error CloseFds() {
    fds_closed_ = true;
    CloseFd(efd_[0]);
    CloseFd(efd_[1]);
    if (::close(fd_) < 0 && errno != EINTR) return Errorf("close: %w", Errno(errno));
    return {};
  }

  const int fd_;
  const int efd_[2];
  std::atomic<int64_t> deadline_[2] = {0, 0};
  std::atomic<bool> closed_{false};
  std::mutex serial_[2];
  std::mutex mu_;
  std::condition_variable cv_;
  int ops_ = 0;              // guarded by mu_
  bool fds_closed_ = false;  // guarded by mu_ (or touched only by the destructor)
};

}  // namespace internal

using internal::PollFd;

namespace {

// Holds a call in flight on a PollFd for its scope.
class OpGuard {
 public:
  explicit OpGuard(PollFd& pfd) : pfd_(pfd), ok_(pfd.Acquire()) {}
  ~OpGuard() {
    if (ok_) pfd_.Release();
  }
  explicit operator bool() const { return ok_; }

 private:
  PollFd& pfd_;
  bool ok_;
};

// ---- Addresses ----

constexpr size_t kSunPathMax = sizeof(sockaddr_un::sun_path);

// Fills a sockaddr_un for a path ("@name" is abstract). A path that does not fit fails: a
// truncated path would name a different socket.
Result<socklen_t> UnixSockaddr(std::string_view path, sockaddr_un* sun) {
  memset(sun, 0, sizeof *sun);
  sun->sun_family = AF_UNIX;
  if (path.empty()) return Fail(NewError("empty unix socket path"));
  if (path.find('\0') != std::string_view::npos) {
    return Fail(NewError("unix socket path contains a NUL byte"));
  }
  bool abstract = path[0] == '@';
  // A file path needs room for its terminating NUL; an abstract name does not.
  size_t limit = abstract ? kSunPathMax : kSunPathMax - 1;
  if (path.size() > limit) {
    return Fail(Errorf("unix socket path is %d bytes long; at most %d fit in a socket address",
                       path.size(), limit));
  }
  memcpy(sun->sun_path, path.data(), path.size());
  if (abstract) sun->sun_path[0] = '\0';
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
}

// The text of an AF_UNIX address: the path, "@name" for an abstract one, "@" for an unnamed
// socket (as Go prints them).
std::string UnixName(const sockaddr_storage& ss, socklen_t len) {
  const auto* sun = reinterpret_cast<const sockaddr_un*>(&ss);
  size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  if (n == 0) return "@";
  if (sun->sun_path[0] == '\0') return std::string("@").append(sun->sun_path + 1, n - 1);
  return std::string(sun->sun_path, strnlen(sun->sun_path, n));
}

// The text of an IP socket address; IPv4-mapped addresses print as IPv4, as Go's net.Addr does.
std::string IPSockName(const sockaddr_storage& ss) {
  auto ap = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!ap) return "";
  return AddrPort(ap->Addr().Unmap(), ap->Port()).String();
}

Addr SockAddr(int fd, bool peer, const char* network) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r < 0) return Addr{network, ""};
  if (ss.ss_family == AF_UNIX) return Addr{network, UnixName(ss, len)};
  return Addr{network, IPSockName(ss)};
}

// 0 for "tcp"/"udp", 4 or 6 for the suffixed networks, -1 for anything else.
int NetworkFamily(std::string_view network, std::string_view base) {
  if (!network.starts_with(base)) return -1;
  std::string_view rest = network.substr(base.size());
  if (rest.empty()) return 0;
  if (rest == "4") return 4;
  if (rest == "6") return 6;
  return -1;
}

Result<uint16_t> LookupPort(std::string_view proto, std::string_view port) {
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
    uint32_t v = 0;
    for (char c : port) {
      v = v * 10 + static_cast<uint32_t>(c - '0');
      if (v > 65535) return Fail(Errorf("address %s: invalid port", port));
    }
    return static_cast<uint16_t>(v);
  }
  if (port.empty()) return Fail(NewError("missing port in address"));
  servent se;
  servent* found = nullptr;
  char buf[1024];
  std::string name(port), pr(proto);
  if (getservbyname_r(name.c_str(), pr.c_str(), &se, buf, sizeof buf, &found) != 0 || !found) {
    return Fail(Errorf("lookup %s/%s: unknown port", proto, port));
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

bool FamilyFits(const IP& ip, int family) {
  return family == 0 || (family == 4 && ip.Is4()) || (family == 6 && ip.Is6());
}

// Keeps the addresses that fit the family, IPv4-mapped ones unmapped, each once.
std::vector<IP> FitAddresses(const std::vector<IP>& found, int family) {
  std::vector<IP> out;
  for (const IP& raw : found) {
    IP ip = raw.Is4In6() ? raw.Unmap() : raw;
    if (!FamilyFits(ip, family)) continue;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

// The system resolver: the addresses of a name, in its order.
Result<std::vector<IP>> SystemLookup(const std::string& host, int family, int socktype) {
  addrinfo hints{};
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      return Fail(Errorf("lookup %s: %w", host, kErrNoSuchHost));
    }
    return Fail(Errorf("lookup %s: %s", host, gai_strerror(rc)));
  }
  std::vector<IP> found;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (auto ap = AddrPort::FromSockaddr(ai->ai_addr)) found.push_back(ap->Addr());
  }
  freeaddrinfo(res);
  return found;
}

// The address of a literal (with its zone), or nullopt for a name.
std::optional<Result<std::vector<IP>>> LiteralHost(std::string_view host, int family) {
  auto ip = IP::Parse(host);
  if (!ip) return std::nullopt;
  IP addr = ip->Is4In6() ? ip->Unmap() : *ip;
  if (!FamilyFits(addr, family)) {
    return Fail(Errorf("address %s: no suitable address found", host));
  }
  return std::vector<IP>{addr};
}

// A lookup's answer narrowed to the family; having nothing left is an error.
Result<std::vector<IP>> Suitable(Result<std::vector<IP>> found, std::string_view host, int family) {
  if (!found) return Fail(found.error());
  std::vector<IP> out = FitAddresses(*found, family);
  if (out.empty()) return Fail(Errorf("lookup %s: no suitable address found", host));
  return out;
}

// The addresses of a host, in the resolver's order; literals (with zones) need no lookup.
Result<std::vector<IP>> LookupHost(std::string_view host, int family, int socktype) {
  if (auto literal = LiteralHost(host, family)) return std::move(*literal);
  return Suitable(SystemLookup(std::string(host), family, socktype), host, family);
}

std::mutex resolver_mu;
// Never destroyed: a lookup left running by its caller may still read it while the process exits.
internal::Resolver& resolver_override = *new internal::Resolver();  // guarded by resolver_mu

// The resolver's answer for a name, looked up on a task of its own, so that the context ending
// stops the wait for a slow resolver; the lookup then runs on by itself and its answer is
// dropped.
Result<std::vector<IP>> LookupOnTask(const Context& ctx, std::string_view host, int family) {
  if (ctx.Done().Raised()) return Fail(Errorf("lookup %s: %w", host, ctx.Err()));
  internal::Resolver resolve;
  {
    std::lock_guard lk(resolver_mu);
    resolve = resolver_override;
  }
  using Answer = Result<std::vector<IP>>;
  auto answer = MakeChan<Answer>(1);
  Go("dial lookup", [answer, resolve, name = std::string(host), family] {
    // Closed however the lookup ends, so a lookup that throws leaves no one waiting.
    struct CloseAtEnd {
      Chan<Answer>& ch;
      ~CloseAtEnd() { ch.Close(); }
    } close_at_end{*answer};
    answer->TrySend(resolve ? resolve(name, family) : SystemLookup(name, family, SOCK_STREAM));
  });
  std::optional<Answer> got;
  if (Select({OnRecv(answer, got), OnDone(ctx)}) == 1) {
    return Fail(Errorf("lookup %s: %w", host, ctx.Err()));
  }
  if (!got) return Fail(Errorf("lookup %s: no answer", host));
  return std::move(*got);
}

// The addresses Dial tries for a host. "localhost" is answered at once.
Result<std::vector<IP>> LookupForDial(const Context& ctx, std::string_view host, int family) {
  if (auto literal = LiteralHost(host, family)) return std::move(*literal);
  if (ctx.Done().Raised()) return Fail(Errorf("lookup %s: %w", host, ctx.Err()));
  if (host == "localhost") return LookupHost(host, family, SOCK_STREAM);
  return Suitable(LookupOnTask(ctx, host, family), host, family);
}

void SetInt(int fd, int level, int opt, int v) { setsockopt(fd, level, opt, &v, sizeof v); }

// Go's defaults for TCP connections: no Nagle delay, keep-alive probes every 15 s.
void TuneTCP(int fd) {
  SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
  SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
}

Result<std::shared_ptr<SocketConn>> WrapConn(int fd, Addr local, Addr remote) {
  auto pfd = PollFd::Make(fd);
  if (!pfd) return Fail(pfd.error());
  return std::make_shared<SocketConn>(std::move(*pfd), std::move(local), std::move(remote));
}

// Owns a descriptor until released (closes it on early returns).
struct FdOwner {
  int fd;
  explicit FdOwner(int f) : fd(f) {}
  FdOwner(const FdOwner&) = delete;
  FdOwner& operator=(const FdOwner&) = delete;
  ~FdOwner() { CloseFd(fd); }
  int release() { return std::exchange(fd, -1); }
};

// Connects a non-blocking socket, waiting for the handshake until ctx is done.
Error Connect(int fd, const sockaddr* sa, socklen_t len, const Context& ctx) {
  if (ctx.Done().Raised()) return ctx.Err();
  int r;
  do {
    r = ::connect(fd, sa, len);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return {};
  // Only TCP connects complete later; an AF_UNIX one with a full backlog fails with EAGAIN.
  if (errno != EINPROGRESS) return Errorf("connect: %w", Errno(errno));
  struct Wake {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Wake() { CloseFd(fd); }
  };
  auto wake = std::make_shared<Wake>();
  if (wake->fd < 0) return Errorf("eventfd: %w", Errno(errno));
  auto stop = AfterFunc(ctx, [wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake->fd, &one, sizeof one);
  });
  for (;;) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake->fd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      stop();
      return Errorf("poll: %w", Errno(code));
    }
    if (p[1].revents != 0) {
      stop();
      return ctx.Err();
    }
    if (p[0].revents != 0) break;
  }
  stop();
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0) soerr = errno;
  if (soerr != 0) return Errorf("connect: %w", Errno(soerr));
  return {};
}

// The least time an address gets to connect when a dial with a deadline tries several.
constexpr Duration kMinAttempt = std::chrono::seconds(2);

// The time one of `left` remaining addresses may take to connect when ctx has a deadline: an
// equal share of what is left, at least kMinAttempt and never past the deadline. nullopt when
// the attempt simply runs until ctx ends: no deadline, its share is all that is left, or the
// deadline lies behind the real clock (a context on a test clock) and ctx decides alone.
std::optional<Duration> AttemptTimeout(const Context& ctx, size_t left) {
  std::optional<Time> deadline = ctx.Deadline();
  if (!deadline) return std::nullopt;
  Duration remaining = *deadline - RealClock().Now();
  if (remaining <= Duration::zero()) return std::nullopt;
  Duration share = remaining / static_cast<int64_t>(left);
  share = std::min(std::max(share, kMinAttempt), remaining);
  if (share >= remaining) return std::nullopt;
  return share;
}

Result<std::shared_ptr<Conn>> DialUnix(const Context& ctx, std::string_view path) {
  sockaddr_un sun;
  auto len = UnixSockaddr(path, &sun);
  if (!len) return Fail(Errorf("dial unix %s: %w", path, len.error()));
  FdOwner fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return Fail(Errorf("dial unix %s: socket: %w", path, Errno(errno)));
  if (Error err = Connect(fd.fd, reinterpret_cast<sockaddr*>(&sun), *len, ctx)) {
    return Fail(Errorf("dial unix %s: %w", path, err));
  }
  Addr local = SockAddr(fd.fd, false, "unix");
  auto conn = WrapConn(fd.release(), std::move(local), Addr{"unix", std::string(path)});
  if (!conn) return Fail(Errorf("dial unix %s: %w", path, conn.error()));
  return std::shared_ptr<Conn>(std::move(*conn));
}

Result<std::shared_ptr<Conn>> DialTCP(const Context& ctx, std::string_view network, int family,
                                      std::string_view address) {
  auto fail = [&](const Error& err) {
    return Fail(Errorf("dial %s %s: %w", network, address, err));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  auto port = LookupPort("tcp", hp->second);
  if (!port) return fail(port.error());
  std::vector<IP> ips;
  if (hp->first.empty()) {
    // No host: this machine, as Go dials it.
    ips.push_back(family == 6 ? IP::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
                              : IP::V4(127, 0, 0, 1));
  } else {
    auto found = LookupForDial(ctx, hp->first, family);
    if (!found) return fail(found.error());
    ips = std::move(*found);
  }
  Error first;
  for (size_t i = 0; i < ips.size(); ++i) {
    AddrPort ap(ips[i], *port);
    sockaddr_storage ss;
    socklen_t len = ap.ToSockaddr(&ss);
    FdOwner fd(socket(ips[i].Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      IPPROTO_TCP));
    Error err;
    if (fd.fd < 0) {
      err = Errorf("socket: %w", Errno(errno));
    } else {
      std::optional<Duration> share = AttemptTimeout(ctx, ips.size() - i);
      if (!share) {
        err = Connect(fd.fd, reinterpret_cast<sockaddr*>(&ss), len, ctx);
      } else {
        auto [attempt, cancel] = WithTimeout(ctx, *share);
        err = Connect(fd.fd, reinterpret_cast<sockaddr*>(&ss), len, attempt);
        cancel();
        // This address's share ran out while the caller's time goes on.
        if (Is(err, base::kDeadlineExceeded) && !ctx.Done().Raised()) err = kErrDeadlineExceeded;
      }
    }
    if (!err) {
      TuneTCP(fd.fd);
      Addr local = SockAddr(fd.fd, false, "tcp");
      auto conn = WrapConn(fd.release(), std::move(local), Addr{"tcp", ap.String()});
      if (!conn) return fail(conn.error());
      return std::shared_ptr<Conn>(std::move(*conn));
    }
    if (!first) first = Errorf("dial %s %s: %w", network, ap.String(), err);
    if (ctx.Done().Raised()) break;
  }
  return Fail(first);
}

// Where a listening or packet socket binds.
struct BindTarget {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int domain = AF_INET;
  int v6only = -1;  // -1 leaves the option alone
};

Result<BindTarget> ResolveBind(std::string_view proto, int family, std::string_view address,
                               int socktype) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto port = LookupPort(proto, hp->second);
  if (!port) return Fail(port.error());
  BindTarget t;
  IP ip;
  if (hp->first.empty()) {
    ip = family == 4 ? IP::V4(0, 0, 0, 0) : IP::V6({});
  } else {
    auto found = LookupHost(hp->first, family, socktype);
    if (!found) return Fail(found.error());
    ip = found->front();
    // A name of both families listens on its IPv4 address, as Go prefers.
    for (const IP& c : *found) {
      if (c.Is4()) {
        ip = c;
        break;
      }
    }
  }
  if (ip.IsUnspecified()) {
    // Every address: for the plain network that is both families on one socket, whichever
    // unspecified address was written, as Go listens.
    if (family == 0) ip = IP::V6({});
    if (ip.Is6()) t.v6only = family == 6 ? 1 : 0;
  } else if (ip.Is6()) {
    t.v6only = 1;
  }
  t.domain = ip.Is4() ? AF_INET : AF_INET6;
  t.len = AddrPort(ip, *port).ToSockaddr(&t.ss);
  return t;
}

Result<int> BoundSocket(BindTarget t, int socktype) {
  FdOwner fd(socket(t.domain, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.fd < 0 && errno == EAFNOSUPPORT && t.v6only == 0) {
    // No IPv6 on this machine: every address means every IPv4 address.
    auto port = reinterpret_cast<const sockaddr_in6*>(&t.ss)->sin6_port;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = port;
    memset(&t.ss, 0, sizeof t.ss);
    memcpy(&t.ss, &sin, sizeof sin);
    t.len = sizeof sin;
    t.domain = AF_INET;
    t.v6only = -1;
    fd.fd = socket(AF_INET, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd.fd < 0) return Fail(Errorf("socket: %w", Errno(errno)));
  if (t.v6only >= 0) SetInt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, t.v6only);
  if (socktype == SOCK_STREAM) {
    SetInt(fd.fd, SOL_SOCKET, SO_REUSEADDR, 1);
  } else {
    SetInt(fd.fd, SOL_SOCKET, SO_BROADCAST, 1);
  }
  if (bind(fd.fd, reinterpret_cast<const sockaddr*>(&t.ss), t.len) < 0) {
    return Fail(Errorf("bind: %w", Errno(errno)));
  }
  return fd.release();
}

Result<std::shared_ptr<Listener>> ListenUnix(std::string_view path) {
  auto fail = [&](const Error& err) { return Fail(Errorf("listen unix %s: %w", path, err)); };
  sockaddr_un sun;
  auto len = UnixSockaddr(path, &sun);
  if (!len) return fail(len.error());
  FdOwner fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return fail(Errorf("socket: %w", Errno(errno)));
  if (bind(fd.fd, reinterpret_cast<sockaddr*>(&sun), *len) < 0) {
    return fail(Errorf("bind: %w", Errno(errno)));
  }
  bool file = path[0] != '@';
  if (::listen(fd.fd, SOMAXCONN) < 0) {
    int code = errno;
    if (file) unlink(std::string(path).c_str());
    return fail(Errorf("listen: %w", Errno(code)));
  }
  auto pfd = PollFd::Make(fd.release());
  if (!pfd) {
    if (file) unlink(std::string(path).c_str());
    return fail(pfd.error());
  }
  return std::shared_ptr<Listener>(std::make_shared<SocketListener>(
      std::move(*pfd), Addr{"unix", std::string(path)}, file ? std::string(path) : ""));
}

}  // namespace

// ---- SocketConn ----

SocketConn::SocketConn(std::unique_ptr<PollFd> pfd, Addr local, Addr remote)
    : pfd_(std::move(pfd)), local_(std::move(local)), remote_(std::move(remote)) {}

SocketConn::~SocketConn() = default;

int SocketConn::Fd() const { return pfd_->fd(); }

bool SocketConn::WithFd(const std::function<void(int fd)>& fn) const {
  OpGuard op(*pfd_);
  if (!op) return false;
  fn(pfd_->fd());
  return true;
}

Error SocketConn::OpFailure(const char* op, int code) const {
  return Errorf("%s %s %s->%s: %w", op, remote_.network, local_.text, remote_.text, Errno(code));
}

Result<size_t> SocketConn::DoRead(std::span<uint8_t> p) {
  if (p.empty()) return 0;
  std::lock_guard serial(pfd_->serial(PollFd::kRead));
  OpGuard op(*pfd_);
  if (!op) return Fail(kErrClosed);
  for (;;) {
    if (Error err = pfd_->Check(PollFd::kRead)) return Fail(err);
    ssize_t n = ::recv(pfd_->fd(), p.data(), p.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(kEOF);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error err = pfd_->Wait(PollFd::kRead, POLLIN)) return Fail(err);
      continue;
    }
    return Fail(OpFailure("read", errno));
  }
}

Error SocketConn::DoWrite(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  std::lock_guard serial(pfd_->serial(PollFd::kWrite));
  OpGuard op(*pfd_);
  if (!op) return kErrClosed;
  size_t off = 0;
  while (off < p.size()) {
    if (Error err = pfd_->Check(PollFd::kWrite)) return err;
    ssize_t n = ::send(pfd_->fd(), p.data() + off, p.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error err = pfd_->Wait(PollFd::kWrite, POLLOUT)) return err;
      continue;
    }
    return OpFailure("write", errno);
  }
  return {};
}

std::optional<Result<size_t>> SocketConn::ReadNow(std::span<uint8_t> p) {
  std::unique_lock serial(pfd_->serial(PollFd::kRead), std::try_to_lock);
  if (!serial) return size_t{0};
  OpGuard op(*pfd_);
  if (!op) return Fail(kErrClosed);
  if (p.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::recv(pfd_->fd(), p.data(), p.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(kEOF);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return Fail(OpFailure("read", errno));
  }
}

std::optional<Result<size_t>> SocketConn::WriteNow(std::span<const uint8_t> p) {
  std::unique_lock serial(pfd_->serial(PollFd::kWrite), std::try_to_lock);
  if (!serial) return size_t{0};
  OpGuard op(*pfd_);
  if (!op) return Fail(kErrClosed);
  size_t off = 0;
  while (off < p.size()) {
    ssize_t n = ::send(pfd_->fd(), p.data() + off, p.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (off > 0) break;  // what went out counts; the failure shows on the next call
    return Fail(OpFailure("write", errno));
  }
  return off;
}

Error SocketConn::Close() { return pfd_->Close(); }

Error SocketConn::CloseWrite() {
  OpGuard op(*pfd_);
  if (!op) return kErrClosed;
  if (shutdown(pfd_->fd(), SHUT_WR) < 0) return OpFailure("close", errno);
  return {};
}

Error SocketConn::SetDeadline(Time t) { return pfd_->SetDeadline(true, true, t); }
Error SocketConn::SetReadDeadline(Time t) { return pfd_->SetDeadline(true, false, t); }
Error SocketConn::SetWriteDeadline(Time t) { return pfd_->SetDeadline(false, true, t); }

Result<PeerCred> SocketConn::PeerCredentials() const {
  if (local_.network != "unix") return Conn::PeerCredentials();
  OpGuard op(*pfd_);
  if (!op) return Fail(kErrClosed);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(pfd_->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
    return Fail(Errorf("peer credentials: %w", Errno(errno)));
  }
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

Error CloseWithReset(Conn& conn) {
  // Wrappers hand their bytes to the connection under them; the walk is bounded so that a
  // wrapper naming itself cannot hold it up.
  std::shared_ptr<Conn> held;
  Conn* at = &conn;
  for (int depth = 0; at != nullptr && depth < 16; ++depth) {
    if (auto* sock = dynamic_cast<SocketConn*>(at)) {
      sock->WithFd([](int fd) {
        const linger none{1, 0};
        (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
      });
      break;
    }
    held = at->WritableVia();
    at = held.get();
  }
  return conn.Close();
}

Result<std::shared_ptr<SocketConn>> FromFd(int fd) {
  FdOwner owner(fd);
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0) {
    return Fail(Errorf("wrap descriptor %d: %w", fd, Errno(errno)));
  }
  if (type != SOCK_STREAM) return Fail(Errorf("wrap descriptor %d: not a stream socket", fd));
  sockaddr_storage ss{};
  len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    return Fail(Errorf("wrap descriptor %d: %w", fd, Errno(errno)));
  }
  const char* network;
  switch (ss.ss_family) {
    case AF_UNIX:
      network = "unix";
      break;
    case AF_INET:
    case AF_INET6:
      network = "tcp";
      break;
    default:
      return Fail(Errorf("wrap descriptor %d: unsupported address family %d", fd,
                         static_cast<int>(ss.ss_family)));
  }
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  Addr local = SockAddr(fd, false, network);
  Addr remote = SockAddr(fd, true, network);
  return WrapConn(owner.release(), std::move(local), std::move(remote));
}

// ---- SocketListener ----

SocketListener::SocketListener(std::unique_ptr<PollFd> pfd, Addr local, std::string unlink_path)
    : pfd_(std::move(pfd)), local_(std::move(local)), unlink_path_(std::move(unlink_path)) {}

SocketListener::~SocketListener() { (void)Close(); }

int SocketListener::Fd() const { return pfd_->fd(); }

Result<std::shared_ptr<Conn>> SocketListener::Accept() {
  std::optional<Result<std::shared_ptr<Conn>>> conn = AcceptOne(true);
  return std::move(*conn);
}

std::optional<Result<std::shared_ptr<Conn>>> SocketListener::AcceptNow() {
  return AcceptOne(false);
}

bool SocketListener::WithFd(const std::function<void(int fd)>& fn) const {
  OpGuard op(*pfd_);
  if (!op) return false;
  fn(pfd_->fd());
  return true;
}

std::optional<Result<std::shared_ptr<Conn>>> SocketListener::AcceptOne(bool wait) {
  OpGuard op(*pfd_);
  if (!op) return Fail(kErrClosed);
  bool tcp = local_.network == "tcp";
  for (;;) {
    if (Error err = pfd_->Check(PollFd::kRead)) return Fail(err);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        accept4(pfd_->fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Addr local, remote;
      if (tcp) {
        TuneTCP(fd);
        local = SockAddr(fd, false, "tcp");
        remote = Addr{"tcp", IPSockName(ss)};
      } else {
        local = local_;
        remote = Addr{"unix", UnixName(ss, len)};
      }
      auto conn = WrapConn(fd, std::move(local), std::move(remote));
      if (!conn) return Fail(conn.error());
      return std::shared_ptr<Conn>(std::move(*conn));
    }
    // A connection reset before it was accepted is the peer's business, not the listener's.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN) {
      if (!wait) return std::nullopt;
      if (Error err = pfd_->Wait(PollFd::kRead, POLLIN)) return Fail(err);
      continue;
    }
    return Fail(Errorf("accept %s %s: %w", local_.network, local_.text, Errno(errno)));
  }
}

Error SocketListener::Close() {
  Error err = pfd_->Close();
  if (!err && !unlink_path_.empty()) unlink(unlink_path_.c_str());
  on_closed_.Run();
  return err;
}

void SocketListener::OnClosed(std::function<void()> fn) { on_closed_.Add(std::move(fn)); }

// ---- UDPConn ----

namespace {

// Room for the ancillary data a UDP read brings: the IPv4 and IPv6 packet info and a GRO size.
constexpr size_t kReadControl =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int));
constexpr size_t kWriteControl = CMSG_SPACE(sizeof(uint16_t));
// The kernel's limits on one segmented send: segments, and bytes in one UDP datagram.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxGSOBytes = 65507;

union ReadControl {
  cmsghdr align;
  char buf[kReadControl];
};
union WriteControl {
  cmsghdr align;
  char buf[kWriteControl];
};

// What the ancillary data of one read says.
struct ReadInfo {
  IP local;
  int ifindex = 0;
  size_t segment_size = 0;
};

ReadInfo ParseControl(msghdr& h) {
  ReadInfo info;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      std::array<uint8_t, 16> b;
      memcpy(b.data(), &pi.ipi6_addr, 16);
      info.ifindex = static_cast<int>(pi.ipi6_ifindex);
      IP ip = IP::V6(b);
      if (ip.IsLinkLocalUnicast() && pi.ipi6_ifindex != 0) {
        ip = ip.WithZone(ZoneName(pi.ipi6_ifindex));
      }
      info.local = ip;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      std::array<uint8_t, 4> b;
      memcpy(b.data(), &pi.ipi_addr, 4);
      // An IPv6 socket may report both for a mapped datagram; its IPv6 form wins, as `from`
      // is mapped too.
      if (!info.local.IsValid()) {
        info.local = IP::V4(b);
        info.ifindex = pi.ipi_ifindex;
      }
    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size;
      memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) info.segment_size = static_cast<size_t>(size);
    }
  }
  return info;
}

void PrepareRead(msghdr& h, iovec& iov, std::span<uint8_t> buf, sockaddr_storage& from,
                 ReadControl& control) {
  iov = {buf.data(), buf.size()};
  h = msghdr{};
  h.msg_name = &from;
  h.msg_namelen = sizeof from;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control.buf;
  h.msg_controllen = sizeof control.buf;
}

bool SetOpt(int fd, int level, int opt, int v) {
  return setsockopt(fd, level, opt, &v, sizeof v) == 0;
}

}  // namespace

UDPConn::UDPConn(std::unique_ptr<PollFd> pfd, Addr local, int family)
    : pfd_(std::move(pfd)), local_(std::move(local)), family_(family) {
  const int fd = pfd_->fd();
  // The local address of every datagram; on an IPv6 socket of both families, for IPv4 ones too.
  if (family_ == AF_INET6) SetOpt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  SetOpt(fd, IPPROTO_IP, IP_PKTINFO, 1);
  int segment = 0;
  socklen_t len = sizeof segment;
  gso_ = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &len) == 0;
}

UDPConn::~UDPConn() = default;

int UDPConn::Fd() const { return pfd_->fd(); }

bool UDPConn::WithFd(const std::function<void(int fd)>& fn) const {
  OpGuard op(*pfd_);
  if (!op) return false;
  fn(pfd_->fd());
  return true;
}

Result<PacketConn::Packet> UDPConn::ReadFrom(std::span<uint8_t> p) {
  std::lock_guard serial(pfd_->serial(PollFd::kRead));
  OpGuard op(*pfd_);
  if (!op) return Fail(kErrClosed);
  for (;;) {
    if (Error err = pfd_->Check(PollFd::kRead)) return Fail(err);
    msghdr h;
    iovec iov;
    sockaddr_storage ss{};
    ReadControl control;
    PrepareRead(h, iov, p, ss, control);
    ssize_t n = ::recvmsg(pfd_->fd(), &h, 0);
    if (n >= 0) {
      if (h.msg_flags & MSG_TRUNC) {
        return Fail(Errorf("read udp %s: %w", local_.text, kErrTruncated));
      }
      const ReadInfo info = ParseControl(h);
      Packet pkt;
      pkt.n = static_cast<size_t>(n);
      if (auto from = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss))) pkt.from = *from;
      pkt.local = info.local;
      pkt.ifindex = info.ifindex;
      if (info.segment_size > 0 && info.segment_size < pkt.n) pkt.segment_size = info.segment_size;
      return pkt;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error err = pfd_->Wait(PollFd::kRead, POLLIN)) return Fail(err);
      continue;
    }
    return Fail(Errorf("read udp %s: %w", local_.text, Errno(errno)));
  }
}

Result<size_t> UDPConn::ReadBatch(std::span<Message> msgs) {
  if (msgs.empty()) return 0;
  const size_t want = std::min(msgs.size(), kMaxBatch);
  std::lock_guard serial(pfd_->serial(PollFd::kRead));
  OpGuard op(*pfd_);
  if (!op) return Fail(kErrClosed);
  mmsghdr hdrs[kMaxBatch];
  iovec iovs[kMaxBatch];
  sockaddr_storage names[kMaxBatch];
  ReadControl controls[kMaxBatch];
  for (;;) {
    if (Error err = pfd_->Check(PollFd::kRead)) return Fail(err);
    for (size_t i = 0; i < want; ++i) {
      PrepareRead(hdrs[i].msg_hdr, iovs[i], msgs[i].buf, names[i], controls[i]);
      hdrs[i].msg_len = 0;
    }
    int r = ::recvmmsg(pfd_->fd(), hdrs, static_cast<unsigned>(want), 0, nullptr);
    if (r > 0) {
      for (int i = 0; i < r; ++i) {
        Message& m = msgs[i];
        msghdr& h = hdrs[i].msg_hdr;
        m.n = hdrs[i].msg_len;
        m.truncated = (h.msg_flags & MSG_TRUNC) != 0;
        auto from = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&names[i]));
        m.addr = from ? *from : AddrPort();
        const ReadInfo info = ParseControl(h);
        m.local = info.local;
        m.ifindex = info.ifindex;
        m.segment_size = info.segment_size > 0 && info.segment_size < m.n ? info.segment_size : 0;
      }
      return static_cast<size_t>(r);
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || errno == EAGAIN) {
      if (Error err = pfd_->Wait(PollFd::kRead, POLLIN)) return Fail(err);
      continue;
    }
    return Fail(Errorf("read udp %s: %w", local_.text, Errno(errno)));
  }
}

Result<socklen_t> UDPConn::Destination(const AddrPort& to, sockaddr_storage* ss) const {
  if (!to.IsValid()) return Fail(Errorf("write udp %s: invalid address", local_.text));
  AddrPort dest = to;
  if (family_ == AF_INET6 && to.Addr().Is4()) {
    dest = AddrPort(IP::V6(to.Addr().Bytes16()), to.Port());
  } else if (family_ == AF_INET) {
    if (!to.Addr().Is4() && !to.Addr().Is4In6()) {
      return Fail(Errorf("write udp %s->%s: address %s: non-IPv4 address", local_.text,
                         to.String(), to.Addr().String()));
    }
    dest = AddrPort(to.Addr().Unmap(), to.Port());
  }
  return static_cast<socklen_t>(dest.ToSockaddr(ss));
}

Error UDPConn::WriteTo(std::span<const uint8_t> p, const AddrPort& to) {
  sockaddr_storage ss;
  auto len = Destination(to, &ss);
  if (!len) return len.error();
  std::lock_guard serial(pfd_->serial(PollFd::kWrite));
  OpGuard op(*pfd_);
  if (!op) return kErrClosed;
  for (;;) {
    if (Error err = pfd_->Check(PollFd::kWrite)) return err;
    ssize_t n = ::sendto(pfd_->fd(), p.data(), p.size(), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&ss), *len);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error err = pfd_->Wait(PollFd::kWrite, POLLOUT)) return err;
      continue;
    }
    return Errorf("write udp %s->%s: %w", local_.text, to.String(), Errno(errno));
  }
}

Error UDPConn::WriteBatch(std::span<const Message> msgs, size_t* sent) {
  size_t done = 0;  // messages that went out whole
  auto finish = [&](Error err) {
    if (sent != nullptr) *sent = done;
    return err;
  };
  std::lock_guard serial(pfd_->serial(PollFd::kWrite));
  OpGuard op(*pfd_);
  if (!op) return finish(kErrClosed);

  mmsghdr hdrs[kMaxBatch];
  iovec iovs[kMaxBatch];
  sockaddr_storage names[kMaxBatch];
  WriteControl controls[kMaxBatch];
  // Where each header's bytes start in msgs, and whether they end their message.
  struct Part {
    size_t msg;
    size_t off;
    bool last;
    bool segmented;
  } parts[kMaxBatch];

  size_t mi = 0, off = 0;  // the next bytes to send: message mi from offset off
  while (mi < msgs.size()) {
    // One batch: a header per datagram, or per run of segments while GSO is on.
    size_t k = 0;
    const bool gso = GSO();
    while (k < kMaxBatch && mi < msgs.size()) {
      const Message& m = msgs[mi];
      auto len = Destination(m.addr, &names[k]);
      if (!len) return finish(len.error());
      const size_t left = m.buf.size() - off;
      const size_t seg = m.segment_size;
      size_t take = left;
      bool segmented = false;
      if (seg > 0 && seg < left) {
        if (gso && seg <= kMaxGSOBytes) {
          take = std::min({left, seg * kMaxSegments, kMaxGSOBytes / seg * seg});
          segmented = take > seg;
        } else {
          take = seg;
        }
      }
      iovs[k] = {m.buf.data() + off, take};
      msghdr& h = hdrs[k].msg_hdr;
      h = msghdr{};
      h.msg_name = &names[k];
      h.msg_namelen = *len;
      h.msg_iov = &iovs[k];
      h.msg_iovlen = 1;
      if (segmented) {
        h.msg_control = controls[k].buf;
        h.msg_controllen = sizeof controls[k].buf;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto size = static_cast<uint16_t>(seg);
        memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      parts[k] = {mi, off, take == left, segmented};
      off += take;
      if (off == m.buf.size()) {
        ++mi;
        off = 0;
      }
      ++k;
    }

    size_t i = 0;
    while (i < k) {
      if (Error err = pfd_->Check(PollFd::kWrite)) return finish(err);
      int r = ::sendmmsg(pfd_->fd(), hdrs + i, static_cast<unsigned>(k - i), MSG_NOSIGNAL);
      if (r > 0) {
        for (int j = 0; j < r; ++j) done += parts[i + j].last ? 1 : 0;
        i += static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (Error err = pfd_->Wait(PollFd::kWrite, POLLOUT)) return finish(err);
        continue;
      }
      // A device without checksum offload refuses segmented sends (EIO): send those datagrams
      // one by one from here on.
      if (parts[i].segmented && (errno == EIO || errno == EINVAL)) {
        gso_.store(false, std::memory_order_relaxed);
        break;
      }
      return finish(Errorf("write udp %s->%s: %w", local_.text, msgs[parts[i].msg].addr.String(),
                           Errno(errno)));
    }
    if (i < k) {  // GSO was just turned off: build again from the refused header
      mi = parts[i].msg;
      off = parts[i].off;
    }
  }
  return finish({});
}

Error UDPConn::SetBuffer(int opt, int force_opt, int bytes, const char* what) {
  OpGuard op(*pfd_);
  if (!op) return kErrClosed;
  const int fd = pfd_->fd();
  if (!SetOpt(fd, SOL_SOCKET, opt, bytes)) {
    return Errorf("set %s buffer udp %s: %w", what, local_.text, Errno(errno));
  }
  // The plain option is capped by the system's maximum; a process allowed to may go past it.
  // Linux reports twice the size it was given.
  int got = 0;
  socklen_t len = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, opt, &got, &len) == 0 && got / 2 < bytes) {
    SetOpt(fd, SOL_SOCKET, force_opt, bytes);
  }
  return {};
}

Error UDPConn::SetReadBuffer(int bytes) { return SetBuffer(SO_RCVBUF, SO_RCVBUFFORCE, bytes, "read"); }
Error UDPConn::SetWriteBuffer(int bytes) {
  return SetBuffer(SO_SNDBUF, SO_SNDBUFFORCE, bytes, "write");
}

Error UDPConn::SetDontFragment(bool on) {
  OpGuard op(*pfd_);
  if (!op) return kErrClosed;
  const int fd = pfd_->fd();
  // PROBE sets DF and ignores the path MTU the kernel has learnt, which a probe must exceed;
  // WANT is the kernel's default.
  if (family_ == AF_INET6) {
    if (!SetOpt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, on ? IPV6_PMTUDISC_PROBE : IPV6_PMTUDISC_WANT)) {
      return Errorf("set don't-fragment udp %s: %w", local_.text, Errno(errno));
    }
    // The IPv4 datagrams of a socket of both families follow the IPv4 option.
    SetOpt(fd, IPPROTO_IP, IP_MTU_DISCOVER, on ? IP_PMTUDISC_PROBE : IP_PMTUDISC_WANT);
    return {};
  }
  if (!SetOpt(fd, IPPROTO_IP, IP_MTU_DISCOVER, on ? IP_PMTUDISC_PROBE : IP_PMTUDISC_WANT)) {
    return Errorf("set don't-fragment udp %s: %w", local_.text, Errno(errno));
  }
  return {};
}

Error UDPConn::SetGRO(bool on) {
  OpGuard op(*pfd_);
  if (!op) return kErrClosed;
  if (!SetOpt(pfd_->fd(), SOL_UDP, UDP_GRO, on ? 1 : 0)) {
    return Errorf("set GRO udp %s: %w", local_.text, Errno(errno));
  }
  return {};
}

Error UDPConn::JoinGroup(const IP& group, int ifindex) {
  OpGuard op(*pfd_);
  if (!op) return kErrClosed;
  const int fd = pfd_->fd();
  int r;
  if (group.Is4()) {
    ip_mreqn m{};
    const auto b = group.As4();
    memcpy(&m.imr_multiaddr, b.data(), 4);
    m.imr_ifindex = ifindex;
    r = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  } else {
    ipv6_mreq m{};
    const auto b = group.Bytes16();
    memcpy(&m.ipv6mr_multiaddr, b.data(), 16);
    m.ipv6mr_interface = static_cast<unsigned>(ifindex);
    r = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
  }
  if (r < 0) {
    return Errorf("join group %s on interface %d udp %s: %w", group.String(), ifindex, local_.text,
                  Errno(errno));
  }
  return {};
}

Error UDPConn::SetMulticastInterface(int ifindex) {
  OpGuard op(*pfd_);
  if (!op) return kErrClosed;
  const int fd = pfd_->fd();
  int r;
  if (family_ == AF_INET6) {
    r = setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex);
  } else {
    ip_mreqn m{};
    m.imr_ifindex = ifindex;
    r = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
  }
  if (r < 0) {
    return Errorf("set multicast interface %d udp %s: %w", ifindex, local_.text, Errno(errno));
  }
  return {};
}

Result<std::shared_ptr<UDPConn>> ListenMulticastUDP(std::string_view network, uint16_t port) {
  const int family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : -1;
  auto fail = [&](const Error& err) {
    return Fail(Errorf("listen multicast %s :%d: %w", network, port, err));
  };
  if (family < 0) return fail(Errorf("unknown network %s", network));
  FdOwner fd(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return fail(Errorf("socket: %w", Errno(errno)));
  SetInt(fd.fd, SOL_SOCKET, SO_REUSEADDR, 1);
  SetInt(fd.fd, SOL_SOCKET, SO_REUSEPORT, 1);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    len = sizeof *sin;
    SetInt(fd.fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
    SetInt(fd.fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    len = sizeof *sin6;
    SetInt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    SetInt(fd.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
    SetInt(fd.fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
  }
  if (bind(fd.fd, reinterpret_cast<const sockaddr*>(&ss), len) < 0) {
    return fail(Errorf("bind: %w", Errno(errno)));
  }
  Addr local = SockAddr(fd.fd, false, "udp");
  auto pfd = PollFd::Make(fd.release());
  if (!pfd) return fail(pfd.error());
  return std::make_shared<UDPConn>(std::move(*pfd), std::move(local), family);
}

Error UDPConn::Close() { return pfd_->Close(); }
Error UDPConn::SetDeadline(Time t) { return pfd_->SetDeadline(true, true, t); }
Error UDPConn::SetReadDeadline(Time t) { return pfd_->SetDeadline(true, false, t); }
Error UDPConn::SetWriteDeadline(Time t) { return pfd_->SetDeadline(false, true, t); }

// ---- Entry points ----

namespace internal {

void SetResolver(Resolver resolver) {
  std::lock_guard lk(resolver_mu);
  resolver_override = std::move(resolver);
}

}  // namespace internal

Result<std::vector<IP>> LookupIP(const Context& ctx, std::string_view host) {
  if (auto literal = LiteralHost(host, 0)) return std::move(*literal);
  auto found = LookupOnTask(ctx, host, 0);
  if (!found) return found;
  return FitAddresses(*found, 0);
}

Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view network,
                                   std::string_view address) {
  if (network == "unix") return DialUnix(ctx, address);
  int family = NetworkFamily(network, "tcp");
  if (family < 0) return Fail(Errorf("dial %s %s: unknown network %s", network, address, network));
  return DialTCP(ctx, network, family, address);
}

bool TemporaryAcceptError(const Error& err) {
  switch (ErrnoOf(err)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address) {
  if (network == "unix") return ListenUnix(address);
  int family = NetworkFamily(network, "tcp");
  auto fail = [&](const Error& err) {
    return Fail(Errorf("listen %s %s: %w", network, address, err));
  };
  if (family < 0) return fail(Errorf("unknown network %s", network));
  auto target = ResolveBind("tcp", family, address, SOCK_STREAM);
  if (!target) return fail(target.error());
  auto fd = BoundSocket(*target, SOCK_STREAM);
  if (!fd) return fail(fd.error());
  if (::listen(*fd, SOMAXCONN) < 0) {
    int code = errno;
    CloseFd(*fd);
    return fail(Errorf("listen: %w", Errno(code)));
  }
  Addr local = SockAddr(*fd, false, "tcp");
  auto pfd = PollFd::Make(*fd);
  if (!pfd) return fail(pfd.error());
  return std::shared_ptr<Listener>(
      std::make_shared<SocketListener>(std::move(*pfd), std::move(local), ""));
}

Result<std::shared_ptr<PacketConn>> ListenPacket(std::string_view network,
                                                 std::string_view address) {
  int family = NetworkFamily(network, "udp");
  auto fail = [&](const Error& err) {
    return Fail(Errorf("listen %s %s: %w", network, address, err));
  };
  if (family < 0) return fail(Errorf("unknown network %s", network));
  auto target = ResolveBind("udp", family, address, SOCK_DGRAM);
  if (!target) return fail(target.error());
  auto fd = BoundSocket(*target, SOCK_DGRAM);
  if (!fd) return fail(fd.error());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  Addr local = SockAddr(*fd, false, "udp");
  auto pfd = PollFd::Make(*fd);
  if (!pfd) return fail(pfd.error());
  return std::shared_ptr<PacketConn>(
      std::make_shared<UDPConn>(std::move(*pfd), std::move(local), ss.ss_family));
}

Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> SocketPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0) {
    return Fail(Errorf("socketpair: %w", Errno(errno)));
  }
  FdOwner b_owner(sv[1]);
  auto a = WrapConn(sv[0], Addr{"unix", "@"}, Addr{"unix", "@"});
  if (!a) return Fail(a.error());
  auto b = WrapConn(b_owner.release(), Addr{"unix", "@"}, Addr{"unix", "@"});
  if (!b) return Fail(b.error());
  return std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>(std::move(*a), std::move(*b));
}

}  // namespace vantrel::base::net
