// The exit page, the settings page and the update question on an in-memory screen against the
// recording fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/settingstui/app.h"
#include "internal/settingstui/app_testing.h"
#include "internal/tui/text.h"

namespace vantrel::settingstui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Fixture;
using testing::K;

const display::KeyEvent kEnter = K(display::kKeyEnter);
const display::KeyEvent kUp = K(display::kKeyUp);
const display::KeyEvent kDown = K(display::kKeyDown);
const display::KeyEvent kLeft = K(display::kKeyLeft);
const display::KeyEvent kEsc = K(display::kKeyEscape);

screen::Device Dev(std::string name, bool online, std::string status = "",
                   std::vector<std::string> caps = {"EXIT"}) {
  screen::Device d;
  d.device_id = "id-" + name;
  d.name = std::move(name);
  d.online = online;
  d.status = std::move(status);
  d.capabilities = std::move(caps);
  return d;
}

std::vector<std::string> Body(Fixture& f) { return f.Body(); }

// The exit page opened from the main page, the cursor on cur.
void OpenExit(Fixture& f, const std::string& cur) { f.a->stack.push_back(Page{scrExit, cur, ""}); }
void OpenSettings(Fixture& f) { f.a->stack.push_back(Page{scrSettings, "", ""}); }

// The sample account with nas as the exit in use.
ipc::Snapshot ExitOnNas() {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.exit_device = "nas";
  s.exit_on = true;
  return s;
}

// Each state of the exit: which rows are listed, how they read, and where the cursor settles
// when the page opens on the configured exit.
TEST(ExitPage, RowsByState) {
  struct Case {
    std::string name;
    std::function<void(ipc::Snapshot&)> change;
    std::vector<std::string> rows;
    std::vector<std::string> lines;  // each row as drawn, in order
    std::string cur;
  };
  const std::vector<Case> cases = {
      {"no other exit",
       [](ipc::Snapshot& s) {
         s.model.devices[1].capabilities = {"FILES"};
         s.exit_on = false;
       },
       {""},
       {"✓   Direct"},
       ""},
      {"in use over p2p", [](ipc::Snapshot&) {}, {"", "nas"},
       {"    Direct", "✓ ◉ nas            P2P"}, "nas"},
      {"in use, gone offline and no longer offering",
       [](ipc::Snapshot& s) {
         s.model.devices[1].online = false;
         s.model.devices[1].status = "";
         s.model.devices[1].status_label = "";
         s.model.devices[1].capabilities = {};
       },
       {"", "nas"},
       {"    Direct", "✓ ○ nas"},
       ""},
      {"suspended",
       [](ipc::Snapshot& s) {
         s.exit_on = false;
         s.exit_suspended = true;
         s.model.devices[1].capabilities = {};
       },
       {"", "nas"},
       {"    Direct", "✓ ◉ nas            P2P"},
       "nas"},
      {"off while a device is still named",
       [](ipc::Snapshot& s) {
         s.exit_on = false;
         s.model.devices.push_back(Dev("gw", true, "lan", {}));
         s.exit_device = "gw";
       },
       {"", "nas"},
       {"✓   Direct", "  ◉ nas            P2P"},
       ""},
      {"pending and failed on the same device",
       [](ipc::Snapshot& s) {
         s.exit_pending = "nas";
         s.exit_failed = "nas";
       },
       {"", "nas"},
       {"    Direct", "✓ ◉ nas            connecting…"},
       "nas"},
      {"failed",
       [](ipc::Snapshot& s) {
         s.exit_on = false;
         s.exit_failed = "nas";
       },
       {"", "nas"},
       {"✓   Direct", "  ◉ nas            Exit connection failed"},
       "nas"},
      {"hairpin, vpn, a long name and this device offering",
       [](ipc::Snapshot& s) {
         s.exit_on = false;
         s.model.devices[0].capabilities = {"EXIT"};
         s.model.devices[1].status = "hairpin";
         screen::Device vpn = Dev("work", true, "vpn");
         vpn.status_label = "other VPN";
         s.model.devices.push_back(vpn);
         s.model.devices.push_back(Dev("abcdefghijklmnopqrst", true, "relay"));
       },
       {"", "nas", "work", "abcdefghijklmnopqrst"},
       {"✓   Direct", "  ◉ nas            LAN", "  ◉ work           other VPN",
        "  ◉ abcdefghijklm… RELAY"},
       "nas"},
  };
  for (const Case& c : cases) {
    ipc::Snapshot s = ExitOnNas();
    c.change(s);
    Fixture f(s);
    OpenExit(f, s.exit_device);
    EXPECT_EQ(f.a->exitRows(), c.rows) << c.name;
    EXPECT_THAT(f.Text(), HasSubstr("┌─ vantrel config › Exit through ─")) << c.name;
    EXPECT_EQ(Body(f), c.lines) << c.name << "\n" << f.Text();
    EXPECT_EQ(f.Top().cur, c.cur) << c.name;
  }
}

