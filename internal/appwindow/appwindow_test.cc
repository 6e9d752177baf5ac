#include "internal/appwindow/appwindow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/eventually_test.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "internal/appwindow/appwindow_testing.h"

namespace vantrel::appwindow {
namespace {

using base::testwait::Eventually;

std::string utf16(std::u16string_view s) { return appwindow::testing::UTF16LE(s); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A per-user folder for gui.sock, and a program folder holding a stand-in `vantrel-gui` that
// writes its arguments, one a line, to a file.
class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/appwindow_test_XXXXXX";
    dir = mkdtemp(tmpl);
    bin = dir + "/bin";
    std::filesystem::create_directory(bin);
    started = dir + "/started";
    savedSelf = internal::selfFn;
    internal::selfFn = [this]() -> base::Result<std::string> { return bin + "/vantrel"; };
  }
  void TearDown() override {
    internal::selfFn = savedSelf;
    std::filesystem::remove_all(dir);
  }

  void installGui() {
    const std::string gui = bin + "/vantrel-gui";
    std::ofstream(gui) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > " << started
                       << ".tmp\necho end >> " << started << ".tmp\nmv " << started << ".tmp "
                       << started << "\n";
    chmod(gui.c_str(), 0755);
  }
  // What the stand-in was started with, once it has run; nullopt when it was not.
  std::optional<std::string> startedWith() {
    if (!Eventually([&] { return std::filesystem::exists(started); })) return std::nullopt;
    std::string s = readFile(started);
    return s.substr(0, s.size() - 4);  // "end\n"
  }
  std::string sock() { return dir + "/gui.sock"; }

  std::string dir, bin, started;
  std::function<base::Result<std::string>()> savedSelf;
};

// A window that records every frame and answers view requests with `answer` (no answer at all
// when it is negative: it hangs up).
class StandIn {
 public:
  struct Got {
    uint32_t tag = 0;
    std::string body;
  };
  StandIn(const std::string& path, int answer) : answer_(answer) {
    auto l = base::net::Listen("unix", path);
    if (!l) return;
    l_ = *l;
    loop_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    if (l_) (void)l_->Close();
    if (loop_.joinable()) loop_.join();
  }
  std::vector<Got> Frames() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  void serve() {
    while (true) {
      auto c = l_->Accept();
      if (!c) return;
      std::array<uint8_t, 8> head{};
      if (base::ReadFull(**c, head)) continue;
      Got g;
      g.tag = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) |
              head[3];
      const uint32_t n = (uint32_t{head[4]} << 24) | (uint32_t{head[5]} << 16) |
                         (uint32_t{head[6]} << 8) | head[7];
      g.body.resize(n);
      if (n > 0 && base::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(g.body.data()), n)))
        continue;
      {
        std::lock_guard lk(mu_);
        got_.push_back(g);
      }
      if (g.tag != MsgShow && g.tag != MsgDismiss && answer_ >= 0) {
        const uint8_t a[4] = {0, 0, 0, static_cast<uint8_t>(answer_)};
        (void)(*c)->Write(std::span<const uint8_t>(a, 4));
      }
      (void)(*c)->Close();
    }
  }
  int answer_;
  std::shared_ptr<base::net::Listener> l_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<Got> got_;
};

TEST(QueryTest, FormEncoding) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"my pc", "my+pc"},       {"A-z_0.9~", "A-z_0.9~"}, {"a/b&c=d+e", "a%2Fb%26c%3Dd%2Be"},
      {"café", "caf%C3%A9"},    {"", ""},                  {"move:org-1", "move%3Aorg-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
  EXPECT_EQ(FilesQuery("my pc"), "?mode=files&dev=my+pc");
  EXPECT_EQ(OrgQuery("move:42"), "?org=move%3A42");
}

TEST(BodyTest, UTF16WithNul) {
  EXPECT_EQ(EncodeBody("").value(), "");
  EXPECT_EQ(EncodeBody("abcde").value(), utf16(u"abcde") + std::string(2, '\0'));
  EXPECT_EQ(EncodeBody("é😀").value(), utf16(u"é😀") + std::string(2, '\0'));
  EXPECT_EQ(EncodeBody("a\xff").value(), utf16(u"a\uFFFD") + std::string(2, '\0'));
  EXPECT_FALSE(EncodeBody(std::string("a\0b", 3)).has_value());
}

