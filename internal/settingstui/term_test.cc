// vantrel config as people run it: on a pseudo-terminal against the fake daemon, its output read
// into our emulator, keys typed as a terminal sends them, and the screen compared with goldens
// (VANTREL_UPDATE_GOLDEN=1 rewrites them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/fakedaemon/fixture.h"
#include "tests/termharness/termharness.h"

namespace vantrel::settingstui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using termharness::Term;

// The sample account with a tunnel that can be opened to nas.
ipc::Snapshot Served() {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.devices[1].can_open = true;
  return s;
}

std::unique_ptr<Term> StartConfig(const std::string& dir, int cols, int rows) {
  auto t = Term::Start({.program = VANTREL_BIN,
                        .args = {"config", "--config", dir},
                        .cols = cols,
                        .rows = rows,
                        .env = {"TZ=UTC0", "LANG=C.UTF-8"},
                        .dir = {}});
  EXPECT_TRUE(t) << t.error().Message();
  return t ? std::move(*t) : nullptr;
}

std::vector<fakedaemon::Call> Calls(const fakedaemon::Fixture& f) {
  return f.daemon->Calls();
}

// The main page at two sizes, as text and with its styles.
TEST(ConfigTerm, MainPageGoldens) {
  fakedaemon::Fixture f(Served());
  ASSERT_FALSE(f.err) << f.err.Message();
  for (const auto& [cols, rows] : {std::pair{80, 24}, std::pair{100, 40}}) {
    auto t = StartConfig(f.dir, cols, rows);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->WaitFor("F10 Quit")) << t->Screen();
    ASSERT_TRUE(t->Settle());
    const std::string name = "main_" + std::to_string(cols) + "x" + std::to_string(rows);
    termharness::ExpectScreen(SETTINGSTUI_TESTDATA, name, *t);
    termharness::ExpectRendered(SETTINGSTUI_TESTDATA, name, *t);
    EXPECT_TRUE(t->AltScreen());
    EXPECT_TRUE(t->CursorHidden());
  }
}

// Enter opens the detail page; F2, a new name and Enter rename the device, and the page follows
// the new name.
TEST(ConfigTerm, DetailPageAndRename) {
  fakedaemon::Fixture f(Served());
  ASSERT_FALSE(f.err) << f.err.Message();
  auto t = StartConfig(f.dir, 80, 24);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitFor("F10 Quit"));
  t->Key(vt::kKeyDown);
  t->Key(vt::kKeyDown);
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("vantrel config › nas")) << t->Screen();
  termharness::ExpectScreen(SETTINGSTUI_TESTDATA, "detail_nas", *t);

  t->Key(vt::kKeyF1 + 1);
  ASSERT_TRUE(t->WaitFor("Rename — nas")) << t->Screen();
  for (int i = 0; i < 3; ++i) t->Key(vt::kKeyBackspace);
  t->Text("box");
  ASSERT_TRUE(t->WaitFor("box_"));
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("vantrel config › box")) << t->Screen();
  EXPECT_THAT(Calls(f), ElementsAre(fakedaemon::Call{"PATCH", "/devices",
                                                     R"({"device":"nas","name":"box"})"}));
}

// A refused action shows the daemon's words in the strip until the next key.
TEST(ConfigTerm, RefusalStaysUntilTheNextKey) {
  fakedaemon::Fixture f(Served());
  ASSERT_FALSE(f.err) << f.err.Message();
  f.Script(R"({"routes": {"POST /tunnel": {"status": 409, "text": "that device is busy"}}})");
  auto t = StartConfig(f.dir, 80, 24);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitFor("F10 Quit"));
  t->Key(vt::kKeyDown);
  t->Key(vt::kKeyDown);
  t->Key(vt::kKeyF1 + 4);
  ASSERT_TRUE(t->WaitFor("The daemon did not take it: that device is busy")) << t->Screen();
  EXPECT_THAT(Calls(f), ElementsAre(fakedaemon::Call{"POST", "/tunnel",
                                                     R"({"device":"nas","on":true,"detach":true})"}));
  t->Settle();
  EXPECT_THAT(t->Screen(), HasSubstr("did not take it"));
  t->Text("x");
  EXPECT_TRUE(t->WaitUntil(
      [](const std::string& s) { return s.find("did not take it") == std::string::npos; }))
      << t->Screen();
}

