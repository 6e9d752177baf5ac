// Start-up against the development control server run as its own program: registration with a
// stored token, the control socket asked with curl, a second start that finds the device again,
// a server that cannot be reached, a rejected token, sign-in at start on a terminal, on the
// login door and through the app, the closers, the run directories, the
// change feed and the serve loop's wait and teardown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/eventually_test.h"
#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/app/curl_test.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/settings/settings.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/plumbing/names.h"

namespace vantrel::app {

// Reaches into the daemon for what only the wiring sees.
struct DaemonTestAccess {
  static std::shared_ptr<view::View> View(const Daemon& d) { return d.view_; }
  static size_t Sinks(const Daemon& d) { return d.sinks_; }
  static size_t Watchers(const Daemon& d) { return d.watch_->Len(); }
};

namespace {

namespace fs = std::filesystem;
using base::testwait::Eventually;
using testing::Curl;

// A daemon's log, kept in memory at debug level (the closers say what they close there).
struct Log {
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  base::Logger logger{"daemon", sink, base::LogLevel::kDebug};
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) out.push_back(l.message);
    return out;
  }
  bool Has(std::string_view text) const {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The lines that begin with prefix, in order.
  std::vector<std::string> Starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  std::string Dump() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }
};

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(VANTREL_CONTROL_BIN, X_OK) != 0) {
      GTEST_SKIP() << "vantrel-control is not built (" << VANTREL_CONTROL_BIN << ")";
    }
    if (getenv("VANTREL_SERVER_URL") != nullptr) {
      GTEST_SKIP() << "VANTREL_SERVER_URL is set in this environment";
    }
    std::string tmpl = ::testing::TempDir() + "wire-XXXXXX";
    tmp_ = mkdtemp(tmpl.data());
    root_ = tmp_ + "/root";
    for (const char* d : {"/etc/vantrel", "/run", "/var/lib"}) fs::create_directories(root_ + d);
    config::SetMachineRootForTesting(root_);
    cfg_ = tmp_ + "/cfg";
    fs::create_directory(cfg_);
    fs::permissions(cfg_, fs::perms::owner_all);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }
  void TearDown() override {
    if (cancel_) cancel_();
    config::SetMachineRootForTesting("");
    server_.Kill();
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  // Starts vantrel-control and points the env file at it.
  std::string StartServer() {
    EXPECT_TRUE(
        server_.Start({VANTREL_CONTROL_BIN, "--data", tmp_ + "/data", "--listen", "127.0.0.1:0",
                       "--signup", "--password-cost", "1000", "--log-level", "warn"}));
    while (auto line = server_.ReadLine(std::chrono::seconds(30))) {
      if (line->starts_with("listening on ")) {
        url_ = line->substr(13);
        WriteEnv(url_);
        return url_;
      }
    }
    ADD_FAILURE() << "vantrel-control did not start";
    return "";
  }
  // An address where nothing listens.
  void PointAtNothing() {
    auto ln = base::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln);
    const std::string addr = (*ln)->LocalAddr().String();
    (void)(*ln)->Close();
    url_ = "http://" + addr;
    WriteEnv(url_);
  }
  void WriteEnv(const std::string& url) {
    std::ofstream(root_ + "/etc/vantrel/vantrel.env")
        << "VANTREL_SERVER_URL=" << url << "\nVANTREL_STUN_URL=stun:127.0.0.1:3478\n"
        << "VANTREL_SHARE_HOME=/srv/shared\n";
  }

  // A new account made through the server's own sign-up route, and its token.
  std::string SignUp(const std::string& email) {
    base::http::Client http;
    base::http::Request req;
    req.method = "POST";
    req.url = *base::http::URL::Parse(url_ + "/v1/signup");
    req.body = R"({"email":")" + email + R"(","password":"correct horse battery"})";
    req.header.Set("Content-Type", "application/json");
    auto resp = http.Do(std::move(req));
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return "";
    EXPECT_EQ(resp->status, 201);
    client::Client c(url_);
    auto token = c.Login(base::Background(), email, "correct horse battery", "laptop");
    EXPECT_TRUE(token) << token.error().Message();
    return token.value_or("");
  }
  std::unique_ptr<client::Client> As(const std::string& token) {
    auto c = std::make_unique<client::Client>(url_);
    c->token = [token] { return token; };
    return c;
  }

  Options Opts(bool local_api, std::string config_dir = "") {
    Options o;
    o.ConfigDir = config_dir.empty() ? cfg_ : config_dir;
    o.Name = "desk";
    o.LocalAPI = local_api;
    return o;
  }
  std::string Socket(const std::string& dir) { return dir + "/run/daemon.sock"; }

  // A daemon started from a stored token and device id, with no server to reach.
  std::shared_ptr<Daemon> Offline(const std::string& device_id, const Log& log) {
    PointAtNothing();
    state::State st;
    st.token = "stored-token";
    st.device_id = device_id;
    EXPECT_FALSE(state::Save(cfg_, st));
    auto made = Wire(ctx_, log.logger, Opts(false));
    EXPECT_TRUE(made) << made.error().Message() << "\n" << log.Dump();
    return made.value_or(nullptr);
  }

  std::string tmp_, root_, cfg_, url_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::http::testing::Peer server_;
};

