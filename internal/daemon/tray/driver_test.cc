#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/task.h"
#include "internal/daemon/tray/library.h"
#include "internal/daemon/tray/menu.h"

namespace vantrel::tray {
namespace {

using base::testwait::Eventually;

class FakeLib;

class FakeItem final : public MenuItem {
 public:
  FakeItem(FakeLib* lib, std::string title, bool checked)
      : lib_(lib), title(std::move(title)), checked(checked) {}
  void SetTitle(const std::string& t) override;
  void SetChecked(bool c) override;
  void SetEnabled(bool e) override;
  std::shared_ptr<base::Chan<bool>> Clicks() override { return clicks; }
  void Click() { (void)clicks->TrySend(true); }

  FakeLib* lib_;
  std::string title;  // guarded by the library's mutex, as are the two below
  bool checked;
  bool enabled = true;
  std::shared_ptr<base::Chan<bool>> clicks = base::MakeChan<bool>(1);
};

// Counts every call the driver makes, and runs its loop until Quit.
class FakeLib final : public Library {
 public:
  struct Counts {
    int icons = 0, tips = 0, resets = 0, adds = 0, seps = 0, titles = 0, checks = 0, enables = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    if (quit_.Raised()) return;
    onReady();
    quit_.Wait();
    onExit();
  }
  void Quit() override {
    std::lock_guard lk(mu);
    ++quits;
    quit_.Raise();
  }
  void SetLeftClick(std::function<void()> fn) override {
    std::lock_guard lk(mu);
    left = std::move(fn);
  }
  void SetIcon(const Look& look, int frame) override {
    std::lock_guard lk(mu);
    ++counts.icons;
    icons.emplace_back(look, frame);
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lk(mu);
    ++counts.tips;
    tip = text;
  }
  void ResetMenu() override {
    std::lock_guard lk(mu);
    ++counts.resets;
    items.clear();
  }
  std::shared_ptr<MenuItem> AddItem(MenuItem*, const std::string& title, bool checked) override {
    std::lock_guard lk(mu);
    ++counts.adds;
    auto it = std::make_shared<FakeItem>(this, title, checked);
    items.push_back(it);
    return it;
  }
  void AddSeparator(MenuItem*) override {
    std::lock_guard lk(mu);
    ++counts.seps;
  }

  Counts Snapshot() {
    std::lock_guard lk(mu);
    return counts;
  }
  std::vector<std::pair<Look, int>> Icons() {
    std::lock_guard lk(mu);
    return icons;
  }
  // The current item whose title starts with prefix.
  std::shared_ptr<FakeItem> Find(const std::string& prefix) {
    std::lock_guard lk(mu);
    for (auto& it : items) {
      if (it->title.starts_with(prefix)) return it;
    }
    return nullptr;
  }

  std::mutex mu;
  Counts counts;
  std::vector<std::pair<Look, int>> icons;
  std::string tip;
  std::vector<std::shared_ptr<FakeItem>> items;
  std::function<void()> left;
  int quits = 0;
  int Quits() {
    std::lock_guard lk(mu);
    return quits;
  }

 private:
  base::Signal quit_;
};

void FakeItem::SetTitle(const std::string& t) {
  std::lock_guard lk(lib_->mu);
  ++lib_->counts.titles;
  title = t;
}
void FakeItem::SetChecked(bool c) {
  std::lock_guard lk(lib_->mu);
  ++lib_->counts.checks;
  checked = c;
}
void FakeItem::SetEnabled(bool e) {
  std::lock_guard lk(lib_->mu);
  ++lib_->counts.enables;
  enabled = e;
}

screen::Device Dev(std::string name, std::string status, bool self = false) {
  screen::Device d;
  d.name = std::move(name);
  d.status = std::move(status);
  d.self = self;
  d.online = true;
  d.capabilities = {"FILES"};
  return d;
}

screen::Model Signed(std::vector<screen::Device> devices) {
  screen::Model m;
  m.auth = "in";
  m.devices = std::move(devices);
  return m;
}

// A tray on a fake library whose model the test sets, run on a task of its own.
class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    lib = std::make_shared<FakeLib>();
    tray.lib = lib;
    tray.clock = &clock;
    tray.Model = [this] {
      std::unique_lock lk(mu);
      ++model_calls;
      cv.notify_all();
      cv.wait(lk, [&] { return !hold; });
      return model;
    };
    tray.Log = [this](const std::string& line) {
      std::lock_guard lk(mu);
      logs.push_back(line);
    };
  }
  ~DriverTest() override { Finish(); }

