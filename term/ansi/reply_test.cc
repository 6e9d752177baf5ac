#include "term/ansi/reply.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "term/ansi/mode.h"

namespace vantrel::ansi {
namespace {

TEST(Replies, Table) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {DeviceStatusReport({{5}}), "\x1b[5n"},
      {DeviceStatusReport({{6}, DECStatusReport(15)}), "\x1b[?6;15n"},
      {CursorPositionReport(3, 7), "\x1b[3;7R"},
      {CursorPositionReport(0, -4), "\x1b[1;1R"},
      {ExtendedCursorPositionReport(2, 3, 0), "\x1b[?2;3R"},
      {ExtendedCursorPositionReport(0, 3, 4), "\x1b[?1;3;4R"},
      {PrimaryDeviceAttributes({}), "\x1b[c"},
      {PrimaryDeviceAttributes({0}), "\x1b[0c"},
      {PrimaryDeviceAttributes({62, 1, 6, 22}), "\x1b[?62;1;6;22c"},
      {PrimaryDeviceAttributes({62}), "\x1b[?62c"},
      {SecondaryDeviceAttributes({}), "\x1b[>c"},
      {SecondaryDeviceAttributes({1, 10, 0}), "\x1b[>1;10;0c"},
      {ReportMode(ModeBracketedPaste, ModeSet), "\x1b[?2004;1$y"},
      {ReportMode(ModeInsertReplace, ModePermanentlyReset), "\x1b[4;4$y"},
      {ReportMode(DECMode(77), ModeNotRecognized), "\x1b[?77;0$y"},
      {ReportMode(ModeAutoWrap, static_cast<ModeSetting>(9)), "\x1b[?7;0$y"},
      {InBandResize(24, 80, 0, 0), "\x1b[48;24;80;0;0t"},
      {InBandResize(-1, 80, -5, 640), "\x1b[48;0;80;0;640t"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Modes, TableAndSettings) {
  Modes m;
  EXPECT_EQ(m.Get(ModeBracketedPaste), ModeNotRecognized);
  m.Set(ModeBracketedPaste, ModeSet);
  m.Set(ANSIMode(2004), ModeReset);
  EXPECT_TRUE(m.IsSet(ModeBracketedPaste));
  EXPECT_FALSE(m.IsSet(ANSIMode(2004)));  // same number, other kind
  EXPECT_NE(ModeKeyboardAction, DECMode(2));
  m.Set(ModeAutoWrap, ModePermanentlySet);
  EXPECT_TRUE(m.IsSet(ModeAutoWrap));
  EXPECT_TRUE(IsPermanent(m.Get(ModeAutoWrap)));
  EXPECT_TRUE(IsReset(ModePermanentlyReset));
  EXPECT_FALSE(IsSet(ModeNotRecognized) || IsReset(ModeNotRecognized));
  auto entries = m.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, ANSIMode(2004));
  EXPECT_EQ(entries[1].first, ModeAutoWrap);
  EXPECT_EQ(entries[2].first, ModeBracketedPaste);
  EXPECT_EQ(ModeAutoWrap.TypeName(), "ansi.DECMode");
  EXPECT_EQ(ModeInsertReplace.TypeName(), "ansi.ANSIMode");
  Modes copy = m;
  EXPECT_EQ(copy, m);
  copy.Delete(ModeAutoWrap);
  EXPECT_EQ(copy.Get(ModeAutoWrap), ModeNotRecognized);
}

TEST(Mouse, ButtonsAndSgr) {
  EXPECT_EQ(EncodeMouseButton(MouseNone, false, false, false, false), 3);
  EXPECT_EQ(EncodeMouseButton(MouseLeft, false, false, false, false), 0);
  EXPECT_EQ(EncodeMouseButton(MouseRight, true, true, true, true), 2 + 4 + 8 + 16 + 32);
  EXPECT_EQ(EncodeMouseButton(MouseWheelDown, false, false, false, true), 81);
  EXPECT_EQ(EncodeMouseButton(MouseWheelRight, false, false, false, false), 67);
  EXPECT_EQ(EncodeMouseButton(MouseBackward, false, false, false, false), 128);
  EXPECT_EQ(EncodeMouseButton(MouseButton11, false, true, false, false), 135);
  EXPECT_EQ(EncodeMouseButton(static_cast<MouseButton>(12), true, true, true, true), 255);

  EXPECT_EQ(MouseSgr(81, 0, 4, false), "\x1b[<81;1;5M");
  EXPECT_EQ(MouseSgr(0, 9, 4, true), "\x1b[<0;10;5m");
  EXPECT_EQ(MouseSgr(0, -3, -1, false), "\x1b[<0;4;2M");
  EXPECT_EQ(MouseSgr(0, INT_MIN, 0, false), "\x1b[<0;2147483649;1M");

  EXPECT_EQ(MouseButtonName(MouseNone), "none");
  EXPECT_EQ(MouseButtonName(MouseWheelLeft), "wheelleft");
  EXPECT_EQ(MouseButtonName(MouseButton11), "button11");
  EXPECT_EQ(MouseButtonName(static_cast<MouseButton>(40)), "");
}

TEST(Hyperlinks, StartAndEnd) {
  std::vector<std::string> params = {"id=1", "x=y"};
  EXPECT_EQ(SetHyperlink("http://a/b"), "\x1b]8;;http://a/b\x07");
  EXPECT_EQ(SetHyperlink("http://a/b", params), "\x1b]8;id=1:x=y;http://a/b\x07");
  EXPECT_EQ(ResetHyperlink(), "\x1b]8;;\x07");
}

}  // namespace
}  // namespace vantrel::ansi
