#include "internal/gui/sess/fold.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/gui/sess/keys.h"

namespace vantrel::sess {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(uint8_t r, uint8_t g, uint8_t b) {
  std::string s(7, '#');
  const uint8_t v[3] = {r, g, b};
  for (int i = 0; i < 3; ++i) {
    s[static_cast<size_t>(1 + 2 * i)] = kHex[v[i] >> 4];
    s[static_cast<size_t>(2 + 2 * i)] = kHex[v[i] & 15];
  }
  return s;
}

// A colour that the span leaves empty.
bool ColorEmpty(const ansi::Color& c) {
  return c.IsNone() || (c.kind() == ansi::Color::Kind::kRgba && c.channels()[3] == 0);
}

// The fields of a span that its cells' style decides.
struct SpanStyle {
  std::string f, b;
  uint8_t a = 0;
  uint8_t u = 0;
  bool operator==(const SpanStyle&) const = default;
  bool IsDefault() const { return f.empty() && b.empty() && a == 0 && u == 0; }
};

SpanStyle StyleOf(const ansi::Style& s) {
  return SpanStyle{SpanColor(s.fg), SpanColor(s.bg), s.attrs, s.underline};
}

bool DefaultStyle(const ansi::Style& s) {
  return ColorEmpty(s.fg) && ColorEmpty(s.bg) && s.attrs == 0 && s.underline == 0;
}

bool Blank(const vt::Cell* c) {
  if (c == nullptr) return true;
  const std::string_view t = c->content();
  return (t.empty() || t == " ") && DefaultStyle(c->style());
}

int WidthOf(const Refs& refs) {
  int w = 0;
  for (const CellRef& r : refs) w += r.w;
  return w;
}

Line BlankLine(int vc) {
  Span blank;
  blank.t.assign(static_cast<size_t>(vc), ' ');
  blank.w = vc;
  Line line;
  line.s.push_back(std::move(blank));
  return line;
}

}  // namespace

std::string SpanColor(const ansi::Color& c) {
  using Kind = ansi::Color::Kind;
  switch (c.kind()) {
    case Kind::kNone:
      return "";
    case Kind::kBasic:
    case Kind::kIndexed:
      if (c.index() < 16) return SpanColor(SessionPalette()[c.index()]);
      break;
    case Kind::kRgba: {
      const auto& ch = c.channels();
      if (ch[3] == 0) return "";
      return Hex(ch[0], ch[1], ch[2]);
    }
    case Kind::kCmyk:
      break;
  }
  const ansi::RGBA64 v = c.RGBA();
  return Hex(static_cast<uint8_t>(v.r >> 8), static_cast<uint8_t>(v.g >> 8),
             static_cast<uint8_t>(v.b >> 8));
}

Refs RowRefs(const Cells& cells, int pc, int y) {
  Refs refs;
  refs.reserve(static_cast<size_t>(std::max(pc, 0)));
  for (int x = 0; x < pc;) {
    const vt::Cell* c = cells.CellAt(x, y);
    if (c != nullptr && c->IsPlaceholder()) {
      ++x;
      continue;
    }
    const int w = c != nullptr && c->width() >= 2 ? c->width() : 1;
    refs.push_back(CellRef{x, y, w});
    x += w;
  }
  return refs;
}

void TrimTail(const Cells& cells, Refs& refs, int cx, int cy) {
  while (!refs.empty()) {
    const CellRef& r = refs.back();
    if ((r.x == cx && r.y == cy) || !Blank(cells.CellAt(r.x, r.y))) break;
    refs.pop_back();
  }
}

std::vector<Refs> FoldRefs(const Refs& refs, int vc) {
  std::vector<Refs> rows(1);
  int used = 0;
  for (const CellRef& r : refs) {
    if (!rows.back().empty() && used + r.w > vc) {
      rows.emplace_back();
      used = 0;
    }
    rows.back().push_back(r);
    used += r.w;
  }
  return rows;
}

std::vector<LogLine> LogicalLines(const vt::Emulator& em, int pc, int pr) {
  const ScreenCells cells(em);
  std::vector<LogLine> lines;
  for (int y = 0; y < pr; ++y) {
    Refs refs = RowRefs(cells, pc, y);
    if (y >= 1 && em.Wrapped(y) && !lines.empty()) {
      LogLine& l = lines.back();
      l.refs.insert(l.refs.end(), refs.begin(), refs.end());
      l.y1 = y;
    } else {
      lines.push_back(LogLine{std::move(refs), y, y});
    }
  }
  return lines;
}

