// The host over the real session link: a link server on a temp socket, windows as sessrpc
// clients, sessions on real terminals (and on stand-ins where the clock has to be virtual).
#include "internal/sesshost/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "internal/gui/sess/sess_fixture_test.h"
#include "internal/sesshost/conn.h"
#include "internal/sesshost/window_testing.h"

namespace vantrel::sesshost {
namespace {

using base::json::Json;
using ::testing::HasSubstr;
using namespace sesshost::testing;
namespace testwait = base::testwait;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sesshost-XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0700);
    // The shells read no start-up file of the person running the tests.
    home_ = getenv("HOME") != nullptr ? getenv("HOME") : "";
    setenv("HOME", dir_.c_str(), 1);
    m_ = sess::Manager::New();
    h_ = Host::NewWith(m_, {.build = [] { return std::string("123-456"); }});
    auto srv = sessrpc::Serve(
        dir_ + "/sess.sock", [h = h_](sessrpc::PushFunc p) { return h->NewHandler(std::move(p)); });
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
    ASSERT_FALSE(srv_->ServeGuests(
        [h = h_](sessrpc::PushFunc p) { return h->NewGuestHandler(std::move(p)); }));
  }
  void TearDown() override {
    // As the program stops: the link and every task of its windows first, then the sessions.
    if (srv_) {
      (void)srv_->Close();
      srv_->Wait();
    }
    m_->CloseAll();
    EXPECT_TRUE(testwait::Eventually([&] { return m_->List().empty(); }));
    h_->Stop();
    std::filesystem::remove_all(dir_);
    setenv("HOME", home_.c_str(), 1);
  }

  Window Owner() {
    auto c = sessrpc::Dial(dir_ + "/sess.sock");
    EXPECT_TRUE(c) << c.error().Message();
    return Window{std::move(*c)};
  }
  Window Guest() {
    auto c = sessrpc::Dial(dir_ + "/sess.sock.guest");
    EXPECT_TRUE(c) << c.error().Message();
    return Window{std::move(*c)};
  }
  // Opens a shell (or cmd) and gives its id.
  std::string Open(Window& w, int cols = 80, int rows = 24) {
    auto got = w.Call("sess.open", {base::Sprintf(R"({"cols":%d,"rows":%d})", cols, rows)});
    EXPECT_TRUE(got) << got.error().Message();
    return got ? got->at("id").get<std::string>() : "";
  }

  std::string dir_;
  std::string home_;
  std::shared_ptr<sess::Manager> m_;
  std::shared_ptr<Host> h_;
  std::shared_ptr<sessrpc::Server> srv_;
};

TEST_F(HostTest, TableGuestsAndQuit) {
  Window owner = Owner();
  Window guest = Guest();
  EXPECT_EQ(owner.Err("sess.nope"), "세션 서버가 모르는 문이다: sess.nope");
  EXPECT_EQ(owner.Err("SESS.LIST"), "세션 서버가 모르는 문이다: SESS.LIST");
  EXPECT_EQ(owner.Err("sess.exec"), "sess.exec: there is no command");
  for (std::string_view m : {"sess.key", "sess.open", "sess.quit", "sess.nope", "sess.share",
                             "sess.exec", "sess.spawn"}) {
    EXPECT_EQ(guest.Err(m), "this connection may only watch sessions that are being shown") << m;
  }
  EXPECT_EQ(*guest.Call("sess.build"), Json("123-456"));
  EXPECT_EQ(*owner.Call("sess.build"), Json("123-456"));
  EXPECT_EQ(*guest.Call("sess.list"), Json::array());

  EXPECT_FALSE(h_->Asked().Raised());
  EXPECT_EQ(*owner.Call("sess.quit"), Json::parse(R"({"stopping":true})"));
  // Raised once the answer is on the socket, from the connection's task.
  EXPECT_TRUE(h_->Asked().WaitFor(base::testwait::kPatience));
  EXPECT_EQ(*owner.Call("sess.quit"), Json::parse(R"({"stopping":true})"));
}

