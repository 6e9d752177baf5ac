// Session links against session servers the test plays on real sockets: the local one where the
// app window looks for it, another device's behind the fake daemon's door "sess". Pauses and
// waits run on a virtual clock that the test moves.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_test.h"
#include "base/json.h"
#include "base/task.h"
#include "internal/gui/daemon_testing.h"
#include "internal/gui/log.h"
#include "internal/gui/sesslink.h"

namespace vantrel::gui {
namespace {

using base::testwait::Eventually;

// A session server the test plays: it answers every method with its params, "sess.list" with a
// list, "slow" after the test lets it, and records the methods in the order they came.
class FarServer {
 public:
  explicit FarServer(std::string path) : path_(std::move(path)) { Start(); }
  ~FarServer() { Stop(); }

  void Start() {
    auto srv = sessrpc::Serve(path_, [this](sessrpc::PushFunc push) {
      std::lock_guard lk(mu_);
      pushes_.push_back(push);
      ++live_;
      return std::make_shared<Handler>(this);
    });
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
  }
  void Stop() {
    if (!srv_) return;
    (void)srv_->Close();
    srv_->Wait();
    srv_.reset();
    std::lock_guard lk(mu_);
    pushes_.clear();
  }
  // Pushes to every connection.
  void Push(std::string_view name, std::string_view payload) {
    std::vector<sessrpc::PushFunc> all;
    {
      std::lock_guard lk(mu_);
      all = pushes_;
    }
    for (auto& p : all) p(name, sessrpc::RawJSON{std::string(payload)});
  }
  // Connections open now.
  size_t Conns() {
    std::lock_guard lk(mu_);
    return live_;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  class Handler : public sessrpc::Handler {
   public:
    explicit Handler(FarServer* f) : f_(f) {}
    base::Result<sessrpc::Value> Call(std::string_view method,
                                      const std::vector<std::string>& params) override {
      std::string rec(method);
      for (const auto& p : params) rec += " " + p;
      {
        std::lock_guard lk(f_->mu_);
        f_->seen_.push_back(rec);
      }
      if (method == "sess.list") return sessrpc::Value(sessrpc::RawJSON{R"([{"id":"s1"}])"});
      if (method == "sess.open") return base::Fail(base::NewError("sess.open: 안 연다"));
      std::string out = "[";
      for (size_t i = 0; i < params.size(); ++i) out += (i ? "," : "") + params[i];
      return sessrpc::Value(sessrpc::RawJSON{out + "]"});
    }
    void Close(std::string_view) override {
      std::lock_guard lk(f_->mu_);
      --f_->live_;
    }

   private:
    FarServer* f_;
  };

  std::string path_;
  std::shared_ptr<sessrpc::Server> srv_;
  std::mutex mu_;
  std::vector<sessrpc::PushFunc> pushes_;  // guarded by mu_
  std::vector<std::string> seen_;          // guarded by mu_
  size_t live_ = 0;                        // guarded by mu_
};

// The page events of one window.
class Page {
 public:
  linkPush push() {
    return [this](const std::string& name, const std::string& payload, const std::string& dev) {
      std::lock_guard lk(mu_);
      events_.push_back(name + " " + dev + " " + payload);
    };
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  bool waitFor(size_t n) {
    return Eventually([&] { return events().size() >= n; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
};

constexpr const char* kFar = "nodeBETA";

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() : home_(doors()) {
    setLinkClockForTesting(&clock_);
    OpenLog();
  }
  ~LinkTest() override {
    // The links' tasks see the end and let go of the servers' connections.
    for (auto& d : done_) d->Raise();
    EXPECT_TRUE(Eventually([] { return linkTasksForTesting() == 0; }))
        << base::TaskNames(base::WaitForTasks(std::chrono::milliseconds(1), since_));
    local_.reset();
    far_.reset();
    CloseLog();
    setLinkClockForTesting(nullptr);
    std::filesystem::remove_all(far_dir_);
  }
  fakedaemon::Options doors() const {
    fakedaemon::Options o;
    o.doors[std::string(kFar) + "/sess"] = FarPath();
    return o;
  }
  std::string FarPath() const { return far_dir_ + "/far.sock"; }
  std::string LocalPath() const { return home_.UserDir() + "/sess.sock"; }

  // A page that outlives every link pushing into it.
  Page& NewPage() { return pages_.emplace_back(); }
  // A window whose links start now, as its events start.
  uint64_t Window(Page& page) {
    const uint64_t win = ++next_win_;
    done_.push_back(std::make_shared<base::Signal>());
    startSessionLink(win, page.push(), done_.back());
    return win;
  }
  rpcWin Win(uint64_t win) {
    rpcWin w;
    w.Handle = win;
    w.Done = done_.at(win - first_win_ - 1);
    return w;
  }
  // Calls a forwarded method as the bridge does.
  rpcAnswer Call(uint64_t win, std::string_view method, std::vector<std::string> params) {
    for (auto& [name, fn] : sessMethods()) {
      if (name == method) return fn(Win(win), params);
    }
    return base::Fail(base::NewError("no such method"));
  }
  static std::string Text(const rpcAnswer& a) { return a ? *a : "error: " + a.error().Message(); }
  // Moves the clock by d once the link's next pause (and n timers in all) is armed.
  void Advance(base::Duration d, size_t n = 1) {
    ASSERT_TRUE(clock_.WaitForTimers(n, std::chrono::seconds(10)));
    clock_.Advance(d);
  }
  std::string Log() {
    std::ifstream f(home_.UserDir() + "/gui.log");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  const uint64_t since_ = base::NextTaskID();
  std::deque<Page> pages_;
  base::VirtualClock clock_;
  // The far device's session server listens here; made before the fake daemon that names it.
  const std::string far_dir_ = [] {
    char tmpl[] = "/tmp/gui_far_XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  testing::FakeHome home_;
  std::unique_ptr<FarServer> local_, far_;
  std::vector<std::shared_ptr<base::Signal>> done_;
  const uint64_t first_win_ = 1000;
  uint64_t next_win_ = first_win_;
};

// No server at first: noserver once however often it redials, a call refused after 3 s, then up
// within one pause of the server's start; calls and session pushes flow, other pushes are
// dropped and logged; a server that goes away is reported died at once and at the first failed
// redial, and the link is back when it is.
TEST_F(LinkTest, LocalLinkRedialsEvery200msAndReportsEachDownOnce) {
  Page& page = NewPage();
  const uint64_t win = Window(page);
  ASSERT_TRUE(page.waitFor(1));
  EXPECT_EQ(page.events(), (std::vector<std::string>{R"(sessLink local {"up":false,"why":"noserver"})"}));

  rpcAnswer refused;
  std::thread call([&] { refused = Call(win, "sess.list", {"\"local\""}); });
  // The link's pause and the call's wait.
  Advance(std::chrono::seconds(3), 2);
  call.join();
  EXPECT_EQ(Text(refused),
            "error: sess.list: 세션 서버에 못 붙었습니다 — vantrel-sess 가 도는지 보십시오");
  for (int i = 0; i < 5; ++i) Advance(kLocalRedial);
  EXPECT_EQ(page.events().size(), 1u);

  // The server appears while the link waits out a pause, never between a pause and its dial.
  ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(10)));
  local_ = std::make_unique<FarServer>(LocalPath());
  Advance(kLocalRedial);
  ASSERT_TRUE(page.waitFor(2));
  EXPECT_EQ(page.events()[1], R"(sessLink local {"up":true})");
  EXPECT_EQ(Text(Call(win, "sess.list", {"\"local\""})), R"([{"id":"s1"}])");
  EXPECT_EQ(Text(Call(win, "sess.resize", {"\"local\"", "\"s1\"", "80", "24"})), R"(["s1",80,24])");
  // The server's refusal as it is.
  EXPECT_EQ(Text(Call(win, "sess.open", {"\"local\"", "{}"})), "error: sess.open: 안 연다");

  local_->Push("state", R"({"engine":"off"})");
  local_->Push("openLogin", R"("")");
  local_->Push("sess.restarting", "null");
  local_->Push("sess", R"({"sid":"s1"})");
  local_->Push("sessGone", R"({"sid":"s1"})");
  ASSERT_TRUE(page.waitFor(4));
  EXPECT_EQ(page.events()[2], R"(sess local {"sid":"s1"})");
  EXPECT_EQ(page.events()[3], R"(sessGone local {"sid":"s1"})");
  EXPECT_NE(Log().find("session: local 의 세션 서버가 보낸 모르는 밀어주기 \"state\" 를 버렸다"),
            std::string::npos);
  EXPECT_NE(Log().find("\"openLogin\" 를 버렸다"), std::string::npos);
}

// A restart notice: the page hears nothing while the server is away, redials back off from
// 250 ms, and the link comes back with again.
TEST_F(LinkTest, RestartNoticeIsSilentUntilTheServerIsBack) {
  local_ = std::make_unique<FarServer>(LocalPath());
  Page& page = NewPage();
  const uint64_t win = Window(page);
  ASSERT_TRUE(page.waitFor(1));
  ASSERT_TRUE(Eventually([&] { return local_->Conns() == 1; }));
  local_->Push("sess.restarting", "null");
  local_->Stop();
  // 250 ms, 500 ms and 1 s pass with failed dials; nothing is said.
  Advance(std::chrono::milliseconds(250));
  Advance(std::chrono::milliseconds(500));
  Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(10)));
  // The next pause is 2 s, not 200 ms.
  clock_.Advance(std::chrono::milliseconds(1999));
  local_->Start();
  EXPECT_EQ(page.events().size(), 1u);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(page.waitFor(2));
  EXPECT_EQ(page.events(), (std::vector<std::string>{R"(sessLink local {"up":true})",
                                                     R"(sessLink local {"up":true,"again":true})"}));
  EXPECT_EQ(Text(Call(win, "sess.list", {"\"local\""})), R"([{"id":"s1"}])");
}

// A server that announced its restart and is not back in 20 s: lost, then died, then redials
// every 200 ms without a word.
TEST_F(LinkTest, ComebackThatNeverComesGivesLostThenDied) {
  local_ = std::make_unique<FarServer>(LocalPath());
  Page& page = NewPage();
  Window(page);
  ASSERT_TRUE(page.waitFor(1));
  ASSERT_TRUE(Eventually([&] { return local_->Conns() == 1; }));
  local_->Push("sess.restarting", "null");
  local_->Stop();
  // 0.25 + 0.5 + 1 + 2 × 9 = 19.75 s, then one more 2 s pause crosses the 20 s.
  for (int d : {250, 500, 1000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000}) {
    Advance(std::chrono::milliseconds(d));
  }
  EXPECT_EQ(page.events().size(), 1u);
  Advance(std::chrono::seconds(2));
  ASSERT_TRUE(page.waitFor(3));
  EXPECT_EQ(page.events()[1], R"(sessLink local {"up":false,"why":"lost"})");
  EXPECT_EQ(page.events()[2], R"(sessLink local {"up":false,"why":"died"})");
  EXPECT_NE(Log().find("session: 저쪽이 20s 안에 안 돌아왔다 — 사람을 기다린다"), std::string::npos);
  for (int i = 0; i < 3; ++i) Advance(kLocalRedial);
  ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(10)));
  local_->Start();
  Advance(kLocalRedial);
  ASSERT_TRUE(page.waitFor(4));
  EXPECT_EQ(page.events()[3], R"(sessLink local {"up":true})");
}

// A server that goes away without notice: died at the cut and died again at the first failed
// redial (the page shows the same), then nothing more until it is back.
TEST_F(LinkTest, ServerGoneWithoutNoticeIsDied) {
  local_ = std::make_unique<FarServer>(LocalPath());
  Page& page = NewPage();
  Window(page);
  ASSERT_TRUE(page.waitFor(1));
  ASSERT_TRUE(Eventually([&] { return local_->Conns() == 1; }));
  local_->Stop();
  ASSERT_TRUE(page.waitFor(2));
  EXPECT_EQ(page.events()[1], R"(sessLink local {"up":false,"why":"died"})");
  Advance(kLocalRedial);
  ASSERT_TRUE(page.waitFor(3));
  EXPECT_EQ(page.events()[2], R"(sessLink local {"up":false,"why":"died"})");
  for (int i = 0; i < 4; ++i) Advance(kLocalRedial);
  EXPECT_EQ(page.events().size(), 3u);
  EXPECT_NE(Log().find("session: 끊겼다 — 다시 붙는다 ("), std::string::npos);
}

// Another device through the daemon's door: calls and its session pushes with its device, the
// daemon's and the login's pushes dropped; its end is lost and the next call dials again.
TEST_F(LinkTest, RemoteLinkThroughTheDoor) {
  far_ = std::make_unique<FarServer>(FarPath());
  Page& page = NewPage();
  const uint64_t win = Window(page);
  ASSERT_TRUE(page.waitFor(1));  // local: noserver
  const std::string dev = base::json::Quote(kFar);
  EXPECT_EQ(Text(Call(win, "sess.list", {dev})), R"([{"id":"s1"}])");
  ASSERT_TRUE(page.waitFor(2));
  EXPECT_EQ(page.events()[1], std::string("sessLink ") + kFar + R"( {"up":true})");
  EXPECT_EQ(Text(Call(win, "sess.watch", {dev, R"([{"id":"s1","cols":80}])"})),
            R"([[{"id":"s1","cols":80}]])");

  far_->Push("state", R"({"devices":[]})");
  far_->Push("openLogin", R"("")");
  far_->Push("sessInfo", R"({"id":"s1"})");
  far_->Push("sessClip", R"({"t":"x"})");
  ASSERT_TRUE(page.waitFor(4));
  EXPECT_EQ(page.events()[2], std::string("sessInfo ") + kFar + R"( {"id":"s1"})");
  EXPECT_EQ(page.events()[3], std::string("sessClip ") + kFar + R"( {"t":"x"})");
  const std::string log = Log();
  EXPECT_NE(log.find(std::string("session: ") + kFar +
                     " 의 세션 서버가 보낸 모르는 밀어주기 \"state\" 를 버렸다"),
            std::string::npos);
  EXPECT_NE(log.find("\"openLogin\" 를 버렸다"), std::string::npos);

  far_->Stop();
  ASSERT_TRUE(page.waitFor(5));
  EXPECT_EQ(page.events()[4], std::string("sessLink ") + kFar + R"( {"up":false,"why":"lost"})");
  EXPECT_NE(Log().find("· 사람이 다시 연다)"), std::string::npos);
  // No redial by itself: nothing is armed for it.
  far_->Start();
  EXPECT_EQ(Text(Call(win, "sess.list", {dev})), R"([{"id":"s1"}])");
  ASSERT_TRUE(page.waitFor(6));
  EXPECT_EQ(page.events()[5], std::string("sessLink ") + kFar + R"( {"up":true})");
}

// The daemon's refusals of the door become the sentences the page shows; a device whose session
// server is not up has no sessions, and an ordered call names itself.
TEST_F(LinkTest, DoorRefusalsBecomeSentences) {
  Page& page = NewPage();
  const uint64_t win = Window(page);
  ASSERT_TRUE(page.waitFor(1));
  const std::string dev = base::json::Quote(kFar);
  struct Case {
    const char* word;
    const char* method;
    std::string answer;
  };
  const Case cases[] = {
      {"not-offered", "sess.list",
       "error: sess.list: 그 기기가 세션을 내주지 않습니다 — 그쪽 설정에서 켜야 합니다"},
      {"not-admitted", "sess.open",
       "error: sess.open: 그 기기에 들어갈 허락이 없습니다 — 그 기기 주인이나 관리자가 줄 수 있습니다"},
      {"not-up-yet", "sess.list", "[]"},
      {"not-up-yet", "sess.open", "error: 세션 서버 실행이 필요합니다 — 그 PC 에 로그인해 주세요"},
      {"lost", "sess.rename", "error: 세션 서버 실행이 필요합니다 — 그 PC 에 로그인해 주세요"},
  };
  size_t events = 1;
  for (const Case& c : cases) {
    ASSERT_FALSE(home_.daemon().SetScript(base::Sprintf(R"({"doors": {"sess": "%s"}})", c.word)));
    EXPECT_EQ(Text(Call(win, c.method, {dev, "{}"})), c.answer) << c.word << " " << c.method;
    // Each attempt dials again and tells the page that this device has no server.
    ASSERT_TRUE(page.waitFor(++events));
    EXPECT_EQ(page.events().back(), std::string("sessLink ") + kFar + R"( {"up":false,"why":"noserver"})");
  }
  // The ordered form puts its name in front.
  auto ordered = sessOrderedMethods();
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].first, "sess.key");
  base::Result<waitFunc> started = ordered[0].second(Win(win), {dev, "\"s1\"", "\"a\""});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(),
            "sess.key: 세션 서버 실행이 필요합니다 — 그 PC 에 로그인해 주세요");
}