std::vector<Span> SpansOf(const Cells& cells, const Refs& refs, int cols) {
  std::vector<Span> spans;
  Span cur;
  bool have = false;
  // The raw style the current span was made from, so that most cells cost no colour text.
  ansi::Style raw;
  SpanStyle style;
  auto close = [&] {
    if (have && !cur.t.empty()) spans.push_back(std::move(cur));
    cur = Span{};
  };
  int width = 0;
  for (const CellRef& r : refs) {
    const vt::Cell* c = cells.CellAt(r.x, r.y);
    const ansi::Style s = c != nullptr ? c->style() : ansi::Style{};
    const vt::Link* link = c != nullptr ? c->link() : nullptr;
    const std::string_view url = link != nullptr ? std::string_view(link->url) : "";
    const bool d = r.w > 1;
    bool same = have;
    if (same && !(s.fg == raw.fg && s.bg == raw.bg && s.attrs == raw.attrs &&
                  s.underline == raw.underline)) {
      SpanStyle next = StyleOf(s);
      same = next == style;
      raw = s;
      style = std::move(next);
    }
    if (!have) {
      raw = s;
      style = StyleOf(s);
    }
    if (!same || d != cur.d || url != cur.l) {
      close();
      have = true;
      cur.d = d;
      cur.f = style.f;
      cur.b = style.b;
      cur.a = style.a;
      cur.u = style.u;
      cur.l = std::string(url);
    }
    std::string_view text = c != nullptr ? c->content() : std::string_view();
    if (text.empty()) text = " ";
    cur.t += text;
    cur.w += r.w;
    width += r.w;
  }
  if (width < cols) {
    const bool plain = have && cur.f.empty() && cur.b.empty() && cur.a == 0 && cur.u == 0 &&
                       !cur.d && cur.l.empty();
    if (!plain) {
      close();
      have = true;
    }
    cur.t.append(static_cast<size_t>(cols - width), ' ');
    cur.w += cols - width;
  }
  close();
  return spans;
}

Frame Reflow(const vt::Emulator& em, int vc, int vr, bool cursor_visible, Crop& crop) {
  if (em.IsAltScreen()) return Folded(em, vc, vr, cursor_visible, crop);
  crop = Crop{};
  const int pc = em.Width();
  const int pr = em.Height();
  const vt::Point cur = em.CursorPosition();
  const ScreenCells cells(em);

  std::vector<LogLine> lines = LogicalLines(em, pc, pr);
  for (LogLine& l : lines) TrimTail(cells, l.refs, cur.x, cur.y);
  while (!lines.empty() && lines.back().refs.empty() &&
         !(cur.y >= lines.back().y0 && cur.y <= lines.back().y1)) {
    lines.pop_back();
  }

  struct Row {
    Refs refs;
    bool wrapped = false;
    int py = 0;
    bool continued = false;  // the next row continues this one
  };
  std::vector<Row> rows;
  int cur_x = 0;
  int cur_y = -1;
  for (const LogLine& l : lines) {
    std::vector<Refs> pieces = FoldRefs(l.refs, vc);
    bool held = false;
    for (size_t k = 0; k < pieces.size(); ++k) {
      Refs& piece = pieces[k];
      int before = 0;
      for (const CellRef& r : piece) {
        if (r.x == cur.x && r.y == cur.y) {
          cur_x = before;
          cur_y = static_cast<int>(rows.size());
          held = true;
          break;
        }
        before += r.w;
      }
      Row row;
      row.wrapped = k > 0 || (l.y0 == 0 && em.Wrapped(0));
      row.py = piece.empty() ? l.y0 : piece.front().y;
      row.continued = k + 1 < pieces.size();
      row.refs = std::move(piece);
      rows.push_back(std::move(row));
    }
    if (!held && cur.y >= l.y0 && cur.y <= l.y1) {
      cur_y = static_cast<int>(rows.size()) - 1;
      cur_x = WidthOf(rows.back().refs);
    }
  }
  if (rows.size() > static_cast<size_t>(vr)) {
    const size_t drop = rows.size() - static_cast<size_t>(vr);
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(drop));
    cur_y -= static_cast<int>(drop);
  }

  Frame f;
  f.cols = vc;
  f.rows = vr;
  f.cur_x = cur_x;
  f.cur_y = cur_y;
  f.cur_v = cursor_visible && cur_y >= 0 && cur_y < vr && cur_x < vc;
  if (!rows.empty()) {
    const vt::Scrollback* sb = em.GetScrollback();
    f.base = (sb != nullptr ? sb->Pushed() : 0) + rows.front().py;
  }
  f.l.reserve(static_cast<size_t>(vr));
  for (int i = 0; i < vr; ++i) {
    if (static_cast<size_t>(i) >= rows.size()) {
      f.l.push_back(BlankLine(vc));
      continue;
    }
    const Row& row = rows[static_cast<size_t>(i)];
    f.l.push_back(Line{SpansOf(cells, row.refs, row.continued ? WidthOf(row.refs) : vc),
                       row.wrapped});
  }
  return f;
}

