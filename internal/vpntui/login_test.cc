#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "base/text.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/tui/text.h"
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

std::string En(std::string_view key) { return i18n::Text("en", key); }

ipc::Snapshot SignedOut(bool registered = false) {
  ipc::Snapshot s = Sample();
  s.model.auth = "out";
  s.model.email.clear();
  s.model.registered = registered;
  s.model.suggested_name = "laptop-7";
  return s;
}

void Type(UI& ui, std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    const base::text::DecodedRune r = base::text::DecodeRune(rest);
    ui.Key(R(r.rune));
    rest.remove_prefix(r.size);
  }
}

int RowOf(const UI& ui, const std::string& what) {
  for (int y = 0; y < ui.s->Height(); ++y) {
    if (ui.Row(y).find(what) != std::string::npos) return y;
  }
  return -1;
}

int ColOf(const UI& ui, int y, const std::string& what) {
  const std::string row = ui.Row(y);
  const size_t at = row.find(what);
  return at == std::string::npos ? -1 : tui::Width(row.substr(0, at));
}

// Opens the login screen from the settings screen's login row.
void OpenLogin(UI& ui) {
  ui.Key(K(display::KeyF(9)));
  ui.a->setCur = "login";
  ui.Key(K(display::kKeyEnter));
  ASSERT_EQ(ui.a->scr, scrLogin);
}

// Background calls wait in a queue until the test runs them, so a page can be seen while busy.
struct Deferred {
  std::deque<std::function<void()>> q;
  void Attach(App& a) {
    a.async = [this](std::function<void()> f) { q.push_back(std::move(f)); };
  }
  void RunAll() {
    while (!q.empty()) {
      auto f = std::move(q.front());
      q.pop_front();
      f();
    }
  }
};

TEST(Login, FieldsAndStopsFollowTheMachineState) {
  {
    // Never registered and signed out: three fields, the name suggested; Enter walks the
    // fields and signs in from the last one, with the first sign-in's name.
    UI ui(SignedOut(false), 100, 30);
    OpenLogin(ui);
    EXPECT_EQ(ui.a->login.from, scrSettings);
    EXPECT_TRUE(ui.a->login.naming);
    EXPECT_EQ(ui.a->login.fields(), 3);
    EXPECT_EQ(ui.a->login.name, "laptop-7");
    EXPECT_GE(RowOf(ui, En("phone.settings.name")), 0);
    Type(ui, " a@b.c ");
    ui.Key(K(display::kKeyEnter));
    EXPECT_EQ(ui.a->login.at, 1);
    Type(ui, " pw ");
    ui.Key(K(display::kKeyEnter));
    EXPECT_EQ(ui.a->login.at, 2);
    ui.Key(K(display::kKeyEnter));
    EXPECT_THAT(ui.Calls(), ElementsAre("Login(a@b.c, pw ,laptop-7)"));
    EXPECT_EQ(ui.a->scr, scrMain);
    EXPECT_TRUE(ui.a->login.password.empty());
  }
  {
    // Before the daemon knows whether anyone is signed in, Enter on the main screen opens the
    // login screen, which goes back there.
    ipc::Snapshot snap = SignedOut(true);
    snap.model.auth = "";
    UI ui(snap);
    ui.Key(K(display::kKeyEnter));
    ASSERT_EQ(ui.a->scr, scrLogin);
    EXPECT_EQ(ui.a->login.from, scrMain);
    ui.Key(K(display::kKeyEscape));
    EXPECT_EQ(ui.a->scr, scrMain);
  }
  {
    // Registered but signed out: no name field.
    UI ui(SignedOut(true));
    OpenLogin(ui);
    EXPECT_FALSE(ui.a->login.naming);
    EXPECT_EQ(RowOf(ui, En("phone.settings.name")), -1);
  }
  {
    // Signed in: two fields; Enter on the password adds the account and takes it into use.
    UI ui(Sample(), 100, 30);
    OpenLogin(ui);
    EXPECT_EQ(ui.a->login.from, scrSettings);
    EXPECT_EQ(ui.a->login.fields(), 2);
    // Stops: email 0, password 1, Log in 2, Cancel 3, Google 4; Tab and Up wrap.
    ui.Key(K(display::kKeyUp));
    EXPECT_EQ(ui.a->login.at, 4);
    ui.Key(K(display::kKeyTab));
    EXPECT_EQ(ui.a->login.at, 0);
    ui.Key(K(display::kKeyBacktab));
    EXPECT_EQ(ui.a->login.at, 4);
    // Left and Right act only between Log in and Cancel; Space on a button types nothing.
    ui.Key(K(display::kKeyLeft));
    EXPECT_EQ(ui.a->login.at, 4);
    ui.a->login.at = 2;
    ui.Key(K(display::kKeyRight));
    EXPECT_EQ(ui.a->login.at, 3);
    ui.Key(K(display::kKeyLeft));
    EXPECT_EQ(ui.a->login.at, 2);
    ui.Key(R(U' '));
    EXPECT_EQ(ui.a->scr, scrLogin);
    ui.a->login.at = 0;
    Type(ui, "x@y.z");
    ui.Key(K(display::kKeyBackspace2));
    ui.Key(K(display::kKeyBackspace));
    Type(ui, "com");
    ui.Key(K(display::kKeyDown));
    Type(ui, "pw");
    ui.Key(K(display::kKeyEnter));
    EXPECT_THAT(ui.Calls(), ElementsAre("AddAccount(x@ycom,pw,)", "UseAccount(x@ycom)"));
  }
}

