// A window's link to a real vantrel-sess on this machine, where the app window looks for it: up,
// a shell typed into and its frames back as page events, the server killed and started again,
// and an upgrade hand-over to the same binary that the page does not hear of until the link is
// back with again, with the same shells.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/json.h"
#include "base/proc/proc.h"
#include "internal/config/scoped_env_testing.h"
#include "internal/gui/log.h"
#include "internal/gui/sesslink.h"
#include "internal/sesshost/window_testing.h"

namespace vantrel::gui {
namespace {

using base::testwait::Eventually;

// The page events of one window.
class Page {
 public:
  linkPush push() {
    return [this](const std::string& name, const std::string& payload, const std::string& dev) {
      std::lock_guard lk(mu_);
      events_.push_back({name, dev, payload});
    };
  }
  struct Event {
    std::string name, dev, payload;
  };
  std::vector<Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // The sessLink events, as "payload" texts.
  std::vector<std::string> links() {
    std::vector<std::string> out;
    for (const Event& e : events()) {
      if (e.name == "sessLink") out.push_back(e.payload);
    }
    return out;
  }
  // The first number after "PID=" in a frame of the session pushed from index `from` on.
  int pidShown(const std::string& sid, size_t from) {
    static const std::regex pid("PID=([0-9]+)");
    std::vector<Event> all = events();
    for (size_t i = from; i < all.size(); ++i) {
      const Event& e = all[i];
      std::smatch m;
      if (e.name == "sess" && e.payload.find(sid) != std::string::npos &&
          std::regex_search(e.payload, m, pid)) {
        return std::stoi(m[1]);
      }
    }
    return 0;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
};

class RealServerTest : public ::testing::Test {
 protected:
  RealServerTest() {
    char tmpl[] = "/tmp/gui_sesslink_XXXXXX";
    root_ = mkdtemp(tmpl);
    chmod(root_.c_str(), 0700);
    state_.emplace("XDG_STATE_HOME", (root_ + "/state").c_str());
    dir_ = root_ + "/state/vantrel";
    std::filesystem::create_directories(dir_);
    chmod(dir_.c_str(), 0700);
    // A copy of the built server, so that the hand-over starts the very file that runs.
    exe_ = root_ + "/vantrel-sess";
    std::filesystem::copy_file(VANTREL_SESS, exe_);
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("HOME=")) env_.emplace_back(*e);
    }
    env_.push_back("HOME=" + root_);
    OpenLog();
  }
  ~RealServerTest() override {
    done_->Raise();
    EXPECT_TRUE(Eventually([] { return linkTasksForTesting() == 0; }));
    // The new build is the old one's child, not ours: stopped by its pid, as any stop ends its
    // sessions' shells.
    for (int pid : adopted_) {
      kill(pid, SIGTERM);
      EXPECT_TRUE(Eventually([&] { return kill(pid, 0) != 0; }));
      kill(pid, SIGKILL);
    }
    for (auto& s : servers_) {
      kill(s.Pid(), SIGKILL);
      (void)s.Wait();
    }
    CloseLog();
    state_.reset();
    EXPECT_TRUE(Eventually([&] {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
      return !ec;
    }));
  }

