#include "tests/fakedaemon/fakedaemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/eventually_test.h"
#include "base/file.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/daemon/ipc/client.h"
#include "internal/daemon/ipc/door.h"
#include "internal/daemon/proxy/status.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::fakedaemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const base::Context& bg() {
  static const base::Context ctx = base::Background();
  return ctx;
}

// A local socket that keeps what each connection sends and, asked, echoes it back.
class SocketServer {
 public:
  SocketServer(std::string path, bool echo) : path_(std::move(path)) {
    auto ln = base::net::Listen("unix", path_);
    if (!ln) return;
    ln_ = *ln;
    accept_ = base::Go("socket server", [this, echo] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        const size_t i = got_.size();
        got_.emplace_back();
        conns_.push_back(*c);
        readers_.push_back(base::Go("socket conn", [this, i, echo, conn = *c] {
          char buf[4096];
          for (;;) {
            auto n = conn->Read(buf, sizeof buf);
            if (!n) break;
            {
              std::lock_guard l(mu_);
              got_[i].append(buf, *n);
            }
            if (echo && conn->Write(std::string_view(buf, *n))) break;
          }
          (void)conn->Close();
        }));
      }
    });
  }
  ~SocketServer() {
    if (ln_) (void)ln_->Close();
    accept_.Join();
    std::vector<base::TaskHandle> readers;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();
      readers.swap(readers_);
    }
    for (auto& r : readers) r.Join();
  }
  bool Ok() const { return ln_ != nullptr; }
  // What the connections sent, each as one text, in the order they came.
  std::vector<std::string> Got() const {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::string path_;
  std::shared_ptr<base::net::Listener> ln_;
  base::TaskHandle accept_;
  mutable std::mutex mu_;
  std::vector<std::string> got_;
  std::vector<std::shared_ptr<base::net::Conn>> conns_;
  std::vector<base::TaskHandle> readers_;
};

// Opens a door through the control socket, sends text and reads until `want` bytes came back.
std::string throughDoor(const std::string& path, const std::string& door, const std::string& text,
                        size_t want, const std::string& device = "dev-nas") {
  auto conn = ipc::OpenDoor(bg(), path, device, door);
  if (!conn) return "refused: " + conn.error().Message();
  std::string got;
  if ((*conn)->Write(text)) return "write failed";
  char buf[256];
  while (got.size() < want) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n) break;
    got.append(buf, *n);
  }
  (void)(*conn)->Close();
  return got;
}

// --- The program, as the front ends run it -------------------------------------------------------

// fakedaemon started on a fixture's files, stopped by SIGTERM unless a test stopped it.
class Program {
 public:
  explicit Program(const Fixture& f, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {FAKEDAEMON_BIN,  "--config", f.dir + "/prog",
                                     "--snapshot",    f.snapshot_file,
                                     "--script",      f.script_file,
                                     "--calls",       f.dir + "/prog-calls.jsonl"};
    argv.insert(argv.end(), more.begin(), more.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    base::proc::DetachedOptions o;
    o.stdout_fd = out[1];
    auto p = base::proc::SpawnDetached(argv, o);
    close(out[1]);
    if (!p) {
      close(out[0]);
      return;
    }
    proc_.emplace(std::move(*p));
    // The first line: "listening " and the socket path.
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos &&
           poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(base::testwait::kPatience)
                                               .count())) > 0) {
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    line_ = line.substr(0, line.find('\n'));
    if (line_.starts_with("listening ")) path_ = line_.substr(10);
  }
  ~Program() {
    if (proc_ && !waited_) {
      kill(proc_->Pid(), SIGTERM);
      (void)proc_->Wait();
    }
  }
  const std::string& Path() const { return path_; }
  const std::string& FirstLine() const { return line_; }
  pid_t Pid() const { return proc_->Pid(); }
  base::Result<base::proc::ExitStatus> Wait() {
    waited_ = true;
    return proc_->Wait();
  }

 private:
  std::optional<base::proc::Detached> proc_;
  std::string line_;
  std::string path_;
  bool waited_ = false;
};

base::proc::Outcome curl(const std::string& path, std::vector<std::string> args) {
  base::proc::Options o;
  o.argv = {"curl", "-s", "--max-time", "20", "--unix-socket", path};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return base::proc::Run(bg(), o);
}

