// The main page and the device detail page on an in-memory screen against the recording fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "internal/settingstui/app.h"
#include "internal/settingstui/app_testing.h"
#include "internal/tui/text.h"

namespace vantrel::settingstui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::F;
using testing::Fixture;
using testing::K;
using testing::Noon;
using testing::R;

const display::KeyEvent kEnter = K(display::kKeyEnter);

base::Time At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

screen::Device Dev(std::string name, bool online) {
  screen::Device d;
  d.device_id = "id-" + name;
  d.name = std::move(name);
  d.online = online;
  return d;
}

// The rows by sign-in state, engine and update: signed out drops the account, organisation,
// update and exit rows; engine off drops the table and the exit.
TEST(MainPage, RowsByState) {
  struct Case {
    std::string name;
    std::string auth;
    bool engine_off;
    bool update;
    std::vector<std::string> want;
  };
  const std::vector<std::string> devs = {"dev:laptop", "dev:nas", "dev:phone"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"signed in", "in", false, false,
       join(join({"acct", "sep", "head"}, devs), {"sep", "exit", "sep", "settings", "quit"})},
      {"with an update", "in", false, true,
       join(join({"acct", "update", "sep", "head"}, devs),
            {"sep", "exit", "sep", "settings", "quit"})},
      {"signed out with an update", "out", false, true,
       join(join({"acchead", "login", "sep", "head"}, devs), {"sep", "settings", "quit"})},
      {"engine off", "in", true, false, {"acct", "sep", "settings", "quit"}},
      {"signed out, engine off", "out", true, false,
       {"acchead", "login", "sep", "settings", "quit"}},
  };
  for (const Case& c : cases) {
    ipc::Snapshot s = fakedaemon::SampleSnapshot();
    s.model.auth = c.auth;
    s.engine_off = c.engine_off;
    if (c.update) {
      s.model.update.emplace();
      s.model.update->version = "2.5.0";
    }
    Fixture f(s);
    EXPECT_EQ(f.a->mainRows(), c.want) << c.name;
  }
}

// The account line: "Online" only while signed in with the engine on; the e-mail whole up to 30
// cells, else 29 and "…". The signed-out page's login row and its first cursor.
TEST(MainPage, AccountLine) {
  struct Case {
    std::string email;
    std::string auth;
    bool engine_off;
    std::string want;
  };
  const std::string e30 = std::string(18, 'a') + "@example.com";  // 30 cells
  const std::string e31 = std::string(19, 'a') + "@example.com";  // 31 cells
  const std::vector<Case> cases = {
      {e30, "in", false, e30 + " Online"},
      {e31, "in", false, std::string(19, 'a') + "@example.c… Online"},
      {e30, "no_cloud", false, e30 + " Offline"},
      {e30, "in", true, e30 + " Offline"},
  };
  for (const Case& c : cases) {
    ipc::Snapshot s = fakedaemon::SampleSnapshot();
    s.model.email = c.email;
    s.model.auth = c.auth;
    s.engine_off = c.engine_off;
    Fixture f(s);
    EXPECT_NE(f.RowOf("│ " + c.want + std::string(15, ' ')), -1) << c.want << "\n" << f.Text();
    EXPECT_EQ(f.Top().cur, "acct");
  }
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.auth = "out";
  Fixture f(s);
  EXPECT_NE(f.RowOf("│   ＋ Log in…"), -1) << f.Text();
  EXPECT_NE(f.RowOf("│ Account"), -1);
  EXPECT_EQ(f.RowOf("Exit through"), -1);
  EXPECT_EQ(f.Top().cur, "login");
  f.Key(K(display::kKeyUp));
  EXPECT_EQ(f.Top().cur, "quit");
}

