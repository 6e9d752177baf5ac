#include "internal/daemon/proxy/proxytest/twin.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/io.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/proxy/proxytest/memstream.h"

namespace vantrel::proxytest {

namespace internal {

struct ChannelPair;

// One side's settings and what it has seen.
struct Side {
  base::Duration open_delay{0};
  std::set<uint16_t> refused;
  base::Error create_error;
  proxy::ICEState ice = proxy::ICEState::Connected;
  bool heartbeat_answered = true;
  base::Duration heartbeat_rtt = std::chrono::milliseconds(10);
  std::vector<base::Time> heartbeats;
  bool transport = true;
  bool established = true;
  // An association at ease: both windows open.
  proxy::SCTPTransportStats stats{.congestion_window = 131072, .receiver_window = 1048576};
  sctp::SendStall stall;
  proxy::StatsReport report;
  std::function<void(std::shared_ptr<proxy::DataChannel>)> handler;
  std::deque<std::shared_ptr<proxy::DataChannel>> held;  // for a handler still to come
  std::function<void()> route_lost;
  std::vector<TwinConn::Created> history;
};

// Both sides of one connection. Nothing is called with mu held. Lock order: a link's mu, then a
// channel pair's.
struct TwinLink {
  explicit TwinLink(base::Clock& c) : clock(c) {}
  base::Clock& clock;
  std::atomic<uint64_t> drain_rate[2] = {0, 0};  // read under a pair's lock
  mutable std::mutex mu;                         // guards everything below
  bool closed = false;
  Side sides[2];
  std::vector<std::weak_ptr<ChannelPair>> pairs;
  std::vector<base::TaskHandle> tasks;  // the open handlers started, finished ones pruned

  // Runs an open handler on a task of its own, as the stack runs it.
  void Start(std::function<void()> fn) {
    base::TaskHandle t = base::Go("twin channel open", std::move(fn));
    std::lock_guard lk(mu);
    std::erase_if(tasks, [](const base::TaskHandle& h) { return h.Finished(); });
    tasks.push_back(std::move(t));
  }
};

struct Message {
  std::vector<uint8_t> data;
  bool text = false;
};

// The two ends of one channel. Its state is both ends' state: they open and close together.
struct ChannelPair {
  ChannelPair(std::shared_ptr<TwinLink> l, std::string lb, std::string pr, uint16_t i)
      : link(std::move(l)), label(std::move(lb)), protocol(std::move(pr)), id(i) {}

  const std::shared_ptr<TwinLink> link;
  const std::string label;
  const std::string protocol;
  const uint16_t id;
  size_t history_index = 0;  // in the opener's history
  int opener = 0;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  proxy::DataChannelState state = proxy::DataChannelState::Connecting;
  bool opened = false;             // it was open once, whatever it is now
  bool connection_closed = false;  // ended with the whole connection
  std::deque<Message> queue[2];    // what side i reads
  std::function<void()> on_open[2];
  uint64_t buffered[2] = {0, 0};
  base::Time drained_at[2];
  // The connection holds both ends while the channel lives, as a stack's transport does.
  std::shared_ptr<proxy::DataChannel> ends[2];
  // Side i's reader's readiness notice, run without mu.
  std::shared_ptr<const std::function<void()>> notice[2];

  bool ReadyLocked(int side) const {
    return !queue[side].empty() || state == proxy::DataChannelState::Closed;
  }
  bool Ready(int side) {
    std::lock_guard lk(mu);
    return ReadyLocked(side);
  }
  void SetNotice(int side, std::function<void()> fn) {
    auto n = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
    bool now;
    {
      std::lock_guard lk(mu);
      notice[side] = n;
      now = n && ReadyLocked(side);
    }
    if (now) (*n)();
  }

