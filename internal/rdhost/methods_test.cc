// The methods over a real session link: a server on a socket of the test's own, a client of the
// link, the scripted captures on a virtual clock, the fake daemon's lanes, an input sender that
// records what it is given, a desk whose lock the test sets and a clipboard of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>

#include "base/json.h"
#include "base/task.h"
#include "internal/rdhost/link_testing.h"
#include "internal/rdhost/methods.h"
#include "internal/rdhost/rig_testing.h"

namespace vantrel::rdhost {
namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;
using testing::Rig;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records the batches it is given; delivers all of them.
class RecordingSender final : public rdinput::Sender {
 public:
  std::pair<int, base::Error> Send(std::span<const rdinput::act> acts,
                                   rdinput::WheelRest&) override {
    std::lock_guard lk(mu_);
    for (const auto& a : acts) acts_.push_back(a);
    return {static_cast<int>(acts.size()), {}};
  }
  std::vector<rdinput::act> Acts() const {
    std::lock_guard lk(mu_);
    return acts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<rdinput::act> acts_;
};

// A clipboard whose writes the test sees and can make fail.
struct TestClip {
  std::mutex mu;
  std::vector<std::string> written;
  bool failing = false;
  cliptext::Watcher::OnChange changed;
  // Run by a failing write before it returns its error, outside the lock.
  std::function<void()> on_fail;

  ClipStart Start() {
    return [this](cliptext::Watcher::OnChange on_change) -> base::Result<ClipWrite> {
      std::lock_guard lk(mu);
      changed = std::move(on_change);
      return ClipWrite([this](std::string_view t) -> base::Error {
        std::function<void()> hook;
        {
          std::lock_guard lk(mu);
          if (!failing) {
            written.emplace_back(t);
            return {};
          }
          hook = std::exchange(on_fail, nullptr);
        }
        if (hook) hook();
        return base::NewError("cliptext: the clipboard is the lock screen's");
      });
    };
  }
  void OnFail(std::function<void()> f) {
    std::lock_guard lk(mu);
    on_fail = std::move(f);
  }
  std::vector<std::string> Written() {
    std::lock_guard lk(mu);
    return written;
  }
  // Under the lock: the writes that read it run on the relay's threads.
  void SetFailing(bool f) {
    std::lock_guard lk(mu);
    failing = f;
  }
};

class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rdmethods-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Serve(rig_.host);
  }
  void TearDown() override {
    for (auto& c : clients_) (void)c->Close();
    clients_.clear();
    if (server_) {
      (void)server_->Close();
      server_->Wait();
    }
    (void)system(("rm -rf '" + dir_ + "'").c_str());
  }

  void Serve(std::shared_ptr<Host> host) {
    if (server_) {
      (void)server_->Close();
      server_->Wait();
    }
    MethodsOptions o;
    o.host = std::move(host);
    o.new_injector = [this] {
      return std::make_unique<rdinput::Injector>(desk_, sender_);
    };
    methods_ = Methods::New(std::move(o));
    auto s = sessrpc::Serve(dir_ + "/rd.sock", [this](sessrpc::PushFunc push) {
      return methods_->NewHandler(std::move(push), from_door_.load());
    });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = *s;
  }

  sessrpc::Client& Connect() {
    auto c = sessrpc::Dial(dir_ + "/rd.sock");
    EXPECT_TRUE(c.has_value());
    clients_.push_back(std::move(*c));
    return *clients_.back();
  }

  static std::string Ask(sessrpc::Client& c, std::string_view method,
                         std::vector<std::string> params = {}) {
    return link_testing::Ask(c, method, std::move(params));
  }
  static std::optional<sessrpc::Push> NextPush(sessrpc::Client& c, std::string_view name) {
    return link_testing::NextPush(c, name, base::testwait::kPatience);
  }
  // Whether every desktop-change notice started since the task id `from` has ended.
  static bool NoticesEnded(uint64_t from) {
    for (const base::TaskInfo& t : base::LiveTasks()) {
      if (t.id >= from && t.name == "rddesk.onchange") return false;
    }
    return true;
  }
  static std::vector<std::string> PushNames(sessrpc::Client& c) {
    std::vector<std::string> names;
    while (auto p = c.Pushes()->TryRecv()) names.push_back(p->name);
    return names;
  }

