// Release notices signed by a key the test makes, judged and taken by a daemon object: what the
// offer becomes, what is logged, and when the front ends are told.
#include "internal/daemon/app/offer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/format.h"
#include "internal/daemon/app/daemon.h"
#include "internal/protocol/protocol.h"
#include "internal/release/releasetest/openssl.h"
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
};

namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(*d_->Update(), (screen::Update{"2.4.6", "2.4.5", "failed",
                                           "download vantrel-setup-2.4.6.exe: 404 Not Found",
                                           false, true}));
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
      {"an older version", Notice(ManifestOf("2.3")), "release notice: 2.3 is not newer than 2.4.5"},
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
        if (auto u = d_->Update()) EXPECT_EQ(u->version, "2.4.6");
      }
    });
  }
  for (int i = 0; i < 50; ++i) Take(i % 2 ? off : on);
  done = true;
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace vantrel::app