TEST(FakeDaemonProgram, CurlReadsTheSnapshotAndAWriteChangesIt) {
  if (!base::proc::LookPath("curl")) GTEST_SKIP() << "no curl";
  Fixture f;
  Program p(f);
  ASSERT_EQ(p.FirstLine(), "listening " + f.dir + "/prog/run/daemon.sock");

  base::proc::Outcome got = curl(p.Path(), {"http://unix/status"});
  ASSERT_TRUE(got.Ok()) << got.err.Message();
  auto snap = ipc::ParseSnapshot(got.stdout_data);
  ASSERT_TRUE(snap) << got.stdout_data;
  EXPECT_EQ(*snap, SampleSnapshot());

  got = curl(p.Path(), {"-w", "%{http_code}", "-X", "POST", "-d", R"({"on": true})",
                        "http://unix/kill-switch"});
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got.stdout_data, "204");
  got = curl(p.Path(), {"http://unix/status"});
  snap = ipc::ParseSnapshot(got.stdout_data);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->kill_switch);
  EXPECT_FALSE(SampleSnapshot().kill_switch);

  auto calls = ReadCalls(f.dir + "/prog-calls.jsonl");
  ASSERT_TRUE(calls) << calls.error().Message();
  EXPECT_THAT(*calls, ElementsAre(Call{"POST", "/kill-switch", R"({"on":true})"}));
}

TEST(FakeDaemonProgram, RewritingTheFileWakesAWatch) {
  Fixture f;
  Program p(f);
  ASSERT_FALSE(p.Path().empty()) << p.FirstLine();
  std::atomic<int> wakes{0};
  auto [ctx, cancel] = base::WithCancel(bg());
  base::TaskHandle watch = base::Go("watch", [&, ctx = ctx] {
    (void)ipc::Watch(ctx, p.Path(), [&] { wakes++; });
  });
  // The watch subscribes some time after it starts: the file is written again until a write
  // finds it there.
  ipc::Snapshot s = SampleSnapshot();
  int round = 0;
  EXPECT_TRUE(base::testwait::Eventually([&] {
    if (round++ % 25 == 0) {
      s.exit_device = "nas" + std::to_string(round);
      f.Snapshot(s);
    }
    return wakes.load() > 0;
  }));
  cancel();
  watch.Join();
  auto snap = ipc::Fetch(bg(), p.Path());
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->exit_device, s.exit_device);
}

TEST(FakeDaemonProgram, AScriptedRefusalReachesTheClientAsItsKind) {
  Fixture f;
  Program p(f);
  ASSERT_FALSE(p.Path().empty()) << p.FirstLine();
  f.Script(R"({"routes": {"POST /login": {"status": 401, "text": "that password is not it"}}})");
  base::Error err = ipc::Login(bg(), p.Path(), "a@x.io", "pw", "");
  EXPECT_TRUE(base::Is(err, ipc::ErrBadCredentials)) << err.Message();
  EXPECT_EQ(err.Message(), "that password is not it");
  // The script is read again when it changes.
  f.Script(R"({"routes": {"/orgs/join": {"org": {"status": 404, "error": "no such link"}}}})");
  EXPECT_FALSE(ipc::Login(bg(), p.Path(), "a@x.io", "pw", ""));
  err = ipc::JoinOrg(bg(), p.Path(), "dead").error();
  ASSERT_NE(base::As<ipc::OrgRefusal>(err), nullptr) << err.Message();
  EXPECT_EQ(base::As<ipc::OrgRefusal>(err)->Status, 404);
}

TEST(FakeDaemonProgram, ADoorIsSplicedToItsSocket) {
  Fixture f;
  SocketServer echo(f.dir + "/echo.sock", true);
  ASSERT_TRUE(echo.Ok());
  Program p(f, {"--door", "files=" + f.dir + "/echo.sock"});
  ASSERT_FALSE(p.Path().empty()) << p.FirstLine();
  EXPECT_EQ(throughDoor(p.Path(), "files", "hello door", 10), "hello door");
  EXPECT_THAT(echo.Got(), ElementsAre("hello door"));
}

