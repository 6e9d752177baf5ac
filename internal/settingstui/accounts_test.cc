// The accounts page, the sign-in page with its Google flow, and the password page on an in-memory
// screen against the recording fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/daemon/ipc/errors.h"
#include "internal/settingstui/app.h"
#include "internal/settingstui/app_testing.h"
#include "internal/tui/text.h"

namespace vantrel::settingstui {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Fixture;
using testing::K;
using testing::R;

const display::KeyEvent kEnter = K(display::kKeyEnter);
const display::KeyEvent kUp = K(display::kKeyUp);
const display::KeyEvent kDown = K(display::kKeyDown);
const display::KeyEvent kLeft = K(display::kKeyLeft);
const display::KeyEvent kRight = K(display::kKeyRight);
const display::KeyEvent kEsc = K(display::kKeyEscape);

void Type(Fixture& f, std::string_view s) {
  for (char c : s) f.Key(R(static_cast<char32_t>(c)));
}

// Background work held until the test runs it, so that a page can be seen while its call is in
// flight.
struct Held {
  std::deque<std::function<void()>> q;
  explicit Held(App& a) {
    a.async = [this](std::function<void()> fn) { q.push_back(std::move(fn)); };
  }
  void RunAll() {
    while (!q.empty()) {
      auto fn = std::move(q.front());
      q.pop_front();
      fn();
    }
  }
};

screen::Orgs OneSeat(int64_t requests = 0) {
  screen::Orgs o;
  o.current = "acc-1";
  o.seats = {{"acc-1", "Acme", "admin", "", "acme"}};
  o.requests = requests;
  return o;
}

ipc::Snapshot Accounts(std::string email, std::vector<screen::Account> saved,
                       std::optional<screen::Orgs> orgs = std::nullopt) {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.email = std::move(email);
  s.model.accounts = std::move(saved);
  s.model.orgs = std::move(orgs);
  return s;
}

ipc::Snapshot SignedOut(bool registered) {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.auth = "out";
  s.model.email.clear();
  s.model.registered = registered;
  s.model.suggested_name = "laptop-7";
  return s;
}

void OpenAccounts(Fixture& f) { f.a->stack.push_back(Page{scrAccounts, f.a->snap.model.email, ""}); }

void OpenLogin(Fixture& f) {
  f.a->login = f.a->newLoginForm();
  f.a->stack.push_back(Page{scrLogin, "", ""});
}

TEST(AccountsPage, Rows) {
  const std::vector<screen::Account> saved = {{"carol@x.org", "c-laptop"}, {"al@x.org", "a-box"}};
  struct Case {
    std::string name;
    ipc::Snapshot snap;
    std::vector<std::string> rows;
  };
  ipc::Snapshot out_with_orgs = SignedOut(true);
  out_with_orgs.model.orgs = OneSeat();
  const std::vector<Case> cases = {
      {"signed out, nothing saved", out_with_orgs, {"login"}},
      {"lower-case order, org rows and password under the account in use",
       Accounts("Bob@x.org", saved, OneSeat()),
       {"al@x.org", "Bob@x.org", "orgpaste", "orgmanage", "password", "carol@x.org", "login"}},
      {"no organisation block", Accounts("Bob@x.org", saved),
       {"al@x.org", "Bob@x.org", "password", "carol@x.org", "login"}},
      {"no e-mail in use", Accounts("", saved, OneSeat()), {"al@x.org", "carol@x.org", "login"}},
  };
  for (const Case& c : cases) {
    Fixture f(c.snap);
    EXPECT_EQ(f.a->accountRows(), c.rows) << c.name;
  }
  // Signed out with nothing saved, the only row reads "Log in…" below a rule.
  Fixture f(SignedOut(true));
  OpenAccounts(f);
  EXPECT_THAT(f.Body(true), ::testing::IsSupersetOf({"---", "  Log in…"}));
  EXPECT_EQ(f.Top().cur, "login");
}

TEST(AccountsPage, Drawing) {
  const std::string wide = "zz" + std::string(32, 'q') + "@x.org";  // 40 columns
  Fixture f(Accounts("Bob@x.org", {{wide, "far"}}, OneSeat()));
  OpenAccounts(f);
  const std::vector<std::string> body = f.Body(true);
  ASSERT_GE(body.size(), 6u);
  EXPECT_EQ(body[0], tui::Pad("✓ Bob@x.org", 36) + "laptop");
  EXPECT_EQ(body[1], "      ＋ Paste a join link…");
  EXPECT_EQ(body[2], "      Manage organisation…");
  EXPECT_EQ(body[3], "      Change password…");
  EXPECT_EQ(body[4], tui::Pad("  " + wide.substr(0, 31) + "…", 36) + "far");
  EXPECT_EQ(body[5], "---");
  EXPECT_EQ(body[6], "  Log in with another account…");
  // The selected row is one line in the selection look; the others show the device in Dim.
  EXPECT_EQ(f.StyleOf("✓ Bob"), f.a->st.Sel);
  EXPECT_EQ(f.StyleOf("far"), f.a->st.Dim);
  EXPECT_EQ(f.StyleOf("  zzqq"), f.a->st.Text);
}

TEST(AccountsPage, KeysAndQuestions) {
  screen::Orgs o = OneSeat();
  o.seats.push_back({"acc-2", "Other", "member", "", ""});
  o.pending = {{"acc-3", "Waiting Co"}};
  Fixture f(Accounts("me@example.com", {{"zed@x.org", "z"}}, o));
  OpenAccounts(f);
  // Down walks past the pending row, Up wraps round from the first row to "login".
  std::vector<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    f.Key(kDown);
    seen.push_back(f.Top().cur);
  }
  EXPECT_THAT(seen, ElementsAre("org:acc-1", "org:acc-2", "orgpaste", "orgmanage", "password",
                                "zed@x.org", "login", "me@example.com"));
  f.Key(kUp);
  EXPECT_EQ(f.Top().cur, "login");

