// The vantrel program under a service manager: a datagram socket of the test as NOTIFY_SOCKET
// hears readiness before the daemon registers, and the stop under way at SIGTERM; a token the
// control server revokes while the daemon runs ends the process with status 78.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/proc/proc.h"
#include "cmd/daemon/program_test.h"
#include "internal/daemon/client/client.h"

namespace vantrel {
namespace {

using ::testing::HasSubstr;
using namespace programtest;

// The service manager's end of the notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { close(fd_); }
  // The next message, or "" when none came within 30 s.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return "";
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  std::string Env() const { return "NOTIFY_SOCKET=" + path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

class ServiceRunTest : public DaemonRunTest {};

TEST_F(ServiceRunTest, ReadyBeforeTheDaemonRegistersAndStoppingAtSigterm) {
  const std::string d = Stored("svc");
  NotifySocket notify(Dir("notify"));
  Args env = Env();
  env.push_back(notify.Env());
  Program p({{"--config", d, "--name", "svc"}, env});
  const std::string ready = notify.Next();
  EXPECT_THAT(ready, HasSubstr("READY=1\n"));
  EXPECT_THAT(ready, HasSubstr("STATUS="));
  EXPECT_EQ(ReadFile(d + "/vantrel.log").find("registered as device "), std::string::npos);
  ASSERT_TRUE(Registered(d));
  p.Signal(SIGTERM);
  const std::string stopping = notify.Next();
  EXPECT_THAT(stopping, HasSubstr("STOPPING=1"));
  EXPECT_THAT(stopping, HasSubstr("EXTEND_TIMEOUT_USEC=15000000"));
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(ReadFile(d + "/vantrel.log"), ::testing::EndsWith(" daemon stopped: signal\n"));
}

TEST_F(ServiceRunTest, ARevokedTokenEndsTheServiceWith78) {
  // The daemon's own session, which a password change made in another one ends.
  const std::string d = Dir("revoked");
  {
    client::Client login(url_);
    auto token = login.Login(base::Background(), "run@example.com", "correct horse battery", "t");
    ASSERT_TRUE(token);
    state::State st;
    st.token = *token;
    ASSERT_FALSE(state::Save(d, st));
  }
  NotifySocket notify(Dir("notify"));
  Args env = Env();
  env.push_back(notify.Env());
  Program p({{"--config", d, "--name", "rev"}, env});
  EXPECT_THAT(notify.Next(), HasSubstr("READY=1"));
  ASSERT_TRUE(base::testwait::Eventually([&] {
    return ReadFile(d + "/vantrel.log").find(" signaling: connected\n") != std::string::npos;
  })) << ReadFile(d + "/vantrel.log");
  client::Client api(url_);
  api.token = [t = token_] { return t; };
  ASSERT_FALSE(api.ChangePassword(base::Background(), "correct horse battery",
                                  "another horse battery", true));
  EXPECT_EQ(p.Wait(), 78) << ReadFile(d + "/vantrel.log");
}

TEST_F(ProgramTest, ANotifySocketThatCannotBeReachedEndsTheRunWithStatus1) {
  const Ran r = RunToEnd({{"--config", Dir("nowhere")}, {"NOTIFY_SOCKET=" + Dir("none/sock")}});
  EXPECT_EQ(r.status, 1);
  // Standard error carries the log file's crash output by then.
  const std::string log = ReadFile(Dir("nowhere") + "/vantrel.log");
  EXPECT_THAT(log, HasSubstr(" could not run as a service: no such file or directory\n"));
  EXPECT_EQ(log.find("vantrel 2.4.5"), std::string::npos) << "the daemon never started";
}

// The unit file as the installer places it, with ExecStart pointed at the built executable:
// systemd-analyze takes every line without a word.
TEST_F(ProgramTest, SystemdAcceptsTheUnitFile) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  const std::string unit = ReadFile(std::string(VANTREL_DAEMON_TESTDATA) + "/../vantrel.service");
  const std::string from = "ExecStart=/opt/vantrel/bin/vantrel ";
  const size_t at = unit.find(from);
  ASSERT_NE(at, std::string::npos) << unit;
  fs::create_directories(Dir("units"));
  std::ofstream(Dir("units/vantrel.service"))
      << unit.substr(0, at) << "ExecStart=" << VANTREL_BIN << " " << unit.substr(at + from.size());
  base::proc::Options o;
  o.argv = {"systemd-analyze", "verify", Dir("units/vantrel.service")};
  o.timeout = std::chrono::seconds(60);
  o.combine_output = true;
  const base::proc::Outcome out = base::proc::Run(base::Background(), o);
  EXPECT_TRUE(out.Ok()) << out.err.Message();
  EXPECT_EQ(out.stdout_data, "");
  for (const std::string line : {"Type=notify\n", "NotifyAccess=main\n", "SuccessExitStatus=78\n",
                                 "RestartPreventExitStatus=78\n", "Restart=on-failure\n",
                                 "RuntimeDirectory=vantrel\n", "RuntimeDirectoryMode=0750\n",
                                 "StateDirectory=vantrel\n", "StateDirectoryMode=0700\n",
                                 "KillMode=mixed\n", "ExecStart=/opt/vantrel/bin/vantrel --tun vantrel0\n"}) {
    EXPECT_THAT(unit, HasSubstr(line));
  }
}

}  // namespace
}  // namespace vantrel
