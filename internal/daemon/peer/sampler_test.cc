#include "internal/daemon/peer/sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/eventually_test.h"
#include "base/json.h"
#include "base/task.h"

namespace vantrel::peer {
namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;

// A connection as the sampler sees it, set by the test.
struct fakeSource final : samplerSource {
  std::mutex mu;
  std::optional<sctpReading> r;
  // The transport's statistics while no association is established.
  sctpCongestion ended;
  // When set, the bytes sent follow the clock: this many per second since `from`.
  base::Clock* clock = nullptr;
  base::Time from{};
  uint64_t perSecond = 0;
  std::pair<uint64_t, uint64_t> rtx{}, loss{};
  sctp::WireCounts w;
  std::optional<pairReading> sel;
  bool on = true;
  uint64_t peakTx = 0, peakRx = 0, sent = 0, recv = 0;
  connView v{.tun = "oa:ab", .att = "oc:ab", .path = "lan"};
  std::vector<diag::Point> points;
  std::vector<std::pair<diag::Head, std::string>> records;
  int wireReads = 0;

  bool hasTransport() override { return true; }
  std::optional<sctpReading> reading() override {
    std::lock_guard lock(mu);
    if (clock && r) {
      r->sent = perSecond * uint64_t((clock->Now() - from) / 1s);
    }
    return r;
  }
  sctpCongestion congestion() override {
    std::lock_guard lock(mu);
    return r ? sctpCongestion{.cwnd = r->cwnd, .srtt = r->srtt} : ended;
  }
  std::pair<uint64_t, uint64_t> retransmits() override {
    std::lock_guard lock(mu);
    return rtx;
  }
  std::pair<uint64_t, uint64_t> lossJudgments() override {
    std::lock_guard lock(mu);
    return loss;
  }
  sctp::WireCounts wireCounts() override {
    std::lock_guard lock(mu);
    ++wireReads;
    return w;
  }
  std::optional<sctp::SendState> sendState() override { return std::nullopt; }
  std::optional<pairReading> selectedPair() override {
    std::lock_guard lock(mu);
    return sel;
  }
  bool recording() override {
    std::lock_guard lock(mu);
    return on;
  }
  void notePeak(uint64_t tx, uint64_t rx, uint64_t s, uint64_t rv) override {
    std::lock_guard lock(mu);
    peakTx = std::max(peakTx, tx);
    peakRx = std::max(peakRx, rx);
    sent = s;
    recv = rv;
  }
  connView view() override {
    std::lock_guard lock(mu);
    return v;
  }
  void sample(const diag::Point& p) override {
    std::lock_guard lock(mu);
    points.push_back(p);
  }
  void write(diag::Head head, std::shared_ptr<const diag::Body> body) override {
    auto json = body->JSON();
    std::lock_guard lock(mu);
    records.emplace_back(std::move(head), json ? *json : "");
  }

