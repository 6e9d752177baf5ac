#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "base/golden_test.h"
#include "internal/vpntui/app.h"
#include "internal/vpntui/vpntui_testing.h"

namespace vantrel::vpntui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vpntui_testing::K;
using vpntui_testing::R;
using vpntui_testing::Sample;
using vpntui_testing::UI;

const std::filesystem::path kGolden = VPNTUI_TESTDATA;

TEST(Layout, WidthsDecideTreePanesAndKeyBar) {
  struct Case {
    bool two;
    int w;
    bool tree_on, cols2;
    int bar_x;
  };
  const std::vector<Case> cases = {
      {true, 60, false, true, 0},   {true, 99, false, true, 0},    {true, 100, true, true, 31},
      {true, 119, true, true, 31},  {true, 120, true, false, 31},  {false, 41, true, false, 21},
      {false, 60, true, false, 31}, {false, 200, true, false, 31},
  };
  for (const Case& c : cases) {
    UI ui(Sample(), c.w, 24, c.two);
    EXPECT_EQ(ui.a->treeOn, c.tree_on) << c.two << " " << c.w;
    EXPECT_EQ(ui.a->cols2, c.cols2) << c.two << " " << c.w;
    EXPECT_EQ(ui.a->bar.x, c.bar_x) << c.two << " " << c.w;
    EXPECT_EQ(ui.a->bar.y, 21);
    EXPECT_EQ(ui.a->bar.w, c.w - c.bar_x);
    if (!c.tree_on) {
      EXPECT_EQ(ui.a->focus, onFiles);
    }
  }
}

TEST(Layout, TooNarrowForTwoPanesShowsOnlyTheMessage) {
  UI ui(Sample(), 59, 24, true);
  EXPECT_EQ(ui.a->bar.w, 0);
  for (int y = 0; y < 24; ++y) {
    if (y == 12) {
      EXPECT_EQ(ui.Row(y), "         Widen the terminal to 60 columns or more          ");
    } else {
      EXPECT_EQ(ui.Row(y), std::string(59, ' ')) << y;
    }
  }
  // A tiny screen cuts the message and keeps it one column in.
  ui.Resize(20, 5);
  EXPECT_EQ(ui.Row(2), " Widen the terminal ");
}

TEST(Layout, SixRowsOrFewerShowOnlyTheBackgroundAndTheKeyBar) {
  UI ui(Sample(), 80, 6);
  for (int y = 0; y < 6; ++y) {
    if (y == 3) {
      EXPECT_THAT(ui.Row(y), HasSubstr("F9 Config"));
    } else {
      EXPECT_EQ(ui.Row(y), std::string(80, ' ')) << y;
    }
  }
}

TEST(Layout, OneOverAndTheCursorDeviceLeavingTheModel) {
  UI ui;
  EXPECT_EQ(ui.a->treeCur, "laptop");  // settled on this device at the first drawing
  ui.Keys({K(display::kKeyDown), K(display::kKeyDown)});
  EXPECT_EQ(ui.a->treeCur, "phone");
  ipc::Snapshot s = Sample();
  s.model.devices.erase(s.model.devices.begin() + 2);
  ui.Serve(s);
  EXPECT_EQ(ui.a->treeCur, "laptop");
  // The focused pane's device wins over this device.
  ui.a->fp->dev = "pi";
  ui.a->treeCur = "gone";
  ui.a->Draw(*ui.s);
  EXPECT_EQ(ui.a->treeCur, "pi");
  // Without a device marked self and none in the pane: the head row.
  s.model.devices.erase(s.model.devices.begin());
  ui.a->fp->dev.clear();
  ui.a->treeCur = "gone";
  ui.Serve(s);
  EXPECT_EQ(ui.a->treeCur, kHeadKey);
}

