#include "term/vt/emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/text.h"
#include "term/ansi/width.h"
#include "term/vt/drain_testing.h"

namespace vantrel::vt {
namespace {

std::string Row(const Emulator& e, int y) {
  std::string out;
  for (int x = 0; x < e.Width(); ++x) {
    const Cell* c = e.CellAt(x, y);
    out += c->IsPlaceholder() ? "_" : std::string(c->content());
  }
  return out;
}

void Feed(Emulator& e, std::string_view s) { ASSERT_TRUE(e.WriteString(s).has_value()); }

using vt_testing::Drain;

TEST(Emulator, NewEmulatorState) {
  Emulator e(80, 24);
  EXPECT_EQ(e.TabStops(), (std::vector<int>{0, 8, 16, 24, 32, 40, 48, 56, 64, 72}));
  EXPECT_FALSE(e.IsAltScreen());
  EXPECT_EQ(e.String(), std::string(23, '\n'));
  EXPECT_EQ(e.Bounds(), MakeRect(0, 0, 80, 24));
  EXPECT_TRUE(e.IsModeSet(ansi::DECMode(7)));
  EXPECT_TRUE(e.IsModeSet(ansi::DECMode(25)));
  EXPECT_EQ(e.GetMode(ansi::DECMode(2004)), ansi::ModeReset);
  EXPECT_EQ(e.GetMode(ansi::DECMode(12345)), ansi::ModeNotRecognized);
  EXPECT_FALSE(e.CursorHidden());
}

TEST(Emulator, ReplyWaitsForTheReader) {
  Emulator e(80, 24);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    Feed(e, "\x1b[c");
    written = true;
  });
  std::string got;
  uint8_t buf[4];  // smaller than the answer: the rest comes on later reads
  auto n = e.Read(buf);
  ASSERT_TRUE(n.has_value());
  got.append(reinterpret_cast<char*>(buf), *n);
  // Part of the answer is still in the pipe, so the write cannot have returned.
  EXPECT_FALSE(written.load());
  while (got.size() < 13) {
    n = e.Read(buf);
    ASSERT_TRUE(n.has_value());
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(got, "\x1b[?62;1;6;22c");
}

TEST(Emulator, CloseReleasesAWaitingReplyAndEndsBothDirections) {
  Emulator e(10, 2);
  std::thread writer([&] { Feed(e, "\x1b[cok"); });
  uint8_t one[1];
  ASSERT_TRUE(e.Read(one).has_value());  // the writer now waits inside the answer
  e.Close();
  writer.join();
  EXPECT_EQ(Row(e, 0), "ok        ");  // the rest of that write was still parsed
  auto r = e.Read(one);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kEOF));
  auto w = e.WriteString("more");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(base::Is(w.error(), base::kErrClosedPipe));
  EXPECT_EQ(Row(e, 0), "ok        ");
  e.Close();  // a second close changes nothing
  EXPECT_TRUE(e.Closed());
  // Answers after Close are dropped instead of blocking.
  Emulator f(10, 2);
  f.Close();
  EXPECT_FALSE(f.WriteString("\x1b[c").has_value());
}

