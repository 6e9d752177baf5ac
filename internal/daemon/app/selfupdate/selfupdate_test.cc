// The files and processes of self-update. The download runs against a loopback HTTP server of the
// test's own that counts what it is asked; the installer runs a small shell script as the setup
// program, which writes down how it was started.
#include "internal/daemon/app/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/http/server.h"
#include "base/local_zone_test.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/config/config.h"
#include "internal/daemon/app/selfupdate/selfupdate_testing.h"
#include "internal/daemon/i18n/i18n.h"

namespace vantrel::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// --- Names ----------------------------------------------------------------------------------------

TEST(UpdateNames, OnlyABareFileNameIsAName) {
  struct Case {
    std::string name;
    bool bare;
  } cases[] = {
      {"vantrel-setup-2.5.0", true},
      {"setup 2.5.0.exe", true},
      {"..setup", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {"../setup", false},
      {"a\\b", false},
      {"C:setup.exe", false},
      {std::string("setup\0.exe", 10), false},
  };
  for (const Case& c : cases) EXPECT_EQ(bareName(c.name), c.bare) << base::Sprintf("%q", c.name);
}

TEST(UpdateNames, TheFileAndTheReopenWord) {
  release::Manifest m;
  m.version = "2.5.0";
  m.files = {FileOf("c", "c", "c"), {"arm", "linux", "arm64", "", "exe", 1, "00"}};
  ASSERT_TRUE(onlyFileFor(m, "linux", "amd64"));
  EXPECT_EQ(onlyFileFor(m, "linux", "amd64")->name, "c");
  m.files.push_back(FileOf("v", "v", "v"));
  EXPECT_FALSE(onlyFileFor(m, "linux", "amd64"));
  EXPECT_FALSE(onlyFileFor(m, "windows", "amd64"));
  EXPECT_EQ(reopenFor(""), "tray");
  EXPECT_EQ(reopenFor("v"), "open");
}

// --- The download ---------------------------------------------------------------------------------

// A download server on loopback: serves /dl/<name> from its table, 404 for the rest, and counts
// the requests it got.
class DownloadServer {
 public:
  DownloadServer() {
    auto ln = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln);
    url_ = "http://" + (*ln)->LocalAddr().String();
    server_ = base::http::Server::New([this](base::http::ResponseWriter& w,
                                             base::http::Request& r) {
      std::string body;
      bool found = false;
      {
        std::lock_guard lk(mu_);
        asked_.push_back(r.url.path);
        auth_ = auth_ || !r.header.Get("Authorization").empty();
        if (r.url.path.starts_with("/dl/")) {
          auto it = files_.find(r.url.path.substr(4));
          found = it != files_.end();
          if (found) body = it->second;
        }
      }
      if (!found) return base::http::NotFound(w, r);
      w.WriteHeader(200);
      (void)w.Write(body);
    });
    serving_ = base::Go("download server", [s = server_, l = *ln] { (void)s->Serve(l); });
  }
  ~DownloadServer() {
    (void)server_->Close();
    serving_.Join();
  }
  void Put(const std::string& name, std::string body) {
    std::lock_guard lk(mu_);
    files_[name] = std::move(body);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  bool SawAuthorization() {
    std::lock_guard lk(mu_);
    return auth_;
  }
  const std::string& URL() const { return url_; }

 private:
  std::string url_;
  std::shared_ptr<base::http::Server> server_;
  base::TaskHandle serving_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> asked_;
  bool auth_ = false;
};

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = MakeTemp("fetch");
    folder_ = tmp_ + "/update";
  }
  void TearDown() override { fs::remove_all(tmp_); }

  base::Result<std::string> Fetch(const release::File& f, std::string url = "") {
    return fetchVerified(base::Background(), nullptr, url.empty() ? server_.URL() : url, f,
                         folder_);
  }
  // The names in the update folder.
  std::vector<std::string> Left() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder_, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string tmp_, folder_;
  DownloadServer server_;
};

