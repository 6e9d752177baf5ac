// Fuzzes the emulator. The input is read as a list of steps: writes of escape-heavy output with
// wide and combining characters aimed at the margins (built from the input's choices, or the
// input's own bytes), cut into pieces and interleaved with resizes (1x1 and large ones included),
// alternate-screen switches and scrollback clearing. After every step it checks the screens'
// promises: the cursor inside the grid, every wide cell followed by its placeholders, rows as wide
// as the screen, the scrollback within its capacity. A twin emulator that follows the cursor cell
// by cell (which turns off the row fast path) must end with the same screens.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "term/ansi/width.h"
#include "term/vt/emulator.h"
#include "tests/fuzz/fuzz_input.h"

namespace vantrel::vt {
namespace {

std::string g_trace;  // what the current iteration did, printed when a check fails

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(
      stderr, "vt_emulator_fuzz: %s\nsteps:\n%s\n", what.c_str(),
      g_trace.size() > 8000 ? g_trace.substr(g_trace.size() - 8000).c_str() : g_trace.c_str());
  std::abort();
}

// The message is built only when the check fails.
#define FUZZ_CHECK(ok, what) \
  do {                       \
    if (!(ok)) Die(what);    \
  } while (false)

std::string Hex(std::string_view s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s.substr(0, 300)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  if (s.size() > 300) out += "...";
  return out;
}

// Reads the replies of one emulator at a time, as a session's reply task does, on a thread that
// lives for the whole run: a reader thread started and joined for each emulator held the run to a
// few dozen inputs a second. Never destroyed: its thread outlives main.
class ReplyReader {
 public:
  ReplyReader() {
    std::thread([this] { Loop(); }).detach();
  }
  // Reads e's replies until Stop(e).
  void Start(Emulator& e) {
    std::lock_guard l(mu_);
    current_ = &e;
    cv_.notify_all();
  }
  // Closes e, which ends its reads, and waits until the reader has let go of it.
  void Stop(Emulator& e) {
    e.Close();
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return current_ != &e; });
  }

 private:
  void Loop() {
    uint8_t buf[256];
    while (true) {
      Emulator* e;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return current_ != nullptr; });
        e = current_;
      }
      while (e->Read(buf)) {
      }
      std::lock_guard l(mu_);
      current_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Emulator* current_ = nullptr;  // guarded by mu_
};

// An emulator whose replies a reader of the run takes.
class Driven {
 public:
  Driven(int w, int h, bool follow_cursor, ReplyReader& reader) : e_(w, h), reader_(reader) {
    if (follow_cursor) {
      Callbacks cb;
      cb.CursorPosition = [this](Point, Point p) {
        // Called in the middle of an operation: the position must already be inside the grid.
        FUZZ_CHECK(p.x >= 0 && p.y >= 0 && p.x < e_.Width() && p.y < e_.Height(),
                   "CursorPosition reported a position outside the grid");
      };
      e_.SetCallbacks(std::move(cb));
    }
    reader_.Start(e_);
  }
  ~Driven() { reader_.Stop(e_); }
  Driven(const Driven&) = delete;
  Driven& operator=(const Driven&) = delete;
  Emulator& e() { return e_; }

 private:
  Emulator e_;
  ReplyReader& reader_;
};

// Wide cells are whole in a grid row: followed by width-1 placeholders inside the row.
void CheckRow(std::span<const Cell> row, int width, bool may_end_early, const char* kind,
              int index) {
  auto where = [&] { return std::string(kind) + " " + std::to_string(index); };
  if (!may_end_early) {
    FUZZ_CHECK(static_cast<int>(row.size()) == width,
               where() + ": row is not as wide as the screen");
  }
  for (size_t x = 0; x < row.size(); ++x) {
    const Cell& c = row[x];
    FUZZ_CHECK(c.width() <= 2, where() + ": a cell wider than two columns");
    if (c.width() <= 1) continue;
    for (size_t k = 1; k < static_cast<size_t>(c.width()); ++k) {
      if (x + k >= row.size()) {
        // A stored line loses trailing placeholders; a grid row never does.
        FUZZ_CHECK(may_end_early, where() + ": wide cell at column " + std::to_string(x) +
                                      " runs past the right edge");
        break;
      }
      FUZZ_CHECK(row[x + k].IsPlaceholder(), where() + ": wide cell at column " +
                                                 std::to_string(x) +
                                                 " is not followed by its placeholder");
    }
  }
}