TEST(Login, RefusalsBecomeTheErrorLineAndEveryAnswerRefreshes) {
  struct Case {
    const char* what;
    bool naming;
    base::Error err;
    std::string line;
    int at;  // the focus after the answer; -1: it stays on Log in
    bool passwordKept;
  };
  const std::vector<Case> cases = {
      {"wrong password", false, ipc::ErrBadCredentials, En("vpn.login_fail"), 1, false},
      {"name taken, name shown", true, ipc::ErrNameTaken, En("phone.login.name_taken"), 2, true},
      {"name taken, no name", false, ipc::ErrNameTaken, En("phone.login.name_taken"), -1, true},
      {"current", false, ipc::ErrCurrentAccount, En("vpn.login_current"), -1, true},
      {"other", false, base::NewError("socket gone"),
       i18n::Expand(En("vpn.failed"), {{"detail", "socket gone"}}), -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UI ui(c.naming ? SignedOut(false) : Sample(), 100, 30);
    OpenLogin(ui);
    ui.rec.Fail(c.naming ? "Login" : "AddAccount", c.err);
    Type(ui, "a@b.c");
    ui.Key(K(display::kKeyTab));
    Type(ui, "secret");
    const size_t fetches = ui.rec.Calls().size() - ui.Calls().size();
    ui.a->login.at = c.naming ? 3 : 2;  // Log in
    ui.Key(K(display::kKeyEnter));
    EXPECT_EQ(ui.a->scr, scrLogin);
    EXPECT_FALSE(ui.a->login.busy);
    EXPECT_EQ(ui.a->login.err, c.line);
    EXPECT_GE(RowOf(ui, c.line), 0);
    EXPECT_EQ(ui.a->login.at, c.at < 0 ? ui.a->login.fields() : c.at);
    EXPECT_EQ(ui.a->login.password.empty(), !c.passwordKept);
    EXPECT_EQ(ui.rec.Calls().size() - ui.Calls().size(), fetches + 1) << "one refresh";
    // The password never reaches the screen.
    EXPECT_EQ(RowOf(ui, "secret"), -1);
  }
}

TEST(Login, LongValuesShowTheirEndWithTheCaret) {
  UI ui(Sample(), 100, 30);
  OpenLogin(ui);
  const std::string email = "someone.with.a.long.address@example.com";  // 39 characters
  Type(ui, email);
  const int y = RowOf(ui, En("vpn.email"));
  ASSERT_GE(y, 0);
  const int x = ColOf(ui, y, En("vpn.email")) + 13;
  // The last 32 characters and the caret fill the 33 cells.
  EXPECT_EQ(ui.Cols(y, x, 33), email.substr(email.size() - 32) + "▏");
  ui.Key(K(display::kKeyTab));
  Type(ui, std::string(40, 'p'));
  const int py = RowOf(ui, En("vpn.password"));
  std::string bullets;
  for (int i = 0; i < 32; ++i) bullets += "•";
  EXPECT_EQ(ui.Cols(py, x, 33), bullets + "▏");
  // Unfocused, the e-mail still ends in view, now without the caret.
  EXPECT_EQ(ui.Cols(y, x, 33), email.substr(email.size() - 33));
  // A multi-byte password character is one bullet.
  ui.a->login.password = "é";
  ui.a->Draw(*ui.s);
  EXPECT_EQ(ui.Cols(py, x, 2), "•▏");
}

TEST(Login, TheBoxLaysOutButtonsLinkAndAccountPages) {
  ipc::Snapshot snap = Sample();
  snap.model.web = screen::Web{"https://ctl.example/signup/", "https://ctl.example/reset/"};
  UI ui(snap, 100, 30);
  OpenLogin(ui);
  const int ey = RowOf(ui, En("vpn.email"));
  const int x0 = ColOf(ui, ey, En("vpn.email"));
  const std::string ok = "[ " + En("vpn.login") + " ]";
  const std::string cancel = "[ " + En("vpn.cancel") + " ]";
  const int by = RowOf(ui, ok + "   " + cancel);
  ASSERT_GE(by, 0);
  EXPECT_EQ(ColOf(ui, by, ok) - x0, (43 - tui::Width(ok) - tui::Width(cancel)) / 2);
  const std::string google = "[ " + En("vpn.google") + " ]";
  const int gy = RowOf(ui, google);
  EXPECT_EQ(ColOf(ui, gy, google) - x0, (46 - tui::Width(google)) / 2);
  // The focused button is bold.
  ui.a->login.at = 4;
  ui.a->Draw(*ui.s);
  EXPECT_TRUE(ui.s->GetContent(ColOf(ui, gy, google), gy).style.attrs & ansi::kBold);
  EXPECT_GE(RowOf(ui, tui::Pad(En("vpn.signup"), 12) + " https://ctl.example/signup/"), 0);
  EXPECT_GE(RowOf(ui, tui::Pad(En("vpn.reset"), 12) + " https://ctl.example/reset/"), 0);
  // The box is centred above the key bar.
  EXPECT_LT(RowOf(ui, En("vpn.reset")), ui.a->bar.y);
}

TEST(Login, BusyIgnoresEveryKeyAndEscapeReturnsWhereItCameFromWithThePasswordGone) {
  UI ui(Sample(), 100, 30);
  OpenLogin(ui);
  Deferred later;
  later.Attach(*ui.a);
  ui.rec.Fail("AddAccount", ipc::ErrCurrentAccount);
  Type(ui, "a@b.c");
  ui.Key(K(display::kKeyTab));
  Type(ui, "pw");
  ui.Key(K(display::kKeyEnter));
  ASSERT_TRUE(ui.a->login.busy);
  EXPECT_GE(RowOf(ui, En("vpn.logging_in")), 0);
  for (display::Key k : {display::kKeyEscape, display::kKeyTab, display::kKeyEnter}) ui.Key(K(k));
  ui.Key(R(U'x'));
  EXPECT_EQ(ui.a->scr, scrLogin);
  EXPECT_EQ(ui.a->login.password, "pw");
  EXPECT_EQ(later.q.size(), 1u) << "no second call";
  later.RunAll();
  ui.a->Draw(*ui.s);
  EXPECT_EQ(ui.a->login.err, En("vpn.login_current"));
  ui.Key(K(display::kKeyEscape));
  EXPECT_EQ(ui.a->scr, scrSettings);
  EXPECT_TRUE(ui.a->login.password.empty());
  EXPECT_TRUE(ui.a->login.email.empty());
  // The next opening is a fresh form.
  ui.a->setCur = "login";
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->scr, scrLogin);
  EXPECT_TRUE(ui.a->login.err.empty());
}

