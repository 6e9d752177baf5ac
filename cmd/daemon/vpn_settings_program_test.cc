// The boxed screens of `vantrel vpn` as a person uses them: F9's settings over the dimmed main
// screen, a switch, the public-address measurement, a device's details and the password change,
// on a pseudo-terminal against the fake daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/fakedaemon/fixture.h"
#include "tests/termharness/termharness.h"

namespace vantrel {
namespace {

using termharness::Millis;
using termharness::Term;

const std::filesystem::path kGolden = std::filesystem::path(VANTREL_DAEMON_TESTDATA) / "vpn";

// The fixture's account with a saved second account, a version on this device and two
// attempts to nas.
ipc::Snapshot Account() {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.accounts = {{"work@example.com", "laptop-w"}};
  s.model.devices[0].version = "1.4.0";
  screen::Attempt ok;
  ok.started = base::FromUnixMilli(1700000000000);
  ok.ended = base::FromUnixMilli(1700000002000);
  ok.outcome = "connected";
  ok.status_label = "direct";
  ok.lines = {{ok.started, "ice.path", "ice path lan udp 192.168.1.5:4000 192.168.1.9:4000"}};
  screen::Attempt bad = ok;
  bad.outcome = "failed";
  bad.status_label = "";
  bad.problem = "no answer";
  bad.lines = {{ok.started, "ice.state", "ice state failed after 30s"}};
  s.model.devices[1].attempts = {ok, bad};
  return s;
}

// The home the pane opens on: empty, and at the same path in every run so that the screens
// that show it stay the same.
const std::string kHome = "/tmp/vantrel-vpn-program-home";

std::unique_ptr<Term> Open(const fakedaemon::Fixture& f, int cols, int rows) {
  std::filesystem::create_directories(kHome);
  auto t = Term::Start({.program = VANTREL_BIN,
                        .args = {"vpn", "--config", f.dir},
                        .cols = cols,
                        .rows = rows,
                        .env = {"HOME=" + kHome},
                        .dir = {}});
  if (!t) {
    ADD_FAILURE() << t.error().Message();
    return nullptr;
  }
  return std::move(*t);
}

// Waits for the first listing (of the empty home) and folds this device's places in (they name
// the machine's own volumes), so that the tree holds only the devices.
void FoldThisDevice(Term& t) {
  ASSERT_TRUE(t.WaitFor("0 / 0 file(s)"));
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("▸ laptop"));
}

// Every recorded request on the route, waiting until there are at least n.
std::vector<fakedaemon::Call> WaitCalls(const fakedaemon::Fixture& f, const std::string& method,
                                        const std::string& route, size_t n = 1) {
  std::vector<fakedaemon::Call> got;
  for (int i = 0; i < 2000; ++i) {
    got.clear();
    for (const fakedaemon::Call& c : f.daemon->Calls()) {
      if (c.method == method && c.route == route) got.push_back(c);
    }
    if (got.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

void Quit(Term& t) {
  t.Key(vt::kKeyF1 + 9);
  ASSERT_TRUE(t.WaitFor("Close vantrel"));
  t.Key(vt::kKeyEnter);
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_FALSE(t.AltScreen());
}

// Esc from the settings screen, and the main screen back before the next key: a key sent with
// the Esc would be read as one sequence.
void Back(Term& t) {
  t.Key(vt::kKeyEscape);
  ASSERT_TRUE(
      t.WaitUntil([](const std::string& s) { return s.find("Settings ─") == std::string::npos; }));
}

// Moves the settings cursor down until the row holding text is selected: the key bar shows no
// cursor, so the description under the box tells where it stands.
bool DownTo(Term& t, const std::string& desc) {
  for (int i = 0; i < 20; ++i) {
    if (t.Screen().find(desc) != std::string::npos) return true;
    t.Key(vt::kKeyDown);
    t.Settle(Millis(100));
  }
  return t.Screen().find(desc) != std::string::npos;
}

TEST(VpnSettingsProgram, F9ShowsTheSettingsOverTheDimmedMainScreen) {
  fakedaemon::Fixture f(Account());
  ASSERT_FALSE(f.err) << f.err.Message();
  struct Size {
    int cols, rows;
  };
  for (const Size sz : {Size{80, 24}, Size{120, 40}}) {
    auto t = Open(f, sz.cols, sz.rows);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->WaitFor("me@example.com"));
    FoldThisDevice(*t);
    t->Key(vt::kKeyF1 + 8);
    ASSERT_TRUE(t->WaitFor("Settings"));
    const std::string name = base::Sprintf("settings_%dx%d", sz.cols, sz.rows);
    termharness::ExpectScreen(kGolden, name, *t);
    termharness::ExpectRendered(kGolden, name, *t);
    Back(*t);
    Quit(*t);
  }
}

TEST(VpnSettingsProgram, KillSwitchAndMyIpReachTheDaemonAndTheRowsFollowIt) {
  fakedaemon::Fixture f(Account());
  ASSERT_FALSE(f.err) << f.err.Message();
  f.Script(R"({"routes": {"GET /whereami": {"answer": {"direct": "203.0.113.9",
      "exit": "198.51.100.4", "exit_on": true, "exit_device": "nas"}, "delay": "300ms"}}})");
  auto t = Open(f, 120, 40);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->WaitFor("me@example.com"));
  FoldThisDevice(*t);
  t->Key(vt::kKeyF1 + 8);
  ASSERT_TRUE(t->WaitFor("Kill switch     [Off]"));
  ASSERT_TRUE(DownTo(*t, "Blocks the internet"));
  t->Key(vt::kKeyEnter);
  auto kill = WaitCalls(f, "POST", "/kill-switch");
  ASSERT_EQ(kill.size(), 1u);
  EXPECT_EQ(kill[0].body, R"({"on":true})");
  // The fake daemon's new snapshot, not the screen's wish, sets the value.
  ASSERT_TRUE(t->WaitFor("Kill switch     [On]")) << t->Screen();

  ASSERT_TRUE(DownTo(*t, "Measures the address"));
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Measuring…"));
  ASSERT_TRUE(t->WaitFor("Exit (nas) 198.51.100.4 · This line 203.0.113.9")) << t->Screen();
  EXPECT_EQ(WaitCalls(f, "GET", "/whereami").size(), 1u);
  Back(*t);
  Quit(*t);
}

