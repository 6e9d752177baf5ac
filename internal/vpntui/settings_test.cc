#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/daemon/ipc/client.h"
#include "internal/tui/text.h"
#include "internal/vpntui/app.h"
#include "internal/vpntui/vpntui_testing.h"

namespace vantrel::vpntui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using vpntui_testing::K;
using vpntui_testing::R;
using vpntui_testing::Sample;
using vpntui_testing::UI;

// Sample with saved accounts beside the one in use (me@example.com on "laptop").
ipc::Snapshot WithAccounts() {
  ipc::Snapshot s = Sample();
  s.model.accounts = {{"bob@example.com", "bobs-laptop"}, {"Alice@example.com", "alices"}};
  return s;
}

ipc::Snapshot SignedOut() {
  ipc::Snapshot s = Sample();
  s.model.auth = "out";
  s.model.email.clear();
  s.offers_files = true;
  s.diag_record = false;
  return s;
}

// Opens the settings screen from the main screen.
void Open(UI& ui) {
  ui.Key(K(display::KeyF(9)));
  ASSERT_EQ(ui.a->scr, scrSettings);
}

// The row of the screen whose text holds what, or -1.
int RowOf(const UI& ui, const std::string& what) {
  for (int y = 0; y < ui.s->Height(); ++y) {
    if (ui.Row(y).find(what) != std::string::npos) return y;
  }
  return -1;
}

// The column at which what begins on row y (in cells).
int ColOf(const UI& ui, int y, const std::string& what) {
  const std::string row = ui.Row(y);
  const size_t at = row.find(what);
  if (at == std::string::npos) return -1;
  return tui::Width(row.substr(0, at));
}

display::Style StyleAt(const UI& ui, int x, int y) { return ui.s->GetContent(x, y).style; }

TEST(Settings, SignedOutOnlyTheLoginRowActsAndTheSwitchesAreDimLabels) {
  UI ui(SignedOut(), 120, 40);
  Open(ui);
  EXPECT_EQ(ui.a->setCur, "login");
  EXPECT_THAT(ui.a->settingsRows(), ElementsAre("engine", "h:acct", "login", "h:conn", "name",
                                                "offer_exit", "kill", "offer_files", "h:look",
                                                "lang", "h:info", "info", "diag_record", "my_ip"));
  for (const std::string& r : ui.a->settingsRows()) {
    EXPECT_EQ(ui.a->settable(r), r == "login") << r;
  }
  // Up and Down find no other row.
  ui.Key(K(display::kKeyUp));
  EXPECT_EQ(ui.a->setCur, "login");
  ui.Key(K(display::kKeyDown));
  EXPECT_EQ(ui.a->setCur, "login");

  const int login = RowOf(ui, "＋ Log in…");
  ASSERT_GE(login, 0) << ui.Rows();
  EXPECT_EQ(StyleAt(ui, ColOf(ui, login, "Log in"), login), ui.a->st.Sel);
  // Labels only, unpadded and dim, with no values.
  for (const std::string label : {"Engine", "Kill switch", "Offer files", "Language", "My IP"}) {
    const int y = RowOf(ui, "│ " + label + " ");
    ASSERT_GE(y, 0) << label << "\n" << ui.Rows();
    EXPECT_THAT(ui.Row(y), Not(HasSubstr("["))) << label;
    EXPECT_EQ(StyleAt(ui, ColOf(ui, y, label), y).fg, ui.a->st.Dim.fg) << label;
  }
  EXPECT_FALSE(ui.Shows("[Off]"));
  // The one description, that of the login row.
  EXPECT_TRUE(ui.Shows("Log in to see your account's other")) << ui.Rows();
  EXPECT_FALSE(ui.Shows("Lets other devices"));
  // Enter on a switch cannot happen: nothing but the login row is reached, and Enter there opens
  // the login screen.
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->scr, scrLogin);
  EXPECT_THAT(ui.Calls(), IsEmpty());
}

