// Self-update in the daemon. The download runs against a loopback HTTP server of the test's own
// that counts what it is asked; the installer runs a small shell script as the setup program,
// which writes down how it was started. End to end, the development control server announces a
// release signed by the test's key and serves the script with --release-dir; the daemon built by
// Wire in this process trusts that key and is asked through POST /update on its control socket.
#include "internal/daemon/app/update.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/eventually_test.h"
#include "base/file.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/http/test_peer.h"
#include "base/local_zone_test.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/app/console.h"
#include "internal/daemon/app/curl_test.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/ipc/ipctest.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/signaling/signaling.h"
#include "internal/daemon/app/selfupdate/selfupdate_testing.h"
#include "internal/protocol/protocol.h"
#include "internal/release/releasetest/openssl.h"
#include "internal/release/releasetest/trust.h"
#include "tools/controlserver/crypto.h"

namespace vantrel::app {

struct UpdateTestAccess {
  static std::shared_ptr<Daemon> Make(base::Logger log, std::string dir) {
    auto d = std::make_shared<Daemon>(Daemon::Key());
    d->logger_ = std::move(log);
    d->Dir = std::move(dir);
    return d;
  }
  static void SetLanguage(Daemon& d, std::string code) {
    d.lang_ = std::make_shared<LiveLang>(std::move(code));
  }
  static void Offer(Daemon& d, screen::Update u, release::Manifest m) {
    std::lock_guard lk(d.update_.mu);
    d.update_.last = std::make_shared<const screen::Update>(std::move(u));
    d.update_.manifest = std::make_shared<const release::Manifest>(std::move(m));
  }
  static void Withdraw(Daemon& d) {
    std::lock_guard lk(d.update_.mu);
    d.update_.last = nullptr;
    d.update_.manifest = nullptr;
  }
  static void SetAPI(Daemon& d, std::shared_ptr<client::Client> api) { d.API = std::move(api); }
  static void Take(Daemon& d, std::string_view payload, const VerifyRelease& verify) {
    d.takeRelease(payload, "2.4.5", verify);
  }
  static void SetState(Daemon& d, const std::string& version, const std::string& state,
                       const std::string& reason) {
    d.setUpdateState(version, state, reason);
  }
  static void JoinRun(Daemon& d) {
    base::TaskHandle run;
    {
      std::lock_guard lk(d.update_.mu);
      run = d.update_run_;
    }
    run.Join();
  }
  static void ReportAtStart(Daemon& d) { d.reportUpdateAttempt(); }
  static std::optional<attempt> LastAttempt(const Daemon& d) { return d.last_attempt_; }
  static void SetAttempt(Daemon& d, std::optional<attempt> a) { d.last_attempt_ = std::move(a); }
  static void Reopen(Daemon& d) { d.reopenAfterUpdate(); }
  static std::function<void(std::string_view)> OnRelease(std::weak_ptr<Daemon> weak) {
    return [weak](std::string_view payload) {
      if (auto d = weak.lock()) d->onRelease(payload);
    };
  }
};

namespace {

namespace fs = std::filesystem;
using base::testwait::Eventually;
using namespace selfupdate;
using namespace selfupdate::testing;

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = MakeTemp("report");
    folder_ = tmp_ + "/update";
  }
  void TearDown() override { fs::remove_all(tmp_); }
  std::string tmp_, folder_;
};

TEST_F(ReportTest, TheDaemonLogsTheLineAtStartAndKeepsTheRecord) {
  auto sink = std::make_shared<base::MemorySink>();
  auto d = UpdateTestAccess::Make(base::Logger("daemon", sink, base::LogLevel::kDebug), tmp_);
  fs::create_directories(folder_);
  Spit(folder_ + "/attempt.json",
       R"({"version":"9.0","from":"2.4.5","at":"2026-12-17T02:08:43Z","reopen":"tray"})");
  UpdateTestAccess::ReportAtStart(*d);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            base::Sprintf("! the update to 9.0 started 2026-12-17T02:08:43Z did not take — this is "
                          "still %s",
                          config::kVersion));
  ASSERT_TRUE(UpdateTestAccess::LastAttempt(*d));
  EXPECT_EQ(UpdateTestAccess::LastAttempt(*d)->reopen, "tray");
  EXPECT_FALSE(fs::exists(folder_));

  // Nothing recorded: nothing logged.
  sink->Clear();
  UpdateTestAccess::ReportAtStart(*d);
  EXPECT_TRUE(sink->Lines().empty());
  EXPECT_FALSE(UpdateTestAccess::LastAttempt(*d));
}