// Every failure on parameters or on an unknown session, word for word, and nothing changes.
TEST_F(HostTest, ParameterErrors) {
  Window w = Owner();
  const std::string sid = Open(w);
  const std::string q = base::json::Quote(sid);
  const std::string num = "json: cannot unmarshal number into Go value of type string";
  struct Case {
    std::string method;
    std::vector<std::string> params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sess.open", {}, "sess.open: 격자 크기가 0x0 다 — 화면이 먼저 재야 한다"},
      {"sess.open",
       {"[1]"},
       "sess.open: 인자를 못 읽었다: json: cannot unmarshal array into Go value of type "
       "sesshost.sessOpenArgs"},
      {"sess.open",
       {R"({"cols":80,"rows":24,"kind":"Claude"})"},
       "sess.open: kind \"Claude\" 를 모른다 (shell · claude)"},
      {"sess.watch",
       {"7"},
       "sess.watch: 목록이 아니다: json: cannot unmarshal number into Go value of type "
       "[]sesshost.sessWatchArg"},
      {"sess.watch", {R"([{"sid":"s999"}])"}, "sess.watch: \"s999\" 를 모른다"},
      {"sess.pan", {q}, "sess.pan: 어느 세션을 몇 줄 미는지가 없다"},
      {"sess.pan", {"1", "1"}, "sess.pan: 세션이 문자열이 아니다: " + num},
      {"sess.pan",
       {q, "1.5"},
       "sess.pan: 줄 수가 정수가 아니다: json: cannot unmarshal number 1.5 into Go value of type "
       "int"},
      {"sess.pan", {q, "1"}, "sess.pan: 이 창은 " + q + " 를 안 보고 있다"},
      {"sess.scrollback", {q}, "sess.scrollback: 어느 세션의 몇 구간인지가 없다"},
      {"sess.scrollback",
       {q, "\"x\""},
       "sess.scrollback: 구간 수가 정수가 아니다: json: cannot unmarshal string into Go value of "
       "type int"},
      {"sess.scrollback", {q, "0"}, "sess.scrollback: 이 창은 " + q + " 를 안 보고 있다"},
      {"sess.raw", {}, "sess.raw: 어느 세션인지가 없다"},
      {"sess.raw",
       {"true"},
       "sess.raw: 세션이 문자열이 아니다: json: cannot unmarshal bool into Go value of type "
       "string"},
      {"sess.raw", {"\"s999\""}, "sess.raw: 세션 \"s999\" 가 없다"},
      {"sess.key", {q}, "sess.key: 어느 세션에 무엇을 칠지가 없다"},
      {"sess.key",
       {q, "{}"},
       "sess.key: 친 것이 문자열이 아니다: json: cannot unmarshal object into Go value of type "
       "string"},
      {"sess.key", {"\"s999\"", "\"x\""}, "sess.key: \"s999\" 를 모른다"},
      {"sess.keypress", {q}, "sess.keypress: 어느 세션에 무슨 키인지가 없다"},
      {"sess.keypress", {"\"s999\"", R"({"k":"a"})"}, "sess.keypress: \"s999\" 를 모른다"},
      {"sess.mouse", {q}, "sess.mouse: 어느 세션에 무슨 몸짓인지가 없다"},
      {"sess.mouse", {"\"s999\"", R"({"x":1})"}, "sess.mouse: \"s999\" 를 모른다"},
      {"sess.paste", {q}, "sess.paste: 어느 세션에 무엇을 붙일지가 없다"},
      {"sess.paste",
       {q, "[]"},
       "sess.paste: 붙일 것이 문자열이 아니다: json: cannot unmarshal array into Go value of type "
       "string"},
      {"sess.paste", {"\"s999\"", "\"x\""}, "sess.paste: \"s999\" 를 모른다"},
      {"sess.clearbuf", {}, "sess.clearbuf: 어느 세션인지가 없다"},
      {"sess.clearbuf", {"\"s999\""}, "sess.clearbuf: \"s999\" 를 모른다"},
      {"sess.rename", {q}, "sess.rename: 세션과 이름이 없다"},
      {"sess.rename", {q, "3"}, "sess.rename: 이름이 문자열이 아니다: " + num},
      {"sess.rename", {"\"s999\"", "\"x\""}, "sess.rename: \"s999\" 를 모른다"},
      {"sess.resize", {q, "80"}, "sess.resize: 세션과 크기가 없다"},
      {"sess.resize", {"2", "80", "24"}, "sess.resize: 세션이 문자열이 아니다: " + num},
      {"sess.resize", {"\"s999\"", "80", "24"}, "sess.resize: \"s999\" 를 모른다"},
      {"sess.close", {}, "sess.close: 어느 세션인지가 없다"},
      {"sess.close",
       {q, "1"},
       "sess.close: idleOnly 가 참거짓이 아니다: json: cannot unmarshal number into Go value of "
       "type bool"},
      {"sess.close", {"\"s999\""}, "sess: \"s999\" 를 모른다"},
      {"sess.layout", {"5"}, "sess.layout: 형상이 문자열이 아니다: " + num},
      {"sess.share", {q}, "sess.share: 세션과 켬/끔이 없다"},
      {"sess.share",
       {q, "\"on\""},
       "sess.share: 켬/끔이 참거짓이 아니다: json: cannot unmarshal string into Go value of type "
       "bool"},
      {"sess.share", {"\"s999\"", "true"}, "sess.share: \"s999\" 를 모른다"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(w.Err(c.method, c.params), c.want) << c.method;
  }
  // A keypress record of the wrong shape names the reader's complaint.
  EXPECT_THAT(w.Err("sess.keypress", {q, "5"}), HasSubstr("sess.keypress: 키를 못 읽었다: "));
  EXPECT_THAT(w.Err("sess.mouse", {q, R"({"x":"a"})"}),
              HasSubstr("sess.mouse: 몸짓을 못 읽었다: "));
  // Nothing changed: one session, not shared, still alive.
  auto list = w.Call("sess.list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->at(0).at("alive").get<bool>());
  EXPECT_FALSE(list->at(0).contains("shared"));
}

TEST_F(HostTest, WatchReplacesTheSet) {
  Window w = Owner();
  const std::string a = Open(w), b = Open(w);
  // A repeated sid makes one view.
  auto got = w.Call(
      "sess.watch",
      {base::Sprintf(
          R"([{"sid":%q,"cols":80,"rows":24},{"sid":%q,"cols":40,"rows":10},{"sid":""}])", a, a)});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).at("sid"), a);
  EXPECT_EQ(got->at(0).at("f").at("c"), 80);
  EXPECT_EQ(got->at(0).at("f").at("r"), 24);
  // One unknown sid fails and leaves the set as it was.
  EXPECT_EQ(w.Err("sess.watch", {base::Sprintf(R"([{"sid":%q},{"sid":"s77"}])", b)}),
            "sess.watch: \"s77\" 를 모른다");
  EXPECT_TRUE(w.Call("sess.pan", {base::json::Quote(a), "0"}));
  EXPECT_THAT(w.Err("sess.pan", {base::json::Quote(b), "0"}), HasSubstr("안 보고 있다"));
  // The same sid with a new size resizes the view; size 0 leaves it.
  got = w.Call("sess.watch", {Watch1(a, 50, 12)});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(0).at("f").at("c"), 50);
  got = w.Call("sess.watch", {Watch1(a, 0, 0)});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(0).at("f").at("c"), 50);
  // A resize of a session this window does not watch changes nothing; text counts as 0.
  EXPECT_EQ(*w.Call("sess.resize", {base::json::Quote(b), "\"90\"", "30"}), Json());
  // [] stops everything; the sessions live on.
  EXPECT_EQ(*w.Call("sess.watch", {"[]"}), Json::array());
  EXPECT_TRUE(testwait::Eventually([] {
    for (const base::TaskInfo& t : base::LiveTasks()) {
      if (t.name == "sess frames") return false;
    }
    return true;
  }));
  EXPECT_THAT(w.Err("sess.pan", {base::json::Quote(a), "0"}), HasSubstr("안 보고 있다"));
  EXPECT_EQ(m_->List().size(), 2u);
  for (const sess::Info& i : m_->List()) EXPECT_TRUE(i.alive);
}

