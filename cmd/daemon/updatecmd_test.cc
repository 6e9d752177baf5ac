// `vantrel update` in-process against the fake daemon, whose status the test changes between the
// watch's turns on a virtual clock: the question, the start, the stages printed once each, the
// daemon going away and coming back, and the ends by failure or by time.
#include "cmd/daemon/updatecmd.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "cmd/daemon/clientcmds.h"
#include "internal/daemon/ipc/snapshot.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::daemoncmd {
namespace {

using Args = std::vector<std::string>;
using fakedaemon::Call;

// The commands' standard streams captured, and standard input answered from a text.
class Captured {
 public:
  Captured() : saved_(stdio()) {
    stdio().out = [this](std::string_view t) {
      std::lock_guard lk(mu_);
      out_ += t;
    };
    stdio().err = [this](std::string_view t) {
      std::lock_guard lk(mu_);
      err_ += t;
    };
    stdio().readLine = [this]() -> base::Result<std::string> {
      std::lock_guard lk(mu_);
      ++reads_;
      if (!input_) return base::Fail(base::kEOF);
      return *input_;
    };
  }
  ~Captured() { stdio() = saved_; }
  void Input(std::optional<std::string> line) {
    std::lock_guard lk(mu_);
    input_ = std::move(line);
  }
  std::string Out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  int Reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }

 private:
  Stdio saved_;
  std::mutex mu_;
  std::string out_, err_;
  std::optional<std::string> input_;
  int reads_ = 0;
};

// The sample account with release 2.5.0 on offer over 2.4.5 in `state`.
ipc::Snapshot Offering(std::string state = "", std::string error = "") {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.update = screen::Update{"2.5.0", "2.4.5", std::move(state), std::move(error), true, true};
  return s;
}
// The daemon after a start: no offer, and the version it runs when it says.
ipc::Snapshot Running(std::optional<std::string> version) {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.version = std::move(version);
  return s;
}

const std::string kOffer =
    "update 2.5.0 is out — this machine runs 2.4.5\n"
    "while it installs, this machine's connections drop for a few seconds — its sessions stay "
    "open\n";
const std::string kAsk = "install it now? [y/N] ";

// The command on its own task over a virtual clock; each Turn waits until the watch sleeps,
// changes what the daemon shows, and moves the clock on.
class UpdateCmdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(f_.err) << f_.err.Message(); }
  void TearDown() override {
    if (run_.joinable()) {
      cancel_();
      run_.join();
    }
  }

  void Run(Args args) {
    args.insert(args.begin(), {"--config", f_.dir});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    run_ = std::thread([this, ctx, args] {
      base::Error err = runUpdateOn(ctx, args, clock_);
      std::lock_guard lk(mu_);
      result_ = err;
    });
  }
  // False when the watch never slept again (it ended).
  bool Turn(const std::function<void()>& change, base::Duration step = kUpdateTurn) {
    if (!clock_.WaitForTimers(1, std::chrono::seconds(20))) return false;
    if (change) change();
    clock_.Advance(step);
    return true;
  }
  std::string End() {
    run_.join();
    std::lock_guard lk(mu_);
    return result_ ? result_.Message() : "";
  }
  void Show(const ipc::Snapshot& s) { f_.Snapshot(s); }
  void Away() { (void)f_.daemon->Stop(); }
  void Back(const ipc::Snapshot& s) {
    f_.Snapshot(s);
    fakedaemon::Options o;
    o.config_dir = f_.dir;
    o.snapshot_file = f_.snapshot_file;
    o.script_file = f_.script_file;
    o.calls_file = f_.calls_file;
    auto d = fakedaemon::Daemon::Start(o);
    ASSERT_TRUE(d) << d.error().Message();
    f_.daemon = *d;
  }
  std::vector<Call> Posts() {
    std::vector<Call> posts;
    for (const Call& c : f_.daemon->Calls()) {
      if (c.method == "POST") posts.push_back(c);
    }
    return posts;
  }

  fakedaemon::Fixture f_{Offering()};
  Captured io_;
  base::VirtualClock clock_;
  std::thread run_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  base::Error result_;
};

