// The quick search: typing the beginning of a name moves the cursor of the tree or of the
// focused pane to the first row that begins so. It never hides rows.
#include <algorithm>

#include "base/text.h"
#include "internal/tui/text.h"
#include "internal/vpntui/work.h"

namespace vantrel::vpntui {

namespace {

bool isBackspace(const display::KeyEvent& ev) {
  return ev.key == display::kKeyBackspace || ev.key == display::kKeyBackspace2;
}

}  // namespace

std::vector<searchRow> App::searchRows(Focus where) const {
  std::vector<searchRow> out;
  if (where == onFiles) {
    for (const localfs::Entry& e : fp->rows) out.push_back({e.name, e.name});
    return out;
  }
  for (const treeLine& l : treeLines()) {
    if (l.kind == 'd') out.push_back({l.key(), l.dev.name});
    if (l.kind == 'p') out.push_back({l.key(), l.place.name});
  }
  return out;
}

std::vector<searchRow> App::searchMatch(Focus where, const std::string& q) const {
  const std::string lq = base::text::ToLower(q);
  std::vector<searchRow> out;
  for (searchRow& r : searchRows(where)) {
    if (base::text::ToLower(r.label).starts_with(lq)) out.push_back(std::move(r));
  }
  return out;
}

std::string App::searchCur(Focus where) const {
  if (where == onTree) return treeCur;
  const localfs::Entry* e = fp->entry();
  return e ? e->name : "";
}

void App::searchSeat(Focus where, const std::string& key) {
  if (where == onTree) {
    treeCur = key;
    return;
  }
  const int off = fp->up() ? 1 : 0;
  for (size_t i = 0; i < fp->rows.size(); ++i) {
    if (fp->rows[i].name == key) {
      fp->cur = static_cast<int>(i) + off;
      return;
    }
  }
}

bool App::searchOpen(const std::string& q) {
  const Focus where = focus;
  if (where == onFiles && (!fp->list || !fp->err.empty() || view)) return false;
  if (!q.empty()) {
    const std::vector<searchRow> m = searchMatch(where, q);
    if (m.empty()) return false;
    searchSeat(where, m.front().key);
  }
  search = std::make_shared<Search>(Search{where, q});
  return true;
}

void App::searchType(const std::string& q) {
  search->q = q;
  const std::vector<searchRow> m = searchMatch(search->where, q);
  const std::string cur = searchCur(search->where);
  if (std::any_of(m.begin(), m.end(), [&](const searchRow& r) { return r.key == cur; })) return;
  if (!m.empty()) searchSeat(search->where, m.front().key);
}

bool App::searchKey(const display::KeyEvent& ev) {
  if (isBackspace(ev)) {
    if (!search->q.empty()) {
      std::string q = search->q;
      q.resize(q.size() - base::text::DecodeLastRune(q).size);
      searchType(q);
    }
    return true;
  }
  switch (ev.key) {
    case display::kKeyRune: {
      if ((ev.mods & display::kModCtrl) != 0) return false;
      std::string q = search->q;
      base::text::AppendRune(q, ev.rune);
      if (!searchMatch(search->where, q).empty()) searchType(q);
      return true;
    }
    case display::kKeyUp:
    case display::kKeyDown: {
      const std::vector<searchRow> m = searchMatch(search->where, search->q);
      if (m.empty()) return true;
      const std::string cur = searchCur(search->where);
      int b = -1;
      for (int i = 0; i < static_cast<int>(m.size()); ++i) {
        if (m[static_cast<size_t>(i)].key == cur) b = i;
      }
      if (b < 0) {
        b = 0;
      } else {
        b += ev.key == display::kKeyUp ? -1 : 1;
        b = std::clamp(b, 0, static_cast<int>(m.size()) - 1);
      }
      searchSeat(search->where, m[static_cast<size_t>(b)].key);
      return true;
    }
    case display::kKeyEscape:
      search.reset();
      return true;
    case display::kKeyTab:
    case display::kKeyBacktab:
    case display::kKeyEnter:
      search.reset();
      return false;
    default:
      return false;
  }
}

void App::drawSearch(display::Screen& s, int x0, int y, int w) {
  const std::string line = " " + t("vpn.search") + ": " + search->q + "_";
  display::Style style = st.Label;
  style.attrs &= static_cast<uint8_t>(~ansi::kBold);
  s.PutString(x0, y, tui::Pad(tui::Cut(line, w), w), style);
  if (w > 10 && w >= tui::Width(line) + 8) s.PutString(x0 + w - 7, y, "Ctrl+S ", st.KeyOff);
}

}  // namespace vantrel::vpntui