  std::string WatchParamsOf(const testing::Viewer& v, std::string more = "") {
    return R"({"lane":")" + v.token + "\"" + more + "}";
  }

  Rig rig_;
  std::string dir_;
  std::atomic<bool> from_door_{false};
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  std::atomic<bool> locked_{false};
  rddesk::Desk desk_{[this]() -> base::Result<bool> { return locked_.load(); }};
  std::shared_ptr<Methods> methods_;
  std::shared_ptr<sessrpc::Server> server_;
  std::vector<std::unique_ptr<sessrpc::Client>> clients_;
};

TEST_F(MethodsTest, AWatchIsStartedSteeredAndStopped) {
  auto& c = Connect();
  auto v = rig_.NewViewer();
  EXPECT_EQ(Ask(c, "rd.watch"), R"(error: rd.watch: "" is not a lane token)");
  EXPECT_EQ(Ask(c, "rd.watch", {R"({"lane":"ABC"})"}), R"(error: rd.watch: "ABC" is not a lane token)");
  EXPECT_THAT(Ask(c, "rd.watch", {R"({"secs":"ten"})"}), StartsWith("error: rd.watch: bad params: "));
  EXPECT_THAT(Ask(c, "rd.watch", {"[1]"}), StartsWith("error: rd.watch: bad params: "));
  EXPECT_EQ(Ask(c, "rd.view", {R"({"x":1})"}), "error: rd.view: nothing is being watched");
  EXPECT_EQ(Ask(c, "rd.keyframe"), "error: rd.keyframe: nothing is being watched");
  EXPECT_EQ(Ask(c, "rd.stop"), "error: rd.stop: nothing is being watched");

  EXPECT_EQ(Ask(c, "rd.watch", {WatchParamsOf(*v, R"(,"fps":20,"kbps":3000,"bw":960,"bh":540)")}),
            R"({"watching":true})");
  ASSERT_TRUE(rig_.screen->WaitRun(1, 20s));
  EXPECT_EQ(Ask(c, "rd.watch", {WatchParamsOf(*v)}),
            "error: rd.watch: this connection is already watching");
  auto size = NextPush(c, "rd.size");
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->payload, R"({"w":1920,"h":1080,"ow":960,"oh":540})");
  EXPECT_EQ(rig_.screen->LastOptions().FPS, 20);
  EXPECT_EQ(rig_.screen->LastOptions().Kbps, 3000);

  EXPECT_EQ(Ask(c, "rd.view"), "error: rd.view: bad params");
  EXPECT_EQ(Ask(c, "rd.view", {R"({"x":"left"})"}), "error: rd.view: bad params");
  EXPECT_EQ(Ask(c, "rd.view", {R"({"x":0,"y":0,"s":32768,"g":200})"}), "null");
  EXPECT_EQ(Ask(c, "rd.keyframe"), R"({"asked":true})");
  EXPECT_EQ(Ask(c, "rd.keyframe", {"[\"ignored\"]"}), R"({"asked":true})");
  ASSERT_TRUE(rig_.screen->Tick());
  auto frames = rig_.screen->Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].View, 200 & 127);
  EXPECT_TRUE(frames[0].Key);

  // The pointer's shape as a push.
  rdcap::Cursor pointer;
  pointer.Visible = false;
  ASSERT_TRUE(rig_.screen->Point(pointer));
  auto cursor = NextPush(c, "rd.cursor");
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->payload, R"({"v":false})");

  std::string stopped = Ask(c, "rd.stop");
  auto doc = base::json::Parse(stopped);
  ASSERT_TRUE(doc.has_value()) << stopped;
  EXPECT_EQ((*doc)["KeyAsked"], 2);
  EXPECT_EQ((*doc)["Views"], 1);
  EXPECT_EQ((*doc)["Width"], 1920);
  EXPECT_FALSE(doc->contains("Err"));
  EXPECT_EQ(Ask(c, "rd.stop"), "error: rd.stop: nothing is being watched");
  // No rd.done after a stop.
  std::this_thread::sleep_for(200ms);
  for (const auto& name : PushNames(c)) EXPECT_NE(name, "rd.done");
}