// --- Starting an update ---------------------------------------------------------------------------

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = MakeTemp("start");
    d_ = UpdateTestAccess::Make(base::Logger("daemon", sink_, base::LogLevel::kDebug), tmp_);
    feed_ = d_->Subscribe();
    saved_installer_ = installerFor;
    saved_flavor_ = installedFlavor;
    installerFor = [this](Daemon&) -> installFunc {
      return [this](const base::Context&, const release::File& f, const std::string&) {
        std::lock_guard lk(mu_);
        installed_.push_back(f.name);
        return base::Error();
      };
    };
  }
  void TearDown() override {
    installerFor = saved_installer_;
    installedFlavor = saved_flavor_;
    feed_.cancel();
    fs::remove_all(tmp_);
  }
  void Offer(std::string state = "") {
    release::Manifest m;
    m.version = "2.5.0";
    m.files = {FileOf("c", "c", "c"), FileOf("v", "v", "v")};
    UpdateTestAccess::Offer(*d_, {"2.5.0", "2.4.5", std::move(state), "", false, true}, m);
    while (feed_.wakes->TryRecv()) {
    }
  }
  int Signals() {
    int n = 0;
    while (feed_.wakes->TryRecv()) ++n;
    return n;
  }

  std::string tmp_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::shared_ptr<Daemon> d_;
  ipc::Subscription feed_;
  decltype(installerFor) saved_installer_;
  decltype(installedFlavor) saved_flavor_;
  std::mutex mu_;
  std::vector<std::string> installed_;
};

TEST_F(StartTest, RefusalsChangeNothing) {
  auto r = d_->StartUpdate(base::Background(), "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoUpdate));
  EXPECT_EQ(r.error().Message(), "there is no newer release to install");

  for (std::string state : {"downloading", "installing"}) {
    Offer(state);
    r = d_->StartUpdate(base::Background(), "v");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrUpdateRunning));
    EXPECT_EQ(r.error().Message(), "an update is already under way on this device");
    EXPECT_EQ(d_->Update()->state, state);
  }

  // With files for c and v only and no flavor asked or installed, nothing fits.
  Offer();
  r = d_->StartUpdate(base::Background(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "release 2.5.0 has no file for linux/amd64 \"\"");

  installerFor = [](Daemon&) { return installFunc(); };
  r = d_->StartUpdate(base::Background(), "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUpdateNotHere));
  EXPECT_EQ(r.error().Message(),
            "this device cannot update itself yet — install the new version from the download "
            "page");
  EXPECT_EQ(d_->Update()->state, "");
  EXPECT_EQ(Signals(), 0);
  EXPECT_FALSE(fs::exists(tmp_ + "/update"));
}

TEST_F(StartTest, ARunWithoutAServerFailsAndMayBeStartedAgain) {
  Offer();
  auto r = d_->StartUpdate(base::Background(), "v");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "2.5.0");
  UpdateTestAccess::JoinRun(*d_);
  EXPECT_EQ(*d_->Update(), (screen::Update{"2.5.0", "2.4.5", "failed",
                                           "no server to download from", false, true}));
  EXPECT_GE(Signals(), 1);
  bool logged = false;
  for (const auto& l : sink_->Lines()) {
    logged = logged || l.message == "! update to 2.5.0 failed: no server to download from";
  }
  EXPECT_TRUE(logged);

  // A failed release may be started again.
  r = d_->StartUpdate(base::Background(), "v");
  ASSERT_TRUE(r);
  UpdateTestAccess::JoinRun(*d_);
  EXPECT_EQ(d_->Update()->state, "failed");
  std::lock_guard lk(mu_);
  EXPECT_TRUE(installed_.empty());
}

TEST_F(StartTest, AStateChangeForAnotherVersionIsDropped) {
  Offer();
  UpdateTestAccess::SetState(*d_, "2.4.9", "failed", "old run");
  EXPECT_EQ(d_->Update()->state, "");
  EXPECT_EQ(Signals(), 0);
  UpdateTestAccess::SetState(*d_, "2.5.0", "installing", "");
  EXPECT_EQ(d_->Update()->state, "installing");
  EXPECT_EQ(Signals(), 1);
}