TEST(FakeDaemonProgram, EachDeviceReachesItsOwnDoor) {
  Fixture f;
  SocketServer nas(f.dir + "/nas.sock", true);
  SocketServer pi(f.dir + "/pi.sock", true);
  SocketServer any(f.dir + "/any.sock", true);
  ASSERT_TRUE(nas.Ok() && pi.Ok() && any.Ok());
  Program p(f, {"--door", "dev-nas/files=" + f.dir + "/nas.sock", "--door",
                "dev-pi/files=" + f.dir + "/pi.sock", "--door", "files=" + f.dir + "/any.sock"});
  ASSERT_FALSE(p.Path().empty()) << p.FirstLine();
  EXPECT_EQ(throughDoor(p.Path(), "files", "to nas", 6, "dev-nas"), "to nas");
  EXPECT_EQ(throughDoor(p.Path(), "files", "to pi", 5, "dev-pi"), "to pi");
  EXPECT_EQ(throughDoor(p.Path(), "files", "to other", 8, "dev-other"), "to other");
  EXPECT_THAT(nas.Got(), ElementsAre("to nas"));
  EXPECT_THAT(pi.Got(), ElementsAre("to pi"));
  EXPECT_THAT(any.Got(), ElementsAre("to other"));
}

TEST(FakeDaemonProgram, AMailboxDoorGetsThePreambleBeforeTheCallersBytes) {
  Fixture f;
  SocketServer box(f.dir + "/box.sock", false);
  ASSERT_TRUE(box.Ok());
  Program p(f);
  ASSERT_FALSE(p.Path().empty()) << p.FirstLine();
  sessreg::Registration reg{"chan-box", f.dir + "/box.sock", "me", 0};
  ASSERT_FALSE(ipc::RegisterSessionServer(bg(), p.Path(), reg));
  auto conn = ipc::OpenDoor(bg(), p.Path(), "dev-nas", "chan-box");
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_FALSE((*conn)->Write("a letter"));
  // The registry's liveness look connects and leaves without a byte; the door's connection
  // carries the preamble naming this device, then the letter.
  const std::string want = "{\"from\":\"dev-laptop\"}\na letter";
  EXPECT_TRUE(base::testwait::Eventually([&] {
    auto got = box.Got();
    return std::find(got.begin(), got.end(), want) != got.end();
  })) << ::testing::PrintToString(box.Got());
  (void)(*conn)->Close();
}

TEST(FakeDaemonProgram, StopsOnPostStopAndOnSigterm) {
  Fixture f;
  {
    Program p(f);
    ASSERT_FALSE(p.Path().empty()) << p.FirstLine();
    ASSERT_FALSE(ipc::Stop(bg(), p.Path()));
    auto st = p.Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    EXPECT_FALSE(ipc::WaitGone(bg(), p.Path()));
  }
  {
    Program p(f);
    ASSERT_FALSE(p.Path().empty()) << p.FirstLine();
    kill(p.Pid(), SIGTERM);
    auto st = p.Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    EXPECT_TRUE(base::Is(ipc::Fetch(bg(), p.Path()).error(), ipc::ErrNotRunning));
  }
}

TEST(FakeDaemonProgram, RefusesToStartWithoutItsFiles) {
  base::proc::Options o;
  o.argv = {FAKEDAEMON_BIN, "--config", "/tmp/nowhere"};
  auto out = base::proc::Run(bg(), o);
  EXPECT_EQ(out.status.code, 2);
  EXPECT_THAT(out.stderr_data, HasSubstr("--config and --snapshot are required"));
  o.argv = {FAKEDAEMON_BIN, "--config", "/tmp/nowhere", "--snapshot", "/tmp/nowhere/none.json"};
  out = base::proc::Run(bg(), o);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_THAT(out.stderr_data, HasSubstr("read the snapshot"));
}

// --- The class ---------------------------------------------------------------------------------