TEST_F(FetchTest, TheCheckedFileLandsExecutableInAPrivateFolder) {
  const std::string body = "#!/bin/sh\nexit 0\n";
  server_.Put("setup 2.5.0", body);
  auto path = Fetch(FileOf("setup 2.5.0", body));
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, folder_ + "/setup 2.5.0");
  EXPECT_EQ(Slurp(*path), body);
  EXPECT_EQ(ModeOf(*path), 0700u);
  EXPECT_EQ(ModeOf(folder_), 0700u);
  EXPECT_EQ(Left(), std::vector<std::string>{"setup 2.5.0"});
  EXPECT_EQ(server_.Asked(), std::vector<std::string>{"/dl/setup 2.5.0"});
  EXPECT_FALSE(server_.SawAuthorization());

  // Again over an older file of that name.
  const std::string newer = "#!/bin/sh\nexit 1\n";
  server_.Put("setup 2.5.0", newer);
  path = Fetch(FileOf("setup 2.5.0", newer));
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(Slurp(*path), newer);
}

TEST_F(FetchTest, RefusalsComeBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a/b", "", "refusing a file name with a path in it: \"a/b\""},
      {"../setup", "", "refusing a file name with a path in it: \"../setup\""},
      {"..", "", "refusing a file name with a path in it: \"..\""},
      {".", "", "refusing a file name with a path in it: \".\""},
      {"", "", "refusing a file name with a path in it: \"\""},
      {"a\\b", "", "refusing a file name with a path in it: \"a\\\\b\""},
      {std::string("a\0b", 3), "", "refusing a file name with a path in it: \"a\\x00b\""},
      {"setup", "-", "no server to download from"},
      {"setup", "http://updates.example.com", "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("%q", c.name));
    auto path = fetchVerified(base::Background(), nullptr,
                              c.url == "-" ? "" : (c.url.empty() ? server_.URL() : c.url),
                              FileOf(c.name, "x"), folder_);
    ASSERT_FALSE(path);
    if (c.error != "...") {
      EXPECT_EQ(path.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(server_.Asked().empty());
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(FetchTest, AMissingFileIsTheServersStatus) {
  auto path = Fetch(FileOf("setup-2.5.0", "x"));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "download setup-2.5.0: 404 Not Found");
  EXPECT_TRUE(Left().empty());
}

TEST_F(FetchTest, AFileThatIsNotTheManifestsLeavesNothing) {
  const std::string body(100000, 's');
  const release::File want = FileOf("setup", body);
  std::string tampered = body;
  tampered[5000] = 't';
  struct Case {
    std::string what;
    std::string served;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one byte changed", tampered,
       base::Sprintf("%s: setup is 100000 bytes sha256 %s, want 100000 bytes %s",
                     release::ErrBadFile.Message(), Sha256Hex(tampered), want.sha256)},
      {"one byte short", body.substr(1), ""},
      // Whatever the server sends, one byte more than the manifest's size is all that is kept.
      {"far too long", body + std::string(4 << 20, 'x'),
       base::Sprintf("%s: setup is 100001 bytes sha256 %s, want 100000 bytes %s",
                     release::ErrBadFile.Message(), Sha256Hex(body + "x"), want.sha256)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.Put("setup", c.served);
    auto path = Fetch(want);
    ASSERT_FALSE(path);
    EXPECT_TRUE(base::Is(path.error(), release::ErrBadFile)) << path.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(path.error().Message(), c.message);
    }
    EXPECT_TRUE(Left().empty());
  }
}

TEST_F(FetchTest, TheFolderIsARealPrivateFolderOfThisUser) {
  const std::string body = "#!/bin/sh\n";
  server_.Put("setup", body);
  const release::File f = FileOf("setup", body);

  // A link in the folder's place is refused, and where it points gets nothing.
  fs::create_directory(tmp_ + "/elsewhere");
  fs::create_directory_symlink(tmp_ + "/elsewhere", folder_);
  auto path = Fetch(f);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(),
            base::Sprintf("the update folder %s is not a folder of its own", folder_));
  EXPECT_TRUE(fs::is_empty(tmp_ + "/elsewhere"));
  fs::remove(folder_);

  // A folder open to others is narrowed.
  fs::create_directory(folder_);
  chmod(folder_.c_str(), 0777);
  ASSERT_TRUE(Fetch(f));
  EXPECT_EQ(ModeOf(folder_), 0700u);

  // A link planted in place of the download is replaced, never written through.
  Spit(tmp_ + "/victim", "keep");
  fs::create_symlink(tmp_ + "/victim", folder_ + "/setup.part");
  ASSERT_TRUE(Fetch(f));
  EXPECT_EQ(Slurp(tmp_ + "/victim"), "keep");

  // A folder of another user is refused.
  if (geteuid() != 0) GTEST_SKIP() << "giving the folder to another user needs root";
  ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0);
  path = Fetch(f);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(),
            base::Sprintf("the update folder %s belongs to uid 65534, not to this daemon's 0",
                          folder_));
}