base::Result<ipc::Snapshot> Status(const std::string& socket) {
  auto a = Curl("http://d/status", {"--unix-socket", socket});
  if (a.status != 200) {
    return base::Fail(base::Errorf("status %d: %s", a.status, a.body));
  }
  return ipc::ParseSnapshot(a.body);
}

mode_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(WireTest, RegistersWithAStoredTokenAndFindsItselfAgain) {
  StartServer();
  const std::string token = SignUp("ada@example.com");
  ASSERT_FALSE(token.empty());
  // A sign-in made outside the daemon: a token and the name chosen there, nothing else.
  state::State st;
  st.token = token;
  st.name = "laptop";
  ASSERT_FALSE(state::Save(cfg_, st));

  Log log;
  auto d = Wire(ctx_, log.logger, Opts(true));
  ASSERT_TRUE(d) << d.error().Message() << "\n" << log.Dump();
  const std::string id = (*d)->DeviceID();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(log.Has("registered as \"laptop\", the name chosen at login")) << log.Dump();
  EXPECT_TRUE(log.Has("registered as device " + id + " (LINUX)"));
  EXPECT_TRUE(
      log.Has("this daemon belongs to ada@example.com (asked the server; the state file "
              "had no address)"));
  auto saved = state::Load(cfg_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state.device_id, id);
  EXPECT_EQ(saved->state.name, "");
  EXPECT_EQ(saved->state.email, "ada@example.com");
  EXPECT_EQ(saved->state.token, token);

  // The control socket, asked as any local program asks it.
  EXPECT_EQ(Mode(cfg_ + "/run"), 0700u);
  EXPECT_EQ(Mode(Socket(cfg_)), 0660u);
  auto snap = Status(Socket(cfg_));
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->language, "en");
  EXPECT_EQ(snap->share_home, "/srv/shared");
  EXPECT_EQ(snap->diag_record, std::optional<bool>(false));
  ASSERT_EQ(snap->model.devices.size(), 1u);
  EXPECT_EQ(snap->model.devices[0].device_id, id);
  EXPECT_EQ(snap->model.devices[0].name, "laptop");
  EXPECT_TRUE(snap->model.devices[0].self);
  // Files are offered unless the settings say otherwise.
  const std::vector<std::string> words = {"FILES", "NARROW", "WHY"};
  EXPECT_EQ(snap->model.devices[0].capabilities, words);
  const std::string ui = (*d)->UIURL();
  EXPECT_TRUE(ui.starts_with("http://127.0.0.1:")) << ui;
  auto ui_answer = Curl("http://d/ui", {"--unix-socket", Socket(cfg_)});
  EXPECT_EQ(ui_answer.body, R"({"url":")" + ui + "\"}\n");
  EXPECT_EQ(DaemonTestAccess::Sinks(**d), 8u);
  // The offers as the control socket reads them, and the serving side's exit question: no exit
  // offered, so exit targets are refused. No proxy is bound before Serve.
  EXPECT_EQ(snap->offers_files, std::optional<bool>(true));
  EXPECT_FALSE(snap->offers_exit);
  EXPECT_EQ(snap->proxy_address, "");
  EXPECT_TRUE(snap->offer_users.empty());
  ASSERT_TRUE((*d)->Conns->OffersExit);
  EXPECT_FALSE((*d)->Conns->OffersExit());

  // Neither the session token nor the web API's reaches the log.
  const std::string web_token = ui.substr(ui.find("token=") + 6);
  ASSERT_EQ(web_token.size(), 64u);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(web_token), std::string::npos) << line;
  }

  // The web API's speed test is the daemon's, which checks the direction before anything else.
  auto probe = Curl(ui.substr(0, ui.find("/?token=")) + "/v1/diag/probe",
                    {"-X", "POST", "-H", "Authorization: Bearer " + web_token, "-H",
                     "Content-Type: application/json", "-d", R"({"peer":"x","dir":"sideways"})"});
  EXPECT_EQ(probe.status, 502) << probe.body;
  EXPECT_NE(probe.body.find(R"(direction "sideways": down or up)"), std::string::npos)
      << probe.body;

  (*d)->Close();
  EXPECT_EQ(Curl("http://d/status", {"--unix-socket", Socket(cfg_)}).status, 0);

  // The server now holds the same words in another order and an older version: the next start
  // finds the device by its fingerprint and sets both again.
  auto c = As(token);
  ASSERT_FALSE(c->SetCapabilities(base::Background(), id, {"NARROW", "FILES", "WHY"}));
  ASSERT_FALSE(c->SetVersion(base::Background(), id, "0.0.1"));
  Log again;
  auto d2 = Wire(ctx_, again.logger, Opts(false));
  ASSERT_TRUE(d2) << d2.error().Message() << "\n" << again.Dump();
  EXPECT_EQ((*d2)->DeviceID(), id);
  EXPECT_TRUE(again.Has("capabilities updated to [FILES NARROW WHY]")) << again.Dump();
  EXPECT_TRUE(again.Has(base::Sprintf("version updated to %q", config::kVersion)));
  EXPECT_FALSE(again.Has("registered as \""));
  EXPECT_TRUE(again.Has("registered as device " + id + " (LINUX)"));
  auto listed = c->ListDevices(base::Background());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().capabilities, words);
  EXPECT_EQ(listed->front().version, config::kVersion);
  (*d2)->Close();

  // Words already in order are left alone.
  Log third;
  auto d3 = Wire(ctx_, third.logger, Opts(false));
  ASSERT_TRUE(d3) << d3.error().Message();
  EXPECT_FALSE(third.Has("capabilities updated"));
  EXPECT_FALSE(third.Has("version updated"));
  (*d3)->Close();

  // With the exit offered, the serving side's exit question and the status say so.
  ASSERT_FALSE(settings::Write(cfg_, "offer_exit", "yes"));
  Log fourth;
  auto d4 = Wire(ctx_, fourth.logger, Opts(false));
  ASSERT_TRUE(d4) << d4.error().Message();
  EXPECT_TRUE((*d4)->Conns->OffersExit());
  auto snap4 = Status(Socket(cfg_));
  ASSERT_TRUE(snap4) << snap4.error().Message();
  EXPECT_TRUE(snap4->offers_exit);
  (*d4)->Close();
}