TEST(FakeDaemon, WriteRoutesChangeTheSnapshotAsTheDaemonWould) {
  Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  const std::string& p = f.Path();
  struct Case {
    std::string name;
    std::function<base::Error()> call;
    std::function<bool(const ipc::Snapshot&)> holds;
  };
  const std::vector<Case> cases = {
      {"kill switch", [&] { return ipc::SetKillSwitch(bg(), p, true); },
       [](const ipc::Snapshot& s) { return s.kill_switch; }},
      {"offer exit", [&] { return ipc::SetOfferExit(bg(), p, true); },
       [](const ipc::Snapshot& s) { return s.offers_exit; }},
      {"offer files", [&] { return ipc::SetOfferFiles(bg(), p, false); },
       [](const ipc::Snapshot& s) { return s.offers_files == false; }},
      {"offer sessions", [&] { return ipc::SetOfferSessions(bg(), p, true); },
       [](const ipc::Snapshot& s) { return s.offers_sessions == true; }},
      {"diagnostics", [&] { return ipc::SetDiagRecord(bg(), p, true); },
       [](const ipc::Snapshot& s) { return s.diag_record == true; }},
      {"language", [&] { return ipc::SetLanguage(bg(), p, "ko"); },
       [](const ipc::Snapshot& s) { return s.language == "ko" && s.model.lang == "ko"; }},
      {"exit on", [&] { return ipc::StartExit(bg(), p, " nas "); },
       [](const ipc::Snapshot& s) { return s.exit_device == "nas" && s.exit_on; }},
      {"engine off", [&] { return ipc::SetEngineOn(bg(), p, false); },
       [](const ipc::Snapshot& s) { return s.engine_off && !s.exit_on; }},
      {"engine on", [&] { return ipc::SetEngineOn(bg(), p, true); },
       [](const ipc::Snapshot& s) { return !s.engine_off && s.exit_on; }},
      {"exit off", [&] { return ipc::StartExit(bg(), p, ""); },
       [](const ipc::Snapshot& s) { return s.exit_device.empty() && !s.exit_on; }},
      {"rename", [&] { return ipc::Rename(bg(), p, "nas", "vault"); },
       [](const ipc::Snapshot& s) { return s.model.devices[1].name == "vault"; }},
      {"delete", [&] { return ipc::Delete(bg(), p, "phone"); },
       [](const ipc::Snapshot& s) { return s.model.devices.size() == 2; }},
  };
  std::atomic<int> wakes{0};
  auto [ctx, cancel] = base::WithCancel(bg());
  base::TaskHandle watch = base::Go("watch", [&, ctx = ctx] {
    (void)ipc::Watch(ctx, p, [&] { wakes++; });
  });
  ASSERT_TRUE(base::testwait::Eventually([&] { return f.daemon->Watchers() == 1; }));
  for (const Case& c : cases) {
    const int before = wakes.load();
    ASSERT_FALSE(c.call()) << c.name;
    auto snap = ipc::Fetch(bg(), p);
    ASSERT_TRUE(snap) << snap.error().Message();
    EXPECT_TRUE(c.holds(*snap)) << c.name;
    EXPECT_TRUE(base::testwait::Eventually([&] { return wakes.load() > before; })) << c.name;
  }
  cancel();
  watch.Join();

  // What the daemon refuses.
  base::Error err = ipc::StartExit(bg(), p, "toaster");
  EXPECT_EQ(err.Message(), "no device named \"toaster\" on this account");
  EXPECT_EQ(ipc::Rename(bg(), p, "toaster", "x").Message(),
            "no device named \"toaster\" on this account");
  // A change to the file replaces what the routes changed.
  f.Snapshot(SampleSnapshot());
  EXPECT_EQ(*ipc::Fetch(bg(), p), SampleSnapshot());
}

TEST(FakeDaemon, RecordsEveryCallButTheReads) {
  Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  const std::string& p = f.Path();
  ASSERT_TRUE(ipc::Fetch(bg(), p));
  ASSERT_FALSE(ipc::command(bg(), p, "POST", "/kill-switch", std::string(" { \"on\" : true }\n")));
  // Refused bodies are recorded as they came: text that is not JSON as a JSON string.
  EXPECT_THAT(ipc::command(bg(), p, "POST", "/engine", std::string("on please")).Message(),
              HasSubstr("bad request"));
  EXPECT_TRUE(base::Is(ipc::command(bg(), p, "POST", "/nowhere", std::nullopt),
                       ipc::ErrOutdatedDaemon));
  ASSERT_TRUE(ipc::WhereWeGo(bg(), p));
  const std::vector<Call> want = {{"POST", "/kill-switch", R"({"on":true})"},
                                  {"POST", "/engine", R"("on please")"},
                                  {"POST", "/nowhere", "null"},
                                  {"GET", "/whereami", "null"}};
  EXPECT_EQ(f.daemon->Calls(), want);
  auto file = ReadCalls(f.calls_file);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(*file, want);
}

// Files rewritten in place, again and again within one tick of the file system's clock and at
// the same size, are each seen by the next request; a removed script is an empty one.
TEST(FakeDaemon, EveryChangeIsSeenByTheNextRequest) {
  Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  auto inPlace = [](const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
  };
  ipc::Snapshot s = SampleSnapshot();
  for (int i = 0; i < 20; ++i) {
    const int status = i % 2 ? 401 : 410;
    inPlace(f.script_file,
            base::Sprintf(R"({"routes": {"/accounts/use": {"status": %d}}})", status));
    base::Error err = ipc::UseAccount(bg(), f.Path(), "b@x.io");
    EXPECT_TRUE(base::Is(err, status == 401 ? ipc::ErrBadCredentials : ipc::ErrNoSuchAccount))
        << i << ": " << err.Message();
    s.exit_device = i % 2 ? "aaa" : "bbb";
    inPlace(f.snapshot_file, *ipc::Marshal(s));
    auto got = ipc::Fetch(bg(), f.Path());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->exit_device, s.exit_device) << i;
  }
  ASSERT_EQ(unlink(f.script_file.c_str()), 0);
  EXPECT_FALSE(ipc::UseAccount(bg(), f.Path(), "b@x.io"));
}