// Looks: the selected row in Sel, an offline exit dim, an online one plain.
TEST(ExitPage, Looks) {
  ipc::Snapshot s = ExitOnNas();
  s.model.devices[2].capabilities = {"EXIT"};  // phone: offline
  Fixture f(s);
    OpenExit(f, "nas");
  f.Draw();
  EXPECT_EQ(f.StyleOf("✓ ◉ nas"), f.a->st.Sel);
  EXPECT_EQ(f.StyleOf("    Direct"), f.a->st.Text);
  EXPECT_EQ(f.StyleOf("  ○ phone"), f.a->st.Dim);
  f.Key(kUp);
  f.Draw();
  EXPECT_EQ(f.StyleOf("✓ ◉ nas"), f.a->st.Text);
  EXPECT_EQ(f.StyleOf("    Direct"), f.a->st.Sel);
}

// Up and Down wrap over the rows the cursor may rest on, skipping offline devices.
TEST(ExitPage, Moves) {
  ipc::Snapshot s = ExitOnNas();
  s.model.devices[2].capabilities = {"EXIT"};  // phone: offline, skipped
  s.model.devices.push_back(Dev("gw", true, "relay"));
  Fixture f(s);
    OpenExit(f, "");
  f.Draw();
  struct Step {
    display::KeyEvent key;
    std::string want;
  };
  for (const Step& st : std::vector<Step>{
           {kUp, "gw"}, {kUp, "nas"}, {kUp, ""}, {kDown, "nas"}, {kDown, "gw"}, {kDown, ""}}) {
    f.Key(st.key);
    EXPECT_EQ(f.Top().cur, st.want);
  }

  // Only offline devices besides Direct: the cursor stays.
  s.model.devices[1].online = false;
  s.model.devices.pop_back();
  Fixture g(s);
    OpenExit(g, "");
  g.Keys({kUp, kDown});
  EXPECT_EQ(g.Top().cur, "");
}

// Enter sends the row's choice, the exit in use included, and the cursor stays; a device that
// went offline or vanished before the key sends nothing.
TEST(ExitPage, Enter) {
  Fixture f(ExitOnNas());
    OpenExit(f, "nas");
  f.Draw();
  f.Key(kEnter);
  EXPECT_THAT(f.d.Take(), ElementsAre("SetExit(nas)", "Fetch()"));
  EXPECT_EQ(f.Top().cur, "nas");
  EXPECT_EQ(f.Top().kind, scrExit);
  f.Key(kUp);
  f.Key(kEnter);
  EXPECT_THAT(f.d.Take(), ElementsAre("SetExit()", "Fetch()"));
  EXPECT_EQ(f.Top().cur, "");

  for (bool vanished : {false, true}) {
    Fixture g(ExitOnNas());
    OpenExit(g, "nas");
    g.Draw();
    ipc::Snapshot s = ExitOnNas();
    if (vanished) {
      s.model.devices.erase(s.model.devices.begin() + 1);
    } else {
      s.model.devices[1].online = false;
    }
    g.Serve(s);
    g.d.Take();
    g.Key(kEnter);
    EXPECT_THAT(g.d.Take(), ElementsAre()) << vanished;
    EXPECT_EQ(g.a->strip, "");
  }

  // A refusal shows in the strip; the tick stays where the daemon has it.
  Fixture r(ExitOnNas());
    OpenExit(r, "");
  r.d.Fail("SetExit", base::NewError("not now"));
  r.Key(kEnter);
  const std::string text = r.Text();
  EXPECT_THAT(text, HasSubstr("The daemon did not take it: not now"));
  EXPECT_THAT(text, HasSubstr("✓ ◉ nas"));
}