  // Drains side's buffer by what its rate let out since the last look. Under mu.
  void DrainLocked(int side) {
    const base::Time now = link->clock.Now();
    const uint64_t rate = link->drain_rate[side].load(std::memory_order_relaxed);
    if (rate == 0) {
      buffered[side] = 0;
    } else if (buffered[side] > 0) {
      const double seconds = std::chrono::duration<double>(now - drained_at[side]).count();
      const double out = std::max(0.0, seconds) * static_cast<double>(rate);
      buffered[side] = out >= static_cast<double>(buffered[side])
                           ? 0
                           : buffered[side] - static_cast<uint64_t>(out);
    }
    drained_at[side] = now;
  }

  uint64_t Buffered(int side) {
    std::lock_guard lk(mu);
    if (state != proxy::DataChannelState::Open) return 0;
    DrainLocked(side);
    return buffered[side];
  }

  bool Closed() {
    std::lock_guard lk(mu);
    return state == proxy::DataChannelState::Closed;
  }

  // Opens both ends and runs their open handlers, each on a task of its own.
  bool Open() {
    std::function<void()> run[2];
    {
      std::lock_guard lk(mu);
      if (state != proxy::DataChannelState::Connecting) return false;
      state = proxy::DataChannelState::Open;
      opened = true;
      for (int i = 0; i < 2; ++i) {
        run[i] = std::move(on_open[i]);
        on_open[i] = nullptr;
        drained_at[i] = link->clock.Now();
      }
    }
    for (auto& fn : run) {
      if (fn) link->Start(std::move(fn));
    }
    return true;
  }

  // A handler set after the channel opened runs at once, also when the peer has closed the
  // channel since: the twin has no wire between the ends, so a peer can answer and close before
  // the opener had the time that a round trip gives it on a real connection.
  void OnOpen(int side, std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (state == proxy::DataChannelState::Connecting) {
        on_open[side] = std::move(fn);
        return;
      }
      if (!opened) return;
    }
    link->Start(std::move(fn));
  }

  // Resets the stream: both ends read what was sent before, then the end.
  void Reset(bool with_connection) {
    std::function<void()> dropped[2];
    std::shared_ptr<proxy::DataChannel> let_go[2];
    std::shared_ptr<const std::function<void()>> tell[2];
    {
      std::lock_guard lk(mu);
      if (state == proxy::DataChannelState::Closed) return;
      state = proxy::DataChannelState::Closed;
      connection_closed = with_connection;
      for (int i = 0; i < 2; ++i) {
        dropped[i] = std::move(on_open[i]);
        let_go[i] = std::move(ends[i]);
        tell[i] = notice[i];
      }
      cv.notify_all();
    }
    {
      std::lock_guard lk(link->mu);
      auto& h = link->sides[opener].history;
      if (history_index < h.size() && h[history_index].closed.IsZero()) {
        h[history_index].closed = link->clock.Now();
      }
    }
    for (auto& n : tell) {
      if (n) (*n)();
    }
  }

  base::Result<proxy::RawChannel::Message> Read(int side, std::span<uint8_t> p) {
    std::unique_lock lk(mu);
    auto& q = queue[side];
    cv.wait(lk, [&] { return !q.empty() || state == proxy::DataChannelState::Closed; });
    if (q.empty()) return base::Fail(base::kEOF);
    Message m = std::move(q.front());
    q.pop_front();
    if (m.data.size() > p.size()) return base::Fail(kErrShortBuffer);
    if (!m.data.empty()) std::memcpy(p.data(), m.data.data(), m.data.size());
    return proxy::RawChannel::Message{m.data.size(), m.text};
  }

  base::Result<size_t> Write(int side, std::span<const uint8_t> p, bool text) {
    std::shared_ptr<const std::function<void()>> tell;
    {
      std::lock_guard lk(mu);
      if (state == proxy::DataChannelState::Closed) {
        return base::Fail(connection_closed ? proxy::ErrAssociationClosed
                                            : proxy::ErrStreamClosed);
      }
      DrainLocked(side);
      buffered[side] += p.size();
      queue[1 - side].push_back(Message{std::vector<uint8_t>(p.begin(), p.end()), text});
      cv.notify_all();
      tell = notice[1 - side];
    }
    if (tell) (*tell)();
    return p.size();
  }
};

}  // namespace internal

