// The daemon's client commands in-process against the fake daemon: the requests they send, what
// they print and ask, the wording of a daemon that cannot be reached, and diag pull and probe
// over doors served by the real serving side of the record exchange and the speed test.
#include "cmd/daemon/clientcmds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "base/clock.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "cmd/daemon/commands.h"
#include "cmd/daemon/test_server_test.h"
#include "internal/config/config.h"
#include "internal/daemon/diag/diag.h"
#include "internal/daemon/diag/probe.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/proxy/status.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::daemoncmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;
using fakedaemon::Call;

const base::Context& bg() {
  static const base::Context ctx = base::Background();
  return ctx;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The commands' standard streams captured, and standard input answered from a text.
class Captured {
 public:
  Captured() : saved_(stdio()) {
    stdio().out = [this](std::string_view t) {
      std::lock_guard lk(mu_);
      out_ += t;
    };
    stdio().err = [this](std::string_view t) {
      std::lock_guard lk(mu_);
      err_ += t;
    };
    stdio().readLine = [this]() -> base::Result<std::string> {
      std::lock_guard lk(mu_);
      ++reads_;
      if (!input_) return base::Fail(base::kEOF);
      return *input_;
    };
  }
  ~Captured() { stdio() = saved_; }

  void Input(std::optional<std::string> line) { input_ = std::move(line); }
  std::string Out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  int Reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    out_.clear();
    err_.clear();
    reads_ = 0;
  }

 private:
  Stdio saved_;
  std::mutex mu_;
  std::string out_, err_;
  std::optional<std::string> input_;
  int reads_ = 0;
};

// Runs the command of the table by its name, as the program does.
base::Error Command(const Args& args) {
  for (const command& row : commands()) {
    if (row.name == args.front() && row.run) {
      return row.run(bg(), Args(args.begin() + 1, args.end()));
    }
  }
  return base::Errorf("no handler for %s", args.front());
}

std::string Msg(const base::Error& err) { return err ? err.Message() : ""; }