// Update rows by state: the arrow and the cursor only while an install can start; Warn when not
// selected, Sel when selected.
TEST(MainPage, UpdateRowByState) {
  struct Case {
    std::string state;
    bool can_install;
    bool pressable;
  };
  for (const Case& c : std::vector<Case>{{"", true, true},
                                         {"failed", true, true},
                                         {"downloading", true, false},
                                         {"installing", true, false},
                                         {"", false, false}}) {
    ipc::Snapshot s = fakedaemon::SampleSnapshot();
    s.model.update.emplace();
    s.model.update->version = "2.5.0";
    s.model.update->current = "2.4.5";
    s.model.update->state = c.state;
    s.model.update->error = "disk full";
    s.model.update->can_install = c.can_install;
    Fixture f(s);
    f.Draw();
    EXPECT_EQ(f.a->selectable("update"), c.pressable) << c.state;
    const std::string line = "  ↑ " + doors::UpdateLine("en", *s.model.update);
    const int y = f.RowOf(tui::Cut(line, 40));
    ASSERT_NE(y, -1) << f.Text();
    EXPECT_EQ(f.Draw()[static_cast<size_t>(y)].find("▸") != std::string::npos, c.pressable);
    EXPECT_EQ(f.StyleOf(tui::Cut(line, 20)), f.a->st.Warn);
    f.Key(K(display::kKeyDown));
    EXPECT_EQ(f.Top().cur, c.pressable ? "update" : "dev:laptop") << c.state;
    f.Draw();
    EXPECT_EQ(f.StyleOf(tui::Cut(line, 20)), c.pressable ? f.a->st.Sel : f.a->st.Warn);
  }
}

// Device rows: the mark, the name fitted to 14 cells (wide characters count two), the path word,
// the connected-for time, "repairing path", the arrow on other devices only; dim when offline.
TEST(MainPage, DeviceRows) {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.devices[1].name = "가나다라마바사";  // 14 cells
  s.model.devices[1].since = Noon() - std::chrono::minutes(5);
  s.model.devices[1].path_repairing = true;
  s.model.devices[2].name = "가나다라마바사a";  // 15 cells
  screen::Device relay = Dev("abcdefghijklmn", true);
  relay.status = "relay";
  screen::Device vpn = Dev("abcdefghijklmno", true);
  vpn.status = "vpn";
  vpn.status_label = "other VPN";
  screen::Device plain = Dev("idle", true);
  s.model.devices.insert(s.model.devices.end(), {relay, vpn, plain});
  Fixture f(s);
  const std::string text = f.Text();
  EXPECT_THAT(text, HasSubstr("│   laptop         this device      "));
  EXPECT_THAT(text, HasSubstr("│ ◉ 가나다라마바사 P2P           for 5 min   repairing path  ▸ │"));
  EXPECT_THAT(text, HasSubstr("│ ○ 가나다라마바… "));
  EXPECT_THAT(text, HasSubstr("│ ◉ abcdefghijklmn RELAY "));
  EXPECT_THAT(text, HasSubstr("│ ◉ abcdefghijklm… other VPN "));
  EXPECT_THAT(text, HasSubstr("│ ● idle "));
  EXPECT_EQ(f.StyleOf("○ 가나다"), f.a->st.Dim);
  EXPECT_EQ(f.StyleOf("● idle"), f.a->st.Text);
  EXPECT_EQ(fit("abc", 2), "a…");
  EXPECT_EQ(fit("", 14), "");
}

// ago: truncated whole units; a future start is "just now"; no start shows nothing.
TEST(MainPage, Ago) {
  struct Case {
    base::Duration up;
    std::string want;
  };
  using namespace std::chrono_literals;
  const std::vector<Case> cases = {
      {0s, "just now"},          {59s, "just now"},        {-5min, "just now"},
      {60s, "for 1 min"},        {59min + 59s, "for 59 min"}, {1h, "for 1 h"},
      {23h + 59min, "for 23 h"}, {24h, "for 1 d"},         {71h, "for 2 d"},
  };
  Fixture f;
  for (const Case& c : cases) {
    screen::Device d = Dev("x", true);
    d.since = Noon() - c.up;
    EXPECT_EQ(f.a->ago(d), c.want) << base::FormatDuration(c.up);
  }
  EXPECT_EQ(f.a->ago(Dev("x", true)), "");
}

// The exit row's value and the marks.
TEST(MainPage, ExitValueAndDots) {
  struct Case {
    bool on, suspended, lost;
    std::string device;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{false, false, false, "", "Direct"},
                                         {true, false, false, "nas", "nas"},
                                         {true, false, false, "", "Direct"},
                                         {false, true, false, "nas", "nas (connection lost)"},
                                         {true, false, true, "nas", "nas (connection lost)"},
                                         {false, false, true, "", "Direct"},
                                         {false, false, false, "nas", "Direct"}}) {
    ipc::Snapshot s = fakedaemon::SampleSnapshot();
    s.exit_on = c.on;
    s.exit_suspended = c.suspended;
    s.exit_lost = c.lost;
    s.exit_device = c.device;
    Fixture f(s);
    EXPECT_EQ(f.a->exitValue(), c.want);
  }
  screen::Device self = Dev("me", true);
  self.self = true;
  screen::Device lan = Dev("a", true);
  lan.status = "lan";
  screen::Device conn = Dev("b", true);
  conn.status = "connecting";
  EXPECT_EQ(dot(self), " ");
  EXPECT_EQ(dot(lan), "◉");
  EXPECT_EQ(dot(conn), "●");
  EXPECT_EQ(dot(Dev("c", false)), "○");
  EXPECT_TRUE(connected(lan));
  EXPECT_FALSE(connected(conn));
}

