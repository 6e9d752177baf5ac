#include "internal/tui/pwform/pwform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/text.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/tui/text.h"
#include "internal/tui/tui_testing.h"
#include "term/ansi/style.h"

namespace vantrel::pwform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string en(std::string_view key) { return i18n::Text("en", key); }
const T kT = en;

display::KeyEvent key(display::Key k) { return display::KeyEvent{k, 0, display::kModNone, {}}; }
display::KeyEvent rune(char32_t r) {
  return display::KeyEvent{display::kKeyRune, r, display::kModNone, {}};
}

void type(Form& f, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto r = base::text::DecodeRune(text.substr(i));
    f.Key(rune(r.rune), kT);
    i += r.size;
  }
}

// A form with every field filled, focused on stop `at`.
Form filled(int at) {
  Form f;
  f.Current = "old-pass";
  f.New = "new-pass-1";
  f.Again = "new-pass-1";
  f.At = at;
  return f;
}

TEST(PasswordKeys, EachKeyOnEachStop) {
  struct Case {
    std::string name;
    int at;
    display::KeyEvent ev;
    Action want;
    int at_after;
    std::function<void(const Form&)> also;
  };
  auto fieldsKept = [](const Form& f) {
    EXPECT_EQ(f.Current, "old-pass");
    EXPECT_EQ(f.New, "new-pass-1");
    EXPECT_EQ(f.Again, "new-pass-1");
    EXPECT_FALSE(f.EndAll);
  };
  const std::vector<Case> cases = {
      {"Tab moves on", AtCurrent, key(display::kKeyTab), None, AtNew, fieldsKept},
      {"Tab wraps from Cancel", AtCancel, key(display::kKeyTab), None, AtCurrent, fieldsKept},
      {"Down moves on", AtEndAll, key(display::kKeyDown), None, AtChange, fieldsKept},
      {"Up wraps to Cancel", AtCurrent, key(display::kKeyUp), None, AtCancel, fieldsKept},
      {"Backtab goes back", AtAgain, key(display::kKeyBacktab), None, AtNew, fieldsKept},
      {"Left on a field", AtNew, key(display::kKeyLeft), None, AtNew, fieldsKept},
      {"Right on the box", AtEndAll, key(display::kKeyRight), None, AtEndAll, fieldsKept},
      {"Right on Change", AtChange, key(display::kKeyRight), None, AtCancel, fieldsKept},
      {"Left on Cancel", AtCancel, key(display::kKeyLeft), None, AtChange, fieldsKept},
      {"Enter on the current password", AtCurrent, key(display::kKeyEnter), None, AtNew,
       fieldsKept},
      {"Enter on the new password", AtNew, key(display::kKeyEnter), None, AtAgain, fieldsKept},
      {"Enter on the repeated password submits", AtAgain, key(display::kKeyEnter), Submit,
       AtAgain, fieldsKept},
      {"Enter on Change submits", AtChange, key(display::kKeyEnter), Submit, AtChange,
       fieldsKept},
      {"Enter on Cancel", AtCancel, key(display::kKeyEnter), Cancel, AtCancel, fieldsKept},
      {"Esc anywhere", AtNew, key(display::kKeyEscape), Cancel, AtNew, fieldsKept},
      {"Enter on the box flips it", AtEndAll, key(display::kKeyEnter), None, AtEndAll,
       [](const Form& f) { EXPECT_TRUE(f.EndAll); }},
      {"a blank on the box flips it", AtEndAll, rune(U' '), None, AtEndAll,
       [](const Form& f) { EXPECT_TRUE(f.EndAll); }},
      {"another character on the box", AtEndAll, rune(U'x'), None, AtEndAll, fieldsKept},
      {"a character on Change", AtChange, rune(U'x'), None, AtChange, fieldsKept},
      {"a blank on a field is typed", AtCurrent, rune(U' '), None, AtCurrent,
       [](const Form& f) { EXPECT_EQ(f.Current, "old-pass "); }},
      {"a wide character is typed", AtAgain, rune(U'한'), None, AtAgain,
       [](const Form& f) { EXPECT_EQ(f.Again, "new-pass-1한"); }},
      {"Backspace takes a character", AtNew, key(display::kKeyBackspace2), None, AtNew,
       [](const Form& f) { EXPECT_EQ(f.New, "new-pass-"); }},
      {"the other Backspace code", AtCurrent, key(display::kKeyBackspace), None, AtCurrent,
       [](const Form& f) { EXPECT_EQ(f.Current, "old-pas"); }},
      {"Backspace on the box", AtEndAll, key(display::kKeyBackspace2), None, AtEndAll,
       fieldsKept},
      {"another key", AtNew, key(display::KeyF(5)), None, AtNew, fieldsKept},
  };
  for (const Case& c : cases) {
    Form f = filled(c.at);
    EXPECT_EQ(f.Key(c.ev, kT), c.want) << c.name;
    EXPECT_EQ(f.At, c.at_after) << c.name;
    c.also(f);
    EXPECT_EQ(f.Err, "") << c.name;
  }

  // Backspace takes a whole character, not a byte, and does nothing on an empty field.
  Form f;
  type(f, "p한");
  f.Key(key(display::kKeyBackspace2), kT);
  EXPECT_EQ(f.Current, "p");
  f.Key(key(display::kKeyBackspace2), kT);
  f.Key(key(display::kKeyBackspace2), kT);
  EXPECT_EQ(f.Current, "");
}