  void set(uint64_t s, uint64_t rv, int64_t pending) {
    std::lock_guard lock(mu);
    r = sctpReading{.sent = s, .recv = rv, .cwnd = 30000, .srtt = 0.02, .pending = pending};
  }
  std::vector<std::pair<diag::Head, std::string>> written() {
    std::lock_guard lock(mu);
    return records;
  }
};

base::json::Json parse(const std::string& s) {
  auto j = base::json::Parse(s);
  EXPECT_TRUE(j) << s;
  return j ? *j : base::json::Json();
}

const base::Time t0 = base::FromUnixMilli(1700000000000);

// The first established tick only sets the baseline; a point comes every second tick after it,
// with mean and peak rates, whether recording is on or off, and no "cap" without a backlog.
TEST(DiagSampler, BaselineAndRingPoints) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "recording" : "not recording");
    fakeSource src;
    src.on = on;
    src.sel = pairReading{.rtt = 0.0125, .checks = 7, .answers = 6};
    diagSampler s(src);
    s.tick(t0);  // no association yet: nothing
    src.set(5000, 100, 0);
    s.tick(t0 + 1s);  // baseline
    EXPECT_EQ(src.peakTx, 0u);
    src.set(6000, 600, 0);
    s.tick(t0 + 2s);
    EXPECT_TRUE(src.points.empty());
    src.set(8000, 600, 700);
    s.tick(t0 + 3s);
    ASSERT_EQ(src.points.size(), 1u);
    const diag::Point& p = src.points[0];
    EXPECT_EQ(p.t, 1700000003000);
    EXPECT_EQ(p.tx, 1500u);
    EXPECT_EQ(p.rx, 250u);
    EXPECT_EQ(p.tx_peak, 2000u);
    EXPECT_EQ(p.rx_peak, 500u);
    EXPECT_EQ(p.held, 700);
    EXPECT_EQ(p.rtt, 12.5);
    EXPECT_EQ(p.checks, 7u);
    EXPECT_EQ(p.answers, 6u);
    EXPECT_EQ(p.path, "lan");
    EXPECT_EQ(p.tun, "oa:ab");
    EXPECT_EQ(src.peakTx, 2000u);
    EXPECT_EQ(src.peakRx, 500u);
    EXPECT_EQ(src.sent, 8000u);
    // A tick at the same instant changes nothing.
    s.tick(t0 + 3s);
    src.set(8000, 600, 0);
    s.tick(t0 + 4s);
    src.sel.reset();
    s.tick(t0 + 5s);
    ASSERT_EQ(src.points.size(), 2u);
    EXPECT_EQ(src.points[1].t, 1700000005000);
    EXPECT_EQ(src.points[1].tx, 0u);
    EXPECT_EQ(src.points[1].tx_peak, 0u);
    EXPECT_FALSE(src.points[1].rtt.has_value());
    EXPECT_TRUE(src.written().empty());
  }
}

// Sending with a backlog for two ticks gives no "cap"; for three it gives one that spans from
// the first busy second to the tick that found the queue empty, with the retransmissions and
// loss judgements made meanwhile. Nothing is written while recording is off.
TEST(DiagSampler, PassiveEpisodes) {
  const struct {
    int busy;
    bool on;
    size_t records;
  } cases[] = {{2, true, 0}, {3, true, 1}, {3, false, 0}, {5, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.busy << " busy ticks, recording " << c.on);
    fakeSource src;
    src.on = c.on;
    src.sel = pairReading{.rtt = 0.004};
    src.rtx = {10, 20};
    src.loss = {1, 1};
    diagSampler s(src);
    src.set(0, 0, 4000);
    s.tick(t0);  // baseline: opens nothing even with a backlog
    uint64_t sent = 0;
    for (int i = 1; i <= c.busy; ++i) {
      sent += 10000;
      src.set(sent, 0, 1000 * i);
      s.tick(t0 + i * 1s);
      if (i == 1) {
        src.rtx = {12, 21};
        src.loss = {4, 2};
      }
    }
    s.tick(t0 + (c.busy + 1) * 1s);  // nothing sent this second
    const auto recs = src.written();
    ASSERT_EQ(recs.size(), c.records);
    if (recs.empty()) continue;
    EXPECT_EQ(recs[0].first.kind, "cap");
    EXPECT_EQ(recs[0].first.att, "oc:ab");
    EXPECT_EQ(recs[0].first.tun, "oa:ab");
    const int64_t ms = (c.busy + 1) * 1000;
    EXPECT_EQ(recs[0].second,
              base::Sprintf(R"j({"dir":"up","active":false,"rate":%d,"ms":%d,"path":"lan",)j"
                            R"j("pair_rtt":4,"srtt":20,"cwnd":30000,"held_max":%d,"t3":2,)j"
                            R"j("fast":1,"loss_random":3,"loss_queue":1})j",
                            int64_t(sent) * 1000 / ms, ms, 1000 * c.busy));
  }
}