TEST(ClientCommandsTest, EachCommandSendsItsRequestOrRefusesItsArguments) {
  fakedaemon::Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  Captured io;
  const std::string usage_head = "usage: vantrel ";
  const std::string sessions_question =
      "Sessions other devices opened on this machine will end now. Continue? [y/N] ";
  const std::string files_question =
      "File pages other devices have open on this machine will close now. Continue? [y/N] ";
  struct Case {
    Args args;
    std::vector<Call> calls;
    std::string err = "";
    std::string out = "";
    bool usage = false;
    std::optional<std::string> answer = std::nullopt;
  };
  const std::vector<Case> cases = {
      {{"connect", "nas"}, {{"POST", "/tunnel", R"({"device":"nas","on":true})"}}},
      {{"connect", "Phone X"}, {{"POST", "/tunnel", R"({"device":"Phone X","on":true})"}}},
      {{"disconnect", "nas"}, {{"POST", "/tunnel", R"({"device":"nas","on":false})"}}},
      {{"connect"}, {}, "name one device"},
      {{"connect", "nas", "phone"}, {}, "name one device"},
      {{"rename", "phone", "old phone"},
       {{"PATCH", "/devices", R"({"device":"phone","name":"old phone"})"}}},
      {{"rename", "nas"}, {}, "name the device and its new name"},
      {{"exit-to", "nas"},
       {{"POST", "/exit", R"({"device":"nas"})"}},
       "",
       "traffic now leaves through nas\n"},
      {{"exit-to", "--off"},
       {{"POST", "/exit", R"({"device":""})"}},
       "",
       "traffic now leaves on this machine's own line\n"},
      {{"exit-to", "--off", "nas"}, {}, "--off takes no device", "", true},
      {{"exit-to", "nas", "--off"}, {}, "--off takes no device", "", true},
      {{"exit-to"}, {}, "name one device, or pass --off", "", true},
      {{"offer-exit", "ON"}, {{"POST", "/offer-exit", R"({"on":true})"}}},
      {{"offer-exit", "off"}, {{"POST", "/offer-exit", R"({"on":false})"}}},
      {{"offer-exit", "maybe"}, {}, R"(say on or off, not "maybe")", "", true},
      {{"offer-exit", "on", "off"}, {}, "say on or off", "", true},
      {{"offer-exit"}, {}, "say on or off", "", true},
      {{"offer-files", "off"},
       {{"POST", "/offer-files", R"({"on":false})"}},
       "",
       files_question,
       false,
       "Y"},
      {{"offer-files", "off"}, {}, "left as it was", files_question, false, ""},
      {{"offer-files", "off"}, {}, "left as it was", files_question, false, "n"},
      {{"offer-files", "off"}, {}, "left as it was", files_question, false, std::nullopt},
      {{"offer-files", "off", "--yes"}, {{"POST", "/offer-files", R"({"on":false})"}}},
      {{"offer-files", "--yes", "off"}, {{"POST", "/offer-files", R"({"on":false})"}}},
      {{"offer-files", "on"}, {{"POST", "/offer-files", R"({"on":true})"}}},
      {{"offer-sessions", "Off"},
       {{"POST", "/offer-sessions", R"({"on":false})"}},
       "",
       sessions_question,
       false,
       "  Yes \r"},
      {{"offer-sessions", "off"}, {}, "left as it was", sessions_question, false, "yess"},
      {{"offer-remote-desktop", "oN"}, {{"POST", "/offer-remote-desktop", R"({"on":true})"}}},
      {{"offer-remote-desktop", "off"}, {{"POST", "/offer-remote-desktop", R"({"on":false})"}}},
      {{"offer-remote-desktop", "maybe"}, {}, R"(say on or off, not "maybe")"},
      {{"offer-remote-desktop"}, {}, "say on or off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const size_t before = f.daemon->Calls().size();
    io.Clear();
    io.Input(c.answer);
    Args args = c.args;
    args.insert(args.begin() + 1, {"--config", f.dir});
    EXPECT_EQ(Msg(Command(args)), c.err);
    const std::vector<Call> all = f.daemon->Calls();
    EXPECT_THAT(std::vector<Call>(all.begin() + static_cast<ptrdiff_t>(before), all.end()),
                ElementsAreArray(c.calls));
    EXPECT_EQ(io.Out(), c.out);
    if (c.usage) {
      EXPECT_THAT(io.Err(), ::testing::StartsWith(usage_head + c.args[0] + " "));
    } else {
      EXPECT_EQ(io.Err(), "");
    }
    // Only a question reads an answer, and only one.
    EXPECT_EQ(io.Reads(), c.out.ends_with("[y/N] ") ? 1 : 0);
  }
}

TEST(ClientCommandsTest, StatusPrintsTheDaemonsStatusAndRefusalsKeepTheDaemonsWords) {
  fakedaemon::Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  Captured io;
  ASSERT_FALSE(Command({"status", "--config", f.dir, "ignored"}));
  EXPECT_EQ(io.Out(), ipc::Render(base::RealClock().Now(), f.daemon->Served()));
  EXPECT_THAT(io.Out(), HasSubstr("nas"));

  f.Script(R"({"routes": {"POST /tunnel": {"status": 409, "text": "that device is offline"},
                          "POST /exit": {"status": 500}}})");
  EXPECT_EQ(Msg(Command({"connect", "--config", f.dir, "phone"})), "that device is offline");
  EXPECT_THAT(Msg(Command({"exit-to", "--config", f.dir, "phone"})), HasSubstr("daemon said 500"));
  // A flag the command does not have: the flag reader's error after the usage.
  io.Clear();
  EXPECT_EQ(Msg(Command({"status", "--config", f.dir, "--nope"})),
            "flag provided but not defined: -nope");
  EXPECT_THAT(io.Err(), HasSubstr("usage: vantrel status [--config <dir>]"));
}