TEST(Settings, SignedInTheCursorOpensOnTheFirstAccountAndWraps) {
  ipc::Snapshot s = WithAccounts();
  s.model.update = screen::Update{"2.0", "1.0", "", "", true, false};
  s.diag_record = true;
  UI ui(s, 120, 40);
  Open(ui);
  EXPECT_THAT(
      ui.a->settingsRows(),
      ElementsAre("engine", "h:acct", "acct:Alice@example.com", "acct:bob@example.com",
                  "acct:me@example.com", "password", "login", "h:conn", "name", "offer_exit",
                  "kill", "h:look", "lang", "h:info", "info", "update", "diag_record", "my_ip"));
  EXPECT_EQ(ui.a->setCur, "acct:Alice@example.com");
  ui.Key(K(display::kKeyUp));
  EXPECT_EQ(ui.a->setCur, "engine");
  ui.Key(K(display::kKeyUp));
  EXPECT_EQ(ui.a->setCur, "my_ip");
  ui.Key(K(display::kKeyDown));
  EXPECT_EQ(ui.a->setCur, "engine");
  ui.Key(K(display::kKeyDown));
  EXPECT_EQ(ui.a->setCur, "acct:Alice@example.com");
  // The cursor survives a trip elsewhere on the same screen and F9 opens it afresh.
  for (int i = 0; i < 3; ++i) ui.Key(K(display::kKeyDown));
  EXPECT_EQ(ui.a->setCur, "password");
  ui.Key(K(display::kKeyEscape));
  EXPECT_EQ(ui.a->scr, scrMain);
  Open(ui);
  EXPECT_EQ(ui.a->setCur, "acct:Alice@example.com");
  // The headings, the values and the description of the row under the cursor.
  EXPECT_TRUE(ui.Shows("Connection"));
  EXPECT_TRUE(ui.Shows("Kill switch     [Off]"));
  EXPECT_TRUE(ui.Shows("Language        [English]"));
  EXPECT_TRUE(ui.Shows("Enter switches to this account · Del removes it"));
  const int upd = RowOf(ui, "Update          ↑ ");
  ASSERT_GE(upd, 0) << ui.Rows();
  EXPECT_THAT(ui.Row(upd), HasSubstr("▸"));
  EXPECT_EQ(StyleAt(ui, ColOf(ui, upd, "Update"), upd), ui.a->st.Warn);
}

TEST(Settings, AccountRowsSortFitAndLineUpTheirDeviceNames) {
  ipc::Snapshot s = WithAccounts();
  const std::string longMail = std::string(28, 'x') + "@example.com";  // 40 characters
  s.model.accounts.push_back({longMail, "far"});
  UI ui(s, 160, 48);
  Open(ui);
  EXPECT_THAT(ui.a->accounts(),
              ElementsAre("Alice@example.com", "bob@example.com", "me@example.com", longMail));
  EXPECT_EQ(ui.a->emailCol(), 32 + 5);
  const int y = RowOf(ui, "xxx");
  ASSERT_GE(y, 0) << ui.Rows();
  EXPECT_THAT(ui.Row(y), HasSubstr(longMail.substr(0, 31) + "…"));
  EXPECT_THAT(ui.Row(y), Not(HasSubstr("example.com")));
  // Every device name starts 3 cells after the widest fitted e-mail and its two-cell mark.
  const int mark = ColOf(ui, y, "xxx") - 2;
  EXPECT_EQ(ColOf(ui, y, "far"), mark + 2 + 32 + 3);
  const int me = RowOf(ui, "✓ me@example.com");
  ASSERT_GE(me, 0);
  EXPECT_EQ(ColOf(ui, me, "laptop"), mark + 37);
  // Another account's device name is dim; the one under the cursor is one selected text.
  const int bob = RowOf(ui, "bob@example.com");
  EXPECT_EQ(StyleAt(ui, ColOf(ui, bob, "bobs-laptop"), bob).fg, ui.a->st.Dim.fg);
  const int alice = RowOf(ui, "Alice@example.com");
  EXPECT_EQ(StyleAt(ui, ColOf(ui, alice, "alices"), alice), ui.a->st.Sel);
}

TEST(Settings, AccountsSwitchAndForgetThroughQuestionsButNotTheOneInUse) {
  UI ui(WithAccounts(), 120, 40);
  Open(ui);
  // To the account in use: Enter and Delete do nothing.
  ui.a->setCur = "acct:me@example.com";
  ui.Key(K(display::kKeyEnter));
  ui.Key(K(display::kKeyDelete));
  EXPECT_EQ(ui.a->modal, nullptr);
  // Another account: the question opens on Cancel; Enter there changes nothing.
  ui.a->setCur = "acct:bob@example.com";
  ui.Key(K(display::kKeyEnter));
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->q, "Switch to bob@example.com?");
  EXPECT_EQ(ui.a->modal->focus, 1);
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(ui.Calls(), IsEmpty());
  ui.Key(K(display::kKeyEnter));
  ui.Key(K(display::kKeyLeft));
  ui.Key(K(display::kKeyEnter));
  ui.Key(K(display::kKeyDelete));
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->q, "Delete bob@example.com from this device?");
  EXPECT_EQ(ui.a->modal->focus, 1);
  ui.Key(K(display::kKeyLeft));
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(ui.Calls(),
              ElementsAre("UseAccount(bob@example.com)", "ForgetAccount(bob@example.com)"));
  // Delete anywhere else does nothing.
  ui.a->setCur = "kill";
  ui.Key(K(display::kKeyDelete));
  EXPECT_EQ(ui.a->modal, nullptr);
}