void CheckScreen(const Screen& s, const char* name) {
  const int w = s.Width(), h = s.Height();
  for (int y = 0; y < h; ++y) CheckRow(s.RowAt(y), w, false, name, y);
  const Rect r = s.ScrollRegion();
  FUZZ_CHECK(r.min.x >= 0 && r.min.y >= 0 && r.max.x <= w && r.max.y <= h && r.min.x < r.max.x &&
                 r.min.y < r.max.y,
             std::string(name) + ": scroll region outside the screen");
}

// Checks the scrollback lines pushed since `seen` (all of them when full is set).
void CheckScrollback(const Scrollback* sb, int64_t& seen, bool full) {
  if (sb == nullptr) return;
  FUZZ_CHECK(sb->Len() <= sb->MaxLines(), "scrollback holds more lines than its capacity");
  FUZZ_CHECK(sb->Len() >= 0 && sb->Pushed() >= sb->Len(), "scrollback counts are inconsistent");
  const int64_t fresh = sb->Pushed() - seen;
  int from = full ? 0 : std::max<int64_t>(0, sb->Len() - std::min<int64_t>(fresh, sb->Len()));
  for (int i = from; i < sb->Len(); ++i) {
    CheckRow(sb->Line(i), 0, true, "scrollback line", i);
  }
  seen = sb->Pushed();
}

void CheckEmulator(Emulator& e, int64_t& seen, bool full) {
  const Point p = e.CursorPosition();
  FUZZ_CHECK(p.x >= 0 && p.y >= 0 && p.x < e.Width() && p.y < e.Height(),
             "cursor outside the grid at (" + std::to_string(p.x) + "," + std::to_string(p.y) +
                 ") of " + std::to_string(e.Width()) + "x" + std::to_string(e.Height()));
  FUZZ_CHECK(e.MainScreen().Width() == e.Width() && e.AltScreen().Width() == e.Width() &&
                 e.MainScreen().Height() == e.Height() && e.AltScreen().Height() == e.Height(),
             "the two screens differ in size");
  CheckScreen(e.MainScreen(), "main row");
  CheckScreen(e.AltScreen(), "alt row");
  CheckScrollback(e.GetScrollback(), seen, full);
}

void CheckSame(Emulator& a, Emulator& b) {
  const std::string ta = a.String(), tb = b.String();
  if (ta != tb) {
    size_t at = 0;
    while (at < ta.size() && at < tb.size() && ta[at] == tb[at]) ++at;
    const size_t line = static_cast<size_t>(std::count(ta.begin(), ta.begin() + at, '\n'));
    Die("fast and cell-by-cell printing leave different text from row " + std::to_string(line) +
        ":\n" + ta.substr(at > 40 ? at - 40 : 0, 200) + "\n---\n" +
        tb.substr(at > 40 ? at - 40 : 0, 200));
  }
  FUZZ_CHECK(a.CursorPosition() == b.CursorPosition() && a.AtPhantom() == b.AtPhantom(),
             "fast and cell-by-cell printing leave the cursor in different places");
  FUZZ_CHECK(a.IsAltScreen() == b.IsAltScreen(), "alternate screen differs between the twins");
  for (const Screen* s : {&a.MainScreen(), &a.AltScreen()}) {
    const Screen& t = s == &a.MainScreen() ? b.MainScreen() : b.AltScreen();
    for (int y = 0; y < s->Height(); ++y) {
      auto r1 = s->RowAt(y);
      auto r2 = t.RowAt(y);
      FUZZ_CHECK(r1.size() == r2.size() && std::equal(r1.begin(), r1.end(), r2.begin()),
                 "twins differ in the cells of row " + std::to_string(y));
      FUZZ_CHECK(s->Wrapped(y) == t.Wrapped(y), "twins differ in a wrap flag");
    }
  }
  // Both screens' cursors and saved cursors, and both scrollbacks: the alternate screen scrolls
  // too, and keeps its history unless it was switched off.
  for (bool alt : {false, true}) {
    const Screen& s = alt ? a.AltScreen() : a.MainScreen();
    const Screen& t = alt ? b.AltScreen() : b.MainScreen();
    const std::string which = alt ? "alternate" : "main";
    FUZZ_CHECK(s.CursorPosition() == t.CursorPosition() && s.cursor().hidden == t.cursor().hidden &&
                   s.SavedCursor().position == t.SavedCursor().position,
               "twins differ in the " + which + " screen's cursor or saved cursor");
    const Scrollback* s1 = s.scrollback();
    const Scrollback* s2 = t.scrollback();
    FUZZ_CHECK((s1 == nullptr) == (s2 == nullptr),
               "twins differ in having a " + which + " scrollback");
    if (s1 == nullptr) continue;
    FUZZ_CHECK(s1->Len() == s2->Len() && s1->Pushed() == s2->Pushed(),
               "twins' " + which + " scrollbacks differ");
    for (int i = 0; i < s1->Len(); ++i) {
      auto l1 = s1->Line(i);
      auto l2 = s2->Line(i);
      FUZZ_CHECK(l1.size() == l2.size() && std::equal(l1.begin(), l1.end(), l2.begin()) &&
                     s1->Wrapped(i) == s2->Wrapped(i),
                 "twins differ in " + which + " scrollback line " + std::to_string(i));
    }
  }
}

