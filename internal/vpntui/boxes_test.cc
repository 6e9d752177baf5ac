#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/tui/overlay.h"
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

// Which box or screen took a key, seen from what the key did.
TEST(Key, AnOpenBoxTakesEveryKeyInItsOrder) {
  struct Case {
    std::string name;
    std::function<void(App&)> open;
    display::KeyEvent key;
    std::function<bool(App&)> took;
  };
  auto form = [](App& a) {
    a.form = std::make_shared<Form>();
    a.form->title = "T";
  };
  auto modal = [](App& a) {
    a.modal = std::make_shared<Modal>();
    a.modal->buttons = {"A", "B"};
  };
  auto menu = [](App& a) {
    a.menu = std::make_shared<Menu>();
    a.menu->items = {{"x", true, nullptr}, {"y", true, nullptr}};
  };
  const std::vector<Case> cases = {
      // A form over a question and a menu: the character goes into the form.
      {"form first", [&](App& a) { form(a), modal(a), menu(a); }, R(U'z'),
       [](App& a) { return a.form && a.form->value == "z" && a.modal && a.menu; }},
      // A question over a menu: Right moves its focus, the menu stays as it was.
      {"question before menu", [&](App& a) { modal(a), menu(a); }, K(display::kKeyRight),
       [](App& a) { return a.modal->focus == 1 && a.menu->cur == 0; }},
      // A menu over the help: Down moves the menu.
      {"menu before help", [&](App& a) { menu(a), a.help = true; }, K(display::kKeyDown),
       [](App& a) { return a.menu->cur == 1 && a.help; }},
      // The help closes on "Q" with Shift, as on "q", and on F1.
      {"help Q", [](App& a) { a.help = true; }, R(U'Q', display::kModShift),
       [](App& a) { return !a.help; }},
      {"help F1", [](App& a) { a.help = true; }, K(display::KeyF(1)),
       [](App& a) { return !a.help; }},
      // Other keys do nothing while the help shows: F10 asks nothing.
      {"help F10", [](App& a) { a.help = true; }, K(display::KeyF(10)),
       [](App& a) { return a.help && !a.modal; }},
      // The detail screen: only the lower-case "v" toggles the raw view.
      {"detail v", [](App& a) { a.scr = scrDetail, a.detail = "nas"; }, R(U'v'),
       [](App& a) { return a.raw; }},
      {"detail V", [](App& a) { a.scr = scrDetail, a.detail = "nas"; }, R(U'V', display::kModShift),
       [](App& a) { return !a.raw && a.scr == scrDetail; }},
      {"detail Esc", [](App& a) { a.scr = scrDetail, a.detail = "nas"; }, K(display::kKeyEscape),
       [](App& a) { return a.scr == scrMain; }},
      // The main screen otherwise.
      {"main", [](App&) {}, K(display::KeyF(10)), [](App& a) { return a.modal != nullptr; }},
  };
  for (const Case& c : cases) {
    UI ui;
    c.open(*ui.a);
    ui.a->strip = "old";
    ui.Key(c.key);
    EXPECT_TRUE(c.took(*ui.a)) << c.name;
    EXPECT_EQ(ui.a->strip, "") << c.name;
  }
}

TEST(Menu, UpAndDownSkipDisabledEntriesAndWrap) {
  UI ui;
  auto open = [&](std::vector<bool> can, int cur) {
    ui.a->menu = std::make_shared<Menu>();
    for (bool c : can) ui.a->menu->items.push_back({"e", c, nullptr});
    ui.a->menu->cur = cur;
  };
  open({true, false, true, false}, 0);
  ui.Key(K(display::kKeyDown));
  EXPECT_EQ(ui.a->menu->cur, 2);
  ui.Key(K(display::kKeyDown));
  EXPECT_EQ(ui.a->menu->cur, 0);
  ui.Key(K(display::kKeyUp));
  EXPECT_EQ(ui.a->menu->cur, 2);
  // The only enabled entry keeps the cursor.
  open({false, true, false}, 1);
  ui.Key(K(display::kKeyUp));
  EXPECT_EQ(ui.a->menu->cur, 1);
  ui.Key(K(display::kKeyDown));
  EXPECT_EQ(ui.a->menu->cur, 1);
}

