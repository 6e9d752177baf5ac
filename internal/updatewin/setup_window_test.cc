// The setup window's rules: the bar's phases, the folder rule, the middle ellipsis and the texts
// as tables; the scenes and the installer's outcome on the virtual clock against a real step
// file and a stand-in installer's exit slot (the rescue of a failed code among them); the mouse;
// and every scene rendered off screen to a PNG in the test's output folder.
#include "internal/updatewin/setup_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "internal/updatewin/scene_testing.h"

namespace vantrel::updatewin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SetupBarTest, Phases) {
  struct Case {
    std::string step;
    base::Duration elapsed;
    bool upgrade;
    double want;
  };
  const double k = 0.9;
  const Case cases[] = {
      {"", 0s, false, 0.03},
      {"install", 10s, false, 0.03 + 0.82 * k * (1 - std::exp(-0.4))},  // about 0.27
      {"close", 25s, false, 0.03 + 0.82 * k * (1 - std::exp(-1.0))},
      {"start", 3s, false, 0.85 + 0.12 * k * (1 - std::exp(-1.0))},
      {"done", 1h, false, 0.97 + 0.03 * k},
      {"failed", 25s, false, 0.03 + 0.82 * k * (1 - std::exp(-1.0))},  // the empty word's row
      {"", 3s, true, 0.03 + 0.12 * k * (1 - std::exp(-1.0))},
      {"close", 3s, true, 0.15 + 0.25 * k * (1 - std::exp(-1.0))},  // about 0.29
      {"install", 0s, true, 0.4},
      {"install", 10s, true, 0.4 + 0.45 * k * (1 - std::exp(-1.0))},
      {"start", 0s, true, 0.85},
      {"bogus", 0s, true, 0.03},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(SetupBar(c.step, c.elapsed, c.upgrade), c.want, 1e-9)
        << c.step << " " << base::FormatDuration(c.elapsed) << " upgrade=" << c.upgrade;
  }
  EXPECT_GT(SetupBar("install", 10s, false), 0.27);
  EXPECT_NEAR(SetupBar("close", 3s, true), 0.29, 0.005);
  // A phase never passes 90 % of its span.
  EXPECT_LT(SetupBar("install", 24h, false), 0.03 + 0.82 * 0.9 + 1e-9);
}

TEST(FolderRuleTest, TheProductFolderIsAppendedOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt", "/opt/Vantrel"},
      {"/srv/apps/", "/srv/apps/Vantrel"},
      {"/srv/apps/Vantrel", "/srv/apps/Vantrel"},
      {"/srv/apps/vantrel", "/srv/apps/vantrel"},
      {"/srv/apps/VANTREL/", "/srv/apps/VANTREL"},
      {"/srv/apps/Vantrel2", "/srv/apps/Vantrel2/Vantrel"},
      {"/", "/Vantrel"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithTitleFolder(in, "Vantrel"), want) << in;
}

TEST(EllipsisTest, CharactersGoAroundTheMiddleUntilItFits) {
  auto longerThan = [](size_t n) {
    return [n](std::string_view t) {
      size_t points = 0;
      for (unsigned char ch : t) points += (ch & 0xC0) != 0x80;
      return points <= n;
    };
  };
  struct Case {
    std::string in;
    size_t fit;
    std::string want;
  };
  const Case cases[] = {
      {"/opt/vantrel", 12, "/opt/vantrel"},
      {"0123456789", 9, "0123\u20266789"},
      // The mark goes before the next cut, so one "…" stands for every character cut.
      {"0123456789", 8, "012\u2026789"},
      // No cut once 8 characters or fewer are left, whatever the width.
      {"0123456789", 1, "012\u2026789"},
      {"abcdefgh", 1, "abcdefgh"},
      // Characters, not bytes: Korean folder names are cut between characters.
      {"/홈/사용자/프로그램/설치", 9, "/홈/사\u2026램/설치"},
  };
  for (const Case& c : cases) {
    const std::string got = MiddleEllipsis(c.in, longerThan(c.fit));
    EXPECT_EQ(got, c.want) << c.in << " in " << c.fit;
    size_t marks = 0;
    for (size_t at = got.find("\u2026"); at != std::string::npos; at = got.find("\u2026", at + 1)) {
      ++marks;
    }
    EXPECT_LE(marks, 1u) << got;
  }
}