class Generator {
 public:
  explicit Generator(fuzz::FuzzInput& in) : in_(in) {}

  int Pick(int n) { return static_cast<int>(in_.Pick(static_cast<uint32_t>(n))); }
  bool Chance(int percent) { return Pick(100) < percent; }
  bool empty() const { return in_.empty(); }
  // Raw output straight from the input.
  std::string_view Raw() { return in_.Bytes(1 + static_cast<size_t>(Pick(512))); }

  std::pair<int, int> Size() {
    switch (Pick(6)) {
      case 0:
        return {1, 1};
      case 1:
        return {1 + Pick(3), 1 + Pick(3)};
      case 2:
        return {80, 24};
      case 3:
        if (Chance(40)) return {200 + Pick(120), 60 + Pick(60)};
        return {80, 24};
      default:
        return {1 + Pick(40), 1 + Pick(12)};
    }
  }

  // One chunk of output, aimed at a screen of the given width.
  void Chunk(std::string& out, int width) {
    static const char* kClusters[] = {
        "\xe4\xb8\xad",                      // 中, wide
        "\xea\xb0\x80",                      // 가, wide
        "\xf0\x9f\x98\x80",                  // emoji, wide
        "e\xcc\x81",                         // e + combining acute
        "\xcc\x81",                          // lone combining
        "\xe2\x80\x8d",                      // lone ZWJ
        "\xe2\x9d\xa4\xef\xb8\x8f",          // heart + VS16
        "\xf0\x9f\x87\xb0\xf0\x9f\x87\xb7",  // flag
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7",  // family
        "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8",  // conjoining jamo
        "\xce\xb1",                              // ambiguous width
        "\xef\xbf\xbd",                          // U+FFFD
        "\xc3",                                  // a cut lead byte
    };
    static const std::string_view kControls[] = {
        "\r",   "\n",   "\b",   "\t",   "\x0b",
        "\x0c", "\x0e", "\x0f", "\x07", std::string_view("\0", 1),
        "\x84", "\x85", "\x88", "\x8d", "\x8e",
        "\x8f", "\x18", "\x1a", "\x7f"};
    static const char* kEsc[] = {"7", "8", "D", "M", "E", "H", "c", "(0", "(B", ")0", "*A", "+0",
                                 "n", "o", "~", "}", "|", "=", ">", "\\", "N",  "O",  "#8", "Z"};
    static const char* kCsi[] = {"?1049h", "?1049l", "?1047h",  "?1047l",      "?1048h", "?1048l",
                                 "?7h",    "?7l",    "?25h",    "?25l",        "?6h",    "?6l",
                                 "20h",    "20l",    "?2048h",  "?2048l",      "c",      ">c",
                                 "m",      "1;31m",  "38;5;9m", "48;2;1;2;3m", "0m",     "?2004h",
                                 "4h",     "?1000h", "?69h",    "5n",          "6n"};
    switch (Pick(14)) {
      case 0:
      case 1: {  // plain text
        const int n = 1 + Pick(Chance(20) ? 300 : 40);
        for (int i = 0; i < n; ++i) out += static_cast<char>(0x20 + Pick(95));
        break;
      }
      case 2:
      case 3:
        out += kClusters[Pick(std::size(kClusters))];
        break;
      case 4:
        out += kControls[Pick(std::size(kControls))];
        break;
      case 5:
        out += '\x1b';
        out += kEsc[Pick(std::size(kEsc))];
        break;
      case 6:
      case 7:
        out += "\x1b[";
        out += kCsi[Pick(std::size(kCsi))];
        break;
      case 8: {  // a random CSI
        out += Chance(50) ? "\x1b[" : "\x9b";
        if (Chance(30)) out += "?<=>"[Pick(4)];
        const int n = Pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) out += ":;"[Pick(2)];
          if (Chance(80)) out += std::to_string(Pick(Chance(10) ? 100000 : 3000));
        }
        if (Chance(15)) out += static_cast<char>(0x20 + Pick(16));
        out += static_cast<char>(0x40 + Pick(63));
        break;
      }
      case 9: {  // strings
        static const char* kOpen[] = {"\x1b]0;",  "\x1b]2;",   "\x1b]8;;http://x/",
                                      "\x1b]8;;", "\x1bP1;2q", "\x1b_",
                                      "\x1b^",    "\x1bX",     "\x1b]7;file://"};
        out += kOpen[Pick(std::size(kOpen))];
        const int n = Pick(20);
        for (int i = 0; i < n; ++i) out += static_cast<char>(0x20 + Pick(95));
        out += Chance(50) ? "\x07" : "\x1b\\";
        break;
      }
      case 10: {  // a cluster against the right margin
        out += '\r';
        const int n = std::max(0, width - 1 - Pick(2));
        out.append(static_cast<size_t>(n), static_cast<char>('a' + Pick(26)));
        out += kClusters[Pick(std::size(kClusters))];
        if (Chance(50)) out += kClusters[Pick(std::size(kClusters))];
        break;
      }
      case 11:  // many lines: fills and wraps the scrollback
        out.append(static_cast<size_t>(Chance(1) ? 10000 + Pick(3000) : Pick(200)), '\n');
        break;
      case 12: {  // random bytes
        const int n = 1 + Pick(16);
        for (int i = 0; i < n; ++i) out += static_cast<char>(Pick(256));
        break;
      }
      default:  // a long line that wraps several times
        for (int i = 0; i < width * (1 + Pick(3)) + Pick(5); ++i) {
          out += Chance(10) ? kClusters[Pick(3)] : std::string(1, 'A' + Pick(26));
        }
        break;
    }
  }

 private:
  fuzz::FuzzInput& in_;
};