  void Start() {
    running = base::Go("tray run", [this] { (void)tray.Run(); });
    ASSERT_TRUE(Eventually([&] { return Calls() >= 1; }));
    Settle();
  }
  void Finish() {
    tray.Stop();
    running.Join();
  }
  int Calls() {
    std::lock_guard lk(mu);
    return model_calls;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu);
    return logs;
  }
  void Set(screen::Model m) {
    std::lock_guard lk(mu);
    model = std::move(m);
  }
  // Returns once every redraw asked for so far has been painted: a redraw asked for now starts
  // only after the current one ends, and it reads the same model, so it changes nothing.
  void Settle() {
    for (int i = 0; i < 2; ++i) {
      const int n = Calls();
      tray.Refresh();
      ASSERT_TRUE(Eventually([&] { return Calls() > n; }));
    }
  }
  void Draw(screen::Model m) {
    Set(std::move(m));
    Settle();
  }

  base::VirtualClock clock;
  std::shared_ptr<FakeLib> lib;
  Tray tray;
  base::TaskHandle running;
  std::mutex mu;
  std::condition_variable cv;
  screen::Model model = Signed({Dev("me", "lan", true), Dev("nas", "lan")});
  int model_calls = 0;
  bool hold = false;
  std::vector<std::string> logs;
};

TEST_F(DriverTest, RequestsBeforeTheLoopWakesGiveOneRedraw) {
  Start();
  {
    std::lock_guard lk(mu);
    hold = true;
  }
  const int n = Calls();
  tray.Refresh();
  ASSERT_TRUE(Eventually([&] { return Calls() == n + 1; }));  // held inside Model
  for (int i = 0; i < 10; ++i) tray.Refresh();
  {
    std::lock_guard lk(mu);
    hold = false;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return Calls() == n + 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Calls(), n + 2);
}

TEST_F(DriverTest, RefreshOutsideTheLoopNeitherWaitsNorDraws) {
  tray.Refresh();
  tray.Refresh();
  Start();
  EXPECT_EQ(lib->Snapshot().resets, 1);
  Finish();
  const int n = Calls();
  for (int i = 0; i < 5; ++i) tray.Refresh();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Calls(), n);
  // Stop works once; a second does nothing.
  tray.Stop();
  EXPECT_EQ(lib->Quits(), 1);

  // Stopped before it runs, a tray's Run returns at once without drawing.
  Tray early;
  auto other = std::make_shared<FakeLib>();
  early.lib = other;
  early.Model = [] { return screen::Model(); };
  early.Stop();
  EXPECT_FALSE(early.Run());
  EXPECT_EQ(other->Snapshot(), FakeLib::Counts{});
}

TEST_F(DriverTest, MenuChangesTouchOnlyWhatChanged) {
  Start();
  const FakeLib::Counts first = lib->Snapshot();
  EXPECT_EQ(first.resets, 1);
  EXPECT_EQ(first.icons, 1);
  EXPECT_EQ(first.tips, 1);
  EXPECT_EQ(Logs(), std::vector<std::string>{"draw: rebuilding the rows"});

  // The same menu: nothing is touched.
  Draw(Signed({Dev("me", "lan", true), Dev("nas", "lan")}));
  EXPECT_EQ(lib->Snapshot(), first);

  // One device's text changes: its title alone, in place, with no log line.
  auto nas = lib->Find(std::string(Dev("nas", "lan").Mark()) + " nas");
  ASSERT_NE(nas, nullptr);
  const std::string old_title = nas->title;
  Draw(Signed({Dev("me", "lan", true), Dev("nas", "p2p")}));
  FakeLib::Counts now = lib->Snapshot();
  EXPECT_EQ(now.titles, first.titles + 1);
  EXPECT_EQ(now.resets, 1);
  EXPECT_EQ(now.adds, first.adds);
  EXPECT_NE(nas->title, old_title);
  EXPECT_EQ(Logs().size(), 1u);

  // A device appears: the menu is rebuilt once.
  Draw(Signed({Dev("me", "lan", true), Dev("nas", "p2p"), Dev("pi", "lan")}));
  now = lib->Snapshot();
  EXPECT_EQ(now.resets, 2);
  EXPECT_EQ(Logs(),
            (std::vector<std::string>{"draw: rebuilding the rows", "draw: rebuilding the rows"}));
  Draw(Signed({Dev("me", "lan", true), Dev("nas", "p2p"), Dev("pi", "lan")}));
  EXPECT_EQ(lib->Snapshot(), now);
}