// A notice that takes the offer away and one that brings it back, while the run for it still
// downloads: the offer shows nothing running, but a second run is refused until the first ends.
TEST_F(StartTest, AnOfferWithdrawnAndBroughtBackStartsNoSecondRun) {
  auto held = std::make_shared<base::Signal>();
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  auto server =
      base::http::Server::New([held, asked](base::http::ResponseWriter& w, base::http::Request&) {
        ++*asked;
        held->Wait();
        w.WriteHeader(404);
      });
  base::TaskHandle serving = base::Go("downloads", [server, l = *l] { (void)server->Serve(l); });
  UpdateTestAccess::SetAPI(
      *d_, std::make_shared<client::Client>("http://" + (*l)->LocalAddr().String()));
  Offer();
  ASSERT_TRUE(d_->StartUpdate(base::Background(), "v"));
  ASSERT_TRUE(Eventually([&] { return *asked == 1; }));
  UpdateTestAccess::Withdraw(*d_);
  Offer();
  EXPECT_EQ(d_->Update()->state, "");
  auto r = d_->StartUpdate(base::Background(), "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUpdateRunning)) << r.error().Message();
  EXPECT_EQ(d_->Update()->state, "");
  held->Raise();
  UpdateTestAccess::JoinRun(*d_);
  EXPECT_EQ(*asked, 1);
  EXPECT_EQ(d_->Update()->state, "failed");
  // Once the run has ended, the release may be started again.
  r = d_->StartUpdate(base::Background(), "v");
  EXPECT_TRUE(r) << r.error().Message();
  UpdateTestAccess::JoinRun(*d_);
  EXPECT_EQ(*asked, 2);
  (void)server->Close();
  serving.Join();
}

TEST_F(StartTest, NoticesNotTakenNeverLeadToARun) {
  auto key = release::releasetest::MakeKey(tmp_);
  ASSERT_TRUE(key) << key.error().Message();
  auto other = release::releasetest::MakeKey(tmp_, "other");
  ASSERT_TRUE(other) << other.error().Message();
  VerifyRelease verify = [&](std::string_view m, std::string_view s) {
    return release::VerifyWith({key->pub}, m, s);
  };
  auto notice = [&](const release::releasetest::OpensslKey& k, const std::string& version) {
    release::Manifest m;
    m.version = version;
    m.files = {FileOf("setup", "x")};
    const std::string text = *release::Encode(m);
    auto sig = release::releasetest::Sign(k, text, tmp_);
    EXPECT_TRUE(sig);
    return *protocol::EncodeReleaseNotice({text, sig.value_or("")});
  };
  const std::string good = notice(*key, "2.5.0");
  const std::string old = notice(*key, "2.4.4");
  for (const std::string& bad : {notice(*other, "2.5.0"), old, notice(*key, "2.4.5")}) {
    UpdateTestAccess::Take(*d_, good, verify);
    ASSERT_TRUE(d_->Update());
    UpdateTestAccess::Take(*d_, bad, verify);
    auto r = d_->StartUpdate(base::Background(), "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrNoUpdate));
  }
  EXPECT_FALSE(fs::exists(tmp_ + "/update"));
}

// --- End to end -----------------------------------------------------------------------------------

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(VANTREL_CONTROL_BIN, X_OK) != 0) {
      GTEST_SKIP() << "vantrel-control is not built (" << VANTREL_CONTROL_BIN << ")";
    }
    if (getenv("VANTREL_SERVER_URL") != nullptr) {
      GTEST_SKIP() << "VANTREL_SERVER_URL is set in this environment";
    }
    tmp_ = MakeTemp("update-server");
    root_ = tmp_ + "/root";
    for (const char* d : {"/etc/vantrel", "/run/vantrel", "/var/lib"}) {
      fs::create_directories(root_ + d);
    }
    config::SetMachineRootForTesting(root_);
    run_dir_ = *config::RunDir("");
    cfg_ = tmp_ + "/cfg";
    fs::create_directory(cfg_);
    fs::permissions(cfg_, fs::perms::owner_all);
    fs::create_directory(tmp_ + "/dl");
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    saved_window_ = showUpdateWindow;
    saved_flavor_ = installedFlavor;
    saved_systemd_ = underSystemd;
    underSystemd = [] { return false; };
    showUpdateWindow = [this](Daemon&, const std::string& steps) {
      std::lock_guard lk(mu_);
      window_.push_back(steps);
    };
    Start();
  }
  void TearDown() override {
    showUpdateWindow = saved_window_;
    installedFlavor = saved_flavor_;
    underSystemd = saved_systemd_;
    if (cancel_) cancel_();
    if (run_) run_->JoinFor(std::chrono::seconds(10));
    if (d_) {
      UpdateTestAccess::JoinRun(*d_);
      d_->Close();
    }
    config::SetMachineRootForTesting("");
    server_.Kill();
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  // A release: the manifest lists the files given (each served as its body unless `served`
  // says otherwise), signed by the server and announced; gives once the daemon offers it.
  struct Served {
    release::File file;
    std::optional<std::string> body;  // nullopt: not on the server
  };
  void Publish(const std::string& version, const std::vector<Served>& files,
               bool offered = true) {
    release::Manifest m;
    m.version = version;
    for (const Served& s : files) {
      m.files.push_back(s.file);
      if (s.body && bareName(s.file.name)) Spit(tmp_ + "/dl/" + s.file.name, *s.body);
    }
    Spit(tmp_ + "/manifest.json", *release::Encode(m));
    if (server_.Signal(SIGHUP) && offered) {
      ASSERT_TRUE(Eventually([&] {
        auto u = Offered();
        return u && u->version == version;
      })) << "no offer of "
          << version;
    }
  }
  // The next version after this build's.
  std::string Next() { return std::string(config::kVersion) + "." + std::to_string(++n_); }
  release::File StubFile(const std::string& name, const Stub& stub, std::string flavor = "") {
    return FileOf(name, stub.Text(), std::move(flavor));
  }

  void Start() {
    auto key = release::releasetest::MakeKey(tmp_);
    ASSERT_TRUE(key) << key.error().Message();
    trust_.emplace(std::vector<release::PublicKey>{key->pub});
    Publish("0.1", {}, false);
    ASSERT_TRUE(server_.Start({VANTREL_CONTROL_BIN, "--data", tmp_ + "/data", "--listen",
                               "127.0.0.1:0", "--signup", "--password-cost", "1000", "--log-level",
                               "warn", "--release-key", key->pem, "--release-manifest",
                               tmp_ + "/manifest.json", "--release-dir", tmp_ + "/dl"}));
    while (auto line = server_.ReadLine(std::chrono::seconds(30))) {
      if (line->starts_with("listening on ")) {
        url_ = line->substr(13);
        break;
      }
    }
    ASSERT_FALSE(url_.empty()) << "vantrel-control did not start";
    Spit(root_ + "/etc/vantrel/vantrel.env",
         "VANTREL_SERVER_URL=" + url_ + "\nVANTREL_STUN_URL=stun:127.0.0.1:3478\n");
    SignUp();
    Options o;
    o.ConfigDir = cfg_;
    o.Name = "desk";
    auto made = Wire(ctx_, base::Logger("daemon", sink_, base::LogLevel::kDebug), o);
    ASSERT_TRUE(made) << made.error().Message();
    d_ = *made;
    std::shared_ptr<signaling::Session> session = d_->Session;
    if (session) {
      d_->Start();
    } else {
      session = signaling::Session::New(
          d_->API, [w = std::weak_ptr(d_)] { return w.lock() ? w.lock()->DeviceID() : ""; },
          d_->Events);
      session->OnRelease = UpdateTestAccess::OnRelease(d_);
      run_ = base::Go("signaling", [session, ctx = ctx_] { (void)session->Run(ctx); });
    }
    // The first notice (an old release) has been judged once the session is up.
    ASSERT_TRUE(Eventually([&] { return Logged("release notice: 0.1 is not newer than " +
                                               std::string(config::kVersion)); }));
  }

  void SignUp() {
    base::http::Client http;
    base::http::Request req;
    req.method = "POST";
    req.url = *base::http::URL::Parse(url_ + "/v1/signup");
    req.body = R"({"email":"ada@example.com","password":"correct horse battery"})";
    req.header.Set("Content-Type", "application/json");
    auto resp = http.Do(std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_EQ(resp->status, 201);
    client::Client c(url_);
    auto token = c.Login(base::Background(), "ada@example.com", "correct horse battery", "desk");
    ASSERT_TRUE(token) << token.error().Message();
    state::State st;
    st.token = *token;
    ASSERT_FALSE(state::Save(cfg_, st));
  }

  std::string Socket() { return cfg_ + "/run/daemon.sock"; }
  std::optional<screen::Update> Offered() {
    auto a = testing::Curl("http://d/status", {"--unix-socket", Socket()});
    if (a.status != 200) return std::nullopt;
    auto snap = ipc::ParseSnapshot(a.body);
    if (!snap) return std::nullopt;
    return snap->model.update;
  }
  ipc::ipctest::Answer Post(const std::string& flavor) {
    return ipc::ipctest::Exchange(Socket(), "POST", "/update",
                                  base::Sprintf(R"({"flavor":%q})", flavor));
  }
  // The offer once its state is one the run ends in here: failed, or installing with the
  // program's record written.
  std::optional<screen::Update> Ended(const std::string& version, const std::string& record = "") {
    std::optional<screen::Update> u;
    const bool ended = Eventually([&] {
      u = Offered();
      if (!u || u->version != version) return false;
      return u->state == "failed" ||
             (u->state == "installing" && !record.empty() && fs::exists(record));
    });
    if (!ended) return std::nullopt;
    UpdateTestAccess::JoinRun(*d_);
    return Offered();
  }
  bool Logged(const std::string& line) {
    for (const auto& l : sink_->Lines()) {
      if (l.message == line) return true;
    }
    return false;
  }
  std::string Update() { return cfg_ + "/update"; }

  std::string tmp_, root_, run_dir_, cfg_, url_;
  int n_ = 0;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::http::testing::Peer server_;
  std::optional<release::releasetest::Trust> trust_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::shared_ptr<Daemon> d_;
  std::optional<base::TaskHandle> run_;
  decltype(showUpdateWindow) saved_window_;
  decltype(installedFlavor) saved_flavor_;
  decltype(underSystemd) saved_systemd_;
  std::mutex mu_;
  std::vector<std::string> window_;
};

TEST_F(UpdateServerTest, TheOfferedReleaseIsDownloadedCheckedRecordedAndRun) {
  const std::string version = Next();
  Stub stub{.record = tmp_ + "/record"};
  Publish(version, {{StubFile("vantrel-setup-" + version, stub), stub.Text()}});

  auto a = Post("");
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, base::Sprintf("{\"version\":%q}\n", version));
  auto u = Ended(version, stub.record);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->state, "installing");
  EXPECT_EQ(u->error, "");

  const std::string program = Update() + "/vantrel-setup-" + version;
  auto r = ReadRecord(stub.record);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->self, program);
  EXPECT_EQ(r->args, std::vector<std::string>{"/S"});
  EXPECT_EQ(r->cwd, "/");
  EXPECT_EQ(r->env, kCleanEnv);
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(window_, std::vector<std::string>{run_dir_ + "/update-steps"});
  }
  EXPECT_EQ(ModeOf(program), 0700u);
  EXPECT_FALSE(fs::exists(program + ".part"));

  auto doc = base::json::Parse(Slurp(Update() + "/attempt.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["version"], version);
  EXPECT_EQ((*doc)["from"], std::string(config::kVersion));
  EXPECT_EQ((*doc)["reopen"], "tray");
  EXPECT_TRUE(base::ParseRFC3339((*doc)["at"].get<std::string>()));
  EXPECT_EQ(ModeOf(Update() + "/attempt.json"), 0600u);
  EXPECT_TRUE(Logged(base::Sprintf("update: installing %s (vantrel-setup-%s) over %s", version,
                                   version, config::kVersion)));

  // The next start reads the attempt back: this build is not the one installed.
  attemptReport report = reportUpdateAttempt(cfg_, config::kVersion);
  EXPECT_TRUE(report.line.starts_with("! the update to " + version + " started "));
  EXPECT_FALSE(fs::exists(Update()));
}

TEST_F(UpdateServerTest, FailuresEndInFailedWithTheirReason) {
  struct Case {
    std::string what;
    std::function<std::vector<Served>(const std::string& version)> files;
    std::string error{};  // "%s" is the version
    bool bad_file = false;
    std::string steps{};  // what the step file holds afterwards
  };
  const std::string record = tmp_ + "/record";
  const Stub exits3{.record = record, .code = 3, .run_dir = run_dir_, .step = "install"};
  const Stub ok{.record = record};
  const std::vector<Case> cases = {
      {"the installer exits 3",
       [&](const std::string& v) {
         return std::vector<Served>{{StubFile("setup-" + v, exits3), exits3.Text()}};
       },
       "the installer stopped with exit 3 — this Windows is older than Windows 10", false,
       "install\nfailed This Windows is older than Windows 10\n"},
      {"a byte changed on the server",
       [&](const std::string& v) {
         std::string served = ok.Text();
         served[served.size() - 2] = '7';
         return std::vector<Served>{{StubFile("setup-" + v, ok), served}};
       },
       "", true},
      {"not on the server",
       [&](const std::string& v) {
         return std::vector<Served>{{StubFile("setup-" + v, ok), std::nullopt}};
       },
       "download setup-%s: 404 Not Found"},
      {"a name with a folder",
       [&](const std::string& v) {
         return std::vector<Served>{{StubFile("../setup-" + v, ok), ok.Text()}};
       },
       "refusing a file name with a path in it: \"../setup-%s\""},
      {"a name with a slash",
       [&](const std::string& v) {
         return std::vector<Served>{{StubFile("dl/setup-" + v, ok), ok.Text()}};
       },
       "refusing a file name with a path in it: \"dl/setup-%s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(record);
    fs::remove(run_dir_ + "/update-steps");
    const std::string version = Next();
    Publish(version, c.files(version));
    ASSERT_EQ(Post("").status, 202);
    auto u = Ended(version);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->state, "failed");
    if (c.bad_file) {
      EXPECT_TRUE(u->error.starts_with(release::ErrBadFile.Message() + ": setup-" + version +
                                       " is "))
          << u->error;
    } else {
      const bool versioned = c.error.find("%s") != std::string::npos;
      EXPECT_EQ(u->error, versioned ? base::Sprintf(c.error, version) : c.error);
    }
    EXPECT_TRUE(Logged(base::Sprintf("! update to %s failed: %s", version, u->error)));
    EXPECT_FALSE(fs::exists(Update() + "/setup-" + version + ".part"));
    if (c.what != "the installer exits 3") {
      EXPECT_FALSE(fs::exists(record)) << "the program ran";
      EXPECT_FALSE(fs::exists(Update() + "/setup-" + version));
    }
    EXPECT_EQ(Slurp(run_dir_ + "/update-steps"), c.steps);
  }
}

TEST_F(UpdateServerTest, OneRunAtATimeAndNoneWithoutAnOffer) {
  // With nothing newer on offer.
  auto a = Post("");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "there is no newer release to install\n");

  // A run held in its setup program until the test lets it go.
  const std::string gate = tmp_ + "/gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  const std::string version = Next();
  Stub held{.record = tmp_ + "/record", .gate = gate};
  Publish(version, {{StubFile("setup-" + version, held), held.Text()}});
  ASSERT_EQ(Post("").status, 202);
  a = Post("");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "an update is already under way on this device\n");
  auto u = Offered();
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->state == "downloading" || u->state == "installing") << u->state;
  // Opened without waiting: it succeeds once the program waits on the other end.
  int fd = -1;
  ASSERT_TRUE(Eventually([&] {
    fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  }));
  EXPECT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
  ASSERT_TRUE(Ended(version, held.record));

  // An older manifest, signed and replayed, takes the offer away: nothing to run.
  Publish("0.1", {{StubFile("setup-0.1", held), held.Text()}}, false);
  ASSERT_TRUE(Eventually([&] { return !Offered().has_value(); }));
  a = Post("");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "there is no newer release to install\n");
}