// Two windows of different sizes: the terminal takes the smallest, typing shows in both, and a
// session that exits gives one last frame and its end.
TEST_F(HostTest, TwoWindowsTypeAndExit) {
  Window w1 = Owner(), w2 = Owner();
  const std::string sid = Open(w1);
  ASSERT_TRUE(w1.Call("sess.watch", {Watch1(sid, 80, 24)}));
  ASSERT_TRUE(w2.Call("sess.watch", {Watch1(sid, 40, 30)}));
  EXPECT_TRUE(testwait::Eventually([&] {
    const sess::Info i = m_->Get(sid)->Info();
    return i.cols == 40 && i.rows == 24;
  }));
  ASSERT_TRUE(w1.Call("sess.key", {base::json::Quote(sid), R"("echo h''i\r")"}));
  auto shows_hi = [](const Json& j) { return Shows(j.at("f"), "hi"); };
  EXPECT_TRUE(w1.Next("sess", shows_hi));
  EXPECT_TRUE(w2.Next("sess", shows_hi));
  // Resizing a watched view pushes at once.
  ASSERT_TRUE(w2.Call("sess.resize", {base::json::Quote(sid), "30", "20"}));
  EXPECT_TRUE(w2.Next("sess", [](const Json& j) { return j.at("f").at("c") == 30; }));

  ASSERT_TRUE(w1.Call("sess.key", {base::json::Quote(sid), R"("exit\r")"}));
  EXPECT_TRUE(w1.Next("sessGone", [&](const Json& j) { return j.at("sid") == sid; }));
  EXPECT_TRUE(w2.Next("sessGone", [&](const Json& j) { return j.at("sid") == sid; }));
}

