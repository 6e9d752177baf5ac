// vantrel login in-process: the whole command on a pseudo-terminal against a sign-in server of the
// test's own, with the test playing the service manager; and its naming and state-folder steps
// on their own.
#include "cmd/daemon/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/eventually_test.h"
#include "base/file.h"
#include "internal/config/scoped_env_testing.h"
#include "internal/daemon/identity/identity.h"
#include "internal/daemon/onboard/fake_login_server.h"
#include "internal/daemon/state/state.h"

namespace vantrel::daemoncmd {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file in memory that a descriptor writes into and the test reads whenever it likes.
class Capture {
 public:
  Capture() : fd_(memfd_create("capture", MFD_CLOEXEC)) {}
  ~Capture() { close(fd_); }
  int fd() const { return fd_; }
  std::string Text() const {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return text;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int fd_;
};

class Terminal {
 public:
  Terminal() { EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  ~Terminal() {
    close(master_);
    close(slave_);
  }
  int slave() const { return slave_; }
  void Type(std::string_view text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The password is read with the line mode off; typing it earlier would meet the line mode.
  bool WaitRaw() {
    return base::testwait::Eventually([&] {
      termios t{};
      tcgetattr(slave_, &t);
      return !(t.c_lflag & ICANON);
    });
  }

 private:
  int master_ = -1, slave_ = -1;
};

// The service manager as the test plays it.
class FakeService final : public loginService {
 public:
  bool is_enabled = true;
  base::Error restart_error;
  std::vector<std::string> asked, restarted;

  bool enabled(const std::string& name) override {
    asked.push_back(name);
    return is_enabled;
  }
  base::Error restart(const std::string& name) override {
    restarted.push_back(name);
    return restart_error;
  }
};

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel_login_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    config::SetMachineRootForTesting(root_);
  }
  void TearDown() override {
    config::SetMachineRootForTesting("");
    fs::remove_all(root_);
  }

  struct Ran {
    base::Error err;
    std::string out, err_text;
  };
  // runLogin on the terminal, typing the e-mail and password when asked, then each of `names`
  // at the device-name question.
  Ran Login(const std::vector<std::string>& args, FakeService& service,
            const std::vector<std::string>& names = {}) {
    Terminal term;
    Capture out, err;
    loginIO io{term.slave(), out.fd(), err.fd(), &service};
    base::Error result;
    std::atomic<bool> ended{false};
    std::thread run([&] {
      result = runLogin(base::Background(), args, io);
      ended = true;
    });
    auto count = [&](const std::string& text) {
      const std::string t = out.Text();
      size_t n = 0;
      for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) ++n;
      return n;
    };
    // Whether the command wrote `text` `n` times, waiting until it has or has ended.
    auto shown = [&](const std::string& text, size_t n = 1) {
      base::testwait::Eventually([&] { return ended || count(text) >= n; });
      return count(text) >= n;
    };
    if (shown("email: ")) {
      term.Type("a@b.c\n");
      if (shown("password: ") && term.WaitRaw()) term.Type("right pass\n");
      for (size_t i = 0; i < names.size(); ++i) {
        if (shown("device name [", i + 1)) term.Type(names[i] + "\n");
      }
    }
    run.join();
    return {result, out.Text(), err.Text()};
  }

  std::string StateDir() const { return root_ + "/var/lib/vantrel"; }

  std::string root_;
  onboard::testing::FakeLoginServer server_{"a@b.c", "right pass"};
  config::ScopedEnv url_{"VANTREL_SERVER_URL", server_.url().c_str()};
  config::ScopedEnv stun_{"VANTREL_STUN_URL", "stun:127.0.0.1:3478"};
};

constexpr std::string_view kClosing = "\n'vantrel status' shows this account's devices.\n";

TEST_F(LoginTest, TheServiceStepAfterTheSignIn) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    bool enabled;
    base::Error restart_error;
    std::string after;  // what follows "logged in.\n"
    int restarts;
  };
  const std::string manual = "\nNow start the service:\n\n  systemctl start vantrel\n";
  const std::vector<Case> cases = {
      {"enabled and restarted", {}, true, {}, "\nrestarting vantrel... done\n", 1},
      {"a failing restart",
       {},
       true,
       base::NewError("Unit vantrel.service failed to start"),
       "\nrestarting vantrel... could not:\n  Unit vantrel.service failed to start\n\nStart it "
       "yourself:\n\n  systemctl start vantrel\n",
       1},
      {"a disabled unit", {}, false, {}, manual, 0},
      {"--no-restart", {"--no-restart"}, true, {}, "", 0},
      {"--config", {"--config", "CONFIG"}, true, {}, manual, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(StateDir());
    std::vector<std::string> args = {"--name", "box"};
    for (const std::string& a : c.args) args.push_back(a == "CONFIG" ? root_ + "/config" : a);
    FakeService service;
    service.is_enabled = c.enabled;
    service.restart_error = c.restart_error;
    const Ran r = Login(args, service);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_THAT(r.out, StartsWith("email: password: **********\n"));
    EXPECT_THAT(r.out, EndsWith("logged in.\n" + c.after + std::string(kClosing)));
    EXPECT_EQ(r.err_text, "");
    EXPECT_EQ(service.restarted.size(), static_cast<size_t>(c.restarts));
    for (const std::string& name : service.restarted) EXPECT_EQ(name, "vantrel");
    // The token, the e-mail and the name given, in the folder the flags chose.
    const std::string dir = c.args.size() == 2 ? root_ + "/config" : StateDir();
    auto st = state::Load(dir);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->state.token, "token-for-a@b.c");
    EXPECT_EQ(st->state.email, "a@b.c");
    EXPECT_EQ(st->state.name, "box");
    EXPECT_EQ(server_.label(), "box");
  }
}

TEST_F(LoginTest, TheNameIsAskedOnlyBeforeTheFirstRegistration) {
  FakeService service;
  service.is_enabled = false;
  // A fresh machine: a refused name, then one taken; the label sent was the host's name.
  Ran r = Login({}, service, {"bad:name", "  my box  "});
  ASSERT_FALSE(r.err) << r.err.Message();
  const std::string host = server_.label();
  EXPECT_FALSE(host.empty());
  EXPECT_THAT(r.out, HasSubstr("device name [" + host +
                               "]:   \"bad:name\" cannot be a device "
                               "name: 1 to 64 characters, and no ':'\ndevice name [" +
                               host + "]: logged in.\n"));
  auto st = state::Load(StateDir());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state.name, "my box");

  // Signed in again: the token is replaced, said so first; an empty answer keeps the default
  // and stores no name.
  ASSERT_FALSE(state::Save(StateDir(), state::State{.token = "old", .email = "a@b.c"}));
  r = Login({}, service, {""});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.err_text, "note: this machine already has a token; logging in replaces it\n");
  st = state::Load(StateDir());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state.token, "token-for-a@b.c");
  EXPECT_EQ(st->state.name, "");

  // A registered machine is not asked.
  ASSERT_TRUE(identity::LoadOrCreate(StateDir()));
  r = Login({}, service, {});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out.find("device name"), std::string::npos) << r.out;
}

TEST(AskDeviceNameTest, AnswersAndRefusals) {
  struct Case {
    std::string what;
    std::vector<std::string> lines;  // "EOF" for a failed read
    std::string name;
    std::string shown;
  };
  const std::string ask = "device name [host]: ";
  const std::string long_name(65, 'x');
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\u00e9";
  const std::vector<Case> cases = {
      {"an empty line keeps the default", {"\n"}, "", ask},
      {"blanks around are trimmed", {"  my box \t\n"}, "my box", ask},
      {"a last line without its end", {"box"}, "box", ask},
      {"64 characters of two bytes each", {wide + "\n"}, wide, ask},
      {"a colon, then a good name",
       {"a:b\n", "good\n"},
       "good",
       ask + "  \"a:b\" cannot be a device name: 1 to 64 characters, and no ':'\n" + ask},
      {"65 characters, then the end of input",
       {long_name + "\n", "EOF"},
       "",
       ask + "  \"" + long_name + "\" cannot be a device name: 1 to 64 characters, and no ':'\n" +
           ask + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<std::string> lines(c.lines.begin(), c.lines.end());
    std::string shown;
    const std::string name = askDeviceName(
        [&]() -> base::Result<std::string> {
          if (lines.empty() || lines.front() == "EOF") return base::Fail(base::kEOF);
          std::string l = lines.front();
          lines.pop_front();
          return l;
        },
        [&](std::string_view t) { shown += t; }, "host");
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(shown, c.shown);
  }
}

class StateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel_login_state_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(StateFolderTest, CheckName) {
  const std::string long_name(65, 'x');
  struct Case {
    std::string raw;
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"  box \n", "box", ""},
      {std::string(64, 'x'), std::string(64, 'x'), ""},
      {long_name, "",
       "\"" + long_name + "\" cannot be a device name: 1 to 64 characters, and no ':'"},
      {" a:b ", "", "\" a:b \" cannot be a device name: 1 to 64 characters, and no ':'"},
      {"   ", "", "\"   \" cannot be a device name: 1 to 64 characters, and no ':'"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = checkName(dir_, c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.name);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  ASSERT_TRUE(identity::LoadOrCreate(dir_));
  base::Result<std::string> got = checkName(dir_, " box ");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "this machine is already registered, so --name cannot change it; log in without "
            "--name, then 'vantrel rename <old name> box'");
  // No name asked for: nothing to refuse.
  EXPECT_TRUE(checkName(dir_, ""));
}

TEST_F(StateFolderTest, StoreChosenName) {
  EXPECT_EQ(storeChosenName(dir_, "box").Message(), "the state file has no token");
  ASSERT_FALSE(state::Save(dir_, state::State{.token = "t", .device_id = "", .email = "a@b.c"}));
  ASSERT_FALSE(storeChosenName(dir_, "box"));
  auto st = state::Load(dir_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, (state::State{.token = "t", .email = "a@b.c", .name = "box"}));
  std::ofstream(dir_ + "/session.json") << "{";
  EXPECT_THAT(storeChosenName(dir_, "box").Message(), StartsWith("parse state: "));
}

TEST_F(StateFolderTest, Writable) {
  // Made with its parents, 0700, and left without the probe.
  const std::string made = dir_ + "/a/b";
  ASSERT_FALSE(writable(made));
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(made));
  // A file in the way is no permission failure: the cause is given.
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(writable(dir_ + "/file/state").Message(),
            "cannot write " + dir_ + "/file/state: mkdir " + dir_ + "/file: not a directory");
  EXPECT_EQ(notWritable("/var/lib/vantrel", base::NewPathError("open", "/x", EACCES)).Message(),
            "cannot write /var/lib/vantrel: this needs root: run 'sudo vantrel login'");
  EXPECT_EQ(notWritable("/d", base::NewPathError("open", "/d/.login-1", EROFS)).Message(),
            "cannot write /d: open /d/.login-1: read-only file system");
}

}  // namespace
}  // namespace vantrel::daemoncmd