TEST_F(MethodsTest, AWatchThatEndsByItselfSaysSoAndMayStartAgain) {
  auto& c = Connect();
  auto v = rig_.NewViewer();
  ASSERT_EQ(Ask(c, "rd.watch", {WatchParamsOf(*v)}), R"({"watching":true})");
  ASSERT_TRUE(rig_.screen->WaitRun(1, 20s));
  ASSERT_TRUE(rig_.screen->Fail(base::NewError("rdcap: the display went away")));
  auto done = NextPush(c, "rd.done");
  ASSERT_TRUE(done.has_value());
  EXPECT_THAT(done->payload, HasSubstr(R"("Err":"rdcap: the display went away")"));
  EXPECT_EQ(Ask(c, "rd.stop"), "error: rd.stop: nothing is being watched");

  // Again, now to its time limit on the host's clock.
  ASSERT_EQ(Ask(c, "rd.watch", {WatchParamsOf(*v, R"(,"secs":2)")}), R"({"watching":true})");
  ASSERT_TRUE(rig_.screen->WaitRun(2, 20s));
  rig_.clock.Advance(2s);
  done = NextPush(c, "rd.done");
  ASSERT_TRUE(done.has_value());
  EXPECT_THAT(done->payload, HasSubstr("time limit of 2s"));

  // A second connection's watch finds the capture busy while the first one's runs.
  ASSERT_EQ(Ask(c, "rd.watch", {WatchParamsOf(*v)}), R"({"watching":true})");
  ASSERT_TRUE(rig_.screen->WaitRun(3, 20s));
  auto& other = Connect();
  ASSERT_EQ(Ask(other, "rd.watch", {WatchParamsOf(*v)}), R"({"watching":true})");
  done = NextPush(other, "rd.done");
  ASSERT_TRUE(done.has_value());
  EXPECT_THAT(done->payload, HasSubstr(R"("Err":"rdcap: a capture is already running")"));
  // The probe too, with the capture's own error.
  EXPECT_EQ(Ask(other, "rd.probe"), "error: rdcap: a capture is already running");
  EXPECT_THAT(Ask(c, "rd.stop"), StartsWith("{"));
}

TEST_F(MethodsTest, AProbeRunsItsClampedTimeOnTheHostsClock) {
  auto& c = Connect();
  EXPECT_THAT(Ask(c, "rd.probe", {R"({"secs":"x"})"}), StartsWith("error: rd.probe: bad params: "));
  struct Case {
    std::string params;
    base::Duration runs;
  } cases[] = {{R"({"secs":0})", 1s}, {R"({"secs":500,"fps":15})", 60s}, {"", 5s}};
  int run = 0;
  for (const Case& k : cases) {
    std::vector<std::string> p;
    if (!k.params.empty()) p = {k.params};
    auto wait = c.Start("rd.probe", p);
    ASSERT_TRUE(wait.has_value());
    ASSERT_TRUE(rig_.screen->WaitRun(++run, 20s));
    rig_.clock.Advance(k.runs - 1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig_.screen->Runs(), run);
    rig_.clock.Advance(1ms);
    auto got = (*wait)();
    ASSERT_TRUE(got.has_value()) << k.params;
    auto doc = base::json::Parse(*got);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ((*doc)["Encoder"], "fake H.264");
    EXPECT_NEAR((*doc)["Secs"].get<double>(),
                std::chrono::duration<double>(k.runs).count(), 0.01);
  }
  EXPECT_EQ(rig_.screen->LastOptions().FPS, rdcap::kDefaultFPS);
  EXPECT_EQ(rig_.Logged("probe: start secs=60 fps=15 kbps=0"), 1);
  EXPECT_EQ(rig_.Logged("probe: done 1920x1080 encoder=\"fake H.264\""), 3);
}