// Calls that name no link, or a window that cannot have one.
TEST_F(LinkTest, CallsWithoutALink) {
  const uint64_t stranger = 77;  // never started: no local link, not among the windows
  done_.push_back(std::make_shared<base::Signal>());
  rpcWin w;
  w.Handle = stranger;
  w.Done = done_.back();
  struct Case {
    std::string method;
    std::vector<std::string> params;
    std::string err;
  };
  const Case cases[] = {
      {"sess.list", {}, "sess.list: 어느 기기인지가 없다"},
      {"sess.list", {"7"},
       "sess.list: 기기가 문자열이 아니다: json: cannot unmarshal number into Go value of type "
       "string"},
      {"sess.list", {"\"\""}, "sess.list: 기기가 비었다"},
      {"sess.list", {"\"local\""}, "sess.list: 이 창은 세션 서버에 붙어 있지 않다"},
      {"sess.close", {"\"nodeX\"", "\"s1\""},
       "sess.close: 이 창의 창구를 모른다 — 원격 링크를 못 세운다"},
  };
  auto methods = sessMethods();
  ASSERT_EQ(methods.size(), 17u);
  for (const Case& c : cases) {
    for (auto& [name, fn] : methods) {
      if (name != c.method) continue;
      rpcAnswer a = fn(w, c.params);
      ASSERT_FALSE(a) << c.method;
      EXPECT_EQ(a.error().Message(), c.err);
    }
  }
}