TEST(ClientCommandsTest, ADaemonThatCannotBeReachedIsExplainedInTheSettingsLanguage) {
  char tmpl[] = "/tmp/clientcmds_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string socket = dir + "/run/daemon.sock";
  EXPECT_EQ(socketFor(dir).value_or(""), socket);
  Captured io;
  const std::string not_running = "no daemon is answering on this socket (" + socket + ")";
  for (const Args& args :
       {Args{"status"}, Args{"connect", "nas"}, Args{"offer-exit", "on"}, Args{"where-wego"},
        Args{"exit-to", "--off"}, Args{"offer-remote-desktop", "on"}}) {
    SCOPED_TRACE(args.front());
    Args a = args;
    a.insert(a.begin() + 1, {"--config", dir});
    EXPECT_EQ(Msg(Command(a)), not_running);
  }
  WriteText(dir + "/settings.json", R"({"language": "ko"})");
  EXPECT_EQ(Msg(Command({"status", "--config", dir})),
            "이 소켓으로 답하는 데몬이 없습니다 (" + socket + ")");
  EXPECT_EQ(langWithoutDaemon(dir), "ko");

  struct Case {
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ipc::ErrNotRunning, "이 소켓으로 답하는 데몬이 없습니다 (/s)"},
      {base::Errorf("dial: %w", ipc::ErrNotPermitted),
       "데몬(/s)에 닿을 권한이 없습니다 — vantrel 그룹에 속해야 하고, 방금 추가된 그룹은 다시 "
       "로그인해야 적용됩니다"},
      {ipc::ErrOutdatedDaemon,
       "답하는 데몬이 이 프로그램보다 낡았습니다. 데몬을 다시 시작하십시오 (/s)"},
      // Both kinds in one chain: not running is tested first.
      {base::Join(ipc::ErrOutdatedDaemon, ipc::ErrNotRunning),
       "이 소켓으로 답하는 데몬이 없습니다 (/s)"},
      {base::NewError("that device is offline"), "that device is offline"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Msg(explain(c.err, dir, "/s")), c.want);
  EXPECT_EQ(Msg(explain(ipc::ErrNotPermitted, dir + "/none", "/s")),
            "not allowed to reach the daemon on /s — you must be in the vantrel group, and a "
            "membership just granted only applies after logging in again");

  // Settings that cannot be read leave English.
  WriteText(dir + "/settings.json", "{not json");
  EXPECT_EQ(langWithoutDaemon(dir), "en");
  chmod(dir.c_str(), 0);
  if (geteuid() != 0) { EXPECT_EQ(langWithoutDaemon(dir), "en"); }
  chmod(dir.c_str(), 0700);

  // A folder too long for a socket address.
  auto too_long = socketFor("/tmp/" + std::string(120, 'd'));
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error().Message(), ::testing::StartsWith("locate the runtime directory: "));
  fs::remove_all(dir);
}

TEST(ClientCommandsTest, WhereWeGoPrintsTwoLinesWithoutTheDaemonsControlCharacters) {
  fakedaemon::Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  Captured io;
  struct Case {
    std::string answer;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({"direct": "203.0.113.9"})",
       "own line:  203.0.113.9\n"
       "the exit is off, so everything leaves on this machine's own line\n"},
      {R"({"direct_error": "no answer from the echo service"})",
       "own line:  could not measure: no answer from the echo service\n"
       "the exit is off, so everything leaves on this machine's own line\n"},
      {R"({"direct": "203.0.113.9", "exit_on": true, "exit_device": "nas",
           "exit": "198.51.100.4"})",
       "own line:  203.0.113.9\nthrough nas:  198.51.100.4\n"},
      {R"({"direct": "203.0.113.9", "exit_on": true, "exit_device": "nas",
           "exit_error": "timeout"})",
       "own line:  203.0.113.9\nthrough nas:  could not measure: timeout\n"},
      // Another device chose this name: its escape sequence (a window title) and bell stay off
      // the terminal, and so do controls in the daemon's own texts.
      {R"({"direct": "203.0.113.9\r", "exit_on": true,
           "exit_device": "nas\u001b]0;owned\u0007", "exit": "198.51.100.4"})",
       "own line:  203.0.113.9\xEF\xBF\xBD\n"
       "through nas\xEF\xBF\xBD]0;owned\xEF\xBF\xBD:  198.51.100.4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    f.Script(R"({"routes": {"GET /whereami": {"answer": )" + c.answer + "}}}");
    io.Clear();
    ASSERT_EQ(Msg(Command({"where-wego", "--config", f.dir, "positional", "ignored"})), "");
    EXPECT_EQ(io.Out(), c.out);
    EXPECT_EQ(io.Out().find('\x1b'), std::string::npos);
    EXPECT_EQ(io.Out().find('\x07'), std::string::npos);
  }
  // In the settings' language, read from the folder since the daemon is not asked for it.
  WriteText(f.dir + "/settings.json", R"({"language": "ko"})");
  f.Script(R"({"routes": {"GET /whereami": {"answer": {"direct_error": "x"}}}})");
  io.Clear();
  ASSERT_EQ(Msg(Command({"where-wego", "--config", f.dir})), "");
  EXPECT_EQ(io.Out(),
            "이 기계의 회선:  재지 못했습니다: x\n"
            "출구가 꺼져 있어 모든 트래픽이 이 기계의 회선으로 나갑니다\n");
  EXPECT_EQ(line("ko", "cli.where_through", "1.2.3.4", "", {{"device", "nas"}}),
            "nas 를 지나서:  1.2.3.4");
  EXPECT_EQ(line("xx", "cli.where_own", "1.2.3.4", ""), "own line:  1.2.3.4");
  EXPECT_EQ(line("en", "cli.nope", "1.2.3.4", ""), "cli.nope");
}