// --- The attempt record ---------------------------------------------------------------------------

class AttemptTest : public base::LocalZoneTest {
 protected:
  void SetUp() override {
    base::LocalZoneTest::SetUp();
    tmp_ = MakeTemp("attempt");
    folder_ = tmp_ + "/update";
  }
  void TearDown() override {
    fs::remove_all(tmp_);
    base::LocalZoneTest::TearDown();
  }
  std::string tmp_, folder_;
};

TEST_F(AttemptTest, TheRecordCarriesTheLocalOffset) {
  SetZone("KST-9");
  attempt a;
  a.version = "2.5.0";
  a.from = "2.4.5";
  a.at = *base::ParseRFC3339("2026-12-17T02:08:43.25Z");
  ASSERT_FALSE(writeAttempt(folder_, a));
  EXPECT_EQ(Slurp(folder_ + "/attempt.json"),
            R"({"version":"2.5.0","from":"2.4.5","at":"2026-12-17T11:08:43.25+09:00"})");
  EXPECT_EQ(ModeOf(folder_ + "/attempt.json"), 0600u);
  a.reopen = "open";
  ASSERT_FALSE(writeAttempt(folder_, a));
  EXPECT_EQ(
      Slurp(folder_ + "/attempt.json"),
      R"({"version":"2.5.0","from":"2.4.5","at":"2026-12-17T11:08:43.25+09:00","reopen":"open"})");
  EXPECT_EQ(ModeOf(folder_), 0700u);
}

TEST_F(AttemptTest, TheNextStartReportsTheAttemptAndClearsTheFolder) {
  struct Case {
    std::string what;
    std::string record;
    std::string running;
    std::string line;
    std::string reopen;  // of the record given back; "-" for none
  };
  const std::vector<Case> cases = {
      {"did not take",
       R"({"version":"2.5.0","from":"2.4.5","at":"2026-12-17T11:08:43.123456789+09:00","reopen":"tray"})",
       "2.4.5",
       "! the update to 2.5.0 started 2026-12-17T11:08:43+09:00 did not take — this is still 2.4.5",
       "tray"},
      {"took", R"({"version":"2.5.0","from":"2.4.5","at":"2026-12-17T02:08:43Z","reopen":"open"})",
       "2.5.0", "updated from 2.4.5 to 2.5.0 (started 2026-12-17T02:08:43Z)", "open"},
      {"newer than the record", R"({"version":"2.5.0","from":"2.4.5","at":"2026-12-17T02:08:43.5-05:30"})",
       "2.6", "updated from 2.4.5 to 2.6 (started 2026-12-17T02:08:43-05:30)", ""},
      {"not JSON", "version 2.5.0", "2.4.5", "", "-"},
      {"no version", R"({"from":"2.4.5","at":"2026-12-17T02:08:43Z"})", "2.4.5", "", "-"},
      {"no time", R"({"version":"2.5.0","from":"2.4.5"})", "2.4.5", "", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(folder_ + "/inner");
    Spit(folder_ + "/attempt.json", c.record);
    Spit(folder_ + "/setup", "#!/bin/sh\n");
    // Links in the folder go as links: what they point to stays.
    Spit(tmp_ + "/victim", "keep");
    fs::create_symlink(tmp_ + "/victim", folder_ + "/inner/link");
    fs::create_directory_symlink(tmp_, folder_ + "/up");

    attemptReport r = reportUpdateAttempt(tmp_, c.running);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.record.has_value(), c.reopen != "-");
    if (r.record && c.reopen != "-") {
      EXPECT_EQ(r.record->reopen, c.reopen);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_)));
    EXPECT_EQ(Slurp(tmp_ + "/victim"), "keep");
  }
}

