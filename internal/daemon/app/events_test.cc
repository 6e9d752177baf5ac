// The event fan-out's log sink on the virtual clock, the directory invalidation sink, and the
// target dialler's file-page rule.
#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/net/conn.h"
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

event::Event E(std::string kind, std::string peer, std::string detail, base::Error err = {}) {
  event::Event e;
  e.kind = std::move(kind);
  e.peer_id = std::move(peer);
  e.detail = std::move(detail);
  e.err = std::move(err);
  return e;
}

struct Lines {
  std::mutex mu;
  std::vector<std::string> got;
  event::LinePrinter Printer() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      got.emplace_back(l);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(got, {});
  }
};

constexpr std::string_view kChoked =
    "the tunnel to %s answered but the far end is taking no data (receive window 0) — every "
    "stream on it is stalled: %s";

std::string Choked(std::string_view peer, std::string_view detail) {
  return base::Sprintf(kChoked, peer, detail);
}

TEST(FoldedLog, EdgeCases) {
  base::VirtualClock clock;
  Lines lines;
  event::Emit log = foldedLog(lines.Printer(), clock);
  struct Step {
    std::string name;
    base::Duration advance;  // before the event
    event::Event e;
    std::vector<std::string> want;
  };
  const Step steps[] = {
      {"first choke",
       0s,
       E("tunnel.choked", "peer-one", "window 0 for 3s"),
       {Choked("peer-one", "window 0 for 3s")}},
      {"same detail, other peer, within 5 s",
       2s,
       E("tunnel.choked", "peer-two", "window 0 for 3s"),
       {}},
      {"a third 6 s after the first: summary, then itself",
       4s,
       E("tunnel.choked", "peer-one", "window 0 for 3s"),
       {"1 more lines like the next one were not logged", Choked("peer-one", "window 0 for 3s")}},
      {"digit runs fold into the same key",
       1s,
       E("tunnel.choked", "peer-one", "window 0 for 12s"),
       {}},
      {"and the next after the window brings their count",
       5s,
       E("tunnel.choked", "peer-one", "window 10 for 40s"),
       {"1 more lines like the next one were not logged", Choked("peer-one", "window 10 for 40s")}},
      {"other kinds are always written",
       0s,
       E("conn.ended", "0123456789", "2"),
       {"the connection to 0123456789 ended (2 left)"}},
      {"however often",
       0s,
       E("conn.ended", "0123456789", "2"),
       {"the connection to 0123456789 ended (2 left)"}},
      {"a peer id missing from the text is appended, cut to 8 bytes",
       0s,
       E("shutdown.timed", "0123456789abcdef", "stop: 1ms"),
       {"stop: 1ms [01234567]"}},
      {"a peer id of 5 bytes is appended whole",
       0s,
       E("shutdown.timed", "abcde", "stop: 1ms"),
       {"stop: 1ms [abcde]"}},
      {"alert kinds begin with \"! \"",
       0s,
       E("proxy.stopped", "", "3128", base::NewError("address already in use")),
       {"! the local proxy on port 3128 stopped: address already in use"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock.Advance(s.advance);
    log(s.e);
    EXPECT_EQ(lines.Take(), s.want);
  }
}

// Exactly the nine noisy kinds fold; a repeat of any other kind is written again.
TEST(FoldedLog, TheNineKinds) {
  const std::vector<std::string> nine = {
      "tunnel.unanswered",           "tunnel.asked_at_once", "tunnel.cannot_ask",
      "tunnel.answered_target_slow", "tunnel.choked",        "tunnel.awaits_move_repair",
      "exit.target_unreachable",     "stream.id_retry",      "state.stayed"};
  base::VirtualClock clock;
  Lines lines;
  event::Emit log = foldedLog(lines.Printer(), clock);
  for (const std::string& kind : nine) {
    log(E(kind, "p", "d"));
    log(E(kind, "p", "d"));
    EXPECT_EQ(lines.Take().size(), 1u) << kind;
  }
  for (std::string kind : {"tunnel.opened", "ice.path", "exit.on"}) {
    log(E(kind, "p", "d"));
    log(E(kind, "p", "d"));
    EXPECT_EQ(lines.Take().size(), 2u) << kind;
  }
}

TEST(Sinks, AbsentOnesAreSkipped) {
  auto noop = [](const event::Event&) {};
  Sinks s{noop, noop, noop, noop, exchangeTrigger(), {}, noop, noop};
  EXPECT_EQ(s.Present().size(), 7u);
  s.ui = noop;
  EXPECT_EQ(s.Present().size(), 8u);
}

TEST(Sinks, DirectoryInvalidatedWhenAConnectionEnds) {
  std::atomic<int> fetches{0};
  auto cache = directory::Cache::New(
      [&](const base::Context&) -> base::Result<directory::DeviceList> {
        ++fetches;
        return directory::DeviceList{};
      },
      [] { return std::string("me"); });
  ASSERT_TRUE(cache->Devices(base::Background()));
  event::Emit sink = invalidateOnEnd(cache);
  sink(E("tunnel.opened", "p", ""));
  sink(E("conn.ended_soon", "p", ""));
  EXPECT_EQ(fetches, 1);
  sink(E("conn.ended", "p", "0"));
  EXPECT_TRUE(base::testwait::Eventually([&] { return fetches == 2; }));
}

}  // namespace
}  // namespace vantrel::app