// Once the link server has stopped and the host with it, none of their tasks runs on: nothing is
// left to touch what the program tears down after.
TEST_F(HostTest, StopLeavesNoTaskBehind) {
  {
    Window w1 = Owner(), w2 = Owner(), guest = Guest();
    const std::string a = Open(w1), b = Open(w1);
    ASSERT_TRUE(w1.Call("sess.share", {base::json::Quote(a), "true"}));
    ASSERT_TRUE(w1.Call("sess.watch", {base::Sprintf(R"([{"sid":%q,"cols":80,"rows":24},)"
                                                     R"({"sid":%q,"cols":80,"rows":24}])",
                                                     a, b)}));
    ASSERT_TRUE(w2.Call("sess.watch", {Watch1(b, 40, 20)}));
    ASSERT_TRUE(guest.Call("sess.watch", {Watch1(a, 80, 24)}));
    for (const std::string& sid : {a, b}) {
      ASSERT_TRUE(w1.Call("sess.key", {base::json::Quote(sid), R"("seq 1 2000\r")"}));
    }
    EXPECT_TRUE(w2.Next("sess", [](const Json& j) { return Shows(j.at("f"), "2000"); }));
    // The windows stay connected: the server ends their links.
    (void)srv_->Close();
    srv_->Wait();
    h_->Stop();
  }
  // A task that has said it is done is still listed for the moment its thread takes to end.
  std::vector<std::string> left;
  EXPECT_TRUE(testwait::Eventually([&] {
    left.clear();
    for (const base::TaskInfo& t : base::LiveTasks()) {
      for (std::string_view ours : {"session link", "sess changes", "sess frames", "sess restarting",
                                    "sess job"}) {
        if (t.name.starts_with(ours)) left.push_back(t.name);
      }
    }
    return left.empty();
  })) << ::testing::PrintToString(left);
}

// The assistant's registration runs the assistant's own tool for up to 30 s; a link that the
// server closes calls it off at once, and the tool's process ends.
TEST_F(HostTest, ClosingTheLinkCallsOffTheAssistantsTool) {
  std::filesystem::create_directories(dir_ + "/.local/bin");
  const std::string claude = dir_ + "/.local/bin/claude";
  std::ofstream(claude) << "#!/bin/sh\nexec sleep 4255\n";
  chmod(claude.c_str(), 0755);
  const char* path = getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  // Found in ~/.local/bin only, whatever the machine has on its PATH.
  setenv("PATH", "/usr/bin:/bin", 1);
  Window w = Owner();
  auto wait = w.c->Start("sess.mcpset", {"true"});
  ASSERT_TRUE(wait);
  ASSERT_TRUE(testwait::Eventually([] { return Pids("sleep 4255").size() == 1; }));
  const base::Time asked = base::RealClock().Now();
  (void)srv_->Close();
  EXPECT_TRUE(srv_->WaitFor(std::chrono::seconds(5)));
  EXPECT_LT(base::RealClock().Since(asked), std::chrono::seconds(5));
  EXPECT_FALSE((*wait)());
  EXPECT_TRUE(testwait::Eventually([] { return Pids("sleep 4255").empty(); }));
  setenv("PATH", saved.c_str(), 1);
}