TEST_F(AttemptTest, WithoutARecordTheFolderStays) {
  fs::create_directories(folder_);
  Spit(folder_ + "/setup", "#!/bin/sh\n");
  attemptReport r = reportUpdateAttempt(tmp_, "2.4.5");
  EXPECT_TRUE(r.line.empty());
  EXPECT_FALSE(r.record);
  EXPECT_TRUE(fs::exists(folder_ + "/setup"));

  // A folder that is a link is not read through.
  fs::remove_all(folder_);
  fs::create_directory(tmp_ + "/other");
  Spit(tmp_ + "/other/attempt.json",
       R"({"version":"9.0","from":"2.4.5","at":"2026-12-17T02:08:43Z"})");
  fs::create_directory_symlink(tmp_ + "/other", folder_);
  r = reportUpdateAttempt(tmp_, "2.4.5");
  EXPECT_TRUE(r.line.empty());
  EXPECT_TRUE(fs::exists(tmp_ + "/other/attempt.json"));
}

// --- The installer --------------------------------------------------------------------------------

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = MakeTemp("installer");
    root_ = tmp_ + "/root";
    config::SetMachineRootForTesting(root_);
    run_dir_ = *config::RunDir("");
    fs::create_directories(run_dir_);
    fs::create_directories(tmp_ + "/update");
    saved_systemd_ = underSystemd;
    saved_runner_ = systemdRunner;
    underSystemd = [] { return false; };
  }
  void TearDown() override {
    underSystemd = saved_systemd_;
    systemdRunner = saved_runner_;
    config::SetMachineRootForTesting("");
    fs::remove_all(tmp_);
  }

  // The stub as the verified setup program, executable in the update folder.
  std::string Place(const Stub& stub, const std::string& name = "setup") {
    const std::string path = tmp_ + "/update/" + name;
    Spit(path, stub.Text());
    chmod(path.c_str(), 0700);
    return path;
  }
  base::Error Install(const std::string& path, std::string kind = "exe") {
    release::File f = FileOf("setup", "");
    f.kind = std::move(kind);
    auto text = [lang = lang_](std::string_view key) { return i18n::Text(lang, key); };
    return installerWith(text, window_)(base::Background(), f, path);
  }
  std::string Steps() { return Slurp(run_dir_ + "/update-steps"); }

  std::string tmp_, root_, run_dir_;
  std::string lang_ = "en";
  std::function<void(const std::string&)> window_;
  decltype(underSystemd) saved_systemd_;
  decltype(systemdRunner) saved_runner_;
};

TEST_F(InstallerTest, TheSetupProgramRunsSilentlyWithNothingOfTheDaemons) {
  // A descriptor the daemon holds open without close-on-exec, which the program must not get.
  const int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 0);
  Stub stub{.record = tmp_ + "/record", .probe_fd = held};
  const std::string path = Place(stub);
  Spit(run_dir_ + "/update-steps", "close\ninstall\n");
  std::vector<std::string> window;
  bool ran_before_window = false;
  window_ = [&](const std::string& steps) {
    window.push_back(steps);
    ran_before_window = fs::exists(stub.record);
    // The old step file is gone before the window shows.
    EXPECT_FALSE(fs::exists(steps));
  };
  base::Error err = Install(path);
  ::close(held);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(window, std::vector<std::string>{run_dir_ + "/update-steps"});
  EXPECT_FALSE(ran_before_window);
  auto r = ReadRecord(stub.record);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->self, path);
  EXPECT_EQ(r->args, std::vector<std::string>{"/S"});
  EXPECT_EQ(r->cwd, "/");
  EXPECT_EQ(r->env, kCleanEnv);
  EXPECT_FALSE(r->probe_open);
  EXPECT_FALSE(fs::exists(run_dir_ + "/update-steps"));
}

TEST_F(InstallerTest, AnExitCodeIsTheFailureAndTheStepFilesLastLine) {
  struct Case {
    int code;
    std::string lang;
    std::string error;
    std::string step;
  };
  const std::vector<Case> cases = {
      {3, "en", "the installer stopped with exit 3 — this Windows is older than Windows 10",
       "failed This Windows is older than Windows 10"},
      {2, "en",
       "the installer stopped with exit 2 — this Windows is 32-bit, or the installer could not "
       "tell who is signed in on this machine",
       "failed This Windows is 32-bit, or the installer could not tell who is signed in on this "
       "machine"},
      {7, "en", "the installer stopped with exit 7 — see the installer on the download page",
       "failed The installer stopped before it changed anything"},
      {3, "ko", "the installer stopped with exit 3 — this Windows is older than Windows 10",
       "failed 이 윈도우가 윈도우 10 보다 오래됐습니다"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("exit %d in %s", c.code, c.lang));
    lang_ = c.lang;
    Stub stub{.record = tmp_ + "/record", .code = c.code, .run_dir = run_dir_, .step = "install"};
    base::Error err = Install(Place(stub));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(Steps(), "install\n" + c.step + "\n");
  }
}

TEST_F(InstallerTest, WhatNeverStartsFailsBeforeOrAtTheStart) {
  base::Error err = Install(Place(Stub{.record = tmp_ + "/record"}), "msi");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "setup is a \"msi\", not a setup .exe");
  EXPECT_FALSE(fs::exists(tmp_ + "/record"));

  err = Install(tmp_ + "/update/missing");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("could not start the installer: ")) << err.Message();
  EXPECT_EQ(Steps(), "failed The installer stopped before it changed anything\n");
}

TEST_F(InstallerTest, TheFailureLineNeverFollowsALinkInTheStepFilesPlace) {
  Spit(tmp_ + "/victim", "keep\n");
  Stub stub{.record = tmp_ + "/record", .code = 3, .run_dir = run_dir_, .plant = tmp_ + "/victim"};
  base::Error err = Install(Place(stub));
  ASSERT_TRUE(err);
  EXPECT_EQ(Slurp(tmp_ + "/victim"), "keep\n");
  EXPECT_TRUE(fs::is_symlink(run_dir_ + "/update-steps"));

  // Line feeds in a reason do not make lines of their own.
  fs::remove(run_dir_ + "/update-steps");
  failUpdateSteps(run_dir_, "one\ntwo\n");
  EXPECT_EQ(Steps(), "failed one two \n");
  EXPECT_EQ(ModeOf(run_dir_ + "/update-steps"), 0644u);
}

TEST_F(InstallerTest, UnderSystemdTheProgramIsAUnitOfItsOwn) {
  underSystemd = [] { return true; };
  std::vector<std::vector<std::string>> ran;
  std::mutex mu;
  systemdRunner = [&](const std::vector<std::string>& argv) -> base::Result<int> {
    std::lock_guard lk(mu);
    ran.push_back(argv);
    return 3;
  };
  const std::string path = tmp_ + "/update/setup";
  base::Error err = Install(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "the installer stopped with exit 3 — this Windows is older than Windows 10");
  const std::vector<std::string> want = {
      "/usr/bin/systemd-run",
      "--unit=vantrel-update",
      "--description=vantrel update",
      "--collect",
      "--wait",
      "--quiet",
      "--property=Type=exec",
      "--working-directory=/",
      "--setenv=PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "--setenv=LANG=C.UTF-8",
      "--",
      path,
      "/S",
  };
  std::lock_guard lk(mu);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], want);
  EXPECT_EQ(Steps(), "failed This Windows is older than Windows 10\n");

  // systemd-run that cannot run at all is the installer's failure.
  systemdRunner = [](const std::vector<std::string>&) -> base::Result<int> {
    return base::Fail(base::NewError("no such file"));
  };
  err = Install(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the installer: no such file");
}

}  // namespace
}  // namespace vantrel::selfupdate