TEST(PasswordKeys, ABusyFormIgnoresEveryKey) {
  for (int at = 0; at < stops; ++at) {
    for (const display::KeyEvent& ev :
         {key(display::kKeyEscape), key(display::kKeyEnter), key(display::kKeyTab),
          key(display::kKeyBackspace2), key(display::kKeyLeft), rune(U' '), rune(U'a')}) {
      Form f = filled(at);
      f.Busy = true;
      const Form before = f;
      EXPECT_EQ(f.Key(ev, kT), None) << at << " " << ev.Name();
      EXPECT_EQ(f.At, before.At);
      EXPECT_EQ(f.Current, before.Current);
      EXPECT_EQ(f.New, before.New);
      EXPECT_EQ(f.Again, before.Again);
      EXPECT_EQ(f.EndAll, before.EndAll);
      EXPECT_TRUE(f.Busy);
    }
  }
}

TEST(PasswordCheck, TheFourRulesInOrder) {
  struct Case {
    std::string name;
    std::string current, fresh, again;
    bool pass;
    int at;
    std::string err;
    std::string new_after, again_after;
  };
  const std::string shrt = "The new password needs 8 characters or more";
  const std::string differ = "The two new passwords differ";
  const std::vector<Case> cases = {
      {"no current password", "", "short", "other", false, AtCurrent, "", "short", "other"},
      {"seven characters", "old", "1234567", "1234567", false, AtNew, shrt, "", ""},
      {"eight characters", "old", "12345678", "12345678", true, AtChange, "", "12345678",
       "12345678"},
      // Eight code points in 24 bytes; seven in 21 bytes is still short.
      {"eight wide characters", "old", "비밀번호비밀번호", "비밀번호비밀번호", true, AtChange, "",
       "비밀번호비밀번호", "비밀번호비밀번호"},
      {"seven wide characters", "old", "비밀번호비밀번", "비밀번호비밀번", false, AtNew, shrt,
       "", ""},
      {"the two differ", "old", "12345678", "12345679", false, AtAgain, differ, "12345678", ""},
  };
  for (const Case& c : cases) {
    Form f;
    f.Current = c.current;
    f.New = c.fresh;
    f.Again = c.again;
    f.At = AtChange;
    f.Err = "an earlier message";
    EXPECT_EQ(f.Key(key(display::kKeyEnter), kT), c.pass ? Submit : None) << c.name;
    EXPECT_EQ(f.At, c.at) << c.name;
    EXPECT_EQ(f.Err, c.err) << c.name;
    EXPECT_EQ(f.New, c.new_after) << c.name;
    EXPECT_EQ(f.Again, c.again_after) << c.name;
    EXPECT_EQ(f.Current, c.current) << c.name;
  }
}