  // Nothing to forget or switch to on these rows.
  for (const std::string row : {"me@example.com", "login", "password", "org:acc-2", "orgpaste"}) {
    f.a->stack.back().cur = row;
    f.Key(K(display::kKeyDelete));
    f.Key(testing::F(8));
    EXPECT_EQ(f.a->modal, nullptr) << row;
  }
  f.a->stack.back().cur = "me@example.com";
  f.Key(kEnter);
  EXPECT_EQ(f.a->modal, nullptr);
  EXPECT_EQ(f.a->stack.size(), 2u);

  // The switch and forget questions open on Cancel: Enter at once only closes them.
  struct Q {
    display::KeyEvent key;
    std::string q, call;
  };
  for (const Q& q : {Q{kEnter, "Switch to zed@x.org?", "UseAccount(zed@x.org)"},
                     Q{testing::F(8), "Delete zed@x.org from this device?",
                       "ForgetAccount(zed@x.org)"}}) {
    f.a->stack.back().cur = "zed@x.org";
    f.Key(q.key);
    ASSERT_NE(f.a->modal, nullptr);
    EXPECT_EQ(f.a->modal->q, q.q);
    EXPECT_EQ(f.a->modal->focus, 1);
    f.Key(kEnter);
    EXPECT_EQ(f.a->modal, nullptr);
    EXPECT_THAT(f.d.CallsBut("Fetch"), IsEmpty());
    f.Keys({q.key, kLeft, kEnter});
    EXPECT_THAT(f.d.CallsBut("Fetch"), ElementsAre(q.call));
    f.d.Take();
  }
  // F8 shows in the key bar exactly on a row that can be forgotten.
  f.a->stack.back().cur = "zed@x.org";
  EXPECT_FALSE(f.a->fnKeys()[3].Off);
  f.a->stack.back().cur = "me@example.com";
  EXPECT_TRUE(f.a->fnKeys()[3].Off);

  // "password" and "login" open their pages with fresh forms.
  f.a->pw.Current = "left over";
  f.a->stack.back().cur = "password";
  f.Key(kEnter);
  EXPECT_EQ(f.Top().kind, scrPassword);
  EXPECT_EQ(f.a->pw.Current, "");
  f.a->stack.pop_back();
  f.a->stack.back().cur = "login";
  f.Key(kEnter);
  EXPECT_EQ(f.Top().kind, scrLogin);
  EXPECT_TRUE(f.a->login.google);
  EXPECT_FALSE(f.a->login.naming);
}

