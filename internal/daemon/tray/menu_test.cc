#include "internal/daemon/tray/menu.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/daemon/ipc/errors.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/tray/dump.h"

namespace vantrel::tray {
namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

screen::Device Dev(std::string name, std::string status, bool self = false) {
  screen::Device d;
  d.name = std::move(name);
  d.status = std::move(status);
  d.self = self;
  d.online = true;
  return d;
}

// Every snapshot fixture gives the tree in its golden file: the screens in both languages, the
// relay short-circuit, the case-folded account dedupe, lost and pending exits, organisation rows.
TEST(Menu, SnapshotFixturesGiveTheirGoldenTrees) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(VANTREL_TRAY_TESTDATA)) {
    if (e.path().extension() != ".json") continue;
    SCOPED_TRACE(e.path().filename().string());
    base::Result<ipc::Snapshot> snap = ipc::ParseSnapshot(ReadFile(e.path()));
    ASSERT_TRUE(snap) << snap.error().Message();
    Exit exit{snap->exit_device, snap->exit_on,     snap->exit_suspended,
              snap->exit_pending, snap->exit_failed, snap->exit_lost};
    Look look;
    Menu menu;
    ScreenOf(base::Error(), snap->model, snap->language, exit, snap->engine_off, &look, &menu);
    std::filesystem::path golden = e.path();
    golden.replace_extension(".menu");
    EXPECT_EQ(DumpScreen(look, menu), ReadFile(golden));
    ++n;
  }
  EXPECT_GE(n, 7);
}

TEST(Menu, StateOfDevices) {
  const struct {
    std::string auth;
    std::vector<screen::Device> devices;
    State want;
  } cases[] = {
      {"in", {Dev("a", "relay"), Dev("b", "lan")}, Relay},
      {"in", {Dev("a", "lan"), Dev("b", "relay")}, Relay},
      {"in", {Dev("a", "lan"), Dev("b", "connecting")}, Direct},
      {"in", {Dev("a", "connecting"), Dev("b", "hairpin")}, Direct},
      {"in", {Dev("a", "connecting")}, Connecting},
      {"in", {Dev("a", "failed"), Dev("b", "vpn")}, Idle},
      {"in", {}, Idle},
      {"no_cloud", {}, Offline},
      {"no_cloud", {Dev("a", "p2p")}, Direct},
      {"no_cloud", {Dev("a", "connecting")}, Connecting},
      {"out", {Dev("a", "relay")}, Offline},
      // This machine's own status never moves the icon.
      {"in", {Dev("me", "relay", true), Dev("a", "connecting")}, Connecting},
      {"in", {Dev("me", "lan", true)}, Idle},
  };
  for (const auto& c : cases) {
    Model m;
    m.auth = c.auth;
    m.devices = c.devices;
    EXPECT_EQ(StateOf(m), c.want) << c.auth << " with " << c.devices.size() << " devices";
  }
}

TEST(Menu, UnreachableWinsAndNamesTheCause) {
  Model m;
  m.auth = "in";
  m.devices = {Dev("a", "relay")};
  const struct {
    base::Error err;
    std::string row;
  } cases[] = {
      {base::Wrap("ask /run/daemon.sock: x", {ipc::ErrNotPermitted}),
       "Not allowed to reach Vantrel — sign in as the account that installed it"},
      {base::Wrap("fetch: x", {ipc::ErrOutdatedDaemon}),
       "The Vantrel service is older than this program — restart the service"},
      {ipc::ErrNotRunning, "The Vantrel service is not running"},
      {base::NewError("timeout"), "Vantrel is not answering"},
  };
  for (const auto& c : cases) {
    Look look{Relay, true};
    Menu menu;
    ScreenOf(c.err, m, "en", Exit{"a", true}, /*engineOff=*/true, &look, &menu);
    EXPECT_EQ(look, (Look{Offline, false}));
    EXPECT_EQ(menu.tooltip, "Vantrel is not answering");
    ASSERT_EQ(menu.items.size(), 3u);
    EXPECT_EQ(menu.items[0].label, c.row);
    EXPECT_FALSE(menu.items[0].enabled);
    EXPECT_TRUE(menu.items[1].separator);
    EXPECT_EQ(menu.items[2].action, ActQuit);
  }
}

TEST(Menu, SameShapeHoldsWhenOnlyAMarkChanges) {
  Model m;
  m.auth = "in";
  screen::Device d = Dev("nas", "");
  d.capabilities = {"FILES"};
  m.devices = {Dev("me", "", true), d};
  Menu before = MenuOf(m, "en", Exit{});
  m.devices[1].status = "lan";  // "●" becomes "◎"
  Menu after = MenuOf(m, "en", Exit{});
  EXPECT_TRUE(before.same(before));
  EXPECT_FALSE(before.same(after));
  EXPECT_TRUE(sameShape(before.items, after.items));
  // A new device changes the shape; a changed tooltip alone breaks only same.
  m.devices.push_back(Dev("tv", ""));
  EXPECT_FALSE(sameShape(after.items, MenuOf(m, "en", Exit{}).items));
  Menu retitled = after;
  retitled.tooltip = "x";
  EXPECT_FALSE(after.same(retitled));
  EXPECT_TRUE(sameShape(after.items, retitled.items));
  // Sub-rows count: a checked flag deep in the exit submenu breaks same, not the shape.
  Menu turned = after;
  turned.items.back().separator = true;  // a row turned into a separator changes the shape
  Menu flagged = after;
  for (Item& it : flagged.items) {
    if (!it.items.empty()) it.items[0].checked = !it.items[0].checked;
  }
  EXPECT_FALSE(after.same(flagged));
  EXPECT_TRUE(sameShape(after.items, flagged.items));
  EXPECT_FALSE(sameShape(after.items, turned.items));
}

