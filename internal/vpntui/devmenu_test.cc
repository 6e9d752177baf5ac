#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/vpntui/app.h"
#include "internal/vpntui/vpntui_testing.h"

namespace vantrel::vpntui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vpntui_testing::K;
using vpntui_testing::R;
using vpntui_testing::Sample;
using vpntui_testing::UI;

TEST(DeviceMenu, EntriesNoteAndCursorPerDevice) {
  struct Case {
    std::string dev;
    std::vector<std::string> labels;
    std::vector<bool> can;
    int cur;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"laptop", {"Rename"}, {true}, 0, ""},
      // An open tunnel shows Close even though it can also be opened.
      {"nas",
       {"Close tunnel", "Rename", "Remove this device", "Details…"},
       {true, true, false, true},
       0,
       "direct"},
      // Offline: Open is off, Remove is on; the cursor on the first enabled entry.
      {"phone",
       {"Open tunnel", "Rename", "Remove this device", "Details…"},
       {false, true, true, true},
       1,
       "Offline"},
  };
  for (const Case& c : cases) {
    UI ui;
    ui.a->openDeviceMenu(c.dev);
    ASSERT_NE(ui.a->menu, nullptr) << c.dev;
    EXPECT_EQ(ui.MenuLabels(), c.labels) << c.dev;
    std::vector<bool> can;
    for (const Item& it : ui.a->menu->items) can.push_back(it.can);
    EXPECT_EQ(can, c.can) << c.dev;
    EXPECT_EQ(ui.a->menu->cur, c.cur) << c.dev;
    EXPECT_EQ(ui.a->menu->note, c.note) << c.dev;
    EXPECT_EQ(ui.a->menu->title, c.dev);
    EXPECT_TRUE(ui.a->menu->beside);
  }
  UI ui;
  ui.a->openDeviceMenu("nobody");
  EXPECT_EQ(ui.a->menu, nullptr);
}

TEST(DeviceMenu, PathLineWords) {
  ipc::Snapshot s = Sample();
  s.model.devices[1].path_quiet = true;
  UI ui(s);
  EXPECT_EQ(ui.a->pathLine(ui.a->device("nas").first), "Checking the route");
  s.model.devices[1].path_dead = true;
  ui.Serve(s);
  EXPECT_EQ(ui.a->pathLine(ui.a->device("nas").first), "Route lost · tunnel kept");
  EXPECT_EQ(ui.a->pathLine(ui.a->device("pi").first), "ready");
}

TEST(DeviceMenu, ItsActionsReachTheDaemon) {
  UI ui;
  ui.a->openDeviceMenu("nas");
  ui.Key(K(display::kKeyEnter));
  ui.a->openDeviceMenu("pi");
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(ui.Calls(), ElementsAre("CloseTunnel(nas)", "StartTunnel(pi)"));
  // Details: the detail screen of that device, plain.
  ui.a->raw = true;
  ui.a->openDeviceMenu("pi");
  ui.Keys({K(display::kKeyUp), K(display::kKeyEnter)});
  EXPECT_EQ(ui.a->scr, scrDetail);
  EXPECT_EQ(ui.a->detail, "pi");
  EXPECT_FALSE(ui.a->raw);
  // Signed out: Rename is off.
  ipc::Snapshot out = Sample();
  out.model.auth = "out";
  UI o(out);
  o.a->openDeviceMenu("laptop");
  EXPECT_FALSE(o.a->menu->items[0].can);
}

TEST(Rename, TrimmedSentOnlyWhenChangedAndFollowedOnlyAfterSuccess) {
  struct Case {
    std::string typed;
    std::vector<std::string> calls;
  };
  for (const Case& c :
       std::vector<Case>{{"   ", {}}, {"nas", {}}, {"  box  ", {"Rename(nas,box)"}}}) {
    UI ui;
    ui.a->askRename("nas");
    ASSERT_NE(ui.a->form, nullptr);
    EXPECT_EQ(ui.a->form->value, "nas");
    EXPECT_EQ(ui.a->form->title, "Rename — nas");
    ui.a->form->value = c.typed;
    ui.Key(K(display::kKeyEnter));
    EXPECT_EQ(ui.Calls(), c.calls) << "'" << c.typed << "'";
  }

  // After success the cursor, the panes and the detail follow; the fold state stays under the
  // old name.
  ipc::Snapshot s = Sample();
  UI ui(s);
  ui.a->treeCur = "nas";
  ui.a->panes[1].dev = "nas";
  ui.a->panes[0].where = {{"nas", "/srv"}, {"pi", "/home"}};
  ui.a->detail = "nas";
  ui.a->unfolded["nas"] = true;
  s.model.devices[1].name = "box";
  ui.rec.Answer("Fetch", s);
  ui.a->askRename("nas");
  ui.a->form->value = "box";
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->treeCur, "box");
  EXPECT_EQ(ui.a->panes[1].dev, "box");
  EXPECT_EQ(ui.a->panes[0].where,
            (std::map<std::string, std::string>{{"box", "/srv"}, {"pi", "/home"}}));
  EXPECT_EQ(ui.a->detail, "box");
  EXPECT_TRUE(ui.a->unfolded.count("nas"));
  EXPECT_FALSE(ui.a->unfolded.count("box"));
  EXPECT_TRUE(ui.Shows("box"));

  // A refusal renames no reference and says why.
  UI bad;
  bad.rec.Fail("Rename", base::NewError("name taken"));
  bad.a->treeCur = "nas";
  bad.a->askRename("nas");
  bad.a->form->value = "pi";
  bad.Key(K(display::kKeyEnter));
  EXPECT_EQ(bad.a->treeCur, "nas");
  EXPECT_TRUE(bad.Shows("The daemon did not take it: name taken"));
}