TEST(Emulator, OwnerWritesThroughTheInputPipe) {
  Emulator e(10, 2);
  std::thread writer([&] { EXPECT_FALSE(e.InputPipe().Write("key")); });
  std::string got;
  uint8_t buf[8];
  while (got.size() < 3) {
    auto n = e.Read(buf);
    ASSERT_TRUE(n.has_value());
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  writer.join();
  EXPECT_EQ(got, "key");
}

TEST(EmulatorCharsets, DesignationsShiftsAndSingleShifts) {
  struct Case {
    std::string name;
    std::string input;
    std::string row;
  };
  const Case cases[] = {
      {"special graphics in G0", "\x1b(0q\x1b(Bq", "\u2500q"},
      {"whole drawing range", "\x1b(0`jklmnqtuvwx~\x1b(B", "◆┘┐┌└┼─├┤┴┬│·"},
      {"British set", "\x1b(A#a", "£a"},
      {"SO and SI switch between G1 and G0", "\x1b)0\x0eq\x0fq", "─q"},
      {"single shift 2 maps one character", "\x1b*0\x8eqq", "─q"},
      {"single shift 3", "\x1b+A\x8f##", "£#"},
      {"a single shift is used up by any cluster", "\x1b*0\x8e\xc3\xa9q", "éq"},
      {"locking shift of G2 into GL", "\x1b*0\x1bnq\x1b(Bq", "──"},
      {"locking shift of G3 into GL", "\x1b+A\x1bo#", "£"},
      {"GR shifts leave single bytes alone", "\x1b)0\x1b~q", "q"},
      {"ESC N is no single shift here", "\x1b*0\x1bNq", "q"},
      {"a designation with an unknown final is ignored", "\x1b(Zq", "q"},
      {"multi-byte text is never mapped", "\x1b(0\xe2\x82\xac", "€"},
      {"full reset clears the sets",
       "\x1b(0\x1b"
       "cq",
       "q"},
  };
  for (const Case& c : cases) {
    Emulator e(20, 2);
    Feed(e, c.input);
    std::string row = Row(e, 0);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    EXPECT_EQ(row, c.row) << c.name;
  }
}

TEST(EmulatorPrint, PhantomColumnAndWrapFlags) {
  Emulator e(5, 3);
  Feed(e, "abcde");
  EXPECT_EQ(e.CursorPosition(), (Point{4, 0}));
  EXPECT_TRUE(e.AtPhantom());
  EXPECT_FALSE(e.Wrapped(1));
  Feed(e, "f");
  EXPECT_EQ(Row(e, 0), "abcde");
  EXPECT_EQ(Row(e, 1), "f    ");
  EXPECT_TRUE(e.Wrapped(1));
  EXPECT_FALSE(e.AtPhantom());
  EXPECT_EQ(e.CursorPosition(), (Point{1, 1}));
  // A carriage return ends the pending wrap: the next character overwrites column 0.
  Feed(e, "ghij\rX");
  EXPECT_EQ(Row(e, 1), "Xghij");
  // A line feed onto a continuation row starts a new line there; reverse index keeps the
  // pending wrap.
  Feed(e, "\x1bM");
  EXPECT_TRUE(e.Wrapped(1));
  Feed(e, "\n");
  EXPECT_FALSE(e.Wrapped(1));
}

TEST(EmulatorPrint, WideCharacterAtTheLastColumnWraps) {
  Emulator e(5, 2);
  Feed(e, "abcd中");
  EXPECT_EQ(Row(e, 0), "abcd_");
  EXPECT_EQ(Row(e, 1), "中_   ");
  EXPECT_TRUE(e.Wrapped(1));
  EXPECT_EQ(e.CursorPosition(), (Point{2, 1}));
  // A wide character that ends exactly at the edge waits in the phantom column.
  Emulator f(4, 2);
  Feed(f, "ab中");
  EXPECT_EQ(f.CursorPosition(), (Point{2, 0}));
  EXPECT_TRUE(f.AtPhantom());
  Feed(f, "c");
  EXPECT_EQ(Row(f, 1), "c   ");
}

TEST(EmulatorPrint, WithoutAutowrapTheLastColumnIsOverwritten) {
  Emulator e(4, 2);
  Feed(e, "\x1b[?7labcdefg");
  EXPECT_EQ(Row(e, 0), "abcg");
  EXPECT_EQ(Row(e, 1), "    ");
  EXPECT_FALSE(e.AtPhantom());
  EXPECT_EQ(e.CursorPosition(), (Point{3, 0}));
  Feed(e, "\x1b[?7h\r\nxy");
  EXPECT_EQ(Row(e, 1), "xy  ");
}

TEST(EmulatorPrint, GraphemeClustersAndSplitWrites) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::vector<std::string> cells;  // contents of the first cells
  };
  const Case cases[] = {
      {"combining accent joins the letter", {"e\xcc\x81x"}, {"e\xcc\x81", "x"}},
      {"plain ascii prints one cell per byte", {"ab"}, {"a", "b"}},
      {"UTF-8 split over writes", {"\xe2\x82", "\xac"}, {"€", " "}},
      {"a cluster cut by the end of a write prints as it stands",
       {"e", "\xcc\x81"},
       {"e", "\xcc\x81"}},
      {"malformed UTF-8 is a replacement character",
       {"\xc3"
        "A"},
       {"\xef\xbf\xbd", " "}},
      {"a control flushes the pending cluster",
       {"a\x08"
        "b"},
       {"b", " "}},
      {"NUL is swallowed", {std::string("a\0b", 3)}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    Emulator e(6, 1);
    for (const std::string& w : c.writes) Feed(e, w);
    for (size_t i = 0; i < c.cells.size(); ++i) {
      EXPECT_EQ(e.CellAt(static_cast<int>(i), 0)->content(), c.cells[i]) << c.name << " cell " << i;
    }
  }
  Emulator e(6, 1);
  Feed(e, "e\xcc\x81");
  EXPECT_EQ(e.CellAt(0, 0)->width(), 1);
  EXPECT_EQ(e.CursorPosition(), (Point{1, 0}));
}

