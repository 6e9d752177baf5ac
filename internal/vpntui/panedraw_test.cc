#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "base/golden_test.h"
#include "internal/vpntui/app.h"
#include "internal/vpntui/vpntui_testing.h"

namespace vantrel::vpntui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vpntui_testing::E;
using vpntui_testing::FakeFiles;
using vpntui_testing::K;
using vpntui_testing::R;
using vpntui_testing::Sample;
using vpntui_testing::UI;

// Unix seconds of a local wall time.
int64_t Local(int y, int mo, int d, int h, int mi) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t));
}

base::Time At(int64_t unix) { return base::Time(std::chrono::seconds(unix)); }

TEST(Columns, WidthsByPaneWidth) {
  struct Case {
    int w;
    columns want;
  };
  const std::vector<Case> cases = {
      {80, {80, 40, 7, 8, 11, 3, 3, 4}},
      {60, {60, 26, 7, 8, 11, 1, 1, 2}},
      {44, {44, 10, 7, 8, 11, 1, 1, 2}},
      {43, {43, 22, 7, 8, 0, 1, 1, 0}},
      {40, {40, 19, 7, 8, 0, 1, 1, 0}},
      {10, {10, 4, 7, 8, 0, 1, 1, 0}},
  };
  auto same = [](const columns& a, const columns& b) {
    return a.w == b.w && a.name == b.name && a.ext == b.ext && a.size == b.size &&
           a.date == b.date && a.g1 == b.g1 && a.g2 == b.g2 && a.g3 == b.g3;
  };
  for (const Case& c : cases) {
    const columns got = columnsFor(c.w);
    EXPECT_TRUE(same(got, c.want)) << c.w << ": name " << got.name << " gaps " << got.g1 << " "
                                   << got.g2 << " " << got.g3;
  }
  // Two panes under 120 columns: name, one blank, size.
  UI ui(Sample(), 100, 24, true);
  ASSERT_TRUE(ui.a->cols2);
  EXPECT_TRUE(same(ui.a->columnsAt(34), {34, 21, 0, 8, 0, 0, 1, 0}));
  EXPECT_TRUE(same(ui.a->columnsAt(12), {12, 4, 0, 8, 0, 0, 1, 0}));
  // Sizes stand right; the line is padded to the width and never cut.
  const columns c = columnsFor(40);
  EXPECT_EQ(c.line("✓", "name", "txt", "12K", ""), " ✓ name                txt          12K ");
  const columns tiny = ui.a->columnsAt(12);
  EXPECT_EQ(tiny.line("", "a-long-name", "", "1023B", ""), "   a-lo    1023B");
}

TEST(Formats, SizesDatesAndTails) {
  struct Size {
    int64_t n;
    std::string want;
  };
  for (const Size& c : std::vector<Size>{{0, "0B"},
                                         {1023, "1023B"},
                                         {1024, "1K"},
                                         {1536, "2K"},
                                         {2560, "2K"},
                                         {1048575, "1024K"},
                                         {1048576, "1M"},
                                         {5 * (int64_t{1} << 50), "5120T"}}) {
    EXPECT_EQ(human(c.n), c.want) << c.n;
  }
  const base::Time now = At(Local(2026, 6, 15, 12, 0));
  struct Stamp {
    int64_t at;
    std::string want;
  };
  for (const Stamp& c : std::vector<Stamp>{{0, ""},
                                           {-5, ""},
                                           {Local(2026, 3, 7, 14, 5), "03-07 14:05"},
                                           {Local(2026, 1, 1, 0, 0), "01-01 00:00"},
                                           {Local(2025, 12, 31, 23, 59), "2025-12-31"},
                                           {Local(2024, 11, 30, 9, 0), "2024-11-30"}}) {
    EXPECT_EQ(stamp(c.at, now), c.want) << c.at;
  }
  EXPECT_EQ(tail("/home/me/docs", 6), "e/docs");
  EXPECT_EQ(tail("/사진/폴더", 5), "/폴더");
  EXPECT_EQ(tail("abc", 0), "");
  struct K {
    int64_t b;
    std::string want;
  };
  for (const K& c : std::vector<K>{{0, "0 k"},
                                   {511, "0 k"},
                                   {512, "1 k"},
                                   {1048575, "1024 k"},
                                   {1048576, "1.0 M"},
                                   {1572864, "1.5 M"}}) {
    EXPECT_EQ(kfmt(c.b), c.want) << c.b;
  }
}

// One pane on the nas at /srv/media, with a fixed clock.
struct Drawn : UI {
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  Drawn(int w, int h, bool two, std::vector<localfs::Entry> entries,
        const std::string& path = "/srv/media")
      : UI(Sample(), w, h, two) {
    a->now = [] { return At(Local(2026, 6, 15, 12, 0)); };
    files->answers["local"] = localfs::Places{};
    files->Dir("local", "/", {});
    files->Dir("dev-nas", path, std::move(entries));
    a->files = files;
    Serve(Sample());
    a->openPlace("nas", path);
    a->Draw(*s);
  }
};

