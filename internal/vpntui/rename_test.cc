#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/tui/tui_testing.h"
#include "internal/vpntui/work_testing.h"

namespace vantrel::vpntui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vpntui_testing::E;
using vpntui_testing::K;
using vpntui_testing::R;
using vpntui_testing::Work;

// The field's cells from column 0 as text, with the reverse-video ones in [brackets].
std::string Cells(const field& f, int w) {
  auto s = tui::tui_testing::MemoryScreen(w + 2, 1);
  display::Style base;
  f.draw(*s, 0, 0, w, base);
  std::string out;
  bool in = false;
  for (int x = 0; x < w + 2; ++x) {
    auto [text, style, width] = s->GetContent(x, 0);
    const bool rev = (style.attrs & ansi::kReverse) != 0;
    if (rev != in) out += rev ? "[" : "]";
    in = rev;
    out += text.empty() ? "" : text;
  }
  if (in) out += "]";
  return out;
}

TEST(Field, TheSelectionAndTheEditingKeys) {
  auto fresh = [](const std::string& text, int sel) { return field::Of(text, sel, sel, true); };
  const struct {
    std::string name;
    field f;
    std::vector<display::KeyEvent> keys;
    std::string text;
    int pos;
    bool fresh;
  } cases[] = {
      {"type over", fresh("report.txt", 6), {R('x')}, "x.txt", 1, false},
      {"backspace", fresh("report.txt", 6), {K(display::kKeyBackspace)}, ".txt", 0, false},
      {"delete", fresh("report.txt", 6), {K(display::kKeyDelete)}, ".txt", 0, false},
      {"home", fresh("report.txt", 6), {K(display::kKeyHome)}, "report.txt", 0, false},
      {"end", fresh("report.txt", 6), {K(display::kKeyEnd)}, "report.txt", 10, false},
      {"left", fresh("report.txt", 6), {K(display::kKeyLeft)}, "report.txt", 5, false},
      {"right", fresh("report.txt", 6), {K(display::kKeyRight)}, "report.txt", 7, false},
      {"other keys", fresh("ab", 2), {K(display::KeyF(4)), K(display::kKeyUp)}, "ab", 2, true},
      {"edit inside",
       fresh("abc", 3),
       {K(display::kKeyHome), K(display::kKeyDelete), R(U'ü'), K(display::kKeyEnd),
        K(display::kKeyBackspace2), K(display::kKeyRight)},
       "üb",
       2,
       false},
      {"bounds", field::Of("a", 0, 0, false), {K(display::kKeyLeft), K(display::kKeyBackspace)}, "a", 0,
       false},
  };
  for (const auto& c : cases) {
    field f = c.f;
    for (const display::KeyEvent& ev : c.keys) f.key(ev);
    EXPECT_EQ(f.text(), c.text) << c.name;
    EXPECT_EQ(f.pos, c.pos) << c.name;
    EXPECT_EQ(f.fresh, c.fresh) << c.name;
  }
}

TEST(Field, DrawsTheSelectionOrTheCaretAndScrollsToKeepIt) {
  EXPECT_EQ(Cells(field::Of("report.txt", 6, 6, true), 12), "[report].txt    ");
  EXPECT_EQ(Cells(field::Of("abc", 3, 0, false), 6), "abc[ ]    ");
  EXPECT_EQ(Cells(field::Of("abc", 1, 0, false), 6), "a[b]c     ");
  EXPECT_EQ(Cells(field::Of("abc", -1, 0, false), 6), "abc     ") << "no caret";
  // A long name scrolls so that the caret's cell is the last one.
  EXPECT_EQ(Cells(field::Of("abcdefghij", 10, 0, false), 5), "ghij[ ]  ");
  EXPECT_EQ(Cells(field::Of("abcdefghij", 2, 0, false), 5), "ab[c]de  ");
  // A wide character that would cross the right edge is not drawn.
  EXPECT_EQ(Cells(field::Of("ab漢", 0, 0, false), 3), "[a]b   ");
}

