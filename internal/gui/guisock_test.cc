#include "internal/gui/guisock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "base/eventually_test.h"
#include "internal/appwindow/appwindow.h"
#include "internal/appwindow/appwindow_testing.h"
#include "internal/gui/single.h"

namespace vantrel::gui {
namespace {

using base::testwait::Eventually;
using namespace std::literals;

std::string utf16(std::u16string_view s) { return appwindow::testing::UTF16LE(s); }

TEST(DecodeBody, UTF16UpToTheFirstNul) {
  EXPECT_EQ(DecodeBody(""), std::nullopt);
  EXPECT_EQ(DecodeBody(std::string(1, 'x')), std::nullopt);
  EXPECT_EQ(DecodeBody(utf16(u"\0"sv)), "");
  EXPECT_EQ(DecodeBody(utf16(u"nas")), "nas");
  EXPECT_EQ(DecodeBody(utf16(u"nas\0junk"sv)), "nas");
  EXPECT_EQ(DecodeBody(utf16(u"내 PC\0"sv)), "내 PC");
  EXPECT_EQ(DecodeBody(utf16(u"\U0001F600!")), "\U0001F600!");
  // A lone surrogate, and an odd last byte.
  EXPECT_EQ(DecodeBody(utf16(u"a\xD800z")), "a\uFFFDz");
  EXPECT_EQ(DecodeBody(utf16(u"ab") + "c"), "ab");
  // What the tray writes reads back as it was.
  EXPECT_EQ(DecodeBody(*appwindow::EncodeBody("한글 device")), "한글 device");
}

class GuiSock : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gui_sock_XXXXXX";
    dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0700);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::shared_ptr<SockServer> serve(bool answer, uid_t owner = geteuid()) {
    auto s = SockServer::Serve(
        dir + "/gui.sock",
        [this, answer](const SockRequest& r) {
          std::lock_guard lk(mu);
          got.push_back(r);
          return answer;
        },
        owner);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }
  std::vector<SockRequest> requests() {
    std::lock_guard lk(mu);
    return got;
  }

  std::string dir;
  std::mutex mu;
  std::vector<SockRequest> got;
};

TEST_F(GuiSock, TheTraysFramesReachTheHandler) {
  auto s = serve(true);
  ASSERT_TRUE(s);
  EXPECT_EQ(*appwindow::Deliver(dir, appwindow::CopyOpenFiles, "nas"), true);
  EXPECT_EQ(*appwindow::OpenSettings(dir), appwindow::kRaised);
  EXPECT_EQ(*appwindow::Raise(dir), true);
  EXPECT_EQ(*appwindow::Dismiss(dir), true);
  ASSERT_TRUE(Eventually([&] { return requests().size() == 4; }));
  std::vector<SockRequest> r = requests();
  EXPECT_EQ(r[0].tag, appwindow::CopyOpenFiles);
  EXPECT_EQ(DecodeBody(r[0].body), "nas");
  EXPECT_TRUE(r[0].answered());
  EXPECT_EQ(r[1].tag, appwindow::CopyOpenSettings);
  EXPECT_EQ(r[1].body, "");
  EXPECT_EQ(r[2].tag, appwindow::MsgShow);
  EXPECT_FALSE(r[2].answered());
  EXPECT_EQ(r[3].tag, appwindow::MsgDismiss);
  s->Close();
  EXPECT_FALSE(std::filesystem::exists(dir + "/gui.sock"));
  // Nothing serves any more: the tray sees no window.
  EXPECT_EQ(*appwindow::Raise(dir), false);
}

TEST_F(GuiSock, RefusalAndOversizeAndSilence) {
  auto s = serve(false);
  ASSERT_TRUE(s);
  base::Result<appwindow::Action> refused = appwindow::OpenFiles(dir, "nas");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "appwindow: 창이 꼬리표 0x564c4f46 를 안 받았다: the window answered 0");

  auto raw = [&](const std::string& bytes) {
    auto c = base::net::Dial(base::Background(), "unix", dir + "/gui.sock");
    EXPECT_TRUE(c.has_value());
    if (!c) return std::string("no connection");
    EXPECT_FALSE((*c)->Write(bytes));
    std::string answer(4, '\0');
    base::Error err = base::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(answer.data()), 4));
    (void)(*c)->Close();
    return err ? std::string("closed") : answer;
  };
  // A body over the cap is not read: the connection ends unanswered and nothing is handled.
  std::string big = appwindow::Frame(appwindow::CopyOpenOrg, "");
  big[4] = 0, big[5] = 0x01, big[6] = 0, big[7] = 0x01;  // 65537 bytes
  EXPECT_EQ(raw(big), "closed");
  // A sender that stops half way through its frame is cut off after the wait.
  EXPECT_EQ(raw(std::string("\x56\x4c\x4f", 3)), "closed");
  EXPECT_EQ(requests().size(), 1u);
  // The server goes on after both.
  EXPECT_EQ(raw(appwindow::Frame(appwindow::CopyOpenLogin, "")), std::string(4, '\0'));
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(GuiSock, OnlyItsOwnUserIsServed) {
  // Served for another user: our own connection is that stranger's, and is cut off unanswered.
  auto s = serve(true, geteuid() + 4242);
  ASSERT_TRUE(s);
  auto c = base::net::Dial(base::Background(), "unix", dir + "/gui.sock");
  ASSERT_TRUE(c.has_value());
  (void)(*c)->Write(appwindow::Frame(appwindow::CopyOpenLogin, ""));
  uint8_t b[4];
  EXPECT_TRUE(base::ReadFull(**c, b));
  EXPECT_TRUE(requests().empty());
}

TEST_F(GuiSock, TheFolderMustBeClosedToOthers) {
  chmod(dir.c_str(), 0755);
  auto s = SockServer::Serve(
      dir + "/gui.sock", [](const SockRequest&) { return true; }, geteuid());
  EXPECT_FALSE(s.has_value());
}

TEST(Single, OneHolderAtATime) {
  char tmpl[] = "/tmp/gui_single_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  Single first = takeSingle(dir);
  EXPECT_TRUE(first.first);
  EXPECT_TRUE(std::filesystem::exists(dir + "/gui.lock"));
  // Another process sees it held; once let go, the next start is the first.
  auto probe = [&] {
    const pid_t pid = fork();
    if (pid == 0) _exit(takeSingle(dir).first ? 0 : 1);
    int st = 0;
    waitpid(pid, &st, 0);
    return WEXITSTATUS(st) == 0;
  };
  EXPECT_FALSE(probe());
  first.release();
  EXPECT_TRUE(probe());
  // A folder that cannot be had does not block the start.
  EXPECT_TRUE(takeSingle("").first);
  EXPECT_TRUE(takeSingle("/proc/none/such").first);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::gui