TEST(EmulatorPrint, LongClustersAndAmbiguousWidth) {
  const std::string family =
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
  Emulator e(6, 2);
  Feed(e, family + "\xf0\x9f\x87\xb0\xf0\x9f\x87\xb7x");
  EXPECT_EQ(e.CellAt(0, 0)->content(), family);
  EXPECT_EQ(e.CellAt(0, 0)->width(), 2);
  EXPECT_TRUE(e.CellAt(1, 0)->IsPlaceholder());
  EXPECT_EQ(e.CellAt(2, 0)->content(), "\xf0\x9f\x87\xb0\xf0\x9f\x87\xb7");  // a flag
  EXPECT_EQ(e.CellAt(2, 0)->width(), 2);
  EXPECT_EQ(e.CellAt(4, 0)->content(), "x");

  // A character followed by a flood of combining marks keeps only the start of its cluster, cut
  // between characters, and what follows prints as usual.
  {
    Emulator f(6, 2);
    std::string flood = "e";
    for (int i = 0; i < 100000; ++i) flood += "\xcc\x81";  // U+0301
    Feed(f, flood + "z");
    const std::string_view kept = f.CellAt(0, 0)->content();
    EXPECT_LE(kept.size(), kMaxClusterBytes);
    EXPECT_TRUE(kept.starts_with("e\xcc\x81"));
    EXPECT_TRUE(base::text::ValidUTF8(kept));
    EXPECT_EQ(f.CellAt(1, 0)->content(), "z");
  }

  // Ambiguous-width characters take two cells while the switch is on.
  const bool was = ansi::AmbiguousWide();
  for (bool wide : {false, true}) {
    ansi::SetAmbiguousWide(wide);
    Emulator a(6, 1);
    Feed(a, "\xce\xb1z");  // alpha
    EXPECT_EQ(a.CellAt(0, 0)->width(), wide ? 2 : 1);
    EXPECT_EQ(a.CellAt(wide ? 2 : 1, 0)->content(), "z");
  }
  ansi::SetAmbiguousWide(was);
}

