#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/vpntui/app.h"
#include "internal/vpntui/vpntui_testing.h"

namespace vantrel::vpntui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vpntui_testing::FakeFiles;
using vpntui_testing::K;
using vpntui_testing::R;
using vpntui_testing::Sample;
using vpntui_testing::UI;

TEST(MainKeys, F10AsksWithQuitFocusedAndEnterEndsIt) {
  for (bool two : {false, true}) {
    UI ui(Sample(), 120, 30, two);
    ui.Key(K(display::KeyF(10)));
    ASSERT_NE(ui.a->modal, nullptr);
    EXPECT_EQ(ui.a->modal->q, two ? "Close vantrel file?" : "Close vantrel vpn?");
    EXPECT_EQ(ui.a->modal->note, "The VPN and its tunnels keep running — only this screen closes");
    EXPECT_THAT(ui.a->modal->buttons, ElementsAre("Quit", "Cancel"));
    EXPECT_EQ(ui.a->modal->focus, 0);
    ui.Key(K(display::kKeyEscape));
    EXPECT_FALSE(ui.a->quit);
    ui.Keys({K(display::KeyF(10)), K(display::kKeyEnter)});
    EXPECT_TRUE(ui.a->quit);
  }
}

TEST(MainKeys, ShiftF10AndF22OpenTheDeviceMenuOnlyOnADevice) {
  struct Case {
    display::KeyEvent key;
    std::string cur;
    bool opens;
  };
  for (const Case& c : std::vector<Case>{{K(display::KeyF(10), display::kModShift), "nas", true},
                                         {K(display::KeyF(22)), "pi", true},
                                         {K(display::KeyF(22)), kHeadKey, false},
                                         {K(display::KeyF(22)), kExitKey, false}}) {
    UI ui;
    ui.a->treeCur = c.cur;
    ui.Key(c.key);
    EXPECT_EQ(ui.a->menu != nullptr, c.opens) << c.cur;
    if (c.opens) {
      EXPECT_EQ(ui.a->menu->title, c.cur);
    }
  }
  // Not with the pane focused.
  UI ui;
  ui.Key(K(display::kKeyTab));
  ui.Key(K(display::KeyF(22)));
  EXPECT_EQ(ui.a->menu, nullptr);
}

TEST(MainKeys, UpOnTheHeadIsTheExitRowAndDownOnTheExitRowIsTheHead) {
  UI ui;
  ui.a->treeCur = kHeadKey;
  ui.Key(K(display::kKeyUp));
  EXPECT_EQ(ui.a->treeCur, kExitKey);
  ui.Key(K(display::kKeyDown));
  EXPECT_EQ(ui.a->treeCur, kHeadKey);
  ui.Key(K(display::kKeyDown));
  EXPECT_EQ(ui.a->treeCur, "laptop");
}

TEST(MainKeys, EnterOnDevicesFoldsOrOpensTheTunnel) {
  UI ui;
  // nas has a tunnel (CanClose): Enter folds out, never closes.
  ui.a->treeCur = "nas";
  ui.Key(K(display::kKeyEnter));
  EXPECT_TRUE(ui.a->unfolded["nas"]);
  ui.Key(R(U' '));
  EXPECT_FALSE(ui.a->unfolded.count("nas"));
  // phone is offline and folded: nothing.
  ui.a->treeCur = "phone";
  ui.Key(K(display::kKeyEnter));
  EXPECT_FALSE(ui.a->unfolded.count("phone"));
  EXPECT_THAT(ui.Calls(), IsEmpty());
  // pi has no tunnel and can open one: the tunnel starts and pi unfolds once it was taken.
  ui.a->treeCur = "pi";
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(ui.Calls(), ElementsAre("StartTunnel(pi)"));
  EXPECT_TRUE(ui.a->unfolded["pi"]);
  // A refusal leaves it folded and says why.
  UI bad;
  bad.rec.Fail("StartTunnel", base::NewError("no route"));
  bad.a->treeCur = "pi";
  bad.Key(K(display::kKeyEnter));
  EXPECT_FALSE(bad.a->unfolded.count("pi"));
  EXPECT_THAT(bad.Row(23), ::testing::HasSubstr("The daemon did not take it: no route"));
  // The next key clears the message.
  bad.Key(K(display::kKeyDown));
  EXPECT_THAT(bad.Row(23), ::testing::Not(::testing::HasSubstr("did not take it")));
}

TEST(MainKeys, EnterOnTheExitRowOpensTheChooserAndOnTheHeadTheEngineQuestion) {
  UI ui;
  ui.a->treeCur = kExitKey;
  ui.Key(K(display::kKeyEnter));
  ASSERT_NE(ui.a->menu, nullptr);
  EXPECT_EQ(ui.a->menu->title, "Exit through");
  ui.Key(K(display::kKeyEscape));
  ui.a->treeCur = kHeadKey;
  ui.Key(K(display::kKeyEnter));
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->q, "Turn the engine off?");
  EXPECT_EQ(ui.a->modal->focus, 1);
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(ui.Calls(), IsEmpty());
  ui.Keys({K(display::kKeyEnter), K(display::kKeyLeft), K(display::kKeyEnter)});
  EXPECT_THAT(ui.Calls(), ElementsAre("SetEngineOn(false)"));

  ipc::Snapshot out = Sample();
  out.model.auth = "out";
  UI o(out);
  o.a->treeCur = kHeadKey;
  o.Key(R(U' '));
  EXPECT_EQ(o.a->modal, nullptr);
  EXPECT_THAT(o.Row(23), ::testing::HasSubstr("Log in first to change this — F9 Settings"));
}

