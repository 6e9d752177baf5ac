// Views of sessions that run real programs: bash, vim, htop and the recorded output corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/gui/sess/sess_fixture_test.h"
#include "internal/gui/sess/view.h"

namespace vantrel::sess {
namespace {

namespace fs = std::filesystem;
using base::testwait::Eventually;
using base::testwait::kPatience;

std::string Text(const Line& line) {
  std::string t;
  for (const Span& s : line.s) t += s.t;
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

std::string Dump(const Frame& f) {
  std::string out;
  for (const Line& l : f.l) out += (l.w ? "~" : "|") + Text(l) + "\n";
  return out;
}

MousePress Mouse(int x, int y, std::string kind) {
  MousePress m;
  m.x = x;
  m.y = y;
  m.b = "left";
  m.k = std::move(kind);
  return m;
}

class ViewRealTest : public SessTest {
 protected:
  void SetUp() override {
    SessTest::SetUp();
    UseRealTerminals();
  }
  // Frames until one satisfies pred; that frame, or the last one.
  template <typename P>
  Frame FrameUntil(View& v, P pred) {
    Frame f;
    Eventually([&] {
      f = v.Frame();
      return pred(f);
    });
    return f;
  }
  bool Drifted() const {
    const std::vector<std::string> messages = Messages();
    return std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.starts_with("sess: view drifted");
    });
  }
};

// The row index of the first row whose text is t, or -1.
int RowOf(const Frame& f, const std::string& t) {
  for (size_t i = 0; i < f.l.size(); ++i) {
    if (Text(f.l[i]) == t) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(ViewRealTest, BashAtThreeWidths) {
  auto s = Open(Program("bash", {"--norc", "--noprofile", "-i"}));
  auto v80 = s->NewViewMargin(80, 24, 0);
  s->SetShared(true);
  auto v40 = s->NewGuestView(40, 24);
  auto v120 = s->NewGuestView(120, 24);
  ASSERT_TRUE(v40 && v120);
  ASSERT_EQ(s->GridSize(), (std::pair<int, int>{80, 24}));

  // A two-character prompt on a cleared screen.
  ASSERT_FALSE(s->Key("PS1='$ '; printf '\\033[H\\033[2J'\r"));
  for (View* v : {v80.get(), v40->get(), v120->get()}) {
    const Frame f = FrameUntil(*v, [](const Frame& f) {
      return Text(f.l[0]) == "$" && Text(f.l[1]).empty() && f.cur_x == 2 && f.cur_y == 0;
    });
    EXPECT_EQ(Text(f.l[0]), "$") << Dump(f);
    EXPECT_EQ(f.cur_x, 2);
    EXPECT_EQ(f.cur_y, 0);
    EXPECT_TRUE(f.cur_v);
    EXPECT_FALSE(f.alt);
  }

  // A 70-character line is two rows at 40 columns.
  ASSERT_FALSE(s->Key("printf '%070d\\n' 0\r"));
  const std::string zeros(70, '0');
  Frame f = FrameUntil(**v40, [&](const Frame& f) { return RowOf(f, zeros.substr(0, 40)) >= 0; });
  int r = RowOf(f, zeros.substr(0, 40));
  ASSERT_GE(r, 0) << Dump(f);
  EXPECT_FALSE(f.l[static_cast<size_t>(r)].w);
  EXPECT_EQ(Text(f.l[static_cast<size_t>(r) + 1]), zeros.substr(0, 30));
  EXPECT_TRUE(f.l[static_cast<size_t>(r) + 1].w);

  // A line the terminal wrapped at 80 is one row at 120, followed by the next logical line.
  ASSERT_FALSE(s->Key("printf 'y%.0s' {1..100}; echo\r"));
  const std::string ys(100, 'y');
  f = FrameUntil(**v120, [&](const Frame& f) {
    const int r = RowOf(f, ys);
    return r >= 0 && Text(f.l[static_cast<size_t>(r) + 1]) == "$";
  });
  r = RowOf(f, ys);
  ASSERT_GE(r, 0) << Dump(f);
  EXPECT_EQ(Text(f.l[static_cast<size_t>(r) + 1]), "$");
  EXPECT_FALSE(f.l[static_cast<size_t>(r) + 1].w);
  EXPECT_EQ(f.cur_y, r + 1);
  // At 80 the same line is the terminal's two rows.
  f = v80->Frame();
  r = RowOf(f, std::string(80, 'y'));
  ASSERT_GE(r, 0) << Dump(f);
  EXPECT_EQ(Text(f.l[static_cast<size_t>(r) + 1]), std::string(20, 'y'));
  EXPECT_TRUE(f.l[static_cast<size_t>(r) + 1].w);
  EXPECT_FALSE(Drifted());

  (*v40)->Close();
  (*v120)->Close();
  v80->Close();
}

TEST_F(ViewRealTest, ScrollPagesNumberLinesAsTheSessionDoes) {
  mgr_->SetScrollChunk(16 << 10);
  auto s = Open(Program("bash", {"--norc", "--noprofile", "-i"}));
  auto v = s->NewViewMargin(80, 24, 0);
  ASSERT_FALSE(s->Key("PS1='$ '; seq 1 50000\r"));
  const Frame live = FrameUntil(*v, [](const Frame& f) {
    return RowOf(f, "50000") >= 0 && f.cur_y == RowOf(f, "50000") + 1;
  });
  ASSERT_GE(RowOf(live, "50000"), 0) << Dump(live);

  const Scroll p1 = v->Scroll(1);
  const Scroll p2 = v->Scroll(2);
  EXPECT_EQ(p1.chunk, 16 << 10);
  EXPECT_EQ(p2.back, 2);
  ASSERT_GT(p1.l.size(), 100u);
  EXPECT_FALSE(p1.top);
  EXPECT_FALSE(p2.top);
  // The older page reaches further back, and where the two overlap a number names the same
  // line in both. The first line of a page may start inside a line: it is left out.
  EXPECT_LT(p2.base, p1.base);
  int compared = 0;
  for (size_t i = 1; i < p1.l.size(); ++i) {
    const int64_t n = p1.base + static_cast<int64_t>(i);
    if (n <= p2.base || n >= p2.base + static_cast<int64_t>(p2.l.size())) continue;
    ASSERT_EQ(Text(p2.l[static_cast<size_t>(n - p2.base)]), Text(p1.l[i])) << "line " << n;
    ++compared;
  }
  EXPECT_GT(compared, 100);
  // Lines are consecutive numbers of seq: the page has no gaps.
  for (size_t i = 2; i < p2.l.size(); ++i) {
    const std::string a = Text(p2.l[i - 1]), b = Text(p2.l[i]);
    if (b == "$ seq 1 50000" || a.empty() || a[0] == '$') continue;
    ASSERT_EQ(std::stoll(b), std::stoll(a) + 1) << "line " << p2.base + static_cast<int64_t>(i);
  }
  // The live frame continues the page's numbering.
  const Frame after = v->Frame();
  EXPECT_EQ(v->Scroll(2).base + static_cast<int64_t>(p2.l.size()), after.base);
  // Far enough back, the log's start is reached.
  const Scroll top = v->Scroll(1000);
  EXPECT_TRUE(top.top);
  v->Close();
}

TEST_F(ViewRealTest, VimCropFollowsTheCursorAndClicksReachTheirSource) {
  TempDir tmp;
  const std::string file = tmp.path() + "/long.txt";
  {
    std::ofstream out(file);
    for (int i = 1; i <= 40; ++i) {
      char head[16];
      std::snprintf(head, sizeof head, "L%02d ", i);
      out << head << std::string(86, static_cast<char>('a' + i % 26)) << "\n";
    }
  }
  // Started at its final size: a resize while vim starts can leave its screen half redrawn.
  Options o = Program("vim", {"-u", "NONE", "-N", "-i", "NONE", "-n", file});
  o.cols = 100;
  o.rows = 30;
  auto s = Open(o);
  auto full = s->NewViewMargin(100, 30, 0);
  s->SetShared(true);
  auto g = s->NewGuestView(60, 30);
  ASSERT_TRUE(g.has_value());
  View& v = **g;
  ASSERT_EQ(s->GridSize(), (std::pair<int, int>{100, 30}));
  auto starts = [](const Frame& f, int row, std::string_view head) {
    return row >= 0 && row < f.rows && Text(f.l[static_cast<size_t>(row)]).starts_with(head);
  };
  Frame f = FrameUntil(v, [&](const Frame& f) { return f.alt && starts(f, 0, "L"); });
  ASSERT_TRUE(f.alt) << Dump(f);
  // Late answers to vim's start-up queries can reach it as keys: the test starts from the top.
  ASSERT_FALSE(s->Key("\x1b:set mouse=a ttymouse=sgr\rgg0"));
  ASSERT_TRUE(Eventually([&] {
    return SessionTestPeer::WithMaster(*s, [](vt::Emulator& em) { return em.MouseTracking(); });
  }));
  f = FrameUntil(v, [&](const Frame& f) {
    return starts(f, 0, "L01") && f.cur_v && f.cur_y == 0 && f.cur_x == 0;
  });
  ASSERT_TRUE(starts(f, 0, "L01")) << SessionTestPeer::Screen(*s);
  EXPECT_TRUE(f.l[1].w);  // the rest of line 1, from column 60

  // The cursor goes to the last line: the crop shows the bottom, the cursor inside it.
  ASSERT_FALSE(s->Key("G"));
  f = FrameUntil(v, [&](const Frame& f) { return f.cur_v && starts(f, f.cur_y, "L40"); });
  ASSERT_TRUE(f.cur_v && starts(f, f.cur_y, "L40")) << Dump(f);
  ASSERT_FALSE(s->Key("gg"));
  f = FrameUntil(v, [&](const Frame& f) { return f.cur_y == 0 && starts(f, 0, "L01"); });
  ASSERT_TRUE(starts(f, 0, "L01")) << Dump(f);

  // A pan holds while the cursor stays.
  v.Pan(10);
  f = v.Frame();
  EXPECT_TRUE(starts(f, 0, "L06")) << Dump(f);
  EXPECT_FALSE(f.cur_v);
  f = v.Frame();
  EXPECT_TRUE(starts(f, 0, "L06")) << Dump(f);
  ASSERT_FALSE(s->Key("j"));
  f = FrameUntil(v, [&](const Frame& f) { return f.cur_v && starts(f, 0, "L02"); });
  ASSERT_TRUE(starts(f, 0, "L02")) << Dump(f);
  EXPECT_EQ(f.cur_y, 0);

  // A click on the continuation of line 3 puts vim's cursor there, at column 60 + 7.
  ASSERT_TRUE(starts(f, 2, "L03")) << Dump(f);
  ASSERT_TRUE(f.l[3].w);
  v.Mouse(Mouse(7, 3, ""));
  v.Mouse(Mouse(7, 3, "release"));
  EXPECT_TRUE(Eventually([&] {
    return SessionTestPeer::WithMaster(*s, [](vt::Emulator& em) {
      return em.CursorPosition() == vt::Point{67, 2};
    });
  })) << SessionTestPeer::WithMaster(*s, [](vt::Emulator& em) {
    return std::to_string(em.CursorPosition().x) + "," + std::to_string(em.CursorPosition().y);
  });
  f = FrameUntil(v, [&](const Frame& f) { return f.cur_y == 3 && f.cur_x == 7; });
  EXPECT_EQ(f.cur_y, 3);
  EXPECT_EQ(f.cur_x, 7);
  EXPECT_FALSE(Drifted());
  ASSERT_FALSE(s->Key("\x1b:q!\r"));
  EXPECT_TRUE(s->Dead().WaitFor(kPatience));
  v.Close();
  full->Close();
}

TEST_F(ViewRealTest, HtopFramesAreAlternateWithTheMouse) {
  auto s = Open(Program("htop", {}));
  auto v = s->NewViewMargin(80, 24, 0);
  const Frame f = FrameUntil(*v, [](const Frame& f) { return f.alt && f.mouse; });
  EXPECT_TRUE(f.alt) << Dump(f);
  EXPECT_TRUE(f.mouse);
  EXPECT_EQ(f.base, 0);
  EXPECT_NE(FrameJSON(f).find(R"("alt":true,"mo":true,"b":0})"), std::string::npos);
  const Scroll page = v->Scroll(1);
  EXPECT_TRUE(page.top);
  EXPECT_TRUE(page.l.empty());
  ASSERT_FALSE(s->Key("q"));
  EXPECT_TRUE(s->Dead().WaitFor(kPatience));
  v->Close();
}

// Every recorded program's output, put through a session while a view of the same size follows
// it, leaves the view's screen the session's.
TEST_F(ViewRealTest, CorpusLeavesNoDrift) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(VANTREL_VT_CORPUS)) {
    if (e.path().extension() == ".bin") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    // The output starts once the view watches.
    auto s = Open(Program("sh", {"-c", "read x; cat \"$0\"", file.string()}));
    auto v = s->NewViewMargin(80, 24, 0);
    ASSERT_FALSE(s->Key("\r"));
    while (!s->Dead().Raised()) v->Frame();
    v->Frame();
    EXPECT_FALSE(Drifted());
    v->Close();
  }
  for (const std::string& m : Messages()) {
    if (m.starts_with("sess: view drifted")) ADD_FAILURE() << m;
  }
}

}  // namespace
}  // namespace vantrel::sess