// Keys of the main page: Enter or Right opens another device's page; this device's row takes
// only F2; Enter on the other rows opens their pages, and on "quit" ends without a question.
TEST(MainPage, Keys) {
  struct Case {
    std::string cur;
    display::KeyEvent key;
    screenKind opens;  // scrMain: nothing opened
    std::string page_cur, page_device;
  };
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.exit_device = "nas";
  s.model.devices[0].can_open = true;  // this device: F5 still does nothing
  for (const Case& c : std::vector<Case>{
           {"dev:nas", kEnter, scrDetail, "", "nas"},
           {"dev:phone", K(display::kKeyRight), scrDetail, "", "phone"},
           {"dev:nas", K(display::kKeyLeft), scrMain, "", ""},
           {"dev:laptop", kEnter, scrMain, "", ""},
           {"dev:laptop", K(display::kKeyRight), scrMain, "", ""},
           {"acct", kEnter, scrAccounts, "me@example.com", ""},
           {"acct", K(display::kKeyRight), scrMain, "", ""},
           {"exit", kEnter, scrExit, "nas", ""},
           {"settings", kEnter, scrSettings, "", ""},
       }) {
    Fixture f(s);
    f.a->stack[0].cur = c.cur;
    f.Key(c.key);
    EXPECT_EQ(f.Top().kind, c.opens) << c.cur;
    EXPECT_EQ(f.Top().cur, c.opens == scrMain ? c.cur : c.page_cur) << c.cur;
    EXPECT_EQ(f.Top().device, c.page_device) << c.cur;
    EXPECT_EQ(f.a->modal, nullptr);
  }
  {
    Fixture f(s);
    f.a->stack[0].cur = "dev:laptop";
    f.Keys({F(5), F(6), F(8), K(display::kKeyDelete)});
    EXPECT_EQ(f.a->modal, nullptr);
    EXPECT_EQ(f.a->form, nullptr);
    EXPECT_THAT(f.d.Calls(), ElementsAre());
    f.Key(F(2));
    ASSERT_NE(f.a->form, nullptr);
    EXPECT_EQ(f.a->form->value, "laptop");
  }
  {
    Fixture f(s);
    f.a->stack[0].cur = "quit";
    f.Key(kEnter);
    EXPECT_TRUE(f.a->quit);
    EXPECT_EQ(f.a->modal, nullptr);
  }
  // V does nothing on the main page.
  Fixture f(s);
  f.a->stack[0].cur = "dev:nas";
  f.Key(R(U'v'));
  EXPECT_FALSE(f.a->raw);
}

// The cursor starts on the account row and wraps from there to "quit"; a device renamed from the
// main page loses the cursor to the first row that takes it.
TEST(MainPage, CursorAndRename) {
  Fixture f;
  f.Draw();
  EXPECT_EQ(f.Top().cur, "acct");
  f.Key(K(display::kKeyUp));
  EXPECT_EQ(f.Top().cur, "quit");
  f.Key(K(display::kKeyDown));
  f.Key(K(display::kKeyDown));
  EXPECT_EQ(f.Top().cur, "dev:laptop");
  f.Keys({K(display::kKeyDown), K(display::kKeyDown), K(display::kKeyDown)});
  EXPECT_EQ(f.Top().cur, "exit");

  f.a->stack[0].cur = "dev:nas";
  ipc::Snapshot renamed = fakedaemon::SampleSnapshot();
  renamed.model.devices[1].name = "box";
  f.d.Answer("Fetch", renamed);
  f.Key(F(2));
  f.Keys({K(display::kKeyBackspace2), K(display::kKeyBackspace2), K(display::kKeyBackspace2)});
  f.Keys({R(U'b'), R(U'o'), R(U'x'), kEnter});
  EXPECT_THAT(f.d.Take(), ElementsAre("Rename(nas,box)", "Fetch()"));
  f.Draw();
  EXPECT_EQ(f.Top().cur, "acct");
  EXPECT_EQ(f.a->stack.size(), 1u);
}

