#include "tools/impair/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <queue>
#include <vector>

#include "base/format.h"
#include "base/packet.h"
#include "base/syscall_error.h"

namespace vantrel::impair {

namespace {

using Clock = std::chrono::steady_clock;
namespace net = base::net;

// A client beyond this many gets nothing through: each costs a socket.
constexpr size_t kMaxClients = 256;
// Reads per socket per wake-up, so that one busy socket cannot starve the timers.
constexpr int kReadBurst = 64;
// Datagrams per system call, and the room for each: a datagram larger than kSlot is cut, as a
// read into a smaller buffer would cut it.
constexpr size_t kBatch = 32;
constexpr size_t kSlot = 65536;
constexpr int kSocketBuffer = 4 << 20;
// Pooled blocks for datagrams up to this size (any path MTU in use); larger ones take a block of
// the largest datagram's size.
constexpr size_t kSmallBlock = 2048;

// The counters' places in State::counts, in the order of Counters.
enum Slot { kReceived, kSent, kLost, kDuplicated, kReordered, kOverflow };

uint64_t SplitMix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A uniform number in [0, 1) for one decision (`what`) about one datagram.
double Uniform(uint64_t seed, Direction dir, uint64_t n, uint64_t what) {
  uint64_t h = SplitMix64(seed ^ SplitMix64(n * 8 + what * 2 + static_cast<uint64_t>(dir)));
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

struct Pending {
  Clock::time_point due;
  uint64_t order;  // ties leave in arrival order
  Direction dir;
  size_t client;
  base::PacketBuffer bytes;
};

struct Later {
  bool operator()(const Pending& a, const Pending& b) const {
    return a.due != b.due ? a.due > b.due : a.order > b.order;
  }
};

int OpenUDP(const net::AddrPort& addr) {
  int fd =
      socket(addr.Addr().Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Bigger buffers keep bursts in the kernel while the loop is busy; the kernel may give less.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  return fd;
}

}  // namespace

Fate Decide(const Settings& s, Direction dir, uint64_t n) {
  Fate f;
  f.lost = Uniform(s.seed, dir, n, 0) < s.loss;
  f.duplicated = Uniform(s.seed, dir, n, 1) < s.duplicate;
  f.reordered = Uniform(s.seed, dir, n, 2) < s.reorder;
  f.delay = s.delay;
  if (s.jitter > base::Duration::zero()) {
    double u = Uniform(s.seed, dir, n, 3) * 2 - 1;
    f.delay += std::chrono::duration_cast<base::Duration>(s.jitter * u);
    f.delay = std::max(f.delay, base::Duration::zero());
  }
  if (f.reordered) f.delay += std::max(s.delay, kReorderHold);
  return f;
}

struct Relay::State {
  Settings settings;
  net::AddrPort target;
  int listen_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::array<std::array<std::atomic<uint64_t>, 6>, 2> counts{};
  net::AddrPort local;

  // Owned by the loop thread alone.
  std::vector<net::AddrPort> clients;
  std::vector<int> upstream;  // one socket per client, connected to the target
  std::map<net::AddrPort, size_t> client_index;
  // Datagrams wait in pooled buffers, so a steady stream allocates nothing per datagram.
  // Batched reads and sends: kBatch datagrams of up to kSlot bytes per system call.
  std::vector<uint8_t> slots = std::vector<uint8_t>(kBatch * kSlot);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> names{};
  std::vector<Pending> batch;
  std::shared_ptr<base::PacketPool> small_pool = base::PacketPool::Make(kSmallBlock, 0);
  std::shared_ptr<base::PacketPool> large_pool = base::PacketPool::Make(kSlot, 0, 64);
  std::priority_queue<Pending, std::vector<Pending>, Later> pending;
  uint64_t order = 0;
  std::array<uint64_t, 2> numbered{};
  // When each direction's link is free again, and when the datagrams in its queue finish.
  std::array<Clock::time_point, 2> link_free{};
  std::array<std::deque<Clock::time_point>, 2> queued;

  ~State() {
    for (int fd : upstream) close(fd);
    if (listen_fd >= 0) close(listen_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  void Count(Direction dir, Slot which) {
    counts[dir][which].fetch_add(1, std::memory_order_relaxed);
  }

  // Index of a client's upstream socket, opening it on the client's first datagram.
  std::optional<size_t> ClientFor(const net::AddrPort& from) {
    auto it = client_index.find(from);
    if (it != client_index.end()) return it->second;
    if (clients.size() >= kMaxClients) return std::nullopt;
    int fd = OpenUDP(target);
    if (fd < 0) return std::nullopt;
    sockaddr_storage sa;
    unsigned len = target.ToSockaddr(&sa);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      close(fd);
      return std::nullopt;
    }
    clients.push_back(from);
    upstream.push_back(fd);
    client_index[from] = clients.size() - 1;
    return clients.size() - 1;
  }

  // Takes the datagram in `packet` over (its buffer goes back to the pool once sent or dropped).
  void Accept(Direction dir, size_t client, base::PacketBuffer packet, Clock::time_point now) {
    const size_t n = packet.size();
    Count(dir, kReceived);
    Fate fate = Decide(settings, dir, numbered[dir]++);
    if (fate.lost) {
      Count(dir, kLost);
      return;
    }
    Clock::time_point leave = now;
    if (settings.rate > 0) {
      auto& q = queued[dir];
      while (!q.empty() && q.front() <= now) q.pop_front();
      if (q.size() >= settings.queue) {
        Count(dir, kOverflow);
        return;
      }
      auto start = std::max(now, link_free[dir]);
      auto busy = std::chrono::nanoseconds(n * 1'000'000'000ULL / settings.rate);
      link_free[dir] = start + busy;
      q.push_back(link_free[dir]);
      leave = link_free[dir];
    }
    if (fate.reordered) Count(dir, kReordered);
    if (fate.duplicated) {
      Count(dir, kDuplicated);
      base::PacketBuffer copy = Hold(packet.data(), n);
      pending.push(Pending{leave + fate.delay, order++, dir, client, std::move(copy)});
    }
    pending.push(Pending{leave + fate.delay, order++, dir, client, std::move(packet)});
  }

  // Sends every datagram that is due, in order; runs of datagrams for one socket go out in one
  // call.
  void SendDue(Clock::time_point now) {
    while (!pending.empty() && pending.top().due <= now) {
      batch.clear();
      while (!pending.empty() && pending.top().due <= now && batch.size() < kBatch) {
        batch.push_back(std::move(const_cast<Pending&>(pending.top())));
        pending.pop();
      }
      for (size_t i = 0; i < batch.size();) {
        int fd = FdFor(batch[i]);
        size_t j = i + 1;
        while (j < batch.size() && FdFor(batch[j]) == fd) j++;
        SendRun(fd, i, j);
        i = j;
      }
    }
    batch.clear();  // the buffers go back to their pools
  }

  int FdFor(const Pending& p) const { return p.dir == kUp ? upstream[p.client] : listen_fd; }

  // Sends batch[from, to), all for socket fd.
  void SendRun(int fd, size_t from, size_t to) {
    size_t n = to - from;
    for (size_t k = 0; k < n; k++) {
      const Pending& p = batch[from + k];
      iov[k] = {const_cast<uint8_t*>(p.bytes.data()), p.bytes.size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      if (p.dir == kDown) {
        msgs[k].msg_hdr.msg_namelen = clients[p.client].ToSockaddr(&names[k]);
        msgs[k].msg_hdr.msg_name = &names[k];
      }
    }
    bool retried = false;
    for (size_t k = 0; k < n;) {
      int r = sendmmsg(fd, &msgs[k], static_cast<unsigned>(n - k), MSG_DONTWAIT);
      if (r > 0) {
        for (int m = 0; m < r; m++, k++) Count(batch[from + k].dir, kSent);
        retried = false;
        continue;
      }
      // A refusal reported here belongs to an earlier datagram (the target's ICMP answer): the
      // datagram is tried once more. Any other refusal (full buffer, unreachable peer) is a loss
      // on the wire.
      if (r < 0 && errno == ECONNREFUSED && !retried) {
        retried = true;
        continue;
      }
      retried = false;
      k++;
    }
  }

  // Each batch's time is read after it is read: one taken before the reads would make those
  // that came in meanwhile leave early.
  void ReadListen() {
    for (size_t round = 0; round < kReadBurst / kBatch; ++round) {
      int got = ReadBatch(listen_fd, true);
      if (got <= 0) return;
      auto now = Clock::now();
      for (int i = 0; i < got; i++) {
        auto from = net::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&names[i]));
        if (!from) continue;
        auto client = ClientFor(*from);
        if (!client) continue;
        Accept(kUp, *client, Hold(&slots[i * kSlot], msgs[i].msg_len), now);
      }
      if (got < static_cast<int>(kBatch)) return;
    }
  }

  void ReadUpstream(size_t client) {
    for (size_t round = 0; round < kReadBurst / kBatch; ++round) {
      // ECONNREFUSED from an earlier datagram's ICMP answer is not the end of the socket.
      int got = ReadBatch(upstream[client], false);
      if (got <= 0) return;
      auto now = Clock::now();
      for (int i = 0; i < got; i++)
        Accept(kDown, client, Hold(&slots[i * kSlot], msgs[i].msg_len), now);
      if (got < static_cast<int>(kBatch)) return;
    }
  }

  // Up to kBatch datagrams from fd into the slots, with their senders when `named`.
  int ReadBatch(int fd, bool named) {
    for (size_t i = 0; i < kBatch; i++) {
      iov[i] = {&slots[i * kSlot], kSlot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (named) {
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      }
    }
    return recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  }

  // A pooled copy of a datagram: a block just big enough for most datagrams, a whole-datagram
  // block for the rare larger one.
  base::PacketBuffer Hold(const uint8_t* data, size_t n) {
    base::PacketBuffer b = n <= kSmallBlock ? small_pool->Get() : large_pool->Get();
    std::memcpy(b.Append(n).data(), data, n);
    return b;
  }

  void Loop() {
    std::vector<pollfd> fds;
    while (!stopping.load()) {
      fds.clear();
      fds.push_back({wake_fd, POLLIN, 0});
      fds.push_back({listen_fd, POLLIN, 0});
      for (int fd : upstream) fds.push_back({fd, POLLIN, 0});
      timespec wait{};
      timespec* timeout = nullptr;
      if (!pending.empty()) {
        auto left = std::max(pending.top().due - Clock::now(), Clock::duration::zero());
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait.tv_sec = ns / 1'000'000'000;
        wait.tv_nsec = ns % 1'000'000'000;
        timeout = &wait;
      }
      if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) return;
      if (fds[1].revents) ReadListen();
      // Sockets opened by ReadListen just now are polled next round.
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents) ReadUpstream(i - 2);
      }
      SendDue(Clock::now());
    }
  }
};

base::Result<std::shared_ptr<Relay>> Relay::Start(const net::AddrPort& listen,
                                                  const net::AddrPort& target,
                                                  const Settings& settings) {
  if (!listen.IsValid() || !target.IsValid()) {
    return std::unexpected(base::NewError("impair: listen and target addresses are required"));
  }
  auto probability = [](double p) { return p >= 0 && p <= 1; };
  auto duration = [](base::Duration d) { return d >= base::Duration::zero() && d <= kMaxDelay; };
  if (!probability(settings.loss) || !probability(settings.reorder) ||
      !probability(settings.duplicate) || !duration(settings.delay) || !duration(settings.jitter) ||
      settings.queue == 0) {
    return std::unexpected(base::NewError("impair: settings out of range"));
  }
  auto state = std::make_shared<State>();
  state->settings = settings;
  state->target = target;
  state->listen_fd = OpenUDP(listen);
  if (state->listen_fd < 0)
    return std::unexpected(base::Errorf("impair: socket: %w", base::Errno(errno)));
  sockaddr_storage sa;
  unsigned len = listen.ToSockaddr(&sa);
  if (bind(state->listen_fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    return std::unexpected(
        base::Errorf("impair: listen on %s: %w", listen.String(), base::Errno(errno)));
  }
  socklen_t got = sizeof sa;
  getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&sa), &got);
  if (auto local = net::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&sa))) {
    state->local = *local;
  }
  state->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake_fd < 0)
    return std::unexpected(base::Errorf("impair: eventfd: %w", base::Errno(errno)));
  auto relay = std::make_shared<Relay>(state);
  relay->task_ = base::Go("impair relay", [state] { state->Loop(); });
  return relay;
}

Relay::Relay(std::shared_ptr<State> state) : state_(std::move(state)) {}

Relay::~Relay() { Stop(); }

net::AddrPort Relay::LocalAddr() const { return state_->local; }

std::array<Counters, 2> Relay::Snapshot() const {
  std::array<Counters, 2> out;
  for (int d = 0; d < 2; ++d) {
    auto& c = state_->counts[d];
    out[d] = Counters{c[0].load(), c[1].load(), c[2].load(), c[3].load(), c[4].load(), c[5].load()};
  }
  return out;
}

void Relay::Stop() {
  if (!state_->stopping.exchange(true)) {
    uint64_t one = 1;
    (void)!write(state_->wake_fd, &one, sizeof one);
  }
  task_.Join();
}

}  // namespace vantrel::impair
