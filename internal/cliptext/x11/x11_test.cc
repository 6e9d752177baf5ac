// The watcher on an Xvfb of the test's own, against xclip as the other program on the clipboard
// and a bare X client that takes the clipboard and never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_test.h"
#include "internal/cliptext/cliptext.h"
#include "internal/cliptext/xclip_testing.h"
#include "internal/rdinput/xvfb_testing.h"

// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace vantrel::cliptext {
namespace {

using base::testwait::Eventually;
using cliptext_testing::Copy;
using cliptext_testing::Paste;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

rdinput::rdinput_testing::Xvfb* g_server = nullptr;

class XEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_server;
    g_server = nullptr;
  }
};
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new XEnvironment);

// What a watcher reported, in the order the reports arrived.
class Seen {
 public:
  Watcher::OnChange Fn() {
    return [this](const std::string& t) {
      std::lock_guard lk(mu_);
      texts_.push_back(t);
    };
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lk(mu_);
    return texts_;
  }
  size_t Count() const { return Texts().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

class ClipText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cliptext_testing::HaveXclip()) GTEST_SKIP() << "xclip is not installed";
    if (g_server == nullptr) g_server = new rdinput::rdinput_testing::Xvfb();
    if (g_server->display().empty()) GTEST_SKIP() << g_server->why();
    display_ = g_server->display();
  }
  void TearDown() override {
    for (auto& p : copies_) {
      (void)p.Kill(SIGTERM);
      (void)p.Wait();
    }
  }

  // Copies like another program and keeps the xclip until the test ends.
  void CopyOther(const std::string& bytes, const std::string& target = "") {
    auto p = Copy(display_, bytes, target);
    ASSERT_TRUE(p.has_value()) << "xclip did not start";
    copies_.push_back(std::move(*p));
  }

  std::shared_ptr<Watcher> Start(Seen& seen) {
    auto w = Watcher::Start(seen.Fn(), display_);
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    return w ? *w : nullptr;
  }

  std::string display_;
  std::vector<base::proc::Detached> copies_;
};

// Quiet long enough for a notice that should not come to have come.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

TEST_F(ClipText, AnotherProgramsCopyIsReportedOnceAndRead) {
  Seen seen;
  auto w = Start(seen);
  ASSERT_TRUE(w);
  CopyOther("héllo from xclip");
  ASSERT_TRUE(Eventually([&] { return seen.Count() >= 1; }));
  Settle();
  EXPECT_THAT(seen.Texts(), ElementsAre("héllo from xclip"));
  auto now = w->Read();
  ASSERT_TRUE(now.has_value()) << now.error().Message();
  EXPECT_EQ(*now, "héllo from xclip");
}

TEST_F(ClipText, OwnWritesAreSilentAndOthersRead) {
  Seen seen;
  auto w = Start(seen);
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->Write("first of ours"));
  ASSERT_FALSE(w->Write("second of ours"));
  EXPECT_EQ(Paste(display_), "second of ours");
  auto now = w->Read();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(*now, "second of ours");
  // The same text copied by another program is that program's change.
  CopyOther("second of ours");
  ASSERT_TRUE(Eventually([&] { return seen.Count() >= 1; }));
  Settle();
  EXPECT_THAT(seen.Texts(), ElementsAre("second of ours"));
}