// A window that closes while a call waits for its link ends the call at once.
TEST_F(LinkTest, ClosingTheWindowEndsAWaitingCall) {
  Page& page = NewPage();
  const uint64_t win = Window(page);
  ASSERT_TRUE(page.waitFor(1));
  rpcAnswer got;
  std::thread call([&] { got = Call(win, "sess.list", {"\"local\""}); });
  ASSERT_TRUE(clock_.WaitForTimers(2, std::chrono::seconds(10)));
  done_.back()->Raise();
  call.join();
  EXPECT_EQ(Text(got), "error: sess.list: 창이 닫히는 중이다");
}

// Two windows on one device have links of their own, and each hears the pushes of its own.
TEST_F(LinkTest, TwoWindowsHaveTwoLinks) {
  local_ = std::make_unique<FarServer>(LocalPath());
  Page& a = NewPage();
  Page& b = NewPage();
  Window(a);
  Window(b);
  ASSERT_TRUE(a.waitFor(1));
  ASSERT_TRUE(b.waitFor(1));
  ASSERT_TRUE(Eventually([&] { return local_->Conns() == 2; }));
  local_->Push("sess", R"({"sid":"s9"})");
  ASSERT_TRUE(a.waitFor(2));
  ASSERT_TRUE(b.waitFor(2));
  EXPECT_EQ(a.events()[1], R"(sess local {"sid":"s9"})");
  EXPECT_EQ(b.events()[1], R"(sess local {"sid":"s9"})");
  // One window closing leaves the other's link up.
  done_[0]->Raise();
  ASSERT_TRUE(Eventually([&] { return local_->Conns() == 1; }));
  local_->Push("sessGone", R"({"sid":"s9"})");
  ASSERT_TRUE(b.waitFor(3));
  EXPECT_EQ(a.events().size(), 2u);
}