TEST(Menu, EnterRunsAnEnabledEntryAfterClosingAndNothingOnADisabledOne) {
  UI ui;
  bool ran = false;
  bool closed_first = false;
  ui.a->menu = std::make_shared<Menu>();
  ui.a->menu->items = {{"off", false, [&] { ran = true; }}, {"on", true, [&] {
                                                               ran = true;
                                                               closed_first = ui.a->menu == nullptr;
                                                             }}};
  ui.Key(K(display::kKeyEnter));
  EXPECT_FALSE(ran);
  ASSERT_NE(ui.a->menu, nullptr);
  ui.Key(K(display::kKeyDown));
  ui.Key(K(display::kKeyEnter));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(closed_first);
  // A menu without entries ignores Enter; Escape closes it.
  ui.a->menu = std::make_shared<Menu>();
  ui.Key(K(display::kKeyEnter));
  EXPECT_NE(ui.a->menu, nullptr);
  ui.Key(K(display::kKeyEscape));
  EXPECT_EQ(ui.a->menu, nullptr);
}

// The row of the box's top border: the first row, from the top, with "┌" at column x.
int topAt(const UI& ui, int x) {
  for (int y = 0; y < ui.s->Height(); ++y) {
    if (ui.s->GetContent(x, y).text == "┌") return y;
  }
  return -1;
}

TEST(Menu, BesideTheCursorLiftedAboveTheKeyBarOrCentredWithoutACursorRow) {
  // Enough devices that the last one sits near the bottom of a 24-row screen.
  ipc::Snapshot s = Sample();
  for (int i = 0; i < 6; ++i) {
    screen::Device d;
    d.name = "box" + std::to_string(i);
    d.online = true;
    s.model.devices.push_back(d);
  }
  UI ui(s);
  ui.a->treeCur = "box5";
  ui.a->Draw(*ui.s);
  ASSERT_GE(ui.a->curY, 0);
  ui.Key(K(display::KeyF(10), display::kModShift));
  ASSERT_NE(ui.a->menu, nullptr);
  ASSERT_TRUE(ui.a->menu->beside);
  std::vector<tui::Seg> lines;
  if (!ui.a->menu->note.empty()) lines = {{"", {}}, {"", {}}};
  for (const Item& it : ui.a->menu->items) lines.push_back({it.label, {}});
  const int h = tui::OverlaySize(80, ui.a->menu->title, lines, {}).second;
  const int want = std::min(ui.a->curY, ui.a->bar.y - h - 1);
  EXPECT_LT(want, ui.a->curY);  // it is lifted
  EXPECT_EQ(topAt(ui, ui.a->bar.x), want);
  // Its last row stays two rows above the key bar's row.
  EXPECT_LE(want + h - 1, ui.a->bar.y - 2);

  // A cursor row off screen: centred.
  const auto [ow, oh] = tui::OverlaySize(80, ui.a->menu->title, lines, {});
  (void)oh;
  ui.a->drawMain(*ui.s);
  ui.a->curY = -1;
  ui.a->drawMenu(*ui.s);
  EXPECT_EQ(ui.s->GetContent((80 - ow) / 2, topAt(ui, (80 - ow) / 2)).text, "┌");
  EXPECT_EQ(topAt(ui, ui.a->bar.x), -1);
}

TEST(Modal, PickOverActsOverActAndEscapeOnlyPicks) {
  struct Case {
    std::string name;
    bool pick, acts, act;
    int focus;
    display::Key key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"pick wins", true, true, true, 1, display::kKeyEnter, "pick1"},
      {"acts over act", false, true, true, 1, display::kKeyEnter, "acts1"},
      {"act on the first button", false, false, true, 0, display::kKeyEnter, "act"},
      {"act only closes on a later button", false, false, true, 1, display::kKeyEnter, ""},
      {"acts shorter than the buttons", false, true, false, 2, display::kKeyEnter, ""},
      {"escape picks -1", true, true, true, 0, display::kKeyEscape, "pick-1"},
      {"escape runs no act", false, true, true, 0, display::kKeyEscape, ""},
  };
  for (const Case& c : cases) {
    UI ui;
    std::string got;
    auto m = std::make_shared<Modal>();
    m->buttons = {"A", "B", "C"};
    m->focus = c.focus;
    if (c.pick) m->pick = [&](int i) { got = "pick" + std::to_string(i); };
    if (c.acts) {
      m->acts = {[&] { got = "acts0"; }, [&] { got = "acts1"; }};
    }
    if (c.act) m->act = [&] { got = "act"; };
    ui.a->modal = m;
    ui.Key(K(c.key));
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(ui.a->modal, nullptr) << c.name;
  }
  UI ui;
  ui.a->modal = std::make_shared<Modal>();
  ui.a->modal->buttons = {"A", "B"};
  ui.Keys({K(display::kKeyRight), K(display::kKeyRight)});
  EXPECT_EQ(ui.a->modal->focus, 1);
  ui.Keys({K(display::kKeyLeft), K(display::kKeyLeft)});
  EXPECT_EQ(ui.a->modal->focus, 0);
}