ipc::Snapshot FullSettings() {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.devices[0].version = "2.4.5";
  s.offers_exit = true;
  s.offers_files = false;
  s.offers_sessions = true;
  s.local_user = "kim";
  s.kill_switch = true;
  return s;
}

// The rows with and without the optional ones, how each reads, and the descriptions kept for
// the height: none for rows that are not there.
TEST(SettingsPage, RowsAndDescriptions) {
  Fixture f(FullSettings());
  OpenSettings(f);
  EXPECT_THAT(f.a->settingsRows(),
              ElementsAre("h:self", "engine", "lang", "kill", "h:offer", "offer_exit",
                          "offer_files", "offer_sessions", "local_user", "h:info", "version"));
  const std::string text = f.Text();
  EXPECT_THAT(text, HasSubstr("┌─ vantrel config › Settings ─"));
  for (const std::string line :
       {"│ laptop ", "│ Engine              [On] ", "│ Language            [English] ",
        "│ Kill switch         [On] ", "│ Offer exit          [On] ",
        "│ Offer files         [Off] ", "│ Offer sessions      [On] ",
        "│   Session user      kim ", "│ Version             2.4.5 ", "│ Offer ", "│ About "}) {
    EXPECT_THAT(text, HasSubstr(line)) << text;
  }
  EXPECT_EQ(f.Top().cur, "engine");
  EXPECT_EQ(f.StyleOf("laptop"), f.a->st.Title);
  EXPECT_EQ(f.StyleOf("Engine"), f.a->st.Sel);
  EXPECT_EQ(f.StyleOf("Offer "), f.a->st.Dim);
  EXPECT_EQ(f.StyleOf("  Session user"), f.a->st.Dim);
  EXPECT_EQ(f.StyleOf("Version"), f.a->st.Dim);
  EXPECT_EQ(f.StyleOf("Kill switch"), f.a->st.Text);

  tui::Frame fr;
  Page p{scrSettings, "kill", ""};
  f.a->drawSettings(fr, p);
  EXPECT_EQ(fr.Desc, "Blocks the internet when the exit connection is lost — off sends it out "
                     "this line");
  EXPECT_TRUE(fr.Wrap);
  EXPECT_EQ(fr.Descs.size(), 7u);

  ipc::Snapshot bare = fakedaemon::SampleSnapshot();
  bare.offers_files.reset();
  Fixture g(bare);
  OpenSettings(g);
  EXPECT_THAT(g.a->settingsRows(), ElementsAre("h:self", "engine", "lang", "kill", "h:offer",
                                               "offer_exit", "h:info", "version"));
  tui::Frame gr;
  Page q{scrSettings, "", ""};
  g.a->drawSettings(gr, q);
  EXPECT_THAT(gr.Descs, ElementsAre(g.a->t("vpn.d_engine"), g.a->t("vpn.d_lang"),
                                    g.a->t("vpn.d_kill"), g.a->t("vpn.d_offer_exit")));
  EXPECT_THAT(g.Text(), HasSubstr("│ Version             — "));

  // The device's name missing, an empty session user, Korean.
  ipc::Snapshot ko = FullSettings();
  ko.language = "ko";
  ko.local_user = "";
  ko.model.devices[0].name = "";
  Fixture k(ko);
  OpenSettings(k);
  const std::string kt = k.Text();
  EXPECT_THAT(kt, HasSubstr("[한국어]"));
  EXPECT_THAT(kt, HasSubstr("│ — "));
  EXPECT_THAT(kt, HasSubstr(tui::Pad("  " + k.a->t("vpn.local_user"), 20) + "— "));
  EXPECT_EQ(k.a->localUserNote(), k.a->t("vpn.d_local_user_none"));
  EXPECT_NE(k.a->t("vpn.d_local_user_none"), i18n::Text("en", "vpn.d_local_user_none"));
  EXPECT_EQ(f.a->localUserNote(), "Sessions open as this user · edit settings.json and restart "
                                  "to change");
}

