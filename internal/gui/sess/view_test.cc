#include "internal/gui/sess/view.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/text.h"
#include "internal/gui/sess/sess_fixture_test.h"

namespace vantrel::sess {
namespace {

using base::testwait::Eventually;

std::string Text(const Line& line) {
  std::string t;
  for (const Span& s : line.s) t += s.t;
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

MousePress Click(int x, int y) {
  MousePress m;
  m.x = x;
  m.y = y;
  m.b = "left";
  return m;
}

std::vector<std::string> Rows(const Frame& f) {
  std::vector<std::string> rows;
  for (const Line& l : f.l) rows.push_back(Text(l));
  return rows;
}

class ViewTest : public SessTest {
 protected:
  int CountPrefix(std::string_view prefix) const {
    int n = 0;
    for (const std::string& m : Messages()) n += m.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

TEST_F(ViewTest, ZeroWindowTakesTheSessionSize) {
  auto s = Open();
  auto v = s->NewViewMargin(0, 0, 0);
  const Frame f = v->Frame();
  EXPECT_EQ(f.cols, 80);
  EXPECT_EQ(f.rows, 24);
  EXPECT_EQ(f.l.size(), 24u);
  EXPECT_EQ(s->Info().cols, 80);
  v->Close();
}

TEST_F(ViewTest, ResizeMarginAnswersWhetherAnythingChanged) {
  auto s = Open();
  auto v = s->NewViewMargin(80, 24, 0);
  FakePty& p = *LastFake();
  const size_t resizes = p.Resizes().size();
  EXPECT_FALSE(v->ResizeMargin(80, 24, 0));
  EXPECT_FALSE(v->ResizeMargin(80, 24, -3));  // a negative margin counts as 0
  EXPECT_FALSE(v->ResizeMargin(0, 24, 0));
  EXPECT_EQ(p.Resizes().size(), resizes);
  EXPECT_TRUE(v->ResizeMargin(80, 24, 10));
  // Without a big board in front the margin neither grows the terminal nor the frame.
  EXPECT_EQ(s->GridSize(), (std::pair<int, int>{80, 24}));
  EXPECT_EQ(v->Frame().rows, 24);
  EXPECT_TRUE(v->ResizeMargin(100, 30, 10));
  EXPECT_EQ(s->GridSize(), (std::pair<int, int>{100, 30}));
  v->Close();
}

TEST_F(ViewTest, AViewLetGoWithoutCloseLeavesTheSession) {
  auto s = Open();
  auto big = s->NewViewMargin(100, 30, 0);
  auto small = s->NewViewMargin(60, 20, 0);
  EXPECT_EQ(s->GridSize(), (std::pair<int, int>{60, 20}));
  small.reset();
  EXPECT_EQ(s->GridSize(), (std::pair<int, int>{100, 30}));
  big->Close();
}

TEST_F(ViewTest, BigBoardFrameCarriesTheMargin) {
  auto s = Open();
  FakePty& p = *LastFake();
  auto v = s->NewViewMargin(120, 40, 40);
  p.SetForeground("claude");
  Output(*s, p, "x");
  ASSERT_TRUE(AdvanceUntil([&] { return s->GridSize() == std::pair<int, int>{120, 80}; }));
  EXPECT_EQ(v->Frame().rows, 80);
  v->Close();
}

TEST_F(ViewTest, ClearBufferBlanksTheViewUntilTheChildWrites) {
  auto s = Open();
  FakePty& p = *LastFake();
  auto v = s->NewViewMargin(80, 5, 0);
  Output(*s, p, "one\r\ntwo");
  Frame f = v->Frame();
  EXPECT_EQ(Rows(f)[1], "two");
  const int64_t gen = f.gen;
  ASSERT_FALSE(s->ClearBuffer());
  f = v->Frame();
  EXPECT_NE(f.gen, gen);
  EXPECT_EQ(Rows(f), (std::vector<std::string>(5, "")));
  Output(*s, p, "three");
  EXPECT_EQ(Rows(v->Frame())[0], "three");
  v->Close();
}

TEST_F(ViewTest, AViewThatFellBehindTheLogSaysSoOnce) {
  mgr_->SetRawCap(4096);
  auto s = Open();
  FakePty& p = *LastFake();
  auto v = s->NewViewMargin(80, 24, 0);
  const std::string lines = [] {
    std::string out;
    for (int i = 0; i < 1000; ++i) out += "line " + std::to_string(i) + "\r\n";
    return out;
  }();
  for (size_t at = 0; at < lines.size(); at += 1000) Output(*s, p, lines.substr(at, 1000));
  Frame f = v->Frame();
  EXPECT_EQ(CountPrefix("sess: view fell behind sid=s1 cur=0 dropped="), 1) << Messages().back();
  // What the log still keeps is shown: the newest lines are there.
  EXPECT_EQ(Rows(f)[22], "line 999");
  Output(*s, p, "more");
  f = v->Frame();
  EXPECT_EQ(Rows(f)[23], "more");
  EXPECT_EQ(CountPrefix("sess: view fell behind"), 1);
  v->Close();
}

TEST_F(ViewTest, GuestViewsNeedTheOffer) {
  auto s = Open();
  auto refused = s->NewGuestView(80, 24);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), kErrNotShared));
  auto v = s->NewViewMargin(80, 24, 0);
  s->SetShared(true);
  auto g = s->NewGuestView(40, 10);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE((*g)->Guest());
  // A guest never sizes the terminal.
  EXPECT_EQ(s->GridSize(), (std::pair<int, int>{80, 24}));
  EXPECT_EQ((*g)->Frame().cols, 40);
  s->SetShared(false);
  EXPECT_TRUE((*g)->Gone().Raised());
  EXPECT_FALSE(v->Gone().Raised());
  (*g)->Close();
  v->Close();
}

// Numbers from a window reach arithmetic held within range.
TEST_F(ViewTest, OutsizedNumbersFromAWindowAreHeld) {
  auto s = Open();
  FakePty& p = *LastFake();
  constexpr int kBig = std::numeric_limits<int>::max();
  auto v = s->NewViewMargin(kBig, kBig, kBig);
  EXPECT_EQ(s->GridSize(), (std::pair<int, int>{kMaxGrid, kMaxGrid}));
  Frame f = v->Frame();
  EXPECT_EQ(f.cols, kMaxGrid);
  EXPECT_EQ(f.rows, kMaxGrid);
  EXPECT_TRUE(v->ResizeMargin(80, 24, kBig));
  EXPECT_FALSE(v->ResizeMargin(80, 24, kBig - 1));  // the same size once held
  EXPECT_TRUE(v->ResizeMargin(80, 24, 0));

  const Scroll page = v->Scroll(std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(page.top);  // a page beyond the log is everything it keeps
  EXPECT_EQ(page.back, std::numeric_limits<int64_t>::max());

  Output(*s, p, "\x1b[?1049h\x1b[?1000h\x1b[?1006h");
  v->Frame();
  v->Pan(std::numeric_limits<int64_t>::max());
  v->Pan(std::numeric_limits<int64_t>::max());
  v->Frame();
  v->Pan(std::numeric_limits<int64_t>::min());
  v->Frame();
  p.ClearSent();
  v->Mouse(Click(kBig, kBig));
  v->Mouse(Click(std::numeric_limits<int>::min(), -1));
  EXPECT_TRUE(Eventually([&] { return p.Sent().size() >= 2 * 10u; }));
  EXPECT_EQ(p.Sent(), "\x1b[<0;80;24M\x1b[<0;1;1M");
  v->Close();
}

TEST_F(ViewTest, ClickOnAContinuationPieceReachesItsSourceColumn) {
  auto s = Open();
  FakePty& p = *LastFake();
  auto v = s->NewViewMargin(100, 10, 0);
  s->SetShared(true);
  auto g = s->NewGuestView(60, 12);
  ASSERT_TRUE(g.has_value());
  Output(*s, p,
         "\x1b[?1049h\x1b[?1000h\x1b[?1006h\x1b[2;1H" + std::string(100, 'x') + "\x1b[5;1H");
  const Frame f = (*g)->Frame();
  EXPECT_TRUE(f.alt);
  EXPECT_TRUE(f.mouse);
  EXPECT_EQ(f.base, 0);
  // A padding row, row 0 of the screen, then the two pieces of row 1.
  EXPECT_EQ(Text(f.l[2]), std::string(60, 'x'));
  ASSERT_TRUE(f.l[3].w);
  p.ClearSent();
  (*g)->Mouse(Click(5, 3));
  // Column 65, row 1 of the screen, one-based.
  EXPECT_TRUE(Eventually([&] { return !p.Sent().empty(); }));
  EXPECT_EQ(p.Sent(), "\x1b[<0;66;2M");
  (*g)->Close();
  v->Close();
}

// --- The clipboard -------------------------------------------------------------------------------

TEST_F(ViewTest, ClipboardTextsReachEachViewOnce) {
  auto s = Open();
  FakePty& p = *LastFake();
  auto a = s->NewViewMargin(80, 24, 0);
  auto b = s->NewViewMargin(80, 24, 0);
  Output(*s, p, "\x1b]52;c;aGVsbG8=\x07");
  for (auto& v : {a, b}) {
    v->Frame();
    EXPECT_EQ(v->TakeClip(), (Clip{1, "hello"}));
    EXPECT_EQ(v->TakeClip(), std::nullopt);
  }
  // The twins never take the texts they are fed.
  EXPECT_EQ(s->ClipNow(), 1);

  // A burst between two frames arrives as its last text.
  Output(*s, p, "\x1b]52;c;b25l\x07\x1b]52;p;dHdv\x07\x1b]52;;dGhyZWU=\x1b\\");
  EXPECT_EQ(a->TakeClip(), (Clip{4, "three"}));
  // A view made after a text never gets it, but gets the next.
  auto late = s->NewViewMargin(80, 24, 0);
  EXPECT_EQ(late->TakeClip(), std::nullopt);
  Output(*s, p, "\x1b]52;c;8J+Ygg==\x07");
  EXPECT_EQ(late->TakeClip(), (Clip{5, "\xf0\x9f\x98\x82"}));
  EXPECT_EQ(b->TakeClip(), (Clip{5, "\xf0\x9f\x98\x82"}));
  EXPECT_EQ(Count("sess: clip sid=s1 n=5 chars=1"), 1);
  for (auto& v : {a, b, late}) v->Close();
}

TEST_F(ViewTest, ClipboardReadsAndBadTextsAreRefused) {
  auto s = Open();
  FakePty& p = *LastFake();
  auto v = s->NewViewMargin(80, 24, 0);
  p.ClearSent();
  const std::string big = base::text::Base64Encode(std::string(kClipMax + 1, 'a'));
  const std::string fits = base::text::Base64Encode(std::string(kClipMax, 'a'));
  Output(*s, p,
         "\x1b]52;c;?\x07"          // a read: never answered
         "\x1b]52;c\x07"            // two parts
         "\x1b]52;c;\x07"           // nothing to set
         "\x1b]52;c;aGVsbG8\x07"    // no padding
         "\x1b]52;c;//79\x07" +     // not UTF-8
             ("\x1b]52;c;" + big + "\x07"));
  EXPECT_EQ(s->ClipNow(), 0);
  EXPECT_EQ(v->TakeClip(), std::nullopt);
  EXPECT_EQ(p.Sent(), "");
  const std::vector<std::string> m = Messages();
  EXPECT_EQ(Count("sess: clip refused sid=s1 bytes=4 err=<nil>"), 1);
  EXPECT_EQ(Count("sess: clip refused sid=s1 bytes=" + std::to_string(big.size()) + " err=<nil>"),
            1);
  int unpadded = 0;
  for (const std::string& line : m) {
    unpadded += line.starts_with("sess: clip refused sid=s1 bytes=7 err=") &&
                !line.ends_with("<nil>");
  }
  EXPECT_EQ(unpadded, 1);
  // The largest text is taken.
  Output(*s, p, "\x1b]52;c;" + fits + "\x07");
  const std::optional<Clip> c = v->TakeClip();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->t.size(), kClipMax);
  v->Close();
}

}  // namespace
}  // namespace vantrel::sess
