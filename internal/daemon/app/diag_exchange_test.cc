#include "internal/daemon/app/diag_exchange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/eventually_test.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/app/door_dial.h"
#include "internal/daemon/app/doors_testutil.h"
#include "internal/daemon/diag/exchange.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;
using base::testwait::Eventually;

std::string tempDir(const std::string& name) {
  std::string tmpl = ::testing::TempDir() + name + "-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

int64_t unixMs(base::Time t) { return base::UnixMilli(t); }

// A peer that reads the ask and closes without a word.
std::shared_ptr<proxy::Stream> silentPeer() {
  auto [near, far] = base::net::Pipe();
  base::Go("silent peer", [far = far] {
    uint8_t b = 0;
    while (far->Read(std::span<uint8_t>(&b, 1)).value_or(0) == 1 && b != '\n') {
    }
    (void)far->Close();
  });
  return std::make_shared<proxy::DirectStream>(near);
}

// Device a's daemon, made without Wire, whose door streams reach device b as `serve` says: by
// default b's own in-process doors over an in-memory pipe.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_a_ = tempDir("exchange-a");
    dir_b_ = tempDir("exchange-b");
    a_ = DoorsTestAccess::Make();
    a_->Dir = dir_a_;
    a_->Diag = diag::Recorder::New(dir_a_, [] { return std::string("dev-a"); }, true, clock_);
    a_->Events = [this](const event::Event& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    };
    DoorsTestAccess::SetClock(*a_, clock_);
    rec_b_ = diag::Recorder::New(dir_b_, [] { return std::string("dev-b"); }, true, clock_);
    serve_ = [rec_b = rec_b_](const std::string& door) -> base::Result<std::shared_ptr<proxy::Stream>> {
      remoteDoors b(rec_b, nullptr, nullptr);
      auto c = b.Dial(base::Context(), door, "dev-a", "");
      if (!c) return base::Fail(c.error());
      return std::shared_ptr<proxy::Stream>(std::make_shared<proxy::DirectStream>(*c));
    };
    DoorsTestAccess::SetOpenDoor(*a_, [this](const base::Context&, const std::string& id,
                                             const std::string& door) {
      EXPECT_EQ(id, "dev-b");
      ++opens_;
      return serve_(door);
    });
    x_ = std::make_shared<diagExchanger>(clock_);
    x_->Attach(a_);
  }
  void TearDown() override {
    // No exchange may outlive the fixture it reports to.
    Ended();
    fs::remove_all(dir_a_);
    fs::remove_all(dir_b_);
  }

  void Path() {
    event::Event e;
    e.kind = "ice.path";
    e.peer_id = "dev-b";
    x_->Trigger(e);
  }
  // Once the exchange before has ended, a path event schedules the next one; it runs 5 s later.
  void NextExchange() {
    Ended();
    Path();
    ASSERT_TRUE(DoorsTestAccess::Pending(*x_, "dev-b"));
    clock_.Advance(diagExchanger::kDelay);
  }
  // Waits until no exchange is scheduled or running.
  void Ended() {
    ASSERT_TRUE(Eventually([&] { return !DoorsTestAccess::Pending(*x_, "dev-b"); }));
  }
  std::vector<event::Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  void WriteB(const std::string& kind, const std::string& about) {
    diag::Head h;
    h.kind = kind;
    h.peer = about;
    ASSERT_FALSE(rec_b_.Write(h));
  }
  // The writers of the records in a's file, in order.
  std::vector<std::string> WritersInA() {
    std::vector<std::string> out;
    for (const diag::Line& l : diag::ReadFile(a_->Diag.Path()).lines) out.push_back(l.head.by);
    return out;
  }

  base::VirtualClock clock_;
  std::string dir_a_, dir_b_;
  std::shared_ptr<Daemon> a_;
  diag::Recorder rec_b_;
  std::function<base::Result<std::shared_ptr<proxy::Stream>>(const std::string& door)> serve_;
  std::atomic<int> opens_{0};
  std::shared_ptr<diagExchanger> x_;
  std::mutex mu_;
  std::vector<event::Event> events_;
};