TEST(Rename, OpensWithTheStemSelected) {
  const struct {
    localfs::Entry e;
    std::string selected;
  } cases[] = {
      {E("report.txt"), "report"},     {E("archive.tar.gz"), "archive.tar"},
      {E("notes.old", true), "notes.old"}, {E(".profile"), ".profile"},
      {E("README"), "README"},          {E("naïve.md"), "naïve"},
  };
  for (auto c : cases) {
    Work ui;
    c.e.hidden = false;  // shown, as on a device that does not hide dot files
    ui.files->Dir("local", "/home/me", {c.e});
    ui.a->listAt(ui.a->fp, "/home/me", "", "");
    ui.a->hide = false;
    ui.At(c.e.name);
    ui.Key(K(display::KeyF(2)));
    ASSERT_NE(ui.a->ren, nullptr) << c.e.name;
    const field& f = *ui.a->ren;
    EXPECT_TRUE(f.fresh);
    EXPECT_EQ(f.text().substr(0, c.selected.size()), c.selected);
    EXPECT_EQ(static_cast<size_t>(f.sel), base::text::RuneCount(c.selected)) << c.e.name;
    EXPECT_EQ(f.pos, f.sel);
  }
}

TEST(Rename, CommitsTrimmedAndLandsOnTheNewName) {
  Work ui;
  // F2 on the up row: nothing.
  ui.a->fp->cur = 0;
  ui.Key(K(display::KeyF(2)));
  EXPECT_EQ(ui.a->ren, nullptr);
  // Unchanged, or only blanks: closed without a request.
  for (const std::u32string& typed : {std::u32string(U"a.txt"), std::u32string(U"   ")}) {
    ui.At("a.txt");
    ui.Key(K(display::KeyF(16)));
    ASSERT_NE(ui.a->ren, nullptr);
    ui.a->ren->val = typed;
    ui.files->calls.clear();
    ui.Key(K(display::kKeyEnter));
    EXPECT_EQ(ui.a->ren, nullptr);
    EXPECT_TRUE(ui.files->calls.empty());
  }
  // The field is drawn over the cursor row.
  ui.At("report.txt");
  ui.Key(K(display::KeyF(6), display::kModShift));
  ASSERT_NE(ui.a->ren, nullptr);
  ui.Keys({R('z'), R('z')});
  EXPECT_THAT(ui.Rows(), HasSubstr("zz.txt"));
  // A refusal keeps the field open with the text as typed; then the name lands.
  ui.files->rename = [](const std::string&, const std::string& name) -> base::Result<std::string> {
    if (name == "zz.txt") return base::Fail(base::NewError("zz.txt 이(가) 이미 있습니다"));
    return name;
  };
  ui.Key(K(display::kKeyEnter));
  ASSERT_NE(ui.a->ren, nullptr);
  EXPECT_EQ(ui.a->strip,
            "The daemon did not take it: Could not reach that device: zz.txt 이(가) 이미 있습니다");
  EXPECT_EQ(ui.a->ren->text(), "zz.txt");
  ui.Keys({K(display::kKeyHome), R(' '), R('a'), K(display::kKeyEnd), R(' ')});
  ui.files->Dir("local", "/home/me", {E("a.txt"), E("azz.txt"), E("b.txt"), E("c.txt")});
  ui.files->calls.clear();
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->ren, nullptr);
  EXPECT_THAT(ui.files->calls,
              ElementsAre("rename local /home/me/report.txt azz.txt", "list local /home/me"));
  EXPECT_EQ(ui.a->fp->entry()->name, "azz.txt");
}

TEST(Rename, ALateSuccessDoesNotCloseAnotherRename) {
  Work ui;
  std::vector<std::function<void()>> held;
  ui.a->async = [&](std::function<void()> f) { held.push_back(std::move(f)); };
  ui.files->rename = [](const std::string&, const std::string& name) -> base::Result<std::string> {
    return name;
  };
  ui.At("a.txt");
  ui.Key(K(display::KeyF(2)));
  ui.Keys({R('b'), K(display::kKeyEnter)});
  ASSERT_NE(ui.a->ren, nullptr) << "open while the request runs";
  ui.Key(K(display::kKeyEscape));
  ui.At("report.txt");
  ui.Key(K(display::KeyF(2)));
  std::shared_ptr<Renaming> second = ui.a->ren;
  ASSERT_EQ(held.size(), 1u);
  held[0]();
  EXPECT_EQ(ui.a->ren, second);
}

}  // namespace
}  // namespace vantrel::vpntui