// Without anybody following the cursor, runs of ASCII go in a row at a time; a CursorPosition
// callback makes the emulator print cell by cell. Both must leave the same screens.
TEST(EmulatorPrint, RowFastPathMatchesCellByCellPrinting) {
  std::string text;
  for (int i = 0; i < 60; ++i) {
    text += std::string(static_cast<size_t>(i * 7 % 23), static_cast<char>('a' + i % 26));
    if (i % 3 == 0) text += "\xe4\xb8\xad";  // wide
    if (i % 4 == 0) text += "e\xcc\x81";     // combining
    if (i % 5 == 0) text += "\r\n";
    if (i % 7 == 0) text += "\x08\x08";
    if (i % 11 == 0) text += "\t";
  }
  Emulator fast(9, 4);
  Emulator slow(9, 4);
  std::vector<Point> moves;
  Callbacks cb;
  cb.CursorPosition = [&](Point, Point p) { moves.push_back(p); };
  slow.SetCallbacks(cb);
  for (size_t at = 0; at < text.size(); at += 13) {
    Feed(fast, text.substr(at, 13));
    Feed(slow, text.substr(at, 13));
  }
  EXPECT_EQ(fast.String(), slow.String());
  EXPECT_EQ(fast.CursorPosition(), slow.CursorPosition());
  EXPECT_EQ(fast.AtPhantom(), slow.AtPhantom());
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(fast.Wrapped(y), slow.Wrapped(y)) << y;
    for (int x = 0; x < 9; ++x) EXPECT_EQ(*fast.CellAt(x, y), *slow.CellAt(x, y)) << x << "," << y;
  }
  const Scrollback* a = fast.GetScrollback();
  const Scrollback* b = slow.GetScrollback();
  ASSERT_EQ(a->Len(), b->Len());
  ASSERT_GT(a->Len(), 10);
  for (int i = 0; i < a->Len(); ++i) {
    EXPECT_TRUE(std::ranges::equal(a->Line(i), b->Line(i))) << i;
    EXPECT_EQ(a->Wrapped(i), b->Wrapped(i)) << i;
  }
  // The follower saw every step of a run.
  moves.clear();
  Feed(slow, "\r\n");
  moves.clear();
  Feed(slow, "abc");
  EXPECT_EQ(moves, (std::vector<Point>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST(EmulatorPrint, TabsLineFeedsAndBackspace) {
  Emulator e(20, 3);
  Feed(e, "a\tb\tc");
  EXPECT_EQ(e.CellAt(8, 0)->content(), "b");
  EXPECT_EQ(e.CellAt(16, 0)->content(), "c");
  Feed(e, "\t\tz");  // no stop left: the last column
  EXPECT_EQ(e.CellAt(19, 0)->content(), "z");
  Feed(e, "\r\n\x08x\x0by\x0cw");
  // FF at the bottom scrolled the screen up one row.
  EXPECT_EQ(Row(e, 0), "x                   ");
  EXPECT_EQ(e.CellAt(1, 1)->content(), "y");
  EXPECT_EQ(e.CellAt(2, 2)->content(), "w");
  EXPECT_EQ(e.CursorPosition(), (Point{3, 2}));
  EXPECT_EQ(e.ScrolledOff(), 1);
  // Line feed with new-line mode also returns the carriage.
  Feed(e, "\x1b[20h\nq");
  EXPECT_EQ(e.CellAt(0, 2)->content(), "q");
  // Index and reverse index by ESC and by their 8-bit forms.
  Emulator f(6, 3);
  Feed(f,
       "a\x1b"
       "Db\x84"
       "c\x1bMd\x8d"
       "e");
  EXPECT_EQ(Row(f, 0), "a   e ");
  EXPECT_EQ(Row(f, 1), " b d  ");
  EXPECT_EQ(Row(f, 2), "  c   ");
  Feed(f, "\r\x1bM");  // reverse index on the top row scrolls down
  EXPECT_EQ(Row(f, 0), "      ");
  EXPECT_EQ(Row(f, 1), "a   e ");
  EXPECT_EQ(Row(f, 2), " b d  ");
}

TEST(EmulatorScrollback, LinesScrollOffIntoABoundedHistory) {
  Emulator e(10, 3);
  std::string text;
  for (int i = 0; i < 10003 + 2; ++i) text += "L" + std::to_string(i) + "\r\n";
  Feed(e, text);
  const Scrollback* sb = e.GetScrollback();
  EXPECT_EQ(sb->Len(), 10000);
  EXPECT_EQ(e.ScrolledOff(), 10003);
  EXPECT_EQ(sb->CellAt(1, 0)->content(), "3");  // L0..L2 evicted
  EXPECT_EQ(sb->Line(9999).size(), 6u);         // "L10002", trailing blanks dropped
  e.ClearScrollback();
  EXPECT_EQ(sb->Len(), 0);
  EXPECT_EQ(e.ScrolledOff(), 10003);
  // The alternate screen's history can be switched off; lines then just vanish.
  e.DisableAltScrollback();
  Feed(e, "\x1b[?1049h");
  EXPECT_EQ(e.ScrolledOff(), 0);
  Feed(e, "a\r\nb\r\nc\r\nd");
  EXPECT_EQ(e.ScrolledOff(), 0);
  EXPECT_EQ(sb->Len(), 0);
}

TEST(EmulatorScrollback, ContinuedRowsKeepTheirWidth) {
  Emulator e(6, 2);
  Feed(e, "ab    cd\r\nx\r\ny\r\n");
  const Scrollback* sb = e.GetScrollback();
  ASSERT_EQ(sb->Len(), 3);
  EXPECT_EQ(sb->Line(0).size(), 6u);  // "ab    " wraps into "cd"
  EXPECT_FALSE(sb->Wrapped(0));
  EXPECT_EQ(sb->Line(1).size(), 2u);
  EXPECT_TRUE(sb->Wrapped(1));
  EXPECT_EQ(sb->Line(2).size(), 1u);
}

TEST(EmulatorModes, AlternateScreenSwitchAndCallbacks) {
  Emulator e(10, 3);
  std::vector<std::string> events;
  Callbacks cb;
  cb.AltScreen = [&](bool on) { events.push_back(on ? "alt on" : "alt off"); };
  cb.CursorVisibility = [&](bool v) { events.push_back(v ? "visible" : "hidden"); };
  cb.EnableMode = [&](ansi::Mode m) { events.push_back("enable " + std::to_string(m.Number())); };
  cb.DisableMode = [&](ansi::Mode m) { events.push_back("disable " + std::to_string(m.Number())); };
  e.SetCallbacks(cb);
  Feed(e, "main\x1b[?1049h");
  EXPECT_TRUE(e.IsAltScreen());
  EXPECT_EQ(e.String(), "\n\n");
  EXPECT_EQ(e.CursorPosition(), (Point{0, 0}));
  Feed(e, "alt\x1b[?1049h");  // already there: only the save and the callback
  Feed(e, "\x1b[?25l\x1b[?1049l");
  EXPECT_FALSE(e.IsAltScreen());
  EXPECT_EQ(e.String(), "main\n\n");
  EXPECT_EQ(e.CursorPosition(), (Point{4, 0}));
  EXPECT_EQ(events,
            (std::vector<std::string>{"alt on", "visible", "enable 1049", "enable 1049", "hidden",
                                      "disable 25", "alt off", "visible", "disable 1049"}));
  // SetAltScreen switches without mode callbacks.
  events.clear();
  e.SetAltScreen(true);
  EXPECT_TRUE(e.IsModeSet(ansi::DECMode(1049)));
  e.SetAltScreen(false);
  EXPECT_FALSE(e.IsModeSet(ansi::DECMode(1047)));
  EXPECT_EQ(events, (std::vector<std::string>{"alt on", "visible", "alt off", "visible"}));
}

TEST(EmulatorModes, PermanentSettingsAreLeftAlone) {
  Emulator e(10, 3);
  std::vector<int> disabled;
  Callbacks cb;
  cb.DisableMode = [&](ansi::Mode m) { disabled.push_back(m.Number()); };
  e.SetCallbacks(cb);
  e.SetMode(ansi::DECMode(2004), ansi::ModePermanentlyReset);
  Feed(e, "\x1b[?2004h\x1b[12345h\x1b[;?;12345l");
  EXPECT_EQ(e.GetMode(ansi::DECMode(2004)), ansi::ModePermanentlyReset);
  EXPECT_EQ(e.GetMode(ansi::ANSIMode(12345)), ansi::ModeReset);
  EXPECT_EQ(e.GetMode(ansi::DECMode(12345)), ansi::ModeNotRecognized);
  EXPECT_EQ(disabled, (std::vector<int>{2004, 12345}));
}

TEST(EmulatorResize, PhantomCursorMovesOnWhenWidened) {
  Emulator e(80, 24);
  Feed(e, std::string(80, 'x'));
  ASSERT_TRUE(e.AtPhantom());
  e.Resize(100, 24);
  EXPECT_EQ(e.CursorPosition(), (Point{80, 0}));
  EXPECT_FALSE(e.AtPhantom());
  EXPECT_EQ(e.TabStops().back(), 96);
  Feed(e, "y");
  EXPECT_EQ(e.CellAt(80, 0)->content(), "y");
}

// A wrap pending behind the last column is resolved against the character the cursor stands on:
// the cursor moves past the whole character where it now ends before the last column, the wrap
// stays pending where it still ends on the last column, and is dropped only where the character
// was cut off. No case lets the next character overwrite the one that was printed.
TEST(EmulatorResize, PendingWrapIsResolvedAgainstTheCharacterUnderTheCursor) {
  struct Case {
    std::string name;
    Point size;  // the emulator's width and height before the resize
    std::string input;
    Point to;  // after it
    Point cursor;
    bool phantom;
    std::vector<std::string> rows;  // after printing Z
  };
  // clang-format off
  const Case cases[] = {
      {"widened past a wide character", {10, 3}, "abcdefgh中", {12, 3}, {10, 0}, false,
       {"abcdefgh中_Z ", "            "}},
      {"height only, after a wide character", {10, 3}, "abcdefgh中", {10, 4}, {8, 0}, true,
       {"abcdefgh中_", "Z         "}},
      {"height only, after a narrow character", {10, 3}, "abcdefghij", {10, 2}, {9, 0}, true,
       {"abcdefghij", "Z         "}},
      {"narrowed so a wide character moves to the next row", {6, 3}, "abcd中", {5, 3}, {2, 1},
       false, {"abcd_", "中_Z  "}},
      {"narrowed so the character ends on the new last column", {10, 3}, "abcdefghij", {5, 3},
       {4, 1}, true, {"abcde", "fghij", "Z    "}},
      {"the alternate screen cut off the character", {10, 3}, "\x1b[?1049habcdefghij", {5, 3},
       {4, 0}, false, {"abcdZ", "     "}},
      {"the alternate screen lost the cursor's row", {10, 3},
       "\x1b[?1049h\r\n\r\nabcdefghij", {10, 2}, {9, 1}, false, {"          ", "         Z"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator e(c.size.x, c.size.y);
    Feed(e, c.input);
    ASSERT_TRUE(e.AtPhantom());
    e.Resize(c.to.x, c.to.y);
    EXPECT_EQ(e.CursorPosition(), c.cursor);
    EXPECT_EQ(e.AtPhantom(), c.phantom);
    Feed(e, "Z");
    for (size_t y = 0; y < c.rows.size(); ++y) {
      EXPECT_EQ(Row(e, static_cast<int>(y)), c.rows[y]) << "row " << y;
    }
  }
}

// A plain resize (the screen behind, or the alternate screen) keeps what fits at the top left; a
// wide character whose second column falls off the new edge no longer fits, and becomes a blank
// rather than a cell hanging over the edge.
TEST(EmulatorResize, PlainResizeBlanksAWideCharacterTheNewEdgeCuts) {
  Emulator e(10, 3);
  Feed(e, "\x1b[?1049habcdefgh中");
  e.Resize(9, 3);
  EXPECT_EQ(Row(e, 0), "abcdefgh ");
  EXPECT_TRUE(e.CellAt(8, 0)->IsBlank());
  e.Resize(10, 3);
  EXPECT_EQ(Row(e, 0), "abcdefgh  ");
}

TEST(EmulatorResize, ShrinkingKeepsTheCursorRow) {
  Emulator e(4, 6);
  Feed(e, "a\r\nb\r\nc\r\nd\r\ne");  // cursor on row 4, one row below it
  e.Resize(4, 3);
  // The row below the cursor goes first, then the top rows leave into the scrollback.
  EXPECT_EQ(e.String(), "c\nd\ne");
  EXPECT_EQ(e.CursorPosition(), (Point{1, 2}));
  EXPECT_EQ(e.GetScrollback()->Len(), 2);
  e.Resize(4, 5);  // growing brings nothing back
  EXPECT_EQ(e.String(), "c\nd\ne\n\n");
}

TEST(EmulatorResize, AlternateScreenResizesTheMainScreenPlainly) {
  Emulator e(4, 4);
  Feed(e, "a\r\nb\r\nc\r\nd\x1b[?1049h");
  e.Resize(3, 2);
  EXPECT_EQ(e.GetScrollback()->Len(), 0);
  Feed(e, "\x1b[?1049l");
  EXPECT_EQ(e.String(), "a\nb");
}

TEST(EmulatorResize, TheOtherScreensCursorComesBackIntoItsGrid) {
  Emulator e(40, 10);
  Feed(e, std::string(9, '\n') + std::string(30, 'x'));
  EXPECT_EQ(e.CursorPosition(), (Point{30, 9}));
  Feed(e, "\x1b[?1047h");
  e.Resize(5, 3);
  Feed(e, "\x1b[?1047l");
  EXPECT_FALSE(e.IsAltScreen());
  EXPECT_EQ(e.CursorPosition(), (Point{4, 2}));
  Feed(e, "\by");  // printing shows where the cursor is
  EXPECT_EQ(e.CellAt(3, 2)->content(), "y");
}

TEST(EmulatorResize, InBandResizeReport) {
  Emulator e(10, 4);
  Drain d(e);
  Feed(e, "\x1b[?2048h");
  e.Resize(20, 5);
  e.Close();
  EXPECT_EQ(d.Got(), "\x1b[48;4;10;0;0t\x1b[48;5;20;0;0t");
}

TEST(EmulatorLog, UnhandledSequencesAreNoted) {
  auto sink = std::make_shared<base::MemorySink>();
  Emulator e(10, 3);
  e.SetLogger(std::make_shared<base::Logger>("vt", sink));
  Feed(e,
       "\x05\x1bN\x1b#8\x1b[?1;2:3;$x\x1bP1;2q#0\x1b\\\x1b]99;hi\x07\x1b_apc\x1b\\\x1b^"
       "pm\x1b\\\x1b[?7h");
  std::vector<std::string> lines;
  for (const auto& l : sink->Lines()) {
    if (l.message.starts_with("unhandled")) lines.push_back(l.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "unhandled sequence: ControlCode '\\x05'",
                       "unhandled sequence: ESC \"N\"",
                       "unhandled sequence: ESC \"# 8\"",
                       "unhandled sequence: CSI \"?1;2:3;-1$x\"",
                       "unhandled sequence: DCS \"1;2q\" \"#0\"",
                       "unhandled sequence: OSC \"99;hi\"",
                       "unhandled sequence: APC \"apc\"",
                       "unhandled sequence: PM \"pm\"",
                   }));
  const auto all = sink->Lines();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const auto& l) {
    return l.message == "setting mode ansi.DECMode(7) to 1";
  })) << "mode changes are logged too";
}

