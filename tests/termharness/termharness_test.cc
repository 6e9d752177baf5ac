#include "tests/termharness/termharness.h"

#include <gtest/gtest.h>

namespace vantrel::termharness {
namespace {

// A shell script stands in for a full-screen program: it takes the alternate screen, draws a
// styled line, reads one typed line, restores the screen and ends with a status of its own.
TEST(TermTest, DrawsReadsKeysAndEnds) {
  auto t = Term::Start({.program = "/bin/sh",
                        .args = {"-c",
                                 "printf '\\033[?1049h\\033[1;31mred\\033[m %s' \"$COLORTERM\"; "
                                 "read x; printf '\\033[?1049l'; echo got:$x; exit 3"},
                        .cols = 40,
                        .rows = 10,
                        .env = {},
                        .dir = {}});
  ASSERT_TRUE(t) << t.error().Message();
  Term& term = **t;
  ASSERT_TRUE(term.WaitFor("red truecolor"));
  EXPECT_TRUE(term.AltScreen());
  EXPECT_EQ(term.Row(0), "red truecolor");
  EXPECT_EQ(term.RenderedRow(0).substr(0, 3), "\\e[");
  EXPECT_NE(term.RenderedRow(0).find("red"), std::string::npos);
  EXPECT_FALSE(term.Ended());

  term.Text("h\xea\xb0\x80llo");
  term.Key(vt::kKeyEnter);
  EXPECT_EQ(term.Wait(), 3);
  EXPECT_TRUE(term.Ended());
  EXPECT_FALSE(term.AltScreen());
  EXPECT_NE(term.Screen().find("got:h\xea\xb0\x80llo"), std::string::npos) << term.Screen();
}

// Settling waits out a burst of output, and the output count covers what came in between.
TEST(TermTest, SettleAndOutputCount) {
  auto t = Term::Start({.program = "/bin/sh",
                        .args = {"-c", "for i in 1 2 3 4 5; do printf .; sleep 0.05; done; "
                                       "read x"},
                        .cols = 20,
                        .rows = 4,
                        .env = {},
                        .dir = {}});
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_TRUE((*t)->Settle(Millis(400)));
  EXPECT_EQ((*t)->Row(0), ".....");
  EXPECT_EQ((*t)->TakeOutputCount(), 5u);
  EXPECT_EQ((*t)->TakeOutputCount(), 0u);
  // The destructor ends a program still running.
}

}  // namespace
}  // namespace vantrel::termharness
