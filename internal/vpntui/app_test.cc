#include "internal/vpntui/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/task.h"
#include "internal/vpntui/vpntui_testing.h"

namespace vantrel::vpntui {
namespace {

using ::testing::ElementsAre;
using vpntui_testing::K;
using vpntui_testing::R;
using vpntui_testing::Sample;
using vpntui_testing::UI;

TEST(Texts, EnglishUntilTheFirstRefreshThenTheSnapshotsLanguage) {
  doors::doors_testing::Recorder rec;
  std::unique_ptr<App> a = App::New(rec);
  EXPECT_EQ(a->t("vpn.k_view"), "View");
  EXPECT_EQ(a->t("no.such.key"), "no.such.key");
  EXPECT_EQ(a->tx("no.such {name}", {{"name", "nas"}}), "no.such nas");
  EXPECT_EQ(a->tx("vpn.failed", {{"detail", "x"}}), "The daemon did not take it: x");

  ipc::Snapshot ko = Sample();
  ko.language = "ko";
  rec.Answer("Fetch", ko);
  a->Refresh(base::Background());
  EXPECT_NE(a->t("vpn.k_view"), "View");
  EXPECT_EQ(a->t("vpn.k_view"), i18n::Text("ko", "vpn.k_view"));
}

TEST(Refresh, AFailedFetchIsShownAndKeepsTheLastSnapshot) {
  UI ui;
  ui.rec.Fail("Fetch", base::NewError("connection refused"));
  ui.a->Refresh(base::Background());
  ui.a->Draw(*ui.s);
  EXPECT_EQ(ui.a->snap, Sample());
  EXPECT_EQ(ui.a->stripText(), "The daemon did not take it: connection refused");
  EXPECT_THAT(ui.Row(23), ::testing::HasSubstr("The daemon did not take it: connection refused"));
  // The next key clears it.
  ui.Key(K(display::kKeyDown));
  EXPECT_EQ(ui.a->stripText(), "");
}

TEST(Refresh, AFailedFirstRefreshLeavesAnEmptyScreenThatTheNextOneFills) {
  doors::doors_testing::Recorder rec;
  rec.Fail("Fetch", base::NewError("no daemon"));
  std::unique_ptr<App> a = App::New(rec);
  auto s = tui::tui_testing::MemoryScreen(80, 24);
  a->Refresh(base::Background());
  a->Draw(*s);
  EXPECT_EQ(a->strip, "The daemon did not take it: no daemon");
  EXPECT_FALSE(a->running());
  rec.Fail("Fetch", {});
  rec.Answer("Fetch", Sample());
  a->Refresh(base::Background());
  a->Draw(*s);
  EXPECT_TRUE(a->running());
  EXPECT_EQ(a->treeCur, "laptop");
}

TEST(StripText, ItsOwnMessageThenTheLostExit) {
  struct Case {
    std::string strip;
    bool suspended, lost;
    std::string exit_device, want;
  };
  const std::vector<Case> cases = {
      {"", false, false, "nas", ""},
      {"", true, false, "nas",
       "Exit connection lost — traffic leaves on this line until it comes back"},
      {"", true, false, "", ""},
      {"", false, true, "", "Exit connection lost — choose Direct to use this line"},
      {"hello", true, true, "nas", "hello"},
  };
  for (const Case& c : cases) {
    ipc::Snapshot s = Sample();
    s.exit_suspended = c.suspended;
    s.exit_lost = c.lost;
    s.exit_device = c.exit_device;
    UI ui(s);
    ui.a->strip = c.strip;
    EXPECT_EQ(ui.a->stripText(), c.want) << c.strip << c.suspended << c.lost;
  }
}

TEST(SnapshotRoutines, RunningSignedOutSelfAndDevice) {
  struct Case {
    std::string auth;
    bool engine_off, running, signed_out;
  };
  for (const Case& c : std::vector<Case>{{"in", false, true, false},
                                         {"out", false, true, true},
                                         {"no_cloud", false, false, false},
                                         {"in", true, false, false}}) {
    ipc::Snapshot s = Sample();
    s.model.auth = c.auth;
    s.engine_off = c.engine_off;
    UI ui(s);
    EXPECT_EQ(ui.a->running(), c.running) << c.auth << c.engine_off;
    EXPECT_EQ(ui.a->signedOut(), c.signed_out) << c.auth;
  }
  UI ui;
  EXPECT_EQ(ui.a->self().name, "laptop");
  EXPECT_TRUE(ui.a->device("nas").second);
  EXPECT_FALSE(ui.a->device("NAS").second);
  ipc::Snapshot none = Sample();
  none.model.devices.erase(none.model.devices.begin());
  ui.Serve(none);
  EXPECT_EQ(ui.a->self().name, "");
}

// Background work on real tasks, completions queued for the test to run as the UI task would.
struct Queued {
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  void Wire(App& a) {
    a.async = [](std::function<void()> f) { base::Go("test call", std::move(f)); };
    a.post = [this](std::function<void()> f) {
      std::lock_guard lk(mu);
      posted.push_back(std::move(f));
    };
  }
  // Waits (in real time, a bounded while) for one completion and runs it.
  bool RunOne() {
    for (int i = 0; i < 5000; ++i) {
      std::function<void()> f;
      {
        std::lock_guard lk(mu);
        if (!posted.empty()) {
          f = std::move(posted.front());
          posted.pop_front();
        }
      }
      if (f) {
        f();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST(DoCall, ACallPastThirtySecondsIsCancelledShownAndStillRefreshes) {
  UI ui;
  base::VirtualClock clock;
  ui.a->clock = &clock;
  Queued q;
  q.Wire(*ui.a);
  ui.rec.Hold("SetExit");
  const size_t fetches = ui.rec.Calls().size();
  bool after_called = false;
  base::Error seen;
  ui.a->doCall([](const base::Context& ctx, doors::Daemon& d) { return d.SetExit(ctx, "nas"); },
               [&](const base::Error& err) {
                 after_called = true;
                 seen = err;
               });
  for (int i = 0; i < 5000 && ui.rec.Waiting("SetExit") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(ui.rec.Waiting("SetExit"), 1);
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(ui.rec.Waiting("SetExit"), 1);
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(q.RunOne());
  EXPECT_TRUE(after_called);
  EXPECT_TRUE(base::Is(seen, base::kDeadlineExceeded));
  EXPECT_EQ(ui.a->strip, "The daemon did not take it: context deadline exceeded");
  EXPECT_EQ(ui.rec.Calls().size(), fetches + 2);  // the call, then the refresh
  EXPECT_EQ(ui.rec.Calls().back(), "Fetch()");
}

TEST(DoCall, ARefusalIsShownTheAfterSeesItAndTheRefreshFollows) {
  UI ui;
  ui.rec.Fail("SetEngineOn", base::NewError("not now"));
  base::Error seen;
  ui.rec.Take();
  ui.a->doCall([](const base::Context& ctx, doors::Daemon& d) { return d.SetEngineOn(ctx, true); },
               [&](const base::Error& err) { seen = err; });
  EXPECT_EQ(seen.Message(), "not now");
  EXPECT_EQ(ui.a->strip, "The daemon did not take it: not now");
  EXPECT_THAT(ui.rec.Calls(), ElementsAre("SetEngineOn(true)", "Fetch()"));
}

// --- The event loop on a memory screen ----------------------------------------------------------

struct Loop {
  doors::doors_testing::Recorder rec;
  std::unique_ptr<display::Screen> s = tui::tui_testing::MemoryScreen(80, 24);
  base::TaskHandle task;
  std::atomic<bool> done{false};

  void Start(bool two) {
    task = base::Go("ui", [this, two] {
      // No daemon on this path: the change feed keeps failing quietly.
      base::Error err =
          (two ? RunFiles : Run)(base::Background(), *s, rec, "/nonexistent/daemon.sock");
      EXPECT_FALSE(err);
      done = true;
    });
  }
  void Press(const display::KeyEvent& ev) { s->PostEvent(ev); }
  bool WaitDone() { return task.JoinFor(std::chrono::seconds(10)); }
};

TEST(Loop, QuitDuringACallEndsAtOnceAndTheLateCompletionIsDropped) {
  auto loop = std::make_unique<Loop>();
  loop->rec.Answer("Fetch", Sample());
  loop->rec.Hold("StartTunnel");
  loop->Start(false);
  // To "pi" (openable, no tunnel): head, laptop, nas, phone, pi.
  for (int i = 0; i < 3; ++i) loop->Press(K(display::kKeyDown));
  loop->Press(K(display::kKeyEnter));
  for (int i = 0; i < 5000 && loop->rec.Waiting("StartTunnel") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(loop->rec.Waiting("StartTunnel"), 1);
  loop->Press(K(display::KeyF(10)));
  loop->Press(K(display::kKeyEnter));
  ASSERT_TRUE(loop->WaitDone());
  // The screen is finalised and gone, and the App with it; the call ends only now.
  loop->s->Fini();
  loop->s.reset();
  loop->rec.Release("StartTunnel");
  for (int i = 0; i < 200 && loop->rec.Waiting("StartTunnel") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(loop->rec.CallsBut("Fetch"), ElementsAre("StartTunnel(pi)"));
}

TEST(Loop, ANoticeRefreshesAResizeRedrawsAndAFinalisedScreenEndsIt) {
  auto loop = std::make_unique<Loop>();
  loop->rec.Answer("Fetch", Sample());
  loop->Start(true);
  ipc::Snapshot renamed = Sample();
  renamed.model.devices[1].name = "storage";
  loop->rec.Answer("Fetch", renamed);
  loop->s->PostInterrupt(std::any(refresh{}));
  loop->s->SetSize(100, 30);
  bool seen = false;
  for (int i = 0; i < 5000 && !seen; ++i) {
    // Read through a posted function so that the screen is read on the UI task.
    auto found = std::make_shared<std::atomic<int>>(-1);
    display::Screen* s = loop->s.get();
    loop->s->PostInterrupt(std::any(std::function<void()>([found, s] {
      std::string all;
      for (int y = 0; y < s->Height(); ++y) all += tui::tui_testing::Text(*s, y) + "\n";
      *found = s->Width() == 100 && all.find("storage") != std::string::npos ? 1 : 0;
    })));
    while (*found < 0 && !loop->done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen = *found == 1;
  }
  EXPECT_TRUE(seen);
  // The screen finalised (on its own task, which owns it) ends the loop.
  display::Screen* s = loop->s.get();
  loop->s->PostInterrupt(std::any(std::function<void()>([s] { s->Fini(); })));
  EXPECT_TRUE(loop->WaitDone());
}

}  // namespace
}  // namespace vantrel::vpntui