// The cursor moves over the settable rows, wrapping, the session user included; the page keeps
// its height as it moves, at a size where the descriptions wrap.
TEST(SettingsPage, CursorAndHeight) {
  Fixture f(FullSettings(), 60, 20);
  OpenSettings(f);
  f.Draw();
  const std::vector<std::string> order = {"lang",          "kill",       "offer_exit",
                                          "offer_files",   "offer_sessions", "local_user",
                                          "engine"};
  auto bottom = [&f] {
    const std::vector<std::string> rows = f.Draw();
    for (size_t y = 0; y < rows.size(); ++y) {
      if (rows[y].find("└") != std::string::npos) return static_cast<int>(y);
    }
    return -1;
  };
  const int at = bottom();
  ASSERT_NE(at, -1) << f.Text();
  for (const std::string& want : order) {
    f.Key(kDown);
    EXPECT_EQ(f.Top().cur, want);
    EXPECT_EQ(bottom(), at) << want << "\n" << f.Text();
  }
  f.Key(kUp);
  EXPECT_EQ(f.Top().cur, "local_user");
  f.Key(kEnter);
  EXPECT_THAT(f.d.Take(), ElementsAre());
  EXPECT_EQ(f.a->modal, nullptr);
}

// Signed out: labels alone and dim, no cursor, no key changes anything, the login text below.
TEST(SettingsPage, SignedOut) {
  ipc::Snapshot s = FullSettings();
  s.model.auth = "out";
  Fixture f(s);
  OpenSettings(f);
  const std::string text = f.Text();
  EXPECT_THAT(text, HasSubstr("│ Engine "));
  EXPECT_THAT(text, Not(HasSubstr("[On]")));
  EXPECT_THAT(text, HasSubstr("│ Version             2.4.5 "));
  EXPECT_THAT(text, HasSubstr("Log in to see your account's other devices"));
  for (const char* label : {"Engine", "Kill switch", "Offer sessions", "Session user"}) {
    EXPECT_EQ(f.StyleOf(label), f.a->st.Dim) << label;
  }
  EXPECT_EQ(f.Top().cur, "h:self");
  tui::Frame fr;
  Page p{scrSettings, "kill", ""};
  f.a->drawSettings(fr, p);
  EXPECT_EQ(p.cur, "h:self");
  EXPECT_THAT(fr.Descs, ElementsAre(f.a->t("vpn.d_login_first")));
  f.Keys({kDown, kEnter, kUp, kEnter});
  EXPECT_EQ(f.Top().cur, "h:self");
  EXPECT_THAT(f.d.Take(), ElementsAre());
  EXPECT_EQ(f.a->modal, nullptr);
}

// Enter on each switch, with the value worked out from the snapshot at the key.
TEST(SettingsPage, Switches) {
  struct Case {
    std::string name;
    std::function<void(ipc::Snapshot&)> change;
    std::string row;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"kill on", [](ipc::Snapshot&) {}, "kill", "SetKillSwitch(false)"},
      {"kill off", [](ipc::Snapshot& s) { s.kill_switch = false; }, "kill",
       "SetKillSwitch(true)"},
      {"english", [](ipc::Snapshot&) {}, "lang", "SetLanguage(ko)"},
      {"no language", [](ipc::Snapshot& s) { s.language = ""; }, "lang", "SetLanguage(ko)"},
      {"another language", [](ipc::Snapshot& s) { s.language = "de"; }, "lang",
       "SetLanguage(ko)"},
      {"korean", [](ipc::Snapshot& s) { s.language = "ko"; }, "lang", "SetLanguage(en)"},
      {"engine off", [](ipc::Snapshot& s) { s.engine_off = true; }, "engine",
       "SetEngineOn(true)"},
      {"exit offer off, nobody using it", [](ipc::Snapshot&) {}, "offer_exit",
       "SetOfferExit(false)"},
      {"exit offer on, users listed",
       [](ipc::Snapshot& s) {
         s.offers_exit = false;
         s.offer_users["exit"] = {"nas"};
       },
       "offer_exit", "SetOfferExit(true)"},
      {"files on", [](ipc::Snapshot&) {}, "offer_files", "SetOfferFiles(true)"},
      {"sessions off, another kind in use",
       [](ipc::Snapshot& s) { s.offer_users["files"] = {"nas"}; }, "offer_sessions",
       "SetOfferSessions(false)"},
  };
  for (const Case& c : cases) {
    ipc::Snapshot s = FullSettings();
    c.change(s);
    Fixture f(s);
  OpenSettings(f);
    f.a->stack.back().cur = c.row;
    f.Draw();
    f.Key(kEnter);
    EXPECT_EQ(f.a->modal, nullptr) << c.name;
    EXPECT_THAT(f.d.Take(), ElementsAre(c.want, "Fetch()")) << c.name;
    EXPECT_EQ(f.Top().cur, c.row);
  }
}

