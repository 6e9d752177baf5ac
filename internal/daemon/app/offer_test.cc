// Release notices signed by a key the test makes, judged and taken by a daemon object: what the
// offer becomes, what is logged, and when the front ends are told. End to end, the development
// control server signs a notice with the test's key and pushes it over the signaling socket; the
// daemon built by Wire in this process trusts that key, and its control socket's status shows
// the offer until the server, told to read an older manifest, takes it back.
#include "internal/daemon/app/offer.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "base/task.h"
#include "internal/daemon/app/curl_test.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/signaling/signaling.h"
#include "internal/protocol/protocol.h"
#include "internal/release/releasetest/openssl.h"
#include "internal/release/releasetest/trust.h"
#include "tools/controlserver/crypto.h"

namespace vantrel::app {

struct OfferTestAccess {
  static std::shared_ptr<Daemon> Make(base::Logger log) {
    auto d = std::make_shared<Daemon>(Daemon::Key());
    d->logger_ = std::move(log);
    return d;
  }
  static void Take(Daemon& d, std::string_view payload, std::string_view running,
                   const VerifyRelease& verify) {
    d.takeRelease(payload, running, verify);
  }
  // What an update run does to the offer: a new record with the state and error changed.
  static void SetState(Daemon& d, std::string state, std::string error) {
    std::lock_guard lk(d.update_.mu);
    auto next = std::make_shared<screen::Update>(*d.update_.last);
    next->state = std::move(state);
    next->error = std::move(error);
    d.update_.last = std::move(next);
  }
  static std::shared_ptr<const release::Manifest> Manifest(const Daemon& d) {
    std::lock_guard lk(d.update_.mu);
    return d.update_.manifest;
  }
  // The callback Wire gives the signaling session.
  static std::function<void(std::string_view)> OnRelease(std::weak_ptr<Daemon> weak) {
    return [weak](std::string_view payload) {
      if (auto d = weak.lock()) d->onRelease(payload);
    };
  }
};

namespace {

namespace fs = std::filesystem;
using base::testwait::Eventually;

// A manifest of one version; `platform` empty gives a release for another system only.
std::string ManifestOf(std::string_view version, std::string_view platform = "linux") {
  release::Manifest m;
  m.version = std::string(version);
  m.files.push_back({"vantrel-setup-" + m.version + ".exe", std::string(platform), "amd64", "",
                     "exe", 1000, std::string(64, 'a')});
  if (platform != "linux") {
    m.files.push_back({"vantrel-" + m.version + "-arm64", "linux", "arm64", "", "exe", 1, "bb"});
  }
  return *release::Encode(m);
}

class OfferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "offer-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    auto key = release::releasetest::MakeKey(dir_);
    ASSERT_TRUE(key) << key.error().Message();
    key_ = *key;
    auto signer = controlserver::ReleaseSigner::Load(key_.pem);
    ASSERT_TRUE(signer) << signer.error().Message();
    signer_ = std::move(*signer);
    d_ = OfferTestAccess::Make(logger_);
    feed_ = d_->Subscribe();
    saved_ = canInstallHere;
  }
  void TearDown() override {
    canInstallHere = saved_;
    feed_.cancel();
    fs::remove_all(dir_);
  }

  // A notice as the control server sends it, signed by the test's key.
  std::string Notice(std::string_view manifest) {
    auto sig = signer_->SignManifest(manifest);
    EXPECT_TRUE(sig);
    return *protocol::EncodeReleaseNotice({std::string(manifest), sig.value_or("")});
  }
  void Take(std::string_view payload, std::string_view running = "2.4.5") {
    OfferTestAccess::Take(*d_, payload, running, verify_);
  }
  // The change signals since the last call: each take signals at most once, and the feed holds
  // that one until it is taken here.
  int Signals() {
    int n = 0;
    while (feed_.wakes->TryRecv()) ++n;
    return n;
  }
  std::string LastLog() {
    auto lines = sink_->Lines();
    return lines.empty() ? "" : lines.back().message;
  }

