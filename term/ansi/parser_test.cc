#include "term/ansi/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace vantrel::ansi {
namespace {

// Writes every event as one line so that whole runs compare as lists. Printed text is gathered
// into one "print:" line until another event arrives.
class Recorder : public Handler {
 public:
  std::vector<std::string> events;

  void Print(char32_t r) override { base::text::AppendRune(text_, r); }
  void Execute(uint8_t code) override { Add(base::Sprintf("exec:%02X", code)); }
  void HandleCsi(Cmd cmd, Params params) override { Add("csi:" + Seq(cmd, params)); }
  void HandleEsc(Cmd cmd) override {
    std::string s = "esc:";
    if (cmd.Intermediate()) s += static_cast<char>(cmd.Intermediate());
    s += static_cast<char>(cmd.Final());
    Add(s);
  }
  void HandleDcs(Cmd cmd, Params params, std::string_view data) override {
    Add("dcs:" + Seq(cmd, params) + "|" + std::string(data));
  }
  void HandleOsc(int cmd, std::string_view data) override {
    Add(base::Sprintf("osc:%d|", cmd) + std::string(data));
  }
  void HandlePm(std::string_view data) override { Add("pm:" + std::string(data)); }
  void HandleApc(std::string_view data) override { Add("apc:" + std::string(data)); }
  void HandleSos(std::string_view data) override { Add("sos:" + std::string(data)); }

  std::vector<std::string> Take() {
    Flush();
    return std::move(events);
  }

