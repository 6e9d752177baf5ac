#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/tui/text.h"
#include "internal/vpntui/work_testing.h"

namespace vantrel::vpntui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vpntui_testing::E;
using vpntui_testing::K;
using vpntui_testing::R;
using vpntui_testing::Work;

const display::KeyEvent kCtrlS = K(static_cast<display::Key>('S'), display::kModCtrl);

// /home/me with docs, music, a.txt, report.txt, README, picture.PNG; the cursor name.
std::string Cur(const Work& ui) {
  const localfs::Entry* e = ui.a->fp->entry();
  return e ? e->name : "..";
}

TEST(Search, CtrlSStepsThroughEveryRowWithoutWrapping) {
  Work ui;
  ui.At("docs");
  ui.Key(kCtrlS);
  ASSERT_NE(ui.a->search, nullptr);
  EXPECT_EQ(Cur(ui), "docs") << "an empty search leaves the cursor";
  ui.Key(K(display::kKeyUp));
  EXPECT_EQ(Cur(ui), "docs") << "the first row stays the first";
  ui.Key(K(display::kKeyDown));
  EXPECT_EQ(Cur(ui), "music");
  for (int i = 0; i < 9; ++i) ui.Key(K(display::kKeyDown));
  EXPECT_EQ(Cur(ui), ui.a->fp->rows.back().name);
  ui.Key(K(display::kKeyUp));
  EXPECT_EQ(Cur(ui), ui.a->fp->rows[ui.a->fp->rows.size() - 2].name);
  // Backspace on the empty query does nothing, not even go up a folder.
  ui.Key(K(display::kKeyBackspace2));
  EXPECT_EQ(ui.a->fp->list->path, "/home/me");
  EXPECT_NE(ui.a->search, nullptr);
  ui.Key(K(display::kKeyEscape));
  EXPECT_EQ(ui.a->search, nullptr);
}

TEST(Search, AltOpensOnlyOnAMatchAndTypingNarrowsByTheBeginning) {
  Work ui;
  ui.At("docs");
  ui.Key(R('x', display::kModAlt));
  EXPECT_EQ(ui.a->search, nullptr) << "nothing begins with x";
  EXPECT_EQ(Cur(ui), "docs");
  ui.Key(R('r', display::kModAlt));
  ASSERT_NE(ui.a->search, nullptr);
  EXPECT_EQ(Cur(ui), "README") << "case is ignored; the first match in display order";
  EXPECT_THAT(ui.Rows(), HasSubstr(" Search: r_"));
  ui.Key(R('e'));
  ui.Key(R('p'));
  EXPECT_EQ(ui.a->search->q, "rep");
  EXPECT_EQ(Cur(ui), "report.txt");
  ui.Key(R('z'));
  EXPECT_EQ(ui.a->search->q, "rep") << "a character that matches nothing is not added";
  ui.Key(K(display::kKeyBackspace));
  ui.Key(K(display::kKeyBackspace));
  EXPECT_EQ(ui.a->search->q, "r");
  EXPECT_EQ(Cur(ui), "report.txt") << "still a match: the cursor stays";
  ui.Key(K(display::kKeyUp));
  EXPECT_EQ(Cur(ui), "README");
  ui.Key(K(display::kKeyEscape));
  // Matching is by the beginning only.
  EXPECT_TRUE(ui.a->searchMatch(onFiles, "ort").empty());
  EXPECT_THAT(ui.a->searchMatch(onFiles, "PIC"), ElementsAre(searchRow{"picture.PNG", "picture.PNG"}));
}

TEST(Search, EnterClosesAndOpensTheFolderInTheSameKeyPress) {
  Work ui;
  ui.Key(R('d', display::kModAlt));
  ASSERT_EQ(Cur(ui), "docs");
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->search, nullptr);
  EXPECT_EQ(ui.a->fp->list->path, "/home/me/docs");
  // F5 with a search open acts on the cursor entry and the search stays.
  ui.Key(kCtrlS);
  ui.Key(K(display::kKeyDown));
  ui.Key(K(display::KeyF(5)));
  ASSERT_NE(ui.a->clip, nullptr);
  EXPECT_THAT(ui.a->clip->paths, ElementsAre("/home/me/docs/x.txt"));
  EXPECT_NE(ui.a->search, nullptr);
}

TEST(Search, TheViewerBlocksItAndTheTreeSeesShownPlaces) {
  Work ui;
  ui.files->reads["local:/home/me/a.txt"] = std::string("text");
  ui.At("a.txt");
  ui.Key(K(display::KeyF(3)));
  ASSERT_NE(ui.a->view, nullptr);
  ui.Key(kCtrlS);
  EXPECT_EQ(ui.a->search, nullptr);
  ui.Key(K(display::kKeyEscape));

  // In the tree: the laptop's places are shown, the nas's are folded away.
  localfs::Places mine;
  mine.folders = {{"Documents", "/home/me/Documents"}, {"Downloads", "/home/me/Downloads"}};
  ui.a->places["laptop"] = std::make_shared<localfs::Places>(mine);
  ui.a->places["nas"] = std::make_shared<localfs::Places>(mine);
  ui.a->unfolded = {{"laptop", true}};
  ui.a->focus = onTree;
  ui.a->treeCur = "laptop";
  ui.Key(R('d', display::kModAlt));
  ASSERT_NE(ui.a->search, nullptr);
  EXPECT_EQ(ui.a->treeCur, placeKey("laptop", "/home/me/Documents"));
  ui.Key(R('o'));
  ui.Key(R('w'));
  EXPECT_EQ(ui.a->treeCur, placeKey("laptop", "/home/me/Downloads"));
  EXPECT_THAT(ui.Row(27), HasSubstr(" Search: dow_"));
  EXPECT_THAT(ui.a->searchMatch(onTree, "do"), ::testing::SizeIs(2)) << "none of the nas's";
  ui.Key(R('n', display::kModAlt));
  EXPECT_EQ(ui.a->treeCur, placeKey("laptop", "/home/me/Downloads")) << "an open search takes it";
  ui.Key(K(display::kKeyEscape));
  ui.Key(R('n', display::kModAlt));
  EXPECT_EQ(ui.a->treeCur, "nas");
}

TEST(Search, TheHintShowsOnlyWhenThereIsRoomAndALongQueryIsCut) {
  const struct {
    int w;
    std::string q;
    bool hint;
  } cases[] = {{20, "ab", true}, {19, "ab", false}, {10, "", false}, {30, "abcdefghijklmnopqrstuvwxyz", false}};
  for (const auto& c : cases) {
    Work ui;
    ui.a->search = std::make_shared<Search>(Search{onFiles, c.q});
    ui.a->drawSearch(*ui.s, 0, 0, c.w);
    const std::string row = ui.Cols(0, 0, c.w);
    EXPECT_EQ(row.find("Ctrl+S") != std::string::npos, c.hint) << c.w << " " << c.q;
    EXPECT_EQ(tui::Width(row), c.w);
  }
}

}  // namespace
}  // namespace vantrel::vpntui
