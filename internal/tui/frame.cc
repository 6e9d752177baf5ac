#include "internal/tui/frame.h"

#include <algorithm>
#include <string_view>

#include "internal/tui/border.h"
#include "internal/tui/text.h"

namespace vantrel::tui {
namespace {

constexpr std::string_view kArrow = "▸";

}  // namespace

void Frame::Line(std::string text) {
  items_.push_back(Item{itemText, std::move(text), display::Style{}, true, {}});
}

void Frame::Styled(std::string text, const display::Style& style) {
  items_.push_back(Item{itemText, std::move(text), style, false, {}});
}

void Frame::Segs(std::vector<Seg> segs) {
  items_.push_back(Item{itemSegs, {}, display::Style{}, false, std::move(segs)});
}

void Frame::Rule() { items_.push_back(Item{itemRule, {}, display::Style{}, false, {}}); }

int Frame::InnerOf(int min, const std::vector<Item>& items) {
  int iw = min > 0 ? min : MinInner;
  for (const Item& it : items) {
    if (it.kind == itemText) {
      iw = std::max(iw, Width(it.text) + 2);
    } else if (it.kind == itemSegs) {
      int sum = 0;
      for (const Seg& s : it.segs) sum += Width(s.Text);
      iw = std::max(iw, sum + 2);
    }
  }
  return iw;
}

int Frame::Inner() const { return InnerOf(Min, items_); }

std::vector<Frame::Item> Frame::RowsToDraw(int screen_width, const Styles& st) const {
  std::vector<Item> rows = items_;
  if (!Wrap) {
    if (!Desc.empty()) {
      rows.push_back(Item{itemRule, {}, display::Style{}, false, {}});
      rows.push_back(Item{itemText, Desc, st.Dim, false, {}});
    }
    return rows;
  }
  // The description wraps to the box's text width and never widens the box; it takes as many
  // rows as the longest candidate needs, so the box keeps its height as the selection moves.
  const int w = Area.W > 0 ? Area.W : screen_width;
  const int d = std::max(std::min(Inner(), w - 4), 4);
  size_t n = 0;
  for (const std::string& c : Descs) n = std::max(n, tui::Wrap(c, d - 2).size());
  std::vector<std::string> lines = tui::Wrap(Desc, d - 2);
  n = std::max(n, lines.size());
  if (n == 0) return rows;
  rows.push_back(Item{itemRule, {}, display::Style{}, false, {}});
  for (size_t i = 0; i < n; ++i) {
    rows.push_back(Item{itemText, i < lines.size() ? lines[i] : "", st.Dim, false, {}});
  }
  return rows;
}

void Frame::Draw(display::Screen& screen, const Styles& st) const {
  if (!Over) screen.Clear();
  const int wd = screen.Width();
  const int h = screen.Height();
  const std::vector<Item> rows = RowsToDraw(wd, st);

  int iw = InnerOf(Min, rows);
  if (!Wrap) {
    for (const std::string& d : Descs) iw = std::max(iw, Width(d) + 2);
  }
  tui::Area r = Area;
  if (r.W <= 0) r = tui::Area{0, 0, wd, h - 3};  // a gap, the strip and the key bar stay free
  const int d = std::max(std::min(iw, r.W - 4), 4);
  const int n = static_cast<int>(rows.size());
  const int x0 = r.X + std::max((r.W - d - 2) / 2, 0);
  const int y0 = r.Y + std::max((r.H - n - 2) / 2, 0);

  border::Top(screen, st, x0, y0, d, Title);
  for (int i = 0; i < n; ++i) {
    const Item& it = rows[static_cast<size_t>(i)];
    const int y = y0 + 1 + i;
    switch (it.kind) {
      case itemText: {
        std::string text = it.text;
        if (text.ends_with(kArrow)) {
          // The arrow goes to the last text cell of the row.
          text.resize(text.size() - kArrow.size());
          while (!text.empty() && text.back() == ' ') text.pop_back();
          text = Pad(text, d - 3) + std::string(kArrow);
        }
        text = Cut(text, d - 2);
        screen.PutString(x0, y, "│", st.Frame);
        screen.PutString(x0 + 1, y, " " + Pad(text, d - 2) + " ", it.plain ? st.Text : it.style);
        screen.PutString(x0 + d + 1, y, "│", st.Frame);
        break;
      }
      case itemSegs: {
        screen.PutString(x0, y, "│", st.Frame);
        screen.PutString(x0 + 1, y, std::string(static_cast<size_t>(d), ' '), st.Text);
        // Segments may run up to the last inner cell: no right margin.
        int x = x0 + 2;
        for (const Seg& s : it.segs) {
          const std::string t = Cut(s.Text, x0 + d + 1 - x);
          screen.PutString(x, y, t, s.Style);
          x += Width(t);
        }
        screen.PutString(x0 + d + 1, y, "│", st.Frame);
        break;
      }
      case itemRule:
        screen.PutString(x0, y, "├" + border::Repeat("─", d) + "┤", st.Frame);
        break;
    }
  }
  screen.PutString(x0, y0 + n + 1, "└" + border::Repeat("─", d) + "┘", st.Frame);

  if (Over) return;
  if (!Strip.empty()) {
    const std::string s = Cut(Strip, wd - 2);
    screen.PutString(std::max((wd - Width(s)) / 2, 1), h - 2, s, st.Warn);
  }
  Keybar(screen, st, Keys);
}

void Keybar(display::Screen& screen, const Styles& st, const std::vector<Key>& keys) {
  KeybarAt(screen, st, keys, 0, screen.Height() - 1, screen.Width());
}

void KeybarAt(display::Screen& screen, const Styles& st, const std::vector<Key>& keys, int x0,
              int y, int wd) {
  if (keys.empty() || wd <= 0) return;
  std::vector<Key> kept = keys;
  auto total = [&] {
    int t = static_cast<int>(kept.size()) - 1;
    for (const Key& k : kept) t += Width(k.Key + " " + k.Label);
    return t;
  };
  for (int r = 1; total() > wd; ++r) {
    const size_t before = kept.size();
    std::erase_if(kept, [r](const Key& k) { return k.Drop == r; });
    if (kept.size() == before &&
        std::none_of(kept.begin(), kept.end(), [r](const Key& k) { return k.Drop >= r; })) {
      break;
    }
  }
  // Only possible when every key may be dropped, which no caller does: an empty bar.
  if (kept.empty()) return;

  const int k = static_cast<int>(kept.size());
  const int avail = wd - (k - 1);
  std::vector<int> text(static_cast<size_t>(k)), need(static_cast<size_t>(k)),
      cell(static_cast<size_t>(k));
  int sum_need = 0;
  int most = 0;
  for (int i = 0; i < k; ++i) {
    const Key& key = kept[static_cast<size_t>(i)];
    text[static_cast<size_t>(i)] = Width(key.Key + " " + key.Label);
    need[static_cast<size_t>(i)] = text[static_cast<size_t>(i)] + 2;
    sum_need += need[static_cast<size_t>(i)];
  }
  if (sum_need > avail) {
    for (int& v : need) v -= 2;
    sum_need -= 2 * k;
  }
  for (int v : need) most = std::max(most, v);
  const int even = avail / k;
  int sum_cells = 0;
  for (int i = 0; i < k; ++i) {
    int& c = cell[static_cast<size_t>(i)];
    c = even >= most ? even : need[static_cast<size_t>(i)] + std::max(avail - sum_need, 0) / k;
    sum_cells += c;
  }
  cell.back() += std::max(avail - sum_cells, 0);  // a bar that fits fills wd exactly

  int x = 0;
  for (int i = 0; i < k && x < wd; ++i) {
    const Key& key = kept[static_cast<size_t>(i)];
    const int w = std::min(cell[static_cast<size_t>(i)], wd - x);
    const int left = std::max((w - text[static_cast<size_t>(i)]) / 2, 0);
    screen.PutString(x0 + x, y, std::string(static_cast<size_t>(std::max(w, 0)), ' '), st.Label);
    const std::string name = Cut(key.Key, w - left);
    screen.PutString(x0 + x + left, y, name, key.Off ? st.KeyOff : st.Key);
    const std::string label = Cut(" " + key.Label, std::max(w - left - Width(name), 0));
    screen.PutString(x0 + x + left + Width(name), y, label, key.Off ? st.KeyOff : st.Label);
    if (i != k - 1 && x + w < wd) screen.PutString(x0 + x + w, y, "│", st.KeyGap);
    x += w + 1;
  }
}

}  // namespace vantrel::tui