TEST(PasswordRefused, WordsTheRefusalAndEndsBusy) {
  struct Case {
    std::string name;
    base::Error err;
    std::string msg;
    int at;
    bool current_kept, new_kept;
  };
  const base::Error plain = base::NewError("no daemon is listening");
  const std::vector<Case> cases = {
      {"400", base::MakeError<ipc::OrgRefusal>(400, "too short"),
       "The new password needs 8 characters or more", AtNew, true, false},
      {"403", base::MakeError<ipc::OrgRefusal>(403, "wrong password"),
       "The current password is wrong", AtCurrent, false, true},
      {"404", base::MakeError<ipc::OrgRefusal>(404, "not found"),
       "The server does not know this yet — it works after the server is updated", AtChange, true,
       true},
      {"409", base::MakeError<ipc::OrgRefusal>(409, "google account"),
       "This account signs in with Google — it has no password to change", AtChange, true, true},
      {"500 keeps its own words", base::MakeError<ipc::OrgRefusal>(500, "the server {broke}"),
       "the server {broke}", AtChange, true, true},
      {"a refusal inside a joined error",
       base::Join(plain, base::Errorf("change: %w", base::MakeError<ipc::OrgRefusal>(403, "x"))),
       "The current password is wrong", AtCurrent, false, true},
      {"no refusal", plain, "The daemon did not take it: no daemon is listening", AtChange, true,
       true},
      // The error's text goes in as it is: braces in it are not placeholders.
      {"braces in the error", base::NewError("bad {detail} {x}"),
       "The daemon did not take it: bad {detail} {x}", AtChange, true, true},
  };
  for (const Case& c : cases) {
    Form f = filled(AtChange);
    f.Busy = true;
    f.Refused(c.err, kT);
    EXPECT_FALSE(f.Busy) << c.name;
    EXPECT_EQ(f.Err, c.msg) << c.name;
    EXPECT_EQ(f.At, c.at) << c.name;
    EXPECT_EQ(f.Current, c.current_kept ? "old-pass" : "") << c.name;
    EXPECT_EQ(f.New, c.new_kept ? "new-pass-1" : "") << c.name;
    EXPECT_EQ(f.Again, c.new_kept ? "new-pass-1" : "") << c.name;
  }
  // A lookup whose text names the detail twice gets it twice.
  Form f;
  f.Refused(plain, [](std::string_view) { return std::string("{detail} / {detail}"); });
  EXPECT_EQ(f.Err, "no daemon is listening / no daemon is listening");
}

// The form drawn in a frame on an in-memory screen, read back row by row.
struct Drawn {
  std::unique_ptr<display::Screen> screen;
  std::vector<std::string> rows;
  tui::Styles st = tui::AppStyles();

  explicit Drawn(const Form& form, const T& t = kT) {
    screen = tui::tui_testing::MemoryScreen(100, 40);
    tui::Frame f;
    f.Title = "Change password";
    form.Body(f, st, t);
    f.Draw(*screen, st);
    for (int y = 0; y < screen->Height(); ++y) rows.push_back(tui::tui_testing::Text(*screen, y));
  }
  // The row holding text, and the column where text starts in it.
  std::pair<int, int> Find(std::string_view text) const {
    for (size_t y = 0; y < rows.size(); ++y) {
      const std::string& r = rows[y];
      if (size_t at = r.find(text); at != std::string::npos) {
        return {static_cast<int>(y), tui::Width(r.substr(0, at))};
      }
    }
    return {-1, -1};
  }
  // The field of a labelled row: the 33 columns after the label and its blank.
  std::string Field(std::string_view label, int lw) const {
    auto [y, x] = Find(label);
    if (y < 0) return "";
    return tui::tui_testing::Text(*screen, y, x + lw + 1, fieldWidth - 1);
  }
  display::Style StyleAt(std::string_view text) const {
    auto [y, x] = Find(text);
    return screen->GetContent(x, y).style;
  }
};

std::string bullets(int n) { return tui::tui_testing::Repeat("•", n); }