TEST_F(DriverTest, SpinnerStepsEveryQuarterSecondWhileConnecting) {
  model = Signed({Dev("nas", "connecting")});
  Start();
  using Frames = std::vector<std::pair<Look, int>>;
  const Look spin{Connecting, false};
  EXPECT_EQ(lib->Icons(), (Frames{{spin, 0}}));
  auto step = [&](size_t want) {
    ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(10)));
    clock.Advance(SpinPeriod);
    ASSERT_TRUE(Eventually([&] { return lib->Icons().size() == want; }));
  };
  step(2);
  step(3);
  // A redraw with the same look keeps the count going.
  Draw(Signed({Dev("nas", "connecting"), Dev("pi", "connecting")}));
  step(4);
  step(5);
  EXPECT_EQ(lib->Icons(), (Frames{{spin, 0}, {spin, 1}, {spin, 2}, {spin, 3}, {spin, 4}}));

  // Leaving the state stops the ticker; coming back starts at frame 0.
  Draw(Signed({Dev("nas", "lan")}));
  EXPECT_EQ(lib->Icons().back(), std::make_pair(Look{Direct, false}, 0));
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 0; }));
  Draw(Signed({Dev("nas", "connecting")}));
  EXPECT_EQ(lib->Icons().back(), std::make_pair(spin, 0));
  step(8);
  EXPECT_EQ(lib->Icons().back(), std::make_pair(spin, 1));
  // The same look drawn again sets nothing.
  const size_t n = lib->Icons().size();
  Draw(Signed({Dev("nas", "connecting")}));
  EXPECT_EQ(lib->Icons().size(), n);
}

TEST_F(DriverTest, ClicksRunTheRowsCallbackOnItsWatcher) {
  std::mutex got_mu;
  std::vector<std::string> got;
  auto note = [&](std::string what) {
    std::lock_guard lk(got_mu);
    got.push_back(what + " on " + base::CurrentTaskName());
  };
  tray.Quit = [&] { note("quit"); };
  tray.OpenFiles = [&](const std::string& d) { note("files " + d); };
  tray.OpenApp = [&] { note("app"); };
  Start();
  auto got_now = [&] {
    std::lock_guard lk(got_mu);
    return got;
  };

  // Settings has no callback: its click does nothing.
  auto settings = lib->Find("Settings");
  ASSERT_NE(settings, nullptr);
  settings->Click();
  auto quit = lib->Find("Quit");
  ASSERT_NE(quit, nullptr);
  quit->Click();
  ASSERT_TRUE(Eventually([&] { return got_now().size() == 1; }));
  EXPECT_EQ(got_now()[0], "quit on tray row");

  auto nas = lib->Find(std::string(Dev("nas", "lan").Mark()) + " nas");
  ASSERT_NE(nas, nullptr);
  nas->Click();
  ASSERT_TRUE(Eventually([&] { return got_now().size() == 2; }));
  EXPECT_EQ(got_now()[1], "files nas on tray row");

  // The icon's left click runs OpenApp.
  std::function<void()> left;
  {
    std::lock_guard lk(lib->mu);
    left = lib->left;
  }
  ASSERT_TRUE(left);
  left();
  EXPECT_EQ(got_now().size(), 3u);

  // After a rebuild the old rows' watchers are gone: their clicks run nothing.
  Draw(Signed({Dev("me", "lan", true), Dev("nas", "lan"), Dev("pi", "lan")}));
  ASSERT_EQ(lib->Snapshot().resets, 2);
  quit->Click();
  nas->Click();
  lib->Find("Quit")->Click();
  ASSERT_TRUE(Eventually([&] { return got_now().size() == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got_now().size(), 4u);
}

// The quit row stops the tray from its own watcher, which Run then waits for.
TEST_F(DriverTest, QuitRowStopsTheTray) {
  tray.Quit = [&] { tray.Stop(); };
  Start();
  auto quit = lib->Find("Quit");
  ASSERT_NE(quit, nullptr);
  quit->Click();
  EXPECT_TRUE(running.JoinFor(std::chrono::seconds(10)));
  EXPECT_EQ(lib->Quits(), 1);
}

// Refresh, Stop and clicks from several threads at once (run under TSan as well).
TEST_F(DriverTest, RefreshStopAndClicksFromManyThreads) {
  std::atomic<int> quits{0};
  tray.Quit = [&] { quits++; };
  Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        tray.Refresh();
        if (i % 20 == 0) {
          Set(Signed({Dev("me", "lan", true), Dev("nas", (i / 20) % 2 ? "p2p" : "lan"),
                      Dev("d" + std::to_string(t), "lan")}));
        }
        if (auto q = lib->Find("Quit")) q->Click();
      }
    });
  }
  threads.emplace_back([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tray.Stop();
  });
  threads.emplace_back([&] { tray.Stop(); });
  for (auto& th : threads) th.join();
  running.Join();
  EXPECT_EQ(lib->Quits(), 1);
}

}  // namespace
}  // namespace vantrel::tray
