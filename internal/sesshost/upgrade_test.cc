// Both sides of the upgrade hand-over on a virtual clock: the new side's wait for a file that
// never comes, and the old side's wait for a new build that never listens, which ends in the
// take-back. The descriptors and environment the new build gets are checked where it starts.
#include "internal/sesshost/upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/eventually_test.h"
#include "base/file.h"
#include "base/format.h"
#include "base/task.h"
#include "internal/sesshost/window_testing.h"

namespace vantrel::sesshost {
namespace {

using ::testing::HasSubstr;
namespace testwait = base::testwait;

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sessup-XXXXXX";
    dir_ = mkdtemp(tmpl);
    env_.clock = &clock_;
    env_.log = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    };
    env_.user_dir = [this] { return base::Result<std::string>(dir_); };
    env_.args = {"--config", dir_};
  }
  void TearDown() override {
    unsetenv(std::string(kHandoffEnv).c_str());
    std::filesystem::remove_all(dir_);
  }
  bool Logged(std::string_view line) {
    std::lock_guard lk(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::string Lines() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

  std::string dir_;
  base::VirtualClock clock_;
  UpgradeEnv env_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Without the variable: an ordinary start. With a file that never appears: 20 s of the clock,
// then the line and exit code 3; the variable is gone either way.
TEST_F(UpgradeTest, NewSideWaitsForTheFileThenLeaves) {
  Resumed plain = ResumedTable(env_);
  ASSERT_TRUE(plain.manager);
  EXPECT_TRUE(plain.manager->List().empty());

  const std::string file = dir_ + "/handoff-win.json";
  setenv(std::string(kHandoffEnv).c_str(), file.c_str(), 1);
  Resumed got;
  base::TaskHandle t = base::Go("resumed", [&] { got = ResumedTable(env_); });
  ASSERT_TRUE(clock_.WaitForTimers(1, testwait::kPatience));
  clock_.Advance(kHandoffWait - std::chrono::milliseconds(100));
  ASSERT_TRUE(clock_.WaitForTimers(1, testwait::kPatience));
  EXPECT_FALSE(t.JoinFor(std::chrono::milliseconds(50)));
  clock_.Advance(std::chrono::milliseconds(100));
  t.Join();
  EXPECT_FALSE(got.manager);
  EXPECT_EQ(got.exit_code, kExitHandoff);
  EXPECT_TRUE(Logged(base::Sprintf(
      "! the handoff %s could not be read - open %s: no such file or directory - leaving so the "
      "old server takes its sessions back",
      file, file)))
      << Lines();
  EXPECT_EQ(getenv(std::string(kHandoffEnv).c_str()), nullptr);

  // A file that comes late is read and removed; with no sessions it says so.
  setenv(std::string(kHandoffEnv).c_str(), file.c_str(), 1);
  t = base::Go("resumed", [&] { got = ResumedTable(env_); });
  ASSERT_TRUE(clock_.WaitForTimers(1, testwait::kPatience));
  std::ofstream(file) << R"({"table":{"v":1,"seq":5,"sessions":null},"tickets":[]})";
  clock_.Advance(kHandoffRetry);
  t.Join();
  ASSERT_TRUE(got.manager);
  EXPECT_TRUE(Logged("resumed 0 session(s) after the upgrade hand-over")) << Lines();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A new build that never listens is killed after 20 s of the clock, and every session comes
// back on the same socket. The new build got the terminals at 3, 4, ... and nothing else of
// ours, and an environment that begins with the file's path.
TEST_F(UpgradeTest, OldSideGivesUpAndTakesBack) {
  setenv("vantrel_sess_HANDOFF", "stale", 1);
  auto m = sess::Manager::New();
  auto host = Host::NewWith(m, {.build = [] { return std::string("1-2"); },
                                .hold_awake = [] { return std::function<void()>([] {}); }});
  const std::string sock = dir_ + "/sess.sock";
  auto owner = [host](sessrpc::PushFunc push) { return host->NewHandler(std::move(push)); };
  auto srv = sessrpc::Serve(sock, owner);
  ASSERT_TRUE(srv) << srv.error().Message();
  for (int i = 0; i < 2; ++i) {
    sess::Options o;
    o.cmd = "cat";
    o.dir = dir_;
    auto s = m->Open(o);
    ASSERT_TRUE(s) << s.error().Message();
  }
  const std::string exe = dir_ + "/never-listens";
  std::ofstream(exe) << "#!/bin/sh\nls /proc/self/fd | sort -n | tr '\\n' ' ' > " << dir_
                     << "/fds\ntr '\\0' '\\n' < /proc/$$/environ > " << dir_ << "/env\nexec sleep 4247\n";
  chmod(exe.c_str(), 0755);

  std::pair<std::shared_ptr<sessrpc::Server>, base::Error> got;
  base::TaskHandle t = base::Go("reexec", [&] { got = Reexec(*srv, host, exe, sock, env_); });
  ASSERT_TRUE(testwait::Eventually([&] { return std::filesystem::exists(dir_ + "/env"); }));
  ASSERT_TRUE(testwait::Eventually([&] { return !testing::Pids("sleep 4247").empty(); }));
  const int child = testing::Pids("sleep 4247").front();
  ASSERT_TRUE(clock_.WaitForTimers(1, testwait::kPatience));
  clock_.Advance(kHandoffWait);
  t.Join();
  EXPECT_EQ(got.second.Message(), "the new server did not listen within 20s");
  ASSERT_TRUE(got.first);
  EXPECT_TRUE(testwait::Eventually([&] { return kill(child, 0) != 0; }));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/handoff-win.json"));

  EXPECT_EQ(*base::ReadFile(dir_ + "/fds"), "0 1 2 3 4 5 6 7 ");
  auto env = base::ReadFile(dir_ + "/env");
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->starts_with(std::string(kHandoffEnv) + "=" + dir_ + "/handoff-win.json\n"))
      << *env;
  EXPECT_THAT(*env, ::testing::Not(HasSubstr("stale")));
  unsetenv("vantrel_sess_HANDOFF");

  // The same sessions, served again on the same socket, and still typing.
  auto c = sessrpc::Dial(sock);
  ASSERT_TRUE(c) << c.error().Message();
  testing::Window w{std::move(*c)};
  auto list = w.Call("sess.list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  auto s1 = host->Manager()->Get("s1");
  ASSERT_TRUE(s1);
  ASSERT_TRUE(w.Call("sess.watch", {testing::Watch1("s1", 80, 24)}));
  ASSERT_FALSE(s1->Key("again\n"));
  EXPECT_TRUE(w.Next("sess", [](const auto& j) { return testing::Shows(j.at("f"), "again"); }));

  auto s2 = host->Manager()->Get("s2");
  host->CloseAll();
  for (const auto& s : {s1, s2}) {
    if (s) { EXPECT_TRUE(s->Dead().WaitFor(testwait::kPatience)); }
  }
  (void)got.first->Close();
  got.first->Wait();
}

}  // namespace
}  // namespace vantrel::sesshost