TEST(LoginPage, StopsAndSubmit) {
  struct Case {
    std::string name;
    ipc::Snapshot snap;
    std::vector<display::KeyEvent> keys;  // after typing the e-mail and the password
    int at_after_up;                      // Up from the e-mail field
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      // Signed in: two fields; Enter on the password logs in, as a further account.
      {"signed in", fakedaemon::SampleSnapshot(), {kEnter}, 4,
       {"AddAccount(new@x.org,pw 1,)", "UseAccount(new@x.org)"}},
      // Registered but signed out: the first sign-in, no name asked.
      {"registered", SignedOut(true), {kEnter}, 4, {"Login(new@x.org,pw 1,)"}},
      // Never registered: the name field, filled in; Enter on it logs in with the name.
      {"unregistered", SignedOut(false), {kDown, kEnter}, 5, {"Login(new@x.org,pw 1,laptop-7)"}},
  };
  for (const Case& c : cases) {
    Fixture f(c.snap);
    OpenLogin(f);
    f.Key(kUp);
    EXPECT_EQ(f.a->login.at, c.at_after_up) << c.name;
    f.Key(kDown);
    Type(f, "  new@x.org ");
    f.Key(kEnter);
    EXPECT_EQ(f.a->login.at, 1) << c.name;
    Type(f, "pw 1");
    f.Keys(c.keys);
    EXPECT_EQ(f.d.CallsBut("Fetch"), c.calls) << c.name;
    // Success closes every page above the main page and resets the form.
    EXPECT_EQ(f.a->stack.size(), 1u) << c.name;
    EXPECT_EQ(f.a->login.email, "") << c.name;
    EXPECT_THAT(f.d.Calls(), Contains("Fetch()")) << c.name;
  }
  // Left and Right switch between the two buttons; Enter on Cancel and Esc each pop one page.
  Fixture f(SignedOut(false));
  OpenLogin(f);
  EXPECT_EQ(f.a->login.name, "laptop-7");
  f.a->login.at = 4;
  f.Key(kLeft);
  EXPECT_EQ(f.a->login.at, 3);
  f.Key(kRight);
  EXPECT_EQ(f.a->login.at, 4);
  f.a->login.at = 0;
  f.Key(kLeft);
  EXPECT_EQ(f.a->login.at, 0);
  f.a->login.at = 4;
  f.Key(kEnter);
  EXPECT_EQ(f.a->stack.size(), 1u);
  OpenLogin(f);
  f.Key(kEsc);
  EXPECT_EQ(f.a->stack.size(), 1u);
  EXPECT_THAT(f.d.CallsBut("Fetch"), IsEmpty());
  // Leaving by Cancel or Esc takes the typed password with it.
  for (const bool by_cancel : {true, false}) {
    OpenLogin(f);
    f.Key(kDown);
    Type(f, "secret99");
    if (by_cancel) {
      f.a->login.at = 4;
      f.Key(kEnter);
    } else {
      f.Key(kEsc);
    }
    EXPECT_EQ(f.a->stack.size(), 1u) << by_cancel;
    EXPECT_EQ(f.a->login.password, "") << by_cancel;
  }
}