TEST_F(AppWindowTest, ViewRequestsReachARunningWindow) {
  installGui();
  StandIn win(sock(), 1);
  struct Case {
    std::function<base::Result<Action>()> call;
    uint32_t tag;
    std::string body;
  } cases[] = {
      {[&] { return OpenFiles(dir, "abcde"); }, 0x564C4F46, utf16(u"abcde") + std::string(2, 0)},
      {[&] { return OpenOrg(dir, "manage"); }, 0x564C4F52, utf16(u"manage") + std::string(2, 0)},
      {[&] { return OpenSettings(dir); }, 0x564C5354, ""},
      {[&] { return OpenLogin(dir); }, 0x564C4C49, ""},
      {[&] { return OpenDiag(dir); }, 0x564C4447, ""},
      {[&] { return OpenUpdate(dir); }, 0x564C5550, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    base::Result<Action> a = cases[i].call();
    ASSERT_TRUE(a.has_value()) << i << ": " << a.error().Message();
    EXPECT_EQ(*a, "raised an existing window");
    auto frames = win.Frames();
    ASSERT_EQ(frames.size(), i + 1);
    EXPECT_EQ(frames[i].tag, cases[i].tag) << i;
    EXPECT_EQ(frames[i].body, cases[i].body) << i;
  }
  EXPECT_EQ(win.Frames()[0].body.size(), 12u);
  EXPECT_FALSE(std::filesystem::exists(started));
}

TEST_F(AppWindowTest, PostedRequestsAreNotAnswered) {
  StandIn win(sock(), -1);
  EXPECT_EQ(Raise(dir).value(), true);
  EXPECT_EQ(Summon(dir).value(), "raised an existing window");
  EXPECT_EQ(Dismiss(dir).value(), true);
  EXPECT_TRUE(Eventually([&] { return win.Frames().size() == 3; }));
  auto frames = win.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].tag, 0x8001u);
  EXPECT_EQ(frames[1].tag, 0x8001u);
  EXPECT_EQ(frames[2].tag, 0x8004u);
  for (auto& f : frames) EXPECT_EQ(f.body, "");
}

TEST_F(AppWindowTest, RefusalsGiveTheTag) {
  {
    StandIn win(sock(), 0);
    base::Result<Action> a = OpenSettings(dir);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Message(), "appwindow: 창이 꼬리표 0x564c5354 를 안 받았다: the window answered 0");
    // A body that cannot be carried is refused before anything is written.
    a = OpenFiles(dir, std::string("a\0b", 3));
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(a.error().Message().starts_with("appwindow: 몸을 못 실었다: ")) << a.error().Message();
    EXPECT_EQ(win.Frames().size(), 1u);
  }
  // A window that hangs up without answering.
  std::filesystem::remove(sock());
  StandIn silent(sock(), -1);
  base::Result<Action> a = OpenFiles(dir, "nas");
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Message().starts_with("appwindow: 창이 꼬리표 0x564c4f46 를 안 받았다: "))
      << a.error().Message();
}

TEST_F(AppWindowTest, NoWindowStartsTheApp) {
  EXPECT_FALSE(Installed());
  installGui();
  EXPECT_TRUE(Installed());
  // Posted requests with nothing to post to start nothing.
  EXPECT_EQ(Dismiss(dir).value(), false);
  EXPECT_EQ(Raise(dir).value(), false);
  EXPECT_FALSE(std::filesystem::exists(started));

  EXPECT_EQ(OpenFiles(dir, "my pc").value(), "started the app");
  EXPECT_EQ(startedWith(), "[?mode=files&dev=my+pc]\n");
  std::filesystem::remove(started);
  EXPECT_EQ(Summon(dir).value(), "started the app");
  EXPECT_EQ(startedWith(), "");
  std::filesystem::remove(started);
  EXPECT_EQ(OpenDiag(dir).value(), "started the app");
  EXPECT_EQ(startedWith(), "[?diag=1]\n");
}

TEST_F(AppWindowTest, MissingProgramFailsTheStart) {
  base::Result<Action> a = OpenSettings(dir);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Message().starts_with("appwindow: " + bin + "/vantrel-gui 를 못 띄웠다: "))
      << a.error().Message();
}

// A socket that another user serves is not the app window: nothing is written to it.
TEST_F(AppWindowTest, ListenerOfAnotherUserIsNoWindow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve the socket as another user";
  installGui();
  chmod(dir.c_str(), 0777);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const std::string path = sock();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the parent has threads.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0) _exit(4);
    char ready = 'r';
    (void)!write(report[1], &ready, 1);
    pollfd p{l, POLLIN, 0};
    long total = 0;
    if (poll(&p, 1, 10000) > 0) {
      int c = accept(l, nullptr, nullptr);
      pollfd q{c, POLLIN, 0};
      char buf[256];
      while (poll(&q, 1, 2000) > 0) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        total += n;
      }
    }
    char out = static_cast<char>('0' + (total > 9 ? 9 : total));
    (void)!write(report[1], &out, 1);
    _exit(0);
  }
  close(report[1]);
  char ready = 0;
  ASSERT_EQ(read(report[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'r');
  EXPECT_EQ(OpenFiles(dir, "secret box").value(), "started the app");
  EXPECT_EQ(startedWith(), "[?mode=files&dev=secret+box]\n");
  char written = 0;
  EXPECT_EQ(read(report[0], &written, 1), 1);
  EXPECT_EQ(written, '0');
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vantrel::appwindow