 private:
  static std::string Seq(Cmd cmd, Params params) {
    std::string s;
    if (cmd.Prefix()) s += static_cast<char>(cmd.Prefix());
    for (size_t i = 0; i < params.size(); ++i) {
      if (!params[i].IsMissing()) s += std::to_string(params[i].Value(0));
      if (params[i].HasMore()) {
        s += ':';
      } else if (i + 1 < params.size()) {
        s += ';';
      }
    }
    if (cmd.Intermediate()) s += static_cast<char>(cmd.Intermediate());
    if (cmd.Final()) s += static_cast<char>(cmd.Final());
    return s;
  }
  void Flush() {
    if (!text_.empty()) events.push_back("print:" + std::exchange(text_, {}));
  }
  void Add(std::string e) {
    Flush();
    events.push_back(std::move(e));
  }
  std::string text_;
};

std::vector<std::string> ByAdvance(std::string_view in) {
  Recorder r;
  Parser p;
  p.SetHandler(&r);
  for (char c : in) p.Advance(static_cast<uint8_t>(c));
  return r.Take();
}

std::vector<std::string> ByParse(std::string_view in) {
  Recorder r;
  Parser p;
  p.SetHandler(&r);
  p.Parse(in);
  return r.Take();
}

using Events = std::vector<std::string>;

struct Case {
  const char* name;
  std::string in;
  Events want;
};

class ParserCases : public testing::TestWithParam<Case> {};

TEST_P(ParserCases, ByteByByteAndInRuns) {
  const Case& c = GetParam();
  EXPECT_EQ(ByAdvance(c.in), c.want) << c.name;
  EXPECT_EQ(ByParse(c.in), c.want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParserCases,
    testing::Values(
        Case{"plain text and controls", "ab\r\ncd", {"print:ab", "exec:0D", "exec:0A", "print:cd"}},
        Case{"sgr five params", "\x1b[38;2;1;2;3m", {"csi:38;2;1;2;3m"}},
        Case{"colon sub-parameter", "\x1b[4:3m", {"csi:4:3m"}},
        Case{"no params", "\x1b[m", {"csi:m"}}, Case{"two missing params", "\x1b[;m", {"csi:;m"}},
        Case{"explicit zero", "\x1b[0m", {"csi:0m"}},
        Case{"private prefix", "\x1b[?25h", {"csi:?25h"}},
        Case{"second prefix ignored", "\x1b[?1;?2h", {"csi:?1;2h"}},
        Case{"digit after intermediate drops the sequence", "\x1b[1$5p", {"print:p"}},
        Case{"CAN abandons a CSI", "\x1b[1\x18", {"exec:18"}},
        Case{"BS inside a CSI", "\x1b[1\bA", {"exec:08", "csi:1A"}},
        // A control inside a sequence leaves the prefix and intermediates alone.
        Case{"BS keeps the prefix", "\x1b[?25\bh", {"exec:08", "csi:?25h"}},
        Case{"BS keeps an ESC intermediate", "\x1b(\bB", {"exec:08", "esc:(B"}},
        Case{"intermediate", "\x1b[2 q", {"csi:2 q"}},
        Case{"only the last intermediate", "\x1b[1 $p", {"csi:1$p"}},
        Case{"OSC keeps UTF-8 with 9C",
             "\x1b]0;\xE2\x80\x9C"
             "x\x07",
             {"osc:0|0;\xE2\x80\x9C"
              "x"}},
        Case{"OSC ended by ESC \\", "\x1b]2;a\x1b\\", {"osc:2|2;a", "esc:\\"}},
        Case{"OSC abandoned on CAN",
             "\x1b]2;a\x18"
             "b\x07",
             {"print:b", "exec:07"}},
        Case{"OSC drops C0 controls", "\x1b]2;a\x01\tb\x07", {"osc:2|2;ab"}},
        Case{"OSC without number", "\x1b];x\x07", {"osc:2147483647|;x"}},
        Case{"OSC number without separator", "\x1b]112\x07", {"osc:112|112"}},
        Case{"OSC number stops at a non-digit", "\x1b]12a;b\x07", {"osc:12|12a;b"}},
        Case{"8-bit OSC",
             "\x9d"
             "1;t\x07",
             {"osc:1|1;t"}},
        Case{"8-bit ST inside OSC is data",
             "\x1b]2;a\x9c"
             "b\x07",
             {"osc:2|2;a\x9c"
              "b"}},
        Case{"DCS with params", "\x1bP1;2q#0\x1b\\", {"dcs:1;2q|#0", "esc:\\"}},
        Case{"DCS prefix and intermediate", "\x1bP>1$qab\x1b\\", {"dcs:>1$q|ab", "esc:\\"}},
        Case{"ESC right after ESC P is data", "\x1bP\x1b\\x\x1b\\", {"dcs:|\x1b\\x", "esc:\\"}},
        Case{"DCS keeps C0 and 8-bit bytes",
             "\x1bPq\n\x90\xff\x1b\\",
             {"dcs:q|\n\x90\xff", "esc:\\"}},
        Case{"DCS abandoned on SUB",
             "\x1bPqab\x1a"
             "c",
             {"print:c"}},
        // A string control in the middle of a DCS header starts a string of its own kind.
        Case{"8-bit OSC inside a DCS header",
             "\x1bP1;2\x9d"
             "5;x\x07",
             {"osc:5|5;x"}},
        Case{"8-bit APC inside a DCS header",
             "\x1bP>\x9f"
             "k\x1b\\",
             {"apc:k", "esc:\\"}},
        Case{"second ESC executes", "\x1b\x1b[A", {"exec:1B", "csi:A"}},
        Case{"APC left at a UTF-8 lead byte",
             "\x1b_a\xC3\xA9zz\x1b\\",
             {"print:\xC3\xA9zz", "esc:\\"}},
        Case{"APC, PM and SOS",
             "\x1b_k\x1b\\\x1b^m\x1b\\\x1bXs\x1b\\",
             {"apc:k", "esc:\\", "pm:m", "esc:\\", "sos:s", "esc:\\"}},
        Case{"APC keeps 8-bit C1 bytes", "\x1b_a\x9b\x90\x1b\\", {"apc:a\x9b\x90", "esc:\\"}},
        Case{"APC abandoned on C0 C1 F5",
             "\x1b_a\xC0"
             "b",
             {"print:b"}},
        Case{"ill-formed UTF-8 eats the next byte",
             "\xC3"
             "A",
             {"print:\xEF\xBF\xBD"}},
        Case{"UTF-8 eats an ESC", "\xE2\x82\x1b[A", {"print:\xEF\xBF\xBD[A"}},
        Case{"overlong and surrogate",
             "\xE0\x80\x80\xED\xA0\x80",
             {"print:\xEF\xBF\xBD\xEF\xBF\xBD"}},
        Case{"four-byte and past U+10FFFF",
             "\xF0\x9F\x98\x80\xF4\x90\x80\x80",
             {"print:\xF0\x9F\x98\x80\xEF\xBF\xBD"}},
        Case{"lone C1 executes, A5 dropped", "\x84\xA5x", {"exec:84", "print:x"}},
        Case{"A0 abandons a CSI", "\x1b[1\xA0m", {"print:m"}},
        Case{"UTF-8 lead abandons a CSI", "\x1b[1\xC3\xA9m", {"print:\xC3\xA9m"}},
        Case{"8-bit CSI",
             "\x9b"
             "2J",
             {"csi:2J"}},
        Case{"DEL is ignored in a CSI",
             "\x1b[1\x7f"
             "A",
             {"csi:1A"}},
        Case{"ESC with intermediate", "\x1b(0", {"esc:(0"}},
        Case{"ESC P without string end", "\x1bP", {}},
        Case{"huge parameter saturates", "\x1b[99999999999999999999A", {"csi:A"}},
        Case{"largest value", "\x1b[2147483646A", {"csi:2147483646A"}}),
    [](const testing::TestParamInfo<Case>& info) {
      std::string n;
      for (const char* p = info.param.name; *p; ++p) {
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return n;
    });

// Captures the parameters of the last CSI.
class ParamGrab : public Handler {
 public:
  std::vector<Param> params;
  Cmd cmd;
  int csi = 0;
  void HandleCsi(Cmd c, Params p) override {
    cmd = c;
    params.assign(p.begin(), p.end());
    ++csi;
  }
};

TEST(Parser, ParamLimit) {
  for (int n : {31, 32, 33, 40}) {
    std::string in = "\x1b[";
    for (int i = 1; i <= n; ++i) in += std::to_string(i) + (i < n ? ";" : "");
    in += "m";
    ParamGrab g;
    Parser p;
    p.SetHandler(&g);
    p.Parse(in);
    ASSERT_EQ(g.csi, 1);
    ASSERT_EQ(g.params.size(), static_cast<size_t>(std::min(n, 32))) << n;
    EXPECT_EQ(g.params.back().Value(0), std::min(n, 32));
  }
}

TEST(Parser, ParamFlagsAndLookup) {
  ParamGrab g;
  Parser p;
  p.SetHandler(&g);
  p.Parse("\x1b[4:3;;7:m");
  ASSERT_EQ(g.params.size(), 5u);
  Params ps(g.params);
  auto v0 = ps.Param(0, 9);
  EXPECT_EQ(v0.value, 4);
  EXPECT_TRUE(v0.has_more);
  EXPECT_TRUE(v0.ok);
  EXPECT_FALSE(ps.Param(1, 9).has_more);
  EXPECT_EQ(ps.Param(2, 9).value, 9);  // missing takes the default
  EXPECT_TRUE(ps.Param(3, 9).has_more);
  EXPECT_EQ(ps.Param(3, 9).value, 7);
  EXPECT_EQ(ps.Param(4, 9).value, 9);  // the trailing colon leaves a missing last one
  auto past = ps.Param(5, 9);
  EXPECT_FALSE(past.ok);
  EXPECT_EQ(past.value, 9);
  // The flag sets bit 31 and every bit above it, so a flagged parameter is negative.
  EXPECT_LT(g.params[0].raw(), 0);
  std::vector<int> seen;
  ps.ForEach(-1, [&](size_t, int v, bool) { seen.push_back(v); });
  EXPECT_EQ(seen, (std::vector<int>{4, 3, -1, 7, -1}));
}

TEST(Parser, CommandWord) {
  Cmd c = Cmd::Make('?', '$', 'p');
  EXPECT_EQ(c.Prefix(), '?');
  EXPECT_EQ(c.Intermediate(), '$');
  EXPECT_EQ(c.Final(), 'p');
  ParamGrab g;
  Parser p;
  p.SetHandler(&g);
  p.Parse("\x1b[?2004$p");
  EXPECT_EQ(g.cmd, c);
}

class StringGrab : public Handler {
 public:
  int osc = 0, dcs = 0;
  int osc_cmd = 0;
  size_t size = 0;
  void HandleOsc(int cmd, std::string_view data) override {
    ++osc;
    osc_cmd = cmd;
    size = data.size();
  }
  void HandleDcs(Cmd, Params, std::string_view data) override {
    ++dcs;
    size = data.size();
  }
};

TEST(Parser, StringBufferBoundAndLazyGrowth) {
  constexpr int kLimit = 4 << 20;
  for (bool bulk : {false, true}) {
    StringGrab g;
    Parser p;
    p.SetDataSize(kLimit);
    p.SetHandler(&g);
    // Nothing is reserved until a string needs it.
    EXPECT_LT(p.data_capacity(), 1024u);
    std::string body = "52;c;" + std::string((5 << 20), 'A');
    p.Advance(0x1b);
    p.Advance(']');
    if (bulk) {
      p.Parse(body);
    } else {
      for (char c : body) p.Advance(static_cast<uint8_t>(c));
    }
    p.Advance(0x07);
    EXPECT_EQ(g.osc, 1);
    EXPECT_EQ(g.osc_cmd, 52);
    EXPECT_EQ(g.size, static_cast<size_t>(kLimit));
    // Growing never reserves past the bound, byte by byte or in runs.
    EXPECT_LE(p.data_capacity(), static_cast<size_t>(kLimit)) << (bulk ? "runs" : "bytes");
  }
}

TEST(Parser, StringBufferNeverReservesPastOddBound) {
  // A bound that is no power of two, reached by runs of every size.
  constexpr int kLimit = 100000;
  for (size_t piece : {1u, 7u, 4096u, 65537u}) {
    StringGrab g;
    Parser p;
    p.SetDataSize(kLimit);
    p.SetHandler(&g);
    p.Parse("\x1bPq");
    std::string body(300000, 'x');
    for (size_t i = 0; i < body.size(); i += piece) {
      p.Parse(std::string_view(body).substr(i, piece));
    }
    p.Parse("\x1b\\");
    EXPECT_EQ(g.dcs, 1);
    EXPECT_EQ(g.size, static_cast<size_t>(kLimit));
    EXPECT_LE(p.data_capacity(), static_cast<size_t>(kLimit)) << "pieces of " << piece;
  }
}

TEST(Parser, UnboundedBuffer) {
  StringGrab g;
  Parser p;
  p.SetDataSize(0);
  p.SetHandler(&g);
  p.Parse("\x1bPq" + std::string(100000, 'x') + "\x1b\\");
  EXPECT_EQ(g.dcs, 1);
  EXPECT_EQ(g.size, 100000u);
}

TEST(Parser, DefaultBoundIs64KiB) {
  StringGrab g;
  Parser p;
  p.SetHandler(&g);
  p.Parse("\x1b]2;" + std::string(70000, 'x') + "\x07");
  EXPECT_EQ(g.size, 65536u);
}

TEST(Parser, HugeOscNumberIsReadOnce) {
  // A number that saturates must not be read again at every later semicolon.
  StringGrab g;
  Parser p;
  p.SetDataSize(4 << 20);
  p.SetHandler(&g);
  p.Parse("\x1b]" + std::string(1 << 20, '9') + std::string(1 << 20, ';') + "\x07");
  EXPECT_EQ(g.osc, 1);
  EXPECT_EQ(g.osc_cmd, MissingCommand);
}

TEST(Parser, AdvanceResults) {
  Recorder r;
  Parser p;
  p.SetHandler(&r);
  EXPECT_EQ(p.Advance(0xE2), CollectAction);
  EXPECT_EQ(p.state(), Utf8State);
  EXPECT_EQ(p.Advance(0x82), CollectAction);
  EXPECT_EQ(p.Advance(0xAC), PrintAction);
  EXPECT_EQ(p.state(), GroundState);
  EXPECT_EQ(p.Advance('x'), PrintAction);
  EXPECT_EQ(p.Advance(0x1b), ClearAction);
  EXPECT_EQ(p.Advance('['), ClearAction);
  EXPECT_EQ(p.Advance('1'), ParamAction);
  EXPECT_EQ(p.Advance('m'), DispatchAction);
  EXPECT_EQ(p.Advance(0xA5), NoneAction);
  EXPECT_EQ(r.Take(), (Events{"print:\xE2\x82\xACx", "csi:1m"}));
}

TEST(Parser, SplitAnywhere) {
  // Every split of the input over two Parse calls gives the same events as one call.
  std::string in =
      "a\x1b[38:2::1:2:3mb\xE2\x82\xAC\x1b]8;;http://x\x07t\x1bP1q#\x1b\\\x1b_\x9c\x1b\\"
      "\xF0\x9F\x98\x80\x1b(0q";
  Events whole = ByParse(in);
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    Recorder r;
    Parser p;
    p.SetHandler(&r);
    p.Parse(std::string_view(in).substr(0, cut));
    p.Parse(std::string_view(in).substr(cut));
    EXPECT_EQ(r.Take(), whole) << "cut at " << cut;
  }
}

TEST(Parser, ResetAndNoHandler) {
  Parser p;
  p.Parse("\x1b[12;");
  EXPECT_EQ(p.state(), CsiParamState);
  p.Reset();
  EXPECT_EQ(p.state(), GroundState);
  EXPECT_TRUE(p.params().empty());
  ParamGrab g;
  p.SetHandler(&g);
  p.Parse("5m");
  EXPECT_EQ(g.csi, 0);
  p.Parse("\x1b[5m");
  ASSERT_EQ(g.csi, 1);
  EXPECT_EQ(g.params.size(), 1u);
  p.SetHandler(nullptr);
  p.Parse("\x1b[5m\x1b]0;x\x07zz");  // dropped without a handler
  EXPECT_EQ(g.csi, 1);
}

TEST(Parser, ZeroParamSlots) {
  ParamGrab g;
  Parser p;
  p.SetParamsSize(0);
  p.SetHandler(&g);
  p.Parse("\x1b[1;2;3H");
  ASSERT_EQ(g.csi, 1);
  EXPECT_TRUE(g.params.empty());
  EXPECT_EQ(g.cmd.Final(), 'H');
}

TEST(Parser, RuneOfCollectedBytes) {
  Parser p;
  p.Advance(0xF0);
  p.Advance(0x9F);
  EXPECT_EQ(p.Rune(), 0xFFFDu);  // incomplete
  p.Advance(0x98);
  EXPECT_EQ(p.Rune(), 0xFFFDu);
  p.Advance(0x80);  // completes and prints
  EXPECT_EQ(p.state(), GroundState);
}

TEST(Parser, TableShape) {
  TransitionTable t = GenerateTransitionTable();
  // Row 15 holds none, to ground, everywhere.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(t.At(static_cast<State>(15), b), 0);
  // Inside strings 80-BF are data; 9C does not end them.
  for (State s : {OscStringState, DcsStringState, SosStringState, PmStringState, ApcStringState}) {
    for (int b = 0x80; b <= 0xBF; ++b) {
      auto [next, action] = t.Transition(s, static_cast<uint8_t>(b));
      EXPECT_EQ(action, PutAction);
      EXPECT_EQ(next, s);
    }
  }
  EXPECT_EQ(t.Transition(GroundState, 0x9C).second, ExecuteAction);
  EXPECT_EQ(t.Transition(EscapeState, 'P'), std::make_pair(DcsEntryState, ClearAction));
  EXPECT_EQ(t.Transition(CsiIntermediateState, '5'), std::make_pair(GroundState, NoneAction));
  for (int i = 0; i < 16; ++i) {
    for (int b = 0; b < 256; ++b) {
      EXPECT_EQ(t.At(static_cast<State>(i), b), Table.At(static_cast<State>(i), b));
    }
  }
}

}  // namespace
}  // namespace vantrel::ansi