  std::string dir_;
  release::releasetest::OpensslKey key_;
  std::unique_ptr<controlserver::ReleaseSigner> signer_;
  VerifyRelease verify_ = [this](std::string_view m, std::string_view s) {
    return release::VerifyWith({key_.pub}, m, s);
  };
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  base::Logger logger_{"daemon", sink_, base::LogLevel::kDebug};
  std::shared_ptr<Daemon> d_;
  ipc::Subscription feed_;
  std::function<bool()> saved_;
};

TEST_F(OfferTest, ANewerReleaseForThisMachineIsOfferedOnce) {
  canInstallHere = [] { return true; };
  Take(Notice(ManifestOf("2.4.6")));
  auto offer = d_->Update();
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, (screen::Update{"2.4.6", "2.4.5", "", "", true, true}));
  EXPECT_EQ(OfferTestAccess::Manifest(*d_)->version, "2.4.6");
  EXPECT_EQ(LastLog(), "release notice: 2.4.6 is on offer (running 2.4.5)");
  EXPECT_EQ(Signals(), 1);

  // The same notice again changes nothing and signals nothing; the record is the one published.
  Take(Notice(ManifestOf("2.4.6")));
  EXPECT_TRUE(sameUpdate(d_->Update(), offer));
  EXPECT_EQ(Signals(), 0);

  // A later release replaces it.
  Take(Notice(ManifestOf("2.5.0")));
  EXPECT_EQ(d_->Update()->version, "2.5.0");
  EXPECT_EQ(offer->version, "2.4.6");  // a record once handed out never changes
  EXPECT_EQ(Signals(), 1);
}

TEST_F(OfferTest, ARepeatedNoticeKeepsTheStateOfTheRunningOrFailedUpdate) {
  canInstallHere = [] { return false; };
  Take(Notice(ManifestOf("2.4.6")));
  ASSERT_EQ(Signals(), 1);

  OfferTestAccess::SetState(*d_, "downloading", "");
  (void)Signals();
  Take(Notice(ManifestOf("2.4.6")));
  EXPECT_EQ(d_->Update()->state, "downloading");
  EXPECT_EQ(Signals(), 0);

  OfferTestAccess::SetState(*d_, "failed", "download vantrel-setup-2.4.6.exe: 404 Not Found");
  Take(Notice(ManifestOf("2.4.6")));
  EXPECT_EQ(*d_->Update(),
            (screen::Update{"2.4.6", "2.4.5", "failed",
                            "download vantrel-setup-2.4.6.exe: 404 Not Found", false, true}));
  EXPECT_EQ(Signals(), 0);

  // Another version starts afresh.
  Take(Notice(ManifestOf("2.4.7")));
  EXPECT_EQ(*d_->Update(), (screen::Update{"2.4.7", "2.4.5", "", "", false, true}));
  EXPECT_EQ(Signals(), 1);
}

TEST_F(OfferTest, ANoticeNotTakenRemovesTheOffer) {
  const std::string older = Notice(ManifestOf("2.4.4"));
  std::string tampered = ManifestOf("2.4.6");
  tampered[tampered.find("1000")] = '9';
  auto good_sig = signer_->SignManifest(ManifestOf("2.4.6"));
  ASSERT_TRUE(good_sig);

  struct Case {
    std::string name;
    std::string payload;
    std::string log;  // the whole line, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"the running version", Notice(ManifestOf("2.4.5")),
       "release notice: 2.4.5 is not newer than 2.4.5"},
      {"an older version", Notice(ManifestOf("2.3")),
       "release notice: 2.3 is not newer than 2.4.5"},
      {"an older manifest replayed", older, "release notice: 2.4.4 is not newer than 2.4.5"},
      {"a bad signature", *protocol::EncodeReleaseNotice({tampered, *good_sig}),
       base::Sprintf("release notice: not taken: release: the manifest is not signed by a trusted "
                     "key (key %q)",
                     release::KeyID(key_.pub))},
      {"nothing for linux/amd64", Notice(ManifestOf("2.4.6", "windows")),
       "release notice: 2.4.6 ships nothing for linux/amd64"},
      {"not JSON", "release 2.4.6",
       "release notice: unreadable: invalid character 'r' looking for beginning of value"},
      {"members of the wrong kind", R"({"manifest":{},"sig":""})",
       "release notice: unreadable: json: cannot unmarshal object into Go struct field ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Take(Notice(ManifestOf("2.4.6")));
    ASSERT_TRUE(d_->Update());
    (void)Signals();

    Take(c.payload);
    EXPECT_FALSE(d_->Update());
    EXPECT_FALSE(OfferTestAccess::Manifest(*d_));
    EXPECT_EQ(Signals(), 1);
    if (c.log.ends_with("...")) {
      EXPECT_TRUE(LastLog().starts_with(c.log.substr(0, c.log.size() - 3))) << LastLog();
    } else {
      EXPECT_EQ(LastLog(), c.log);
    }

    // With nothing on offer, the same notice is logged again and signals nothing.
    Take(c.payload);
    EXPECT_EQ(Signals(), 0);
  }
}