TEST(FakeDaemon, ScriptedDelaysRunOnTheClock) {
  base::VirtualClock clock;
  Options o;
  o.clock = &clock;
  Fixture f(SampleSnapshot(), o);
  ASSERT_FALSE(f.err) << f.err.Message();
  f.Script(R"({"routes": {"POST /kill-switch": {"delay": "30s", "status": 500, "text": "late"}}})");
  base::Error err;
  std::atomic<bool> done{false};
  base::TaskHandle t = base::Go("slow call", [&] {
    err = ipc::SetKillSwitch(bg(), f.Path(), true);
    done = true;
  });
  // The call is in (and recorded) and waits on the clock.
  ASSERT_TRUE(clock.WaitForTimers(1, base::testwait::kPatience));
  EXPECT_EQ(f.daemon->Calls().size(), 1u);
  clock.Advance(std::chrono::seconds(29));
  EXPECT_FALSE(done.load());
  clock.Advance(std::chrono::seconds(1));
  t.Join();
  EXPECT_EQ(err.Message(), "late");
}

TEST(FakeDaemon, ScriptsThatDoNotRead) {
  struct Case {
    std::string script;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"([])", "not a JSON object"},
      {R"({"rutes": {}})", "unknown key \"rutes\""},
      {R"({"routes": {"/x": {"staus": 500}}})", "unknown key \"staus\""},
      {R"({"routes": {"/x": {"status": 200}}})", "300 to 599"},
      {R"({"routes": {"/x": {"org": {"error": "x"}}}})", "needs a status"},
      {R"({"routes": {"POST /kill-switch": {"answer": {}}}})", "answers no record"},
      {R"({"routes": {"POST /orgs/peek": {"answer": {"name": 7}}}})", "does not read"},
      {R"({"routes": {"/x": {"delay": "soon"}}})", "delay"},
      {R"({"doors": {"files": "gone"}})", "one of"},
  };
  for (const Case& c : cases) {
    auto s = ParseScript(c.script);
    ASSERT_FALSE(s) << c.script;
    EXPECT_THAT(s.error().Message(), HasSubstr(c.err)) << c.script;
  }
  EXPECT_TRUE(ParseScript(""));
}

TEST(FakeDaemon, AFileThatDoesNotReadLeavesTheOneBefore) {
  std::mutex mu;
  std::vector<std::string> logged;
  Options o;
  o.log = [&](const std::string& line) {
    std::lock_guard lk(mu);
    logged.push_back(line);
  };
  Fixture f(SampleSnapshot(), o);
  ASSERT_FALSE(f.err) << f.err.Message();
  ReplaceFile(f.snapshot_file, "{ not json");
  ReplaceFile(f.script_file, R"({"routes": 7})");
  auto snap = ipc::Fetch(bg(), f.Path());
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, SampleSnapshot());
  EXPECT_FALSE(ipc::SetKillSwitch(bg(), f.Path(), true));
  std::lock_guard lk(mu);
  ASSERT_FALSE(logged.empty());
  EXPECT_THAT(logged[0], HasSubstr("does not read"));
}

TEST(FakeDaemon, DoorRefusals) {
  Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  struct Case {
    std::string door;
    std::string script;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"files", R"({"doors": {"files": "lost"}})", proxy::ErrDoorLost},
      {"files", R"({"doors": {"files": "not-up-yet"}})", proxy::ErrDoorNotUpYet},
      {"files", R"({"doors": {"files": "not-offered"}})", proxy::ErrDoorNotOffered},
      {"files", R"({"doors": {"files": "not-admitted"}})", proxy::ErrNotAdmitted},
      // Nothing registered and no socket given.
      {"sess", "", proxy::ErrDoorNotUpYet},
      {"printer", "", proxy::ErrDoorNotOffered},
  };
  for (const Case& c : cases) {
    f.Script(c.script);
    auto conn = ipc::OpenDoor(bg(), f.Path(), "dev-nas", c.door);
    ASSERT_FALSE(conn) << c.script;
    EXPECT_TRUE(base::Is(conn.error(), c.want)) << c.script << ": " << conn.error().Message();
  }
  // A registered door whose server has gone.
  {
    SocketServer gone(f.dir + "/gone.sock", true);
    ASSERT_FALSE(ipc::RegisterSessionServer(bg(), f.Path(), {"rd", f.dir + "/gone.sock", "me"}));
  }
  auto conn = ipc::OpenDoor(bg(), f.Path(), "dev-nas", "rd");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), proxy::ErrDoorLost)) << conn.error().Message();
}