// Typed input through the window's lane, alternating between this device and another: each
// server gets its own calls in the order they were made, and every promise is settled.
TEST_F(LinkTest, OrderedInputKeepsCallOrderAcrossDevices) {
  local_ = std::make_unique<FarServer>(LocalPath());
  far_ = std::make_unique<FarServer>(FarPath());
  Page& page = NewPage();
  const uint64_t win = Window(page);
  ASSERT_TRUE(page.waitFor(1));
  methodTables t;
  ASSERT_FALSE(mergeAreas(t, {sessMethods()}));
  for (auto& [name, fn] : sessOrderedMethods()) t.rpcOrdered.emplace(name, fn);
  auto lane = std::make_shared<inputLane>();
  std::mutex mu;
  std::vector<std::string> answers;
  const std::string far = base::json::Quote(kFar);
  for (int i = 1; i <= 30; ++i) {
    const std::string dev = i % 2 ? far : "\"local\"";
    const std::string text = base::Sprintf(
        R"({"id":%d,"method":"sess.key","params":[%s,"s1","k%d"]})", i, dev, i);
    ASSERT_TRUE(dispatchOrdered(
        text, lane,
        [&](std::string s) {
          std::lock_guard lk(mu);
          answers.push_back(std::move(s));
        },
        Win(win), t));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return answers.size() == 30;
  }));
  std::vector<std::string> want_local, want_far;
  for (int i = 1; i <= 30; ++i) {
    (i % 2 ? want_far : want_local).push_back(base::Sprintf("sess.key \"s1\" \"k%d\"", i));
  }
  EXPECT_EQ(local_->Seen(), want_local);
  EXPECT_EQ(far_->Seen(), want_far);
  std::lock_guard lk(mu);
  for (const std::string& a : answers) EXPECT_EQ(a.find("__vlReject"), std::string::npos) << a;
}

}  // namespace
}  // namespace vantrel::gui