TEST(SetupWordsTest, BothLanguagesTheTitleAndTheFailures) {
  const SetupWords en = SetupWordsFor("en", "Vantrel");
  EXPECT_EQ(en.Install, "Install");
  EXPECT_EQ(en.DoneNote, "The Vantrel icon is in the notification area");
  EXPECT_EQ(en.Open, "Open Vantrel");
  EXPECT_EQ(en.Launch, "The installer could not start");
  EXPECT_EQ(en.Close, "Close");
  EXPECT_EQ(en.Now.at(""), "Installing");
  EXPECT_EQ(en.Now.at("close"), "Closing the app");
  EXPECT_EQ(en.Now.at("done"), "Starting");
  EXPECT_EQ(en.Now.count("failed"), 0u);
  const SetupWords ko = SetupWordsFor("ko", "Vantrel");
  EXPECT_EQ(ko.Open, "Vantrel 열기");
  EXPECT_EQ(ko.DoneNote, "알림 영역에 Vantrel 아이콘이 생겼습니다");
  EXPECT_EQ(ko.Now.at("start"), "시작하는 중");
  EXPECT_EQ(SetupWordsFor("xx", "Vantrel").PickFolder, "Choose where to install");
  EXPECT_EQ(SetupFailure("en", 2), "This needs 64-bit Windows");
  EXPECT_EQ(SetupFailure("en", 3), "This needs Windows 10 or later");
  EXPECT_EQ(SetupFailure("en", 5), "The installer ended with error 5");
  EXPECT_EQ(SetupFailure("en", -1), "The installer ended with error -1");
  EXPECT_EQ(SetupFailure("ko", 5), "설치기가 오류 5 로 끝났습니다");
}

// --- The state on the virtual clock
// ---------------------------------------------------------------

class SetupStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel_setupwin_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    o_.Title = "Vantrel";
    o_.Version = "2.5.0";
    o_.Dir = "/opt/vantrel";
    o_.Words = SetupWordsFor("en", "Vantrel");
    o_.StepsPath = dir_ + "/update-steps";
    o_.Start = [this](const std::string& d) -> base::Result<ExitSlot> {
      started_.push_back(d);
      if (!start_error_.empty()) return base::Fail(base::NewError(start_error_));
      return slot_;
    };
    o_.Failure = [](int code) { return SetupFailure("en", code); };
    o_.Landed = [this] {
      ++landed_calls_;
      return landed_;
    };
    o_.Tray = [this] {
      ++trays_;
      return base::Error();
    };
    c_.setScale(96);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Append(const std::string& line) {
    std::ofstream(o_.StepsPath, std::ios::app) << line << "\n";
  }
  void TickFor(setupState& s, base::Duration d) {
    for (base::Duration gone{}; gone < d; gone += kSetupTick) {
      clock_.Advance(kSetupTick);
      s.tick();
    }
  }
  std::string dir_;
  SetupOptions o_;
  base::VirtualClock clock_;
  canvas c_;
  ExitSlot slot_ = std::make_shared<base::Chan<int>>(1);
  std::string start_error_;
  std::vector<std::string> started_;
  std::pair<std::string, bool> landed_ = {"", false};
  int landed_calls_ = 0, trays_ = 0;
};

