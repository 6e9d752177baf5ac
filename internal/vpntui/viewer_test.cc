#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/vpntui/work_testing.h"

namespace vantrel::vpntui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using vpntui_testing::E;
using vpntui_testing::K;
using vpntui_testing::Work;

TEST(ViewExt, ByTheLastDotOfTheLastElement) {
  const struct {
    std::string name, want;
  } cases[] = {
      {"README", ""},           {"picture.PNG", ".png"}, {"notes.", "."},
      {".profile", ".profile"}, {"a.tar.GZ", ".gz"},     {"dir.d/file", ""},
      {"C:\\x.y\\z", ""},       {"/srv/a.Md", ".md"},
  };
  for (const auto& c : cases) EXPECT_EQ(viewExt(c.name), c.want) << c.name;
}

TEST(TextLines, DecodesExpandsAndTrims) {
  const struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n", {""}},
      {"a\tb", {"a   b"}},
      {"\t|", {"    |"}},
      {"漢\tb", {"漢  b"}},  // the wide character counts two columns
      {"x\x1b[2Jy", {"x [2Jy"}},
      {"lone\rcr", {"lone cr"}},
      {"del\x7f", {"del "}},
      {"bad\xff\xfez", {"bad\uFFFD\uFFFDz"}},
      {"c1\xc2\x9b", {"c1\xc2\x9b"}},  // kept: the screen shows a control cluster as U+FFFD
  };
  for (const auto& c : cases) EXPECT_THAT(textLines(c.in), ElementsAreArray(c.want)) << c.in;
}

TEST(TextLines, WrapCutsByColumnsAndKeepsItsCachePerWidth) {
  Viewing v;
  v.lines = {"abcdefgh", "", "漢字漢字", "ok"};
  EXPECT_THAT(v.wrap(4), ElementsAre("abcd", "efgh", "", "漢字", "漢字", "ok"));
  EXPECT_THAT(v.wrap(3), ElementsAre("abc", "def", "gh", "", "漢", "字", "漢", "字", "ok"));
  v.lines = {"changed"};
  EXPECT_THAT(v.wrap(3), ElementsAre("abc", "def", "gh", "", "漢", "字", "漢", "字", "ok"))
      << "the same width gives the cached lines";
  EXPECT_THAT(v.wrap(1), ElementsAre("c", "h", "a", "n", "g", "e", "d"));
}

TEST(Viewer, RefusalsGoToTheStripAndLeaveThePane) {
  Work ui;
  ui.files->Dir("local", "/home/me",
                {E("docs", true), E("README", false, 5), E("picture.PNG", false, 9),
                 E("edge.txt", false, 2097152), E("big.txt", false, 2097153)});
  ui.a->listAt(ui.a->fp, "/home/me", "", "");
  const struct {
    std::string name, strip;
  } cases[] = {
      {"README", "README has no built-in viewer"},
      {"picture.PNG", "picture.PNG is a picture — a terminal cannot draw pictures"},
      {"big.txt", "big.txt is over the built-in viewer's ceiling (2 MB)"},
  };
  for (const auto& c : cases) {
    ui.At(c.name);
    ui.Key(K(display::KeyF(3)));
    EXPECT_EQ(ui.a->strip, c.strip);
    EXPECT_EQ(ui.a->view, nullptr);
  }
  // The up row and a folder: nothing at all.
  for (const std::string name : {"", "docs"}) {
    ui.a->fp->cur = 0;
    if (!name.empty()) ui.At(name);
    ui.files->calls.clear();
    ui.Key(K(display::KeyF(3)));
    EXPECT_EQ(ui.a->view, nullptr);
    EXPECT_EQ(ui.a->strip, "");
    EXPECT_TRUE(ui.files->calls.empty());
  }
  // Exactly the ceiling opens, with the ceiling as the read's limit.
  ui.files->reads["local:/home/me/edge.txt"] = std::string("edge\n");
  ui.At("edge.txt");
  ui.files->calls.clear();
  ui.Key(K(display::KeyF(3)));
  ASSERT_NE(ui.a->view, nullptr);
  EXPECT_THAT(ui.files->calls, ElementsAre("read local /home/me/edge.txt 2097152"));
  EXPECT_THAT(ui.Row(1), HasSubstr("› /home/me/edge.txt"));
  EXPECT_THAT(ui.Row(3), HasSubstr("   edge"));
}

// 130 numbered lines in a 24-row pane body.
struct Long : Work {
  Long() : Work(false, 100, 30) {
    std::string text;
    for (int i = 1; i <= 130; ++i) text += "line " + std::to_string(i) + "\n";
    files->reads["local:/home/me/a.txt"] = text;
    At("a.txt");
    Key(K(display::KeyF(3)));
  }
  std::string Head() const { return a->viewHead(); }
  std::string Top() const { return Row(3); }
};