TEST_F(WireTest, AnUnreachableServerStartsFromTheStoredState) {
  PointAtNothing();
  state::State st;
  st.token = "stored-token";
  st.device_id = "dev-1";
  st.name = "laptop";
  ASSERT_FALSE(state::Save(cfg_, st));
  // The files door is kept for local_user: the user this test runs as.
  std::ofstream(cfg_ + "/settings.json")
      << R"({"activity_attempts": 0, "local_user": ")" << getpwuid(geteuid())->pw_name << R"("})";

  Log log;
  std::atomic<int> stops{0};
  Options o = Opts(false);
  o.Stop = [&] { ++stops; };
  auto d = Wire(ctx_, log.logger, o);
  ASSERT_TRUE(d) << d.error().Message() << "\n" << log.Dump();
  EXPECT_EQ((*d)->DeviceID(), "dev-1");
  auto reached = log.Starting("could not reach the directory (");
  ASSERT_EQ(reached.size(), 1u) << log.Dump();
  EXPECT_TRUE(reached[0].ends_with("); starting from stored state as dev-1")) << reached[0];
  EXPECT_TRUE(log.Has("could not ask which account this is ("));
  EXPECT_TRUE(log.Has("registered as device dev-1 (LINUX)"));
  // The name chosen at login waits for a start at which the directory answers.
  EXPECT_EQ(state::Load(cfg_)->state, st);

  // Without the web API: no UI address and seven sinks.
  EXPECT_EQ((*d)->UIURL(), "");
  EXPECT_EQ(DaemonTestAccess::Sinks(**d), 7u);
  EXPECT_EQ(Curl("http://d/ui", {"--unix-socket", Socket(cfg_)}).body, "{\"url\":\"\"}\n");
  // A directory that cannot be read makes the status unavailable, not wrong.
  auto status = Curl("http://d/status", {"--unix-socket", Socket(cfg_)});
  EXPECT_EQ(status.status, 503);
  EXPECT_TRUE(status.body.starts_with("directory unavailable: ")) << status.body;

  // activity_attempts 0 is noted and one attempt per peer is kept.
  EXPECT_EQ(log.Starting("! setting activity_attempts: 0").size(), 1u) << log.Dump();
  for (int i = 0; i < 3; ++i) {
    event::Event e;
    e.kind = "attempt.started";
    e.peer_id = "peer-1";
    (*d)->Events(e);
  }
  EXPECT_EQ(DaemonTestAccess::View(**d)->Peers()["peer-1"].attempts.size(), 1u);
  // The stop request reaches the front's stop function.
  EXPECT_EQ(Curl("http://d/stop", {"--unix-socket", Socket(cfg_), "-X", "POST"}).status, 204);
  EXPECT_TRUE(Eventually([&] { return stops == 1; }));
  // A door server registers through the socket, as the user the socket reports.
  const std::string door = tmp_ + "/files.sock";
  auto door_ln = base::net::Listen("unix", door);
  ASSERT_TRUE(door_ln) << door_ln.error().Message();
  const std::string body = R"({"door":"files","address":")" + door + R"(","user":"ada"})";
  EXPECT_EQ(Curl("http://d/session-server", {"--unix-socket", Socket(cfg_), "-X", "POST", "-H",
                                             "Content-Type: application/json", "-d", body})
                .status,
            204);
  EXPECT_TRUE(log.Has("door server registered: door=files user=ada socket=" + door)) << log.Dump();
  EXPECT_EQ(Curl("http://d/session-server", {"--unix-socket", Socket(cfg_), "-X", "POST", "-d",
                                             R"({"door":"nope","address":"/x","user":"a"})"})
                .status,
            404);
  EXPECT_EQ(log.Starting("! a door server could not register: ").size(), 1u) << log.Dump();
  (void)(*door_ln)->Close();
  // The client's retries on a fresh connection reach the log through the fan-out.
  (*d)->API->on_stale_retry("/v1/devices");
  EXPECT_TRUE(
      log.Has("the server did not answer /v1/devices in time; trying again on a fresh "
              "connection"));
  (*d)->Close();

  // Without a stored device id there is nothing to start from: Wire fails, and every closer it
  // collected (the web API's here) has run.
  const std::string other = tmp_ + "/other";
  fs::create_directory(other);
  state::State bare;
  bare.token = "stored-token";
  ASSERT_FALSE(state::Save(other, bare));
  Log failed;
  auto none = Wire(ctx_, failed.logger, Opts(true, other));
  ASSERT_FALSE(none);
  EXPECT_FALSE(failed.Has("no stored token")) << failed.Dump();
  EXPECT_EQ(failed.Starting("closing "), std::vector<std::string>{"closing web api"});
  EXPECT_FALSE(fs::exists(Socket(other)));
}