TEST_F(SetupStateTest, AFreshInstallRunsThroughTheStepsToDone) {
  Append("done");  // a previous run's file, removed by Install
  setupState s(o_, clock_);
  EXPECT_EQ(s.scene(), SetupReady);
  EXPECT_FALSE(s.tick());  // the ready scene's timer does nothing
  s.install();
  EXPECT_FALSE(fs::exists(o_.StepsPath));
  ASSERT_EQ(started_, std::vector<std::string>{"/opt/vantrel"});
  EXPECT_EQ(s.scene(), SetupWorking);
  EXPECT_FALSE(s.closable());
  Append("close");
  Append("install");
  TickFor(s, 10s);
  EXPECT_EQ(s.step(), "install");
  EXPECT_GE(s.bar(), 0.27);
  // "failed" shows the caption alone until the exit code comes.
  Append("failed disk full");
  TickFor(s, 1s);
  EXPECT_EQ(s.step(), "failed");
  EXPECT_EQ(s.scene(), SetupWorking);
  const double before = s.bar();
  TickFor(s, 1s);
  EXPECT_GE(s.bar(), before);
  Append("start");
  Append("done");
  TickFor(s, 300ms);
  ASSERT_TRUE(slot_->TrySend(0));
  TickFor(s, 100ms);
  EXPECT_EQ(s.scene(), SetupDone);
  EXPECT_TRUE(s.closable());
  EXPECT_EQ(landed_calls_, 0);
  EXPECT_EQ(trays_, 0);
}

TEST_F(SetupStateTest, TheBarNeverGoesBackWhenAnUpgradesPhaseBegins) {
  o_.Installed = "2.4.5";
  setupState s(o_, clock_);
  s.install();
  Append("close");
  TickFor(s, 3s);
  const double atClose = s.bar();
  EXPECT_NEAR(atClose, 0.29, 0.01);
  Append("install");
  TickFor(s, 100ms);
  EXPECT_DOUBLE_EQ(s.bar(), std::max(atClose, SetupBar("install", 0ms, true)));
  TickFor(s, 5s);
  EXPECT_GT(s.bar(), 0.4);
}

TEST_F(SetupStateTest, ExitCodesAndTheRescue) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    int code;
    std::pair<std::string, bool> landed;
    SetupScene want;
    std::string detail;
    int trays;
  };
  const Case cases[] = {
      {"64-bit", {"close"}, 2, {"", false}, SetupFailed, "This needs 64-bit Windows", 0},
      {"general", {}, 5, {"2.5.0", true}, SetupFailed, "The installer ended with error 5", 0},
      // The step file ended early at "start": the new version runs, so it landed; the tray is
      // started because the installer never got to "done".
      {"rescued at start", {"close", "install", "start"}, 1, {"2.5.0", true}, SetupDone, "", 1},
      {"rescued at done", {"start", "done"}, 1, {"2.5.0", true}, SetupDone, "", 0},
      {"another version",
       {"start"},
       1,
       {"2.4.5", true},
       SetupFailed,
       "The installer ended with error 1",
       0},
      {"service stopped",
       {"start"},
       1,
       {"2.5.0", false},
       SetupFailed,
       "The installer ended with error 1",
       0},
      {"before start",
       {"install"},
       1,
       {"2.5.0", true},
       SetupFailed,
       "The installer ended with error 1",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_ = std::make_shared<base::Chan<int>>(1);
    trays_ = 0;
    landed_ = c.landed;
    setupState s(o_, clock_);
    s.install();
    for (const std::string& line : c.lines) Append(line);
    TickFor(s, 300ms);
    ASSERT_TRUE(slot_->TrySend(c.code));
    TickFor(s, 100ms);
    EXPECT_EQ(s.scene(), c.want);
    EXPECT_EQ(s.detail(), c.detail);
    EXPECT_EQ(trays_, c.trays);
  }
  // Without Landed there is no rescue.
  o_.Landed = nullptr;
  slot_ = std::make_shared<base::Chan<int>>(1);
  setupState s(o_, clock_);
  s.install();
  Append("start");
  ASSERT_TRUE(slot_->TrySend(1));
  TickFor(s, 100ms);
  EXPECT_EQ(s.scene(), SetupFailed);
}

TEST_F(SetupStateTest, AnInstallerThatCannotStartFailsAtOnce) {
  start_error_ = "this build carries no installer (installer) - setup-pack";
  setupState s(o_, clock_);
  s.install();
  EXPECT_EQ(s.scene(), SetupFailed);
  EXPECT_EQ(s.detail(), "The installer could not start\n" + start_error_);
  EXPECT_TRUE(s.closable());
}