// Without a test's stand-in, the flavor is the one the installer wrote into its record.
TEST(InstalledFlavorTest, ComesFromTheInstallRecord) {
  char tmpl[] = "/tmp/vantrel-flavor-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  config::SetMachineRootForTesting(root);
  fs::create_directories(root + "/var/lib/vantrel");
  const std::string record = root + "/var/lib/vantrel/install.json";
  EXPECT_EQ(installedFlavor(), "");
  const std::pair<const char*, const char*> cases[] = {
      {"{\"DisplayVersion\": \"2.4.5\", \"Flavor\": \"v\"}", "v"},
      {"{\"DisplayVersion\": \"2.4.5\"}", ""},
      {"{\"Flavor\": 7}", ""},
      {"not json", ""},
  };
  for (const auto& [text, want] : cases) {
    std::ofstream(record) << text;
    EXPECT_EQ(installedFlavor(), want) << text;
  }
  config::SetMachineRootForTesting("");
  fs::remove_all(root);
}

TEST_F(UpdateServerTest, TheFlavorPicksTheFileAndTheFrontEndToReopen) {
  const std::string record = tmp_ + "/record";
  auto stub = [&](std::string flavor) { return Stub{.record = record, .flavor = flavor}; };
  auto both = [&](const std::string& v) {
    return std::vector<Served>{{StubFile("setup-c-" + v, stub("c"), "c"), stub("c").Text()},
                               {StubFile("setup-v-" + v, stub("v"), "v"), stub("v").Text()}};
  };
  struct Case {
    std::string what;
    bool only_c;
    std::string asked;
    std::string installed;
    std::string ran;     // the flavor of the program that ran; "" for a refusal
    std::string reopen;
  };
  const std::vector<Case> cases = {
      {"v asked", false, "v", "", "v", "open"},
      {"v installed", false, "", "v", "v", "tray"},
      {"only c, nothing asked", true, "", "", "c", "tray"},
      {"c and v, nothing asked", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(record);
    installedFlavor = [f = c.installed] { return f; };
    const std::string version = Next();
    std::vector<Served> files = both(version);
    if (c.only_c) files.pop_back();
    Publish(version, files);
    auto a = Post(c.asked);
    if (c.ran.empty()) {
      EXPECT_EQ(a.status, 409);
      EXPECT_EQ(a.body, base::Sprintf("release %s has no file for linux/amd64 \"\"\n", version));
      EXPECT_EQ(Offered()->state, "");
      continue;
    }
    ASSERT_EQ(a.status, 202);
    ASSERT_TRUE(Ended(version, record));
    auto r = ReadRecord(record);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flavor, c.ran);
    auto doc = base::json::Parse(Slurp(Update() + "/attempt.json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["reopen"], c.reopen);
  }
}

// --- Starting programs on the console user's desktop ----------------------------------------------

// Needs root, to start the stand-in as nobody (an existing unprivileged user: nothing is added
// to the machine). A seat file stands in for logind.
class ConsoleStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
    nobody_ = getpwnam("nobody");
    ASSERT_NE(nobody_, nullptr);
    tmp_ = MakeTemp("console");
    // The stand-in runs as nobody: it must reach its program and write its report beside it.
    chmod(tmp_.c_str(), 0755);
    fs::create_directory(Bin());
    chmod(Bin().c_str(), 0777);
    fs::copy_file(CONSOLE_STANDIN_BIN, Bin() + "/vantrel");
    chmod((Bin() + "/vantrel").c_str(), 0755);
    Spit(tmp_ + "/seat0", "");
    UseSeatFile(tmp_ + "/seat0");
    saved_self_ = ownExecutable;
    ownExecutable = [this]() -> base::Result<std::string> { return Bin() + "/vantrel"; };
    d_ = UpdateTestAccess::Make(base::Logger("daemon", sink_, base::LogLevel::kDebug), tmp_);
    UpdateTestAccess::SetLanguage(*d_, "ko");
    release::Manifest m;
    m.version = "2.5.0";
    UpdateTestAccess::Offer(*d_, {"2.5.0", "2.4.5", "installing", "", false, true}, m);
  }
  void TearDown() override {
    if (tmp_.empty()) return;
    ownExecutable = saved_self_;
    UseSeatFile("");
    fs::remove_all(tmp_);
  }
  std::string Bin() const { return tmp_ + "/bin"; }
  void OnConsole() {
    Spit(tmp_ + "/seat0", "ACTIVE=c7\nACTIVE_UID=" + std::to_string(nobody_->pw_uid) + "\n");
  }
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) out.push_back(l.message);
    return out;
  }
  // The reports written so far, each a list of its lines.
  std::vector<std::vector<std::string>> Reports() {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator(Bin())) {
      const std::string name = e.path().filename();
      if (!name.starts_with("report-") || name.ends_with(".tmp")) continue;
      std::vector<std::string> lines;
      std::istringstream in(Slurp(e.path()));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      out.push_back(lines);
    }
    return out;
  }
  static std::vector<std::string> Field(const std::vector<std::string>& lines,
                                        const std::string& key) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.starts_with(key + " ")) out.push_back(l.substr(key.size() + 1));
    }
    return out;
  }
  // A child as nobody with a fresh environment of only the listed variables, and no descriptor
  // but its standard streams.
  void ExpectStartedAsNobody(const std::vector<std::string>& report) {
    EXPECT_EQ(Field(report, "uid"), std::vector<std::string>{std::to_string(nobody_->pw_uid)});
    EXPECT_EQ(Field(report, "gid"), std::vector<std::string>{std::to_string(nobody_->pw_gid)});
    std::vector<std::string> fds = Field(report, "fd");
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    const std::set<std::string> allowed = {
        "HOME",    "USER",          "LOGNAME", "SHELL", "PATH", "XDG_RUNTIME_DIR", "DISPLAY",
        "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"};
    std::set<std::string> keys;
    for (const std::string& e : Field(report, "env")) {
      const std::string key = e.substr(0, e.find('='));
      EXPECT_TRUE(allowed.count(key)) << e;
      EXPECT_TRUE(keys.insert(key).second) << "twice: " << e;
    }
    EXPECT_TRUE(keys.count("HOME") && keys.count("USER") && keys.count("PATH"));
  }

  passwd* nobody_ = nullptr;
  std::string tmp_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::shared_ptr<Daemon> d_;
  decltype(ownExecutable) saved_self_;
};