// The resolver-file stand-in keeps its rules and the servers it recorded in the state directory
// of the daemon being wired (--config here), not in the machine's.
TEST_F(WireTest, TheNameRulesLiveInTheStateDirectory) {
  fs::create_directories(cfg_ + "/names");
  std::ofstream(cfg_ + "/names/ServersOutside") << "192.0.2.53\n";
  Log log;
  std::shared_ptr<Daemon> d = Offline("dev-1", log);
  ASSERT_NE(d, nullptr);
  std::shared_ptr<plumbing::NameRules> rules = plumbing::NameRulesInUse();
  if (rules->Kind() != "resolver file") {
    d->Close();
    GTEST_SKIP() << "this machine's names are kept by " << rules->Kind();
  }
  EXPECT_EQ(rules->ServersOutside(),
            std::vector<base::net::IP>{*base::net::IP::Parse("192.0.2.53")});
  d->Close();
}

// A rejected token is forgotten with the device id kept, and the daemon waits for a sign-in
// until its context ends, which ends start-up with the context's error.
TEST_F(WireTest, ARejectedTokenIsForgottenAndTheDeviceIdKept) {
  StartServer();
  state::State st;
  st.token = "not-a-token-of-this-server";
  st.device_id = "dev-old";
  st.email = "old@example.com";
  ASSERT_FALSE(state::Save(cfg_, st));
  Log log;
  auto [wctx, wcancel] = base::WithCancel(ctx_);
  std::optional<base::Result<std::shared_ptr<Daemon>>> d;
  base::TaskHandle wiring =
      base::Go("wire", [&, wctx = wctx] { d = Wire(wctx, log.logger, Opts(true)); });
  ASSERT_TRUE(Eventually([&] {
    return log.Has("no stored token; waiting for a login through the app");
  })) << log.Dump();
  EXPECT_TRUE(log.Has("the stored token was rejected; logging in again")) << log.Dump();
  auto kept = state::Load(cfg_);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->has_token);
  state::State want;
  want.device_id = "dev-old";
  EXPECT_EQ(kept->state, want);
  // The door shows the machine as registered before, so it suggests no name.
  auto snap = Status(Socket(cfg_));
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->model.auth, "out");
  EXPECT_TRUE(snap->model.registered);
  EXPECT_EQ(snap->model.suggested_name, "");
  ASSERT_EQ(snap->model.devices.size(), 1u);
  EXPECT_EQ(snap->model.devices[0].device_id, "dev-old");

  wcancel();
  wiring.Join();
  ASSERT_TRUE(d && !*d);
  EXPECT_TRUE(base::Is(d->error(), base::kCanceled)) << d->error().Message();
  EXPECT_EQ(log.Starting("closing "), std::vector<std::string>{"closing web api"});
  // The door went with the wait.
  EXPECT_FALSE(fs::exists(Socket(cfg_)));
}