TEST_F(SetupStateTest, TheMouse) {
  setupState s(o_, clock_);
  surface shot(renderOffscreen(c_, setupSpec(s)), cairo_surface_destroy);  // places the link
  const rect b = s.button(c_), link = s.link();
  ASSERT_GT(link.width(), 0);
  EXPECT_TRUE(s.handAt(c_, link.L + 2, link.T + 2));
  EXPECT_TRUE(s.hot(c_, 400, 20));   // the close box
  EXPECT_FALSE(s.hot(c_, 20, 100));  // drags
  // Press on the button, move off (the hover goes), release elsewhere: nothing.
  EXPECT_TRUE(s.move(c_, b.L + 5, b.T + 5));
  EXPECT_TRUE(s.hover());
  EXPECT_TRUE(s.press(c_, b.L + 5, b.T + 5));
  EXPECT_TRUE(s.move(c_, 20, 100));
  EXPECT_FALSE(s.hover());
  bool repaint = false;
  EXPECT_EQ(s.release(c_, 20, 100, &repaint), SetupAction::None);
  EXPECT_TRUE(repaint);
  EXPECT_FALSE(s.pressed());
  EXPECT_EQ(s.scene(), SetupReady);
  // A release on the button acts whether or not the press began there.
  EXPECT_EQ(s.release(c_, b.L + 5, b.T + 5, &repaint), SetupAction::Install);
  EXPECT_EQ(s.release(c_, link.L + 2, link.T + 2, &repaint), SetupAction::PickFolder);
  EXPECT_EQ(s.release(c_, 400, 20, &repaint), SetupAction::Close);
  // An upgrade has no link.
  o_.Installed = "2.4.5";
  setupState up(o_, clock_);
  surface again(renderOffscreen(c_, setupSpec(up)), cairo_surface_destroy);
  EXPECT_FALSE(up.handAt(c_, up.link().L + 2, up.link().T + 2));
  EXPECT_EQ(up.release(c_, up.link().L + 2, up.link().T + 2, &repaint), SetupAction::None);
  // While installing: no button, no close box.
  s.install();
  EXPECT_EQ(s.button(c_).width(), 0);
  EXPECT_EQ(s.release(c_, 400, 20, &repaint), SetupAction::None);
  EXPECT_FALSE(s.hot(c_, 400, 20));
  ASSERT_TRUE(slot_->TrySend(0));
  s.tick();
  ASSERT_EQ(s.scene(), SetupDone);
  const rect open = s.button(c_);
  EXPECT_EQ(s.release(c_, open.L + 5, open.T + 5, &repaint), SetupAction::Open);
}

// --- Every scene off screen ---------------------------------------------------------------------