TEST(Tree, LinesMarksWordsAndPlaces) {
  ipc::Snapshot s = Sample();
  s.model.devices[3].name = "a-name-that-is-far-too-long-for-the-tree";
  UI ui(s);
  auto places = std::make_shared<localfs::Places>();
  places->folders = {{"Downloads", "/home/me/Downloads", "", 0, 0}};
  places->mounts = std::vector<localfs::Place>{{"USB", "/media/usb", "", 0, 0}};
  ui.a->places["nas"] = places;
  ui.a->unfolded["nas"] = true;
  ui.Key(K(display::kKeyTab));  // the tree unlit, so that its rows read plainly
  std::vector<std::string> rows;
  for (int y = 0; y < 14; ++y) rows.push_back(ui.Cols(y, 0, 31));
  EXPECT_THAT(rows,
              ElementsAre("                              │", " Vantrel vpn             [On] │",
                          "──────────────────────────────│", "                              │",
                          " ▸ laptop         this device │", "──────────────────────────────│",
                          "                              │", " ▾ ◉ nas                  P2P │",
                          "     Downloads                │", "     USB                      │",
                          "──────────────────────────────│", "                              │",
                          " ▸ ○ phone            Offline │", "                              │"));
  EXPECT_EQ(ui.Cols(14, 0, 31), " ▸ ● a-name-that-is-fa… ready │");
  // The place rows are cursor rows, between their device and the next.
  EXPECT_THAT(ui.a->cursorRows(),
              ElementsAre(kHeadKey, "laptop", "nas", placeKey("nas", "/home/me/Downloads"),
                          placeKey("nas", "/media/usb"), "phone",
                          "a-name-that-is-far-too-long-for-the-tree", kExitKey));
  auto [dev, path] = splitPlace(placeKey("nas", "/media/usb"));
  EXPECT_EQ(dev, "nas");
  EXPECT_EQ(path, "/media/usb");
  EXPECT_EQ(splitPlace("\x01just-a-name").first, "just-a-name");
  EXPECT_TRUE(isPlace(placeKey("a", "b")));
  EXPECT_FALSE(isPlace("nas"));
  EXPECT_FALSE(isPlace(""));
}

TEST(Tree, ScrollingKeepsTheBlankLineAboveTheCursor) {
  ipc::Snapshot s = Sample();
  for (int i = 0; i < 20; ++i) {
    screen::Device d;
    d.name = base::Sprintf("dev%02d", i);
    d.online = true;
    s.model.devices.push_back(d);
  }
  UI ui(s);
  ui.a->treeCur = "dev19";
  ui.a->Draw(*ui.s);
  EXPECT_EQ(ui.a->curY, 19);  // the last tree row (rows 3 to 19)
  ui.a->treeCur = "dev05";
  ui.a->Draw(*ui.s);
  // dev05 is line 20 of the tree (blank, laptop, rule, then blank and device each): the blank
  // line 19 above it comes first.
  EXPECT_EQ(ui.a->treeTop, 19);
  EXPECT_EQ(ui.a->curY, 4);
  // The cursor bar is thickened into the blank lines around it.
  EXPECT_EQ(ui.s->GetContent(0, 3).text, "▀");
  EXPECT_EQ(ui.s->GetContent(0, 5).text, "▄");
  // Up from the first device line reaches the head and leaves the blank line in view.
  ui.a->treeCur = "laptop";
  ui.a->Draw(*ui.s);
  EXPECT_EQ(ui.a->treeTop, 0);
}

TEST(Tree, SignedOutHasNoExitRowAndSaysSo) {
  ipc::Snapshot s = Sample();
  s.model.auth = "out";
  UI ui(s, 120, 24);
  EXPECT_EQ(ui.a->cursorRows().back(), "pi");
  EXPECT_EQ(ui.Row(21).substr(0, 30), std::string(30, ' '));
  EXPECT_THAT(ui.Row(23),
              HasSubstr("Vantrel · Not logged in — this device only · log in under F9 Settings"));
  // Up on the head row goes to the last device line.
  ui.a->treeCur = kHeadKey;
  ui.Key(K(display::kKeyUp));
  EXPECT_EQ(ui.a->treeCur, "pi");
  // A search of the tree shows its field where the exit row would stand.
  ui.a->focus = onTree;
  ui.Key(R('p', display::kModAlt));
  ASSERT_NE(ui.a->search, nullptr);
  EXPECT_THAT(ui.Row(21), ::testing::StartsWith(" Search: p_"));
}

TEST(Tree, StoppedPlaceholders) {
  ipc::Snapshot off = Sample();
  off.engine_off = true;
  UI ui(off);
  EXPECT_TRUE(ui.Shows("Vantrel is off"));
  EXPECT_TRUE(ui.Shows("[ Turn on ]"));
  EXPECT_THAT(ui.Row(23), HasSubstr("Vantrel · Off"));
  ipc::Snapshot nc = Sample();
  nc.model.auth = "no_cloud";
  UI n(nc);
  EXPECT_TRUE(n.Shows("Sign in to continue"));
  EXPECT_TRUE(n.Shows("[ Log in ]"));
}