TEST_F(MethodsTest, AListenIsStartedAndStoppedOrEndsByItself) {
  auto& c = Connect();
  auto v = rig_.NewViewer();
  EXPECT_EQ(Ask(c, "rd.listen"), R"(error: rd.listen: "" is not a lane token)");
  EXPECT_THAT(Ask(c, "rd.listen", {R"({"kbps":"loud"})"}),
              StartsWith("error: rd.listen: bad params: "));
  EXPECT_EQ(Ask(c, "rd.unlisten"), "error: rd.unlisten: nothing is being listened to");
  const std::string lp = R"({"lane":")" + v->token + R"(","kbps":128})";
  ASSERT_EQ(Ask(c, "rd.listen", {lp}), R"({"listening":true})");
  EXPECT_EQ(Ask(c, "rd.listen", {lp}), "error: rd.listen: this connection is already listening");
  ASSERT_TRUE(rig_.audio->WaitRun(1, 20s));
  ASSERT_TRUE(rig_.audio->Format({48000, 2, {0x11, 0x90}, 128}));
  auto fmt = NextPush(c, "rd.audio");
  ASSERT_TRUE(fmt.has_value());
  EXPECT_EQ(fmt->payload, R"({"rate":48000,"ch":2,"asc":"EZA=","kbps":128})");
  ASSERT_TRUE(rig_.audio->Unit({1, 2, 3}));
  auto res = Ask(c, "rd.unlisten");
  EXPECT_THAT(res, HasSubstr(R"("Encoded":1)"));
  EXPECT_THAT(res, HasSubstr(R"("Sent":1)"));

  ASSERT_EQ(Ask(c, "rd.listen", {lp}), R"({"listening":true})");
  ASSERT_TRUE(rig_.audio->WaitRun(2, 20s));
  ASSERT_TRUE(rig_.audio->Fail(base::NewError("rdcap: no sound server")));
  auto done = NextPush(c, "rd.audiodone");
  ASSERT_TRUE(done.has_value());
  EXPECT_THAT(done->payload, HasSubstr(R"("Err":"rdcap: no sound server")"));
  EXPECT_EQ(Ask(c, "rd.unlisten"), "error: rd.unlisten: nothing is being listened to");
}

TEST_F(MethodsTest, WithoutTheDaemonsSocketNothingStarts) {
  Options o;
  o.clock = &rig_.clock;
  o.screen = rig_.screen;
  o.audio = rig_.audio;
  Serve(Host::New(std::move(o)).value());
  auto& c = Connect();
  auto v = rig_.NewViewer();
  EXPECT_EQ(Ask(c, "rd.watch", {WatchParamsOf(*v)}),
            "error: rd.watch: the daemon socket is unknown");
  EXPECT_EQ(Ask(c, "rd.listen", {WatchParamsOf(*v)}),
            "error: rd.watch: the daemon socket is unknown");
  EXPECT_EQ(Ask(c, "rd.stop"), "error: rd.stop: nothing is being watched");
}

TEST_F(MethodsTest, InputIsInjectedAndHeldKeysLiftedWhenTheClientLeaves) {
  auto& c = Connect();
  EXPECT_EQ(Ask(c, "rd.input"), "error: rd.input: bad params");
  EXPECT_EQ(Ask(c, "rd.input", {R"({"ev":5})"}), "error: rd.input: bad params");
  EXPECT_EQ(Ask(c, "rd.input",
                {R"({"g":3,"ev":[{"t":"m","x":32768,"y":16384},{"t":"k","c":"ShiftLeft","d":true},)"
                 R"({"t":"k","c":"NoSuchKey","d":true}]})"}),
            "null");
  auto acts = sender_->Acts();
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].x, 32768);
  EXPECT_TRUE(acts[1].key);
  EXPECT_EQ(rig_.Logged("input: events=3 sent=2 skipped=1 err=<nil>"), 1);
  // Skips are logged five times a connection at most.
  for (int i = 0; i < 6; ++i) {
    (void)Ask(c, "rd.input", {R"({"ev":[{"t":"q"}]})"});
  }
  EXPECT_EQ(rig_.Logged("input: events="), inputLogMax);
  // While the lock screen has the input, nothing is sent and the error says why.
  locked_ = true;
  EXPECT_EQ(Ask(c, "rd.input", {R"({"ev":[{"t":"m","x":1,"y":1}]})"}),
            "error: rddesk: the input desktop is a secure one and offer_remote_desktop is off");
  locked_ = false;
  (void)c.Close();
  ASSERT_TRUE(Eventually([&] { return rig_.Logged("a client detached - ") == 1; }));
  EXPECT_EQ(rig_.Logged("input: released 1 held keys/buttons as the client left (err=<nil>)"), 1);
  acts = sender_->Acts();
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_TRUE(acts[2].key);
  EXPECT_NE(acts[2].flags & rdinput::keyUp, 0u);
}

