// The update window's rules on the virtual clock against a real step file, its texts, the lock
// probe, and every scene rendered off screen to a PNG in the test's output folder.
#include "internal/updatewin/update_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/updatewin/scene_testing.h"

namespace vantrel::updatewin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DecideTest, Table) {
  struct Case {
    std::string step, detail;
    base::Duration stood;
    bool back;
    View want;
  };
  const Case cases[] = {
      {"", "", 0s, false, {SceneSteps, RowClose, ""}},
      {"", "", 121s, false, {SceneSlow, RowClose, ""}},
      {"close", "", 120s, false, {SceneSteps, RowClose, ""}},
      {"install", "", 5s, false, {SceneSteps, RowInstall, ""}},
      {"install", "", 121s, true, {SceneSlow, RowInstall, ""}},
      {"start", "", 1s, false, {SceneSteps, RowReopen, ""}},
      {"bogus", "x", 1s, false, {SceneSteps, RowClose, ""}},
      {"done", "", 0s, true, {SceneDone, RowClose, ""}},
      {"done", "", 30s, false, {SceneSteps, RowReopen, ""}},
      {"done", "", 31s, false, {SceneDone, RowClose, ""}},
      {"done", "", 200s, false, {SceneDone, RowClose, ""}},
      {"failed", "disk full", 0s, false, {SceneFailed, RowClose, "disk full"}},
      {"failed", "", 900s, true, {SceneFailed, RowClose, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decide(c.step, c.detail, c.stood, c.back), c.want)
        << c.step << " " << base::FormatDuration(c.stood) << " back=" << c.back;
  }
}

TEST(WordsTest, BothLanguagesTheNoteAndTheFallback) {
  const Words en = WordsFor("en", "2.5.0", false);
  EXPECT_EQ(en.Title, "Updating vantrel to 2.5.0");
  EXPECT_EQ(en.Done, "updated to 2.5.0");
  EXPECT_EQ(en.Rows[1], "Install");
  EXPECT_EQ(en.RowsNow[2], "Reopening");
  EXPECT_EQ(en.Note, "Open sessions end · the app comes back when it is done");
  const Words ko = WordsFor("ko", "2.5.0", true);
  EXPECT_EQ(ko.Title, "vantrel 2.5.0 으로 업데이트하는 중");
  EXPECT_EQ(ko.TitleFailed, "vantrel 2.5.0 으로 업데이트");
  EXPECT_EQ(ko.Note, "열린 세션은 그대로 남습니다 · 끝나면 앱이 다시 열립니다");
  EXPECT_EQ(ko.Close, "닫기");
  const Words other = WordsFor("xx", "2.5.0", true);
  EXPECT_EQ(other.Note, "Open sessions stay open · the app comes back when it is done");
  EXPECT_EQ(other.Failed, "The update failed");
  // The offer went away before the window started.
  EXPECT_EQ(WordsFor("en", "", false).Title, "Updating vantrel to ");
}

TEST(LockTest, AHeldLockIsSeenWithoutTakingIt) {
  char tmpl[] = "/tmp/vantrel_lock_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/tray.lock";
  EXPECT_FALSE(lockHeld(path));
  EXPECT_FALSE(lockHeld(""));
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(lockHeld(path));
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(lockHeld(path));
  auto locks = [](std::string tray, std::string gui) {
    Options o;
    o.TrayLock = std::move(tray);
    o.GuiLock = std::move(gui);
    return o;
  };
  EXPECT_TRUE(appIsBack(locks(dir + "/none", path)));
  EXPECT_TRUE(appIsBack(locks(path, "")));
  // Another open of the file can still take no lock: the probe took none of its own.
  const int other = open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  close(fd);
  EXPECT_FALSE(lockHeld(path));
  EXPECT_FALSE(appIsBack(locks(path, path)));
  fs::remove_all(dir);
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel_progress_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    o_.StepsPath = dir_ + "/update-steps";
    o_.words = WordsFor("en", "2.5.0", false);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<progress> Make() {
    return std::make_unique<progress>(o_, clock_, [this](const Options&) { return back_; });
  }
  void Append(const std::string& line) {
    std::ofstream(o_.StepsPath, std::ios::app) << line << "\r\n";
  }
  // Ticks every 250 ms for d; the outcome of the last tick that closed, if one did.
  bool TickFor(progress& p, base::Duration d) {
    for (base::Duration gone{}; gone < d; gone += kTick) {
      clock_.Advance(kTick);
      if (p.tick().close) return true;
    }
    return false;
  }
  std::string dir_;
  Options o_;
  base::VirtualClock clock_;
  bool back_ = false;
};

TEST_F(ProgressTest, WithoutAFileTheFirstRowRunsThenTheSlowNote) {
  auto p = Make();
  // The first row runs from the start; nothing changed, nothing to paint.
  EXPECT_FALSE(p->tick().repaint);
  EXPECT_EQ(p->view(), (View{SceneSteps, RowClose, ""}));
  EXPECT_FALSE(TickFor(*p, 120s));
  EXPECT_EQ(p->view().scene, SceneSteps);
  clock_.Advance(kTick);
  EXPECT_TRUE(p->tick().repaint);
  EXPECT_EQ(p->view().scene, SceneSlow);
  // Steps follow once the file appears, and the slow note waits for the new step's own time.
  Append("install");
  EXPECT_TRUE(p->tick().repaint);
  EXPECT_EQ(p->view(), (View{SceneSteps, RowInstall, ""}));
  // 15 minutes after it opened it closes, whatever it shows.
  EXPECT_TRUE(TickFor(*p, 13min));
}

TEST_F(ProgressTest, DoneWithTheAppBackClosesAfterOneAndAHalfSeconds) {
  back_ = true;
  Append("close");
  Append("install");
  Append("start");
  auto p = Make();
  p->tick();
  EXPECT_EQ(p->view(), (View{SceneSteps, RowReopen, ""}));
  Append("done");
  clock_.Advance(kTick);
  EXPECT_FALSE(p->tick().close);
  EXPECT_EQ(p->view().scene, SceneDone);
  for (int i = 0; i < 6; ++i) {  // 1.5 s: not more than DoneFor yet
    clock_.Advance(kTick);
    ASSERT_FALSE(p->tick().close) << i;
  }
  clock_.Advance(kTick);
  EXPECT_TRUE(p->tick().close);
}

TEST_F(ProgressTest, DoneWithoutTheAppKeepsReopeningForThirtySeconds) {
  Append("start");
  auto p = Make();
  p->tick();
  Append("done");
  clock_.Advance(kTick);
  p->tick();
  EXPECT_EQ(p->view(), (View{SceneSteps, RowReopen, ""}));
  EXPECT_FALSE(TickFor(*p, 30s));
  EXPECT_EQ(p->view().scene, SceneSteps);
  clock_.Advance(kTick);
  p->tick();
  EXPECT_EQ(p->view().scene, SceneDone);
  EXPECT_TRUE(TickFor(*p, 2s));
}

TEST_F(ProgressTest, AFailureShowsItsReasonUntilClosedOrFifteenMinutes) {
  Append("install");
  Append("failed   the disk is full ");
  auto p = Make();
  p->tick();
  EXPECT_EQ(p->view(), (View{SceneFailed, RowClose, "the disk is full"}));
  // Only a change of the step word updates the detail.
  Append("failed something else");
  clock_.Advance(kTick);
  EXPECT_FALSE(p->tick().repaint);
  EXPECT_EQ(p->view().detail, "the disk is full");
  EXPECT_FALSE(TickFor(*p, 14min + 59s));
  EXPECT_TRUE(TickFor(*p, 2s));
}

// The close box closes the window in every scene; the button's place does only where a button
// is shown, and a press elsewhere drags the window.
TEST_F(ProgressTest, HotAreas) {
  canvas c;
  c.setScale(144);
  auto p = Make();
  p->tick();
  const rect box = p->closeBox(c);
  EXPECT_EQ(box.L, 549);
  EXPECT_EQ(box.R, 588);
  EXPECT_TRUE(p->closesAt(c, c.px(370), c.px(10)));
  EXPECT_FALSE(p->closesAt(c, c.px(200), c.px(280)));  // the slow scene's button place
  EXPECT_FALSE(p->closesAt(c, c.px(200), c.px(250)));
  clock_.Advance(121s);
  p->tick();
  ASSERT_EQ(p->view().scene, SceneSlow);
  EXPECT_TRUE(p->closesAt(c, c.px(200), c.px(280)));
  EXPECT_FALSE(p->closesAt(c, c.px(200), c.px(250)));
  Append("failed no");
  p->tick();
  ASSERT_EQ(p->view().scene, SceneFailed);
  EXPECT_TRUE(p->closesAt(c, c.px(152), c.px(240)));
  EXPECT_FALSE(p->closesAt(c, c.px(248), c.px(250)));
  EXPECT_TRUE(p->closesAt(c, c.px(391), c.px(31)));
}

// --- Every scene off screen ---------------------------------------------------------------------

TEST(SceneTest, EverySceneRendersToAPNG) {
  const std::string out = UPDATEWIN_PNG_DIR;
  fs::create_directories(out);
  struct Shot {
    std::string name;
    View view;
  };
  const Shot shots[] = {
      {"close", {SceneSteps, RowClose, ""}},
      {"install", {SceneSteps, RowInstall, ""}},
      {"reopen", {SceneSteps, RowReopen, ""}},
      {"slow", {SceneSlow, RowInstall, ""}},
      {"failed", {SceneFailed, RowClose,
                  "The installer stopped before it changed anything, and the reason is long "
                  "enough to wrap onto a second line"}},
      {"done", {SceneDone, RowClose, ""}},
  };
  for (const std::string lang : {"en", "ko"}) {
    for (double dpi : {96.0, 144.0}) {
      canvas c;
      c.setScale(dpi);
      c.makeFonts(lang == "ko");
      Options o;
      o.From = "2.4.5";
      o.To = "2.5.0";
      o.Korean = lang == "ko";
      o.words = WordsFor(lang, o.To, true);
      for (const Shot& shot : shots) {
        SCOPED_TRACE(lang + " " + shot.name + " " + std::to_string(dpi));
        surface s(renderOffscreen(c, sceneSpec(c, o, shot.view)), cairo_surface_destroy);
        const std::string file = out + "/update-" + shot.name + "-" + lang + "-" +
                                 std::to_string(static_cast<int>(dpi)) + ".png";
        ASSERT_EQ(cairo_surface_write_to_png(s.get(), file.c_str()), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(cairo_image_surface_get_width(s.get()), c.px(winW));
        EXPECT_EQ(cairo_image_surface_get_height(s.get()), c.px(winH));
        EXPECT_GT(inked(s.get(), c, 178, logoY, 222, logoY + logoSz), 100);  // the logo
        EXPECT_GT(inked(s.get(), c, 366, 6, 392, 32), 5);                    // the close cross
        const int some = static_cast<int>(20 * c.scale * c.scale);
        switch (shot.view.scene) {
          case SceneSteps:
          case SceneSlow:
            EXPECT_GT(inked(s.get(), c, 0, titleY, winW, verY), some);
            EXPECT_GT(inked(s.get(), c, 0, verY, winW, 124), some);
            for (int i = 0; i < Rows; ++i) {
              EXPECT_GT(inked(s.get(), c, 126, rowsY + i * rowH, 360, rowsY + (i + 1) * rowH), some)
                  << "row " << i;
              EXPECT_GT(inked(s.get(), c, 100, rowsY + i * rowH, 118, rowsY + (i + 1) * rowH), 3)
                  << "marker " << i;
            }
            if (shot.view.scene == SceneSlow) {
              EXPECT_GT(inked(s.get(), c, 30, 224, winW - 30, 262), some);
              EXPECT_GT(inked(s.get(), c, 152, 268, 248, 300), 90 * 30);
            } else {
              EXPECT_GT(inked(s.get(), c, 30, noteY, winW - 30, 276), some);
              EXPECT_EQ(inked(s.get(), c, 152, 280, 248, 300), 0);
            }
            break;
          case SceneFailed:
            EXPECT_GT(inked(s.get(), c, 0, titleY, winW, verY), some);
            EXPECT_GT(inked(s.get(), c, 0, 146, winW, 170), some);
            // Two lines of reason: ink in both halves of its box.
            EXPECT_GT(inked(s.get(), c, 20, 176, winW - 20, 192), some);
            EXPECT_GT(inked(s.get(), c, 20, 192, winW - 20, 226), some);
            EXPECT_GT(inked(s.get(), c, 152, 240, 248, 272), 90 * 30);
            break;
          case SceneDone:
            EXPECT_GT(inked(s.get(), c, 0, 90, winW, 116), some);
            EXPECT_GT(inked(s.get(), c, 0, 150, winW, 176), some);
            EXPECT_EQ(inked(s.get(), c, 1, titleY + 40, winW - 1, 146), 0);
            break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::updatewin