TEST_F(HostTest, GuestsSeeOnlyWhatIsShown) {
  Window owner = Owner(), guest = Guest();
  const std::string shown = Open(owner), hidden = Open(owner);
  ASSERT_TRUE(owner.Call("sess.share", {base::json::Quote(shown), "true"}));
  auto info = owner.Call("sess.share", {base::json::Quote(hidden), "true"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("shared"), true);
  ASSERT_TRUE(owner.Call("sess.watch", {Watch1(shown, 80, 24)}));
  EXPECT_TRUE(testwait::Eventually([&] {
    auto list = guest.Call("sess.list");
    return list && list->size() == 1 && list->at(0).at("id") == shown;
  }));
  // Not watched by any owner: refused.
  EXPECT_THAT(guest.Err("sess.watch", {Watch1(hidden, 80, 24)}),
              HasSubstr("sess.watch: " + hidden + ": "));
  // A huge window is held within range, and the server lives on.
  auto got = guest.Call("sess.watch", {Watch1(shown, 1000000, 1000000)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->at(0).at("f").at("c"), sess::kMaxGrid);
  EXPECT_EQ(got->at(0).at("f").at("r").get<int>(), got->at(0).at("f").at("l").size());
  EXPECT_TRUE(guest.Call("sess.scrollback", {base::json::Quote(shown), "0"}));
  // A guest never sizes the terminal.
  EXPECT_EQ(m_->Get(shown)->Info().cols, 80);
  // Unsharing sends the guest away and drops its view.
  ASSERT_TRUE(owner.Call("sess.share", {base::json::Quote(shown), "false"}));
  EXPECT_TRUE(guest.Next("sessGone", [&](const Json& j) { return j.at("sid") == shown; }));
  EXPECT_TRUE(testwait::Eventually([&] {
    return guest.Err("sess.pan", {base::json::Quote(shown), "0"}).find("안 보고 있다") !=
           std::string::npos;
  }));
  EXPECT_EQ(*guest.Call("sess.list"), Json::array());
}

TEST_F(HostTest, ListCloseAndLayout) {
  Window w = Owner();
  std::vector<std::string> ids;
  for (int i = 0; i < 10; i++) ids.push_back(Open(w, 20, 5));
  ASSERT_EQ(ids[9], "s10");
  for (int i = 0; i < 8; i++) ASSERT_FALSE(m_->Close(ids[i]));  // leaves s9 and s10...
  EXPECT_TRUE(testwait::Eventually([&] { return m_->List().size() == 2; }));
  auto list = w.Call("sess.list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).at("id"), "s9");
  EXPECT_EQ(list->at(1).at("id"), "s10");

  const std::string q = base::json::Quote("s9");
  ASSERT_TRUE(w.Call("sess.key", {q, R"("sleep 4242\r")"}));
  ASSERT_TRUE(testwait::Eventually([] { return !Pids("sleep 4242").empty(); }));
  EXPECT_EQ(*w.Call("sess.close", {q, "true"}), Json::parse(R"({"closed":false})"));
  EXPECT_TRUE(m_->Get("s9")->Info().alive);
  // Ctrl+C ends the sleep; the shell is idle again and an idle-only close takes it.
  ASSERT_TRUE(w.Call("sess.keypress", {q, R"({"k":"c","c":true})"}));
  ASSERT_TRUE(testwait::Eventually([] { return Pids("sleep 4242").empty(); }));
  EXPECT_TRUE(testwait::Eventually([&] {
    auto got = w.Call("sess.close", {q, "true"});
    return got && *got == Json::parse(R"({"closed":true})");
  }));
  EXPECT_EQ(*w.Call("sess.close", {base::json::Quote("s10"), "false"}), Json());
  EXPECT_TRUE(testwait::Eventually([&] { return m_->List().empty(); }));

  EXPECT_EQ(*w.Call("sess.layout"), Json::parse(R"({"v":""})"));
  EXPECT_EQ(*w.Call("sess.layout", {R"("a|b")"}), Json::parse(R"({"v":"a|b"})"));
  EXPECT_EQ(*w.Call("sess.layout"), Json::parse(R"({"v":"a|b"})"));
}

// A fake claude on PATH in a folder whose name holds a quote: it gets its two arguments as they
// are, and the shell takes the terminal over when it ends.
TEST_F(HostTest, OpenClaudeThenTheShell) {
  const std::string bin = dir_ + "/it's bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream f(bin + "/claude");
    f << "#!/bin/sh\nprintf '<%s>' \"$0\" \"$@\"; echo; echo claude-done\n";
  }
  chmod((bin + "/claude").c_str(), 0755);
  const std::string path = getenv("PATH");
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  Window w = Owner();
  auto got = w.Call("sess.open", {R"({"cols":100,"rows":24,"kind":"claude"})"});
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->at("kind"), "claude");
  const std::string sid = got->at("id");
  auto watched = w.Call("sess.watch", {Watch1(sid, 100, 24)});
  ASSERT_TRUE(watched);
  const std::string want =
      "<" + bin + "/claude><--dangerously-load-development-channels><server:vantrel>";
  // It may all have happened before the watch: then the first frame shows it.
  EXPECT_TRUE(Shows(watched->at(0).at("f"), want) || w.Next("sess", [&](const Json& j) {
    return Shows(j.at("f"), want);
  })) << w.LastRows();
  ASSERT_TRUE(w.Call("sess.key", {base::json::Quote(sid), R"("echo sh''ell-here\r")"}));
  EXPECT_TRUE(w.Next("sess", [&](const Json& j) { return Shows(j.at("f"), "shell-here"); }))
      << w.LastRows();

  // Not on PATH and not in ~/.local/bin.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(w.Err("sess.open", {R"({"cols":80,"rows":24,"kind":"claude"})"}),
            "sess.open: claude was not found on this device (not on PATH, not in ~/.local/bin)");
  std::filesystem::create_directories(dir_ + "/.local/bin/claude");  // a folder does not count
  EXPECT_THAT(w.Err("sess.open", {R"({"cols":80,"rows":24,"kind":"claude"})"}),
              HasSubstr("claude was not found"));
  setenv("PATH", path.c_str(), 1);
}