TEST_F(ClipText, LargeTextsTravelInIncrementsBothWays) {
  std::string big(2 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  Seen seen;
  auto w = Start(seen);
  ASSERT_TRUE(w);
  CopyOther(big);
  ASSERT_TRUE(Eventually([&] { return seen.Count() >= 1; }));
  EXPECT_EQ(seen.Texts()[0], big);

  std::string ours = big;
  ours[7] = '!';
  ASSERT_FALSE(w->Write(ours));
  auto pasted = Paste(display_);
  ASSERT_TRUE(pasted.has_value());
  EXPECT_EQ(pasted->size(), ours.size());
  EXPECT_TRUE(*pasted == ours);
}

TEST_F(ClipText, NoTextMeansNoReport) {
  Seen seen;
  auto w = Start(seen);
  ASSERT_TRUE(w);
  CopyOther("\x89PNG not text", "image/png");
  CopyOther("");
  Settle();
  auto now = w->Read();
  ASSERT_TRUE(now.has_value()) << now.error().Message();
  EXPECT_EQ(*now, "");
  // A text read up to an embedded NUL, and bytes that are not UTF-8 replaced.
  CopyOther(std::string("before\0after", 12));
  ASSERT_TRUE(Eventually([&] { return seen.Count() >= 1; }));
  CopyOther("bad \xff byte");
  ASSERT_TRUE(Eventually([&] { return seen.Count() >= 2; }));
  EXPECT_THAT(seen.Texts(), ElementsAre("before", "bad \uFFFD byte"));
}

TEST_F(ClipText, TwoWatchersInOneProcessSeeEachOther) {
  Seen a_seen, b_seen;
  auto a = Start(a_seen);
  auto b = Start(b_seen);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->Write("from a"));
  ASSERT_TRUE(Eventually([&] { return b_seen.Count() >= 1; }));
  ASSERT_FALSE(b->Write("from b"));
  ASSERT_TRUE(Eventually([&] { return a_seen.Count() >= 1; }));
  Settle();
  EXPECT_THAT(a_seen.Texts(), ElementsAre("from b"));
  EXPECT_THAT(b_seen.Texts(), ElementsAre("from a"));
  // Between two watchers a large text goes in increments both ways.
  std::string big(3 << 20, 'y');
  big.back() = 'z';
  ASSERT_FALSE(a->Write(big));
  ASSERT_TRUE(Eventually([&] { return b_seen.Count() >= 2; }));
  EXPECT_TRUE(b_seen.Texts()[1] == big);
}

TEST_F(ClipText, AnOwnerThatNeverAnswersFailsTheRead) {
  Seen seen;
  auto w = Start(seen);
  ASSERT_TRUE(w);
  Display* mute = XOpenDisplay(display_.c_str());
  ASSERT_NE(mute, nullptr);
  const Window win = XCreateSimpleWindow(mute, DefaultRootWindow(mute), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(mute, XInternAtom(mute, "CLIPBOARD", False), win, CurrentTime);
  XSync(mute, False);
  auto got = w->Read();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(),
              HasSubstr("cliptext: the clipboard's owner did not answer within 2s"));
  XCloseDisplay(mute);
  // The watcher serves on: its own write is read back.
  ASSERT_FALSE(w->Write("after the mute one"));
  EXPECT_EQ(Paste(display_), "after the mute one");
  EXPECT_THAT(seen.Texts(), IsEmpty());
}

TEST_F(ClipText, AfterTheEndCallsFailAtOnce) {
  Seen seen;
  auto w = Start(seen);
  ASSERT_TRUE(w);
  w->Close();
  EXPECT_TRUE(w->Done().Raised());
  const auto started = std::chrono::steady_clock::now();
  auto got = w->Read();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrClosed));
  EXPECT_EQ(got.error().Message(), "cliptext: 닫혔다");
  EXPECT_TRUE(base::Is(w->Write("late"), ErrClosed));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  w->Close();

  auto bad = Watcher::Start(nullptr, ":9999");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "cliptext: cannot open the X display \":9999\"");
}

TEST_F(ClipText, ManyCallersAtOnceAllGetTheirAnswers) {
  Seen seen;
  auto w = Start(seen);
  ASSERT_TRUE(w);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 24; ++i) {
    callers.emplace_back([&, i] {
      if (i % 2 == 0) {
        if (!w->Write("text " + std::to_string(i))) ++ok;
      } else if (w->Read()) {
        ++ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 24);
  Settle();
  EXPECT_THAT(seen.Texts(), IsEmpty());
}

// Last: it ends the display for the tests after it.
TEST_F(ClipText, ZTheDisplayGoingAwayEndsTheWatcher) {
  Seen seen;
  auto w = Start(seen);
  ASSERT_TRUE(w);
  g_server->Stop();
  ASSERT_TRUE(w->Done().WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(base::Is(w->Read().error(), ErrClosed));
}

}  // namespace
}  // namespace vantrel::cliptext