// What a program wrote to a pseudo-terminal, read from its master side.
class Terminal {
 public:
  Terminal() {
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    SetTerminalForTesting(slave_, slave_);
  }
  ~Terminal() {
    SetTerminalForTesting(STDIN_FILENO, STDOUT_FILENO);
    close(master_);
    close(slave_);
  }
  // Reads until `want` shows after what earlier waits took; false after 20 s.
  bool Await(std::string_view want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      const size_t at = seen_.find(want, from_);
      if (at != std::string::npos) {
        from_ = at + want.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) seen_.append(buf, static_cast<size_t>(n));
    }
  }
  void Type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  const std::string& Seen() const { return seen_; }

 private:
  int master_ = -1, slave_ = -1;
  std::string seen_;
  size_t from_ = 0;
};

// Without the web API and with a terminal, the daemon asks there: three tries while the server
// refuses, the password masked.
TEST_F(WireTest, TheTerminalSignIn) {
  StartServer();
  ASSERT_FALSE(SignUp("tom@example.com").empty());
  ASSERT_FALSE(SignUp("tess@example.com").empty());
  struct Try {
    std::string email;
    std::vector<std::string> passwords;
    bool signs_in;
  };
  const Try tries[] = {
      {"tom@example.com", {"nope-one", "nope-two", "nope-six"}, false},
      {"tess@example.com", {"nope-one", "nope-two", "correct horse battery"}, true},
  };
  for (const Try& t : tries) {
    SCOPED_TRACE(t.email);
    Terminal term;
    Log log;
    std::optional<base::Result<std::shared_ptr<Daemon>>> d;
    base::TaskHandle wiring = base::Go("wire", [&] { d = Wire(ctx_, log.logger, Opts(false)); });
    ASSERT_TRUE(term.Await("email: ")) << term.Seen();
    term.Type(t.email + "\n");
    for (size_t i = 0; i < t.passwords.size(); ++i) {
      if (i > 0) {
        ASSERT_TRUE(term.Await(base::Sprintf("(%d %s left)", 3 - i, i == 2 ? "try" : "tries")))
            << term.Seen();
        ASSERT_TRUE(term.Await("email [" + t.email + "]: ")) << term.Seen();
        term.Type("\n");
      }
      ASSERT_TRUE(term.Await("password: ")) << term.Seen();
      term.Type(t.passwords[i] + "\r");
      ASSERT_TRUE(term.Await(std::string(t.passwords[i].size(), '*'))) << term.Seen();
    }
    wiring.Join();
    for (const std::string& p : t.passwords) {
      EXPECT_EQ(term.Seen().find(p), std::string::npos) << "the password showed";
      for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(p), std::string::npos);
    }
    EXPECT_TRUE(log.Has("no stored token; logging in on this terminal")) << log.Dump();
    auto stored = state::Load(cfg_);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(d);
    if (!t.signs_in) {
      ASSERT_FALSE(*d);
      EXPECT_TRUE(base::Is(d->error(), client::ErrUnauthorized)) << d->error().Message();
      EXPECT_FALSE(stored->has_token);
      continue;
    }
    ASSERT_TRUE(*d) << d->error().Message() << "\n" << log.Dump();
    EXPECT_TRUE(log.Has("login complete; token stored and this device registered"));
    EXPECT_TRUE(stored->has_token);
    EXPECT_EQ(stored->state.email, "tess@example.com");
    EXPECT_EQ(stored->state.device_id, (**d)->DeviceID());
    auto listed = As(stored->state.token)->ListDevices(base::Background());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, "desk");
    (**d)->Close();
  }
}