TEST(MainKeys, EngineOffOnlyEnterAndTheScreenKeysAct) {
  ipc::Snapshot off = Sample();
  off.engine_off = true;
  UI ui(off);
  for (const display::KeyEvent& k :
       {K(display::kKeyDown), K(display::kKeyTab), R(U'x'), K(display::KeyF(5)),
        K(static_cast<display::Key>('B'), display::kModCtrl)}) {
    ui.Key(k);
  }
  EXPECT_THAT(ui.Calls(), IsEmpty());
  EXPECT_EQ(ui.a->focus, onTree);
  EXPECT_EQ(ui.a->modal, nullptr);
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(ui.Calls(), ElementsAre("SetEngineOn(true)"));
  ui.Key(K(display::KeyF(9)));
  EXPECT_EQ(ui.a->scr, scrSettings);
  ui.Key(K(display::kKeyEscape));
  ui.Key(K(display::KeyF(10)));
  EXPECT_NE(ui.a->modal, nullptr);
}

TEST(MainKeys, AltBTogglesTheTreeOnTwoPanesOnly) {
  // One pane: the tree stays (the quick search takes Alt letters once it exists).
  UI one(Sample(), 80, 24, false);
  one.Key(R(U'b', display::kModAlt));
  EXPECT_TRUE(one.a->treeOn);
  EXPECT_EQ(one.a->focus, onTree);

  // Two panes, wide: hidden and back beside.
  UI wide(Sample(), 120, 30, true);
  wide.Key(R(U'b', display::kModAlt));
  EXPECT_TRUE(wide.a->hide);
  EXPECT_FALSE(wide.a->treeOn);
  EXPECT_EQ(wide.a->focus, onFiles);
  wide.Key(K(static_cast<display::Key>('B'), display::kModCtrl));
  EXPECT_FALSE(wide.a->hide);
  EXPECT_TRUE(wide.a->treeOn);
  EXPECT_EQ(wide.a->focus, onTree);

  // Two panes, narrow: laid over the panes, Escape takes it away.
  UI narrow(Sample(), 80, 24, true);
  EXPECT_FALSE(narrow.a->treeOn);
  narrow.Key(R(U'B', display::kModAlt | display::kModShift));
  EXPECT_TRUE(narrow.a->over);
  EXPECT_EQ(narrow.a->bar.x, 40);  // tree width (80 - 1) / 2
  EXPECT_EQ(narrow.s->GetContent(39, 2).text, "┼");
  narrow.Key(K(display::kKeyEscape));
  EXPECT_FALSE(narrow.a->over);
  EXPECT_EQ(narrow.a->focus, onFiles);
}

TEST(MainKeys, TabGoesAroundTreeAndPanes) {
  UI one;
  one.Key(K(display::kKeyTab));
  EXPECT_EQ(one.a->focus, onFiles);
  one.Key(K(display::kKeyBacktab));
  EXPECT_EQ(one.a->focus, onTree);

  UI two(Sample(), 120, 30, true);
  two.Key(K(display::kKeyTab));
  EXPECT_EQ(two.a->fp, &two.a->panes[0]);
  EXPECT_EQ(two.a->focus, onFiles);
  two.Key(K(display::kKeyTab));
  EXPECT_EQ(two.a->fp, &two.a->panes[1]);
  two.Key(K(display::kKeyTab));
  EXPECT_EQ(two.a->focus, onTree);
  two.Key(K(display::kKeyBacktab));
  EXPECT_EQ(two.a->fp, &two.a->panes[1]);
  EXPECT_EQ(two.a->focus, onFiles);
  // Without the tree on screen the tree position is skipped.
  UI narrow(Sample(), 80, 24, true);
  narrow.Key(K(display::kKeyTab));
  EXPECT_EQ(narrow.a->fp, &narrow.a->panes[1]);
  narrow.Key(K(display::kKeyTab));
  EXPECT_EQ(narrow.a->fp, &narrow.a->panes[0]);
  EXPECT_EQ(narrow.a->focus, onFiles);
}

TEST(Unfold, PlacesLoadOnceAndAFailureFoldsBack) {
  UI ui;
  auto files = std::make_shared<FakeFiles>();
  localfs::Places p;
  p.folders = {{"Documents", "/srv/Documents", "", 0, 0}};
  files->answers["dev-nas"] = p;
  files->answers["local"] = base::Fail(base::NewError("no file server"));
  ui.a->files = files;
  ui.a->treeCur = "nas";
  ui.Key(K(display::kKeyEnter));
  EXPECT_TRUE(ui.Shows("Documents"));
  ui.Keys({R(U' '), R(U' ')});
  EXPECT_THAT(files->asked, ElementsAre("dev-nas"));
  ui.a->treeCur = "laptop";
  ui.Key(K(display::kKeyEnter));
  EXPECT_FALSE(ui.a->unfolded.count("laptop"));
  EXPECT_THAT(ui.Row(23), ::testing::HasSubstr("no file server"));
}

}  // namespace
}  // namespace vantrel::vpntui