// Enter twice on the kill switch before the daemon's state moves sends the same value twice; a
// refusal keeps the old value beside the daemon's words.
TEST(SettingsPage, KillSwitchTwiceAndRefused) {
  ipc::Snapshot s = FullSettings();
  s.kill_switch = false;
  Fixture f(s);
  OpenSettings(f);
  f.a->stack.back().cur = "kill";
  std::vector<std::function<void()>> queued;
  f.a->post = [&queued](std::function<void()> fn) { queued.push_back(std::move(fn)); };
  f.Keys({kEnter, kEnter});
  EXPECT_THAT(f.d.Take(), ElementsAre("SetKillSwitch(true)", "SetKillSwitch(true)"));
  for (auto& fn : queued) fn();
  EXPECT_THAT(f.d.Take(), ElementsAre("Fetch()", "Fetch()"));

  Fixture r(s);
  OpenSettings(r);
  r.a->stack.back().cur = "kill";
  r.d.Fail("SetKillSwitch", base::NewError("kill switch is managed by policy"));
  r.Key(kEnter);
  const std::string text = r.Text();
  EXPECT_THAT(text, HasSubstr("The daemon did not take it: kill switch is managed by policy"));
  EXPECT_THAT(text, HasSubstr("│ Kill switch         [Off] "));
}

// The questions: the engine, and an offer that somebody uses. Cancel has the focus, so Enter
// at once sends nothing; Esc neither; Left, then Enter confirms.
TEST(SettingsPage, Questions) {
  struct Case {
    std::string name;
    std::function<void(ipc::Snapshot&)> change;
    std::string row;
    std::string q, note, want;
  };
  const std::vector<Case> cases = {
      {"engine", [](ipc::Snapshot&) {}, "engine", "Turn the engine off?",
       "Every tunnel goes down and the exit is released", "SetEngineOn(false)"},
      {"exit offer with two users",
       [](ipc::Snapshot& s) { s.offer_users["exit"] = {"nas", "phone"}; }, "offer_exit",
       "Turn off Offer exit?", "nas, phone is using it now — that connection will drop",
       "SetOfferExit(false)"},
      {"sessions offer with one user",
       [](ipc::Snapshot& s) { s.offer_users["sess"] = {"nas"}; }, "offer_sessions",
       "Turn off Offer sessions?", "nas is using it now — that connection will drop",
       "SetOfferSessions(false)"},
  };
  for (const Case& c : cases) {
    ipc::Snapshot s = FullSettings();
    c.change(s);
    Fixture f(s);
  OpenSettings(f);
    f.a->stack.back().cur = c.row;
    f.Key(kEnter);
    ASSERT_NE(f.a->modal, nullptr) << c.name;
    EXPECT_EQ(f.a->modal->q, c.q);
    EXPECT_EQ(f.a->modal->note, c.note);
    EXPECT_THAT(f.a->modal->buttons, ElementsAre("OK", "Cancel"));
    EXPECT_EQ(f.a->modal->focus, 1);
    f.Key(kEnter);
    EXPECT_EQ(f.a->modal, nullptr);
    f.Keys({kEnter, kEsc});
    EXPECT_EQ(f.a->modal, nullptr);
    EXPECT_THAT(f.d.Take(), ElementsAre()) << c.name;
    f.Keys({kEnter, kLeft, kEnter});
    EXPECT_THAT(f.d.Take(), ElementsAre(c.want, "Fetch()")) << c.name;
  }
}