// A new snapshot file redraws the screen without a key; F10 and Enter end the program with the
// terminal as it was.
TEST(ConfigTerm, FollowsTheDaemonAndQuits) {
  fakedaemon::Fixture f(Served());
  ASSERT_FALSE(f.err) << f.err.Message();
  auto t = StartConfig(f.dir, 80, 24);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitFor("F10 Quit"));
  ASSERT_TRUE(
      t->WaitUntil([&](const std::string&) { return f.daemon->Watchers() == 1; }));
  ipc::Snapshot s = Served();
  s.model.devices[1].name = "storage";
  f.Snapshot(s);
  ASSERT_TRUE(t->WaitFor("storage")) << t->Screen();
  EXPECT_THAT(t->Screen(), Not(HasSubstr("nas ")));

  t->Key(vt::kKeyF1 + 9);
  ASSERT_TRUE(t->WaitFor("Close vantrel config?")) << t->Screen();
  t->Key(vt::kKeyEnter);
  EXPECT_EQ(t->Wait(), 0) << t->Screen();
  EXPECT_FALSE(t->AltScreen());
  EXPECT_FALSE(t->CursorHidden());
  EXPECT_THAT(t->Output(), HasSubstr("\x1b[?1049l"));
  EXPECT_THAT(Calls(f), ElementsAre());
}

// The sample account using nas as its exit, with a second exit on offer and a session user.
ipc::Snapshot ExitsServed() {
  ipc::Snapshot s = Served();
  s.exit_device = "nas";
  s.exit_on = true;
  screen::Device gw;
  gw.device_id = "dev-gw";
  gw.name = "gateway";
  gw.device_type = "LINUX";
  gw.online = true;
  gw.capabilities = {"EXIT"};
  gw.status = screen::Status("relay");
  s.model.devices.push_back(gw);
  s.model.devices[0].version = "2.4.5";
  s.offers_sessions = true;
  s.local_user = "kim";
  return s;
}

// The main page's cursor starts on the account row; Up wraps to quit, then the settings and
// exit rows.
void OpenSettings(Term& t) {
  ASSERT_TRUE(t.WaitFor("F10 Quit")) << t.Screen();
  t.Key(vt::kKeyUp);
  t.Key(vt::kKeyUp);
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("vantrel config › Settings")) << t.Screen();
}
void OpenExit(Term& t) {
  ASSERT_TRUE(t.WaitFor("F10 Quit")) << t.Screen();
  for (int i = 0; i < 3; ++i) t.Key(vt::kKeyUp);
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("vantrel config › Exit through")) << t.Screen();
}

// The settings page at two sizes; at the smaller one its descriptions wrap and the box keeps its
// height as the cursor goes over every row.
TEST(ConfigTerm, SettingsPageGoldens) {
  fakedaemon::Fixture f(ExitsServed());
  ASSERT_FALSE(f.err) << f.err.Message();
  for (const auto& [cols, rows] : {std::pair{80, 24}, std::pair{60, 20}}) {
    auto t = StartConfig(f.dir, cols, rows);
    ASSERT_TRUE(t);
    OpenSettings(*t);
    ASSERT_TRUE(t->Settle());
    const std::string name = "settings_" + std::to_string(cols) + "x" + std::to_string(rows);
    termharness::ExpectScreen(SETTINGSTUI_TESTDATA, name, *t);
    termharness::ExpectRendered(SETTINGSTUI_TESTDATA, name, *t);
    auto bottom = [&t] {
      const std::string screen = t->Screen();
      int y = 0;
      for (size_t at = 0; at < screen.size() && screen.compare(at, 3, "└") != 0; ++at) {
        if (screen[at] == '\n') ++y;
      }
      return y;
    };
    const int at = bottom();
    for (const char* desc : {"Screen language", "Blocks the internet", "Lets other devices use",
                             "Lets other devices open files", "Lets other devices open sessions", "Sessions open as this user",
                             "Turning it off"}) {
      t->Key(vt::kKeyDown);
      ASSERT_TRUE(t->WaitFor(desc)) << t->Screen();
      EXPECT_EQ(bottom(), at) << t->Screen();
    }
  }
  EXPECT_THAT(Calls(f), ElementsAre());
}