  // Starts the server where the window looks for it and waits until it answers.
  int StartServer() {
    base::proc::DetachedOptions o;
    o.env = env_;
    const int err = open((root_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    o.stderr_fd = err;
    auto d = base::proc::SpawnDetached({exe_, "--config", dir_, "--daemon-socket", "/nonexistent/daemon.sock"}, o);
    close(err);
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return 0;
    servers_.push_back(std::move(*d));
    EXPECT_TRUE(Eventually([&] { return sessrpc::Dial(dir_ + "/sess.sock").has_value(); }));
    return servers_.back().Pid();
  }
  rpcWin Win() {
    rpcWin w;
    w.Handle = kWin;
    w.Done = done_;
    return w;
  }
  rpcAnswer Call(std::string_view method, std::vector<std::string> params) {
    params.insert(params.begin(), "\"local\"");
    for (auto& [name, fn] : sessMethods()) {
      if (name == method) return fn(Win(), params);
    }
    return base::Fail(base::NewError("no such method"));
  }
  // Types into the session as the page's typed input does: sent on the link, the answer awaited.
  void Type(const std::string& sid, const std::string& text) {
    for (auto& [name, start] : sessOrderedMethods()) {
      if (name != "sess.key") continue;
      auto wait = start(Win(), {"\"local\"", base::json::Quote(sid), base::json::Quote(text)});
      ASSERT_TRUE(wait) << wait.error().Message();
      rpcAnswer a = (*wait)();
      ASSERT_TRUE(a) << a.error().Message();
    }
  }
  // Opens a session, watches it and has its shell show its pid.
  std::pair<std::string, int> Shell() {
    rpcAnswer opened = Call("sess.open", {R"({"cols":80,"rows":24})"});
    EXPECT_TRUE(opened) << opened.error().Message();
    if (!opened) return {};
    auto doc = base::json::Parse(*opened);
    const std::string sid = doc->at("id").get<std::string>();
    const size_t from = page_.events().size();
    rpcAnswer watched =
        Call("sess.watch", {base::Sprintf(R"([{"sid":%q,"cols":80,"rows":24}])", sid)});
    EXPECT_TRUE(watched) << watched.error().Message();
    Type(sid, "echo PID=$$\r");
    int pid = 0;
    EXPECT_TRUE(Eventually([&] { return (pid = page_.pidShown(sid, from)) > 0; }));
    return {sid, pid};
  }
  std::string Log() {
    std::ifstream f(dir_ + "/gui.log");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  static constexpr uint64_t kWin = 4242;
  std::string root_, dir_, exe_;
  std::optional<config::ScopedEnv> state_;
  std::vector<std::string> env_;
  std::vector<base::proc::Detached> servers_;
  std::vector<int> adopted_;
  std::shared_ptr<base::Signal> done_ = std::make_shared<base::Signal>();
  Page page_;
};

TEST_F(RealServerTest, UpDiedAndBackThenAHandOverHeardOnlyAsAgain) {
  const int first = StartServer();
  ASSERT_GT(first, 0);
  startSessionLink(kWin, page_.push(), done_);
  ASSERT_TRUE(Eventually([&] { return page_.links().size() == 1; }));
  EXPECT_EQ(page_.links()[0], R"({"up":true})");
  auto [sid, shell] = Shell();
  ASSERT_GT(shell, 0) << Log();
  EXPECT_EQ(page_.events().back().dev, "local");

  // Killed: died at the cut, and again at the first redial that finds nobody.
  kill(first, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return page_.links().size() == 3; })) << Log();
  EXPECT_EQ(page_.links()[1], R"({"up":false,"why":"died"})");
  EXPECT_EQ(page_.links()[2], R"({"up":false,"why":"died"})");
  EXPECT_NE(Log().find("session: 끊겼다 — 다시 붙는다 ("), std::string::npos);
  EXPECT_NE(Log().find("session: 죽은 뒤로 다시 못 붙는다 — could not reach the session server"),
            std::string::npos);
  rpcAnswer refused = Call("sess.list", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "sess.list: 세션 서버에 못 붙었습니다 — vantrel-sess 가 도는지 보십시오");
  // The redials go on at 200 ms: the new server is found within a few of them.
  StartServer();
  const base::Time back = base::RealClock().Now();
  ASSERT_TRUE(Eventually([&] { return page_.links().size() == 4; })) << Log();
  EXPECT_LT(base::RealClock().Since(back), std::chrono::seconds(2));
  EXPECT_EQ(page_.links()[3], R"({"up":true})");

  // The hand-over, asked for as the tray asks: the page hears nothing until the link is back.
  auto [sid2, shell2] = Shell();
  ASSERT_GT(shell2, 0) << Log();
  const std::string started = sesshost::testing::StartTime(shell2);
  auto tray = sessrpc::Dial(dir_ + "/sess.sock");
  ASSERT_TRUE(tray);
  auto asked = (*tray)->Call("sess.reexec", {base::json::Quote(exe_)});
  ASSERT_TRUE(asked) << asked.error().Message();
  ASSERT_TRUE(Eventually([&] { return page_.links().size() == 5; })) << Log();
  EXPECT_EQ(page_.links()[4], R"({"up":true,"again":true})");
  EXPECT_NE(Log().find("session: 끊겼다 — 저쪽이 곧 돌아온다고 했다, 20s 안에서 다시 붙는다"),
            std::string::npos);
  auto hello = sessrpc::Dial(dir_ + "/sess.sock");
  ASSERT_TRUE(hello);
  auto who = (*hello)->Hello();
  ASSERT_TRUE(who);
  adopted_.push_back(static_cast<int>(who->pid));
  EXPECT_NE(who->pid, servers_[1].Pid());

  // The same shell in the new build, typed into through the same link.
  rpcAnswer list = Call("sess.list", {});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_NE(list->find(sid2), std::string::npos) << *list;
  EXPECT_EQ(sesshost::testing::StartTime(shell2), started);
  const size_t from = page_.events().size();
  ASSERT_TRUE(Call("sess.watch", {base::Sprintf(R"([{"sid":%q,"cols":80,"rows":24}])", sid2)}));
  Type(sid2, "echo PID=$$\r");
  ASSERT_TRUE(Eventually([&] { return page_.pidShown(sid2, from) == shell2; })) << Log();
  EXPECT_EQ(page_.links().size(), 5u);
}

}  // namespace
}  // namespace vantrel::gui