TEST_F(ConsoleStartTest, TheProgressWindowStartsAsTheConsoleUser) {
  // Nobody on the console: no window and no line about it.
  d_->showUpdateWindow("/run/vantrel/update-steps");
  EXPECT_TRUE(Logged().empty());
  EXPECT_TRUE(Reports().empty());

  OnConsole();
  // A descriptor of the daemon's own without close-on-exec must not reach the window.
  const int leaked = open("/dev/null", O_RDONLY);
  d_->showUpdateWindow("/run/vantrel/update-steps");
  close(leaked);
  EXPECT_EQ(Logged(), std::vector<std::string>{"update: progress window up in session c7"});
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  ExpectStartedAsNobody(reports[0]);
  EXPECT_EQ(Field(reports[0], "arg"),
            (std::vector<std::string>{"update-window", "--from", std::string(config::kVersion),
                                      "--to", "2.5.0", "--lang", "ko", "--steps",
                                      "/run/vantrel/update-steps", "--keeps"}));

  // The offer went away before the window started: an empty version after --to.
  {
    release::Manifest m;
    UpdateTestAccess::Offer(*d_, {}, m);
  }
  for (const auto& r : fs::directory_iterator(Bin())) {
    if (r.path().filename().string().starts_with("report-")) fs::remove(r.path());
  }
  d_->showUpdateWindow("/s");
  reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(Field(reports[0], "arg")[4], "");
}