// Without the web API and without a terminal (a service), the door and Google are the ways in.
TEST_F(WireTest, WithoutATerminalTheDoorSignsIn) {
  StartServer();
  ASSERT_FALSE(SignUp("dora@example.com").empty());
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  SetTerminalForTesting(p[0], p[1]);
  Log log;
  std::optional<base::Result<std::shared_ptr<Daemon>>> d;
  base::TaskHandle wiring = base::Go("wire", [&] { d = Wire(ctx_, log.logger, Opts(false)); });
  ASSERT_TRUE(Eventually([&] {
    return log.Has(
        "no stored token; waiting for a login — run 'vantrel config' (or 'sudo vantrel login')");
  })) << log.Dump();
  // Without the web API the door has no app address to give.
  EXPECT_EQ(Curl("http://d/ui", {"--unix-socket", Socket(cfg_)}).status, 404);
  auto signin = Curl("http://d/login",
                     {"--unix-socket", Socket(cfg_), "-X", "POST", "-d",
                      R"({"email":"dora@example.com","password":"correct horse battery"})"});
  EXPECT_EQ(signin.status, 204) << signin.body;
  wiring.Join();
  SetTerminalForTesting(STDIN_FILENO, STDOUT_FILENO);
  close(p[0]);
  close(p[1]);
  ASSERT_TRUE(d && *d) << (d ? d->error().Message() : "") << "\n" << log.Dump();
  EXPECT_TRUE(log.Has("login complete; token stored and this device registered"));
  auto snap = Status(Socket(cfg_));
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->model.devices.size(), 1u);
  EXPECT_EQ(snap->model.self_id, (**d)->DeviceID());
  (**d)->Close();
}

// A door that cannot be served is said in the log, and the app still signs the device in.
TEST_F(WireTest, WithoutTheDoorTheAppSignsIn) {
  StartServer();
  ASSERT_FALSE(SignUp("ada@example.com").empty());
  fs::create_directory(cfg_ + "/run");
  chmod((cfg_ + "/run").c_str(), 0777);
  Log log;
  std::mutex mu;
  std::string ui;
  Options o = Opts(true);
  o.OnLoginNeeded = [&](const std::string& url) {
    std::lock_guard lk(mu);
    ui = url;
  };
  std::optional<base::Result<std::shared_ptr<Daemon>>> d;
  base::TaskHandle wiring = base::Go("wire", [&] { d = Wire(ctx_, log.logger, o); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !ui.empty();
  }));
  EXPECT_EQ(log.Starting("! login door unavailable, so nothing will say a login is needed: run "
                         "directory ")
                .size(),
            1u)
      << log.Dump();
  std::string url;
  {
    std::lock_guard lk(mu);
    url = ui;
  }
  const size_t at = url.find("/?token=");
  ASSERT_NE(at, std::string::npos) << url;
  const std::string token = url.substr(at + 8);
  // The app's address, token and all, reached the front end and not the log.
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(token), std::string::npos);
  auto answer = Curl(
      url.substr(0, at) + "/v1/login",
      {"-X", "POST", "-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json",
       "-d", R"({"email":"ada@example.com","password":"correct horse battery","name":"app"})"});
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "{\"result\":\"ok\"}\n");
  wiring.Join();
  ASSERT_TRUE(d && *d) << (d ? d->error().Message() : "") << "\n" << log.Dump();
  auto stored = state::Load(cfg_);
  ASSERT_TRUE(stored);
  auto listed = As(stored->state.token)->ListDevices(base::Background());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "app");
  (**d)->Close();
}