TEST(LoginPage, Failures) {
  struct Case {
    std::string name;
    ipc::Snapshot snap;
    base::Error err;
    std::string shown;
    int at;
    std::string password;  // what the field holds after
  };
  const std::vector<Case> cases = {
      {"wrong password", SignedOut(true), ipc::ErrBadCredentials,
       "Email or password is not right", 1, ""},
      {"name taken without the name field", SignedOut(true), ipc::ErrNameTaken,
       "A device with that name is already on this account", 2, "secret99"},
      {"name taken with the name field", SignedOut(false), ipc::ErrNameTaken,
       "A device with that name is already on this account", 2, "secret99"},
      {"the account in use", fakedaemon::SampleSnapshot(), ipc::ErrCurrentAccount,
       "That account is the one in use", 2, "secret99"},
      {"anything else", SignedOut(true), base::NewError("socket gone"),
       "The daemon did not take it: socket gone", 2, "secret99"},
  };
  for (const Case& c : cases) {
    Fixture f(c.snap);
    f.d.Fail(c.snap.model.auth == "out" ? "Login" : "AddAccount", c.err);
    OpenLogin(f);
    Held held(*f.a);
    Type(f, "me@x.org");
    f.Key(kDown);
    Type(f, "secret99");
    f.a->login.at = f.a->login.fields();  // Log in
    const int at = f.a->login.at;
    f.Key(kEnter);
    // In flight: "Logging in…", and every key is ignored.
    EXPECT_THAT(f.Text(), HasSubstr("Logging in…")) << c.name;
    f.Keys({R('x'), kEsc, kUp, kEnter});
    EXPECT_EQ(f.a->stack.size(), 2u) << c.name;
    EXPECT_EQ(f.a->login.at, at) << c.name;
    held.RunAll();
    EXPECT_EQ(f.a->login.err, c.shown) << c.name;
    EXPECT_EQ(f.a->login.at, c.at) << c.name;
    EXPECT_EQ(f.a->login.password, c.password) << c.name;
    EXPECT_EQ(f.a->login.email, "me@x.org") << c.name;
    EXPECT_EQ(f.Top().kind, scrLogin) << c.name;
    EXPECT_EQ(f.StyleOf(c.shown), f.a->st.Warn) << c.name;
    // The password reaches the screen as bullets only, and never the strip.
    const std::string screen = f.Text();
    EXPECT_THAT(screen, Not(HasSubstr("secret"))) << c.name;
    EXPECT_THAT(f.a->strip, Not(HasSubstr("secret"))) << c.name;
    if (!c.password.empty()) { EXPECT_THAT(screen, HasSubstr("••••••••")) << c.name; }
  }
}

TEST(LoginPage, Drawing) {
  ipc::Snapshot s = SignedOut(false);
  s.model.web = screen::Web{"https://c.example/signup/", "https://c.example/reset/"};
  Fixture f(s);
  OpenLogin(f);
  f.a->login.email = std::string(40, 'e');
  const std::vector<std::string> body = f.Body(true);
  ASSERT_GE(body.size(), 12u);
  // The focused e-mail keeps its last 32 characters and the caret within 33 columns.
  EXPECT_EQ(body[0], "Email        " + std::string(32, 'e') + "▏");
  EXPECT_EQ(body[1], "");
  EXPECT_EQ(body[2], "Password");
  EXPECT_EQ(body[4], "Device name  laptop-7");
  EXPECT_EQ(body[6], "");
  EXPECT_EQ(body[7], "---");
  EXPECT_EQ(body[8], std::string(11, ' ') + "[ Log in ]   [ Cancel ]");
  EXPECT_EQ(body[10], std::string(12, ' ') + "[ Log in with Google ]");
  EXPECT_EQ(body[12], "Sign up      https://c.example/signup/");
  EXPECT_EQ(body[13], "Reset        https://c.example/reset/");
  EXPECT_EQ(f.StyleOf("Sign up"), f.a->st.Dim);
  // The blank before each value is part of its field: the focused one in Sel, the others in
  // Field, as in the password form.
  struct Field {
    std::string label;
    display::Style style;
  };
  for (const Field& field : {Field{"Email", f.a->st.Sel}, Field{"Password", f.a->st.Field},
                             Field{"Device name", f.a->st.Field}}) {
    const int y = f.RowOf(field.label);
    ASSERT_GE(y, 0) << field.label;
    int x = 0;
    while (x < f.scr->Width() &&
           !tui::tui_testing::Text(*f.scr, y, x).starts_with(field.label)) {
      ++x;
    }
    EXPECT_EQ(f.scr->GetContent(x + 11, y).style, f.a->st.Text) << field.label;
    EXPECT_EQ(f.scr->GetContent(x + 12, y).style, field.style) << field.label;
    EXPECT_EQ(f.scr->GetContent(x + 45, y).style, field.style) << field.label;
  }
  s.model.web.reset();
  f.Serve(s);
  EXPECT_THAT(f.Text(), Not(HasSubstr("Sign up")));
  EXPECT_THAT(f.Text(), Not(HasSubstr("Reset")));
}