TEST_F(OfferTest, TheDaemonsOwnWordsAndKeyJudgeTheNotice) {
  // The built-in key did not sign the test's notice, whatever the version.
  auto j = judgeRelease(Notice(ManifestOf("9.0")), config::kVersion, config::kOS, config::kArch,
                        release::Verify);
  EXPECT_FALSE(j.offer);
  EXPECT_TRUE(j.account.starts_with(
      "not taken: release: the manifest is not signed by a trusted key (key "));
  // A release for the platform word given is offered; others are not.
  j = judgeRelease(Notice(ManifestOf("9.0", "windows")), "2.4.5", "windows", "amd64", verify_);
  ASSERT_TRUE(j.offer);
  EXPECT_EQ(j.account, "9.0 is on offer (running 2.4.5)");
  j = judgeRelease(Notice(ManifestOf("9.0")), "2.4.5", "windows", "amd64", verify_);
  EXPECT_EQ(j.account, "9.0 ships nothing for windows/amd64");
  // A running version that is not a version is never beaten.
  j = judgeRelease(Notice(ManifestOf("9.0")), "dev", "linux", "amd64", verify_);
  EXPECT_EQ(j.account, "9.0 is not newer than dev");
}

TEST_F(OfferTest, OutsideASystemdServiceTheOfferCannotBeInstalled) {
  // This test does not run as vantrel.service, so the real check answers no.
  EXPECT_FALSE(platformCanInstall());
  canInstallHere = platformCanInstall;
  Take(Notice(ManifestOf("2.4.6")));
  ASSERT_TRUE(d_->Update());
  EXPECT_FALSE(d_->Update()->can_install);
  EXPECT_TRUE(d_->Update()->keeps_sessions);
}

// Where this process sits in the cgroup tree that systemd names units by, found as systemd finds
// it: the unified hierarchy when one is mounted (alone, or beside the legacy ones), else the
// legacy "name=systemd" one. Gives the hierarchy's mount and the process's path in it.
std::optional<std::pair<std::string, std::string>> SystemdCgroup() {
  auto is = [](const char* path, long magic) {
    struct statfs fs {};
    return statfs(path, &fs) == 0 && static_cast<long>(fs.f_type) == magic;
  };
  std::string mount, prefix;
  if (is("/sys/fs/cgroup", CGROUP2_SUPER_MAGIC)) {
    mount = "/sys/fs/cgroup", prefix = "0::";
  } else if (is("/sys/fs/cgroup/unified", CGROUP2_SUPER_MAGIC)) {
    mount = "/sys/fs/cgroup/unified", prefix = "0::";
  } else if (is("/sys/fs/cgroup/systemd", CGROUP_SUPER_MAGIC)) {
    mount = "/sys/fs/cgroup/systemd", prefix = ":name=systemd:";
  } else {
    return std::nullopt;
  }
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(prefix);
    if (at == std::string::npos || (prefix == "0::" && at != 0)) continue;
    return std::pair<std::string, std::string>(mount, line.substr(at + prefix.size()));
  }
  return std::nullopt;
}

