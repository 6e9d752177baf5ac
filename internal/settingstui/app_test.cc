// The loop and what every page shares: the keys handled before the pages, the boxes, the strip,
// the background runner, the key bar and the cursor rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/eventually_test.h"
#include "internal/settingstui/app.h"
#include "internal/settingstui/app_testing.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::settingstui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::F;
using testing::Fixture;
using testing::K;
using testing::R;

int Count(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// Escape and both Backspace codes go back one page above the main page, do nothing on the main
// page alone, and reach the login and password pages' own handlers there.
TEST(AppKey, BackKeysByPage) {
  struct Case {
    screenKind kind;
    bool pops;
    bool escOnly;  // the page takes the keys itself: only Escape closes it
  };
  const std::vector<Case> cases = {
      {scrMain, false, false},    {scrDetail, true, false}, {scrExit, true, false},
      {scrSettings, true, false}, {scrAccounts, true, false}, {scrOrg, true, false},
      {scrLogin, true, true},     {scrPassword, true, true}};
  for (const display::Key key :
       {display::kKeyEscape, display::kKeyBackspace, display::kKeyBackspace2}) {
    for (const Case& c : cases) {
      Fixture f;
      if (c.kind != scrMain) f.a->stack.push_back(Page{c.kind, "", "nas"});
      const size_t before = f.a->stack.size();
      f.Key(K(key));
      const bool pops = c.pops && (!c.escOnly || key == display::kKeyEscape);
      EXPECT_EQ(f.a->stack.size(), pops ? before - 1 : before)
          << "page " << c.kind << " key " << key;
      EXPECT_EQ(f.a->modal, nullptr);
    }
  }
}

// F10 asks whether to quit on every page; Enter at once quits, Right then Enter and Escape only
// close the box; the focus stays inside the buttons.
TEST(AppKey, QuitQuestion) {
  for (const screenKind kind : {scrMain, scrDetail, scrExit, scrSettings, scrAccounts, scrLogin,
                                scrOrg, scrPassword}) {
    Fixture f;
    if (kind != scrMain) f.a->stack.push_back(Page{kind, "", "nas"});
    f.Key(F(10));
    ASSERT_NE(f.a->modal, nullptr) << kind;
    EXPECT_EQ(f.a->modal->q, "Close vantrel config?");
    EXPECT_EQ(f.a->modal->note, "The VPN and its tunnels keep running — only this screen closes");
    EXPECT_THAT(f.a->modal->buttons, ElementsAre("Quit", "Cancel"));
    EXPECT_EQ(f.a->modal->focus, 0);
  }
  {
    Fixture f;
    f.Keys({F(10), K(display::kKeyEnter)});
    EXPECT_TRUE(f.a->quit);
  }
  {
    Fixture f;
    f.Keys({F(10), K(display::kKeyLeft)});
    EXPECT_EQ(f.a->modal->focus, 0);
    f.Keys({K(display::kKeyRight), K(display::kKeyRight)});
    EXPECT_EQ(f.a->modal->focus, 1);
    f.Key(K(display::kKeyEnter));
    EXPECT_EQ(f.a->modal, nullptr);
    EXPECT_FALSE(f.a->quit);
  }
  {
    Fixture f;
    f.Keys({F(10), K(display::kKeyEscape)});
    EXPECT_EQ(f.a->modal, nullptr);
    EXPECT_FALSE(f.a->quit);
    EXPECT_EQ(f.a->stack.size(), 1u);
  }
}

// While a box is open every key is its own: F10 is ignored, and Escape closes the box only.
TEST(AppKey, BoxesTakeEveryKey) {
  Fixture f;
  f.a->stack.push_back(Page{scrDetail, "", "phone"});
  f.Key(F(8));  // phone is offline: the removal question
  ASSERT_NE(f.a->modal, nullptr);
  const std::string q = f.a->modal->q;
  f.Key(F(10));
  EXPECT_EQ(f.a->modal->q, q);
  f.Key(K(display::kKeyEscape));
  EXPECT_EQ(f.a->modal, nullptr);
  EXPECT_EQ(f.a->stack.size(), 2u);

  f.Key(F(2));
  ASSERT_NE(f.a->form, nullptr);
  f.Keys({F(10), F(5), K(display::kKeyUp)});
  EXPECT_EQ(f.a->modal, nullptr);
  EXPECT_EQ(f.a->form->value, "phone");
  f.Key(K(display::kKeyEscape));
  EXPECT_EQ(f.a->form, nullptr);
  EXPECT_EQ(f.a->stack.size(), 2u);
  EXPECT_THAT(f.d.Calls(), ElementsAre());
}

// Enter runs the focused button's action: from acts when the box has that list (even empty),
// else act and only on the first button. The box is closed before the action runs.
TEST(AppKey, ModalActions) {
  struct Case {
    std::string name;
    bool has_acts;
    int n_acts;  // -1: the second entry is null
    int focus;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"act on the first", false, 0, 0, "act"},
      {"act not on a later button", false, 0, 1, ""},
      {"acts on a later button", true, 2, 1, "acts1"},
      {"empty acts leave act unused", true, 0, 0, ""},
      {"null action", true, -1, 1, ""},
      {"focus past the actions", true, 1, 1, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::string ran;
    auto m = std::make_unique<Modal>();
    m->q = "q";
    m->buttons = {"A", "B"};
    m->focus = c.focus;
    m->act = [&] { ran = "act"; };
    if (c.has_acts) {
      m->acts.emplace();
      if (c.n_acts == -1) {
        m->acts->push_back([&] { ran = "acts0"; });
        m->acts->push_back(nullptr);
      }
      for (int i = 0; i < c.n_acts; ++i) {
        m->acts->push_back([&ran, i] { ran = "acts" + std::to_string(i); });
      }
    }
    f.a->modal = std::move(m);
    f.Key(K(display::kKeyEnter));
    EXPECT_EQ(ran, c.want) << c.name;
    EXPECT_EQ(f.a->modal, nullptr) << c.name;
  }
  // An action may open another box.
  Fixture f;
  auto m = std::make_unique<Modal>();
  m->buttons = {"A"};
  m->act = [&] {
    auto next = std::make_unique<Modal>();
    next->q = "next";
    f.a->modal = std::move(next);
  };
  f.a->modal = std::move(m);
  f.Key(K(display::kKeyEnter));
  ASSERT_NE(f.a->modal, nullptr);
  EXPECT_EQ(f.a->modal->q, "next");
}

// The input box: typing appends, Backspace (8 or 127) removes one whole code point, Escape drops
// the text, Enter hands it over as typed; drawn as the padded label and the text with "_".
TEST(AppKey, InputBox) {
  Fixture f;
  std::string got = "(none)";
  auto open = [&] {
    auto fm = std::make_unique<Form>();
    fm->title = "Rename — x";
    fm->label = "New name";
    fm->done = [&](const std::string& v) { got = v; };
    f.a->form = std::move(fm);
  };
  open();
  f.Keys({R(U'é'), R(U'한'), R(U'a'), K(display::kKeyBackspace2)});
  EXPECT_EQ(f.a->form->value, "é한");
  f.Key(K(display::kKeyBackspace));
  EXPECT_EQ(f.a->form->value, "é");
  f.Keys({K(display::kKeyBackspace), K(display::kKeyBackspace), R(U' '), R(U'z')});
  EXPECT_EQ(f.a->form->value, " z");
  EXPECT_NE(f.RowOf("New name    z_" + std::string(27, ' ')), -1) << f.Text();
  f.Key(K(display::kKeyLeft));
  f.Key(K(display::kKeyEnter));
  EXPECT_EQ(f.a->form, nullptr);
  EXPECT_EQ(got, " z");

  got = "(none)";
  open();
  f.Keys({R(U'q'), K(display::kKeyEscape)});
  EXPECT_EQ(f.a->form, nullptr);
  EXPECT_EQ(got, "(none)");
}

// A failed refresh shows its error and keeps the snapshot; any key clears the strip, even one
// that does nothing else; the strip wins over the exit warnings, which follow their own order.
TEST(AppStrip, FailedRefreshAndWarnings) {
  Fixture f;
  f.d.Fail("Fetch", base::NewError("socket gone"));
  f.a->Refresh(base::Background());
  EXPECT_EQ(f.a->strip, "The daemon did not take it: socket gone");
  EXPECT_EQ(f.a->snap, fakedaemon::SampleSnapshot());
  const std::string text = f.Text();
  EXPECT_THAT(text, HasSubstr("nas"));
  EXPECT_THAT(text, HasSubstr("The daemon did not take it: socket gone"));
  f.Key(R(U'x'));
  EXPECT_EQ(f.a->strip, "");
  EXPECT_THAT(f.Text(), Not(HasSubstr("did not take it")));

  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.exit_lost = true;
  s.exit_device = "nas";
  f.d.Fail("Fetch", {});
  f.Serve(s);
  EXPECT_THAT(f.Text(), HasSubstr("Exit connection lost — choose Direct to use this line"));
  s.exit_suspended = true;
  f.Serve(s);
  EXPECT_THAT(f.Text(),
              HasSubstr("Exit connection lost — traffic leaves on this line until it comes back"));
  f.a->strip = "boom";
  EXPECT_THAT(f.Text(), Not(HasSubstr("Exit connection lost")));
  // A later successful refresh leaves the strip as it is.
  f.Serve(s);
  EXPECT_EQ(f.a->strip, "boom");
}

// do: the call in the background with its own context, then on the loop the failure in the
// strip, the after-function with the error, and a fresh snapshot, whose failure wins.
TEST(AppDo, FailureAfterAndRefresh) {
  Fixture f;
  f.d.Fail("StartTunnel", base::NewError("no route"));
  base::Error seen;
  std::string strip_in_after;
  f.a->do_([&](const base::Context& ctx) { return f.d.StartTunnel(ctx, "nas"); },
           [&](const base::Error& err) {
             seen = err;
             strip_in_after = f.a->strip;
           });
  EXPECT_EQ(seen.Message(), "no route");
  EXPECT_EQ(strip_in_after, "The daemon did not take it: no route");
  EXPECT_THAT(f.d.Take(), ElementsAre("StartTunnel(nas)", "Fetch()"));

  // The after-function may word the failure itself; a failing refresh replaces that again.
  f.d.Fail("Fetch", base::NewError("gone"));
  f.a->do_([](const base::Context&) { return base::Error(); },
           [&](const base::Error&) { f.a->strip = "mine"; });
  EXPECT_EQ(f.a->strip, "The daemon did not take it: gone");

  // The call's context is its own: not ended, and limited to 30 s.
  bool fresh = false;
  f.a->do_(
      [&](const base::Context& ctx) {
        auto dl = ctx.Deadline();
        fresh = !ctx.Err() && dl.has_value();
        return base::Error();
      },
      nullptr);
  EXPECT_TRUE(fresh);
}

// The key bar: the device of the selected row or of the detail page decides F2 to F8; an open box
// switches every key off.
TEST(AppKeys, BarByPageAndRow) {
  struct Case {
    std::string name;
    std::vector<Page> pages;  // above the main page, or the main page's cursor when kind is main
    bool signed_out;
    bool boxed;
    std::vector<bool> off;  // F2 F5 F6 F8 F10
  };
  const std::vector<Case> cases = {
      {"online device with a tunnel", {{scrMain, "dev:nas", ""}}, false, false,
       {false, true, false, true, false}},
      {"offline device", {{scrMain, "dev:phone", ""}}, false, false,
       {false, false, true, false, false}},
      {"this device", {{scrMain, "dev:laptop", ""}}, false, false, {false, true, true, true, false}},
      {"this device signed out", {{scrMain, "dev:laptop", ""}}, true, false,
       {true, true, true, true, false}},
      {"not a device row", {{scrMain, "settings", ""}}, false, false,
       {true, true, true, true, false}},
      {"detail page", {{scrDetail, "", "phone"}}, false, false, {false, false, true, false, false}},
      {"detail page of this device", {{scrDetail, "", "laptop"}}, false, false,
       {false, true, true, true, false}},
      {"exit page", {{scrExit, "dev:nas", ""}}, false, false, {true, true, true, true, false}},
      {"a box is open", {{scrMain, "dev:phone", ""}}, false, true, {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    ipc::Snapshot s = fakedaemon::SampleSnapshot();
    s.model.devices[2].can_open = true;  // phone, offline
    if (c.signed_out) s.model.auth = "out";
    Fixture f(s);
    for (const Page& p : c.pages) {
      if (p.kind == scrMain) {
        f.a->stack[0].cur = p.cur;
      } else {
        f.a->stack.push_back(p);
      }
    }
    if (c.boxed) f.a->modal = std::make_unique<Modal>();
    const std::vector<tui::Key> keys = f.a->fnKeys();
    ASSERT_EQ(keys.size(), 5u);
    std::vector<bool> off;
    std::vector<std::string> names;
    for (const tui::Key& k : keys) {
      off.push_back(k.Off);
      names.push_back(k.Key + " " + k.Label);
    }
    EXPECT_EQ(off, c.off) << c.name;
    EXPECT_THAT(names, ElementsAre("F2 Rename", "F5 Open", "F6 Close", "F8 Delete", "F10 Quit"));
  }
}

// The cursor rules: settle keeps a row that takes the cursor, else the first that does; move
// starts from the last place of a repeated key, wraps and skips.
TEST(AppRows, SettleAndMove) {
  const std::vector<std::string> rows = {"a", "sep", "b", "sep", "c"};
  auto ok = [](const std::string& k) { return k != "sep"; };
  auto none = [](const std::string&) { return false; };
  EXPECT_EQ(App::settle(rows, "b", ok), "b");
  EXPECT_EQ(App::settle(rows, "sep", ok), "a");
  EXPECT_EQ(App::settle(rows, "gone", ok), "a");
  EXPECT_EQ(App::settle(rows, "b", none), "");
  EXPECT_EQ(App::settle({}, "b", ok), "");

  struct Case {
    std::string cur;
    int step;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"a", 1, "b"},
                                         {"b", -1, "a"},
                                         {"a", -1, "c"},
                                         {"c", 1, "a"},
                                         {"sep", 1, "c"},  // the last "sep" is at 3
                                         {"gone", 1, "b"},
                                         {"gone", -1, "c"}}) {
    EXPECT_EQ(App::move(rows, c.cur, c.step, ok), c.want) << c.cur << " " << c.step;
  }
  EXPECT_EQ(App::move(rows, "b", 1, none), "b");
  EXPECT_EQ(App::move({}, "b", 1, ok), "b");
  EXPECT_EQ(App::trimDev("dev:x"), "x");
  EXPECT_EQ(App::trimDev("dev:"), "");
  EXPECT_EQ(App::trimDev("acct"), "");
}

// Texts come in the snapshot's language, else English, else the key itself, expanded.
TEST(AppText, LanguageFallbacks) {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.language = "ko";
  Fixture f(s);
  EXPECT_NE(f.a->t("vpn.online"), "Online");
  EXPECT_EQ(f.a->tx("no.such.key {n}", {{"n", "3"}}), "no.such.key 3");
  s.language = "";
  f.Serve(s);
  EXPECT_EQ(f.a->lang(), "en");
  EXPECT_EQ(f.a->t("vpn.online"), "Online");
}

// Run against a daemon behind a real socket: two fetches at the start (its own and the change
// feed's first notice), one more when the status changes, and F10 then Enter ends it without an
// error; a screen finalised under it ends it too.
TEST(AppRun, FetchesFollowsAndQuits) {
  fakedaemon::Fixture daemon;
  ASSERT_FALSE(daemon.err) << daemon.err.Message();
  doors::doors_testing::Recorder d;
  d.Answer("Fetch", fakedaemon::SampleSnapshot());
  auto scr = tui::tui_testing::MemoryScreen(80, 24);
  base::Error result = base::NewError("still running");
  std::thread run([&] { result = settingstui::Run(base::Background(), *scr, d, daemon.Path()); });
  EXPECT_TRUE(base::testwait::Eventually([&] { return Count(d.Calls(), "Fetch()") >= 2; }));
  EXPECT_TRUE(base::testwait::Eventually([&] { return daemon.daemon->Watchers() == 1; }));
  ipc::Snapshot changed = fakedaemon::SampleSnapshot();
  changed.model.devices[1].name = "nas2";
  d.Answer("Fetch", changed);
  const int before = Count(d.Calls(), "Fetch()");
  daemon.Snapshot(changed);
  EXPECT_TRUE(
      base::testwait::Eventually([&] { return Count(d.Calls(), "Fetch()") > before; }));
  scr->PostEvent(display::ResizeEvent{100, 30, {}});
  scr->PostEvent(F(10));
  scr->PostEvent(K(display::kKeyEnter));
  run.join();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_THAT(d.CallsBut("Fetch"), ElementsAre());

  d.Take();
  auto scr2 = tui::tui_testing::MemoryScreen(80, 24);
  result = base::NewError("still running");
  std::thread run2([&] { result = settingstui::Run(base::Background(), *scr2, d, daemon.Path()); });
  EXPECT_TRUE(base::testwait::Eventually([&] { return Count(d.Calls(), "Fetch()") >= 2; }));
  // A posted function runs on the loop; there the screen is finalised, as a hang-up would.
  scr2->PostInterrupt(std::function<void()>([&] { scr2->Fini(); }));
  run2.join();
  EXPECT_FALSE(result) << result.Message();
}

}  // namespace
}  // namespace vantrel::settingstui