TEST(Settings, SwitchesSendTheNegationOfTheSnapshotAndAskBeforeCuttingUsers) {
  ipc::Snapshot s = Sample();
  s.offers_exit = true;
  s.kill_switch = false;
  s.offers_files = false;
  s.offers_sessions = true;
  s.diag_record = true;
  s.offer_users = {{"exit", {"nas", "phone"}}};
  UI ui(s, 120, 40);
  Open(ui);
  // The exit offer, used by two devices: asked first, on Cancel.
  ui.a->setCur = "offer_exit";
  ui.Key(K(display::kKeyEnter));
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->q, "Turn off Offer exit?");
  EXPECT_EQ(ui.a->modal->note, "nas, phone is using it now — that connection will drop");
  EXPECT_EQ(ui.a->modal->focus, 1);
  ui.Key(K(display::kKeyLeft));
  ui.Key(K(display::kKeyEnter));
  // Sessions go off without a question (nobody uses them); the others flip at once.
  for (const std::string row : {"offer_sessions", "kill", "offer_files", "diag_record"}) {
    ui.a->setCur = row;
    ui.Key(K(display::kKeyEnter));
    EXPECT_EQ(ui.a->modal, nullptr) << row;
  }
  EXPECT_THAT(ui.Calls(),
              ElementsAre("SetOfferExit(false)", "SetOfferSessions(false)", "SetKillSwitch(true)",
                          "SetOfferFiles(true)", "SetDiagRecord(false)"));
  // Turning the exit offer on never asks, users listed or not.
  s.offers_exit = false;
  ui.Serve(s);
  ui.rec.Take();
  ui.a->setCur = "offer_exit";
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->modal, nullptr);
  EXPECT_THAT(ui.Calls(), ElementsAre("SetOfferExit(true)"));
  // A refusal shows in the strip and the row keeps the daemon's value.
  ui.rec.Take();
  ui.rec.Fail("SetKillSwitch", base::Errorf("not now"));
  ui.a->setCur = "kill";
  ui.a->Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->strip, "The daemon did not take it: not now");
  ui.a->Draw(*ui.s);
  EXPECT_TRUE(ui.Shows("Kill switch     [Off]"));
}

TEST(Settings, LanguageToggles) {
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"ko", "en"}, {"en", "ko"}, {"", "ko"}}) {
    ipc::Snapshot s = Sample();
    s.language = from;
    UI ui(s, 120, 40);
    Open(ui);
    ui.a->setCur = "lang";
    ui.Key(K(display::kKeyEnter));
    EXPECT_THAT(ui.Calls(), ElementsAre("SetLanguage(" + to + ")")) << from;
  }
  // The value is the language's own name.
  ipc::Snapshot s = Sample();
  s.language = "ko";
  UI ui(s, 120, 40);
  Open(ui);
  EXPECT_TRUE(ui.Shows("[한국어]")) << ui.Rows();
}

TEST(Settings, TheUpdateRowByItsState) {
  struct Case {
    std::string state;
    bool can_install;
    bool settable;
  };
  for (const Case& c : std::vector<Case>{{"", true, true},
                                         {"failed", true, true},
                                         {"downloading", true, false},
                                         {"installing", true, false},
                                         {"", false, false}}) {
    ipc::Snapshot s = Sample();
    s.model.update = screen::Update{"2.0", "1.0", c.state, "", c.can_install, false};
    UI ui(s, 120, 40);
    Open(ui);
    EXPECT_EQ(ui.a->settable("update"), c.settable) << c.state;
    const int y = RowOf(ui, "Update          ↑ ");
    ASSERT_GE(y, 0) << c.state;
    EXPECT_EQ(ui.Row(y).find("▸") != std::string::npos, c.settable) << c.state;
    // The cursor passes over it when it cannot be pressed.
    ui.a->setCur = "info";
    ui.Key(K(display::kKeyDown));
    EXPECT_EQ(ui.a->setCur, c.settable ? "update" : "my_ip") << c.state;
  }
  // A row that stops being settable sends the cursor back to the first row, not a neighbour.
  ipc::Snapshot s = Sample();
  s.model.update = screen::Update{"2.0", "1.0", "", "", true, false};
  UI ui(s, 120, 40);
  Open(ui);
  ui.a->setCur = "update";
  ui.Key(K(display::kKeyEnter));
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->q, "Update vantrel to 2.0?");
  EXPECT_EQ(ui.a->modal->focus, 1);
  EXPECT_EQ(ui.a->modal->buttons, (std::vector<std::string>{"Update", "Cancel"}));
  ui.Key(K(display::kKeyLeft));
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(ui.Calls(), ElementsAre("StartUpdate()"));
  s.model.update->state = "downloading";
  ui.Serve(s);
  EXPECT_EQ(ui.a->setCur, "acct:me@example.com");
}

