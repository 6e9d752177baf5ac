// vantrel login as a person and an installer run it: on a terminal under tmux against the
// development control server (its address in the environment), as nobody on a state folder only
// root may write, and without a terminal.
#include <unistd.h>

#include "base/eventually_test.h"
#include "base/proc/proc.h"
#include "cmd/daemon/program_test.h"
#include "internal/daemon/identity/identity.h"

namespace vantrel::programtest {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A tmux server of the test's own, one shell command in a wide pane.
class Tmux {
 public:
  Tmux() : socket_("vantrel-login-test-" + std::to_string(getpid())) {}
  ~Tmux() {
    if (started_) (void)Run({"kill-server"});
  }
  bool Start(const std::string& command) {
    started_ = Run({"new-session", "-d", "-x", "250", "-y", "40", "sh", "-c",
                    command + "; echo exit=$?; sleep 60"})
                   .Ok();
    return started_;
  }
  std::string Pane() { return Run({"capture-pane", "-p"}).stdout_data; }
  // Waits until the pane shows `text` `n` times; the pane is read without blanks at the ends of
  // lines, so the text is looked for without its own.
  bool Shows(std::string text, int n = 1) {
    while (text.ends_with(' ')) text.pop_back();
    if (base::testwait::Eventually([&] { return Count(Pane(), text) >= n; })) return true;
    ADD_FAILURE() << "the pane never showed " << text << ":\n" << Pane();
    return false;
  }
  bool Type(const std::string& text) {
    return Run({"send-keys", "-l", text}).Ok() && Run({"send-keys", "Enter"}).Ok();
  }

 private:
  base::proc::Outcome Run(std::vector<std::string> args) {
    base::proc::Options o;
    o.argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = std::chrono::seconds(30);
    return base::proc::Run(base::Background(), o);
  }
  std::string socket_;
  bool started_ = false;
};

class LoginProgramTest : public DaemonRunTest {
 protected:
  void SetUp() override {
    if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    DaemonRunTest::SetUp();
  }
  // The program with the control server's address in its environment.
  std::string Command(const std::string& args) const {
    return "/usr/bin/env VANTREL_SERVER_URL=" + url_ +
           " VANTREL_STUN_URL=stun:127.0.0.1:3478 " VANTREL_BIN " login " + args;
  }
};

TEST_F(LoginProgramTest, SignsInOnATerminalAndNamesTheDevice) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string dir = Dir("state");
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Command("--config " + dir)));
  ASSERT_TRUE(tmux.Shows("email: "));
  ASSERT_TRUE(tmux.Type("run@example.com"));
  ASSERT_TRUE(tmux.Shows("password: "));
  ASSERT_TRUE(tmux.Type("correct horse battery"));
  const std::string question = "device name [" + std::string(host) + "]:";
  ASSERT_TRUE(tmux.Shows(question));
  ASSERT_TRUE(tmux.Type("office:pc"));
  ASSERT_TRUE(
      tmux.Shows("  \"office:pc\" cannot be a device name: 1 to 64 characters, and no ':'"));
  ASSERT_TRUE(tmux.Shows(question, 2));
  ASSERT_TRUE(tmux.Type("office pc"));
  ASSERT_TRUE(tmux.Shows("exit=0"));

  const std::string pane = tmux.Pane();
  EXPECT_THAT(pane, HasSubstr("password: " + std::string(21, '*') + "\n"));
  EXPECT_EQ(pane.find("correct horse"), std::string::npos) << pane;
  EXPECT_THAT(pane, HasSubstr(question + " office pc\nlogged in.\n\nNow start the service:\n\n"
                                         "  systemctl start vantrel\n\n'vantrel status' shows this "
                                         "account's devices.\nexit=0"));
  auto st = state::Load(dir);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(st->state.token.empty());
  EXPECT_EQ(st->state.email, "run@example.com");
  EXPECT_EQ(st->state.name, "office pc");
  // The token works: the control server takes it.
  client::Client api(url_);
  api.token = [t = st->state.token] { return t; };
  auto email = api.AccountEmail(base::Background());
  ASSERT_TRUE(email) << email.error().Message();
  EXPECT_EQ(*email, "run@example.com");
}

TEST_F(LoginProgramTest, AStateFolderNobodyCanWriteStopsBeforeAnyQuestion) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as nobody";
  }
  // Root's folder, open to read and enter.
  const std::string dir = Dir("state");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(tmp_.c_str(), 0755), 0);
  Tmux tmux;
  ASSERT_TRUE(tmux.Start("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
                         Command("--config " + dir)));
  ASSERT_TRUE(tmux.Shows("exit=1"));
  const std::string pane = tmux.Pane();
  EXPECT_THAT(pane, StartsWith("vantrel: cannot write " + dir +
                               ": this needs root: run 'sudo vantrel login'\nexit=1"));
  EXPECT_TRUE(fs::is_empty(dir));
}

// The checks before any question, with standard input from a file.
TEST_F(DaemonRunTest, LoginRefusalsWithoutATerminal) {
  const std::string registered = Dir("registered");
  ASSERT_TRUE(identity::LoadOrCreate(registered));
  const std::string input = Dir("input");
  std::ofstream(input) << "run@example.com\ncorrect horse battery\n";
  const std::string usage = "usage: vantrel login [--config <dir>]\n";
  const std::string long_name(65, 'n');
  struct Case {
    std::string what;
    Args args;
    int status;
    std::string out;
    std::string err_start, err_end;
  };
  const std::vector<Case> cases = {
      {"--if-needed with a token",
       {"--if-needed", "--config", Stored("stored")},
       0,
       "already logged in\n",
       "",
       ""},
      {"--if-needed without one",
       {"--if-needed", "--config", Dir("empty")},
       1,
       "",
       "vantrel: not logged in; run vantrel login\n",
       ""},
      {"a name of 65 characters",
       {"--name", long_name, "--config", Dir("a")},
       1,
       "",
       usage,
       "vantrel: \"" + long_name + "\" cannot be a device name: 1 to 64 characters, and no ':'\n"},
      {"a name holding ':'",
       {"--name=office:pc", "--config", Dir("a")},
       1,
       "",
       usage,
       "vantrel: \"office:pc\" cannot be a device name: 1 to 64 characters, and no ':'\n"},
      {"--name on a registered machine",
       {"--name", " pc ", "--config", registered},
       1,
       "",
       usage,
       "vantrel: this machine is already registered, so --name cannot change it; log in "
       "without --name, then 'vantrel rename <old name> pc'\n"},
      {"input from a file",
       {"--config", Dir("fresh")},
       1,
       "",
       "vantrel: no terminal to ask in; run vantrel login from a shell\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::proc::Options o;
    o.argv = {"/bin/sh", "-c", "exec \"$@\" < \"$0\"", input, VANTREL_BIN, "login"};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.env = Env();
    o.timeout = std::chrono::seconds(60);
    const base::proc::Outcome r = base::proc::Run(base::Background(), o);
    EXPECT_EQ(r.status.code, c.status);
    EXPECT_EQ(r.stdout_data, c.out);
    if (c.err_end.empty()) {
      EXPECT_EQ(r.stderr_data, c.err_start);
    } else {
      EXPECT_THAT(r.stderr_data, StartsWith(c.err_start));
      EXPECT_THAT(r.stderr_data, EndsWith(c.err_end));
    }
  }
  // Nothing was written where nothing was signed in.
  for (const char* d : {"empty", "a", "fresh"}) EXPECT_FALSE(fs::exists(Dir(d))) << d;
  EXPECT_FALSE(fs::exists(registered + "/session.json"));
}

}  // namespace
}  // namespace vantrel::programtest