TEST(LoginPage, Google) {
  auto start = [](uint64_t flow, std::string url, std::string email) {
    return ipc::GoogleStart{std::move(url), std::move(email), flow};
  };
  auto outcome = [](uint64_t flow, std::string result) {
    ipc::Snapshot s = fakedaemon::SampleSnapshot();
    s.model.google = screen::GoogleEnd{flow, std::move(result), "g@x.org"};
    return s;
  };
  {
    // Finished without a browser: the page closes at once and the device switches, or only
    // closes when no e-mail came back.
    for (const std::string email : {"g@x.org", ""}) {
      Fixture f;
      f.d.Answer("LoginGoogle", start(0, "", email));
      OpenLogin(f);
      f.a->login.at = 4;
      f.Key(kEnter);
      EXPECT_EQ(f.a->stack.size(), 1u) << email;
      const std::vector<std::string> want =
          email.empty() ? std::vector<std::string>{"LoginGoogle()"}
                        : std::vector<std::string>{"LoginGoogle()", "UseAccount(g@x.org)"};
      EXPECT_EQ(f.d.CallsBut("Fetch"), want) << email;
    }
  }
  struct Case {
    std::string name;
    ipc::Snapshot next;     // the snapshot after the browser step
    bool closed;            // the page closed
    std::string err;        // else the message shown
    bool waits;             // still waiting
  };
  const std::vector<Case> cases = {
      {"ok", outcome(7, "ok"), true, "", false},
      {"another flow", outcome(6, "ok"), false, "", true},
      {"no outcome yet", fakedaemon::SampleSnapshot(), false, "", true},
      {"current", outcome(7, "current"), false, "That account is the one in use", false},
      {"name taken", outcome(7, "name_taken"), false,
       "A device with that name is already on this account", false},
      {"failed", outcome(7, "google_failed"), false,
       "The Google sign-in did not finish — try again", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.d.Answer("LoginGoogle", start(7, "https://accounts.example/o?s=1", ""));
    OpenLogin(f);
    f.a->login.at = 4;
    f.Key(kEnter);
    EXPECT_EQ(f.a->login.link, "https://accounts.example/o?s=1");
    const std::string waiting = f.Text();
    EXPECT_THAT(waiting, HasSubstr("Finish the Google login in your browser"));
    EXPECT_THAT(waiting, HasSubstr("Open in a browser on this machine"));
    EXPECT_THAT(waiting, HasSubstr("https://accounts.example/o?s=1"));
    f.Serve(c.next);
    EXPECT_EQ(f.a->stack.size() == 1, c.closed) << c.name;
    EXPECT_EQ(!f.a->login.link.empty(), c.waits) << c.name;
    if (!c.closed) { EXPECT_EQ(f.a->login.err, c.err) << c.name; }
    const std::vector<std::string> want =
        c.closed ? std::vector<std::string>{"LoginGoogle()", "UseAccount(g@x.org)"}
                 : std::vector<std::string>{"LoginGoogle()"};
    EXPECT_EQ(f.d.CallsBut("Fetch"), want) << c.name;
  }
  {
    // A flow number 0: closes at the next fetch while signed in, no switch; signed out, at the
    // first fetch that shows the model signed in.
    Fixture f(SignedOut(true));
    f.d.Answer("LoginGoogle", start(0, "https://accounts.example/x", ""));
    OpenLogin(f);
    f.a->login.at = 4;
    f.Key(kEnter);
    f.Serve(SignedOut(true));
    EXPECT_EQ(f.Top().kind, scrLogin);
    f.Serve(fakedaemon::SampleSnapshot());
    EXPECT_EQ(f.a->stack.size(), 1u);
    EXPECT_EQ(f.d.CallsBut("Fetch"), std::vector<std::string>{"LoginGoogle()"});
  }
  {
    // The outcome arrives while the person is back on the accounts page: nothing happens.
    Fixture f;
    f.d.Answer("LoginGoogle", start(7, "https://accounts.example/x", ""));
    OpenAccounts(f);
    OpenLogin(f);
    f.a->login.at = 4;
    f.Key(kEnter);
    f.Key(kEsc);
    f.Serve(outcome(7, "ok"));
    EXPECT_EQ(f.Top().kind, scrAccounts);
    EXPECT_EQ(f.d.CallsBut("Fetch"), std::vector<std::string>{"LoginGoogle()"});
  }
  {
    // Google switched off on the server.
    Fixture f;
    f.d.Fail("LoginGoogle", ipc::ErrGoogleOff);
    OpenLogin(f);
    f.a->login.at = 4;
    f.Key(kEnter);
    EXPECT_EQ(f.a->login.err, "This server does not offer Google login yet");
    EXPECT_EQ(f.a->login.link, "");
  }
}

// Fills the password form: current, new twice, the end-all box as given, then Change.
void ChangePassword(Fixture& f, bool end_all) {
  Type(f, "oldpass1");
  f.Key(kEnter);
  Type(f, "newpass99");
  f.Key(kEnter);
  Type(f, "newpass99");
  f.Key(K(display::kKeyTab));
  if (end_all) f.Key(R(' '));
  f.Keys({K(display::kKeyTab), kEnter});
}

TEST(PasswordPage, ChangeAndRefusal) {
  for (const bool end_all : {true, false}) {
    Fixture f;
    OpenAccounts(f);
    f.a->stack.back().cur = "password";
    f.Key(kEnter);
    ASSERT_EQ(f.Top().kind, scrPassword);
    EXPECT_THAT(f.Text(), HasSubstr("vantrel config › Change password"));
    Held held(*f.a);
    ChangePassword(f, end_all);
    ASSERT_EQ(held.q.size(), 1u);
    // While the change runs, keys do nothing, but F10 still asks to quit.
    f.Keys({kEsc, kEnter, R('z')});
    EXPECT_EQ(f.Top().kind, scrPassword);
    EXPECT_THAT(f.Text(), Not(HasSubstr("pass1")));
    f.Key(testing::F(10));
    ASSERT_NE(f.a->modal, nullptr);
    f.Key(kEsc);
    f.d.Take();
    held.RunAll();
    EXPECT_THAT(f.d.Calls(), ElementsAre(std::string("ChangePassword(oldpass1,newpass99,") +
                                         (end_all ? "true" : "false") + ")"));
    EXPECT_EQ(f.Top().kind, scrAccounts);
    ASSERT_NE(f.a->modal, nullptr);
    EXPECT_EQ(f.a->modal->q, "Change password");
    EXPECT_EQ(f.a->modal->note,
              end_all ? "Your password is changed — sign in again on your other devices"
                      : "Your password is changed");
    EXPECT_THAT(f.a->modal->buttons, ElementsAre("OK"));
    EXPECT_EQ(f.a->pw.Current, "");
    f.Key(kEnter);
    EXPECT_EQ(f.a->modal, nullptr);
  }
  {
    // A 403: the page stays with the reason, the current password emptied and focused.
    Fixture f;
    f.d.Fail("ChangePassword", base::MakeError<ipc::OrgRefusal>(403, "forbidden"));
    OpenAccounts(f);
    f.a->stack.back().cur = "password";
    f.Key(kEnter);
    ChangePassword(f, false);
    EXPECT_EQ(f.Top().kind, scrPassword);
    EXPECT_EQ(f.a->pw.Err, "The current password is wrong");
    EXPECT_EQ(f.a->pw.Current, "");
    EXPECT_EQ(f.a->pw.At, pwform::AtCurrent);
    EXPECT_THAT(f.Text(), Not(HasSubstr("newpass")));
    EXPECT_THAT(f.a->strip, IsEmpty());
    EXPECT_THAT(f.d.CallsBut("ChangePassword"), IsEmpty());  // no refresh either
    // Cancel, then the page again: a fresh form.
    f.Key(kEsc);
    EXPECT_EQ(f.Top().kind, scrAccounts);
    f.Key(kEnter);
    EXPECT_EQ(f.a->pw.New, "");
    EXPECT_FALSE(f.a->pw.EndAll);
    EXPECT_EQ(f.a->pw.At, pwform::AtCurrent);
  }
}

}  // namespace
}  // namespace vantrel::settingstui
