#include "internal/daemon/event/event.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/local_zone_test.h"

namespace vantrel::event {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Collects what reaches it, from any thread.
class Recorder {
 public:
  Emit Sink() {
    return [this](const Event& e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
    };
  }
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// What a collapser passed on, one entry per event: "kind" or "kind(detail)" for summaries.
std::vector<std::string> Names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    bool summary = e.kind == "log.repeats_folded" || e.kind == "log.repeats_suppressed";
    out.push_back(summary ? e.kind + "(" + e.detail + ")" : e.kind);
  }
  return out;
}

Event Of(std::string kind, std::string detail = "", base::Error err = {}) {
  Event e;
  e.kind = std::move(kind);
  e.detail = std::move(detail);
  e.err = std::move(err);
  return e;
}

TEST(Kinds, TableHasEveryRowWithItsSentence) {
  std::map<Group, int> per_group, alerts;
  std::set<std::string_view> seen;
  static const std::regex kSlot(R"(\{([^{}]*)\})");
  for (const KindRow& row : Kinds()) {
    SCOPED_TRACE(row.kind);
    EXPECT_TRUE(seen.insert(row.kind).second);
    ++per_group[row.group];
    if (row.severity == Severity::Alert) ++alerts[row.group];
    for (const char* lang : {"en", "ko"}) {
      auto text = i18n::Lookup(lang, row.kind);
      ASSERT_TRUE(text.has_value()) << lang;
      std::string s(*text);
      for (auto it = std::sregex_iterator(s.begin(), s.end(), kSlot); it != std::sregex_iterator();
           ++it) {
        std::string name = (*it)[1].str();
        if (name.ends_with('?')) name.pop_back();
        EXPECT_TRUE(name == "device" || name == "peer" || name == "target" || name == "detail" ||
                    name == "err")
            << name;
      }
    }
  }
  EXPECT_EQ(seen.size(), 205u);
  EXPECT_EQ(per_group[Group::Lifecycle], 97);
  EXPECT_EQ(per_group[Group::Negotiation], 79);
  EXPECT_EQ(per_group[Group::Traffic], 29);
  EXPECT_EQ(alerts[Group::Lifecycle], 14);
  EXPECT_EQ(alerts[Group::Negotiation], 10);
  EXPECT_EQ(alerts[Group::Traffic], 3);

  // Every catalogue key in an event area is a kind, and nothing else is.
  const std::set<std::string> areas = {
      "attempt", "channel",     "conn",    "diag",   "directory", "dns",      "engine",
      "exit",    "fingerprint", "forward", "glare",  "ice",       "log",      "machine",
      "net",     "network",     "offer",   "peer",   "proxy",     "punch",    "repair",
      "route",   "sctp",        "serve",   "server", "service",   "shutdown", "signaling",
      "state",   "stream",      "suspend", "tun",    "tunnel",    "turn",     "udp"};
  int event_keys = 0;
  for (const std::string& key : i18n::Compiled().Keys("en")) {
    if (!areas.contains(key.substr(0, key.find('.')))) continue;
    ++event_keys;
    EXPECT_TRUE(seen.contains(key)) << key;
  }
  EXPECT_EQ(event_keys, 205);
}

TEST(Kinds, SeverityAndGroup) {
  EXPECT_EQ(Of("exit.lost").Severity(), Severity::Alert);
  EXPECT_EQ(Of("exit.lost").Group(), Group::Lifecycle);
  EXPECT_EQ(Of("peer.status_missing").Severity(), Severity::Alert);
  EXPECT_EQ(Of("peer.status_missing").Group(), Group::Traffic);
  EXPECT_EQ(Of("ice.path.lan").Group(), Group::Negotiation);
  EXPECT_EQ(Of("log.repeats_folded").Severity(), Severity::Detail);
  EXPECT_EQ(Of("no.such_kind").Severity(), Severity::Detail);
  EXPECT_EQ(Of("no.such_kind").Group(), Group::Lifecycle);
}