TEST(PaneDraw, RowsNamesAndMarks) {
  const std::vector<localfs::Entry> entries = {
      E("archive.tar.gz", false, 1048575, Local(2026, 3, 7, 14, 5)),
      E("trail.", false, 10, Local(2024, 11, 30, 9, 0)), E(".hidden"), E("dir", true, 4096, 0)};
  // Wide: name and extension apart, folders with "/" and no size.
  Drawn wide(80, 24, false, entries);
  EXPECT_EQ(wide.Cols(3, 31, 49), "   ↑Name           Ext         Size  Date        ");
  EXPECT_EQ(wide.Cols(4, 31, 49), "   [..]                                          ");
  EXPECT_EQ(wide.Cols(5, 31, 49), "   dir/                                          ");
  EXPECT_EQ(wide.Cols(6, 31, 49), "   archive.tar     gz         1024K  03-07 14:05 ");
  EXPECT_EQ(wide.Cols(7, 31, 49), "   trail.                       10B  2024-11-30  ");
  EXPECT_FALSE(wide.Shows(".hidden"));
  EXPECT_EQ(wide.Cols(18, 31, 49), " 0 k / 1.0 M in 0 / 2 file(s), 0 / 1 dir(s)      ");
  // Marked: a tick, and the count at the header's right end.
  wide.a->focus = onFiles;
  wide.Keys({K(display::kKeyDown), K(display::kKeyDown), R(U' '), K(display::kKeyDown), R(U' ')});
  EXPECT_EQ(wide.Cols(6, 31, 6), " ✓ arc");
  EXPECT_EQ(wide.Cols(1, 31, 49), " ◉ nas › /srv/media                   2 selected ");
  EXPECT_EQ(wide.Cols(18, 31, 49), " 1.0 M / 1.0 M in 2 / 2 file(s), 0 / 1 dir(s)    ");

  // Compact (two panes under 120 columns): the whole name and no date.
  Drawn compact(100, 24, true, entries);
  compact.a->focus = onFiles;
  compact.Key(K(display::kKeyTab));
  compact.a->openPlace("nas", "/srv/media");
  compact.a->Draw(*compact.s);
  EXPECT_THAT(compact.Rows(), HasSubstr("   archive.tar.gz           1024K │"));
  EXPECT_THAT(compact.Rows(), ::testing::Not(HasSubstr("03-07")));
}

TEST(PaneDraw, CursorBandAndFocus) {
  Drawn ui(80, 24, false, {E("a"), E("b"), E("c")});
  const display::Color sel = ui.a->st.Sel.bg;
  const display::Color band = ui.a->st.Label.bg;
  // The tree has the focus: no cursor row, no band.
  ui.a->focus = onTree;
  ui.a->Draw(*ui.s);
  EXPECT_NE(ui.s->GetContent(40, 4).style.bg, sel);
  EXPECT_NE(ui.s->GetContent(40, 1).style.bg, band);
  ui.a->focus = onFiles;
  ui.a->fp->cur = 9;  // beyond a shorter listing: pulled back to the last row
  ui.a->Draw(*ui.s);
  EXPECT_EQ(ui.a->fp->cur, 3);
  EXPECT_EQ(ui.s->GetContent(40, 7).style.bg, sel);
  EXPECT_NE(ui.s->GetContent(40, 6).style.bg, sel);
  EXPECT_EQ(ui.s->GetContent(40, 1).style.bg, band);
  EXPECT_EQ(ui.s->GetContent(40, 0).text, "▀");
  EXPECT_EQ(ui.s->GetContent(30, 2).text, "┼");
  // A pane narrower than 4 columns stays blank (the panes' own helper, drawn directly).
  ui.s->Clear();
  ui.a->drawFiles(*ui.s, *ui.a->fp, 0, 3, 20);
  EXPECT_EQ(ui.Cols(1, 0, 3) + ui.Cols(4, 0, 3), "      ");
}

TEST(PaneDraw, LongPathsAndDevicesThatLeft) {
  const std::string deep = "/srv/media/a-rather-long-folder-name/and-one-more-below-it/deepest";
  Drawn ui(60, 20, false, {E("x")}, deep);
  // The header keeps its left part and shows the end of the path that fits.
  EXPECT_EQ(ui.Cols(1, 31, 29), " ◉ nas › …e-below-it/deepest ");
  // The command line: host, the end of the path, the prompt.
  EXPECT_EQ(ui.Cols(15, 31, 29), " nas:…ore-below-it/deepest>  ");
  // The nas leaves the account: its pane shows the pick text.
  ipc::Snapshot s = Sample();
  s.model.devices.erase(s.model.devices.begin() + 1);
  ui.Serve(s);
  EXPECT_THAT(ui.Rows(), HasSubstr("Pick a device on the left"));
  EXPECT_THAT(ui.Rows(), ::testing::Not(HasSubstr("deepest")));
}