TEST(StatusLine, LeftTextPerCursorRowAndTheRoomRule) {
  ipc::Snapshot s = Sample();
  s.model.update = screen::Update{};
  s.model.update->version = "1.4.0";
  UI ui(s);
  struct Case {
    std::string cur;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"laptop", "laptop  this device  ·  Shift+F10 menu"},
      {"nas", "◉ nas  direct · 192.168.1.5:4000 ↔ 192.168.1.9:4000  ·  Shift+F10 menu"},
      {"phone", "○ phone  Offline  ·  Shift+F10 menu"},
      {kHeadKey, "Vantrel · Connected"},
      {kExitKey, "Exit through · Direct"},
  };
  for (const Case& c : cases) {
    ui.a->treeCur = c.cur;
    ui.Resize(160, 24);
    EXPECT_EQ(ui.Row(23).substr(1, c.left.size()), c.left) << c.cur;
    EXPECT_THAT(ui.Row(23), HasSubstr("↑ 1.4.0  me@example.com "));
  }
  // room = W - (14 + 7 + 2) - 4: at 38 columns 11 remain and the right text stays; at 37, 10
  // remain and it goes.
  ui.a->treeCur = kHeadKey;
  ui.Resize(38, 24);
  EXPECT_EQ(ui.Row(23), " Vantrel · C  ↑ 1.4.0  me@example.com ");
  ui.Resize(37, 24);
  EXPECT_EQ(ui.Row(23), " Vantrel · " + std::string(26, ' '));
}

TEST(ExitRow, ValueAndStyle) {
  struct Case {
    std::function<void(ipc::Snapshot&)> set;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {[](ipc::Snapshot&) {}, " Exit through        Direct ▾ "},
           {[](ipc::Snapshot& s) { s.exit_on = true, s.exit_device = "nas"; },
            " Exit through           nas ▾ "},
           {[](ipc::Snapshot& s) { s.exit_lost = true, s.exit_device = "nas"; },
            " Exit through nas (connect… ▾ "},
       }) {
    ipc::Snapshot s = Sample();
    c.set(s);
    UI ui(s);
    EXPECT_EQ(ui.Row(21).substr(0, ui.Row(21).find("│")), c.want);
  }
}

// Every cell of the screen as text and a style name, to compare with a golden file.
std::string Cells(const UI& ui) {
  const tui::Styles& st = ui.a->st;
  auto name = [&](const display::Style& s) -> std::string {
    struct N {
      const char* n;
      const display::Style& s;
    };
    for (const N& n : {N{"T", st.Text}, N{"D", st.Dim}, N{"S", st.Sel}, N{"F", st.Frame},
                       N{"H", st.Title}, N{"W", st.Warn}, N{"L", st.Label}, N{"K", st.Key},
                       N{"G", st.KeyGap}, N{"O", st.KeyOff}}) {
      if (s == n.s) return n.n;
    }
    return base::Sprintf("%s/%s/%d", ansi::XRGBColor(s.fg), ansi::XRGBColor(s.bg), s.attrs);
  };
  std::string out;
  for (int y = 0; y < ui.s->Height(); ++y) {
    out += ui.Row(y) + "\n";
    std::string last;
    for (int x = 0; x < ui.s->Width(); ++x) {
      display::Content c = ui.s->GetContent(x, y);
      if (c.width == 0) continue;
      const std::string n = name(c.style);
      if (n != last) out += base::Sprintf("  %d:%s", x, n);
      last = n;
    }
    out += "\n";
  }
  return out;
}

TEST(Mute, DimsEverythingButTheStatusLineAndKeepsHalfBlocks) {
  ipc::Snapshot s = Sample();
  s.exit_on = true;
  s.exit_device = "nas";
  UI ui(s, 80, 24);
  ui.a->treeCur = "nas";
  ui.a->drawMain(*ui.s);
  base::ExpectGoldenFile(kGolden, "main_80x24.cells", Cells(ui));
  ui.a->mute(*ui.s);
  base::ExpectGoldenFile(kGolden, "muted_80x24.cells", Cells(ui));
}

TEST(Helpers, FitAndDot) {
  EXPECT_EQ(fit("abc", 1), "");
  EXPECT_EQ(fit("abc", 3), "abc");
  EXPECT_EQ(fit("abcd", 3), "ab…");
  EXPECT_EQ(fit("한글이름", 5), "한글…");
  screen::Device d;
  d.self = true;
  EXPECT_EQ(dot(d), " ");
  d.self = false;
  EXPECT_EQ(dot(d), "○");
  d.online = true;
  EXPECT_EQ(dot(d), "●");
  for (const char* st : {"lan", "p2p", "relay", "hairpin", "vpn"}) {
    d.status = st;
    EXPECT_EQ(dot(d), "◉") << st;
  }
}

}  // namespace
}  // namespace vantrel::vpntui