TEST(Viewer, ScrollsWithTheKeysAndClampsAtDrawing) {
  Long ui;
  const int h = ui.a->filesRowsH;
  ASSERT_EQ(h, 30 - 4 - 3);
  EXPECT_EQ(ui.Head(), std::to_string(h) + "/130  ");
  EXPECT_THAT(ui.Row(1), HasSubstr(std::to_string(h) + "/130"));
  EXPECT_THAT(ui.Top(), HasSubstr("line 1 "));
  ui.Key(K(display::kKeyDown));
  EXPECT_THAT(ui.Top(), HasSubstr("line 2 "));
  ui.Key(K(display::kKeyPgDn));
  EXPECT_THAT(ui.Top(), HasSubstr("line " + std::to_string(2 + h - 1) + " "));
  ui.Key(K(display::kKeyEnd));
  EXPECT_EQ(ui.a->view->top, 130 - h) << "End is clamped to the last page by the drawing";
  EXPECT_EQ(ui.Head(), "130/130  ");
  ui.Key(K(display::kKeyUp));
  EXPECT_THAT(ui.Top(), HasSubstr("line " + std::to_string(130 - h) + " "));
  ui.Key(K(display::kKeyHome));
  EXPECT_THAT(ui.Top(), HasSubstr("line 1 "));
  ui.Key(K(display::kKeyUp));
  EXPECT_EQ(ui.a->view->top, 0);
  // Other keys are taken and do nothing; Esc and F3 close.
  ui.Key(K(display::KeyF(8)));
  EXPECT_EQ(ui.a->modal, nullptr);
  ui.Key(K(display::kKeyEscape));
  EXPECT_EQ(ui.a->view, nullptr);
  ui.Key(K(display::KeyF(3)));
  ASSERT_NE(ui.a->view, nullptr);
  ui.Key(K(display::KeyF(3)));
  EXPECT_EQ(ui.a->view, nullptr);
}

TEST(Viewer, ALineTwiceTheWidthWrapsAndAResizeWrapsAgain) {
  Work ui(false, 80, 24);
  const int width = 80 - 31 - 3;  // the pane right of the tree, less the viewer's margin
  ui.files->reads["local:/home/me/a.txt"] = std::string(static_cast<size_t>(2 * width), 'w');
  ui.At("a.txt");
  ui.Key(K(display::KeyF(3)));
  EXPECT_EQ(ui.a->viewHead(), "2/2  ");
  EXPECT_EQ(ui.Cols(3, 34, width), std::string(static_cast<size_t>(width), 'w'));
  ui.Resize(120, 24);
  EXPECT_EQ(ui.a->viewHead(), "2/2  ") << "twice 46 columns still takes two lines of 86";
  EXPECT_EQ(ui.a->view->w, 120 - 31 - 3);
  ui.Resize(60, 24);
  EXPECT_EQ(ui.a->viewHead(), "4/4  ");
}

TEST(Viewer, AFailedReadShowsWhyInThePaneAndALateAnswerTouchesNothingShown) {
  Work ui;
  ui.At("a.txt");
  ui.Key(K(display::KeyF(3)));  // the fake has no bytes for it
  ASSERT_NE(ui.a->view, nullptr);
  EXPECT_FALSE(ui.a->view->loading);
  EXPECT_THAT(ui.Rows(), HasSubstr("Could not reach that device: not here"));
  EXPECT_EQ(ui.a->viewHead(), "");

  // A read still under way when the viewer closes fills a record nobody shows.
  std::vector<std::function<void()>> held;
  ui.a->async = [&](std::function<void()> f) { held.push_back(std::move(f)); };
  ui.files->reads["local:/home/me/report.txt"] = std::string("late\n");
  ui.Key(K(display::kKeyEscape));
  ui.At("report.txt");
  ui.Key(K(display::KeyF(3)));
  std::shared_ptr<Viewing> first = ui.a->view;
  EXPECT_THAT(ui.Rows(), HasSubstr("Reading…"));
  ui.Key(K(display::kKeyEscape));
  ASSERT_EQ(held.size(), 1u);
  held[0]();
  ui.a->Draw(*ui.s);
  EXPECT_EQ(ui.a->view, nullptr);
  EXPECT_THAT(first->lines, ElementsAre("late"));
  EXPECT_THAT(ui.Rows(), ::testing::Not(HasSubstr("late")));
}

}  // namespace
}  // namespace vantrel::vpntui