// A window that drops its connection while its pumps push leaves no task behind.
TEST_F(HostTest, DroppedWindowLeavesNoTask) {
  Window keep = Owner();
  const std::string sid = Open(keep);
  {
    Window w = Owner();
    ASSERT_TRUE(w.Call("sess.watch", {Watch1(sid, 80, 24)}));
    ASSERT_TRUE(w.Call("sess.key", {base::json::Quote(sid), R"("yes | head -c 2000000\r")"}));
    ASSERT_TRUE(w.Next("sess"));
    (void)w.c->Close();
  }
  EXPECT_TRUE(testwait::Eventually([] {
    int n = 0;
    for (const base::TaskInfo& t : base::LiveTasks()) {
      if (t.name == "sess frames" || t.name == "sess changes") n++;
    }
    return n == 1;  // the change pump of the window that stays
  }));
  EXPECT_TRUE(m_->Get(sid)->Info().alive);
}

// The restart notice reaches every window; one whose pushes never get through holds it for the
// bound only.
TEST_F(HostTest, SayRestarting) {
  Window a = Owner(), b = Guest();
  ASSERT_TRUE(a.Call("sess.list"));
  ASSERT_TRUE(b.Call("sess.list"));
  EXPECT_EQ(h_->SayRestarting(), 2);
  EXPECT_TRUE(a.Next("sess.restarting"));
  EXPECT_TRUE(b.Next("sess.restarting"));

  base::Signal release;
  auto stuck = h_->NewHandler([&](std::string_view name, const sessrpc::Value&) {
    if (name == "sess.restarting") release.Wait();
  });
  const base::Time t0 = base::RealClock().Now();
  EXPECT_EQ(h_->SayRestarting(), 3);
  EXPECT_LT(base::RealClock().Now() - t0, kRestartingWait + std::chrono::seconds(2));
  EXPECT_TRUE(a.Next("sess.restarting"));
  release.Raise();
  stuck->Close("test over");
}