TEST(PaneDraw, TwoPanesMatchTheirGolden) {
  Drawn ui(120, 24, true,
           {E("photos", true, 0, Local(2026, 2, 1, 8, 30)), E("notes.md", false, 2048, Local(2023, 5, 4, 0, 0)),
            E("x\x1b[2J\a.txt", false, 7, Local(2026, 6, 1, 23, 59))});
  ui.a->focus = onFiles;
  ui.Keys({K(display::kKeyDown), K(display::kKeyDown), K(display::kKeyDown), R(U' ')});
  base::ExpectGoldenFile(VPNTUI_TESTDATA, "panes_120x24.txt", ui.Rows());
  // Control characters in names are drawn as U+FFFD and nothing else moves.
  EXPECT_THAT(ui.Rows(), HasSubstr("x\uFFFD[2J\uFFFD"));
}

TEST(CommandLine, WhatCountsAsAPath) {
  struct Case {
    std::string v;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"cd /tmp", true},
                                         {"CD\tdocs", true},
                                         {"cd", false},
                                         {"cdx /a", false},
                                         {"/etc", true},
                                         {"~", true},
                                         {"~/x", true},
                                         {"\\\\nas\\x", true},
                                         {"\\x", false},
                                         {".", true},
                                         {"..", true},
                                         {"./a", true},
                                         {"..\\a", true},
                                         {".a", false},
                                         {"C:", true},
                                         {"c:\\", true},
                                         {"C:/", true},
                                         {"C:x", false},
                                         {"C:\\x", false},
                                         {"1:", false},
                                         {"Documents", false}}) {
    EXPECT_EQ(looksPath(c.v), c.want) << c.v;
  }
}

TEST(CommandLine, MovesThePaneByPath) {
  ipc::Snapshot snap = Sample();
  snap.model.devices[1].device_type = "windows";  // nas
  snap.model.devices[3].device_type = "linux";    // pi
  UI ui(snap, 100, 30);
  auto files = std::make_shared<FakeFiles>();
  files->answers["local"] = localfs::Places{};
  files->answers["local"]->home = "/home/me";
  files->Dir("local", "/home/me", {E("docs", true)});
  files->Dir("local", "/home/me/docs", {});
  files->Dir("local", "/tmp", {});
  files->Dir("local", "/home", {});
  files->Dir("dev-nas", "D:\\sub\\x", {});
  files->answers["dev-pi"] = localfs::Places{};
  files->Dir("dev-pi", "/sub/x", {});
  ui.a->files = files;
  ui.Serve(snap);
  ui.a->focus = onFiles;
  auto type = [&](const std::string& line) {
    ui.a->strip.clear();
    files->calls.clear();
    for (char ch : line) ui.Key(R(static_cast<unsigned char>(ch)));
    ui.Key(K(display::kKeyEnter));
  };
  struct Case {
    std::string line;
    std::string call;   // the last file call; "" for none
    std::string strip;  // what the status line says
  };
  const std::string no_shell = "No shell here — this line only moves to a path";
  const std::vector<Case> cases = {
      {"docs", "", no_shell},
      {"cd", "", no_shell},
      {"cd docs", "list local /home/me/docs", ""},
      {"./docs", "list local /home/me/docs", ""},
      {"CD /tmp", "list local /tmp", ""},
      {"cd   ..", "list local /home", ""},
      {"cd nowhere", "list local /home/me/nowhere", "Could not reach that device: /home/me/nowhere: no such folder"},
      {"~", "list local /home/me", ""},
      {"\\\\NoSuch\\x", "", "No such device: NoSuch"},
      {"\\\\PI\\sub\\x", "list dev-pi /sub/x", ""},
  };
  for (const Case& c : cases) {
    ui.a->openPlace("laptop", "/home/me");
    type(c.line);
    EXPECT_EQ(files->calls.empty() ? "" : files->calls.back(), c.call) << c.line;
    EXPECT_EQ(ui.a->strip, c.strip) << c.line;
    EXPECT_FALSE(ui.a->cmdOn);
  }
  EXPECT_EQ(ui.a->fp->dev, "pi");
  // A Windows device keeps backslashes, forward slashes turned round.
  ui.Key(R(U'\\'));
  for (char ch : std::string("\\nas\\D:/sub/x")) ui.Key(R(static_cast<unsigned char>(ch)));
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->fp->dev, "nas");
  EXPECT_EQ(ui.a->fp->list->path, "D:\\sub\\x");
}