bool MoveHere(const std::string& cgroup) {
  std::ofstream procs(cgroup + "/cgroup.procs");
  procs << getpid() << std::flush;
  return procs.good();
}

TEST(OfferCanInstall, OnlyTheUnitVantrelServiceMayInstall) {
  // The process moves for a moment into cgroups named as systemd names a service's, in the
  // hierarchy systemd keeps, and back.
  auto where = SystemdCgroup();
  if (geteuid() != 0 || !where) GTEST_SKIP() << "needs root and systemd's cgroup hierarchy";
  const auto& [mount, home] = *where;
  const std::string slice = mount + "/vantrel-test-" + std::to_string(getpid()) + ".slice";
  struct Case {
    std::string path;
    bool ours;
  } cases[] = {
      {slice + "/vantrel.service", true},
      {slice + "/vantrel.service/helper", true},
      {slice + "/other.service", false},
      {slice + "/vantrel.service.d", false},
      {slice, false},
  };
  std::error_code ec;
  if (!fs::create_directories(slice, ec) || ec) GTEST_SKIP() << "cannot make " << slice;
  for (const Case& c : cases) {
    fs::create_directories(c.path, ec);
    if (!MoveHere(c.path)) {
      ADD_FAILURE() << "cannot move into " << c.path;
      continue;
    }
    EXPECT_EQ(platformCanInstall(), c.ours) << c.path;
  }
  EXPECT_TRUE(MoveHere(mount + home));
  EXPECT_FALSE(platformCanInstall());
  // Deepest first: a cgroup goes only once it has no children.
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) fs::remove(it->path, ec);
  for (const Case& c : cases) fs::remove(c.path, ec);
  fs::remove(slice, ec);
}

TEST_F(OfferTest, NoLockIsHeldWhileANoticeIsJudged) {
  // The verification reads the offer itself: were the offer's lock held, it would never return.
  bool read = false;
  VerifyRelease reading = [&](std::string_view m, std::string_view s) {
    (void)d_->Update();
    read = true;
    return release::VerifyWith({key_.pub}, m, s);
  };
  OfferTestAccess::Take(*d_, Notice(ManifestOf("2.4.6")), "2.4.5", reading);
  EXPECT_TRUE(read);
  EXPECT_TRUE(d_->Update());

  // Readers on other tasks while notices come and go.
  const std::string on = Notice(ManifestOf("2.4.6")), off = Notice(ManifestOf("2.4.0"));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        if (auto u = d_->Update()) { EXPECT_EQ(u->version, "2.4.6"); }
      }
    });
  }
  for (int i = 0; i < 50; ++i) Take(i % 2 ? off : on);
  done = true;
  for (auto& t : readers) t.join();
}

class OfferServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(VANTREL_CONTROL_BIN, X_OK) != 0) {
      GTEST_SKIP() << "vantrel-control is not built (" << VANTREL_CONTROL_BIN << ")";
    }
    if (getenv("VANTREL_SERVER_URL") != nullptr) {
      GTEST_SKIP() << "VANTREL_SERVER_URL is set in this environment";
    }
    std::string tmpl = ::testing::TempDir() + "offer-server-XXXXXX";
    tmp_ = mkdtemp(tmpl.data());
    root_ = tmp_ + "/root";
    for (const char* d : {"/etc/vantrel", "/run", "/var/lib"}) fs::create_directories(root_ + d);
    config::SetMachineRootForTesting(root_);
    cfg_ = tmp_ + "/cfg";
    fs::create_directory(cfg_);
    fs::permissions(cfg_, fs::perms::owner_all);
    fs::create_directory(tmp_ + "/dl");
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }
  void TearDown() override {
    if (cancel_) cancel_();
    config::SetMachineRootForTesting("");
    server_.Kill();
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  // A release of `version` with one setup program for this machine, served from dl/.
  void WriteRelease(const std::string& version) {
    const std::string name = "vantrel-setup-" + version;
    const std::string body = "#!/bin/sh\nexit 0\n";
    std::ofstream(tmp_ + "/dl/" + name) << body;
    release::Manifest m;
    m.version = version;
    m.files.push_back({name, "linux", "amd64", "", "exe", static_cast<int64_t>(body.size()),
                       std::string(64, '0')});
    std::ofstream(tmp_ + "/manifest.json") << *release::Encode(m);
  }

  void StartServer(const std::string& key_pem) {
    ASSERT_TRUE(server_.Start({VANTREL_CONTROL_BIN, "--data", tmp_ + "/data", "--listen",
                               "127.0.0.1:0", "--signup", "--password-cost", "1000", "--log-level",
                               "warn", "--release-key", key_pem, "--release-manifest",
                               tmp_ + "/manifest.json", "--release-dir", tmp_ + "/dl"}));
    while (auto line = server_.ReadLine(std::chrono::seconds(30))) {
      if (line->starts_with("listening on ")) {
        url_ = line->substr(13);
        std::ofstream(root_ + "/etc/vantrel/vantrel.env")
            << "VANTREL_SERVER_URL=" << url_ << "\nVANTREL_STUN_URL=stun:127.0.0.1:3478\n";
        return;
      }
    }
    FAIL() << "vantrel-control did not start";
  }

  // A new account made through the server's sign-up route, its token stored as a sign-in.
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

  // The update member of the status the control socket gives, or none.
  std::optional<screen::Update> Offered() {
    auto a = testing::Curl("http://d/status", {"--unix-socket", cfg_ + "/run/daemon.sock"});
    if (a.status != 200) return std::nullopt;
    auto snap = ipc::ParseSnapshot(a.body);
    if (!snap) return std::nullopt;
    return snap->model.update;
  }

  std::string tmp_, root_, cfg_, url_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::http::testing::Peer server_;
};

TEST_F(OfferServerTest, TheStatusShowsTheSignedOfferUntilTheServerTakesItBack) {
  auto key = release::releasetest::MakeKey(tmp_);
  ASSERT_TRUE(key) << key.error().Message();
  // A release just after this build, later replaced by one long before it.
  const std::string newer = std::string(config::kVersion) + ".1";
  WriteRelease(newer);
  StartServer(key->pem);
  SignUp();
  release::releasetest::Trust trust({key->pub});

  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log("daemon", sink, base::LogLevel::kDebug);
  Options o;
  o.ConfigDir = cfg_;
  o.Name = "desk";
  auto made = Wire(ctx_, log, o);
  ASSERT_TRUE(made) << made.error().Message();
  std::shared_ptr<Daemon> d = *made;

  // The signaling session: the daemon's own once it makes one, else one set up as Wire sets up
  // the daemon's.
  std::shared_ptr<signaling::Session> session = d->Session;
  std::optional<base::TaskHandle> run;
  if (session) {
    d->Start();
  } else {
    session = signaling::Session::New(
        d->API, [w = std::weak_ptr(d)] { return w.lock() ? w.lock()->DeviceID() : ""; }, d->Events);
    session->OnRelease = OfferTestAccess::OnRelease(d);
    run = base::Go("signaling", [session, ctx = ctx_] { (void)session->Run(ctx); });
  }

  ASSERT_TRUE(Eventually([&] { return Offered().has_value(); }));
  EXPECT_EQ(*Offered(), (screen::Update{newer, std::string(config::kVersion), "", "",
                                        /*can_install=*/false, /*keeps_sessions=*/true}));
  auto logged = [&](std::string_view line) {
    for (const auto& l : sink->Lines()) {
      if (l.message == line) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged(
      base::Sprintf("release notice: %s is on offer (running %s)", newer, config::kVersion)));

  // The server reads an older manifest on SIGHUP and announces it to every device.
  WriteRelease("0.9");
  ASSERT_TRUE(server_.Signal(SIGHUP));
  EXPECT_TRUE(Eventually([&] { return !Offered().has_value(); }));
  EXPECT_TRUE(logged(base::Sprintf("release notice: 0.9 is not newer than %s", config::kVersion)));

  cancel_();
  if (run) { EXPECT_TRUE(run->JoinFor(std::chrono::seconds(10))); }
  d->Close();
}

}  // namespace
}  // namespace vantrel::app