TEST_F(UpdateCmdTest, WithoutAnOfferThereIsNothingToAsk) {
  Show(Running("2.4.5"));
  Run({});
  EXPECT_EQ(End(), "");
  EXPECT_EQ(io_.Out(), "this machine runs the newest release\n");
  EXPECT_EQ(io_.Reads(), 0);
  EXPECT_TRUE(Posts().empty());
}

TEST_F(UpdateCmdTest, OnlyYesStartsTheUpdate) {
  struct Case {
    std::optional<std::string> answer;
    bool starts;
  };
  const std::vector<Case> cases = {{"", false},      {"n", false},     {"no", false},
                                   {"yess", false},  {std::nullopt, false}, {"Y", true},
                                   {" yes ", true},  {"YES", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.value_or("<end of input>"));
    Show(Offering());
    io_.Input(c.answer);
    const size_t before = Posts().size();
    const std::string out_before = io_.Out();
    Run({});
    if (c.starts) {
      ASSERT_TRUE(Turn([&] { Show(Running("2.5.0")); }));
    }
    EXPECT_EQ(End(), "");
    EXPECT_EQ(io_.Out().substr(out_before.size()),
              kOffer + kAsk + (c.starts ? "updated to 2.5.0\n" : "not installed\n"));
    const std::vector<Call> posts = Posts();
    ASSERT_EQ(posts.size() - before, c.starts ? 1u : 0u);
    if (c.starts) {
      EXPECT_EQ(posts.back(), (Call{"POST", "/update", R"({"flavor":""})"}));
    }
  }
}

TEST_F(UpdateCmdTest, YesAsksNothingAndTheExitWarningComesFirst) {
  ipc::Snapshot s = Offering();
  s.offers_exit = true;
  s.model.update->keeps_sessions = false;
  Show(s);
  Run({"--yes"});
  ASSERT_TRUE(Turn([&] { Show(Running(std::nullopt)); }));
  EXPECT_EQ(End(), "");
  EXPECT_EQ(io_.Out(),
            "update 2.5.0 is out — this machine runs 2.4.5\n"
            "while it installs, this machine's connections drop for a few seconds and its "
            "sessions end\n"
            "this machine is an exit: the devices leaving through it lose their connection for "
            "those seconds too\n"
            "updated to 2.5.0\n");
  EXPECT_EQ(io_.Reads(), 0);

  // Asked, the warning stands before the question.
  Show(s);
  io_.Input("n");
  Run({});
  EXPECT_EQ(End(), "");
  EXPECT_TRUE(io_.Out().ends_with(
      "lose their connection for those seconds too\ninstall it now? [y/N] not installed\n"))
      << io_.Out();
}

TEST_F(UpdateCmdTest, ARefusalIsTheDaemonsText) {
  f_.Script(R"({"routes": {"POST /update": {"status": 409,
               "text": "an update is already under way on this device"}}})");
  Run({"--yes"});
  EXPECT_EQ(End(), "an update is already under way on this device");
}