// The detail page's state line, information rows and description.
TEST(DetailPage, Body) {
  setenv("TZ", "UTC0", 1);
  tzset();
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  screen::Device& nas = s.model.devices[1];
  nas.since = Noon() - std::chrono::minutes(90);
  nas.version = "2.4.5";
  nas.local_addr = "10.0.0.2:4242";
  nas.remote_addr = "203.0.113.7:5151";
  screen::Device& phone = s.model.devices[2];
  phone.last_seen = Noon() - std::chrono::hours(1);
  phone.local_addr = "10.0.0.3:1";  // not connected: no addresses
  screen::Device idle = Dev("idle", true);  // online, no tag nor label
  s.model.devices.push_back(idle);
  Fixture f(s);
  f.a->stack.push_back(Page{scrDetail, "", "nas"});
  std::string text = f.Text();
  EXPECT_THAT(text, HasSubstr("─ vantrel config › nas ─"));
  EXPECT_THAT(text, HasSubstr("│ ◉ P2P · for 1 h "));
  EXPECT_THAT(text, HasSubstr("│ Type          LINUX "));
  EXPECT_THAT(text, HasSubstr("│ Version       2.4.5 "));
  EXPECT_THAT(text, HasSubstr("│ Local         10.0.0.2:4242 "));
  EXPECT_THAT(text, HasSubstr("│ Remote        203.0.113.7:5151 "));
  EXPECT_THAT(text, HasSubstr("│ Press V for verbose mode — the daemon's own lines "));
  display::Style bold = f.a->st.Text;
  bold.attrs |= ansi::kBold;
  EXPECT_EQ(f.StyleOf("◉ P2P"), bold);

  f.a->stack.back().device = "phone";
  text = f.Text();
  EXPECT_THAT(text, HasSubstr("│ ○ Offline · last seen today 11:00 "));
  EXPECT_THAT(text, HasSubstr("│ Version       — "));
  EXPECT_THAT(text, Not(HasSubstr("Local ")));
  bold = f.a->st.Dim;
  bold.attrs |= ansi::kBold;
  EXPECT_EQ(f.StyleOf("○ Offline"), bold);

  f.a->stack.back().device = "idle";
  EXPECT_THAT(f.Text(), HasSubstr("│ ● Online "));
  f.Key(R(U'V'));
  EXPECT_TRUE(f.a->raw);
  EXPECT_THAT(f.Text(), HasSubstr("│ Press V for plain words "));
  f.Key(R(U'v'));
  EXPECT_FALSE(f.a->raw);

  // Never seen: no " · " part.
  f.a->stack.back().device = "phone";
  s.model.devices[2].last_seen = {};
  f.Serve(s);
  EXPECT_THAT(f.Text(), HasSubstr("│ ○ Offline     "));
}

screen::Attempt Att(std::string outcome, std::string label, std::string problem = "",
                    std::vector<screen::Line> lines = {}) {
  screen::Attempt a;
  a.started = Noon();
  a.outcome = std::move(outcome);
  a.status_label = std::move(label);
  a.problem = std::move(problem);
  a.lines = std::move(lines);
  return a;
}