TEST(Remove, CancelIsFocusedSoEnterRemovesNothing) {
  UI ui;
  ui.a->askDelete("phone");
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->q, "Remove this device");
  EXPECT_EQ(ui.a->modal->note,
            "phone is removed from your account. If it is started again it comes back as a new "
            "device.");
  EXPECT_THAT(ui.a->modal->buttons, ElementsAre("Remove", "Cancel"));
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(ui.Calls(), IsEmpty());
  ui.a->askDelete("phone");
  ui.Keys({K(display::kKeyLeft), K(display::kKeyEnter)});
  EXPECT_THAT(ui.Calls(), ElementsAre("Delete(phone)"));
}

TEST(ExitChooser, TicksMarksTailsAndCursor) {
  struct Case {
    std::string name;
    std::function<void(ipc::Snapshot&)> set;
    std::vector<std::string> labels;
    std::vector<bool> can;
    int cur;
  };
  // The tree is 30 columns at 80: the name column is 30 - tail - 8 wide.
  const std::vector<Case> cases = {
      {"off",
       [](ipc::Snapshot&) {},
       {"✓   Direct", "  ◉ nas                 P2P"},
       {true, true},
       0},
      {"on through nas",
       [](ipc::Snapshot& s) {
         s.exit_on = true;
         s.exit_device = "nas";
       },
       {"    Direct", "✓ ◉ nas                 P2P"},
       {true, true},
       1},
      {"pending wins over failed",
       [](ipc::Snapshot& s) {
         s.exit_pending = "nas";
         s.exit_failed = "nas";
       },
       {"✓   Direct", "  ◉ nas         connecting…"},
       {true, true},
       0},
      {"failed",
       [](ipc::Snapshot& s) { s.exit_failed = "nas"; },
       {"✓   Direct", "  ◉ nas Exit connection failed"},
       {true, true},
       0},
      // A chosen exit that went offline stays, off; the cursor stays on Direct. The phone has
      // no EXIT capability and is listed only because it is the chosen exit.
      {"offline chosen exit",
       [](ipc::Snapshot& s) {
         s.exit_suspended = true;
         s.exit_device = "phone";
       },
       {"    Direct", "  ◉ nas                 P2P", "✓ ○ phone           Offline"},
       {true, true, false},
       0},
  };
  for (const Case& c : cases) {
    ipc::Snapshot s = Sample();
    c.set(s);
    UI ui(s);
    ui.a->openExit();
    ASSERT_NE(ui.a->menu, nullptr);
    EXPECT_TRUE(ui.a->menu->above);
    EXPECT_EQ(ui.a->menu->title, "Exit through");
    EXPECT_EQ(ui.MenuLabels(), c.labels) << c.name;
    std::vector<bool> can;
    for (const Item& it : ui.a->menu->items) can.push_back(it.can);
    EXPECT_EQ(can, c.can) << c.name;
    EXPECT_EQ(ui.a->menu->cur, c.cur) << c.name;
  }
  // A long name is cut with "…" to one column less than its room (20 here).
  ipc::Snapshot s = Sample();
  s.model.devices[1].name = "a-very-long-storage-server-name";
  UI ui(s);
  ui.a->openExit();
  EXPECT_EQ(ui.MenuLabels()[1], "  ◉ a-very-long-storag… P2P");
  // Enter on Direct turns the exit off; on a device, through it.
  ui.Key(K(display::kKeyEnter));
  ui.a->openExit();
  ui.Keys({K(display::kKeyDown), K(display::kKeyEnter)});
  EXPECT_THAT(ui.Calls(), ElementsAre("SetExit()", "SetExit(a-very-long-storage-server-name)"));
}

}  // namespace
}  // namespace vantrel::vpntui
