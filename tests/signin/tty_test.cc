// The terminal sign-in as a person meets it: tmux runs the sign-in prompt on a real terminal (a
// tmux server of the test's own, on its own socket), the test types into it and reads the screen.
// A sign-in server in the test knows one account. The shell around the prompt records the
// terminal's settings before and after, so every way out can be checked for a restored terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/proc.h"
#include "internal/daemon/onboard/fake_login_server.h"
#include "internal/daemon/state/state.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TerminalSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    std::string tmpl = ::testing::TempDir() + "signin-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    socket_ = dir_ + "/tmux.sock";
  }
  void TearDown() override {
    if (started_) Tmux({"kill-server"});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  base::proc::Outcome Tmux(std::vector<std::string> args) {
    base::proc::Options o;
    o.argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = 10s;
    return base::proc::Run(base::Background(), o);
  }

  // Runs the prompt in a shell on a new terminal, 100 columns by 30 rows.
  void StartPrompt() {
    std::string d = dir_;
    std::string script = "stty -g > '" + d + "/before'; '" SIGNIN_PROMPT_BIN "' --server '" +
                         server_.url() + "' --state '" + d +
                         "' --label 'tmux test'; echo exit=$?;" + " stty -g > '" + d +
                         "/after'; exec sleep 600";
    auto out = Tmux({"new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "sh", "-c", script});
    ASSERT_TRUE(out.Ok()) << out.Failure().Message();
    started_ = true;
  }

  std::string Screen() {
    auto out = Tmux({"capture-pane", "-p", "-N", "-t", "t"});
    return out.stdout_data;
  }
  // Waits (in real time: a real program answers) until the screen shows `text` `n` times.
  bool WaitFor(const std::string& text, size_t n = 1) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      if (Count(Screen(), text) >= n) return true;
    }
    ADD_FAILURE() << "the screen never showed " << text << " (" << n << "):\n" << Screen();
    return false;
  }
  void Type(const std::string& text) {
    ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "-l", text}).Ok());
  }
  void Key(const std::string& key) { ASSERT_TRUE(Tmux({"send-keys", "-t", "t", key}).Ok()); }

  void ExpectTerminalRestored() {
    ASSERT_TRUE(WaitFor("exit="));
    for (int i = 0; i < 500 && ReadFile(dir_ + "/after").empty(); ++i)
      std::this_thread::sleep_for(10ms);
    std::string before = ReadFile(dir_ + "/before"), after = ReadFile(dir_ + "/after");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(before, after);
  }

  std::string dir_, socket_;
  bool started_ = false;
  onboard::testing::FakeLoginServer server_{"a@b.c", "right pass"};
};

TEST_F(TerminalSignInTest, WrongPasswordOnceThenSignedIn) {
  StartPrompt();
  ASSERT_TRUE(WaitFor("email: "));
  Type("a b@c");  // a space is refused and asked again
  Key("Enter");
  ASSERT_TRUE(WaitFor("  an email address cannot contain a space"));
  ASSERT_TRUE(WaitFor("email: ", 2));
  Type("a@b.c");
  Key("Enter");
  ASSERT_TRUE(WaitFor("password: "));
  Type("wrong");
  ASSERT_TRUE(WaitFor("password: *****"));
  Key("Enter");
  ASSERT_TRUE(WaitFor("  that email or password was not accepted (2 tries left)"));
  ASSERT_TRUE(WaitFor("  enter accepts the address shown; type a different one to change it"));
  ASSERT_TRUE(WaitFor("email [a@b.c]: "));
  Key("Enter");  // takes the address shown
  ASSERT_TRUE(WaitFor("password: ", 2));
  Type("right pasz");
  Key("BSpace");  // a typo taken back
  Type("s");
  ASSERT_TRUE(WaitFor("password: **********"));
  Key("Enter");
  ASSERT_TRUE(WaitFor("signed in as a@b.c"));
  ExpectTerminalRestored();
  EXPECT_TRUE(WaitFor("exit=0"));

  std::string screen = Screen();
  EXPECT_EQ(screen.find("wrong"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("right pass"), std::string::npos) << screen;
  EXPECT_EQ(server_.logins(), 2);
  EXPECT_EQ(server_.label(), "tmux test");
  auto st = state::Load(dir_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state.token, "token-for-a@b.c");
  EXPECT_EQ(st->state.email, "a@b.c");
}

TEST_F(TerminalSignInTest, ThreeRefusalsEndTheSignIn) {
  StartPrompt();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(WaitFor("email", attempt));
    if (attempt == 1) Type("x@y.z");
    Key("Enter");
    ASSERT_TRUE(WaitFor("password: ", attempt));
    Type("nope");
    Key("Enter");
    if (attempt < 3) {
      ASSERT_TRUE(WaitFor(attempt == 1 ? "(2 tries left)" : "(1 try left)"));
    }
  }
  ASSERT_TRUE(WaitFor("error: login failed: unauthorized"));
  ExpectTerminalRestored();
  EXPECT_TRUE(WaitFor("exit=1"));
  EXPECT_EQ(server_.logins(), 3);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/session.json"));
}

TEST_F(TerminalSignInTest, CtrlCWhileTypingThePassword) {
  StartPrompt();
  ASSERT_TRUE(WaitFor("email: "));
  Type("a@b.c");
  Key("Enter");
  ASSERT_TRUE(WaitFor("password: "));
  Type("se");
  ASSERT_TRUE(WaitFor("password: **"));
  Key("C-c");
  ASSERT_TRUE(WaitFor("error: interrupted"));
  ExpectTerminalRestored();
  EXPECT_TRUE(WaitFor("exit=1"));
  EXPECT_EQ(server_.logins(), 0);
}

TEST(PipedSignInTest, AddressAndPasswordFromAPipe) {
  onboard::testing::FakeLoginServer server{"a@b.c", "right pass"};
  std::string tmpl = ::testing::TempDir() + "signin-pipe-XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  base::proc::Options o;
  o.argv = {SIGNIN_PROMPT_BIN, "--server", server.url(), "--state", dir};
  o.stdin_data = "a@b.c\nright pass\n";
  o.timeout = 30s;
  auto out = base::proc::Run(base::Background(), o);
  EXPECT_TRUE(out.Ok()) << out.Failure().Message();
  EXPECT_EQ(out.stdout_data, "email: password: \nsigned in as a@b.c\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel
