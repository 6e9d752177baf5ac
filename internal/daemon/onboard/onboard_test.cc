#include "internal/daemon/onboard/onboard.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "internal/daemon/onboard/fake_login_server.h"

namespace vantrel::onboard {
namespace {

using base::Error;
using testing::FakeLoginServer;

TEST(EmailProblemTest, Rules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "an email address is needed"},
      {"a\xff@b", "that has a character an email address cannot contain; was it pasted?"},
      {"a\tb@c", "that has a control character in it; was it pasted?"},
      {"a\x7f@b", "that has a control character in it; was it pasted?"},
      {"a b@c", "an email address cannot contain a space"},
      {"a\u3000b@c", "an email address cannot contain a space"},  // any Unicode space
      // One pass: the first offending character decides.
      {"a b\x01@c", "an email address cannot contain a space"},
      {"a\x01 b@c", "that has a control character in it; was it pasted?"},
      {"ab", "that does not look like an email address"},
      {"@ab", "that does not look like an email address"},
      {"ab@", "that does not look like an email address"},
      {"a@b", ""},
      {"a@b@", ""},  // only the first at sign is looked at
      {"이름@예시.한국", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(emailProblem(c.in), c.want) << c.in;
}

TEST(MaskedInputTest, FeedTable) {
  struct Case {
    std::string bytes;
    std::string echo;      // every echo joined
    std::string password;  // when it ended well
    bool done;
    bool interrupted;
  } cases[] = {
      {"ab\x7f"
       "c\r",
       "**\b \b*", "ac", true, false},
      {"ab\x08"
       "c\n",
       "**\b \b*", "ac", true, false},
      {"\x7f\x7fx\r", "*", "x", true, false},  // backspace on nothing writes nothing
      {"\xea\xb0\x80z\x7f\x7f\r", "**\b \b\b \b", "", true, false},  // 3 bytes, one "*"
      {"\xea\xb0\x80"
       "a\x7f\r",
       "**\b \b", "\xea\xb0\x80", true, false},
      {"a\x1b\x01\tb\n", "**", "ab", true, false},  // other control bytes are ignored
      // Bytes that are no whole character: one at a time, and only a shown one is taken back.
      {"a\x99\x7f\x7f\r", "*\b \b", "", true, false},
      {"\xea\xb0\x7f\r", "*", "\xea", true, false},
      {"se\x03", "**", "", true, true},
      {"abc", "***", "", false, false},
  };
  for (const Case& c : cases) {
    maskedInput in;
    std::string echo;
    bool done = false, interrupted = false;
    for (char b : c.bytes) {
      maskedInput::Step s = in.feed(static_cast<uint8_t>(b));
      echo += s.echo;
      if (s.done) {
        done = true;
        interrupted = s.err == errInterrupted;
        break;
      }
    }
    EXPECT_EQ(echo, c.echo) << c.bytes;
    EXPECT_EQ(done, c.done) << c.bytes;
    EXPECT_EQ(interrupted, c.interrupted) << c.bytes;
    if (c.done && !c.interrupted) {
      EXPECT_EQ(in.password(), c.password) << c.bytes;
    }
  }
}

// What a prompter wrote: a memory file that never blocks a writer.
class Output {
 public:
  Output() : fd_(memfd_create("out", MFD_CLOEXEC)) {}
  ~Output() { close(fd_); }
  int fd() const { return fd_; }
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, n);
      off += n;
    }
    return out;
  }

 private:
  int fd_;
};

// A pipe holding `text` and then its end.
int PipeOf(const std::string& text) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(p[1]);
  return p[0];
}

TEST(TerminalPrompterTest, PipedInput) {
  struct Case {
    std::string input;
    std::string default_email;
    std::string email, password;  // expected on success
    std::string error;            // expected failure text
    std::string output;
  } cases[] = {
      // Address and password in one write: both come from the one buffered reader.
      {"a@b.c\nsecret\n", "", "a@b.c", "secret", "", "email: password: \n"},
      {"\n  pass word \r\n", "a@b.c", "a@b.c", "pass word", "", "email [a@b.c]: password: \n"},
      {"a b@c\n@x\nx@y\nlast line", "", "x@y", "last line", "",
       "email:   an email address cannot contain a space\nemail:   that does not look like an "
       "email address\nemail: password: \n"},
      {"\n\nz@y\np\n", "", "z@y", "p", "",
       "email:   an email address is needed\nemail:   an email address is needed\nemail: "
       "password: \n"},
      {"a@b.c\n\n", "", "", "", "a password is needed", "email: password: \n"},
      {"a@b.c\n", "", "", "", "read password: EOF", "email: password: \n"},
      {"", "", "", "", "read email: EOF", "email: "},
  };
  for (const Case& c : cases) {
    int in = PipeOf(c.input);
    Output out;
    TerminalPrompter p(in, out.fd());
    auto creds = p.Credentials(c.default_email);
    if (c.error.empty()) {
      ASSERT_TRUE(creds) << c.input << ": " << creds.error().Message();
      EXPECT_EQ(creds->email, c.email);
      EXPECT_EQ(creds->password, c.password);
    } else {
      ASSERT_FALSE(creds) << c.input;
      EXPECT_EQ(creds.error().Message(), c.error);
    }
    EXPECT_EQ(out.Text(), c.output) << c.input;
    close(in);
  }

  Output out;
  TerminalPrompter p(-1, out.fd());
  p.Refused(2);
  p.Refused(1);
  EXPECT_EQ(out.Text(),
            "  that email or password was not accepted (2 tries left)\n"
            "  enter accepts the address shown; type a different one to change it\n"
            "  that email or password was not accepted (1 try left)\n"
            "  enter accepts the address shown; type a different one to change it\n");
}

// A pseudo-terminal: the prompter reads the far end, the test types into the near one.
class Pty {
 public:
  Pty() {
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    tcgetattr(slave_, &initial_);
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
    close(slave_);
  }
  int slave() const { return slave_; }
  void HangUp() {
    close(master_);
    master_ = -1;
  }
  void Type(std::string_view bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Waits until the terminal is out of line mode (the masked reader has switched it).
  bool WaitRaw() {
    for (int i = 0; i < 10000; ++i) {
      termios t;
      tcgetattr(slave_, &t);
      if (!(t.c_lflag & ICANON)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool Restored() const {
    termios now;
    tcgetattr(slave_, &now);
    return now.c_lflag == initial_.c_lflag && now.c_iflag == initial_.c_iflag &&
           now.c_cc[VMIN] == initial_.c_cc[VMIN] && now.c_cc[VTIME] == initial_.c_cc[VTIME];
  }

 private:
  int master_ = -1, slave_ = -1;
  termios initial_{};
};

TEST(TerminalPrompterTest, MaskedOnATerminal) {
  struct Case {
    std::string typed;  // after the raw switch
    std::string password, error, echo;
  } cases[] = {
      {"ab\x7f"
       "c\r",
       "ac", "", "**\b \b*"},
      {" \xea\xb0\x80 \r", "\xea\xb0\x80", "", "***"},  // trimmed; one "*" per character
      {"se\x03", "", "interrupted", "**"},
  };
  for (const Case& c : cases) {
    Pty pty;
    Output out;
    TerminalPrompter p(pty.slave(), out.fd());
    pty.Type("a@b.c\n");
    base::Result<Creds> creds = base::Fail(Error());
    base::TaskHandle reader = base::Go("prompter", [&] { creds = p.Credentials(""); });
    ASSERT_TRUE(pty.WaitRaw());
    pty.Type(c.typed);
    reader.Join();
    EXPECT_TRUE(pty.Restored()) << c.typed;  // the line mode is back on every way out
    EXPECT_EQ(out.Text(), "email: password: " + c.echo + "\n");
    if (c.error.empty()) {
      ASSERT_TRUE(creds) << creds.error().Message();
      EXPECT_EQ(creds->email, "a@b.c");
      EXPECT_EQ(creds->password, c.password);
    } else {
      ASSERT_FALSE(creds);
      EXPECT_EQ(creds.error(), errInterrupted);
    }
  }
}

// The prompt goes to a pipe with room for the address prompt only, so the prompter is held in
// writing the password prompt: by then the terminal must echo no more, or keys typed as soon as
// the prompt shows would be echoed in the clear before the masked reader takes over.
TEST(TerminalPrompterTest, EchoIsOffBeforeThePasswordPromptShows) {
  Pty pty;
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
  const std::string fill(4096 - std::string("email: ").size(), 'f');
  ASSERT_EQ(write(out[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  TerminalPrompter p(pty.slave(), out[1]);
  pty.Type("a@b.c\n");
  base::Result<Creds> creds = base::Fail(Error());
  base::TaskHandle prompter = base::Go("prompter", [&] { creds = p.Credentials(""); });
  bool quiet = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !quiet && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    termios t;
    quiet = tcgetattr(pty.slave(), &t) == 0 && !(t.c_lflag & ECHO);
  }
  std::string shown;
  base::TaskHandle drain = base::Go("drain", [&] {
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) shown.append(buf, n);
  });
  EXPECT_TRUE(quiet) << "the terminal still echoed while the password prompt was on its way";
  ASSERT_TRUE(pty.WaitRaw());
  pty.Type("pw\r");
  prompter.Join();
  close(out[1]);
  drain.Join();
  close(out[0]);
  EXPECT_TRUE(pty.Restored());
  EXPECT_EQ(shown, fill + "email: password: **\n");
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->password, "pw");
}

// Makes every terminal mode change of this process fail, as a terminal that refuses them would.
void RefuseTerminalModes() {
  const uint32_t sets[] = {TCSETS, TCSETSW, TCSETSF};
  const uint8_t n = std::size(sets);
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
  };
  // A match jumps over the remaining tests and the allowing return, to the refusal.
  for (uint8_t i = 0; i < n; ++i) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, sets[i], static_cast<uint8_t>(n - i), 0));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) {
    fprintf(stderr, "seccomp: %s\n", strerror(errno));
    _exit(2);
  }
}

// On a terminal whose echo cannot be switched off the password is not asked for at all: typed
// there, it would show, whichever reader then took it.
TEST(TerminalPrompterDeathTest, NoPasswordOnATerminalThatKeepsEchoing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Pty pty;
        Output out;
        pty.Type("a@b.c\nsecret\n");
        RefuseTerminalModes();
        termios t;
        tcgetattr(pty.slave(), &t);
        if (tcsetattr(pty.slave(), TCSANOW, &t) == 0) {
          fprintf(stderr, "the terminal still takes mode changes\n");
          _exit(2);
        }
        TerminalPrompter p(pty.slave(), out.fd());
        base::Result<Creds> creds = p.Credentials("");
        const std::string got = creds ? "read the password " + creds->password
                                      : creds.error().Message();
        const bool refused =
            got ==
                "read password: the terminal's echo cannot be switched off, so the password "
                "would show: tcsetattr: operation not permitted" &&
            out.Text() == "email: ";
        fprintf(stderr, "%s; shown %s\n", got.c_str(), out.Text().c_str());
        _exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TerminalPrompterTest, HungUpTerminalEndsTheRead) {
  Pty pty;
  Output out;
  TerminalPrompter p(pty.slave(), out.fd());
  pty.Type("a@b.c\n");
  base::Result<Creds> creds = base::Fail(Error());
  base::TaskHandle reader = base::Go("prompter", [&] { creds = p.Credentials(""); });
  ASSERT_TRUE(pty.WaitRaw());
  pty.Type("se");
  pty.HangUp();
  ASSERT_TRUE(reader.JoinFor(std::chrono::seconds(10)));  // no endless reading of nothing
  ASSERT_FALSE(creds);
  EXPECT_TRUE(creds.error().Message().starts_with("read password: ")) << creds.error().Message();
}

// A prompter that answers from a script and records what it was told.
class Scripted final : public Prompter {
 public:
  explicit Scripted(std::vector<Creds> answers) : answers_(std::move(answers)) {}
  base::Result<Creds> Credentials(std::string_view default_email) override {
    defaults.emplace_back(default_email);
    if (answers_.empty()) return base::Fail(base::NewError("no more answers"));
    Creds c = answers_.front();
    answers_.erase(answers_.begin());
    return c;
  }
  void Refused(int tries_left) override { refused.push_back(tries_left); }

  std::vector<std::string> defaults;
  std::vector<int> refused;

 private:
  std::vector<Creds> answers_;
};

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "onboard-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string SessionFile() {
    std::ifstream f(dir_ + "/session.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string dir_;
  FakeLoginServer server_{"a@b.c", "right pass"};
  client::Client api_{server_.url()};
};

TEST_F(SignInTest, ThreeTriesAndOnly401IsRetried) {
  // Refused twice, then accepted: the address typed becomes the next default.
  Scripted two_wrong({{"a@b.c", "nope"}, {"a@b.c", "still nope"}, {"a@b.c", "right pass"}});
  auto st = onboard::Run(base::Background(), api_, two_wrong, dir_, "laptop");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(two_wrong.refused, (std::vector<int>{2, 1}));
  EXPECT_EQ(two_wrong.defaults, (std::vector<std::string>{"", "a@b.c", "a@b.c"}));
  EXPECT_EQ(st->token, "token-for-a@b.c");
  EXPECT_EQ(server_.label(), "laptop");

  // Three refusals: the third is returned.
  Scripted three_wrong({{"x@y", "1"}, {"x@y", "2"}, {"z@y", "3"}});
  st = onboard::Run(base::Background(), api_, three_wrong, dir_, "laptop");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), client::ErrUnauthorized));
  EXPECT_EQ(st.error().Message(), "login failed: unauthorized");
  EXPECT_EQ(three_wrong.refused, (std::vector<int>{2, 1}));
  EXPECT_EQ(three_wrong.defaults, (std::vector<std::string>{"", "x@y", "x@y"}));

  // Any other refusal ends at once, without using the tries left.
  int before = server_.logins();
  server_.QueueStatus(500);
  Scripted broken({{"a@b.c", "right pass"}, {"a@b.c", "right pass"}});
  st = onboard::Run(base::Background(), api_, broken, dir_, "laptop");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("login failed: POST /v1/login: server said 500"))
      << st.error().Message();
  EXPECT_EQ(server_.logins(), before + 1);
  EXPECT_TRUE(broken.refused.empty());

  // The prompter's own failure ends it.
  Scripted silent({});
  st = onboard::Run(base::Background(), api_, silent, dir_, "laptop");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no more answers");
}

TEST_F(SignInTest, SavedStateHoldsOnlyTokenAndEmail) {
  state::State earlier;
  earlier.token = "old";
  earlier.device_id = "dev-from-before";
  earlier.name = "old name";
  ASSERT_FALSE(state::Save(dir_, earlier));

  // Nothing is asked of the server without both values, and nothing is saved.
  auto st = Login(base::Background(), api_, "a@b.c", "", dir_, "l");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "email and password are required");
  EXPECT_EQ(server_.logins(), 0);
  st = Login(base::Background(), api_, "a@b.c", "wrong", dir_, "l");
  ASSERT_FALSE(st);
  EXPECT_EQ(state::Load(dir_)->state, earlier);

  st = Login(base::Background(), api_, "a@b.c", "right pass", dir_, "l");
  ASSERT_TRUE(st) << st.error().Message();
  auto loaded = state::Load(dir_);
  ASSERT_TRUE(loaded);
  state::State want;
  want.token = "token-for-a@b.c";
  want.email = "a@b.c";
  EXPECT_EQ(loaded->state, want);

  // Google: the address is the server's.
  st = LoginGoogle(base::Background(), api_, "good-code", "verifier", "http://127.0.0.1:9/oauth",
                   dir_, "l");
  ASSERT_TRUE(st) << st.error().Message();
  loaded = state::Load(dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->state.token, "google-token");
  EXPECT_EQ(loaded->state.email, "g@example.org");
  EXPECT_TRUE(loaded->state.device_id.empty());
  st = LoginGoogle(base::Background(), api_, "bad", "verifier", "r", dir_, "l");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("google login failed: POST /v1/login/google: "))
      << st.error().Message();
  EXPECT_EQ(state::Load(dir_)->state.token, "google-token");
  // The token is a secret: the file holding it is the owner's alone.
  EXPECT_EQ(
      std::filesystem::status(dir_ + "/session.json").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace vantrel::onboard