void Iteration(Generator& g) {
  g_trace.clear();
  const bool ambiguous_wide = g.Chance(20);
  ansi::SetAmbiguousWide(ambiguous_wide);
  auto [w, h] = g.Size();
  g_trace += std::string(ambiguous_wide ? "ambiguous wide, " : "") + "new " + std::to_string(w) +
             "x" + std::to_string(h) + "\n";
  static ReplyReader* fast_reader = new ReplyReader;
  static ReplyReader* slow_reader = new ReplyReader;
  Driven fast(w, h, false, *fast_reader);
  Driven slow(w, h, true, *slow_reader);
  Emulator& a = fast.e();
  Emulator& b = slow.e();
  int64_t seen_a = 0, seen_b = 0;
  for (int step = 0; step < 64 && !g.empty(); ++step) {
    const int kind = g.Pick(20);
    if (kind == 0) {
      std::tie(w, h) = g.Size();
      g_trace += "resize " + std::to_string(w) + "x" + std::to_string(h) + "\n";
      a.Resize(w, h);
      b.Resize(w, h);
    } else if (kind == 1) {
      const bool on = g.Chance(50);
      g_trace += on ? "alt on\n" : "alt off\n";
      a.SetAltScreen(on);
      b.SetAltScreen(on);
    } else if (kind == 2 && g.Chance(30)) {
      g_trace += "clear scrollback\n";
      a.ClearScrollback();
      b.ClearScrollback();
    } else if (kind == 3 && g.Chance(10)) {
      g_trace += "no alt scrollback\n";
      a.DisableAltScrollback();
      b.DisableAltScrollback();
    } else {
      std::string bytes;
      if (kind < 8) {
        bytes = g.Raw();
      } else {
        const int chunks = 1 + g.Pick(12);
        for (int i = 0; i < chunks; ++i) g.Chunk(bytes, a.Width());
      }
      g_trace += "write " + Hex(bytes) + "\n";
      // Pieces; the twins get the same cuts, since a cluster cut by the end of a write is printed
      // as it stands.
      std::vector<size_t> cuts;
      for (size_t at = 0; at < bytes.size();) {
        at += g.Chance(50) ? bytes.size() : static_cast<size_t>(1 + g.Pick(7));
        cuts.push_back(std::min(at, bytes.size()));
      }
      for (Emulator* e : {&a, &b}) {
        size_t from = 0;
        for (size_t cut : cuts) {
          if (!e->WriteString(std::string_view(bytes).substr(from, cut - from)).has_value()) {
            Die("Write failed");
          }
          from = cut;
        }
      }
    }
    CheckEmulator(a, seen_a, false);
    CheckEmulator(b, seen_b, false);
  }
  CheckEmulator(a, seen_a, true);
  CheckSame(a, b);
}

}  // namespace
}  // namespace vantrel::vt

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantrel::fuzz::FuzzInput in(data, size);
  vantrel::vt::Generator g(in);
  vantrel::vt::Iteration(g);
  return 0;
}