TEST(CommandLine, TildeNeedsThePlacesForLongerForms) {
  UI ui(Sample(), 100, 30);
  auto files = std::make_shared<FakeFiles>();
  files->Dir("local", "/", {});
  ui.a->files = files;
  ui.a->openPlace("laptop", "/");
  ASSERT_TRUE(ui.a->fp->list);
  ui.a->places.clear();
  files->calls.clear();
  ui.a->goByPath("~/x");
  EXPECT_TRUE(files->calls.empty());
  files->answers["local"] = localfs::Places{};
  files->answers["local"]->home = "/h";
  files->Dir("local", "/h", {});
  files->Dir("local", "/h/x", {});
  ui.a->goByPath("~");
  EXPECT_THAT(files->calls, ElementsAre("places local", "list local /h"));
  ui.a->goByPath("~/x");
  EXPECT_EQ(files->calls.back(), "list local /h/x");
}

TEST(CommandLine, KeysWhileTheLineIsOpen) {
  UI ui(Sample(), 100, 30);
  auto files = std::make_shared<FakeFiles>();
  files->answers["local"] = localfs::Places{};
  files->answers["local"]->home = "/home/me";
  files->Dir("local", "/home/me", {});
  ui.a->files = files;
  ui.Serve(Sample());
  // A character typed on the tree opens the line and moves the focus; Space never does.
  ASSERT_EQ(ui.a->focus, onTree);
  ui.Key(R(U' '));
  EXPECT_FALSE(ui.a->cmdOn);
  ui.Key(R(U'L', display::kModShift));
  EXPECT_TRUE(ui.a->cmdOn);
  EXPECT_EQ(ui.a->focus, onFiles);
  ui.Keys({R(U's'), R(U' '), R(U'-')});
  EXPECT_EQ(ui.Cols(25, 31, 30), " laptop:/home/me> Ls -_       ");
  // Function keys pass with the text kept; Backspace on an empty line keeps it open.
  ui.Key(K(display::KeyF(7)));
  EXPECT_TRUE(ui.a->form);
  ui.Key(K(display::kKeyEscape));
  EXPECT_EQ(ui.a->cmd, U"Ls -");
  for (const int n : {1, 24, 25, 64}) {
    EXPECT_FALSE(ui.a->cmdKey(K(display::KeyF(n)))) << "F" << n << " is the main screen's";
    EXPECT_EQ(ui.a->cmd, U"Ls -");
  }
  for (int i = 0; i < 6; ++i) ui.Key(K(display::kKeyBackspace2));
  EXPECT_TRUE(ui.a->cmdOn);
  EXPECT_TRUE(ui.a->cmd.empty());
  // Tab closes it and moves on; Esc closes it and stays.
  ui.Key(R(U'x'));
  ui.Key(K(display::kKeyTab));
  EXPECT_FALSE(ui.a->cmdOn);
  EXPECT_EQ(ui.a->focus, onTree);
  ui.Key(R(U'y'));
  ui.Key(K(display::kKeyEscape));
  EXPECT_FALSE(ui.a->cmdOn);
  EXPECT_EQ(ui.a->focus, onFiles);
  // The prompt stays while the line is closed.
  EXPECT_EQ(ui.Cols(25, 31, 20), " laptop:/home/me>   ");
}

TEST(CountLine, MarkedAndTotal) {
  pane p;
  p.list = localfs::Listing{};
  p.rows = {E("d1", true), E("d2", true), E("a", false, 1000), E("b", false, 1000),
            E("c", false, 1000)};
  p.marks["b"] = true;
  UI ui;
  EXPECT_EQ(ui.a->footOf(p), "1 k / 3 k in 1 / 3 file(s), 0 / 2 dir(s)");
}

TEST(KeyHelp, RowsAndBox) {
  UI one(Sample(), 100, 30, false);
  UI two(Sample(), 100, 30, true);
  EXPECT_EQ(one.a->helpRows().size(), 20u);
  EXPECT_EQ(two.a->helpRows().size(), 21u);
  EXPECT_EQ(two.a->helpRows()[18].key, "Ctrl+B · Alt+B");
  EXPECT_EQ(one.a->helpRows()[0].word, "vpn.help_tab");
  EXPECT_EQ(two.a->helpRows()[9].word, "vpn.help_carry_two");
  two.Key(K(display::kKeyF1));
  EXPECT_TRUE(two.Shows("vantrel file — keys"));
  EXPECT_TRUE(two.Shows("Esc · F1 closes this"));
  EXPECT_TRUE(two.Shows("a b c …                  command line — cd path · \\\\device\\path"));
  // While shown no other key acts; q closes it.
  two.Key(K(display::kKeyTab));
  EXPECT_TRUE(two.a->help);
  two.Key(R(U'q'));
  EXPECT_FALSE(two.a->help);
  EXPECT_FALSE(two.Shows("closes this"));
}

}  // namespace
}  // namespace vantrel::vpntui