namespace {

using internal::ChannelPair;
using internal::TwinLink;

class TwinRaw final : public proxy::RawChannel {
 public:
  TwinRaw(std::shared_ptr<ChannelPair> pair, int side) : pair_(std::move(pair)), side_(side) {}
  base::Result<Message> ReadDataChannel(std::span<uint8_t> p) override {
    return pair_->Read(side_, p);
  }
  base::Result<size_t> WriteDataChannel(std::span<const uint8_t> p, bool text) override {
    return pair_->Write(side_, p, text);
  }
  base::Error Close() override {
    pair_->Reset(false);
    return {};
  }
  bool ReadReady() override { return pair_->Ready(side_); }
  bool OnReadable(std::function<void()> fn) override {
    pair_->SetNotice(side_, std::move(fn));
    return true;
  }

 private:
  const std::shared_ptr<ChannelPair> pair_;
  const int side_;
};

class TwinChannel final : public proxy::DataChannel {
 public:
  TwinChannel(std::shared_ptr<ChannelPair> pair, int side) : pair_(std::move(pair)), side_(side) {}

  void OnOpen(std::function<void()> handler) override { pair_->OnOpen(side_, std::move(handler)); }
  base::Result<std::shared_ptr<proxy::RawChannel>> DetachWithDeadline() override {
    // As the stack's, a channel that opened can be taken over after it closed: what the peer
    // sent before closing is still read, then the end.
    std::lock_guard lk(pair_->mu);
    if (!pair_->opened) {
      return base::Fail(
          base::NewError("datachannel not opened yet, try calling Detach from OnOpen"));
    }
    return std::shared_ptr<proxy::RawChannel>(std::make_shared<TwinRaw>(pair_, side_));
  }
  base::Error Close() override {
    pair_->Reset(false);
    return {};
  }
  std::string Label() const override { return pair_->label; }
  std::string Protocol() const override { return pair_->protocol; }
  std::optional<uint16_t> ID() const override { return pair_->id; }
  uint64_t BufferedAmount() const override { return pair_->Buffered(side_); }
  proxy::DataChannelState ReadyState() const override {
    std::lock_guard lk(pair_->mu);
    return pair_->state;
  }

 private:
  const std::shared_ptr<ChannelPair> pair_;
  const int side_;
};

class TwinTransport final : public proxy::SCTPTransport {
 public:
  TwinTransport(std::shared_ptr<TwinLink> link, int side) : link_(std::move(link)), side_(side) {}

  proxy::SCTPTransportStats Stats() const override {
    std::lock_guard lk(link_->mu);
    if (link_->closed) return {};
    return link_->sides[side_].stats;
  }
  base::Result<sctp::AssociationMetadata> Metadata() const override {
    std::lock_guard lk(link_->mu);
    if (link_->closed || !link_->sides[side_].established) {
      return base::Fail(base::NewError("association is not established"));
    }
    return sctp::AssociationMetadata{};
  }
  uint64_t BufferedAmount() const override {
    std::vector<std::shared_ptr<ChannelPair>> pairs;
    {
      std::lock_guard lk(link_->mu);
      for (const auto& w : link_->pairs) {
        if (auto p = w.lock()) pairs.push_back(std::move(p));
      }
    }
    uint64_t n = 0;
    for (const auto& p : pairs) n += p->Buffered(side_);
    return n;
  }
  sctp::SendStall SendStall() const override {
    std::lock_guard lk(link_->mu);
    return link_->sides[side_].stall;
  }
  base::Result<base::Duration> Heartbeat(const base::Context& ctx) override {
    bool answered = false;
    base::Duration rtt{0};
    {
      std::lock_guard lk(link_->mu);
      if (link_->closed) return base::Fail(proxy::ErrAssociationClosed);
      Side& s = link_->sides[side_];
      s.heartbeats.push_back(link_->clock.Now());
      answered = s.heartbeat_answered;
      rtt = s.heartbeat_rtt;
    }
    if (answered) return rtt;
    ctx.Done().Wait();
    return base::Fail(ctx.Err());
  }

 private:
  using Side = internal::Side;
  const std::shared_ptr<TwinLink> link_;
  const int side_;
};

}  // namespace