TEST_F(WireTest, NoStopRouteWithoutTheFrontsStop) {
  Log log;
  std::shared_ptr<Daemon> d = Offline("dev-5", log);
  ASSERT_TRUE(d);
  EXPECT_EQ(Curl("http://d/stop", {"--unix-socket", Socket(cfg_), "-X", "POST"}).status, 404);
  d->Close();
}

// A second daemon on the same run directory leaves the first one's socket alone and runs
// without one; each Close runs its own closers, last first.
TEST_F(WireTest, ASecondDaemonOnTheSameRunDirectory) {
  StartServer();
  state::State st;
  st.token = SignUp("bo@example.com");
  ASSERT_FALSE(state::Save(cfg_, st));
  Log first_log, second_log;
  auto first = Wire(ctx_, first_log.logger, Opts(true));
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Wire(ctx_, second_log.logger, Opts(true));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(
      second_log.Has("! status socket unavailable: another daemon is serving this "
                     "control socket: " +
                     Socket(cfg_)))
      << second_log.Dump();
  auto snap = Status(Socket(cfg_));
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->model.devices.size(), 1u);

  (*second)->Close();
  EXPECT_EQ(second_log.Starting("closing "),
            (std::vector<std::string>{"closing signaling", "closing tunnels", "closing web api"}));
  EXPECT_TRUE(Status(Socket(cfg_))) << "the first daemon stopped answering";
  (*first)->Close();
  (*first)->Close();
  EXPECT_EQ(first_log.Starting("closing "),
            (std::vector<std::string>{"closing signaling", "closing control socket",
                                      "closing tunnels", "closing web api"}));
  EXPECT_FALSE(fs::exists(Socket(cfg_)));
}

// Without --config the daemon uses the machine's directories, here under a test root.
TEST_F(WireTest, TheMachineRunDirectory) {
  PointAtNothing();
  state::State st;
  st.token = "stored-token";
  st.device_id = "dev-2";
  const std::string state_dir = root_ + "/var/lib/vantrel";
  fs::create_directory(state_dir);
  ASSERT_FALSE(state::Save(state_dir, st));
  Log log;
  Options o = Opts(false);
  o.ConfigDir = "";
  auto d = Wire(ctx_, log.logger, o);
  ASSERT_TRUE(d) << d.error().Message() << "\n" << log.Dump();
  const std::string run = root_ + "/run/vantrel";
  EXPECT_EQ((*d)->SocketPath(), run + "/daemon.sock");
  EXPECT_EQ(Mode(run), 0750u);
  struct stat st_run {
  }, st_sock{};
  ASSERT_EQ(stat(run.c_str(), &st_run), 0);
  ASSERT_EQ(stat((run + "/daemon.sock").c_str(), &st_sock), 0);
  EXPECT_EQ(st_run.st_uid, geteuid());
  EXPECT_EQ(st_run.st_gid, runGroup().value_or(getegid()));
  EXPECT_EQ(st_sock.st_gid, runGroup().value_or(getegid()));
  EXPECT_EQ(st_sock.st_mode & 07777, 0660u);
  EXPECT_EQ(Curl("http://d/status", {"--unix-socket", run + "/daemon.sock"}).status, 503);
  (*d)->Close();

  // With the run group, the directory and the socket are handed to it.
  if (geteuid() == 0) {
    SetRunGroupForTesting([] { return std::optional<gid_t>(65534); });
    Log grouped;
    auto dg = Wire(ctx_, grouped.logger, o);
    SetRunGroupForTesting(nullptr);
    ASSERT_TRUE(dg) << dg.error().Message();
    ASSERT_EQ(stat(run.c_str(), &st_run), 0);
    ASSERT_EQ(stat((run + "/daemon.sock").c_str(), &st_sock), 0);
    EXPECT_EQ(st_run.st_gid, 65534u);
    EXPECT_EQ(st_run.st_mode & 07777, 0750u);
    EXPECT_EQ(st_sock.st_gid, 65534u);
    EXPECT_EQ(st_sock.st_mode & 07777, 0660u);
    EXPECT_EQ(Curl("http://d/status", {"--unix-socket", run + "/daemon.sock"}).status, 503);
    (*dg)->Close();
  }

  // A run directory everyone may write is refused: the daemon runs on without its socket.
  fs::remove_all(run);
  fs::create_directory(run);
  chmod(run.c_str(), 0777);
  Log refused;
  auto d2 = Wire(ctx_, refused.logger, o);
  ASSERT_TRUE(d2) << d2.error().Message();
  EXPECT_TRUE(refused.Has("! status socket unavailable: run directory " + run +
                          " is writable by every user; refusing to use it"))
      << refused.Dump();
  EXPECT_FALSE(fs::exists(run + "/daemon.sock"));
  (*d2)->Close();
}

