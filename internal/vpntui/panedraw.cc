// Drawing the file area: one pane or two side by side, each with its header band, column header,
// rows and the messages shown in place of rows; and the size and date formats of the rows.
#include <cmath>
#include <ctime>

#include "base/format.h"
#include "internal/tui/text.h"
#include "internal/vpntui/work.h"

namespace vantrel::vpntui {

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

display::Style noBold(display::Style s) {
  s.attrs &= static_cast<uint8_t>(~ansi::kBold);
  return s;
}

}  // namespace

void centred(display::Screen& s, const std::string& text, int x0, int w, int y0, int body,
             const display::Style& style) {
  const std::string cut = tui::Cut(text, w - 2);
  const int half = (w - tui::Width(cut)) / 2;
  const int x = half < 2 ? x0 + 1 : x0 + half;
  const int y = body / 2 < 2 ? y0 : y0 + body / 2 - 1;
  s.PutString(x, y, cut, style);
}

std::string columns::line(std::string_view mark, std::string_view nm, std::string_view ex,
                          std::string_view sz, std::string_view dt) const {
  std::string out = " " + tui::Pad(mark, 1) + " ";
  out += tui::Pad(tui::Cut(nm, name), name);
  out += std::string(static_cast<size_t>(std::max(g1, 0)), ' ');
  out += tui::Pad(tui::Cut(ex, ext), ext);
  out += std::string(static_cast<size_t>(std::max(g2, 0)), ' ');
  const int pad = size - tui::Width(sz);
  if (pad > 0) out += std::string(static_cast<size_t>(pad), ' ');
  out += tui::Cut(sz, size);
  if (date > 0) {
    out += std::string(static_cast<size_t>(std::max(g3, 0)), ' ');
    out += tui::Pad(dt, date);
  }
  return tui::Pad(out, w);
}

columns columnsFor(int w) {
  columns c;
  c.w = w;
  if (w < 44) {
    c.date = 0;
    c.g3 = 0;
  }
  c.name = std::max(w - (c.g1 + c.ext + c.g2 + c.size + c.g3 + c.date + 4), 4);
  if (c.name > nameMax && c.date > 0) {
    const int extra = c.name - nameMax;
    const int e = extra / 3;
    c.name = nameMax;
    c.g1 += e;
    c.g2 += e;
    c.g3 += extra - 2 * e;
  }
  return c;
}

columns App::columnsAt(int w) const {
  if (!cols2) return columnsFor(w);
  columns c;
  c.w = w;
  c.name = std::max(w - 13, 4);
  c.ext = 0;
  c.size = 8;
  c.date = 0;
  c.g1 = 0;
  c.g2 = 1;
  c.g3 = 0;
  return c;
}

std::string App::colWord(std::string_view key) const {
  if (key == "ext") return t("vpn.col_ext");
  if (key == "date") return t("vpn.col_date");
  if (key == "size") return t("vpn.col_size");
  return t("vpn.col_name");
}

std::string App::head(const columns& c) const {
  std::string key = sorting.key;
  if (key != "ext" && key != "size" && key != "date") key = "name";
  auto title = [&](std::string_view k) {
    std::string w = colWord(k);
    if (k == key) w = (sorting.dir == -1 ? "↓" : "↑") + w;
    return w;
  };
  return c.line("", title("name"), title("ext"), title("size"), title("date"));
}

std::string human(int64_t n) {
  static constexpr const char* units[] = {"B", "K", "M", "G", "T"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  if (u == 0) return std::to_string(n) + "B";
  return base::Sprintf("%.0f", std::nearbyint(v)) + units[u];
}

std::string stamp(int64_t unix, base::Time now) {
  if (unix <= 0) return "";
  const time_t at = static_cast<time_t>(unix);
  const time_t nw = static_cast<time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  std::tm a{};
  std::tm b{};
  localtime_r(&at, &a);
  localtime_r(&nw, &b);
  char buf[32];
  if (a.tm_year == b.tm_year) {
    std::strftime(buf, sizeof buf, "%m-%d %H:%M", &a);
  } else {
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &a);
  }
  return buf;
}

std::string tail(std::string_view s, int n) {
  std::string out(s);
  while (!out.empty() && tui::Width(out) > n) {
    // Drop one character (a UTF-8 sequence) from the front.
    size_t k = 1;
    while (k < out.size() && (static_cast<unsigned char>(out[k]) & 0xC0) == 0x80) ++k;
    out.erase(0, k);
  }
  return out;
}

void App::drawPanes(display::Screen& s, int x0, int w, int h) {
  if (two) {
    const int lw = (w - 1) / 2;
    drawFiles(s, panes[0], x0, lw, h);
    for (int y = 0; y < h; ++y) s.SetContent(x0 + lw, y, "│", st.Frame);
    drawFiles(s, panes[1], x0 + lw + 1, w - lw - 1, h);
  } else {
    drawFiles(s, *fp, x0, w, h);
  }
  if (running()) drawCmd(s, x0, w, h - 1);
}