TEST(ClientCommandsTest, DeviceIDOfPrefersAnIdOverAnEqualName) {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  // A device named like another device's id, listed first.
  screen::Device trick;
  trick.device_id = "dev-trick";
  trick.name = "dev-nas";
  s.model.devices.insert(s.model.devices.begin(), trick);
  screen::Device twin;
  twin.device_id = "dev-twin";
  twin.name = "phone";
  s.model.devices.push_back(twin);
  fakedaemon::Fixture f(s);
  ASSERT_FALSE(f.err) << f.err.Message();
  struct Case {
    std::string text;
    std::string want;  // empty: an error
  };
  const std::vector<Case> cases = {
      {"dev-nas", "dev-nas"}, {"nas", "dev-nas"}, {"dev-trick", "dev-trick"},
      {"phone", "dev-phone"}, {"Phone", ""},      {"", ""},
      {"dev-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = deviceIDOf(bg(), f.Path(), c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Message(),
                "no device named " + base::Quote(c.text) + " in this account's directory");
    } else {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(*id, c.want);
    }
  }
  (void)f.daemon->Stop();
  auto gone = deviceIDOf(bg(), f.Path(), "nas");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ipc::ErrNotRunning));
}

TEST(ClientCommandsTest, ScreensStartOnlyWhenTheDaemonAnswers) {
  char tmpl[] = "/tmp/clientcmds_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  bool ran = false;
  base::Error err =
      runScreen("vpn", {"--config", dir},
                [&](const base::Context&, display::Screen&, doors::Daemon&, const std::string&) {
                  ran = true;
                  return base::Error();
                });
  EXPECT_EQ(Msg(err), "no daemon is answering on this socket (" + dir + "/run/daemon.sock)");
  EXPECT_FALSE(ran);
  fs::remove_all(dir);
}

// --- diag ------------------------------------------------------------------------------------

// A local socket whose every connection is handed to `serve` and closed after.
struct DoorServer : testserver::Server {
  DoorServer(std::string path, std::function<void(base::net::Conn&)> serve)
      : Server("unix", path, std::move(serve)) {}
};

// The machine's folders under a temporary root (diag takes no --config), a fake daemon on its
// default socket, and the doors "diag" and "speed" served by the serving side of the record
// exchange and of the speed test for the device nas. Commands run in a working folder of their
// own.
class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/diagcmd_XXXXXX";
    root_ = mkdtemp(tmpl);
    config::SetMachineRootForTesting(root_);
    fs::create_directories(root_ + "/work");
    fs::create_directories(root_ + "/nas");
    old_cwd_ = fs::current_path();
    fs::current_path(root_ + "/work");
  }
  void TearDown() override {
    daemon_.reset();
    servers_.clear();
    fs::current_path(old_cwd_);
    config::SetMachineRootForTesting("");
    fs::remove_all(root_);
  }

  // nas's recorder, on or off, with `records` records written by nas.
  void Nas(bool on, int records) {
    rec_ = diag::Recorder::New(
        root_ + "/nas", [] { return std::string("dev-nas"); }, true);
    for (int i = 0; i < records; ++i) {
      diag::Head h;
      h.peer = "dev-laptop";
      h.kind = std::string(diag::KindICE);
      ASSERT_FALSE(rec_.Write(h));
    }
    ASSERT_FALSE(rec_.SetOn(on));
  }
  void Start(std::function<void(base::net::Conn&)> diag_door) {
    const std::string diag_path = root_ + "/diag.sock";
    const std::string speed_path = root_ + "/speed.sock";
    servers_.push_back(std::make_unique<DoorServer>(diag_path, std::move(diag_door)));
    servers_.push_back(std::make_unique<DoorServer>(
        speed_path, [](base::net::Conn& c) { (void)diag::ServeProbe(c); }));
    fakedaemon::Options o;
    o.doors = {{"diag", diag_path}, {"speed", speed_path}};
    const std::string snap = root_ + "/status.json";
    fakedaemon::ReplaceFile(snap, *ipc::Marshal(fakedaemon::SampleSnapshot()));
    o.snapshot_file = snap;
    o.config_dir = root_ + "/cfg";
    auto d = fakedaemon::Daemon::Start(o);
    ASSERT_TRUE(d) << d.error().Message();
    daemon_ = *d;
    // The fake daemon serves a --config folder's socket; the machine's own socket leads there.
    auto socket = config::SocketPath("");
    ASSERT_TRUE(socket);
    fs::create_directories(fs::path(*socket).parent_path());
    fs::remove(*socket);
    fs::create_symlink(daemon_->SocketPath(), *socket);
  }
  void StartServingNas() {
    Start([rec = rec_](base::net::Conn& c) { (void)rec.Serve(c); });
  }
  std::vector<std::string> WorkFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ + "/work")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_;
  fs::path old_cwd_;
  diag::Recorder rec_;
  std::vector<std::unique_ptr<DoorServer>> servers_;
  std::shared_ptr<fakedaemon::Daemon> daemon_;
  Captured io_;
};