// At most five listed attempts; superseded ones are not listed and do not count.
TEST(DetailPage, AttemptRows) {
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    std::string name;
    std::vector<bool> superseded;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"seven, two superseded",
       {false, true, false, false, true, false, false},
       {"a0", "a2", "a3", "a5", "a6"}},
      {"three superseded among the first five",
       {true, false, true, true, false, false, false},
       {"a1", "a4", "a5", "a6"}},
      {"three superseded, eight in all",
       {true, false, true, true, false, false, false, false},
       {"a1", "a4", "a5", "a6", "a7"}},
  };
  for (const Case& c : cases) {
    ipc::Snapshot s = fakedaemon::SampleSnapshot();
    for (size_t i = 0; i < c.superseded.size(); ++i) {
      s.model.devices[1].attempts.push_back(
          Att(c.superseded[i] ? "superseded" : "failed", "a" + std::to_string(i)));
    }
    Fixture f(s, 80, 30);
    f.a->stack.push_back(Page{scrDetail, "", "nas"});
    std::vector<std::string> got;
    for (const std::string& row : f.Draw()) {
      const size_t at = row.find("│   12:00  ");
      if (at != std::string::npos) {
        got.push_back(std::string(tui::Cut(row.substr(at + 13), 2)));
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The words of one attempt, in plain words and in the verbose view.
TEST(DetailPage, AttemptLine) {
  struct Case {
    std::string name;
    bool raw;
    screen::Attempt a;
    std::string want;
  };
  const std::vector<screen::Line> mixed = {{{}, "ice.state", "checking"},
                                           {{}, "ice.path", "host 10.0.0.2 ↔ host 10.0.0.3"},
                                           {{}, "ice.state", "connected"},
                                           {{}, "channel.open", "open"}};
  const std::vector<Case> cases = {
      {"label", false, Att("connected", "direct"), "direct"},
      {"label and problem", false, Att("failed", "relay", "timed out"), "relay — timed out"},
      {"running without a label", false, Att("running", "", "P"), "connecting — P"},
      {"failed without a label", false, Att("failed", ""), "failed"},
      {"problem alone", false, Att("connected", "", "P"), "P"},
      {"nothing", false, Att("connected", ""), "—"},
      {"last path line", true, Att("failed", "x", "", mixed), "host 10.0.0.2 ↔ host 10.0.0.3"},
      {"empty path line still wins", true,
       Att("failed", "x", "", {{{}, "ice.path", ""}, {{}, "ice.state", "failed"}}), ""},
      {"last non-empty state line", true,
       Att("failed", "x", "", {{{}, "ice.state", "checking"}, {{}, "ice.state", ""}}),
       "checking"},
      {"very last line", true,
       Att("failed", "x", "", {{{}, "dial", "one"}, {{}, "ice.state", ""}, {{}, "x", "two"}}),
       "two"},
      {"no lines", true, Att("running", "x"), "running"},
  };
  Fixture f;
  for (const Case& c : cases) {
    f.a->raw = c.raw;
    auto [text, listed] = f.a->attemptLine(c.a);
    EXPECT_TRUE(listed) << c.name;
    EXPECT_EQ(text, c.want) << c.name;
  }
  EXPECT_FALSE(f.a->attemptLine(Att("superseded", "x")).second);
  // In the verbose view the line is cut to 64 cells and dim.
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.devices[1].attempts.push_back(
      Att("failed", "", "", {{{}, "ice.path", std::string(70, 'p')}}));
  f.Serve(s);
  f.a->raw = true;
  f.a->stack.push_back(Page{scrDetail, "", "nas"});
  EXPECT_NE(f.RowOf("  " + std::string(64, 'p') + " "), -1) << f.Text();
  EXPECT_EQ(f.RowOf(std::string(65, 'p')), -1);
  EXPECT_EQ(f.StyleOf(std::string(64, 'p')), f.a->st.Dim);
}

// When an offline device was last seen, by local midnights, with a zone that changes to summer
// time on 2026-03-29.
TEST(DetailPage, SeenAt) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  struct Case {
    std::string now, seen, want;
  };
  const std::vector<Case> cases = {
      {"2026-03-10T12:00:00+01:00", "2026-03-10T00:00:00+01:00", "today 00:00"},
      {"2026-03-10T12:00:00+01:00", "2026-03-09T23:50:00+01:00", "yesterday 23:50"},
      {"2026-03-10T00:10:00+01:00", "2026-03-09T00:00:00+01:00", "yesterday 00:00"},
      {"2026-03-10T12:00:00+01:00", "2026-03-08T23:59:00+01:00", "3/8 23:59"},
      {"2026-03-10T12:00:00+01:00", "2026-03-11T08:00:00+01:00", "3/11 08:00"},
      // The 29th has 23 hours: the day before is not "yesterday" on the 30th.
      {"2026-03-30T12:00:00+02:00", "2026-03-29T10:00:00+02:00", "3/29 10:00"},
      {"2026-03-29T12:00:00+02:00", "2026-03-28T22:00:00+01:00", "yesterday 22:00"},
      // The 25th of October has 25 hours.
      {"2026-10-26T09:00:00+01:00", "2026-10-25T09:00:00+01:00", "10/25 09:00"},
      {"2026-10-25T23:30:00+01:00", "2026-10-25T01:00:00+02:00", "today 01:00"},
  };
  for (const Case& c : cases) {
    Fixture f;
    const base::Time now = At(c.now);
    f.a->now = [now] { return now; };
    EXPECT_EQ(f.a->seenAt(At(c.seen)), c.want) << c.now << " " << c.seen;
  }
  Fixture f;
  EXPECT_EQ(f.a->seenAt({}), "");
  setenv("TZ", "UTC0", 1);
  tzset();
}

// The device actions: removal and closing ask first with the focus on Cancel; rename trims and
// sends nothing for blanks or the same name; F5 opens at once; nothing while signed out.
TEST(DetailPage, Actions) {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.devices[2].can_open = true;
  {
    Fixture f(s);
    f.a->stack.push_back(Page{scrDetail, "", "phone"});
    f.Key(F(8));
    ASSERT_NE(f.a->modal, nullptr);
    EXPECT_EQ(f.a->modal->q, "Remove \"phone\" from the list?");
    EXPECT_EQ(f.a->modal->note, "It comes back when it logs in again");
    EXPECT_THAT(f.a->modal->buttons, ElementsAre("Delete", "Cancel"));
    EXPECT_EQ(f.a->modal->focus, 1);
    f.Key(kEnter);
    EXPECT_THAT(f.d.Take(), ElementsAre());
    f.Keys({K(display::kKeyDelete), K(display::kKeyLeft), kEnter});
    EXPECT_THAT(f.d.Take(), ElementsAre("Delete(phone)", "Fetch()"));
    f.Key(F(5));
    EXPECT_THAT(f.d.Take(), ElementsAre("StartTunnel(phone)", "Fetch()"));
    f.Key(F(6));  // phone cannot be closed
    EXPECT_EQ(f.a->modal, nullptr);
    // Keys the page does not use.
    f.Keys({kEnter, K(display::kKeyRight), K(display::kKeyLeft), K(display::kKeyUp),
            K(display::kKeyDown)});
    EXPECT_EQ(f.a->stack.size(), 2u);
    EXPECT_THAT(f.d.Take(), ElementsAre());
  }
  {
    // An online device cannot be removed; closing the exit in use says so.
    ipc::Snapshot e = s;
    e.exit_on = true;
    e.exit_device = "nas";
    Fixture f(e);
    f.a->stack.push_back(Page{scrDetail, "", "nas"});
    f.Keys({F(8), K(display::kKeyDelete), F(5)});
    EXPECT_EQ(f.a->modal, nullptr);
    f.Key(F(6));
    ASSERT_NE(f.a->modal, nullptr);
    EXPECT_EQ(f.a->modal->q, "Close the tunnel to nas?");
    EXPECT_EQ(f.a->modal->note, "It is your exit — closing it also drops the exit");
    EXPECT_EQ(f.a->modal->focus, 1);
    f.Keys({K(display::kKeyLeft), kEnter});
    EXPECT_THAT(f.d.Take(), ElementsAre("CloseTunnel(nas)", "Fetch()"));
    e.exit_device = "phone";
    f.Serve(e);
    f.Key(F(6));
    EXPECT_EQ(f.a->modal->note, "Press Enter on its row to connect again");
  }
  {
    // Rename: blanks and the same name send nothing; a new name is trimmed and the page follows
    // it once the call succeeds.
    Fixture f(s);
    f.a->stack.push_back(Page{scrDetail, "", "nas"});
    f.Key(F(2));
    EXPECT_EQ(f.a->form->title, "Rename — nas");
    EXPECT_EQ(f.a->form->label, "New name");
    f.Keys({R(U' '), kEnter});
    f.Keys({F(2), K(display::kKeyBackspace2), K(display::kKeyBackspace2),
            K(display::kKeyBackspace2), R(U' '), kEnter});
    EXPECT_THAT(f.d.Take(), ElementsAre());
    ipc::Snapshot renamed = s;
    renamed.model.devices[1].name = "box";
    f.d.Answer("Fetch", renamed);
    f.Key(F(2));
    f.Keys({K(display::kKeyBackspace2), K(display::kKeyBackspace2), K(display::kKeyBackspace2)});
    f.Keys({R(U' '), R(U'b'), R(U'o'), R(U'x'), R(U' '), kEnter});
    EXPECT_THAT(f.d.Take(), ElementsAre("Rename(nas,box)", "Fetch()"));
    EXPECT_EQ(f.Top().device, "box");
    EXPECT_THAT(f.Text(), HasSubstr("vantrel config › box"));
    // A refused rename keeps the page on the old name.
    f.d.Fail("Rename", base::NewError("another device in that account has this name"));
    f.Keys({F(2), R(U'2'), kEnter});
    EXPECT_EQ(f.Top().device, "box");
    EXPECT_THAT(f.Text(), HasSubstr("The daemon did not take it: another device in that account"));
  }
  {
    // Signed out: nothing at all.
    ipc::Snapshot out = s;
    out.model.auth = "out";
    Fixture f(out);
    f.a->stack.push_back(Page{scrDetail, "", "phone"});
    f.Keys({F(2), F(5), F(6), F(8), K(display::kKeyDelete), R(U'v')});
    EXPECT_EQ(f.a->modal, nullptr);
    EXPECT_EQ(f.a->form, nullptr);
    EXPECT_FALSE(f.a->raw);
    EXPECT_THAT(f.d.Take(), ElementsAre());
  }
}

// The daemon's change notice may bring the new name before the rename's answer comes back: the
// page stays on the renamed device rather than closing, and a removal still closes it.
TEST(DetailPage, RenameOvertakenByTheChangeFeed) {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  Fixture f(s);
  std::vector<std::function<void()>> held;
  f.a->async = [&](std::function<void()> fn) { held.push_back(std::move(fn)); };
  f.a->stack.push_back(Page{scrDetail, "", "nas"});
  f.Key(F(2));
  f.Keys({K(display::kKeyBackspace2), K(display::kKeyBackspace2), K(display::kKeyBackspace2)});
  f.Keys({R(U'b'), R(U'o'), R(U'x'), kEnter});
  ASSERT_EQ(held.size(), 1u);
  ipc::Snapshot renamed = s;
  renamed.model.devices[1].name = "box";
  f.Serve(renamed);
  EXPECT_THAT(f.Text(), HasSubstr("vantrel config › box"));
  EXPECT_EQ(f.a->stack.size(), 2u);
  held[0]();
  EXPECT_THAT(f.d.Take(), ElementsAre("Fetch()", "Rename(nas,box)", "Fetch()"));
  EXPECT_EQ(f.Top().device, "box");
  EXPECT_TRUE(f.a->renaming.empty());
  ipc::Snapshot gone = renamed;
  gone.model.devices.erase(gone.model.devices.begin() + 1);
  f.Serve(gone);
  f.Draw();
  EXPECT_EQ(f.a->stack.size(), 1u);
}

// A device that leaves the snapshot takes its page with it at the next draw, after the refresh
// that follows its removal; the main page is drawn in the same frame.
TEST(DetailPage, RemovedDevicePopsItsPage) {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  Fixture f(s);
  f.a->stack.push_back(Page{scrDetail, "", "phone"});
  ipc::Snapshot gone = s;
  gone.model.devices.pop_back();
  f.d.Answer("Fetch", gone);
  f.Keys({F(8), K(display::kKeyLeft), kEnter});
  EXPECT_EQ(f.a->stack.size(), 2u);
  const std::string text = f.Text();
  EXPECT_EQ(f.a->stack.size(), 1u);
  EXPECT_THAT(text, HasSubstr("─ vantrel config ─"));
  EXPECT_THAT(text, HasSubstr("me@example.com"));
  EXPECT_THAT(text, Not(HasSubstr("phone")));
}

// The exported body for a caller without an App: its language, clock and view.
TEST(DetailPage, ExportedBody) {
  screen::Device d = Dev("nas", true);
  d.status = "p2p";
  d.since = Noon() - std::chrono::hours(50);
  d.attempts.push_back(Att("failed", "", "", {{{}, "ice.state", "failed"}}));
  for (const bool raw : {false, true}) {
    tui::Frame f;
    DetailBody(f, tui::AppStyles(), "ko", Noon(), d, raw);
    auto scr = tui::tui_testing::MemoryScreen(80, 24);
    f.Draw(*scr, tui::AppStyles());
    std::string text;
    for (int y = 0; y < 24; ++y) text += tui::tui_testing::Text(*scr, y) + "\n";
    EXPECT_THAT(text, HasSubstr("◉ P2P · " + i18n::Expand(i18n::Text("ko", "cli.days"),
                                                          {{"n", "2"}})));
    EXPECT_THAT(text, HasSubstr(i18n::Text("ko", "vpn.attempts")));
    EXPECT_THAT(text, HasSubstr(raw ? "failed" : screen::Label("failed", "ko")));
  }
}

}  // namespace
}  // namespace vantrel::settingstui