TEST_F(UpdateCmdTest, EachStageIsPrintedOnceAndAFailureEndsIt) {
  Run({"--yes"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Turn([&] { Show(Offering("downloading")); }));
  ASSERT_TRUE(Turn([&] { Show(Offering("failed", "download setup-2.5.0: 404 Not Found")); }));
  EXPECT_EQ(End(), "the update failed: download setup-2.5.0: 404 Not Found");
  EXPECT_EQ(io_.Out(), kOffer + "downloading…\n");
}

TEST_F(UpdateCmdTest, AwayAndBackOnTheNewVersionIsDone) {
  Run({"--yes"});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Turn([&] { Show(Offering("downloading")); }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Turn([&] { Show(Offering("installing")); }));
  ASSERT_TRUE(Turn([&] { Away(); }));
  ASSERT_TRUE(Turn(nullptr, std::chrono::minutes(2)));
  ASSERT_TRUE(Turn([&] { Back(Running("2.5.0")); }));
  EXPECT_EQ(End(), "");
  EXPECT_EQ(io_.Out(), kOffer +
                           "downloading…\ninstalling…\n"
                           "the daemon stopped for the install — waiting for it to come back\n"
                           "updated to 2.5.0\n");
}

TEST_F(UpdateCmdTest, BackOnTheOldVersionIsAFailureNeverDone) {
  struct Case {
    std::string what;
    ipc::Snapshot back;
  };
  ipc::Snapshot offered_again = Offering();
  offered_again.version = "2.4.5";
  const std::vector<Case> cases = {
      {"no offer", Running("2.4.5")},
      {"the same offer again", offered_again},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Show(Offering());
    const std::string before = io_.Out();
    Run({"--yes"});
    ASSERT_TRUE(Turn([&] { Show(Offering("installing")); }));
    ASSERT_TRUE(Turn([&] { Away(); }));
    ASSERT_TRUE(Turn([&] { Back(c.back); }));
    EXPECT_EQ(End(), "the update failed: the daemon came back still running 2.4.5");
    EXPECT_EQ(io_.Out().find("updated to", before.size()), std::string::npos) << io_.Out();
  }
}

// A status read that fails once while the daemon still runs the update is no install: the daemon
// answers again with its run under way, and the watch goes on with it. Only a daemon that comes
// back without a run under way is judged by the version it runs.
TEST_F(UpdateCmdTest, AMissedStatusWhileTheRunGoesOnIsNoReturn) {
  const auto old = [](ipc::Snapshot s) {
    s.version = "2.4.5";
    return s;
  };
  const std::string away = "the daemon stopped for the install — waiting for it to come back\n";
  struct Case {
    std::string what;
    std::vector<std::function<void()>> then;  // after the missed read and the answer
    std::string end;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"the install then takes",
       {[&] { Show(old(Offering("installing"))); }, [&] { Away(); },
        [&] { Back(Running("2.5.0")); }},
       "",
       "downloading…\n" + away + "installing…\n" + away + "updated to 2.5.0\n"},
      {"the download then fails",
       {[&] { Show(old(Offering("failed", "download setup-2.5.0: 404 Not Found"))); }},
       "the update failed: download setup-2.5.0: 404 Not Found",
       "downloading…\n" + away},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Show(Offering());
    const size_t before = io_.Out().size();
    Run({"--yes"});
    ASSERT_TRUE(Turn([&] { Show(old(Offering("downloading"))); }));
    ASSERT_TRUE(Turn([&] { Away(); }));
    ASSERT_TRUE(Turn([&] { Back(old(Offering("downloading"))); }));
    for (const auto& step : c.then) ASSERT_TRUE(Turn(step));
    EXPECT_EQ(End(), c.end);
    EXPECT_EQ(io_.Out().substr(before), kOffer + c.out);
  }
}

TEST_F(UpdateCmdTest, TheWatchEndsByTime) {
  // Away for three minutes.
  Run({"--yes"});
  ASSERT_TRUE(Turn([&] { Away(); }));
  ASSERT_TRUE(Turn(nullptr, std::chrono::minutes(3)));
  EXPECT_EQ(End(),
            "the daemon has not come back in 3m0s — see 'journalctl -u vantrel' and 'journalctl "
            "-u vantrel-update'");

  // Downloading for 33 minutes.
  Back(Offering());
  Run({"--yes"});
  ASSERT_TRUE(Turn([&] { Show(Offering("downloading")); }, std::chrono::minutes(33)));
  EXPECT_EQ(End(), "the update did not finish in time");
}

TEST_F(UpdateCmdTest, TheOffersTextsReachTheTerminalWithoutControls) {
  ipc::Snapshot s = Offering();
  s.model.update->version = "2.5.0\x1b]0;owned\x07";
  Show(s);
  io_.Input("n");
  Run({});
  EXPECT_EQ(End(), "");
  EXPECT_TRUE(io_.Out().starts_with(
      "update 2.5.0\xEF\xBF\xBD]0;owned\xEF\xBF\xBD is out — this machine runs 2.4.5\n"))
      << io_.Out();
}

TEST_F(UpdateCmdTest, TheTextsAreInTheDaemonsLanguage) {
  ipc::Snapshot s = Offering();
  s.language = "ko";
  Show(s);
  io_.Input("no");
  Run({});
  EXPECT_EQ(End(), "");
  EXPECT_EQ(io_.Out(),
            "새 판 2.5.0 이 나왔습니다 — 이 기기는 2.4.5\n"
            "설치하는 동안 이 기기의 연결이 몇 초 끊깁니다 — 열린 세션은 그대로 남습니다\n"
            "지금 설치할까요? [y/N] 설치하지 않았습니다\n");
}

}  // namespace
}  // namespace vantrel::daemoncmd