namespace vantrel::ansi {
namespace {

// The table written out state by state, most specific rule first, without the overwriting order
// the builder uses: a second, independent reading of the same rules.
std::pair<State, Action> ExpectedTransition(int s, int b) {
  const auto st = static_cast<State>(s);
  const bool c0 = b <= 0x17 || b == 0x19 || (b >= 0x1C && b <= 0x1F);
  auto in = [b](int lo, int hi) { return b >= lo && b <= hi; };
  auto anywhere = [&]() -> std::pair<State, Action> {
    if (b == 0x18 || b == 0x1A || in(0x80, 0x8F) || in(0x91, 0x97) || b == 0x99 || b == 0x9A ||
        b == 0x9C) {
      return {GroundState, ExecuteAction};
    }
    if (b == 0x1B) return {EscapeState, ClearAction};
    if (b == 0x98) return {SosStringState, StartAction};
    if (b == 0x9E) return {PmStringState, StartAction};
    if (b == 0x9F) return {ApcStringState, StartAction};
    if (b == 0x9D) return {OscStringState, StartAction};
    if (b == 0x9B) return {CsiEntryState, ClearAction};
    if (b == 0x90) return {DcsEntryState, ClearAction};
    if (in(0xC2, 0xF4)) return {Utf8State, CollectAction};
    return {GroundState, NoneAction};
  };
  switch (s) {
    case GroundState:
      if (c0 || b == 0x7F) return {st, ExecuteAction};
      if (in(0x20, 0x7E)) return {st, PrintAction};
      return anywhere();
    case EscapeState:
      if (c0) return {st, ExecuteAction};
      if (b == 0x7F) return {st, NoneAction};
      if (in(0x20, 0x2F)) return {EscapeIntermediateState, CollectAction};
      if (b == 'P') return {DcsEntryState, ClearAction};
      if (b == '[') return {CsiEntryState, ClearAction};
      if (b == 'X') return {SosStringState, StartAction};
      if (b == ']') return {OscStringState, StartAction};
      if (b == '^') return {PmStringState, StartAction};
      if (b == '_') return {ApcStringState, StartAction};
      if (in(0x30, 0x7E)) return {GroundState, DispatchAction};
      return anywhere();
    case EscapeIntermediateState:
      if (c0) return {st, ExecuteAction};
      if (in(0x20, 0x2F)) return {st, CollectAction};
      if (b == 0x7F) return {st, NoneAction};
      if (in(0x30, 0x7E)) return {GroundState, DispatchAction};
      return anywhere();
    case CsiEntryState:
    case CsiParamState:
    case CsiIntermediateState:
      if (c0) return {st, ExecuteAction};
      if (b == 0x7F) return {st, NoneAction};
      if (in(0x40, 0x7E)) return {GroundState, DispatchAction};
      if (s == CsiIntermediateState) {
        if (in(0x20, 0x2F)) return {st, CollectAction};
        if (in(0x30, 0x3F)) return {GroundState, NoneAction};
      } else {
        if (in(0x20, 0x2F)) return {CsiIntermediateState, CollectAction};
        if (in(0x30, 0x3B)) return {CsiParamState, ParamAction};
        if (in(0x3C, 0x3F)) {
          return s == CsiEntryState ? std::pair{CsiParamState, PrefixAction}
                                    : std::pair{st, NoneAction};
        }
      }
      return anywhere();
    case DcsEntryState:
      if (in(0x08, 0x0D) || b == 0x1B) return {DcsStringState, PutAction};
      if (c0 || b == 0x7F) return {st, NoneAction};
      if (in(0x20, 0x2F)) return {DcsIntermediateState, CollectAction};
      if (in(0x30, 0x3B)) return {DcsParamState, ParamAction};
      if (in(0x3C, 0x3F)) return {DcsParamState, PrefixAction};
      if (in(0x40, 0x7E)) return {DcsStringState, StartAction};
      return anywhere();
    case DcsIntermediateState:
      if (c0 || b == 0x7F) return {st, NoneAction};
      if (in(0x20, 0x2F)) return {st, CollectAction};
      if (in(0x30, 0x7E)) return {DcsStringState, StartAction};
      return anywhere();
    case DcsParamState:
      if (c0 || b == 0x7F || in(0x3C, 0x3F)) return {st, NoneAction};
      if (in(0x20, 0x2F)) return {DcsIntermediateState, CollectAction};
      if (in(0x30, 0x3B)) return {st, ParamAction};
      if (in(0x40, 0x7E)) return {DcsStringState, StartAction};
      return anywhere();
    case DcsStringState:
      if (b == 0x1B) return {EscapeState, DispatchAction};
      if (b == 0x18 || b == 0x1A) return {GroundState, NoneAction};
      return {st, PutAction};  // every other byte, 8-bit controls and 9C included
    case OscStringState:
      if (b == 0x1B) return {EscapeState, DispatchAction};
      if (b == 0x07) return {GroundState, DispatchAction};
      if (b == 0x18 || b == 0x1A) return {GroundState, NoneAction};
      if (c0) return {st, NoneAction};
      return {st, PutAction};
    case SosStringState:
    case PmStringState:
    case ApcStringState:
      if (b == 0x1B) return {EscapeState, DispatchAction};
      if (b == 0x18 || b == 0x1A) return {GroundState, NoneAction};
      if (c0 || in(0x20, 0xBF)) return {st, PutAction};
      return anywhere();  // C0, C1 and F5-FF abandon the string; C2-F4 leave it for UTF-8
    case Utf8State:
      return anywhere();
    default:
      return {GroundState, NoneAction};
  }
}

TEST(Parser, TableMatchesRulesByteForByte) {
  const TransitionTable built = GenerateTransitionTable();
  for (const TransitionTable* t : {&built, &Table}) {
    for (int s = 0; s < 16; ++s) {
      for (int b = 0; b < 256; ++b) {
        auto want = ExpectedTransition(s, b);
        auto got = t->Transition(static_cast<State>(s), static_cast<uint8_t>(b));
        EXPECT_EQ(got, want) << base::Sprintf("state %d byte %02X", s, b);
        // The entry packs the action above the next state.
        EXPECT_EQ(t->At(static_cast<State>(s), static_cast<uint8_t>(b)),
                  (static_cast<int>(want.second) << TransitionActionShift) | want.first);
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::ansi