TEST_F(ExchangeTest, OnePathEventBringsThePeersRecordsAboutThisDeviceOnce) {
  WriteB("ice", "dev-a");
  WriteB("ice", "dev-c");   // about another device
  WriteB("host", "dev-a");  // not a kind exchanged

  Path();
  Path();  // a second event within the 5 s starts nothing more
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  clock_.Advance(diagExchanger::kDelay - std::chrono::milliseconds(1));
  EXPECT_EQ(opens_, 0);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return Events().size() == 1; }));
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(Events()[0].kind, "diag.exchanged");
  EXPECT_EQ(Events()[0].peer_id, "dev-b");
  EXPECT_EQ(Events()[0].detail, "1");
  EXPECT_EQ(WritersInA(), std::vector<std::string>{"dev-b"});

  // The next exchange asks only for what is newer than the newest record held.
  clock_.Advance(std::chrono::seconds(1));
  WriteB("cap", "dev-a");
  WriteB("death", "dev-a");
  NextExchange();
  ASSERT_TRUE(Eventually([&] { return Events().size() == 2; }));
  EXPECT_EQ(Events()[1].detail, "2");
  EXPECT_EQ(WritersInA(), (std::vector<std::string>{"dev-b", "dev-b", "dev-b"}));

  // Nothing new: nothing stored, nothing said.
  NextExchange();
  Ended();
  EXPECT_EQ(opens_, 3);
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(ExchangeTest, TheFirstAskStartsAtTheNewestRecordOnFileAndOnlyThePeersLinesCount) {
  const int64_t t0 = unixMs(clock_.Now()) - 60000;
  auto line = [](int64_t t, const std::string& by) {
    diag::Head h;
    h.v = 1;
    h.t = t;
    h.by = by;
    h.peer = "dev-a";
    h.kind = "ice";
    return diag::Line{h, h.JSON().value()};
  };
  ASSERT_FALSE(a_->Diag.Append(line(t0, "dev-b")));

  // A peer that also hands on a record another device wrote.
  auto asks = std::make_shared<base::Chan<diag::Ask>>(4);
  serve_ = [&](const std::string&) -> base::Result<std::shared_ptr<proxy::Stream>> {
    auto [near, far] = base::net::Pipe();
    base::Go("fake diag door", [far = far, asks, t0, line] {
      std::string got;
      uint8_t b = 0;
      while (far->Read(std::span<uint8_t>(&b, 1)).value_or(0) == 1 && b != '\n') got.push_back(b);
      auto ask = diag::Ask::Decode(got);
      if (ask) (void)asks->TrySend(*ask);
      diag::Reply r{.v = 1, .self = "dev-b", .on = true};
      (void)far->Write(r.JSON() + "\n" + line(t0 + 10, "dev-b").raw + "\n" +
                       line(t0 + 20, "dev-c").raw + "\n");
      (void)far->Close();
    });
    return std::shared_ptr<proxy::Stream>(std::make_shared<proxy::DirectStream>(near));
  };

  NextExchange();
  auto first = asks->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->since, t0);
  EXPECT_EQ(first->about, "dev-a");
  EXPECT_EQ(first->kinds, (std::vector<std::string>{"ice", "death", "cap"}));
  ASSERT_TRUE(Eventually([&] { return Events().size() == 1; }));
  EXPECT_EQ(Events()[0].detail, "1");
  EXPECT_EQ(WritersInA(), (std::vector<std::string>{"dev-b", "dev-b"}));

  NextExchange();
  auto second = asks->Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->since, t0 + 10) << "the other device's record moved the mark";
}

TEST_F(ExchangeTest, FailuresAreReportedUnlessThePeerHasNoDoorOrDoesNotAnswer) {
  using Open = std::function<base::Result<std::shared_ptr<proxy::Stream>>()>;
  struct Case {
    std::string name;
    Open open;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"no diag door",
       [] { return base::Fail(base::Errorf("%w: %q", proxy::ErrDoorNotOffered, "diag")); }, false},
      {"no answer", [] { return silentPeer(); }, false},
      {"the tunnel failed", [] { return base::Fail(base::NewError("tunnel gone")); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu_);
      events_.clear();
    }
    serve_ = [open = c.open](const std::string&) { return open(); };
    x_->exchange(*a_, "dev-b");
    auto ev = Events();
    if (!c.reported) {
      EXPECT_TRUE(ev.empty());
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, "diag.exchange_failed");
    EXPECT_EQ(ev[0].peer_id, "dev-b");
    EXPECT_EQ(ev[0].err.Message(), "tunnel gone");
  }
}

