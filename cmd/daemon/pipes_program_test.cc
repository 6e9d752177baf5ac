// The vantrel program run as a process for the commands that live on their standard streams: door
// through the fake daemon to a local echo socket, proxy-connect through a proxy of the test's own,
// and status as a person without a daemon, in Korean, and as a user outside the socket's group.
// Beside them, the screen commands' frame on a terminal under tmux.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/eventually_test.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "cmd/daemon/piped_program_test.h"
#include "cmd/daemon/test_server_test.h"
#include "tests/fakedaemon/fixture.h"

extern char** environ;

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// A started program with its three standard streams on pipes of the test's.
class Proc : public pipedtest::PipedProgram {
 public:
  explicit Proc(const Args& args, pipedtest::Output output = pipedtest::Output::kRead)
      : PipedProgram(args, {}, "", output) {}
  // Waits up to a minute for standard output to hold `want`.
  bool OutHas(const std::string& want) {
    for (int i = 0; i < 6000; ++i) {
      if (Out().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

struct Ran {
  int status;
  std::string out, err;
};
Ran RunToEnd(const Args& args) {
  Proc p(args);
  p.CloseInput();
  const int status = p.Wait();
  return {status, p.Out(), p.Err()};
}

Args Vantrel(const Args& args) {
  Args a = {VANTREL_BIN};
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

using testserver::Server;

// Echoes what comes until a line "bye" has been echoed, then ends the connection.
void EchoUntilBye(base::net::Conn& c) {
  std::string seen;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n) return;
    if (c.Write(std::string_view(buf, *n))) return;
    seen.append(buf, *n);
    if (seen.find("bye\n") != std::string::npos) return;
  }
}

// Reads a request head through its blank line; nothing when the connection ends first.
std::optional<std::string> ReadHead(base::net::Conn& c) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = c.Read(buf, sizeof buf);
    if (!n) return std::nullopt;
    head.append(buf, *n);
  }
  return head.substr(0, head.find("\r\n\r\n") + 4);
}

// A proxy's side of one connection that takes the CONNECT and then echoes until "bye".
void AcceptThenEcho(base::net::Conn& c) {
  if (!ReadHead(c)) return;
  if (c.Write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
  EchoUntilBye(c);
}

// The fake daemon offering the door "echo": an echo server on a socket in a folder of its own.
struct EchoDoor {
  static std::string TempDir() {
    char tmpl[] = "/tmp/door_echo_XXXXXX";
    return mkdtemp(tmpl);
  }
  static fakedaemon::Options Offering(const std::string& dir) {
    fakedaemon::Options o;
    o.doors["echo"] = dir + "/echo.sock";
    return o;
  }
  ~EchoDoor() { fs::remove_all(dir); }

  std::string dir = TempDir();
  Server echo{"unix", dir + "/echo.sock", EchoUntilBye};
  fakedaemon::Fixture f{fakedaemon::SampleSnapshot(), Offering(dir)};
};

TEST(DoorProgramTest, CarriesBytesBothWaysAndEndsWithTheFarSide) {
  EchoDoor door;
  fakedaemon::Fixture& f = door.f;
  ASSERT_FALSE(f.err) << f.err.Message();

  struct Case {
    std::string device;
    std::string asked;  // the device the daemon was asked for
  };
  for (const Case& c :
       {Case{"nas", "dev-nas"}, Case{"dev-nas", "dev-nas"}, Case{"not-listed", "not-listed"}}) {
    SCOPED_TRACE(c.device);
    const size_t before = f.daemon->Calls().size();
    Proc p(Vantrel({"door", "--config", f.dir, c.device, "echo"}));
    p.Write("hello\n");
    ASSERT_TRUE(p.OutHas("hello\n")) << p.Err();
    // The far side ends the stream while standard input stays open: status 0.
    p.Write("bye\n");
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.Out(), "hello\nbye\n");
    EXPECT_EQ(p.Err(), "");
    const auto calls = f.daemon->Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), (fakedaemon::Call{"POST", "/door",
                                              R"({"device":")" + c.asked + R"(","door":"echo"})"}));
  }

  // An interrupt ends it with status 0 too.
  {
    Proc p(Vantrel({"door", "--config", f.dir, "nas", "echo"}));
    p.Write("first\n");
    ASSERT_TRUE(p.OutHas("first\n"));
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.Err(), "");
  }

  // A refused door shows the daemon's words, and standard output stays empty.
  f.Script(R"({"doors": {"echo": "not-offered"}})");
  Ran r = RunToEnd(Vantrel({"door", "--config", f.dir, "nas", "echo"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vantrel: that device does not offer this\n");
  EXPECT_EQ(r.out, "");

  // Without a daemon, the socket client's own words.
  (void)f.daemon->Stop();
  r = RunToEnd(Vantrel({"door", "--config", f.dir, "nas", "echo"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("vantrel: no daemon is listening: "));
  EXPECT_EQ(r.out, "");
}

TEST(DoorProgramTest, ArgumentsOtherThanDeviceAndDoorGiveTheUsage) {
  for (const Args& args :
       {Args{"door"}, Args{"door", "nas"}, Args{"door", "nas", "echo", "x"},
        Args{"door", "--config=/tmp", "nas", "echo"},
        Args{"door", "-config", "/tmp", "nas", "echo"}, Args{"door", "--config", "/tmp", "nas"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Ran r = RunToEnd(Vantrel(args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantrel: usage: vantrel door [--config <dir>] <device> <door>\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProxyConnectProgramTest, RefusalsAndTheirSentences) {
  // A proxy that refuses every CONNECT.
  Server refusing("tcp", "127.0.0.1:0", [](base::net::Conn& c) {
    if (ReadHead(c)) (void)c.Write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string via = refusing.Address();
  struct Case {
    Args args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--via", via, "nas", "0"}, "port 0 is outside 1-65535"},
      {{"--via", via, "nas", "70000"}, "port 70000 is outside 1-65535"},
      {{"--via", via, "nas", "ssh"}, R"(port "ssh" is not a number)"},
      {{"--via", via, "", "22"}, "no host to connect to"},
      {{"nas", "22", "--via", via},
       "proxy-connect needs --via: the address of the local proxy to tunnel through"},
      {{"nas", "22"},
       "proxy-connect needs --via: the address of the local proxy to tunnel through"},
      {{"--via", "3128", "nas", "22"}, R"(--via "3128" is not host:port: )"},
      {{"--via", ":3128", "nas", "22"}, R"(--via ":3128" names no host)"},
      {{"--via", "localhost:http", "nas", "22"},
       R"(--via "localhost:http": port "http" is not a number)"},
      {{"--via", via, "nas"},
       "usage: proxy-connect --via <host:port> <host> <port> (ssh substitutes %h and %p)"},
      {{"--via", via, "nas", "22"}, "the proxy refused nas:22: 403 Forbidden"},
      {{"--via", via, "::1", "22"}, "the proxy refused [::1]:22: 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Args args = {"proxy-connect"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran r = RunToEnd(Vantrel(args));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::StartsWith("vantrel: " + c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Help: the usage with the flag listing on standard error.
  const Ran help = RunToEnd(Vantrel({"proxy-connect", "--help"}));
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.err,
            "usage: vantrel proxy-connect --via <host:port> <host> <port>\n"
            "\n"
            "Tunnel one TCP connection through this machine's vantrel proxy and\n"
            "join it to stdin and stdout, for ssh's ProxyCommand.\n"
            "\n"
            "  --via string\n"
            "    \taddress of the local proxy to tunnel through, as host:port (required; the "
            "--proxy port of a running daemon)\n"
            "vantrel: flag: help requested\n");
}

TEST(ProxyConnectProgramTest, JoinsTheStreamsThroughAProxyThatAccepts) {
  std::mutex mu;
  std::string asked;
  Server proxy("tcp", "127.0.0.1:0", [&](base::net::Conn& c) {
    auto head = ReadHead(c);
    if (!head) return;
    {
      std::lock_guard lk(mu);
      asked = *head;
    }
    if (c.Write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    EchoUntilBye(c);
  });
  Proc p(Vantrel({"proxy-connect", "--via", proxy.Address(), "nas.vantrel.internal", "22"}));
  p.Write("SSH-2.0-probe\r\n");
  ASSERT_TRUE(p.OutHas("SSH-2.0-probe\r\n")) << p.Err();
  p.Write("bye\n");
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Out(), "SSH-2.0-probe\r\nbye\n");
  EXPECT_EQ(p.Err(), "");
  std::lock_guard lk(mu);
  EXPECT_EQ(asked,
            "CONNECT nas.vantrel.internal:22 HTTP/1.1\r\nHost: nas.vantrel.internal:22\r\n\r\n");
}

// Whoever reads the program's output went away: the write that finds the pipe closed takes each
// command's own way out instead of killing the process. door fails with the device it was reading
// from; proxy-connect counts a closed pipe as the connection's normal end.
TEST(ClosedOutputProgramTest, AWriteToAClosedPipeEndsTheCommandItsOwnWay) {
  EchoDoor door;
  ASSERT_FALSE(door.f.err) << door.f.err.Message();
  {
    Proc p(Vantrel({"door", "--config", door.f.dir, "nas", "echo"}), pipedtest::Output::kClosed);
    p.Write("hello\n");
    EXPECT_EQ(p.Wait(), 1) << "-1 is a death by signal";
    EXPECT_EQ(p.Err(), "vantrel: reading from nas: write: broken pipe\n");
  }
  Server proxy("tcp", "127.0.0.1:0", AcceptThenEcho);
  {
    Proc p(Vantrel({"proxy-connect", "--via", proxy.Address(), "nas.vantrel.internal", "22"}),
           pipedtest::Output::kClosed);
    p.Write("SSH-2.0-probe\r\n");
    EXPECT_EQ(p.Wait(), 0) << "-1 is a death by signal";
    EXPECT_EQ(p.Err(), "");
  }
}

TEST(StatusProgramTest, WithoutADaemonInTheSettingsLanguage) {
  char tmpl[] = "/tmp/status_prog_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  Ran r = RunToEnd(Vantrel({"status", "--config", dir}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "vantrel: no daemon is answering on this socket (" + dir + "/run/daemon.sock)\n");
  EXPECT_EQ(r.out, "");
  std::ofstream(dir + "/settings.json") << R"({"language": "ko"})";
  r = RunToEnd(Vantrel({"status", "--config", dir}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vantrel: 이 소켓으로 답하는 데몬이 없습니다 (" + dir + "/run/daemon.sock)\n");
  fs::remove_all(dir);
}

TEST(StatusProgramTest, AgainstTheFakeDaemonAndAsAUserOutsideItsGroup) {
  fakedaemon::Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  const Ran r = RunToEnd(Vantrel({"status", "--config", f.dir}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("me@example.com"));
  EXPECT_THAT(r.out, HasSubstr("nas"));
  EXPECT_EQ(r.err, "");

  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as nobody";
  }
  // The folders open to everyone; the socket itself stays 0660.
  chmod(f.dir.c_str(), 0755);
  chmod((f.dir + "/run").c_str(), 0755);
  struct stat st {};
  ASSERT_EQ(stat(f.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  const Ran nobody = RunToEnd({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups", VANTREL_BIN, "status", "--config", f.dir});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.err, "vantrel: not allowed to reach the daemon on " + f.Path() +
                            " — you must be in the vantrel group, and a membership just granted "
                            "only applies after logging in again\n");
  EXPECT_EQ(nobody.out, "");
}

// A refusal's text comes from the daemon, which may have it from another device or the control
// server: what reaches the terminal carries no control character, and a line break between the
// parts of an error stays one.
TEST(ClientCommandProgramTest, TheDaemonsWordsReachTheTerminalWithoutControls) {
  fakedaemon::Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  f.Script(R"({"routes": {"POST /tunnel": {"status": 409,
               "text": "no way to \u001b]0;owned\u0007nas\r\nsee the log\u009b2J"}}})");
  const Ran r = RunToEnd(Vantrel({"connect", "--config", f.dir, "nas"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "vantrel: no way to \xEF\xBF\xBD]0;owned\xEF\xBF\xBDnas\xEF\xBF\xBD\n"
            "see the log\xEF\xBF\xBD"
            "2J\n");
  EXPECT_EQ(r.out, "");
}

TEST(ScreenFrameTest, TheProgramRunsOnTheTerminalWhichIsRestoredAfter) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  fakedaemon::Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  const std::string sock = "vantrel-screen-test-" + std::to_string(getpid());
  auto tmux = [&](Args args) {
    base::proc::Options o;
    o.argv = {"tmux", "-L", sock, "-f", "/dev/null"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = std::chrono::seconds(30);
    return base::proc::Run(base::Background(), o);
  };
  auto pane = [&] { return tmux({"capture-pane", "-p"}).stdout_data; };
  // The shell keeps the pane after the probe so that its last words can be read.
  const std::string probe = std::string(SCREEN_PROBE_BIN) + " --config " + f.dir;
  ASSERT_TRUE(tmux({"new-session", "-d", "-x", "120", "-y", "30", "sh", "-c",
                    "echo before; " + probe + "; echo exit $?; sleep 60"})
                  .Ok());
  struct KillServer {
    std::function<void()> fn;
    ~KillServer() { fn(); }
  } kill_server{[&] { (void)tmux({"kill-server"}); }};
  const std::string shown = "on screen: 3 devices at " + f.Path();
  ASSERT_TRUE(base::testwait::Eventually([&] { return pane().find(shown) != std::string::npos; }))
      << pane();
  // Drawn on the alternate screen: what was written before is out of sight.
  EXPECT_EQ(pane().find("before"), std::string::npos) << pane();
  ASSERT_TRUE(tmux({"send-keys", "q"}).Ok());
  ASSERT_TRUE(base::testwait::Eventually([&] {
    return pane().find("exit 0") != std::string::npos;
  })) << pane();
  const std::string after = pane();
  EXPECT_THAT(after, HasSubstr("before\nreturned: ok\nexit 0"));
  EXPECT_EQ(after.find("on screen:"), std::string::npos) << after;

  // Without a daemon nothing is drawn: the explanation, and the terminal left alone.
  (void)f.daemon->Stop();
  const Ran r = RunToEnd({SCREEN_PROBE_BIN, "--config", f.dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "returned: no daemon is answering on this socket (" + f.Path() + ")\n");
}

}  // namespace
}  // namespace vantrel