TEST_F(WireTest, TheChangeFeed) {
  Log log;
  std::shared_ptr<Daemon> d = Offline("dev-3", log);
  ASSERT_TRUE(d);

  // Three changes before a read are one wake; a cancelled subscriber gets no more, and its
  // queue stays open.
  ipc::Subscription sub = d->Subscribe();
  for (int i = 0; i < 3; ++i) d->Changed();
  EXPECT_EQ(sub.wakes->TryRecv(), true);
  EXPECT_EQ(sub.wakes->TryRecv(), std::nullopt);
  // Every event wakes the feed too.
  event::Event opened;
  opened.kind = "tunnel.opened";
  d->Events(opened);
  EXPECT_EQ(sub.wakes->TryRecv(), true);
  sub.cancel();
  d->Changed();
  EXPECT_EQ(sub.wakes->Len(), 0u);
  EXPECT_FALSE(sub.wakes->Closed());

  // GET /watch: one line per wake while the client stays; its subscription ends with it.
  auto conn = base::net::Dial(base::Background(), "unix", Socket(cfg_));
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_FALSE((*conn)->Write("GET /watch HTTP/1.1\r\nHost: d\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return DaemonTestAccess::Watchers(*d) == 1; }));
  d->Changed();
  std::string got;
  char buf[512];
  (void)(*conn)->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(20));
  // The head, then the wake's line as one chunk.
  auto woke = [&] {
    const size_t head = got.find("\r\n\r\n");
    return head != std::string::npos && got.find("1\r\n\n\r\n", head + 4) != std::string::npos;
  };
  while (!woke()) {
    auto n = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << got;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  (void)(*conn)->Close();
  EXPECT_TRUE(Eventually([&] { return DaemonTestAccess::Watchers(*d) == 0; }));
  d->Close();
}

TEST_F(WireTest, ServeWaitsThenTearsDownInTimedSteps) {
  Log log;
  std::shared_ptr<Daemon> d = Offline("dev-4", log);
  ASSERT_TRUE(d);
  const std::regex stop_line(R"(stop: [\d.]+m?s \(exit [\d.]+m?s · resolver [\d.]+m?s\))");

  // Cancelling the context is no error, and the teardown reports its steps.
  auto [sctx, scancel] = base::WithCancel(base::Background());
  base::Error result = base::NewError("not returned");
  base::TaskHandle serving = base::Go("serve", [&, sctx = sctx] { result = d->Serve(sctx); });
  scancel();
  serving.Join();
  EXPECT_FALSE(result) << result.Message();
  auto stops = log.Starting("stop: ");
  ASSERT_EQ(stops.size(), 1u) << log.Dump();
  EXPECT_TRUE(std::regex_match(stops[0], stop_line)) << stops[0];

  d->Close();

  // A fatal error ends it unchanged; only the first one counts; the teardown runs the same.
  // Serve runs once per daemon: a second one takes this error. As the executable front does,
  // the daemon is closed first and the context cancelled after.
  Log log2;
  std::shared_ptr<Daemon> d2 = Offline("dev-5", log2);
  ASSERT_TRUE(d2);
  auto [fctx, fcancel] = base::WithCancel(base::Background());
  d2->Fatal(ErrLoginRequired);
  d2->Fatal(base::NewError("second"));
  base::Error fatal = d2->Serve(fctx);
  EXPECT_TRUE(base::Is(fatal, ErrLoginRequired)) << fatal.Message();
  EXPECT_EQ(fatal.Message(), "login required");
  stops = log2.Starting("stop: ");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_TRUE(std::regex_match(stops[0], stop_line)) << stops[0];
  d2->Close();
  fcancel();
}

}  // namespace
}  // namespace vantrel::app