TEST(Send, NoneDropsAndFanoutKeepsOrder) {
  Send(nullptr, Of("tunnel.opened"));  // must not crash

  std::vector<std::string> order;
  Emit a = [&](const Event& e) { order.push_back("a:" + e.kind); };
  Emit b = [&](const Event& e) { order.push_back("b:" + e.kind); };
  Emit fan = Fanout({a, nullptr, b});
  Send(fan, Of("tunnel.opened"));
  EXPECT_EQ(order, (std::vector<std::string>{"a:tunnel.opened", "b:tunnel.opened"}));
  Send(Fanout({}), Of("tunnel.opened"));
}

TEST(Render, Sentences) {
  Event e = Of("serve.started");
  e.target = "127.0.0.1:80";
  EXPECT_EQ(Render("en", e), "serving a forwarded connection to 127.0.0.1:80");
  e.detail = "(42 B)";
  EXPECT_EQ(Render("en", e), "serving a forwarded connection to 127.0.0.1:80 (42 B)");

  Event f = Of("signaling.disconnected", "2s", base::NewError("read: EOF"));
  EXPECT_EQ(Render("en", f), "signaling: disconnected (read: EOF); retrying in 2s");
  EXPECT_EQ(Render("ko", f), "signaling: 끊김 (read: EOF). 2s 뒤 다시 시도합니다");
  EXPECT_EQ(Render("de", f), Render("en", f));
  EXPECT_EQ(f.Args().err, "read: EOF");
  EXPECT_EQ(f.Message().kind, "signaling.disconnected");

  Event g = Of("fingerprint.mismatch");
  EXPECT_EQ(Render("en", g),
            "?: refusing the tunnel — the peer's certificate does not match the directory. This "
            "is not a connection problem: ?");

  EXPECT_EQ(Render("en", Event{}), "");
  EXPECT_TRUE(Event{}.Message().Empty());
}

TEST(Render, UnknownKindQuotesEveryValue) {
  Event e = Of("made.up", "d\"x", base::NewError("boom"));
  e.device = "nas";
  e.peer_id = "p1";
  e.target = "h:1";
  e.local_addr = "not shown";
  EXPECT_EQ(Render("ko", e),
            "unknown event \"made.up\" (device=\"nas\" peer=\"p1\" target=\"h:1\" "
            "detail=\"d\\\"x\" err=\"boom\")");
}

TEST(Logger, Lines) {
  std::vector<std::string> lines;
  Emit log = Logger([&](std::string_view line) { lines.emplace_back(line); });

  Event named = Of("peer.came_online");
  named.peer_id = "0123456789abcdef";
  Send(log, named);  // the sentence names the peer: no tag

  Event unnamed = Of("conn.too_many");
  unnamed.device = "nas";
  unnamed.peer_id = "0123456789abcdef";
  Send(log, unnamed);

  Event short_id = Of("engine.started");
  short_id.peer_id = "abc";
  Send(log, short_id);

  Event lost = Of("exit.lost", "", base::NewError("dial failed"));
  lost.device = "gw";
  Send(log, lost);
  Send(log, Of("log.repeats_folded", "3"));
  Send(log, Of("log.repeats_suppressed", "3", base::NewError("x")));

  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "peer 0123456789abcdef came online; the retry window is open again");
  EXPECT_EQ(lines[1], "! nas: too many connections open; not dialling [01234567]");
  EXPECT_EQ(lines[2], "the engine was switched on [abc]");
  EXPECT_TRUE(lines[3].starts_with("! the exit through gw stopped carrying")) << lines[3];
  EXPECT_EQ(lines[4], "3 more lines like the next one were not logged");
  EXPECT_EQ(lines[5], "3 more lines like this one were not logged while it kept failing: x");
}