// Enter on the kill switch: the call, and the row shows the daemon's new value.
TEST(ConfigTerm, KillSwitch) {
  fakedaemon::Fixture f(ExitsServed());
  ASSERT_FALSE(f.err) << f.err.Message();
  auto t = StartConfig(f.dir, 80, 24);
  ASSERT_TRUE(t);
  OpenSettings(*t);
  ASSERT_THAT(t->Screen(), HasSubstr("Kill switch         [Off]"));
  t->Key(vt::kKeyDown);
  t->Key(vt::kKeyDown);
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Kill switch         [On]")) << t->Screen();
  EXPECT_THAT(Calls(f), ElementsAre(fakedaemon::Call{"POST", "/kill-switch", R"({"on":true})"}));
}

// The exit page as it opens on the exit in use; Enter on another device switches the exit to it.
TEST(ConfigTerm, ExitPage) {
  fakedaemon::Fixture f(ExitsServed());
  ASSERT_FALSE(f.err) << f.err.Message();
  auto t = StartConfig(f.dir, 80, 24);
  ASSERT_TRUE(t);
  OpenExit(*t);
  termharness::ExpectScreen(SETTINGSTUI_TESTDATA, "exit_80x24", *t);
  termharness::ExpectRendered(SETTINGSTUI_TESTDATA, "exit_80x24", *t);
  t->Key(vt::kKeyDown);
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("✓ ◉ gateway")) << t->Screen();
  EXPECT_THAT(t->Screen(), Not(HasSubstr("✓ ◉ nas")));
  EXPECT_THAT(Calls(f), ElementsAre(fakedaemon::Call{"POST", "/exit",
                                                     R"({"device":"gateway","detach":true})"}));
}

// The update question from the main page's update row, confirmed.
TEST(ConfigTerm, UpdateQuestion) {
  ipc::Snapshot s = Served();
  s.model.update.emplace();
  s.model.update->version = "2.5.0";
  s.model.update->current = "2.4.5";
  s.model.update->can_install = true;
  fakedaemon::Fixture f(s);
  ASSERT_FALSE(f.err) << f.err.Message();
  auto t = StartConfig(f.dir, 80, 24);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitFor("F10 Quit")) << t->Screen();
  t->Key(vt::kKeyDown);
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Update vantrel to 2.5.0?")) << t->Screen();
  EXPECT_THAT(t->Screen(), HasSubstr("update 2.5.0 is out — this machine runs 2.4.5"));
  t->Key(vt::kKeyLeft);
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitUntil([&](const std::string&) { return !Calls(f).empty(); }))
      << t->Screen();
  EXPECT_THAT(Calls(f), ElementsAre(fakedaemon::Call{"POST", "/update", R"({"flavor":""})"}));
}

// Without a daemon the reason comes before any screen is drawn.
TEST(ConfigTerm, NoDaemon) {
  char tmpl[] = "/tmp/settingstui_term_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto t = StartConfig(dir, 80, 24);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Wait(), 1) << t->Screen();
  std::string text = t->Screen();
  std::erase(text, '\n');
  EXPECT_THAT(text, HasSubstr("vantrel: no daemon is answering on this socket (" + dir +
                              "/run/daemon.sock)"));
  EXPECT_THAT(t->Output(), Not(HasSubstr("\x1b[?1049h")));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::settingstui