void App::drawFiles(display::Screen& s, pane& p, int x0, int w, int h) {
  if (w < 4) return;
  const bool lit = &p == fp && focus == onFiles;
  const bool viewing = &p == fp && view != nullptr;
  auto [d, found] = device(p.dev);
  if (!found || !running()) {
    const std::string text = tui::Cut(t("vpn.files_pick"), w - 2);
    const int half = (w - tui::Width(text)) / 2;
    s.PutString(half < 2 ? x0 + 1 : x0 + half, h / 2, text, st.Dim);
    return;
  }

  // The viewer wraps its text before the header shows its position, so the first frame of the
  // text has it too.
  if (viewing) {
    filesRowsH = h - 3;
    drawView(s, x0, w, 3, h - 3);
  }

  // Header.
  const std::string left = d.self ? "   " + d.name : " " + dot(d) + " " + d.name;
  std::string right;
  if (viewing) {
    right = viewHead();
  } else if (!p.marks.empty()) {
    right = tx("phone.files.selected", {{"n", std::to_string(p.marks.size())}}) + " ";
  }
  const std::string full = viewing ? view->path : (p.list ? p.list->path : "");
  std::string path = full.empty() ? "" : " › " + full;
  const int lw = tui::Width(left);
  const int rw = tui::Width(right);
  if (tui::Width(path) > w - lw - rw - 1) path = " › …" + tail(full, std::max(w - lw - rw - 5, 0));
  display::Style left_st = st.Text;
  left_st.attrs |= ansi::kBold;
  display::Style path_st = st.Dim;
  display::Style right_st = noBold(st.Title);
  if (lit) {
    const display::Color band = st.Label.bg;
    left_st.bg = band;
    path_st.bg = band;
    right_st.bg = band;
    s.PutString(x0, 1, std::string(static_cast<size_t>(w), ' '), st.Label);
    lightUp(s, x0, w, band, st);
  }
  // The header stays inside the pane: a cut path never pushes the right part out.
  s.PutString(x0, 1, tui::Cut(left, w), left_st);
  if (lw < w) s.PutString(x0 + lw, 1, tui::Cut(path, w - lw - rw), path_st);
  if (rw <= w) s.PutString(x0 + w - rw, 1, right, right_st);
  s.PutString(x0, 2, repeat("─", w), st.Frame);
  if (x0 > 0) s.SetContent(x0 - 1, 2, "┼", st.Frame);

  if (viewing) return;
  const columns c = columnsAt(w);
  s.PutString(x0, 3, head(c), st.Label);
  drawCount(s, p, x0, w, h - 2);
  int body = h - 6;
  if (&p == fp && search && search->where == onFiles && body > 2) {
    drawSearch(s, x0, h - 3, w);
    body = h - 7;
  }
  if (&p == fp) filesRowsH = body;
  if (!p.err.empty()) {
    centred(s, p.err, x0, w, 4, body, st.Warn);
  } else if (!p.list && p.loading) {
    centred(s, t("phone.files.loading"), x0, w, 4, body, st.Dim);
  }
  if (p.list && p.err.empty()) drawRows(s, p, lit, x0, w, 4, body);
}

void App::drawRows(display::Screen& s, pane& p, bool lit, int x0, int w, int y0, int h) {
  const int n = p.count();
  if (n == 0) {
    centred(s, t("phone.files.empty"), x0, w, y0, h, st.Dim);
    return;
  }
  p.cur = std::clamp(p.cur, 0, n - 1);
  if (p.cur < p.top) p.top = p.cur;
  if (p.cur >= p.top + h) p.top = p.cur - h + 1;
  p.top = std::max(std::min(p.top, n - h), 0);
  const base::Time at = now();
  const columns c = columnsAt(w);
  const bool up = p.up();
  for (int i = 0; p.top + i < n && i < h; ++i) {
    const int r = p.top + i;
    display::Style style = st.Text;
    std::string mark, name, ext, size, date;
    if (up && r == 0) {
      name = "[..]";
    } else {
      const localfs::Entry& e = p.rows[static_cast<size_t>(up ? r - 1 : r)];
      date = stamp(e.mtime, at);
      if (e.dir) {
        name = e.name + "/";
      } else if (c.ext > 0) {
        std::tie(name, ext) = splitExt(e.name);
        size = human(e.size);
      } else {
        name = e.name;
        size = human(e.size);
      }
      if (auto m = p.marks.find(e.name); m != p.marks.end() && m->second) {
        style = noBold(st.Title);
        mark = "✓";
      }
    }
    if (r == p.cur && lit) style.bg = st.Sel.bg;
    s.PutString(x0, y0 + i, c.line(mark, name, ext, size, date), style);
    if (ren && ren->dev == p.dev && lit && r == p.cur) {
      ren->draw(s, x0 + 3, y0 + i, c.name + c.g1 + c.ext, style);
    }
  }
}

}  // namespace vantrel::vpntui