class Buffer : public base::Writer {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {};
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class LineWriterTest : public base::LocalZoneTest {};

TEST_F(LineWriterTest, PrefixLocalTimeAndMessage) {
  SetZone("Asia/Seoul");
  base::VirtualClock clock;  // 2025-01-01T00:00:00Z, 09:00 in Seoul
  clock.Advance(std::chrono::hours(14) + std::chrono::minutes(3) + seconds(7) + milliseconds(900));
  auto buf = std::make_shared<Buffer>();
  Emit log = Logger(LineWriter(buf, clock));
  Event e = Of("exit.capture_failed", "", base::NewError("no route"));
  Send(log, e);
  Send(log, Of("signaling.connected"));
  EXPECT_EQ(buf->Text(),
            "vantrel: 2025/01/01 23:03:07 ! the exit is on, but nothing was captured: this "
            "machine's traffic is still going out on its own line and the exit device is "
            "carrying none of it: no route\n"
            "vantrel: 2025/01/01 23:03:07 signaling: connected\n");
}

TEST(WithoutDigits, FoldsRuns) {
  EXPECT_EQ(WithoutDigits("dial 10.0.0.7:443 failed after 3 tries"),
            "dial #.#.#.#:# failed after # tries");
  EXPECT_EQ(WithoutDigits(""), "");
  EXPECT_EQ(WithoutDigits("x١٢"), "x١٢");  // only ASCII digits fold
}

class CollapseTest : public ::testing::Test {
 protected:
  void At(double s) {
    clock_.AdvanceTo(start_ +
                     std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s)));
  }
  base::VirtualClock clock_;
  base::Time start_ = clock_.Now();
  Recorder rec_;
};

TEST_F(CollapseTest, FixedWindowTimeline) {
  Emit c = CollapseKinds(rec_.Sink(), seconds(5), clock_, {"tunnel.choked"});
  for (double t : {0.0, 1.0, 2.0, 6.0, 10.9, 11.0}) {
    At(t);
    Send(c, Of("tunnel.choked", "stall"));
  }
  EXPECT_EQ(Names(rec_.Take()),
            (std::vector<std::string>{"tunnel.choked", "log.repeats_folded(2)", "tunnel.choked",
                                      "log.repeats_folded(1)", "tunnel.choked"}));
}

TEST_F(CollapseTest, SteadyStreamShowsOneEventInFive) {
  Emit c = Collapse(rec_.Sink(), seconds(5), clock_);
  for (int t = 0; t <= 15; ++t) {
    At(t);
    Send(c, Of("stream.id_retry"));
  }
  EXPECT_EQ(Names(rec_.Take()),
            (std::vector<std::string>{"stream.id_retry", "log.repeats_folded(4)", "stream.id_retry",
                                      "log.repeats_folded(4)", "stream.id_retry",
                                      "log.repeats_folded(4)", "stream.id_retry"}));
}

TEST_F(CollapseTest, SummaryCarriesTheErrorAndNothingElse) {
  Emit c = Collapse(rec_.Sink(), seconds(5), clock_);
  Event e = Of("tun.route_failed", "x", base::NewError("dial 10.0.0.7:443 failed after 3 tries"));
  e.peer_id = "p";
  e.target = "t:1";
  Send(c, e);
  At(1);
  e.err = base::NewError("dial 10.0.0.9:80 failed after 12 tries");
  Send(c, e);
  At(5);
  Send(c, e);
  auto got = rec_.Take();
  ASSERT_EQ(Names(got), (std::vector<std::string>{"tun.route_failed", "log.repeats_suppressed(1)",
                                                  "tun.route_failed"}));
  const Event& s = got[1];
  EXPECT_EQ(s.err, e.err);
  EXPECT_TRUE(s.peer_id.empty() && s.target.empty() && s.device.empty());
  EXPECT_EQ(Render("en", s),
            "1 more lines like this one were not logged while it kept failing: dial 10.0.0.9:80 "
            "failed after 12 tries");
}