TEST_F(ExchangeTest, WithRecordingOffAPathEventSchedulesNothing) {
  ASSERT_FALSE(a_->Diag.SetOn(false));
  Path();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // Before the daemon exists the exchanger does nothing either.
  auto early = std::make_shared<diagExchanger>(clock_);
  event::Event e;
  e.kind = "ice.path";
  e.peer_id = "dev-b";
  ASSERT_FALSE(a_->Diag.SetOn(true));
  early->Trigger(e);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST(DiagRecord, TheSettingIsWrittenFirstThenRecordingSwitchesAndTheScreensHear) {
  const std::string dir = tempDir("diag-record");
  auto d = DoorsTestAccess::Make();
  d->Dir = dir;
  d->Diag = diag::Recorder::New(dir, [] { return std::string("dev-a"); }, false);
  ipc::Subscription feed = d->Subscribe();

  ASSERT_FALSE(d->SetDiagRecord(true));
  EXPECT_TRUE(d->Diag.On());
  EXPECT_TRUE(feed.wakes->TryRecv());
  EXPECT_TRUE(settings::Load(dir).value().settings.diag_record);

  ASSERT_FALSE(d->SetDiagRecord(false));
  EXPECT_FALSE(d->Diag.On());
  EXPECT_FALSE(settings::Load(dir).value().settings.diag_record);

  // A settings file that cannot be written changes nothing.
  std::ofstream(dir + "/settings.json", std::ios::trunc) << "{ not json";
  EXPECT_TRUE(d->SetDiagRecord(true));
  EXPECT_FALSE(d->Diag.On());
  feed.cancel();
  fs::remove_all(dir);
}

TEST(DiagProbe, OneSpeedTestAtATimeAndTheOlderPeersAreNamed) {
  auto d = DoorsTestAccess::Make();
  auto release = std::make_shared<base::Signal>();
  auto entered = std::make_shared<base::Signal>();
  std::function<base::Result<std::shared_ptr<proxy::Stream>>()> open;
  DoorsTestAccess::SetOpenDoor(*d, [&](const base::Context&, const std::string&,
                                       const std::string& door) {
    EXPECT_EQ(door, "speed");
    return open();
  });

  auto bad = d->DiagProbe(base::Context(), "dev-b", "sideways");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(direction "sideways": down or up)");

  open = [] { return base::Fail(base::Errorf("%w: %q", proxy::ErrDoorNotOffered, "speed")); };
  auto older = d->DiagProbe(base::Context(), "dev-b", "up");
  ASSERT_FALSE(older);
  EXPECT_TRUE(base::Is(older.error(), proxy::ErrDoorNotOffered));
  EXPECT_TRUE(older.error().Message().starts_with(
      "that device's vantrel is older than the speed test: "))
      << older.error().Message();

  open = [] { return silentPeer(); };
  auto silent = d->DiagProbe(base::Context(), "dev-b", "up");
  ASSERT_FALSE(silent);
  EXPECT_TRUE(base::Is(silent.error(), diag::ErrNoAnswer) ||
              base::Is(silent.error(), diag::ErrProbeEmpty))
      << silent.error().Message();
  EXPECT_TRUE(silent.error().Message().ends_with(" — that device may be older than the speed test"))
      << silent.error().Message();

  // A test that is still opening its stream holds the lock; a second one is refused at once.
  open = [&] {
    entered->Raise();
    release->Wait();
    return base::Fail(base::NewError("tunnel gone"));
  };
  base::Result<diag::ProbeResult> first = base::Fail(base::NewError("not run"));
  auto task = base::Go("first speed test", [&] { first = d->DiagProbe(base::Context(), "dev-b", "up"); });
  entered->Wait();
  auto second = d->DiagProbe(base::Context(), "dev-b", "up");
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrProbeBusy));
  EXPECT_EQ(second.error().Message(), "a speed test is already running on this device");
  release->Raise();
  task.Join();
  EXPECT_EQ(first.error().Message(), "tunnel gone");

  // Afterwards a test runs again.
  open = [] { return silentPeer(); };
  auto third = d->DiagProbe(base::Context(), "dev-b", "up");
  ASSERT_FALSE(third);
  EXPECT_FALSE(base::Is(third.error(), ErrProbeBusy)) << third.error().Message();
}

}  // namespace
}  // namespace vantrel::app