TEST(Menu, ActionForBindsTheRowsArgument) {
  Tray t;
  std::vector<std::string> calls;
  Item files{false, "nas", true, ActOpenFiles, "nas"};
  Item quit{false, "Quit", true, ActQuit};
  Item none{false, "x", true, ActNone, "nas"};
  EXPECT_FALSE(t.actionFor(files));  // unset fields give no callback
  EXPECT_FALSE(t.actionFor(quit));
  t.OpenFiles = [&](const std::string& a) { calls.push_back("files " + a); };
  t.OpenOrg = [&](const std::string& a) { calls.push_back("org " + a); };
  t.Quit = [&] { calls.push_back("quit"); };
  t.actionFor(files)();
  t.actionFor(quit)();
  t.actionFor(Item{false, "", true, ActOpenOrg, "move:acct-2"})();
  EXPECT_FALSE(t.actionFor(none));
  EXPECT_FALSE(t.actionFor(Item{false, "", true, static_cast<Action>(42)}));
  EXPECT_FALSE(t.actionFor(Item{false, "", true, ActUseOrg, "acct-1"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"files nas", "quit", "org move:acct-2"}));
}

Model OrgModel(std::vector<screen::Seat> seats, int64_t requests = 0) {
  Model m;
  m.auth = "in";
  m.orgs = screen::Orgs{};
  m.orgs->current = seats.empty() ? "" : seats[0].account_id;
  m.orgs->seats = std::move(seats);
  m.orgs->requests = requests;
  return m;
}

TEST(OrgRows, LabelsTwinsAndSwitching) {
  // Two seats with the same name and no tags both read the bare name.
  Model same = OrgModel({{"a", "Lab", "member"}, {"b", "Lab", "member"}});
  EXPECT_EQ(orgLabel(*same.orgs, "en", same.orgs->seats[1]), "Lab");
  // A tag shows only when another seat shares the shown name.
  Model alone = OrgModel({{"a", "Lab", "member", "", "x"}, {"b", "Home", "member"}});
  EXPECT_EQ(orgLabel(*alone.orgs, "en", alone.orgs->seats[0]), "Lab");
  EXPECT_EQ(orgName("ko", ""), "내 조직");

  // Without an exit in use, or with an untagged exit device, other seats switch at once.
  Model m = OrgModel({{"a", "A", "admin"}, {"b", "B", "member"}}, 2);
  m.devices = {Dev("box", "relay")};
  const struct {
    Exit exit;
    std::string tag;
    Action want;
    std::string arg;
  } cases[] = {
      {Exit{}, "t", ActUseOrg, "b"},
      {Exit{"box", true}, "", ActUseOrg, "b"},
      {Exit{"box", true}, "t", ActOpenOrg, "move:b"},
      {Exit{"box", false, true}, "t", ActOpenOrg, "move:b"},
      {Exit{"box", false, false, "", "", true}, "t", ActUseOrg, "b"},
      {Exit{"other", true}, "t", ActUseOrg, "b"},
  };
  for (const auto& c : cases) {
    m.devices[0].tag = c.tag;
    std::vector<Item> rows = orgRows(m, "en", c.exit);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].label, "✓ A\tadmin · 2 waiting");
    EXPECT_FALSE(rows[0].checked);
    EXPECT_EQ(rows[0].action, ActNone);
    EXPECT_EQ(rows[1].label, "   B\tmember");
    EXPECT_EQ(rows[1].action, c.want) << c.exit.device << " tag " << c.tag;
    EXPECT_EQ(rows[1].arg, c.arg);
  }
  EXPECT_EQ(orgLine(m, "en"), "A · 2 waiting");
  EXPECT_EQ(consoleRow(m, "en")[0].label, "Console…");
}

TEST(OrgRows, ShownOnlyPastOneChoice) {
  // No organisation block, or signed out: nothing at all.
  Model bare;
  bare.auth = "in";
  EXPECT_TRUE(orgRows(bare, "en", Exit{}).empty());
  EXPECT_TRUE(consoleRow(bare, "en").empty());
  EXPECT_EQ(orgLine(bare, "en"), "");
  Model out = OrgModel({{"a", "A", "admin"}, {"b", "B", "admin"}}, 1);
  out.auth = "out";
  EXPECT_TRUE(orgRows(out, "en", Exit{}).empty());
  EXPECT_TRUE(consoleRow(out, "en").empty());
  EXPECT_EQ(orgLine(out, "en"), "");

  // One seat and one pending organisation: two rows, no count on the console row, and a line
  // without a label.
  Model m = OrgModel({{"a", "A", "admin"}}, 4);
  m.orgs->pending = {{"p", "Pend"}};
  std::vector<Item> rows = orgRows(m, "en", Exit{});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].label, "   Pend\twaiting");
  EXPECT_FALSE(rows[1].enabled);
  EXPECT_EQ(consoleRow(m, "en")[0].label, "Console…");
  EXPECT_EQ(consoleRow(m, "en")[0].arg, "manage");
  EXPECT_EQ(orgLine(m, "en"), "4 waiting");
  m.orgs->requests = 0;
  EXPECT_EQ(orgLine(m, "en"), "");
  EXPECT_EQ(requestsWord("ko", 12).find("12"), 0u);
}

}  // namespace
}  // namespace vantrel::tray