TEST_F(DiagTest, ArgumentsThatAreNoCommandGiveTheFullUsage) {
  const std::string usage =
      "usage: vantrel diag pull <device> [file] | probe <device> [down|up] [--json]";
  for (const Args& args : {Args{}, Args{"probe"}, Args{"pull"}, Args{"pull", "a", "b", "c"},
                           Args{"push", "nas"}, Args{"Pull", "nas"}}) {
    EXPECT_EQ(Msg(runDiag(bg(), args)), usage) << ::testing::PrintToString(args);
  }
  EXPECT_EQ(Msg(runDiag(bg(), {"probe", "nas", "down", "up"})),
            "usage: vantrel diag probe <device> [down|up] [--json]");
  EXPECT_EQ(Msg(runDiag(bg(), {"probe", "nas", "sideways"})),
            R"(direction "sideways": down or up)");
  EXPECT_EQ(Msg(runDiag(bg(), {"probe", "--json", "nas", "Down"})),
            R"(direction "Down": down or up)");
  EXPECT_THAT(WorkFiles(), IsEmpty());
}

TEST_F(DiagTest, PullWritesEveryRecordIntoANewFileOnly) {
  Nas(true, 3);
  StartServingNas();
  ASSERT_EQ(Msg(runDiag(bg(), {"pull", "nas"})), "");
  const std::vector<std::string> files = WorkFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0];
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(diag-nas-\d{8}-\d{4}\.jsonl)"))) << name;
  EXPECT_EQ(io_.Out(), "3 record(s) -> " + name + " (recording)\n");
  struct stat st {};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = ReadText(name);
  // The records as nas keeps them, one line each.
  EXPECT_EQ(first, ReadText(root_ + "/nas/diag.jsonl"));
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 3);

  // Again within the minute: the file exists, so the pull fails and leaves it.
  io_.Clear();
  base::Error again = runDiag(bg(), {"pull", "nas"});
  if (WorkFiles().size() == 1) {
    EXPECT_THAT(Msg(again), HasSubstr("File exists"));
    EXPECT_EQ(ReadText(name), first);
    EXPECT_EQ(io_.Out(), "");
  }  // else the minute turned between the two pulls

  // A file named by the caller, and a device the daemon does not know, asked as typed.
  io_.Clear();
  ASSERT_EQ(Msg(runDiag(bg(), {"pull", "dev-unlisted", "mine.jsonl"})), "");
  EXPECT_EQ(io_.Out(), "3 record(s) -> mine.jsonl (recording)\n");
  ASSERT_EQ(Msg(runDiag(bg(), {"pull", "nas", root_ + "/work/mine.jsonl"})).find("open "), 0u);
}