TwinConn::TwinConn(std::shared_ptr<internal::TwinLink> link, int side)
    : link_(std::move(link)),
      side_(side),
      transport_(std::make_shared<TwinTransport>(link_, side)) {}

TwinConn::~TwinConn() = default;

std::pair<std::shared_ptr<TwinConn>, std::shared_ptr<TwinConn>> Twin(base::Clock& clock) {
  auto link = std::make_shared<internal::TwinLink>(clock);
  return {std::make_shared<TwinConn>(link, 0), std::make_shared<TwinConn>(link, 1)};
}

base::Result<std::shared_ptr<proxy::DataChannel>> TwinConn::CreateDataChannel(
    const std::string& label, const proxy::DataChannelInit& init) {
  if (!init.id) return base::Fail(base::NewError("the twin opens channels on given identifiers"));
  const uint16_t id = *init.id;
  auto pair = std::make_shared<ChannelPair>(link_, label, init.protocol, id);
  pair->opener = side_;
  base::Duration delay{0};
  {
    std::lock_guard lk(link_->mu);
    if (link_->closed) return base::Fail(proxy::ErrConnectionClosed);
    internal::Side& me = link_->sides[side_];
    if (me.create_error) return base::Fail(me.create_error);
    if (me.refused.contains(id)) return base::Fail(proxy::ErrStreamClosed);
    // An identifier still carrying a live channel is refused as the peer would refuse it.
    std::erase_if(link_->pairs, [](const std::weak_ptr<ChannelPair>& w) {
      auto p = w.lock();
      return !p || p->Closed();
    });
    for (const auto& w : link_->pairs) {
      if (auto p = w.lock(); p && p->id == id) return base::Fail(proxy::ErrStreamClosed);
    }
    link_->pairs.push_back(pair);
    pair->history_index = me.history.size();
    me.history.push_back(Created{id, label, init.protocol, init.ordered, init.max_retransmits,
                                 link_->clock.Now(), base::Time()});
    delay = me.open_delay;
  }
  auto mine = std::make_shared<TwinChannel>(pair, side_);
  auto theirs = std::make_shared<TwinChannel>(pair, 1 - side_);
  {
    std::lock_guard lk(pair->mu);
    pair->ends[side_] = mine;
    pair->ends[1 - side_] = theirs;
  }
  // Opening: both ends open, and the peer's handler gets its end.
  auto open = [link = link_, pair, theirs, peer = 1 - side_] {
    if (!pair->Open()) return;
    std::function<void(std::shared_ptr<proxy::DataChannel>)> handler;
    {
      std::lock_guard lk(link->mu);
      if (link->closed) return;
      handler = link->sides[peer].handler;
      if (!handler) {
        link->sides[peer].held.push_back(theirs);
        return;
      }
    }
    handler(theirs);
  };
  if (delay == kNever) return std::shared_ptr<proxy::DataChannel>(mine);
  if (delay <= base::Duration::zero()) {
    open();
  } else {
    (void)link_->clock.AfterFunc(delay, open);
  }
  return std::shared_ptr<proxy::DataChannel>(mine);
}

proxy::ICEState TwinConn::ICEConnectionState() const {
  std::lock_guard lk(link_->mu);
  return link_->closed ? proxy::ICEState::Closed : link_->sides[side_].ice;
}

std::shared_ptr<proxy::SCTPTransport> TwinConn::SCTP() const {
  std::lock_guard lk(link_->mu);
  return link_->sides[side_].transport ? transport_ : nullptr;
}

proxy::StatsReport TwinConn::GetStats() const {
  std::lock_guard lk(link_->mu);
  return link_->sides[side_].report;
}

void TwinConn::OnDataChannel(std::function<void(std::shared_ptr<proxy::DataChannel>)> handler) {
  std::deque<std::shared_ptr<proxy::DataChannel>> held;
  {
    std::lock_guard lk(link_->mu);
    link_->sides[side_].handler = handler;
    held.swap(link_->sides[side_].held);
  }
  if (!handler) return;
  for (auto& dc : held) handler(std::move(dc));
}