// The user-level servers register their doors as the user the fake daemon runs as, and those
// doors are kept for that user and reached through POST /door.
TEST(FakeDaemon, UserLevelDoorsRegisteredThereAreReached) {
  Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  for (const std::string door : {"files", "sess"}) {
    SocketServer echo(f.dir + "/" + door + ".sock", true);
    ASSERT_TRUE(echo.Ok());
    ASSERT_FALSE(
        ipc::RegisterSessionServer(bg(), f.Path(), {door, f.dir + "/" + door + ".sock", "me"}));
    EXPECT_EQ(throughDoor(f.Path(), door, "to " + door, door.size() + 3), "to " + door);
  }
}

TEST(FakeDaemon, StopEndsWatchesAndDoorStreams) {
  const std::string echo_path = base::Sprintf("/tmp/fakedaemon_echo_%d.sock", getpid());
  SocketServer echo(echo_path, true);
  ASSERT_TRUE(echo.Ok());
  Options o;
  o.doors["files"] = echo_path;
  Fixture f(SampleSnapshot(), o);
  ASSERT_FALSE(f.err) << f.err.Message();
  base::Error watch_err = base::NewError("unset");
  base::TaskHandle watch = base::Go("watch", [&] {
    watch_err = ipc::Watch(bg(), f.Path(), [] {});
  });
  ASSERT_TRUE(base::testwait::Eventually([&] { return f.daemon->Watchers() == 1; }));
  auto door = ipc::OpenDoor(bg(), f.Path(), "dev-nas", "files");
  ASSERT_TRUE(door) << door.error().Message();
  ASSERT_FALSE((*door)->Write("ping"));
  char buf[16];
  ASSERT_TRUE((*door)->Read(buf, sizeof buf));

  ASSERT_FALSE(f.daemon->Stop());
  watch.Join();
  EXPECT_TRUE(watch_err);
  // The door's stream ends with the daemon.
  for (;;) {
    auto n = (*door)->Read(buf, sizeof buf);
    if (!n) break;
  }
  (void)(*door)->Close();
  EXPECT_TRUE(base::Is(ipc::Fetch(bg(), f.Path()).error(), ipc::ErrNotRunning));
  unlink(echo_path.c_str());
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(FakeDaemon, LanesCarryFramesUntilCut) {
  Options o;
  o.lanes = proxy::NewLanes();
  Fixture f(SampleSnapshot(), o);
  ASSERT_FALSE(f.err) << f.err.Message();
  const std::string token(32, 'c');
  auto got = base::MakeChan<std::string>(8);
  auto unbind = o.lanes->BindOut(token, [got](std::span<const uint8_t> dg) {
    (void)got->TrySend(std::string(dg.begin(), dg.end()));
    return base::Error();
  });
  auto out = ipc::OpenLaneOut(bg(), f.Path());
  ASSERT_TRUE(out) << out.error().Message();
  const std::string frame = token + "piece";
  ASSERT_FALSE(ipc::WriteLaneFrame(**out, Bytes(frame)));
  EXPECT_EQ(got->Recv(), "piece");

  EXPECT_EQ(f.daemon->CutLanes(), 1u);
  // Writes fail once the daemon's side has gone (the first may still reach the socket).
  base::Error err;
  for (int i = 0; i < 100 && !err; ++i) err = ipc::WriteLaneFrame(**out, Bytes(frame));
  EXPECT_TRUE(err);
  (void)(*out)->Close();
  unbind();

  // Without a lane table the route is missing.
  Fixture none;
  ASSERT_FALSE(none.err) << none.err.Message();
  EXPECT_TRUE(base::Is(ipc::OpenLaneOut(bg(), none.Path()).error(), ipc::ErrOutdatedDaemon));
}

}  // namespace
}  // namespace vantrel::fakedaemon