TEST(Settings, AboutBoxUsesFixedWordsAndDashes) {
  ipc::Snapshot s = Sample();
  s.model.devices[0].version = "1.2.3";
  s.proxy_address = "";
  UI ui(s, 120, 40);
  Open(ui);
  ui.a->setCur = "info";
  ui.Key(K(display::kKeyEnter));
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->q, "About");
  EXPECT_THAT(ui.a->modal->lines,
              ElementsAre("build  1.2.3", "type   —", "device dev-laptop", "proxy  —"));
  EXPECT_THAT(ui.a->modal->buttons, ElementsAre("Close"));
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->modal, nullptr);
  EXPECT_THAT(ui.Calls(), IsEmpty());
}

TEST(Settings, NameRowRenamesThisDeviceAndPasswordRowOpensAFreshForm) {
  UI ui(Sample(), 120, 40);
  Open(ui);
  ui.a->setCur = "name";
  ui.Key(K(display::kKeyEnter));
  ASSERT_NE(ui.a->form, nullptr);
  EXPECT_EQ(ui.a->form->value, "laptop");
  ui.Key(K(display::kKeyEscape));
  ui.a->pw.Current = "left over";
  ui.a->setCur = "password";
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->scr, scrPassword);
  EXPECT_EQ(ui.a->pw.Current, "");
}

TEST(Settings, IpLineWordsBothLegsAndFailures) {
  UI ui;
  struct Case {
    base::Error err;
    ipc::AddressReport r;
    std::string want;
  };
  ipc::AddressReport both;
  both.direct = "203.0.113.5";
  both.exit = "198.51.100.7";
  both.exit_on = true;
  both.exit_device = "nas";
  ipc::AddressReport noExitIp = both;
  noExitIp.exit.clear();
  noExitIp.exit_error = "timeout";
  ipc::AddressReport offExit = both;
  offExit.exit_on = false;
  ipc::AddressReport none;
  none.direct_error = "no route";
  for (const Case& c : std::vector<Case>{
           {base::Errorf("down"), both, "Could not measure"},
           {{}, both, "Exit (nas) 198.51.100.7 · This line 203.0.113.5"},
           {{}, noExitIp, "Exit (nas) Could not measure · This line 203.0.113.5"},
           {{}, offExit, "This line 203.0.113.5"},
           {{}, none, "Could not measure"},
       }) {
    EXPECT_EQ(ui.a->ipLine(c.err, c.r), c.want);
  }
}

// Background calls on their own threads and their results queued for the test's thread, as the
// event loop would run them.
struct Tasks {
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  std::vector<std::thread> threads;

  void Wire(App& a) {
    a.async = [this](std::function<void()> f) {
      std::lock_guard lk(mu);
      threads.emplace_back(std::move(f));
    };
    a.post = [this](std::function<void()> f) {
      std::lock_guard lk(mu);
      posted.push_back(std::move(f));
    };
  }
  // Runs the next posted function, waiting for it up to 10 s.
  bool RunOne() {
    for (int i = 0; i < 2000; ++i) {
      std::function<void()> f;
      {
        std::lock_guard lk(mu);
        if (!posted.empty()) {
          f = std::move(posted.front());
          posted.pop_front();
        }
      }
      if (f) {
        f();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  ~Tasks() {
    for (std::thread& t : threads) t.join();
  }
};

TEST(Settings, MyIpMeasuresOneAtATimeWithoutStripOrRefresh) {
  UI ui(Sample(), 120, 40);
  Tasks tasks;
  tasks.Wire(*ui.a);
  Open(ui);
  ipc::AddressReport r;
  r.direct = "203.0.113.5";
  r.exit = "198.51.100.7";
  r.exit_on = true;
  r.exit_device = "nas";
  ui.rec.Answer("WhereWeGo", r);
  ui.rec.Hold("WhereWeGo");
  ui.a->setCur = "my_ip";
  ui.Key(K(display::kKeyEnter));
  EXPECT_TRUE(ui.Shows("My IP           Measuring…")) << ui.Rows();
  ui.Key(K(display::kKeyEnter));
  for (int i = 0; i < 2000 && ui.rec.Waiting("WhereWeGo") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const size_t fetches = ui.rec.Calls().size() - ui.Calls().size();
  ui.rec.Release("WhereWeGo");
  ASSERT_TRUE(tasks.RunOne());
  ui.a->Draw(*ui.s);
  EXPECT_THAT(ui.Calls(), ElementsAre("WhereWeGo()"));
  EXPECT_EQ(ui.rec.Calls().size() - ui.Calls().size(), fetches);  // no refresh
  EXPECT_EQ(ui.a->strip, "");
  EXPECT_FALSE(ui.a->measuring);
  EXPECT_TRUE(ui.Shows("Exit (nas) 198.51.100.7 · This line 203.0.113.5")) << ui.Rows();
}

}  // namespace
}  // namespace vantrel::vpntui