// The sampler's ticks on the virtual clock, with no task between them: a connection closed in
// the middle of an episode still writes its "cap" record, with the transport's window and
// round-trip time although its association has ended by then; no tick comes after the close.
// The caller's end runs once, after the record is written (a process that waits for it before
// exiting loses no record).
TEST(DiagSampler, EpisodeOpenAtCloseIsWritten) {
  base::VirtualClock clock(t0);
  fakeSource src;
  src.clock = &clock;
  src.from = t0;
  src.perSecond = 50000;
  src.set(0, 0, 9000);
  std::atomic<int> ends{0};
  std::atomic<size_t> written_at_end{0};
  auto ticks = startSampler(clock, std::make_shared<diagSampler>(src), [&] {
    written_at_end = src.written().size();
    ++ends;
  });
  EXPECT_EQ(clock.PendingTimers(), 1u);
  for (int i = 1; i <= 5; ++i) {
    clock.Advance(1s);
    std::lock_guard lock(src.mu);
    EXPECT_EQ(src.wireReads, i);
  }
  EXPECT_TRUE(src.written().empty());
  {
    std::lock_guard lock(src.mu);
    src.r.reset();
    src.ended = {.cwnd = 4800, .srtt = 0.035};
  }
  EXPECT_TRUE(ticks->Stop());
  ASSERT_TRUE(Eventually([&] { return ends.load() == 1; }));
  EXPECT_EQ(written_at_end.load(), 1u);
  EXPECT_FALSE(ticks->Stop());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(3s);
  {
    std::lock_guard lock(src.mu);
    EXPECT_EQ(src.wireReads, 5);
  }
  const auto recs = src.written();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(parse(recs[0].second)["cwnd"].get<int64_t>(), 4800) << recs[0].second;
  EXPECT_EQ(parse(recs[0].second)["srtt"].get<double>(), 35) << recs[0].second;
  // Busy from the second tick on: the episode started at the first tick (one second before the
  // second) and ended at the close, four seconds later.
  auto j = parse(recs[0].second);
  EXPECT_EQ(j["ms"].get<int64_t>(), 4000);
  EXPECT_EQ(j["rate"].get<int64_t>(), 50000);
  EXPECT_EQ(j["held_max"].get<int64_t>(), 9000);
  ASSERT_EQ(src.points.size(), 2u);  // ticks 3 and 5
}

// "t3" records come when three timeouts lie within the window, at least ten seconds apart; a
// counter that goes back starts the window over instead of writing a record.
TEST(DiagSampler, WireWindow) {
  fakeSource src;
  diagSampler s(src);
  std::vector<int> at;
  std::vector<int64_t> windows;
  auto t3At = [](int sec) -> uint64_t {
    if (sec < 5) return 0;
    if (sec < 12) return 3;
    if (sec < 20) return 6;
    if (sec < 21) return 0;  // a new association
    return 3;
  };
  for (int sec = 0; sec <= 30; ++sec) {
    src.rtx = {t3At(sec), 0};
    src.w.DATAsRecv = sec < 20 ? 100 + sec : sec - 20;
    const size_t before = src.written().size();
    s.tick(t0 + sec * 1s);
    const auto recs = src.written();
    if (recs.size() > before) {
      at.push_back(sec);
      auto j = parse(recs.back().second);
      EXPECT_EQ(j["why"].get<std::string>(), "t3");
      windows.push_back(j["window_ms"].get<int64_t>());
      EXPECT_EQ(j["t3"].get<int64_t>(), 3);
    }
    EXPECT_LE(s.snapshots(), 12u);
    if (sec == 20) {
      EXPECT_EQ(s.snapshots(), 1u);
    }
  }
  EXPECT_EQ(at, (std::vector<int>{5, 15, 25}));
  EXPECT_EQ(windows, (std::vector<int64_t>{5000, 10000, 5000}));
}

// Duplicate DATA and T3 timeouts at one tick give both records; with recording off, neither.
TEST(DiagSampler, DupAndT3AtOneTick) {
  for (bool on : {true, false}) {
    fakeSource src;
    src.on = on;
    diagSampler s(src);
    s.tick(t0);
    src.rtx = {4, 0};
    src.w.DupDATAsRecv = 3;
    s.tick(t0 + 1s);
    std::vector<std::string> whys;
    for (const auto& [h, body] : src.written()) {
      EXPECT_EQ(h.kind, "wire");
      whys.push_back(parse(body)["why"].get<std::string>());
    }
    const std::vector<std::string> want =
        on ? std::vector<std::string>{"t3", "dup"} : std::vector<std::string>{};
    EXPECT_EQ(whys, want);
  }
}

}  // namespace
}  // namespace vantrel::peer