TEST(VpnSettingsProgram, DetailsShowTheAttemptsAndVSwitchesToTheRawLines) {
  fakedaemon::Fixture f(Account());
  ASSERT_FALSE(f.err) << f.err.Message();
  auto t = Open(f, 120, 40);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->WaitFor("me@example.com"));
  FoldThisDevice(*t);
  t->Key(vt::kKeyDown);  // laptop to nas
  ASSERT_TRUE(t->Settle());
  t->Type("\x1b[21;2~");  // Shift+F10 as xterm sends it
  ASSERT_TRUE(t->WaitFor("Details…")) << t->Screen();
  t->Key(vt::kKeyUp);  // Details is the last entry: up from the first wraps to it
  ASSERT_TRUE(t->Settle());
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("─ nas ─")) << t->Screen();
  EXPECT_TRUE(t->WaitFor("no answer")) << t->Screen();
  EXPECT_TRUE(t->WaitFor("v Raw"));
  t->Key(U'v');
  ASSERT_TRUE(t->WaitFor("ice state failed after 30s")) << t->Screen();
  EXPECT_TRUE(t->WaitFor("v Plain"));
  t->Key(vt::kKeyEscape);
  ASSERT_TRUE(
      t->WaitUntil([](const std::string& s) { return s.find("─ nas ─") == std::string::npos; }));
  Quit(*t);
}

TEST(VpnSettingsProgram, PasswordChangeRefusedOnceThenDone) {
  fakedaemon::Fixture f(Account());
  ASSERT_FALSE(f.err) << f.err.Message();
  f.Script(R"({"routes": {"POST /orgs/me/password": {"org": {"status": 403, "error": "no"}}}})");
  auto t = Open(f, 120, 40);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->WaitFor("me@example.com"));
  FoldThisDevice(*t);
  t->Key(vt::kKeyF1 + 8);
  ASSERT_TRUE(t->WaitFor("Change password…"));
  // From the first account row (me@, then work@) down to the password row under the one in use.
  t->Key(vt::kKeyDown);
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Current password")) << t->Screen();
  auto fill = [&](const std::string& current) {
    t->Text(current);
    t->Key(vt::kKeyTab);
    t->Text("new-secret-1");
    t->Key(vt::kKeyTab);
    t->Text("new-secret-1");
    t->Key(vt::kKeyEnter);
  };
  fill("wrong-one");
  ASSERT_TRUE(t->WaitFor("The current password is wrong")) << t->Screen();
  EXPECT_EQ(t->Screen().find("wrong-one"), std::string::npos);
  EXPECT_EQ(t->Screen().find("new-secret"), std::string::npos);
  f.Script("{}");
  // The current field was emptied and has the focus; the new ones are kept.
  t->Text("right-one");
  t->Key(vt::kKeyTab);
  t->Key(vt::kKeyTab);
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Your password is changed")) << t->Screen();
  const auto calls = WaitCalls(f, "POST", "/orgs/me/password", 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body,
            R"({"current_password":"wrong-one","password":"new-secret-1","end_sessions":false})");
  EXPECT_EQ(calls[1].body,
            R"({"current_password":"right-one","password":"new-secret-1","end_sessions":false})");
  // OK closes the question over the settings screen.
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitUntil([](const std::string& s) {
    return s.find("Your password is changed") == std::string::npos;
  }));
  EXPECT_NE(t->Screen().find("Kill switch"), std::string::npos);
  Back(*t);
  Quit(*t);
}

}  // namespace
}  // namespace vantrel
