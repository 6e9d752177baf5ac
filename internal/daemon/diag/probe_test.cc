#include "internal/daemon/diag/probe.h"

#include <numeric>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/eventually_test.h"
#include "base/task.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/daemon/diag/diag.h"
#include "internal/daemon/diag/link_test.h"
#include "internal/daemon/diag/streamio.h"

namespace vantrel::diag {
namespace {

using namespace std::chrono_literals;
using testlink::Carrier;
using testlink::MakeLink;
using testlink::Served;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr uint64_t kMiB = 1024 * 1024;

std::vector<uint64_t> Repeat(size_t n, uint64_t v) { return std::vector<uint64_t>(n, v); }

std::vector<uint64_t> Join(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Four slots making one second of `total` bytes.
std::vector<uint64_t> Second(uint64_t total) { return Repeat(4, total / 4); }

uint64_t Sum(const std::vector<uint64_t>& v) { return std::accumulate(v.begin(), v.end(), 0ull); }

// A link that never settles: its seconds alternate between a rate and twice it.
std::vector<uint64_t> Uneven(size_t seconds) {
  std::vector<uint64_t> out;
  for (size_t k = 0; k < seconds; ++k) out = Join(out, Second(k % 2 == 0 ? 400000 : 800000));
  return out;
}

TEST(ProbeJudge, Shapes) {
  const base::Duration ten = ProbeMaxTime;
  const int64_t cap = ProbeMaxBytes;
  // Two ramp seconds far off, then three within a tenth of their mean of 1000 bytes a slot.
  const std::vector<uint64_t> settling =
      Join(Join(Second(40000), Second(200000)), Join(Join(Second(3600), Second(4000)), Second(4400)));
  const std::vector<uint64_t> uneven40 = Uneven(10);
  const std::vector<uint64_t> kept(uneven40.begin() + 8, uneven40.end());
  // 30 MiB within two seconds; the fullest one-second window straddles the two whole seconds.
  const std::vector<uint64_t> burst = {kMiB,     2 * kMiB, 3 * kMiB, 6 * kMiB,
                                       6 * kMiB, 5 * kMiB, 4 * kMiB, 3 * kMiB};
  struct Case {
    std::string name;
    std::vector<uint64_t> shape;
    base::Duration limit;
    int64_t cap;
    Verdict want;
  };
  const std::vector<Case> cases = {
      {"no slots yet", {}, ten, cap, {}},
      {"settled at five seconds, two seconds a tenth off", settling, ten, cap, {true, 4000, false, false}},
      {"one slot short of settling", std::vector<uint64_t>(settling.begin(), settling.end() - 1),
       ten, cap, {}},
      {"steady from the start: not at 16 slots", Repeat(16, 1000), ten, cap, {}},
      {"steady from the start: not at 19 slots", Repeat(19, 1000), ten, cap, {}},
      {"steady from the start: at 20 slots", Repeat(20, 1000), ten, cap, {true, 4000, false, false}},
      {"seconds more than a tenth off do not",
       Join(Repeat(8, 5), Join(Join(Second(3596), Second(4000)), Second(4404))), ten, cap, {}},
      {"slots past the last whole second are left out",
       Join(Repeat(20, 1000), {90000, 1}), ten, cap, {true, 4000, false, false}},
      {"never settles: not at 39 slots", std::vector<uint64_t>(uneven40.begin(), uneven40.end() - 1),
       ten, cap, {}},
      {"never settles: rough at 40 skipping the first 8", uneven40, ten, cap,
       {true, Sum(kept) * 4 / kept.size(), false, true}},
      {"1000 ms: not at 3 slots", {100, 200, 300}, 1s, cap, {}},
      {"1000 ms: rough at 4 with all four", {100, 200, 300, 401}, 1s, cap, {true, 1001, false, true}},
      {"nothing arriving", Repeat(40, 0), ten, cap, {true, 0, false, true}},
      {"no slots at all and no time", {}, base::Duration::zero(), cap, {true, 0, false, true}},
      {"capped at 2 s with the best window", burst, ten, cap, {true, 21 * kMiB, true, false}},
      {"capped within three slots", {600000, 600000, 100000}, ten, 1000000,
       {true, 1300000 * 4 / 3, true, false}},
      {"capped in the first slot", {70000}, ten, 65536, {true, 280000, true, false}},
      {"time and cap at once: the cap decides", {10, 10, 10, 100}, 1s, 100,
       {true, 130, true, false}},
      {"settled wins over the cap", Repeat(20, 1000), ten, 20000, {true, 4000, false, false}},
      {"settled wins over the time limit", Repeat(20, 1000), 5s, cap, {true, 4000, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = judge(c.shape, c.limit, c.cap);
    EXPECT_EQ(v.done, c.want.done);
    EXPECT_EQ(v.rate, c.want.rate);
    EXPECT_EQ(v.capped, c.want.capped);
    EXPECT_EQ(v.rough, c.want.rough);
  }
}

TEST(ProbeJudge, SteadyRateIsNeverAcceptedBeforeTwentySlots) {
  std::vector<uint64_t> shape;
  for (size_t n = 1; n < 20; ++n) {
    shape.push_back(1000);
    EXPECT_FALSE(judge(shape, ProbeMaxTime, ProbeMaxBytes).done) << n << " slots";
  }
  shape.push_back(1000);
  EXPECT_TRUE(judge(shape, ProbeMaxTime, ProbeMaxBytes).done);
}

TEST(ProbeAskTest, Limits) {
  struct Case {
    int64_t max_ms, max_bytes;
    base::Duration time;
    int64_t bytes;
  };
  const std::vector<Case> cases = {
      {0, 0, 10s, ProbeMaxBytes},
      {-5, -5, 10s, ProbeMaxBytes},
      {20000, 40 * kMiB, 10s, ProbeMaxBytes},
      {10000, ProbeMaxBytes, 10s, ProbeMaxBytes},
      {9999, ProbeMaxBytes - 1, 9999ms, ProbeMaxBytes - 1},
      {1000, 1, 1s, 1},
      {1, 65536, 1ms, 65536},
      // So large that counted in nanoseconds it would wrap to a short limit.
      {INT64_MAX, INT64_MAX, 10s, ProbeMaxBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_ms << " ms, " << c.max_bytes << " bytes");
    ProbeAsk ask{1, "up", c.max_ms, c.max_bytes};
    const ProbeAsk::Limits l = ask.limits();
    EXPECT_EQ(l.time, c.time);
    EXPECT_EQ(l.bytes, c.bytes);
  }
}

TEST(ProbeAskTest, Lines) {
  EXPECT_EQ((ProbeAsk{1, "up", 0, 0}.JSON()), R"({"v":1,"dir":"up"})");
  EXPECT_EQ((ProbeAsk{1, "down", 1000, 65536}.JSON()),
            R"({"v":1,"dir":"down","max_ms":1000,"max_bytes":65536})");
  auto back = ProbeAsk::Decode(R"({"v":1,"dir":"down","max_ms":1000,"max_bytes":65536})" "\n");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->dir, "down");
  EXPECT_EQ(back->max_ms, 1000);
  EXPECT_EQ(back->max_bytes, 65536);
  EXPECT_FALSE(ProbeAsk::Decode(R"({"v":1,"dir":"up","max_ms":"1000"})").has_value());

  ProbeResult r;
  r.dir = "down";
  r.slot_ms = 250;
  EXPECT_EQ(r.JSON(),
            R"({"dir":"down","rate":0,"capped":false,"ms":0,"bytes":0,"slot_ms":250,"shape":null})");
  r.rate = 1200;
  r.rough = true;
  r.ms = 1003;
  r.bytes = 1200;
  r.shape = {0, 200, 400, 600};
  EXPECT_EQ(r.JSON(), R"({"dir":"down","rate":1200,"capped":false,"rough":true,"ms":1003,)"
                      R"("bytes":1200,"slot_ms":250,"shape":[0,200,400,600]})");
}

// Reads the report lines the server sends an asker.
class Reports {
 public:
  explicit Reports(proxy::Stream& s) : r_(s, 64 * 1024, 4096) {}
  // The next report's line, or "end" once the stream has ended.
  std::string Next() {
    auto line = r_.Next();
    if (!line) return "error: " + line.error().Message();
    if (!*line) return "end";
    return std::string(**line);
  }

 private:
  internal::LineReader r_;
};

class ServeProbeOver : public ::testing::TestWithParam<Carrier> {};

INSTANTIATE_TEST_SUITE_P(Carriers, ServeProbeOver,
                         ::testing::Values(Carrier::kPipe, Carrier::kTCP, Carrier::kMem),
                         testlink::CarrierName);

// An "up" server counts what arrives between its ticks, the bytes that came behind the ask in
// one piece included, reports it every slot and stops at the time limit plus two seconds.
TEST_P(ServeProbeOver, UpReportsEverySlotUntilItsDeadline) {
  base::VirtualClock clock;
  auto link = MakeLink(GetParam());
  Served served(link->server, [&](base::net::Conn& c) { return ServeProbe(c, clock); });
  const std::string ask = ProbeAsk{1, "up", 1000, 0}.JSON() + "\n";
  ASSERT_FALSE(internal::WriteAll(*link->asker, ask + std::string(1000, '\0')));
  // Its cutoff and its ticker.
  ASSERT_TRUE(clock.WaitForTimers(2, base::testwait::kPatience));
  Reports reports(*link->asker);

  uint64_t sent = ask.size() + 1000;
  auto slot = [&](size_t more) {
    if (more > 0) {
      EXPECT_FALSE(internal::WriteAll(*link->asker, std::string(more, '\0')));
      sent += more;
    }
    // The counter has taken everything sent before the tick comes.
    EXPECT_TRUE(base::testwait::Eventually([&] { return link->server->WaitingAfter(sent); }));
    clock.Advance(ProbeSlot);
    return reports.Next();
  };
  EXPECT_EQ(slot(0), R"({"n":1000})");
  EXPECT_EQ(slot(70000), R"({"n":70000})");
  EXPECT_EQ(slot(0), R"({"n":0})");
  EXPECT_EQ(slot(5), R"({"n":5})");
  // The deadline is 3 s from the ask: a report at 3 s, none after it.
  for (int i = 5; i <= 12; ++i) EXPECT_EQ(slot(0), R"({"n":0})") << "slot " << i;
  clock.Advance(ProbeSlot);
  EXPECT_EQ(reports.Next(), "end");
  EXPECT_FALSE(served.Wait());
}

// A "down" server sends whole blocks of zeros until it has passed the cap plus 256 KiB.
TEST_P(ServeProbeOver, DownSendsTheCapAndItsSlack) {
  base::VirtualClock clock;
  auto link = MakeLink(GetParam());
  Served served(link->server, [&](base::net::Conn& c) { return ServeProbe(c, clock); });
  ASSERT_FALSE(internal::WriteAll(*link->asker, ProbeAsk{1, "down", 0, 100000}.JSON() + "\n"));
  std::string got;
  EXPECT_FALSE(base::ReadAll(*link->asker, &got));
  // 100000 + 262144 bytes, rounded up to the next whole block.
  EXPECT_EQ(got.size(), 12 * probeChunk);
  EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos);
  EXPECT_FALSE(served.Wait());
}

// A "down" server whose asker stops reading stops at its deadline, its write cut off.
TEST_P(ServeProbeOver, DownStopsAtItsDeadlineWhenNothingIsRead) {
  base::VirtualClock clock;
  auto link = MakeLink(GetParam());
  Served served(link->server, [&](base::net::Conn& c) { return ServeProbe(c, clock); });
  ASSERT_FALSE(internal::WriteAll(*link->asker, ProbeAsk{1, "down", 1000, 0}.JSON() + "\n"));
  // Its cutoff is armed: it is sending, and soon blocked in a write nobody reads.
  ASSERT_TRUE(clock.WaitForTimers(1, base::testwait::kPatience));
  clock.Advance(2999ms);
  EXPECT_FALSE(served.Done());
  clock.Advance(1ms);
  EXPECT_FALSE(served.Wait());
  EXPECT_LT(link->server->BytesWritten(), ProbeMaxBytes);
}

TEST(ServeProbeTest, BadAsks) {
  struct Case {
    std::string name;
    std::string ask;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"nothing", "", "diag: probe ask: "},
      {"no line feed before the end", R"({"v":1,"dir":"up"})", "diag: probe ask: "},
      {"not JSON", "hello\n", "diag: probe ask: "},
      {"longer than the buffer", R"({"v":1,"dir":")" + std::string(5000, 'u') + "\"}\n",
       "diag: probe ask: line too long"},
      {"unknown direction", R"({"v":1,"dir":"sideways"})" "\n",
       R"(diag: probe direction "sideways")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::VirtualClock clock;
    auto [a, b] = base::net::Pipe();
    base::Error err;
    base::TaskHandle server = base::Go("test serve probe", [&, b = b] {
      err = ServeProbe(*b, clock);
      (void)b->Close();
    });
    base::TaskHandle asker = base::Go("test ask", [a = a, ask = c.ask] {
      (void)a->Write(ask);
      (void)a->CloseWrite();
    });
    std::string answer;
    (void)base::ReadAll(*a, &answer);
    server.Join();
    (void)a->Close();
    asker.Join();
    EXPECT_THAT(err.Message(), StartsWith(c.err));
    EXPECT_EQ(answer, "");
  }
}

class ProbeOver : public ::testing::TestWithParam<Carrier> {};

INSTANTIATE_TEST_SUITE_P(Carriers, ProbeOver,
                         ::testing::Values(Carrier::kPipe, Carrier::kTCP, Carrier::kMem),
                         testlink::CarrierName);

// Both sides on one virtual clock: an "up" test whose cap has arrived by the first report ends
// there, capped, at what that report counted over one slot.
TEST_P(ProbeOver, UpAgainstTheServerEndsAtTheCap) {
  base::VirtualClock clock;
  auto link = MakeLink(GetParam());
  Served served(link->server, [&](base::net::Conn& c) { return ServeProbe(c, clock); });
  const ProbeAsk ask{0, "up", 0, 65536};
  std::pair<ProbeResult, base::Error> got;
  base::TaskHandle asker = base::Go("test probe", [&] {
    got = Probe(base::Context(), link->asker, ask, clock);
  });
  // The probe's own timeout, the server's cutoff and its ticker; and the server's counter has
  // taken the cap's worth of test data.
  ASSERT_TRUE(clock.WaitForTimers(3, base::testwait::kPatience));
  const uint64_t ask_line = ProbeAsk{1, "up", 0, 65536}.JSON().size() + 1;
  ASSERT_TRUE(base::testwait::Eventually(
      [&] { return link->server->WaitingAfter(ask_line + ask.max_bytes); }));
  clock.Advance(ProbeSlot);
  ASSERT_TRUE(asker.JoinFor(base::testwait::kPatience));
  const auto& [res, err] = got;
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(res.dir, "up");
  ASSERT_THAT(res.shape, SizeIs(1));
  EXPECT_GE(res.shape[0], 65536u);
  EXPECT_EQ(res.bytes, static_cast<int64_t>(res.shape[0]));
  EXPECT_EQ(res.rate, res.shape[0] * 4);
  EXPECT_TRUE(res.capped);
  EXPECT_FALSE(res.rough);
  EXPECT_EQ(res.ms, 250);
  EXPECT_EQ(res.slot_ms, 250);
  EXPECT_EQ(link->asker->Closes(), 1);
  // The asker's close ends the server's count.
  EXPECT_FALSE(served.Wait());
}

// A "down" test whose whole cap arrives before the first tick ends there, capped, at the total
// over one slot.
TEST_P(ProbeOver, DownAgainstTheServerEndsAtTheCap) {
  base::VirtualClock clock;
  auto link = MakeLink(GetParam());
  Served served(link->server, [&](base::net::Conn& c) { return ServeProbe(c, clock); });
  std::pair<ProbeResult, base::Error> got;
  base::TaskHandle asker = base::Go("test probe", [&] {
    got = Probe(base::Context(), link->asker, ProbeAsk{0, "down", 0, 65536}, clock);
  });
  // The server has sent all it will and the asker's counter has taken it.
  ASSERT_TRUE(base::testwait::Eventually([&] { return served.Done() && link->asker->ReadEnded(); }));
  // The probe's timeout and its ticker.
  ASSERT_TRUE(clock.WaitForTimers(2, base::testwait::kPatience));
  clock.Advance(ProbeSlot);
  ASSERT_TRUE(asker.JoinFor(base::testwait::kPatience));
  const auto& [res, err] = got;
  EXPECT_FALSE(err) << err.Message();
  constexpr uint64_t kSent = 10 * probeChunk;  // 65536 + 262144
  EXPECT_THAT(res.shape, ElementsAre(kSent));
  EXPECT_EQ(res.bytes, static_cast<int64_t>(kSent));
  EXPECT_EQ(res.rate, kSent * 4);
  EXPECT_TRUE(res.capped);
  EXPECT_FALSE(res.rough);
  EXPECT_EQ(res.ms, 250);
  EXPECT_EQ(link->asker->Closes(), 1);
  EXPECT_FALSE(served.Wait());
}

// Both ends refuse a direction neither knows; the asker still sent its ask.
TEST(ProbeTest, UnknownDirection) {
  base::VirtualClock clock;
  auto link = MakeLink(Carrier::kPipe);
  Served served(link->server, [&](base::net::Conn& c) { return ServeProbe(c, clock); });
  auto [res, err] = Probe(base::Context(), link->asker, ProbeAsk{0, "sideways", 0, 0}, clock);
  EXPECT_EQ(err.Message(), R"(diag: probe direction "sideways")");
  EXPECT_EQ(res.dir, "sideways");
  EXPECT_EQ(res.slot_ms, 250);
  EXPECT_EQ(served.Wait().Message(), R"(diag: probe direction "sideways")");
  EXPECT_EQ(link->asker->Closes(), 1);
}

TEST(ProbeTest, AskThatCannotBeWritten) {
  auto link = MakeLink(Carrier::kPipe);
  (void)link->server->Close();
  auto [res, err] = Probe(base::Context(), link->asker, ProbeAsk{0, "up", 0, 0});
  EXPECT_TRUE(base::Is(err, base::kErrClosedPipe)) << err.Message();
  EXPECT_EQ(res.dir, "up");
  EXPECT_EQ(link->asker->Closes(), 1);
}

// What an "up" asker makes of the reports: each case is what a scripted server sends after it
// read the ask, before it ends its sending side.
TEST(ProbeTest, UpAskerReadsTheReports) {
  const std::string zero = R"({"n":0})" "\n";
  struct Case {
    std::string name;
    std::string answer;
    std::vector<uint64_t> shape;
    const base::Error* is;
    std::string err;
    uint64_t rate = 0;
    bool rough = false;
  };
  const std::vector<Case> cases = {
      {"four reports", R"({"n":100})" "\n" R"({"n":200})" "\n" R"({"n":300})" "\n"
                       R"({"n":400})" "\n" R"({"n":500})" "\n",
       {100, 200, 300, 400}, nullptr, "", 1000, true},
      {"nothing arrived", zero + zero + zero + zero, {0, 0, 0, 0}, &ErrProbeEmpty,
       "diag: nothing arrived during the test", 0, true},
      {"closed at once", "", {}, &ErrNoAnswer, "diag: the other device did not answer"},
      {"stopped after two", R"({"n":100})" "\n" R"({"n":200})" "\n", {100, 200}, nullptr,
       "diag: probe: the other end stopped reporting after 2 slots"},
      {"report not JSON", R"({"n":100})" "\n" "hello\n", {100}, nullptr, "diag: probe report: "},
      {"blank report", R"({"n":100})" "\n\n", {100}, nullptr, "diag: probe report: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::VirtualClock clock;
    auto link = MakeLink(Carrier::kPipe);
    std::string ask;
    Served served(link->server, [&](base::net::Conn& conn) {
      internal::BufReader in(conn, 4096);
      auto line = in.ReadLine();
      if (line) ask = *line;
      base::Error err = conn.Write(c.answer);
      (void)conn.CloseWrite();
      // Take the test data until the asker has done with the stream: it closes it.
      std::string rest;
      (void)base::ReadAll(in, &rest);
      return err;
    });
    auto [res, err] = Probe(base::Context(), link->asker, ProbeAsk{0, "up", 1000, 0}, clock);
    (void)served.Wait();
    EXPECT_EQ(ask, R"({"v":1,"dir":"up","max_ms":1000})" "\n");
    EXPECT_EQ(res.shape, c.shape);
    EXPECT_EQ(res.dir, "up");
    EXPECT_EQ(res.slot_ms, 250);
    EXPECT_EQ(link->asker->Closes(), 1);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else if (c.is != nullptr) {
      EXPECT_TRUE(base::Is(err, *c.is)) << err.Message();
      EXPECT_EQ(err.Message(), c.err);
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.err));
    }
    if (c.rough) {
      EXPECT_TRUE(res.rough);
      EXPECT_EQ(res.rate, c.rate);
      EXPECT_EQ(res.bytes, static_cast<int64_t>(Sum(c.shape)));
    }
  }
}

// A server that takes the data and never reports: the asker gives up at the time limit plus
// five seconds, on its own clock.
TEST(ProbeTest, UpAgainstASilentServerEndsWithTheDeadline) {
  base::VirtualClock clock;
  auto link = MakeLink(Carrier::kPipe);
  Served served(link->server, [](base::net::Conn& c) {
    std::string all;
    return base::ReadAll(c, &all);
  });
  std::pair<ProbeResult, base::Error> got;
  base::TaskHandle asker = base::Go("test probe", [&] {
    got = Probe(base::Context(), link->asker, ProbeAsk{0, "up", 1000, 0}, clock);
  });
  ASSERT_TRUE(clock.WaitForTimers(1, base::testwait::kPatience));
  ASSERT_TRUE(base::testwait::Eventually([&] { return link->server->BytesRead() > 100; }));
  clock.Advance(5999ms);
  EXPECT_FALSE(asker.Finished());
  clock.Advance(1ms);
  ASSERT_TRUE(asker.JoinFor(base::testwait::kPatience));
  const auto& [res, err] = got;
  EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded)) << err.Message();
  EXPECT_EQ(err.Message(), "diag: probe: context deadline exceeded");
  EXPECT_THAT(res.shape, SizeIs(0));
  EXPECT_EQ(link->asker->Closes(), 1);
  (void)served.Wait();
}

// The caller's context ending stops a "down" test that is still counting.
TEST(ProbeTest, DownEndsWithTheCallersContext) {
  base::VirtualClock clock;
  auto link = MakeLink(Carrier::kPipe);
  Served served(link->server, [&](base::net::Conn& c) { return ServeProbe(c, clock); });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::pair<ProbeResult, base::Error> got;
  base::TaskHandle asker = base::Go("test probe", [&, ctx = ctx] {
    got = Probe(ctx, link->asker, ProbeAsk{0, "down", 0, 0}, clock);
  });
  ASSERT_TRUE(base::testwait::Eventually([&] { return link->server->BytesWritten() > 0; }));
  cancel();
  ASSERT_TRUE(asker.JoinFor(base::testwait::kPatience));
  const auto& [res, err] = got;
  EXPECT_TRUE(base::Is(err, base::kCanceled)) << err.Message();
  EXPECT_EQ(err.Message(), "diag: probe: context canceled");
  EXPECT_THAT(res.shape, Each(0u));  // the clock never moved: no slot was counted
  EXPECT_EQ(link->asker->Closes(), 1);
  EXPECT_FALSE(served.Wait());
}

}  // namespace
}  // namespace vantrel::diag