TEST_F(CollapseTest, WhatMakesAKey) {
  struct Case {
    const char* name;
    Emit (*make)(Emit, base::Duration, base::Clock&);
    Event a, b;
    bool fold;
  };
  auto kinds = [](Emit e, base::Duration w, base::Clock& c) {
    return CollapseKinds(std::move(e), w, c, {"tunnel.unanswered"});
  };
  const Case cases[] = {
      {"errors differing in numbers", Collapse,
       Of("tunnel.unanswered", "", base::NewError("read 10.0.0.1:5 after 3s")),
       Of("tunnel.unanswered", "", base::NewError("read 10.0.0.2:77 after 12s")), true},
      {"errors differing in words", Collapse,
       Of("tunnel.unanswered", "", base::NewError("read timed out")),
       Of("tunnel.unanswered", "", base::NewError("write timed out")), false},
      {"error and none", Collapse, Of("tunnel.unanswered", "", base::NewError("x")),
       Of("tunnel.unanswered"), false},
      {"other kind", Collapse, Of("tunnel.unanswered"), Of("tunnel.choked"), false},
      {"details under Collapse", Collapse, Of("tunnel.unanswered", "3s"),
       Of("tunnel.unanswered", "other words"), true},
      {"details by detail", CollapseByDetail, Of("tunnel.unanswered", "3s"),
       Of("tunnel.unanswered", "other words"), false},
      {"details differing in numbers by detail", CollapseByDetail, Of("tunnel.unanswered", "3s"),
       Of("tunnel.unanswered", "12s"), true},
      {"details under CollapseKinds", kinds, Of("tunnel.unanswered", "3s"),
       Of("tunnel.unanswered", "other words"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::VirtualClock clock;
    Recorder rec;
    Emit e = c.make(rec.Sink(), seconds(5), clock);
    Send(e, c.a);
    Send(e, c.b);
    EXPECT_EQ(rec.Take().size(), c.fold ? 1u : 2u);
  }
}

TEST_F(CollapseTest, CollapseKindsPassesOtherKindsUnfolded) {
  Emit c = CollapseKinds(rec_.Sink(), seconds(5), clock_, LogFoldedKinds());
  for (int i = 0; i < 3; ++i) {
    Send(c, Of("tunnel.opened"));
    Send(c, Of("state.stayed", "held"));
  }
  EXPECT_EQ(Names(rec_.Take()), (std::vector<std::string>{"tunnel.opened", "state.stayed",
                                                          "tunnel.opened", "tunnel.opened"}));
  EXPECT_EQ(LogFoldedKinds().size(), 9u);
}

TEST_F(CollapseTest, NoneGivesNone) {
  EXPECT_FALSE(Collapse(nullptr, seconds(5), clock_));
  EXPECT_FALSE(CollapseByDetail(nullptr, seconds(5), clock_));
  EXPECT_FALSE(CollapseKinds(nullptr, seconds(5), clock_, {"a.b"}));
}

// Steps of the wall clock either way neither end a window early nor hold one open: the
// window is measured on the monotonic reading.
TEST(Collapse, WallClockStepsDoNotMoveTheWindow) {
  base::VirtualClock clock;
  Recorder rec;
  Emit c = Collapse(rec.Sink(), seconds(5), clock);
  Send(c, Of("stream.id_retry"));
  clock.Advance(seconds(1));
  clock.StepWall(-std::chrono::hours(1));
  Send(c, Of("stream.id_retry"));  // folded: one second into the window
  clock.StepWall(std::chrono::hours(2));
  Send(c, Of("stream.id_retry"));  // folded still
  clock.Advance(seconds(4));
  Send(c, Of("stream.id_retry"));  // five seconds on: a new window
  EXPECT_EQ(Names(rec.Take()), (std::vector<std::string>{"stream.id_retry", "log.repeats_folded(2)",
                                                         "stream.id_retry"}));
}

// Many threads emitting one key at once: exactly one event passes inside the window, and the
// count reported after it holds every other one.
TEST_F(CollapseTest, ConcurrentEmittersLoseNoCount) {
  auto buf = std::make_shared<Buffer>();
  std::vector<std::string> logged;
  std::mutex logged_mu;
  Emit logger = Logger([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(logged_mu);
    logged.emplace_back(line);
  });
  Emit sinks = Fanout({CollapseKinds(logger, seconds(5), clock_, LogFoldedKinds()), rec_.Sink(),
                       Logger(LineWriter(buf, clock_))});
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Event e = Of("stream.id_retry", std::to_string(t * kEach + i));
        Send(sinks, e);
      }
    });
  }
  for (auto& th : threads) th.join();
  At(5);
  Send(sinks, Of("stream.id_retry", "7"));
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1],
            std::to_string(kThreads * kEach - 1) + " more lines like the next one were not logged");
  EXPECT_EQ(rec_.Take().size(), size_t{kThreads * kEach + 1});
  std::string text = buf->Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kEach + 1);
}

}  // namespace
}  // namespace vantrel::event