TEST(SetupSceneTest, EverySceneRendersToAPNG) {
  const std::string out = UPDATEWIN_PNG_DIR;
  fs::create_directories(out);
  base::VirtualClock clock;
  for (const std::string lang : {"en", "ko"}) {
    for (double dpi : {96.0, 144.0}) {
      for (const std::string kind : {"fresh", "upgrade"}) {
        canvas c;
        c.setScale(dpi);
        c.makeFonts(lang == "ko");
        SetupOptions o;
        o.Title = "Vantrel";
        o.Version = "2.5.0";
        o.Installed = kind == "upgrade" ? "2.4.5" : "";
        o.Dir = "/opt/vantrel/with/a/rather/long/folder/name/that/cannot/fit/on/the/line";
        o.Korean = lang == "ko";
        o.Words = SetupWordsFor(lang, o.Title);
        o.StepsPath = "/nonexistent/update-steps";
        auto slot = std::make_shared<base::Chan<int>>(1);
        o.Start = [slot](const std::string&) -> base::Result<ExitSlot> { return slot; };
        o.Failure = [lang](int code) { return SetupFailure(lang, code); };
        auto shoot = [&](const std::string& name, const setupState& s) {
          SCOPED_TRACE(lang + " " + kind + " " + name + " " + std::to_string(dpi));
          surface img(renderOffscreen(c, setupSpec(s)), cairo_surface_destroy);
          const std::string file = out + "/setup-" + kind + "-" + name + "-" + lang + "-" +
                                   std::to_string(static_cast<int>(dpi)) + ".png";
          EXPECT_EQ(cairo_surface_write_to_png(img.get(), file.c_str()), CAIRO_STATUS_SUCCESS);
          EXPECT_EQ(cairo_image_surface_get_width(img.get()), c.px(sW));
          EXPECT_EQ(cairo_image_surface_get_height(img.get()), c.px(sH));
          const int some = static_cast<int>(20 * c.scale * c.scale);
          EXPECT_GT(inked(img.get(), c, 178, sLogoY, 242, sLogoY + sLogoSz), 100);  // the mark
          EXPECT_GT(inked(img.get(), c, 0, sNameY, sW, 144), some);
          EXPECT_GT(inked(img.get(), c, 0, sVerY, sW, 164), some);
          const int cross = inked(img.get(), c, 386, 6, 412, 32);
          if (s.closable()) {
            EXPECT_GT(cross, 5);
          } else {
            EXPECT_EQ(cross, 0);
          }
          switch (s.scene()) {
            case SetupReady:
              EXPECT_GT(inked(img.get(), c, 150, 190, 270, 226), 100 * 30);  // Install
              EXPECT_GT(inked(img.get(), c, 0, sWhereY, sW, sWhereY + 18), some);
              // The folder line keeps within its width budget.
              EXPECT_EQ(inked(img.get(), c, 1, sWhereY, 40, sWhereY + 18), 0);
              break;
            case SetupWorking:
              EXPECT_GT(inked(img.get(), c, 80, sBarY, 340, sBarY + 4), 200);
              EXPECT_GT(inked(img.get(), c, 0, sBarY + 12, sW, sBarY + 32), some);
              EXPECT_EQ(inked(img.get(), c, 1, sBarY + 34, sW - 1, sH - 1), 0);
              break;
            case SetupDone:
              EXPECT_GT(inked(img.get(), c, 0, sDoneY, sW, 200), some);
              EXPECT_GT(inked(img.get(), c, 20, sDoneNoteY, sW - 20, 224), some);
              EXPECT_GT(inked(img.get(), c, 135, 236, 285, 272), 130 * 30);
              break;
            case SetupFailed:
              EXPECT_GT(inked(img.get(), c, 0, sFailY, sW, 200), some);
              EXPECT_GT(inked(img.get(), c, 24, sFailWhyY, sW - 24, 219), some);
              // The launch failure's two lines: ink in the lower half of the box too.
              if (s.detail().find('\n') != std::string::npos) {
                EXPECT_GT(inked(img.get(), c, 24, 221, sW - 24, 240), some);
              }
              EXPECT_GT(inked(img.get(), c, 162, 244, 258, 280), 80 * 30);
              break;
          }
        };
        setupState ready(o, clock);
        shoot("ready", ready);
        setupState working(o, clock);
        working.install();
        clock.Advance(8s);
        working.tick();
        shoot("installing", working);
        ASSERT_TRUE(slot->TrySend(0));
        working.tick();
        shoot("done", working);
        auto failing = std::make_shared<base::Chan<int>>(1);
        o.Start = [failing](const std::string&) -> base::Result<ExitSlot> { return failing; };
        setupState failed(o, clock);
        failed.install();
        ASSERT_TRUE(failing->TrySend(5));
        failed.tick();
        ASSERT_EQ(failed.scene(), SetupFailed);
        shoot("failed", failed);
        o.Start = [](const std::string&) -> base::Result<ExitSlot> {
          return base::Fail(
              base::NewError("this build carries no installer (installer) - setup-pack"));
        };
        setupState launch(o, clock);
        launch.install();
        shoot("failed-launch", launch);
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::updatewin