void TwinConn::WatchRoute(std::function<void()> route_lost) {
  std::lock_guard lk(link_->mu);
  link_->sides[side_].route_lost = std::move(route_lost);
}

void TwinConn::SetOpenDelay(base::Duration d) {
  std::lock_guard lk(link_->mu);
  link_->sides[side_].open_delay = d;
}

void TwinConn::RefuseIDs(std::set<uint16_t> ids) {
  std::lock_guard lk(link_->mu);
  link_->sides[side_].refused = std::move(ids);
}

void TwinConn::FailCreates(base::Error err) {
  std::lock_guard lk(link_->mu);
  link_->sides[side_].create_error = std::move(err);
}

void TwinConn::SetDrainRate(uint64_t bytes_per_second) {
  link_->drain_rate[side_].store(bytes_per_second, std::memory_order_relaxed);
}

void TwinConn::SetICEState(proxy::ICEState s) {
  std::lock_guard lk(link_->mu);
  link_->sides[side_].ice = s;
}

void TwinConn::FailICE() {
  std::function<void()> watcher;
  {
    std::lock_guard lk(link_->mu);
    link_->sides[side_].ice = proxy::ICEState::Failed;
    watcher = link_->sides[side_].route_lost;
  }
  if (watcher) watcher();
}

void TwinConn::SetHeartbeat(bool answered, base::Duration rtt) {
  std::lock_guard lk(link_->mu);
  link_->sides[side_].heartbeat_answered = answered;
  link_->sides[side_].heartbeat_rtt = rtt;
}

std::vector<base::Time> TwinConn::Heartbeats() const {
  std::lock_guard lk(link_->mu);
  return link_->sides[side_].heartbeats;
}

void TwinConn::SetTransport(bool present) {
  std::lock_guard lk(link_->mu);
  link_->sides[side_].transport = present;
}

void TwinConn::SetEstablished(bool established) {
  std::lock_guard lk(link_->mu);
  link_->sides[side_].established = established;
}

void TwinConn::SetSCTPStats(proxy::SCTPTransportStats stats) {
  std::lock_guard lk(link_->mu);
  link_->sides[side_].stats = stats;
}

void TwinConn::SetSendStall(sctp::SendStall stall) {
  std::lock_guard lk(link_->mu);
  link_->sides[side_].stall = stall;
}

void TwinConn::SetStatsReport(proxy::StatsReport report) {
  std::lock_guard lk(link_->mu);
  link_->sides[side_].report = std::move(report);
}

void TwinConn::Close() {
  std::vector<std::shared_ptr<ChannelPair>> pairs;
  std::deque<std::shared_ptr<proxy::DataChannel>> held[2];
  {
    std::lock_guard lk(link_->mu);
    if (link_->closed) return;
    link_->closed = true;
    for (const auto& w : link_->pairs) {
      if (auto p = w.lock()) pairs.push_back(std::move(p));
    }
    link_->pairs.clear();
    for (int i = 0; i < 2; ++i) held[i].swap(link_->sides[i].held);
  }
  for (const auto& p : pairs) p->Reset(true);
}

void TwinConn::JoinHandlers() {
  for (;;) {
    std::vector<base::TaskHandle> tasks;
    {
      std::lock_guard lk(link_->mu);
      tasks.swap(link_->tasks);
    }
    if (tasks.empty()) return;
    for (const auto& t : tasks) t.Join();
  }
}

size_t TwinConn::LiveChannels() const {
  std::vector<std::shared_ptr<ChannelPair>> pairs;
  {
    std::lock_guard lk(link_->mu);
    for (const auto& w : link_->pairs) {
      if (auto p = w.lock()) pairs.push_back(std::move(p));
    }
  }
  return static_cast<size_t>(
      std::count_if(pairs.begin(), pairs.end(), [](const auto& p) { return !p->Closed(); }));
}

std::vector<TwinConn::Created> TwinConn::History() const {
  std::lock_guard lk(link_->mu);
  return link_->sides[side_].history;
}

}  // namespace vantrel::proxytest