TEST(EmulatorHandlers, LaterHandlersGoFirstAndMayPassOn) {
  Emulator e(10, 2);
  std::vector<std::string> seen;
  e.RegisterCsiHandler(ansi::Cmd::Make('?', 0, 'h'), [&](const ansi::Params& p) {
    seen.push_back("mine " + std::to_string(p.Param(0, 0).value));
    return p.Param(0, 0).value == 7;  // take 7, pass the rest on
  });
  Feed(e, "\x1b[?7l\x1b[?7h\x1b[?25h");
  EXPECT_EQ(seen, (std::vector<std::string>{"mine 7", "mine 25"}));
  EXPECT_FALSE(e.IsModeSet(ansi::DECMode(7)));  // the default never saw the 7
  e.RegisterApcHandler([&](std::string_view d) {
    seen.emplace_back(d);
    return true;
  });
  e.RegisterOscHandler(99, [&](std::string_view d) {
    seen.emplace_back(d);
    return true;
  });
  e.RegisterEscHandler(ansi::Cmd::Make(0, 0, 'N'), [&] {
    seen.emplace_back("esc N");
    return true;
  });
  Feed(e, "\x1b_x\x1b\\\x1b]99;y\x07\x1bN");
  EXPECT_EQ(seen.back(), "esc N");
  EXPECT_EQ(seen[seen.size() - 2], "99;y");
  EXPECT_EQ(seen[seen.size() - 3], "x");
}

TEST(EmulatorReset, FullResetRestoresModesAndScreens) {
  Emulator e(10, 3);
  std::vector<std::string> events;
  Callbacks cb;
  cb.AltScreen = [&](bool on) { events.push_back(on ? "alt on" : "alt off"); };
  e.SetCallbacks(cb);
  Feed(e, "hi\r\n\r\n\r\n\x1b[?7l\x1b[?1049h\x1b(0");
  Feed(e,
       "\x1b"
       "c");
  EXPECT_FALSE(e.IsAltScreen());
  EXPECT_TRUE(e.IsModeSet(ansi::DECMode(7)));
  EXPECT_EQ(e.String(), "\n\n");
  EXPECT_EQ(e.CursorPosition(), (Point{0, 0}));
  EXPECT_EQ(e.GetScrollback()->Len(), 1);  // history survives
  EXPECT_EQ(events, (std::vector<std::string>{"alt on", "alt off"}));
}

}  // namespace
}  // namespace vantrel::vt