TEST(PasswordBody, FieldsShowBulletsNeverTheText) {
  const int lw = tui::Width("Current password");
  Form f;
  f.Current = std::string(40, 'q');
  f.Again = "zzzzzzzzzz";
  f.At = AtAgain;
  Drawn unfocused(f);
  // 40 characters unfocused: the last 33; the empty new password shows its dim hint; focused
  // and 10 long: 10 bullets and the caret.
  EXPECT_EQ(unfocused.Field("Current password", lw), bullets(33));
  EXPECT_EQ(unfocused.Field("New password", lw), tui::Pad("8 or more characters", 33));
  EXPECT_EQ(unfocused.StyleAt("8 or more").fg, tui::Token("--fg-dim").Color());
  EXPECT_EQ(unfocused.StyleAt("8 or more").bg, unfocused.st.Field.bg);
  EXPECT_EQ(unfocused.Field("Again", lw), tui::Pad(bullets(10) + "▏", 33));
  EXPECT_EQ(unfocused.StyleAt(bullets(10) + "▏"), unfocused.st.Sel);

  f.At = AtCurrent;
  f.New = "";
  Drawn focused(f);
  EXPECT_EQ(focused.Field("Current password", lw), bullets(32) + "▏");
  EXPECT_EQ(focused.StyleAt(bullets(32)), focused.st.Sel);
  f.At = AtNew;
  Drawn empty_new(f);
  EXPECT_EQ(empty_new.Field("New password", lw), tui::Pad("▏", 33));

  for (const Drawn* d : {&unfocused, &focused, &empty_new}) {
    for (const std::string& row : d->rows) {
      EXPECT_THAT(row, Not(HasSubstr("qqq")));
      EXPECT_THAT(row, Not(HasSubstr("zzz")));
    }
  }
}

TEST(PasswordBody, BoxHintStatusAndButtons) {
  Form f;
  f.EndAll = true;
  f.At = AtChange;
  Drawn d(f);
  auto [box_y, box_x] = d.Find("[x] Sign out everywhere else");
  ASSERT_GE(box_y, 0);
  EXPECT_EQ(d.StyleAt("[x] Sign out"), d.st.Text);
  // The hint, wrapped to the labels' width and 30 more, indented by four blanks, dim.
  const int lw = tui::Width("Current password");
  const auto hint = tui::Wrap(en("phone.password.end_hint"), lw + 30);
  ASSERT_GT(hint.size(), 1u);
  for (size_t i = 0; i < hint.size(); ++i) {
    EXPECT_EQ(d.rows[static_cast<size_t>(box_y) + 1 + i].substr(
                  d.rows[static_cast<size_t>(box_y)].find("[x]"), 4 + hint[i].size()),
              "    " + hint[i]);
  }
  EXPECT_EQ(d.StyleAt(hint[0]), d.st.Dim);

  // Buttons centred: the gap is (lw + 31 - 10 - 10) / 2 blanks after the field rows' start.
  auto [by, bx] = d.Find("[ Change ]");
  auto [label_y, label_x] = d.Find("Current password");
  ASSERT_GE(by, 0);
  EXPECT_EQ(bx - label_x, (lw + 31 - 10 - 10) / 2);
  EXPECT_EQ(d.rows[static_cast<size_t>(by)].find("[ Change ]   [ Cancel ]") != std::string::npos,
            true);
  display::Style bold = d.st.Sel;
  bold.attrs |= ansi::kBold;
  EXPECT_EQ(d.StyleAt("[ Change ]"), bold);
  EXPECT_EQ(d.StyleAt("[ Cancel ]"), d.st.Text);

  // The status row: busy, then a message, then nothing.
  f.Busy = true;
  f.Err = "The two new passwords differ";
  Drawn busy(f);
  EXPECT_GE(busy.Find("Changing…").first, 0);
  EXPECT_EQ(busy.Find("differ").first, -1);
  EXPECT_EQ(busy.StyleAt("Changing…"), busy.st.Dim);
  f.Busy = false;
  Drawn err(f);
  EXPECT_EQ(err.StyleAt("The two new passwords differ"), err.st.Warn);

  // Labels wider than the buttons need: no gap at all, never a negative one.
  Form g;
  Drawn wide(g, [](std::string_view key) {
    if (key == "phone.password.change") return std::string(60, 'C');
    return i18n::Text("en", key);
  });
  auto [wy, wx] = wide.Find("[ CCCC");
  auto [wly, wlx] = wide.Find("Current password");
  EXPECT_EQ(wx, wlx);
}

}  // namespace
}  // namespace vantrel::pwform