TEST(Login, GoogleStartAnswers) {
  struct Case {
    const char* what;
    base::Error err;
    ipc::GoogleStart answer;
    std::string line;           // the error line, or empty
    std::vector<std::string> calls;  // besides LoginGoogle
    bool waiting;
  };
  const std::vector<Case> cases = {
      {"link", {}, {"https://g.example/x", "", 7}, "", {}, true},
      {"done at once", {}, {"", "g@example.com", 0}, "", {"UseAccount(g@example.com)"}, false},
      {"off", ipc::ErrGoogleOff, {}, En("vpn.google_off"), {}, false},
      {"name taken", ipc::ErrNameTaken, {}, En("phone.login.name_taken"), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UI ui(Sample(), 100, 30);
    OpenLogin(ui);
    if (c.err) {
      ui.rec.Fail("LoginGoogle", c.err);
    } else {
      ui.rec.Answer("LoginGoogle", c.answer);
    }
    ui.a->login.at = 4;
    ui.Key(K(display::kKeyEnter));
    std::vector<std::string> want = {"LoginGoogle()"};
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(ui.Calls(), want);
    EXPECT_EQ(ui.a->login.err, c.line);
    EXPECT_EQ(!ui.a->login.link.empty(), c.waiting);
    if (c.waiting) {
      EXPECT_EQ(ui.a->login.flow, 7u);
      EXPECT_GE(RowOf(ui, En("vpn.google_wait")), 0);
      EXPECT_GE(RowOf(ui, En("vpn.google_open")), 0);
      EXPECT_GE(RowOf(ui, "https://g.example/x"), 0);
    }
    EXPECT_EQ(ui.a->scr, c.line.empty() && !c.waiting ? scrMain : scrLogin);
  }
}

TEST(Login, GoogleOutcomeArrivesInASnapshot) {
  auto withEnd = [](ipc::Snapshot s, uint64_t flow, std::string result) {
    s.model.google = screen::GoogleEnd{flow, std::move(result), "g@example.com"};
    return s;
  };
  struct Case {
    const char* what;
    uint64_t flow;  // the start's answer
    std::vector<ipc::Snapshot> snaps;
    ScreenKind scr;
    std::string line;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"ok for our flow", 7, {withEnd(Sample(), 3, "ok"), withEnd(Sample(), 7, "ok")}, scrMain, "",
       {"UseAccount(g@example.com)"}},
      {"another flow waits", 7, {withEnd(Sample(), 3, "ok"), Sample()}, scrLogin, "", {}},
      {"current", 7, {withEnd(Sample(), 7, "current")}, scrLogin, En("vpn.login_current"), {}},
      {"name taken", 7, {withEnd(Sample(), 7, "name_taken")}, scrLogin,
       En("phone.login.name_taken"), {}},
      {"failed", 7, {withEnd(Sample(), 7, "google_failed")}, scrLogin, En("vpn.google_failed"),
       {}},
      {"no flow closes at the next snapshot", 0, {withEnd(Sample(), 3, "google_failed")}, scrMain,
       "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UI ui(Sample(), 100, 30);
    OpenLogin(ui);
    ui.rec.Answer("LoginGoogle", ipc::GoogleStart{"https://g.example/x", "", c.flow});
    ui.a->login.at = 4;
    ui.Key(K(display::kKeyEnter));
    for (const ipc::Snapshot& s : c.snaps) ui.Serve(s);
    EXPECT_EQ(ui.a->scr, c.scr);
    EXPECT_EQ(ui.a->login.err, c.line);
    std::vector<std::string> want = {"LoginGoogle()"};
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(ui.Calls(), want);
    if (!c.line.empty()) {
      EXPECT_TRUE(ui.a->login.link.empty());
      EXPECT_EQ(RowOf(ui, En("vpn.google_wait")), -1);
    }
  }
  {
    // A first sign-in through Google: no flow, and the screen waits while still signed out.
    UI ui(SignedOut(false), 100, 30);
    OpenLogin(ui);
    ui.rec.Answer("LoginGoogle", ipc::GoogleStart{"https://g.example/y", "", 0});
    ui.a->login.at = 5;
    ui.Key(K(display::kKeyEnter));
    EXPECT_THAT(ui.Calls(), ElementsAre("LoginGoogle(laptop-7)"));
    ui.Serve(SignedOut(false));
    EXPECT_EQ(ui.a->scr, scrLogin);
    ui.Serve(Sample());
    EXPECT_EQ(ui.a->scr, scrMain);
  }
  {
    // Left while waiting: the outcome no longer acts.
    UI ui(Sample(), 100, 30);
    OpenLogin(ui);
    ui.rec.Answer("LoginGoogle", ipc::GoogleStart{"https://g.example/x", "", 7});
    ui.a->login.at = 4;
    ui.Key(K(display::kKeyEnter));
    ui.Key(K(display::kKeyEscape));
    ui.Serve(withEnd(Sample(), 7, "ok"));
    EXPECT_THAT(ui.Calls(), ElementsAre("LoginGoogle()"));
    EXPECT_EQ(ui.a->scr, scrSettings);
  }
}

}  // namespace
}  // namespace vantrel::vpntui
