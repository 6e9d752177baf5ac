// Mode tables, screen copies, snapshots and their repainting through the parser.
#include "term/vt/snapshot.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "term/ansi/width.h"
#include "term/vt/emulator.h"

namespace vantrel::vt {

namespace {

using base::json::Json;

// --- Row rendering ---------------------------------------------------------------------------

void AppendColor(std::string& out, const ansi::Color& c, int lead) {
  const std::string l = std::to_string(lead);
  const auto& ch = c.channels();
  auto n = [](uint8_t v) { return std::to_string(v); };
  switch (c.kind()) {
    case ansi::Color::Kind::kNone:
      return;
    case ansi::Color::Kind::kBasic:
      if (lead != 58 && c.index() < 16) {
        const int base = c.index() < 8 ? (lead == 38 ? 30 : 40) : (lead == 38 ? 90 : 100);
        out += "\x1b[" + std::to_string(base + c.index() % 8) + "m";
        return;
      }
      [[fallthrough]];
    case ansi::Color::Kind::kIndexed:
      out += "\x1b[" + l + ";5;" + n(c.index()) + "m";
      return;
    case ansi::Color::Kind::kRgba:
      if (ch[3] == 0xFF) {
        out += "\x1b[" + l + ";2;" + n(ch[0]) + ";" + n(ch[1]) + ";" + n(ch[2]) + "m";
      } else {
        // Only the colon form with a colour space carries the alpha channel.
        out += "\x1b[" + l + ":6:0:" + n(ch[0]) + ":" + n(ch[1]) + ":" + n(ch[2]) + ":" + n(ch[3]) +
               "m";
      }
      return;
    case ansi::Color::Kind::kCmyk:
      out +=
          "\x1b[" + l + ":4:0:" + n(ch[0]) + ":" + n(ch[1]) + ":" + n(ch[2]) + ":" + n(ch[3]) + "m";
      return;
  }
}

// SGR sequences that turn any pen into style: a reset with the attributes, then one sequence per
// colour, so that no sequence comes near the parser's parameter limit.
void AppendStyle(std::string& out, const ansi::Style& style) {
  out += "\x1b[0";
  static constexpr std::pair<uint8_t, char> kAttrs[] = {
      {ansi::kBold, '1'},      {ansi::kFaint, '2'},         {ansi::kItalic, '3'},
      {ansi::kSlowBlink, '5'}, {ansi::kRapidBlink, '6'},    {ansi::kReverse, '7'},
      {ansi::kConceal, '8'},   {ansi::kStrikethrough, '9'},
  };
  for (const auto& [bit, code] : kAttrs) {
    if (style.attrs & bit) {
      out += ';';
      out += code;
    }
  }
  if (style.underline == ansi::SingleUnderline) {
    out += ";4";
  } else if (style.underline != ansi::NoUnderline) {
    out += ";4:" + std::to_string(style.underline);
  }
  out += 'm';
  AppendColor(out, style.fg, 38);
  AppendColor(out, style.bg, 48);
  AppendColor(out, style.underline_color, 58);
}

void AppendLinkEnd(std::string& out) { out += "\x1b]8;;\x07"; }

bool SameLink(const Link* a, const Link* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a == b || *a == *b;
}

// True when text printed right after prev would join prev's grapheme cluster. Only characters
// outside ASCII extend or prepend to a cluster.
bool Joins(std::string_view prev, std::string_view text) {
  if (prev.empty() || text.empty()) return false;
  if (static_cast<unsigned char>(prev.back()) < 0x80 &&
      static_cast<unsigned char>(text.front()) < 0x80) {
    return false;
  }
  std::string both(prev);
  both += text;
  return ansi::FirstGraphemeCluster(both, ansi::GraphemeWidth).cluster.size() > prev.size();
}

// --- JSON --------------------------------------------------------------------------------------

base::Error TypeError(std::string_view value_kind, std::string_view type, std::string_view key) {
  return base::MakeError<base::json::UnmarshalTypeError>(std::string(value_kind), std::string(type),
                                                         std::string(key));
}

}  // namespace

std::string RenderRow(std::span<const Cell> row) {
  std::string out;
  ansi::Style cur;
  const Link* open = nullptr;
  size_t pending = 0;
  // The text written since the last escape sequence ended, which the next cell could join.
  std::string_view last;
  size_t covered = 0;  // columns up to here belong to the last wide cell
  // A cell that takes no width (a mark printed on its own) holds a column of the grid, but
  // printing it leaves the cursor there: what follows it needs a step to the right.
  bool step = false;
  for (size_t x = 0; x < row.size(); ++x) {
    const Cell& c = row[x];
    if (c.IsPlaceholder() && x < covered) continue;
    // A placeholder that belongs to no wide cell (what a wide character leaves at a row's end
    // when it wraps) holds its column like a blank, so that what follows stays in place.
    if (c.IsBlank() || c.IsPlaceholder()) {
      if (!cur.IsDefault()) {
        out += "\x1b[m";
        cur = ansi::Style();
        last = {};
      }
      if (open != nullptr) {
        AppendLinkEnd(out);
        open = nullptr;
        last = {};
      }
      ++pending;
      continue;
    }
    if (step) {
      out += "\x1b[C";
      step = false;
      last = {};
    }
    if (pending > 0) {
      out.append(pending, ' ');
      pending = 0;
      last = " ";
    }
    if (c.style() != cur) {
      if (c.style().IsDefault()) {
        out += "\x1b[m";
      } else {
        AppendStyle(out, c.style());
      }
      cur = c.style();
      last = {};
    }
    const Link* link = c.link();
    if (!SameLink(link, open)) {
      if (open != nullptr) AppendLinkEnd(out);
      if (link != nullptr) out += "\x1b]8;" + link->params + ";" + link->url + "\x07";
      open = link;
      last = {};
    }
    const std::string_view text = c.content();
    // A lone string terminator ends the cluster without doing anything else.
    if (Joins(last, text)) out += "\x1b\\";
    out += text;
    last = text;
    covered = x + static_cast<size_t>(std::max(1, c.width()));
    step = c.width() == 0;
  }
  if (open != nullptr) AppendLinkEnd(out);
  if (!cur.IsDefault()) out += "\x1b[m";
  return out;
}

// --- JSON forms ----------------------------------------------------------------------------------

void ModeEntry::WriteJson(base::json::Writer& w) const {
  w.BeginObject().Int("n", n).OmitEmptyBool("dec", dec).Uint("set", set).EndObject();
}

base::Result<ModeEntry> ModeEntry::FromJson(const Json& v) {
  if (!v.is_object()) return base::Fail(TypeError(base::json::KindName(v), "vt.ModeEntry", ""));
  ModeEntry e;
  int64_t n = 0;
  if (base::Error err = base::json::Get(v, "n", &n)) return base::Fail(err);
  if (n < INT32_MIN || n > INT32_MAX) return base::Fail(TypeError("number", "int", "n"));
  e.n = static_cast<int>(n);
  if (base::Error err = base::json::Get(v, "dec", &e.dec)) return base::Fail(err);
  if (base::Error err = base::json::Get(v, "set", &e.set)) return base::Fail(err);
  return e;
}

void ScreenSnap::WriteJson(base::json::Writer& w) const {
  w.BeginObject().Key("lines").BeginArray();
  for (const std::string& l : lines) w.String(l);
  w.EndArray();
  if (!wrapped.empty()) {
    w.Key("wrapped").BeginArray();
    for (bool b : wrapped) w.Bool(b);
    w.EndArray();
  }
  w.Int("x", x).Int("y", y).OmitEmptyBool("hidden", hidden).EndObject();
}

base::Result<ScreenSnap> ScreenSnap::FromJson(const Json& v) {
  if (!v.is_object()) return base::Fail(TypeError(base::json::KindName(v), "vt.ScreenSnap", ""));
  ScreenSnap s;
  if (const Json* lines = base::json::Member(v, "lines"); lines && !lines->is_null()) {
    if (!lines->is_array())
      return base::Fail(TypeError(base::json::KindName(*lines), "[]string", "lines"));
    for (const Json& l : *lines) {
      if (l.is_null()) {
        s.lines.emplace_back();
        continue;
      }
      if (!l.is_string()) return base::Fail(TypeError(base::json::KindName(l), "string", "lines"));
      s.lines.push_back(l.get<std::string>());
    }
  }
  if (const Json* wrapped = base::json::Member(v, "wrapped"); wrapped && !wrapped->is_null()) {
    if (!wrapped->is_array())
      return base::Fail(TypeError(base::json::KindName(*wrapped), "[]bool", "wrapped"));
    for (const Json& b : *wrapped) {
      if (b.is_null()) {
        s.wrapped.push_back(false);
        continue;
      }
      if (!b.is_boolean()) return base::Fail(TypeError(base::json::KindName(b), "bool", "wrapped"));
      s.wrapped.push_back(b.get<bool>());
    }
  }
  int64_t x = 0, y = 0;
  if (base::Error err = base::json::Get(v, "x", &x)) return base::Fail(err);
  if (base::Error err = base::json::Get(v, "y", &y)) return base::Fail(err);
  if (x < INT32_MIN || x > INT32_MAX) return base::Fail(TypeError("number", "int", "x"));
  if (y < INT32_MIN || y > INT32_MAX) return base::Fail(TypeError("number", "int", "y"));
  s.x = static_cast<int>(x);
  s.y = static_cast<int>(y);
  if (base::Error err = base::json::Get(v, "hidden", &s.hidden)) return base::Fail(err);
  return s;
}

// --- Screen copies -------------------------------------------------------------------------------

void Screen::CopyGridFrom(const Screen& src) {
  if (&src == this) return;
  width_ = src.width_;
  height_ = src.height_;
  rows_ = src.rows_;
  cur_ = src.cur_;
  saved_ = src.saved_;
  scroll_ = src.scroll_;
  wrapped_ = src.wrapped_;
}

// --- Emulator ------------------------------------------------------------------------------------

std::vector<ModeEntry> Emulator::ModeTable() const {
  std::vector<ModeEntry> out;
  for (const auto& [m, s] : modes_.Entries()) {
    out.push_back(ModeEntry{m.Number(), m.IsDec(), static_cast<uint8_t>(s)});
  }
  return out;
}

void Emulator::SetModeTable(std::span<const ModeEntry> entries) {
  for (const ModeEntry& e : entries) {
    StoreMode(e.dec ? ansi::DECMode(e.n) : ansi::ANSIMode(e.n),
              static_cast<ansi::ModeSetting>(e.set));
  }
  SetAltScreenMode(IsModeSet(ansi::ModeAltScreen) || IsModeSet(ansi::ModeAltScreenSaveCursor));
}

void Emulator::CopyModesFrom(const Emulator* src) {
  if (src == nullptr || src == this) return;
  for (const auto& [m, s] : src->modes_.Entries()) StoreMode(m, s);
  if (IsModeSet(ansi::ModeAltScreen) || IsModeSet(ansi::ModeAltScreenSaveCursor)) {
    SetAltScreenMode(true);
  }
}

void Emulator::CopyScreenFrom(const Emulator* src) {
  if (src == nullptr || src == this) return;
  for (size_t i = 0; i < scrs_.size(); ++i) scrs_[i]->CopyGridFrom(*src->scrs_[i]);
  scr_ = src->scr_;
  charsets_ = src->charsets_;
  gl_ = src->gl_;
  gr_ = src->gr_;
  gsingle_ = src->gsingle_;
  fg_color_ = src->fg_color_;
  bg_color_ = src->bg_color_;
  cur_color_ = src->cur_color_;
  last_char_ = src->last_char_;
  at_phantom_ = src->at_phantom_;
  grapheme_ = src->grapheme_;
  icon_name_ = src->icon_name_;
  title_ = src->title_;
  cwd_ = src->cwd_;
  // Tab stops are this emulator's own and stay as they are. A wider copy brings columns this
  // emulator never had: they get the default stops, every 8 columns.
  const size_t had = tabstops_.size();
  tabstops_.resize(static_cast<size_t>(std::max(scr().Width(), 0)), false);
  for (size_t x = (had + 7) / 8 * 8; x < tabstops_.size(); x += 8) tabstops_[x] = true;
}

ScreenSnap Emulator::SnapScreen(const Screen& s) {
  ScreenSnap snap;
  snap.lines.reserve(static_cast<size_t>(s.Height()));
  snap.wrapped.reserve(static_cast<size_t>(s.Height()));
  for (int y = 0; y < s.Height(); ++y) {
    snap.lines.push_back(RenderRow(s.RowAt(y)));
    snap.wrapped.push_back(s.Wrapped(y));
  }
  snap.x = s.CursorPosition().x;
  snap.y = s.CursorPosition().y;
  snap.hidden = s.cursor().hidden;
  return snap;
}

ScreenSnaps Emulator::SnapScreens() const {
  return ScreenSnaps{SnapScreen(*scrs_[0]), SnapScreen(*scrs_[1]), IsAltScreen()};
}

void Emulator::PaintScreen(int index, const ScreenSnap& snap) {
  if (snap.lines.empty()) return;
  scr_ = index;
  Screen& s = scr();
  const Rect region = s.ScrollRegion();
  s.SetScrollRegion(s.Bounds());
  s.Clear();
  // The rows hold the characters as they show; a character set designated by the output that
  // came before would map them a second time.
  const std::array<const CharSet*, 4> charsets = charsets_;
  const int gl = gl_, gr = gr_, gsingle = gsingle_;
  charsets_.fill(nullptr);
  gl_ = 0;
  gr_ = 1;
  gsingle_ = 0;
  // Each row's text starts from the plain pen and no hyperlink; what the output before the
  // paint left in the pen belongs to what the program prints next, not to the painted cells.
  const ansi::Style pen = s.cursor().pen;
  const CellLink link = s.cursor().link;
  const char32_t last_char = last_char_;
  for (size_t y = 0; y < snap.lines.size() && y < static_cast<size_t>(s.Height()); ++y) {
    s.SetCursor(0, static_cast<int>(y), false);
    at_phantom_ = false;
    s.cursor().pen = ansi::Style();
    s.cursor().link = CellLink();
    (void)WriteString(snap.lines[y] + "\x1b[m");
  }
  s.cursor().pen = pen;
  s.cursor().link = link;
  last_char_ = last_char;
  charsets_ = charsets;
  gl_ = gl;
  gr_ = gr;
  gsingle_ = gsingle;
  s.SetScrollRegion(region);
  for (int y = 0; y < s.Height(); ++y) {
    s.SetWrapped(y, static_cast<size_t>(y) < snap.wrapped.size() && snap.wrapped[y]);
  }
  s.SetCursor(snap.x, snap.y, false);
  at_phantom_ = false;
  s.cursor().hidden = snap.hidden;
}

void Emulator::PaintScreens(const ScreenSnap& main, const ScreenSnap& alt, bool alt_screen) {
  PaintScreen(0, main);
  PaintScreen(1, alt);
  scr_ = alt_screen ? 1 : 0;
}

}  // namespace vantrel::vt