Frame Folded(const vt::Emulator& em, int vc, int vr, bool cursor_visible, Crop& crop) {
  const int pc = em.Width();
  const int pr = em.Height();
  const vt::Point cur = em.CursorPosition();
  const ScreenCells cells(em);

  struct Row {
    Refs refs;
    int py = 0;
    int k = 0;
    bool continued = false;
  };
  std::vector<Row> rows;
  int crow = -1;
  int ccol = 0;
  for (int l = 0; l < pr; ++l) {
    Refs refs = RowRefs(cells, pc, l);
    TrimTail(cells, refs, cur.x, cur.y);
    std::vector<Refs> pieces = FoldRefs(refs, vc);
    bool held = false;
    for (size_t k = 0; k < pieces.size(); ++k) {
      int before = 0;
      for (const CellRef& r : pieces[k]) {
        if (r.x == cur.x && r.y == cur.y) {
          crow = static_cast<int>(rows.size());
          ccol = before;
          held = true;
          break;
        }
        before += r.w;
      }
      rows.push_back(Row{std::move(pieces[k]), l, static_cast<int>(k), k + 1 < pieces.size()});
    }
    if (!held && l == cur.y) {
      crow = static_cast<int>(rows.size()) - 1;
      ccol = WidthOf(rows.back().refs);
    }
  }
  const bool found = crow >= 0;

  const int64_t total = static_cast<int64_t>(rows.size());
  const int64_t d = total - vr;
  int64_t y = crop.y;
  const bool moved = !crop.seen || cur.x != crop.cx || cur.y != crop.cy || vc != crop.vc ||
                     vr != crop.vr;
  if (moved && cursor_visible && found) {
    if (total <= vr) {
      y = 0;
    } else if (crow >= d) {
      y = d;
    } else if (crow < y) {
      y = crow;
    } else if (crow >= y + vr) {
      y = crow - vr + 1;
    }
  } else if (!cursor_visible && total > vr) {
    if (!crop.seen || vc != crop.vc || vr != crop.vr || y >= int64_t{crop.total} - crop.vr) {
      y = d;
    }
  }
  y = std::max<int64_t>(0, std::min(y, d));
  crop.y = y;
  crop.cx = cur.x;
  crop.cy = cur.y;
  crop.vc = vc;
  crop.vr = vr;
  crop.total = static_cast<int>(total);
  crop.seen = true;

  const int64_t pad = std::max<int64_t>(0, vr - total);
  Frame f;
  f.cols = vc;
  f.rows = vr;
  f.alt = true;
  f.mouse = em.MouseTracking();
  f.cur_x = ccol;
  const int64_t cy = pad + crow - y;
  f.cur_y = static_cast<int>(cy);
  f.cur_v = cursor_visible && found && cy >= 0 && cy < vr && ccol < vc;
  crop.rows.assign(static_cast<size_t>(vr), FoldRow{});
  f.l.reserve(static_cast<size_t>(vr));
  for (int i = 0; i < vr; ++i) {
    const int64_t j = i + y - pad;
    if (j < 0 || j >= total) {
      f.l.push_back(BlankLine(vc));
      continue;
    }
    const Row& row = rows[static_cast<size_t>(j)];
    f.l.push_back(
        Line{SpansOf(cells, row.refs, row.continued ? WidthOf(row.refs) : vc), row.k > 0});
    crop.rows[static_cast<size_t>(i)] =
        FoldRow{row.py, row.refs.empty() ? 0 : row.refs.front().x};
  }
  return f;
}

std::vector<Line> FoldScrollback(const vt::Scrollback* sb, int pc, int vc) {
  std::vector<Line> out;
  if (sb == nullptr || sb->Len() == 0) return out;
  const ScrollbackCells cells(*sb);
  std::vector<Refs> logical;
  for (int i = 0; i < sb->Len(); ++i) {
    Refs refs = RowRefs(cells, pc, i);
    TrimTail(cells, refs, -1, -1);
    if (i >= 1 && sb->Wrapped(i) && !logical.empty()) {
      logical.back().insert(logical.back().end(), refs.begin(), refs.end());
    } else {
      logical.push_back(std::move(refs));
    }
  }
  for (const Refs& l : logical) {
    const std::vector<Refs> pieces = FoldRefs(l, vc);
    for (size_t j = 0; j < pieces.size(); ++j) {
      const bool continued = j + 1 < pieces.size();
      out.push_back(
          Line{SpansOf(cells, pieces[j], continued ? WidthOf(pieces[j]) : vc), j > 0});
    }
  }
  return out;
}

}  // namespace vantrel::sess