TEST_F(MethodsTest, ClockQuitAndUnknownMethods) {
  auto& c = Connect();
  rig_.clock.Advance(1234567ns);
  auto clock = base::json::Parse(Ask(c, "rd.clock"));
  ASSERT_TRUE(clock.has_value());
  EXPECT_EQ((*clock)["ns"].get<int64_t>(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                rig_.clock.Now().time_since_epoch())
                .count());
  EXPECT_EQ(Ask(c, "rd.nope"), R"(error: unknown method "rd.nope")");
  EXPECT_EQ(Ask(c, "rd.Quit"), R"(error: unknown method "rd.Quit")");
  EXPECT_THAT(Ask(c, "link.hello"), HasSubstr(R"("version":"2.4.5")"));

  // Another device's viewer may not stop the program.
  from_door_ = true;
  auto& far = Connect();
  EXPECT_EQ(Ask(far, "rd.quit"), "error: rd.quit: not from another device");
  EXPECT_FALSE(methods_->Asked().Raised());
  EXPECT_EQ(Ask(c, "rd.quit"), R"("bye")");
  EXPECT_TRUE(Eventually([&] { return methods_->Asked().Raised(); }));
  EXPECT_EQ(Ask(c, "rd.quit"), R"("bye")");
}

TEST_F(MethodsTest, ClipboardTextGoesBothWaysWithinTheCap) {
  auto& watching = Connect();
  auto& idle = Connect();
  EXPECT_EQ(Ask(watching, "rd.clip", {R"({"text":"x"})"}), "error: rd.clip: no clipboard here");
  TestClip clip;
  methods_->StartClip(clip.Start(), desk_);
  EXPECT_EQ(rig_.Logged("clip: watching the clipboard"), 1);
  EXPECT_EQ(Ask(watching, "rd.clip"), "error: rd.clip: bad params");
  EXPECT_EQ(Ask(watching, "rd.clip", {R"({"text":7})"}), "error: rd.clip: bad params");
  const std::string most(cliptext::MaxBytes, 'm');
  EXPECT_EQ(Ask(idle, "rd.clip", {R"({"text":")" + most + "\"}"}), "null");
  EXPECT_EQ(Ask(idle, "rd.clip", {R"({"text":")" + most + "m\"}"}),
            "error: rd.clip: over the cap");
  ASSERT_EQ(clip.Written().size(), 1u);
  EXPECT_EQ(clip.Written()[0].size(), cliptext::MaxBytes);

  // A local copy reaches the connections that watch, and no other.
  auto v = rig_.NewViewer();
  ASSERT_EQ(Ask(watching, "rd.watch", {WatchParamsOf(*v)}), R"({"watching":true})");
  clip.changed("copied here");
  auto p = NextPush(watching, "rd.clip");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->payload, R"({"text":"copied here"})");
  EXPECT_EQ(rig_.Logged("clip: local copy (11 bytes) -> 1 viewer(s)"), 1);
  clip.changed(most);
  ASSERT_TRUE(NextPush(watching, "rd.clip").has_value());
  clip.changed(most + "m");
  EXPECT_EQ(rig_.Logged("clip: local copy of 1048577 bytes is over the 1048576 cap - not sent"), 1);
  std::this_thread::sleep_for(200ms);
  for (const auto& name : PushNames(idle)) EXPECT_NE(name, "rd.clip");
  for (const auto& name : PushNames(watching)) EXPECT_NE(name, "rd.clip");
  EXPECT_THAT(Ask(watching, "rd.stop"), StartsWith("{"));
}