TEST(CursorPinTest, HoldsAHiddenCursor) {
  const base::Time t0 = base::VirtualClock::kDefaultStart;
  auto frame = [](bool v, int x, int y, int cols = 80, bool alt = false) {
    sess::Frame f;
    f.cols = cols;
    f.rows = 24;
    f.cur_v = v;
    f.cur_x = x;
    f.cur_y = y;
    f.alt = alt;
    return f;
  };
  CursorPin pin;
  sess::Frame f = frame(false, 1, 1);
  EXPECT_FALSE(pin.Apply(f, t0));  // nothing seen yet: hidden goes through
  EXPECT_FALSE(f.cur_v);
  f = frame(true, 5, 6);
  EXPECT_FALSE(pin.Apply(f, t0));
  f = frame(false, 0, 0);
  EXPECT_EQ(pin.Apply(f, t0 + std::chrono::milliseconds(10)), t0 + std::chrono::milliseconds(510));
  EXPECT_TRUE(f.cur_v);
  EXPECT_EQ(f.cur_x, 5);
  EXPECT_EQ(f.cur_y, 6);
  f = frame(false, 0, 0);
  EXPECT_EQ(pin.Apply(f, t0 + std::chrono::milliseconds(300)), t0 + std::chrono::milliseconds(510));
  EXPECT_TRUE(f.cur_v);
  f = frame(false, 0, 0);
  EXPECT_FALSE(pin.Apply(f, t0 + std::chrono::milliseconds(510)));
  EXPECT_FALSE(f.cur_v);
  f = frame(false, 0, 0);
  EXPECT_FALSE(pin.Apply(f, t0 + std::chrono::milliseconds(520)));  // gave up
  EXPECT_FALSE(f.cur_v);
  // Shown again: the hold engages afresh; a new grid or screen lets the hidden cursor through.
  f = frame(true, 2, 2);
  pin.Apply(f, t0 + std::chrono::seconds(1));
  f = frame(false, 0, 0, 81);
  EXPECT_FALSE(pin.Apply(f, t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(f.cur_v);
  f = frame(true, 2, 2);
  pin.Apply(f, t0 + std::chrono::seconds(2));
  f = frame(false, 0, 0, 80, true);
  EXPECT_FALSE(pin.Apply(f, t0 + std::chrono::seconds(2)));
}

// The frame pump on a virtual clock, with a stand-in terminal: a cursor hidden for 300 ms is
// never pushed hidden; one hidden for good is pushed drawn, then hidden 500 ms later without
// further output.
class PumpTest : public sess::SessTest {};

TEST_F(PumpTest, CursorHoldOnTheVirtualClock) {
  auto h = Host::NewWith(mgr_, {.clock = &clock_, .build = [] { return std::string(); }});
  auto pushes = std::make_shared<base::Chan<Json>>(1024);
  auto conn = h->NewHandler([pushes](std::string_view name, const sessrpc::Value& v) {
    if (name != "sess") return;
    pushes->TrySend(Json::parse(std::get<sessrpc::RawJSON>(v).text));
  });
  std::shared_ptr<sess::Session> s = Open({});
  ASSERT_TRUE(s);
  std::shared_ptr<sess::FakePty> p = LastFake();
  auto got = conn->Call("sess.watch", {Watch1(s->ID(), 80, 24)});
  ASSERT_TRUE(got);
  // Moves the clock a frame at a time until a push comes; the pushes' cursor flags.
  auto next = [&](int max_steps = 100) -> std::optional<bool> {
    for (int i = 0; i < max_steps; i++) {
      if (auto j = pushes->TryRecv()) return j->at("f").at("v").get<bool>();
      clock_.Advance(std::chrono::milliseconds(4));
      if (auto j = base::Select({base::OnTimeout(std::chrono::milliseconds(5))}); j >= 0) {
      }
    }
    return std::nullopt;
  };
  Output(*s, *p, "ab");
  EXPECT_EQ(next(), true);
  // Hidden, then shown again after 300 ms.
  Output(*s, *p, "\x1b[?25l");
  std::optional<bool> v = next();
  EXPECT_EQ(v, true);
  clock_.Advance(std::chrono::milliseconds(300));
  // Shown with a character more, so that the frame differs from the one pushed last and the
  // pump's push says it has seen the cursor shown (had it sampled only the next hide, the cursor
  // would have been hidden all along to it, and the first hold's deadline would still run).
  Output(*s, *p, "\x1b[?25hc");
  EXPECT_EQ(next(), true);
  for (std::optional<bool> seen = next(10); seen; seen = next(10)) EXPECT_TRUE(*seen);
  // Hidden for good: drawn, then hidden at the deadline with no output.
  Output(*s, *p, "\x1b[?25l");
  const base::Time hidden_at = clock_.Now();
  EXPECT_EQ(next(), true);
  bool seen_hidden = false;
  for (int i = 0; i < 300 && !seen_hidden; i++) {
    clock_.Advance(std::chrono::milliseconds(4));
    (void)base::Select({base::OnTimeout(std::chrono::milliseconds(2))});
    while (auto j = pushes->TryRecv()) {
      if (!j->at("f").at("v").get<bool>()) seen_hidden = true;
    }
  }
  EXPECT_TRUE(seen_hidden);
  EXPECT_GE(clock_.Now() - hidden_at, kCursorHold);
  conn->Close("test over");
}

}  // namespace
}  // namespace vantrel::sesshost