TEST(Form, TypingBackspaceAndEnterUntrimmed) {
  UI ui;
  std::vector<std::string> done;
  ui.a->form = std::make_shared<Form>();
  ui.a->form->title = "Rename — nas";
  ui.a->form->label = "New name";
  ui.a->form->value = "né";
  ui.a->form->done = [&](const std::string& v) { done.push_back(v); };
  ui.Key(K(display::kKeyBackspace2));
  EXPECT_EQ(ui.a->form->value, "n");
  ui.Keys({R(U'A', display::kModShift), R(U'한'), R(U' ')});
  EXPECT_EQ(ui.a->form->value, "nA한 ");
  // The line: the label padded to 10, a blank, the value and "_" padded to 30.
  EXPECT_TRUE(ui.Shows("New name   nA한 _" + std::string(24, ' ')));
  ui.Key(K(display::kKeyBackspace));
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(done, ElementsAre("nA한"));
  EXPECT_EQ(ui.a->form, nullptr);

  // Enter on an empty value still reports it; Escape reports nothing.
  ui.a->form = std::make_shared<Form>();
  ui.a->form->done = [&](const std::string& v) { done.push_back(v); };
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(done, ElementsAre("nA한", ""));
  ui.a->form = std::make_shared<Form>();
  ui.a->form->done = [&](const std::string& v) { done.push_back(v); };
  ui.Key(K(display::kKeyEscape));
  EXPECT_EQ(done.size(), 2u);
}

TEST(KeyBar, GreyedWhileBoxedAndViewEditAlwaysOffWithoutPanes) {
  UI ui;
  for (const tui::Key& k : ui.a->filesKeys(true)) EXPECT_TRUE(k.Off) << k.Key;
  const std::vector<tui::Key> keys = ui.a->filesKeys(false);
  ASSERT_EQ(keys.size(), 8u);
  std::vector<std::string> names;
  for (const tui::Key& k : keys) names.push_back(k.Key + " " + k.Label);
  EXPECT_THAT(names, ElementsAre("F3 View", "F4 Edit", "F5 Copy", "F6 Move", "F7 Folder",
                                 "F8 Delete", "F9 Config", "F10 Quit"));
  EXPECT_TRUE(keys[1].Off);
  EXPECT_FALSE(keys[6].Off);
  EXPECT_FALSE(keys[7].Off);
  EXPECT_EQ(keys[0].Drop, 1);
  EXPECT_EQ(keys[1].Drop, 1);
  EXPECT_EQ(keys[2].Drop, 0);
  // Drawn boxed: the key bar's F9 is in the switched-off style while a menu is open.
  auto f9_style = [&] {
    for (int x = ui.a->bar.x; x < 80; ++x) {
      if (ui.s->GetContent(x, ui.a->bar.y).text == "F" &&
          ui.s->GetContent(x + 1, ui.a->bar.y).text == "9") {
        return ui.s->GetContent(x, ui.a->bar.y).style;
      }
    }
    return display::Style{};
  };
  EXPECT_NE(f9_style(), ui.a->st.KeyOff);
  ui.a->menu = std::make_shared<Menu>();
  ui.a->Draw(*ui.s);
  EXPECT_EQ(f9_style().fg, ui.a->st.KeyOff.fg);
}

}  // namespace
}  // namespace vantrel::vpntui