TEST_F(MethodsTest, AFailedClipboardWriteIsHeldUntilTheDesktopReturns) {
  auto& c = Connect();
  TestClip clip;
  methods_->StartClip(clip.Start(), desk_);
  // The ordinary desktop, seen once; its notice runs on a task of its own, and one that came
  // only after the text below was held would write it while the clipboard still fails, and give
  // it up.
  uint64_t notices = base::NextTaskID();
  ASSERT_FALSE(desk_.Attach().second);
  ASSERT_TRUE(Eventually([&] { return NoticesEnded(notices); }));
  clip.SetFailing(true);
  EXPECT_EQ(Ask(c, "rd.clip", {R"({"text":"first"})"}),
            "error: cliptext: the clipboard is the lock screen's");
  EXPECT_EQ(Ask(c, "rd.clip", {R"({"text":"second"})"}),
            "error: cliptext: the clipboard is the lock screen's");
  EXPECT_EQ(rig_.Logged("clip: from the viewer (6 bytes) err=cliptext: the clipboard is the lock "
                        "screen's held=true"),
            1);
  locked_ = true;
  (void)desk_.Attach();
  clip.SetFailing(false);
  locked_ = false;
  (void)desk_.Attach();
  // The notice's task logs the write after it made it: the line is what is waited for.
  ASSERT_TRUE(Eventually([&] {
    return rig_.Logged("clip: wrote the held text (6 bytes) as the desktop came back err=<nil>") ==
           1;
  }));
  ASSERT_EQ(clip.Written().size(), 1u);
  EXPECT_EQ(clip.Written()[0], "second");
  // Nothing is held any more: a later return writes nothing.
  notices = base::NextTaskID();
  locked_ = true;
  (void)desk_.Attach();
  locked_ = false;
  (void)desk_.Attach();
  ASSERT_TRUE(Eventually([&] { return NoticesEnded(notices); }));
  EXPECT_EQ(clip.Written().size(), 1u);
}

TEST_F(MethodsTest, AWriteThatFailsWhileTheDesktopComesBackIsTriedAgain) {
  auto& c = Connect();
  TestClip clip;
  methods_->StartClip(clip.Start(), desk_);
  uint64_t notices = base::NextTaskID();
  locked_ = true;
  (void)desk_.Attach();
  ASSERT_TRUE(Eventually([&] { return NoticesEnded(notices); }));
  clip.SetFailing(true);
  // The viewer's write meets the lock screen; before it returns, the desktop comes back and the
  // return's notice runs to its end, with nothing held yet.
  clip.OnFail([&] {
    clip.SetFailing(false);
    const uint64_t from = base::NextTaskID();
    locked_ = false;
    (void)desk_.Attach();
    EXPECT_TRUE(Eventually([&] { return NoticesEnded(from); }));
  });
  EXPECT_EQ(Ask(c, "rd.clip", {R"({"text":"third"})"}), "null");
  EXPECT_EQ(clip.Written(), std::vector<std::string>{"third"});
  EXPECT_EQ(rig_.Logged("clip: from the viewer (5 bytes) err=<nil> held=false"), 1);
}

TEST_F(MethodsTest, AClipboardThatCannotBeWatchedTurnsTheRelayOff) {
  methods_->StartClip(
      [](cliptext::Watcher::OnChange) -> base::Result<ClipWrite> {
        return base::Fail(base::NewError("cliptext: cannot open the X display \":77\""));
      },
      desk_);
  EXPECT_EQ(rig_.Logged("clip: could not watch the clipboard - cliptext: cannot open the X "
                        "display \":77\""),
            1);
  auto& c = Connect();
  EXPECT_EQ(Ask(c, "rd.clip", {R"({"text":"x"})"}), "error: rd.clip: no clipboard here");
}

TEST(JudgePeer, OnlyThisUserAndTheDaemonAreServed) {
  const uid_t me = 1000;
  const DaemonPeer daemon{0, 42};
  const DaemonPeer same_user{1000, 42};
  struct Case {
    std::optional<base::net::PeerCred> cred;
    std::optional<DaemonPeer> d;
    PeerKind want;
  } cases[] = {
      {std::nullopt, daemon, PeerKind::kRefused},
      {base::net::PeerCred{7, 1000, 1000}, daemon, PeerKind::kLocal},
      {base::net::PeerCred{42, 0, 0}, daemon, PeerKind::kDoor},
      {base::net::PeerCred{9, 0, 0}, std::nullopt, PeerKind::kDoor},
      {base::net::PeerCred{9, 1001, 1001}, daemon, PeerKind::kRefused},
      {base::net::PeerCred{9, 1001, 1001}, DaemonPeer{1001, 5}, PeerKind::kDoor},
      {base::net::PeerCred{42, 1000, 1000}, same_user, PeerKind::kDoor},
      {base::net::PeerCred{43, 1000, 1000}, same_user, PeerKind::kLocal},
      {base::net::PeerCred{42, 1000, 1000}, std::nullopt, PeerKind::kLocal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgePeer(c.cred, me, c.d), c.want)
        << (c.cred ? c.cred->pid : -1) << " " << (c.cred ? c.cred->uid : -1);
  }
}

}  // namespace
}  // namespace vantrel::rdhost
