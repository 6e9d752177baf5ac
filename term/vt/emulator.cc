// The emulator object: writing, reading, printing, modes, screens and resizing.
#include "term/vt/emulator.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "term/ansi/width.h"

namespace vantrel::vt {

namespace {

// Mode kinds as the mode log line names them (%T).
struct DECModeArg {
  static constexpr std::string_view kGoTypeName = "ansi.DECMode";
  int n;
  std::string String() const { return std::to_string(n); }
};
struct ANSIModeArg {
  static constexpr std::string_view kGoTypeName = "ansi.ANSIMode";
  int n;
  std::string String() const { return std::to_string(n); }
};

// The mode table a new or fully reset emulator starts from.
constexpr std::pair<ansi::Mode, ansi::ModeSetting> kInitialModes[] = {
    {ansi::ModeCursorKeys, ansi::ModeReset},
    {ansi::ModeOrigin, ansi::ModeReset},
    {ansi::ModeAutoWrap, ansi::ModeSet},
    {ansi::ModeMouseX10, ansi::ModeReset},
    {ansi::ModeLineFeedNewLine, ansi::ModeReset},
    {ansi::ModeTextCursorEnable, ansi::ModeSet},
    {ansi::ModeNumericKeypad, ansi::ModeReset},
    {ansi::ModeLeftRightMargin, ansi::ModeReset},
    {ansi::ModeMouseNormal, ansi::ModeReset},
    {ansi::ModeMouseHighlight, ansi::ModeReset},
    {ansi::ModeMouseButtonEvent, ansi::ModeReset},
    {ansi::ModeMouseAnyEvent, ansi::ModeReset},
    {ansi::ModeFocusEvent, ansi::ModeReset},
    {ansi::ModeMouseExtSgr, ansi::ModeReset},
    {ansi::ModeAltScreen, ansi::ModeReset},
    {ansi::ModeSaveCursor, ansi::ModeReset},
    {ansi::ModeAltScreenSaveCursor, ansi::ModeReset},
    {ansi::ModeBracketedPaste, ansi::ModeReset},
};

bool IsPrintableAscii(char32_t r) { return r >= 0x20 && r <= 0x7E; }

// The sequence text of a CSI or DCS for the log: prefix, parameters (missing as -1, each
// followed by ':' when a sub-parameter follows and ';' otherwise, nothing after the last),
// intermediate, final.
}  // namespace

std::string SequenceTextFor(ansi::Cmd cmd, const ansi::Params& params) {
  std::string s;
  if (cmd.Prefix() != 0) s += static_cast<char>(cmd.Prefix());
  for (size_t i = 0; i < params.size(); ++i) {
    const ansi::Param& p = params[i];
    s += std::to_string(p.IsMissing() ? -1 : p.Value(0));
    if (i + 1 < params.size()) s += p.HasMore() ? ':' : ';';
  }
  if (cmd.Intermediate() != 0) s += static_cast<char>(cmd.Intermediate());
  s += static_cast<char>(cmd.Final());
  return s;
}

Emulator::Emulator(int width, int height) {
  scrs_[0] = std::make_unique<Screen>(width, height, &cb_);
  scrs_[1] = std::make_unique<Screen>(width, height, &cb_);
  parser_.SetParamsSize(ansi::MaxParamsSize);
  parser_.SetDataSize(kStringDataSize);
  parser_.SetHandler(this);
  ResetModes();
  ResetTabStops(scr().Width());
  RegisterDefaultHandlers();
}

Emulator::~Emulator() {
  parser_.SetHandler(nullptr);
  Close();
}

// --- Input and output ------------------------------------------------------------------------

base::Result<size_t> Emulator::Write(std::span<const uint8_t> p) {
  if (Closed()) return base::Fail(base::kErrClosedPipe);
  parser_.Parse(p);
  if (!grapheme_.empty()) FlushGrapheme();
  return p.size();
}

base::Result<size_t> Emulator::WriteString(std::string_view s) {
  return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

base::Result<size_t> Emulator::Read(std::span<uint8_t> p) {
  if (Closed()) return base::Fail(base::kEOF);
  return pipe_.Read(p);
}

void Emulator::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  pipe_.Close();
}

void Emulator::Reply(std::string_view bytes) {
  // After Close the pipe refuses, and the answer is dropped: nobody is reading any more.
  (void)pipe_.Write(bytes);
}

void Emulator::SetIndexedColor(int index, ansi::Color color) {
  if (index < 0 || index >= static_cast<int>(colors_.size())) return;
  colors_[static_cast<size_t>(index)] = color;
}

std::string Emulator::String() const {
  const Screen& s = scr();
  std::string out;
  for (int y = 0; y < s.Height(); ++y) {
    if (y > 0) out += '\n';
    const size_t start = out.size();
    for (const Cell& c : s.RowAt(y)) out += c.content();
    size_t end = out.size();
    while (end > start && out[end - 1] == ' ') --end;
    out.resize(end);
  }
  return out;
}

int64_t Emulator::ScrolledOff() const {
  const Scrollback* sb = scr().scrollback();
  return sb ? sb->Pushed() : 0;
}

void Emulator::ClearScrollback() {
  if (Scrollback* sb = scrs_[0]->scrollback()) sb->Clear();
}

std::vector<int> Emulator::TabStops() const {
  std::vector<int> out;
  for (size_t i = 0; i < tabstops_.size(); ++i) {
    if (tabstops_[i]) out.push_back(static_cast<int>(i));
  }
  return out;
}

// --- Printing --------------------------------------------------------------------------------

void Emulator::Print(char32_t r) {
  if (IsPrintableAscii(r)) {
    if (grapheme_.size() == 1 && IsPrintableAscii(static_cast<unsigned char>(grapheme_[0]))) {
      // Plain ASCII cannot join the next printable ASCII character: print without segmenting.
      const char prev = grapheme_[0];
      grapheme_[0] = static_cast<char>(r);
      HandleGrapheme(std::string_view(&prev, 1), 1);
      return;
    }
    if (!grapheme_.empty()) FlushGrapheme();
    grapheme_.assign(1, static_cast<char>(r));
    return;
  }
  base::text::AppendRune(grapheme_, r);
}

void Emulator::PrintAscii(std::string_view run) {
  if (run.empty()) return;
  if (grapheme_.size() == 1 && IsPrintableAscii(static_cast<unsigned char>(grapheme_[0]))) {
    // A lone printable byte cannot join the run's first byte.
    const char prev = grapheme_[0];
    grapheme_.clear();
    PrintRun(std::string_view(&prev, 1));
  } else if (!grapheme_.empty()) {
    FlushGrapheme();
  }
  // Every byte but the last is followed by another printable byte, so it prints at once; the
  // last one stays pending in case a combining character follows.
  PrintRun(run.substr(0, run.size() - 1));
  grapheme_.assign(1, run.back());
}

void Emulator::PrintRun(std::string_view bytes) {
  Screen& s = scr();
  const int w = s.Width();
  // The run goes in row by row when nothing can make a byte print differently from itself or
  // anybody follow the cursor cell by cell; otherwise byte by byte.
  if (!autowrap_ || gsingle_ != 0 || charsets_[static_cast<size_t>(gl_)] != nullptr ||
      cb_.CursorPosition || w <= 0 || s.Height() <= 0) {
    for (const char& c : bytes) HandleGrapheme(std::string_view(&c, 1), 1);
    return;
  }
  while (!bytes.empty()) {
    if (at_phantom_) {
      Index();
      const int y = s.CursorPosition().y;
      s.PlaceCursorSilently({0, y});
      s.SetWrapped(y, true);
    }
    const Point pos = s.CursorPosition();
    const size_t room = static_cast<size_t>(w - pos.x);
    const size_t k = std::min(bytes.size(), room);
    const Cursor& cur = s.cursor();
    s.WriteAscii(pos.x, pos.y, bytes.substr(0, k), cur.pen, cur.link);
    last_char_ = static_cast<unsigned char>(bytes[k - 1]);
    if (k == room) {
      at_phantom_ = true;
      s.PlaceCursorSilently({w - 1, pos.y});
    } else {
      s.PlaceCursorSilently({pos.x + static_cast<int>(k), pos.y});
    }
    bytes.remove_prefix(k);
  }
}

void Emulator::FlushGrapheme() {
  if (grapheme_.size() == 1 && IsPrintableAscii(static_cast<unsigned char>(grapheme_[0]))) {
    // The common case before a control: the last byte of a run of text.
    const char c = grapheme_[0];
    grapheme_.clear();
    PrintRun(std::string_view(&c, 1));
    return;
  }
  std::string pending = std::move(grapheme_);
  grapheme_.clear();
  std::string_view rest = pending;
  while (!rest.empty()) {
    const ansi::GraphemeCluster c = ansi::FirstGraphemeCluster(rest, ansi::GraphemeWidth);
    HandleGrapheme(c.cluster, c.width);
    rest.remove_prefix(c.cluster.size());
  }
  // Keep the buffer's storage for the next cluster.
  pending.clear();
  grapheme_ = std::move(pending);
}

void Emulator::HandleGrapheme(std::string_view content, int width) {
  Screen& s = scr();
  const int w_screen = s.Width();
  if (s.Height() <= 0 || w_screen <= 0) return;
  Point pos = s.CursorPosition();
  if (autowrap_) {
    bool wrap = at_phantom_;
    if (!wrap && pos.x + width > w_screen) {
      wrap = true;
      const Cell ph;
      for (int x = pos.x; x < w_screen; ++x) s.SetCell(x, pos.y, ph);
    }
    if (wrap) {
      Index();
      pos = {0, s.CursorPosition().y};
      s.SetWrapped(pos.y, true);
    }
  }

  const int single = gsingle_;
  gsingle_ = 0;
  // A cluster is as long as the marks a program strings onto one character, and one write of
  // nothing but combining marks would otherwise sit whole in a single cell (and in every copy of
  // it in the history). Keep its start, cut at a character boundary.
  if (content.size() > kMaxClusterBytes) {
    size_t cut = kMaxClusterBytes;
    while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
    content = content.substr(0, cut);
  }
  std::string_view text = content;
  int cell_width = width;
  if (content.size() == 1) {
    const CharSet* set =
        single != 0 ? charsets_[static_cast<size_t>(single)] : charsets_[static_cast<size_t>(gl_)];
    if (set != nullptr) {
      std::string_view mapped = set->Map(static_cast<uint8_t>(content[0]));
      if (!mapped.empty()) {
        text = mapped;
        cell_width = 1;
      }
    }
    if (cell_width == 1) last_char_ = static_cast<unsigned char>(content[0]);
  }

  const Cursor& cur = s.cursor();
  s.SetCell(pos.x, pos.y, text, cell_width, cur.pen, cur.link);
  int x;
  if (autowrap_ && pos.x + cell_width >= w_screen) {
    at_phantom_ = true;
    x = pos.x;
  } else {
    at_phantom_ = false;
    x = std::min(pos.x + cell_width, w_screen - 1);
  }
  s.SetCursor(x, pos.y, false);
}

// --- Cursor and line operations ---------------------------------------------------------------

void Emulator::Index() {
  Screen& s = scr();
  const Rect r = s.ScrollRegion();
  const Point p = s.CursorPosition();
  if (p.y == r.max.y - 1 && p.x >= r.min.x && p.x < r.max.x) {
    s.ScrollUp(1);
  } else {
    s.MoveCursor(0, 1);
  }
  // A hard line break always starts a new line, even on a row that continued one before.
  s.SetWrapped(s.CursorPosition().y, false);
  at_phantom_ = false;
}

void Emulator::ReverseIndex() {
  Screen& s = scr();
  const Rect r = s.ScrollRegion();
  const Point p = s.CursorPosition();
  if (p.y == r.min.y && p.x >= r.min.x && p.x < r.max.x) {
    s.ScrollDown(1);
  } else {
    s.MoveCursor(0, -1);
  }
}

void Emulator::LineFeed() {
  Index();
  if (newline_) CarriageReturn();
}

void Emulator::CarriageReturn() {
  Screen& s = scr();
  const Rect r = s.ScrollRegion();
  const Point p = s.CursorPosition();
  int x = 0;
  if (origin_ || (p.x >= r.min.x && p.x < r.max.x && p.y >= r.min.y && p.y < r.max.y)) {
    x = r.min.x;
  }
  s.SetCursor(x, p.y, false);
  at_phantom_ = false;
}

void Emulator::Backspace() {
  scr().MoveCursor(-1, 0);
  at_phantom_ = false;
}

void Emulator::HorizontalTab(int n) {
  Screen& s = scr();
  const Point p = s.CursorPosition();
  const int w = s.Width();
  int x = p.x;
  for (int i = 0; i < n; ++i) {
    int next = x + 1;
    while (next < w && !tabstops_[static_cast<size_t>(next)]) ++next;
    if (next >= w) {
      x = w - 1;
      break;
    }
    x = next;
  }
  // The right margin holds only a cursor that starts left of it; from beyond it a tab would
  // otherwise move back.
  const int margin = s.ScrollRegion().max.x;
  const int edge = p.x < margin ? std::min(margin, w) : w;
  if (x >= edge) x = edge - 1;
  s.SetCursor(x, p.y, false);
}

void Emulator::SetTabStop(int col) {
  if (col >= 0 && col < static_cast<int>(tabstops_.size())) {
    tabstops_[static_cast<size_t>(col)] = true;
  }
}

void Emulator::ResetTabStops(int width) {
  tabstops_.assign(static_cast<size_t>(std::max(width, 0)), false);
  for (size_t i = 0; i < tabstops_.size(); i += 8) tabstops_[i] = true;
}

// --- Modes -----------------------------------------------------------------------------------

void Emulator::StoreMode(ansi::Mode m, ansi::ModeSetting s) {
  modes_.Set(m, s);
  const bool on = ansi::IsSet(s);
  if (m == ansi::ModeAutoWrap) {
    autowrap_ = on;
  } else if (m == ansi::ModeOrigin) {
    origin_ = on;
  } else if (m == ansi::ModeLineFeedNewLine) {
    newline_ = on;
  }
}

void Emulator::SetMode(ansi::Mode m, ansi::ModeSetting s) {
  if (logger_) {
    const int setting = static_cast<int>(s);
    if (m.IsDec()) {
      logger_->Infof("setting mode %T(%v) to %v", DECModeArg{m.Number()}, DECModeArg{m.Number()},
                     setting);
    } else {
      logger_->Infof("setting mode %T(%v) to %v", ANSIModeArg{m.Number()}, ANSIModeArg{m.Number()},
                     setting);
    }
  }
  StoreMode(m, s);
  const bool on = ansi::IsSet(s);
  ApplyModeEffect(m, on);
  if (on) {
    if (cb_.EnableMode) cb_.EnableMode(m);
  } else if (ansi::IsReset(s)) {
    if (cb_.DisableMode) cb_.DisableMode(m);
  }
}

void Emulator::ApplyModeEffect(ansi::Mode m, bool on) {
  if (!m.IsDec()) return;
  switch (m.Number()) {
    case 25:
      scr().SetCursorHidden(!on);
      break;
    case 1047:
      SetAltScreenMode(on);
      break;
    case 1048:
      if (on) {
        scr().SaveCursor();
      } else {
        scr().RestoreCursor();
        // As for DECRC: a wrap left pending elsewhere does not follow the restored cursor.
        at_phantom_ = false;
      }
      break;
    case 1049:
      if (on) scr().SaveCursor();
      SetAltScreenMode(on);
      break;
    case 2048:
      if (on) {
        // CSI 48 ; height ; width ; 0 ; 0 t
        Reply(base::Sprintf("\x1b[48;%d;%d;0;0t", scr().Height(), scr().Width()));
      }
      break;
    default:
      break;
  }
}

void Emulator::SetAltScreenMode(bool on) {
  if (on == IsAltScreen()) return;
  if (!on) {
    scr_ = 0;
    // The wrap pending on the alternate screen has nothing to do with the main screen's cursor.
    at_phantom_ = false;
  } else {
    const Cursor main_cur = scrs_[0]->cursor();
    scr_ = 1;
    Screen& alt = *scrs_[1];
    Cursor& c = alt.cursor();
    c.pen = main_cur.pen;
    c.link = main_cur.link;
    c.style = main_cur.style;
    c.steady = main_cur.steady;
    c.hidden = main_cur.hidden;
    alt.Clear();
    alt.SetCursor(0, 0, false);
    at_phantom_ = false;
  }
  if (cb_.AltScreen) cb_.AltScreen(on);
  if (cb_.CursorVisibility) cb_.CursorVisibility(!scr().cursor().hidden);
}

void Emulator::SetAltScreen(bool on) {
  if (on) {
    StoreMode(ansi::ModeAltScreenSaveCursor, ansi::ModeSet);
  } else {
    StoreMode(ansi::ModeAltScreen, ansi::ModeReset);
    StoreMode(ansi::ModeAltScreenSaveCursor, ansi::ModeReset);
  }
  SetAltScreenMode(on);
}

void Emulator::ResetModes() {
  modes_.Clear();
  for (const auto& [m, s] : kInitialModes) StoreMode(m, s);
  for (const auto& [m, s] : kInitialModes) SetMode(m, s);
}

// --- Full reset ----------------------------------------------------------------------------------

void Emulator::FullReset() {
  const bool was_alt = IsAltScreen();
  const bool was_hidden = scr().cursor().hidden;
  scrs_[0]->Reset();
  scrs_[1]->Reset();
  ResetTabStops(scr().Width());
  // Back to the main screen and a visible cursor through the modes themselves; the alternate
  // switch inside fires AltScreen when the alternate screen was current.
  ResetModes();
  if (was_alt && IsAltScreen()) SetAltScreenMode(false);
  // The screen reset showed the cursor without a word, so DEC 25 found nothing to change. A
  // switch back from the alternate screen has told the owner already.
  if (!was_alt && was_hidden && !scr().cursor().hidden && cb_.CursorVisibility) {
    cb_.CursorVisibility(true);
  }
  gl_ = 0;
  gr_ = 1;
  gsingle_ = 0;
  charsets_.fill(nullptr);
  at_phantom_ = false;
  grapheme_.clear();
  last_char_ = 0;
}

// --- Resize --------------------------------------------------------------------------------------

void Emulator::ResizeKeepingLines(Screen& s, int width, int height, int& cursor_row) {
  const int old_h = s.Height();
  int shift = 0;
  if (height < old_h) {
    const int excess = old_h - height;
    const int below = std::max(0, old_h - cursor_row - 1);
    const int top = excess - std::min(excess, below);
    if (top > 0) {
      s.PushRows(0, top);
      s.DropTopRows(top);
      shift = -top;
    }
  }
  s.Resize(width, height);
  cursor_row = std::clamp(cursor_row + shift, 0, std::max(0, height - 1));
}

void Emulator::Resize(int width, int height) {
  Screen& main = *scrs_[0];
  Point p = scr().CursorPosition();
  // Only the shown main screen is re-broken; one behind the alternate screen is cut or padded.
  if (!IsAltScreen() && width != main.Width()) p = main.ReflowWidth(width, p);
  // A pending wrap is resolved against the character the cursor stands on, whose first column
  // is the cursor's. Where the character now ends before the last column, the cursor moves past
  // it (past the whole of a wide one: landing on its second column would blank it at the next
  // print). Where it still ends on the last column, the wrap stays pending, so the next
  // character goes to the next row instead of overwriting it. Otherwise (the character was cut
  // off, or its row will be) the wrap is dropped.
  bool keep_phantom = false;
  if (at_phantom_) {
    const Cell* c = scr().CellAt(p.x, p.y);
    const int w = c ? std::max(1, c->width()) : 1;
    if (p.x + w <= width - 1) {
      p.x += w;
    } else if (p.x + w == width) {
      // The main screen keeps the cursor's row through a height change; a plain resize keeps
      // only the rows that still fit.
      keep_phantom = !IsAltScreen() || p.y < height;
    }
  }
  if (!IsAltScreen()) {
    ResizeKeepingLines(main, width, height, p.y);
  } else {
    main.Resize(width, height);
  }
  scrs_[1]->Resize(width, height);
  ResetTabStops(width);
  Screen& s = scr();
  s.SetCursor(std::clamp(p.x, 0, std::max(0, width - 1)),
              std::clamp(p.y, 0, std::max(0, height - 1)), false);
  // The other screen's cursor comes back into its grid too: left where it was, it would stand
  // outside the grid once that screen is current again, and nothing printed there would show.
  Screen& other = *scrs_[IsAltScreen() ? 0 : 1];
  const Point q = other.CursorPosition();
  other.PlaceCursorSilently(
      {std::clamp(q.x, 0, std::max(0, width - 1)), std::clamp(q.y, 0, std::max(0, height - 1))});
  at_phantom_ = keep_phantom;
  if (IsModeSet(ansi::ModeInBandResize)) {
    Reply(base::Sprintf("\x1b[48;%d;%d;0;0t", std::max(height, 0), std::max(width, 0)));
  }
}

}  // namespace vantrel::vt