TEST_F(ConsoleStartTest, ASlowWindowHoldsTheInstallerUpFiveSecondsAtMost) {
  OnConsole();
  Spit(Bin() + "/hang", "");
  const auto start = std::chrono::steady_clock::now();
  d_->showUpdateWindow("/s");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, kWindowStartWait);
  EXPECT_LT(waited, kWindowStartWait + std::chrono::seconds(5));
  EXPECT_EQ(Logged(), std::vector<std::string>{
                          "! update: the progress window did not start within 5s — installing "
                          "anyway"});
  ASSERT_EQ(Reports().size(), 1u);
  // The stand-in still waits: end it.
  for (const auto& e : fs::directory_iterator(Bin())) {
    const std::string n = e.path().filename();
    if (n.starts_with("report-")) kill(std::stoi(n.substr(7)), SIGKILL);
  }
}

TEST_F(ConsoleStartTest, TheFrontEndIsReopenedAfterEveryRecordedAttempt) {
  // No attempt, or one without a word: nothing at all.
  UpdateTestAccess::Reopen(*d_);
  attempt a;
  a.version = "2.5.0";
  UpdateTestAccess::SetAttempt(*d_, a);
  OnConsole();
  UpdateTestAccess::Reopen(*d_);
  EXPECT_TRUE(Logged().empty());
  EXPECT_TRUE(Reports().empty());

  // Asked for from the app window: "open", as the console user.
  a.reopen = "open";
  UpdateTestAccess::SetAttempt(*d_, a);
  UpdateTestAccess::Reopen(*d_);
  EXPECT_EQ(Logged(), std::vector<std::string>{"update: started \"open\" in session c7"});
  ASSERT_TRUE(Eventually([&] { return Reports().size() == 1; }));
  ExpectStartedAsNobody(Reports()[0]);
  EXPECT_EQ(Field(Reports()[0], "arg"), std::vector<std::string>{"open"});

  // Nobody on the console, no own path, a start that fails: one line each.
  a.reopen = "tray";
  UpdateTestAccess::SetAttempt(*d_, a);
  sink_->Clear();
  Spit(tmp_ + "/seat0", "");
  UpdateTestAccess::Reopen(*d_);
  OnConsole();
  ownExecutable = []() -> base::Result<std::string> {
    return base::Fail(base::NewError("no such link"));
  };
  UpdateTestAccess::Reopen(*d_);
  ownExecutable = [this]() -> base::Result<std::string> { return Bin() + "/missing"; };
  UpdateTestAccess::Reopen(*d_);
  const std::vector<std::string> lines = Logged();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "update: nobody is on the console — the icon comes back at the next sign-in");
  EXPECT_EQ(lines[1], "! update: could not find my own path to put the icon back: no such link");
  EXPECT_TRUE(lines[2].starts_with("! update: could not put the icon back in session c7: ")) << lines[2];
}

}  // namespace
}  // namespace vantrel::app