// The update question from the main page's update row: the note's lines by exit offer and
// sessions, Cancel in focus, and no question while an install cannot start.
TEST(UpdateQuestion, Ask) {
  struct Case {
    std::string name;
    std::function<void(ipc::Snapshot&)> change;
    std::vector<std::string> lines;  // empty: no question
  };
  const std::string offer = "update 2.5.0 is out — this machine runs 2.4.5";
  const std::string drops =
      "while it installs, this machine's connections drop for a few seconds and its sessions end";
  const std::string exit_drops =
      "this machine is an exit: the devices leaving through it lose their connection for those "
      "seconds too";
  const std::vector<Case> cases = {
      {"no exit offered", [](ipc::Snapshot&) {}, {offer, drops}},
      {"keeps sessions", [](ipc::Snapshot& s) { s.model.update->keeps_sessions = true; },
       {offer,
        "while it installs, this machine's connections drop for a few seconds — its sessions "
        "stay open"}},
      {"an exit nobody uses", [](ipc::Snapshot& s) { s.offers_exit = true; },
       {offer, drops, exit_drops}},
      {"an exit in use",
       [](ipc::Snapshot& s) {
         s.offers_exit = true;
         s.offer_users["exit"] = {"nas", "phone"};
       },
       {offer, drops, exit_drops, "Using this exit now: nas, phone"}},
      {"failed before", [](ipc::Snapshot& s) { s.model.update->state = "failed"; },
       {offer, drops}},
      {"cannot install", [](ipc::Snapshot& s) { s.model.update->can_install = false; }, {}},
      {"downloading", [](ipc::Snapshot& s) { s.model.update->state = "downloading"; }, {}},
      {"installing", [](ipc::Snapshot& s) { s.model.update->state = "installing"; }, {}},
  };
  for (const Case& c : cases) {
    ipc::Snapshot s = fakedaemon::SampleSnapshot();
    s.model.update.emplace();
    s.model.update->version = "2.5.0";
    s.model.update->current = "2.4.5";
    s.model.update->can_install = true;
    c.change(s);
    Fixture f(s);
    f.a->askUpdate();
    if (c.lines.empty()) {
      EXPECT_EQ(f.a->modal, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(f.a->modal, nullptr) << c.name;
    std::string note;
    for (const std::string& l : c.lines) note += (note.empty() ? "" : "\n") + l;
    EXPECT_EQ(f.a->modal->q, "Update vantrel to 2.5.0?");
    EXPECT_EQ(f.a->modal->note, note) << c.name;
    EXPECT_THAT(f.a->modal->buttons, ElementsAre("Update", "Cancel"));
    EXPECT_EQ(f.a->modal->focus, 1);
    // Each line of the note on a line of its own in the box.
    const std::string text = f.Text();
    for (const std::string& l : c.lines) EXPECT_THAT(text, HasSubstr(tui::Cut(l, 40))) << text;
  }
}

// From the main page: Enter on the update row asks; Enter at once closes without a call; Left,
// then Enter starts the install with an empty flavor.
TEST(UpdateQuestion, FromTheMainPage) {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.update.emplace();
  s.model.update->version = "2.5.0";
  s.model.update->current = "2.4.5";
  s.model.update->can_install = true;
  Fixture f(s);
  f.d.Answer("StartUpdate", std::string("2.5.0"));
  f.Draw();
  f.Keys({kDown, kEnter});
  ASSERT_NE(f.a->modal, nullptr);
  EXPECT_THAT(f.Text(), HasSubstr("Update vantrel to 2.5.0?"));
  f.Key(kEnter);
  EXPECT_EQ(f.a->modal, nullptr);
  EXPECT_THAT(f.d.Take(), ElementsAre());
  f.Keys({kEnter, kLeft, kEnter});
  EXPECT_THAT(f.d.Take(), ElementsAre("StartUpdate()", "Fetch()"));
  EXPECT_EQ(f.a->strip, "");

  f.d.Fail("StartUpdate", base::NewError("no update is offered"));
  f.Keys({kEnter, kLeft, kEnter});
  EXPECT_EQ(f.a->strip, "The daemon did not take it: no update is offered");
}

}  // namespace
}  // namespace vantrel::settingstui