TEST_F(DiagTest, PullOfNothingLeavesNoFile) {
  struct Case {
    bool on;
    std::string out;
  };
  for (const Case& c : {Case{false,
                             "no records: that device is not recording (settings "
                             "diag_record)\n"},
                        Case{true, "no records yet\n"}}) {
    Nas(c.on, 0);
    StartServingNas();
    io_.Clear();
    ASSERT_EQ(Msg(runDiag(bg(), {"pull", "nas", "out.jsonl"})), "");
    EXPECT_EQ(io_.Out(), c.out);
    EXPECT_THAT(WorkFiles(), IsEmpty());
    daemon_.reset();
    servers_.clear();
  }
  // Records that stopped: a partial count says "not recording now".
  Nas(false, 2);
  StartServingNas();
  io_.Clear();
  ASSERT_EQ(Msg(runDiag(bg(), {"pull", "nas", "out.jsonl"})), "");
  EXPECT_EQ(io_.Out(), "2 record(s) -> out.jsonl (not recording now)\n");
}

TEST_F(DiagTest, ASilentFarSideIsOlderThanTheDoorAndLeavesNoFile) {
  // It takes the ask and ends the stream without a word.
  Start([](base::net::Conn& c) {
    std::string ask;
    char buf[256];
    while (ask.find('\n') == std::string::npos) {
      auto n = c.Read(buf, sizeof buf);
      if (!n) return;
      ask.append(buf, *n);
    }
  });
  base::Error err = runDiag(bg(), {"pull", "nas"});
  EXPECT_TRUE(base::Is(err, diag::ErrNoAnswer)) << Msg(err);
  EXPECT_EQ(Msg(err),
            "diag: the other device did not answer - that device's vantrel is older than this "
            "door");
  EXPECT_THAT(WorkFiles(), IsEmpty());
  EXPECT_EQ(io_.Out(), "");

  // A refused door keeps the daemon's wording, and no file stays either.
  ASSERT_FALSE(daemon_->SetScript(R"({"doors": {"diag": "not-offered"}})"));
  err = runDiag(bg(), {"pull", "nas"});
  EXPECT_TRUE(base::Is(err, proxy::ErrDoorNotOffered)) << Msg(err);
  EXPECT_THAT(WorkFiles(), IsEmpty());

  // No daemon: the socket client's own words, not the people's sentence.
  daemon_.reset();
  err = runDiag(bg(), {"pull", "nas"});
  EXPECT_TRUE(base::Is(err, ipc::ErrNotRunning)) << Msg(err);
  EXPECT_THAT(Msg(err), HasSubstr("no daemon is listening"));
  EXPECT_THAT(WorkFiles(), IsEmpty());
}

TEST_F(DiagTest, ProbeMeasuresDownThenUp) {
  Nas(true, 0);
  StartServingNas();
  ASSERT_EQ(Msg(runDiag(bg(), {"probe", "nas"})), "");
  std::vector<std::string> lines;
  std::istringstream text(io_.Out());
  for (std::string l; std::getline(text, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << io_.Out();
  const std::string number = R"((>= |~ )?\d+\.\d Mbps  \d+\.\d s  \d+\.\d MB)";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(down \(that device -> here\)  )" + number)))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(up   \(here -> that device\)  )" + number)))
      << lines[1];

  io_.Clear();
  ASSERT_EQ(Msg(runDiag(bg(), {"probe", "--json", "nas", "up"})), "");
  ASSERT_EQ(Msg(runDiag(bg(), {"probe", "nas", "--json"})), "");
  std::istringstream json_text(io_.Out());
  std::vector<std::string> dirs;
  for (std::string l; std::getline(json_text, l);) {
    SCOPED_TRACE(l);
    auto doc = base::json::Parse(l);
    ASSERT_TRUE(doc);
    for (const char* key : {"dir", "rate", "capped", "ms", "bytes", "slot_ms", "shape"}) {
      EXPECT_TRUE(doc->contains(key)) << key;
    }
    EXPECT_EQ((*doc)["slot_ms"].get<int64_t>(), 250);
    dirs.push_back((*doc)["dir"].get<std::string>());
  }
  EXPECT_EQ(dirs, (std::vector<std::string>{"up", "down", "up"}));

  // A far side without the speed test.
  ASSERT_FALSE(daemon_->SetScript(R"({"doors": {"speed": "not-offered"}})"));
  EXPECT_THAT(Msg(runDiag(bg(), {"probe", "nas", "up"})),
              ::testing::StartsWith("up: that device does not offer this"));
}

}  // namespace
}  // namespace vantrel::daemoncmd
