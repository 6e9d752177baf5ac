// The main screen: the device tree with its head and exit row on the left, the file panes on
// the right, the bottom band with the key bar and the status line under it; and the drawing
// helpers the boxed screens share (mute, fit, fill).
#include <algorithm>

#include "base/text.h"
#include "internal/tui/orgwords/orgwords.h"
#include "internal/tui/text.h"
#include "internal/vpntui/work.h"

namespace vantrel::vpntui {

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

display::Style withBg(display::Style s, const display::Color& bg) {
  s.bg = bg;
  return s;
}

display::Style withFg(display::Style s, const display::Color& fg) {
  s.fg = fg;
  return s;
}

}  // namespace

std::string treeLine::key() const {
  if (kind == 'd') return dev.name;
  if (kind == 'p') return placeKey(dev.name, place.path);
  return "";
}

std::string placeKey(std::string_view device, std::string_view path) {
  std::string k(1, '\x01');
  k += device;
  k += '\0';
  k += path;
  return k;
}

std::pair<std::string, std::string> splitPlace(std::string_view key) {
  if (!key.empty() && key.front() == '\x01') key.remove_prefix(1);
  const size_t nul = key.find('\0');
  if (nul == std::string_view::npos) return {std::string(key), ""};
  return {std::string(key.substr(0, nul)), std::string(key.substr(nul + 1))};
}

bool isPlace(std::string_view key) { return !key.empty() && key.front() == '\x01'; }

std::string fit(std::string_view text, int width) {
  if (width < 2) return "";
  if (tui::Width(text) <= width) return std::string(text);
  return tui::Cut(text, width - 1) + "…";
}

void fill(display::Screen& s, int x, int y, int width, const display::Style& style) {
  if (width <= 0) return;
  s.PutString(x, y, std::string(static_cast<size_t>(width), ' '), style);
}

void lightUp(display::Screen& s, int x0, int width, const display::Color& color,
             const tui::Styles& st) {
  const display::Style half = display::StyleOf(st.Text.bg, color);
  for (int i = 0; i < width; ++i) s.SetContent(x0 + i, 0, "▀", half);
}

std::string dot(const screen::Device& d) {
  const std::string_view m = d.Mark();
  if (m.empty()) return " ";
  if (m == "◎") return "◉";
  return std::string(m);
}

std::pair<display::Style, display::Style> App::barStyles() const {
  const display::Color bar_bg = tui::Token("--bg-bar").Color();
  return {display::StyleOf(st.Text.fg, bar_bg), display::StyleOf(st.Dim.fg, bar_bg)};
}

display::Style App::unfocused() const { return withBg(st.Text, tui::Token("--line").Color()); }

std::vector<tui::Key> App::drawMain(display::Screen& s) {
  const int W = s.Width();
  const int H = s.Height();
  s.Clear();
  for (int y = 0; y < H; ++y) fill(s, 0, y, W, st.Text);

  cols2 = two && W < wideCols;
  wide = !two || W >= foldCols;
  int tw = std::clamp(W / 2, 20, treeWidth);
  const bool beside = !two || (wide && !hide);
  if (beside) over = false;
  treeOn = beside || over;
  if (!treeOn && focus == onTree) focus = onFiles;
  if (over) tw = (W - 1) / 2;
  bar = {beside ? tw + 1 : 0, H - 3, 0};
  bar.w = W - bar.x;
  if (over) {
    bar.x = tw + 1;
    bar.w = W - tw - 1;
  }

  if (two && W < tooNarrow) {
    const std::string text = tui::Cut(t("vpn.too_narrow"), W - 2);
    int x = (W - tui::Width(text)) / 2;
    if (x < 2) x = 1;
    s.PutString(x, H / 2, text, st.Dim);
    bar.w = 0;
    return {};
  }
  if (H <= 6) return {};
  const int ph = H - 4;
  if (treeOn) {
    if (over) {
      drawPanes(s, 0, W, ph);
      for (int y = 0; y < ph; ++y) fill(s, 0, y, tw, st.Text);
    }
    for (int y = 0; y < ph; ++y) s.SetContent(tw, y, "│", st.Frame);
    if (over) s.SetContent(tw, 2, "┼", st.Frame);
    s.SetContent(tw, H - 3, "│", st.KeyGap);
    bandHalves(s, tw, W, H);
    if (running()) settleTree();
    drawStatus(s, H - 1, W);
    if (running()) {
      drawTree(s, tw, H - 7);
      if (search && search->where == onTree) {
        drawSearch(s, 0, H - 3, tw);
      } else if (signedOut()) {
        fill(s, 0, H - 3, tw, st.Label);
      } else {
        drawExitRow(s, H - 3, tw);
      }
      if (!over) drawPanes(s, tw + 1, W - tw - 1, ph);
    } else {
      drawStopped(s, 0, tw, ph);
      if (!over) drawPanes(s, tw + 1, W - tw - 1, ph);
      fill(s, 0, H - 3, tw, st.Label);
    }
  } else {
    bandHalves(s, 0, W, H);
    if (running()) settleTree();
    drawStatus(s, H - 1, W);
    drawPanes(s, 0, W, ph);
  }
  return filesKeys(false);
}

void App::bandHalves(display::Screen& s, int tw, int w, int h) {
  const display::Color band = st.Label.bg;
  const display::Color tree_band =
      running() && treeCur == kExitKey && focus == onTree ? st.Sel.bg : band;
  const display::Color status_bg = barStyles().first.bg;
  for (int x = 0; x < w; ++x) {
    const display::Color& bg = x < tw ? tree_band : band;
    s.SetContent(x, h - 4, "▀", display::StyleOf(st.Text.bg, bg));
    s.SetContent(x, h - 2, "▄", display::StyleOf(status_bg, bg));
  }
}

void App::drawHead(display::Screen& s, int w, bool lit) {
  const std::string sw = "[" + t(snap.engine_off ? "vpn.off" : "vpn.on") + "]";
  display::Style name_st = st.Title;
  display::Style rest = st.Text;
  if (lit) {
    const display::Color lc = treeCur == kHeadKey ? st.Sel.bg : st.Label.bg;
    name_st.bg = lc;
    rest.bg = lc;
    lightUp(s, 0, w, lc, st);
  }
  const int sw_w = tui::Width(sw);
  s.PutString(0, 1, tui::Pad(two ? " Vantrel file" : " Vantrel vpn", w - sw_w - 1), name_st);
  s.PutString(w - sw_w - 1, 1, sw + " ", rest);
}

void App::drawStatus(display::Screen& s, int y, int w) {
  auto [plain, dim] = barStyles();
  fill(s, 0, y, w, plain);
  const display::Style warn = withBg(st.Warn, plain.bg);
  std::string left;
  display::Style left_st = plain;
  const std::string strip_text = stripText();
  if (!strip_text.empty()) {
    left = strip_text;
    left_st = display::StyleOf(st.Warn.fg, plain.bg);
  } else if (carry || clip) {
    left = carryText();
  } else if (snap.engine_off) {
    left = "Vantrel · " + t("phone.status.off");
  } else if (signedOut()) {
    left = "Vantrel · " + t("vpn.signed_out");
  } else if (snap.model.auth != screen::kAuthIn) {
    left = "Vantrel · " + t("phone.status.login");
  } else if (treeCur == kExitKey) {
    left = t("phone.exit.label") + " · " + exitValue();
  } else if (treeCur == kHeadKey) {
    left = "Vantrel · " + t("phone.status.running");
  } else if (isPlace(treeCur)) {
    auto [dev, path] = splitPlace(treeCur);
    left = dev + " › " + path;
  } else if (auto [d, found] = device(treeCur); found) {
    left = std::string(base::text::TrimLeft(dot(d) + " " + d.name, " "));
    std::string text;
    if (d.self) {
      text = t("phone.list.this_device");
    } else if (!d.status_label.empty()) {
      text = d.status_label;
    } else if (!d.online) {
      text = t("vpn.offline");
    }
    if (!text.empty()) left += "  " + text;
    if (!d.local_addr.empty() && !d.remote_addr.empty()) {
      left += " · " + d.local_addr + " ↔ " + d.remote_addr;
    }
    if (focus == onTree) left += "  ·  " + t("vpn.hint_menu");
  }

  const std::optional<screen::Orgs>& orgs = snap.model.orgs;
  const orgwords::W words{snap.language.empty() ? "en" : snap.language,
                          signedOut() || !orgs ? nullptr : &*orgs};
  std::string right = snap.model.email;
  if (const std::string org = words.Line(); !right.empty() && !org.empty()) {
    right += " · " + org;
  }
  std::string mark;
  if (snap.model.update) mark = "↑ " + snap.model.update->version;
  const int used = tui::Width(right) + (mark.empty() ? 0 : tui::Width(mark) + 2);
  const int room = w - used - 4;
  s.PutString(1, y, tui::Cut(left, std::max(room, 0)), left_st);
  if ((right.empty() && mark.empty()) || room <= 10) return;
  s.PutString(w - tui::Width(right) - 1, y, right, dim);
  if (!mark.empty()) s.PutString(w - used - 1, y, mark, warn);
}

void App::drawStopped(display::Screen& s, int y0, int w, int h) {
  display::Style bold = st.Text;
  bold.attrs |= ansi::kBold;
  std::vector<tui::Seg> lines;
  if (snap.engine_off) {
    lines = {{t("phone.off.title"), bold},
             {"", st.Text},
             {t("phone.off.body"), st.Dim},
             {"", st.Text},
             {"[ " + t("phone.off.turn_on") + " ]", st.Sel}};
  } else {
    lines = {
        {t("phone.status.login"), bold}, {"", st.Text}, {"[ " + t("vpn.login") + " ]", st.Sel}};
  }
  const int n = static_cast<int>(lines.size());
  const int y = y0 + std::max((h - n) / 2, 0);
  for (int i = 0; i < n; ++i) {
    const std::string text = tui::Cut(lines[i].Text, w - 2);
    int x = (w - tui::Width(text)) / 2;
    if (x < 2) x = 1;
    s.PutString(x, y + i, text, lines[i].Style);
  }
}

std::vector<treeLine> App::shortcutLines(const screen::Device& d) const {
  std::vector<treeLine> out;
  auto un = unfolded.find(d.name);
  auto pl = places.find(d.name);
  if (un == unfolded.end() || !un->second || pl == places.end() || !pl->second) return out;
  for (const localfs::Place& p : pl->second->folders) out.push_back({d, 'p', p});
  if (pl->second->mounts) {
    for (const localfs::Place& p : *pl->second->mounts) out.push_back({d, 'p', p});
  }
  return out;
}

std::vector<treeLine> App::treeLines() const {
  std::vector<treeLine> out;
  out.push_back({{}, ' ', {}});
  for (const screen::Device& d : snap.model.devices) {
    if (!d.self) continue;
    out.push_back({d, 'd', {}});
    for (treeLine& l : shortcutLines(d)) out.push_back(std::move(l));
  }
  out.push_back({{}, '-', {}});
  for (const screen::Device& d : snap.model.devices) {
    if (d.self) continue;
    out.push_back({{}, ' ', {}});
    out.push_back({d, 'd', {}});
    std::vector<treeLine> sc = shortcutLines(d);
    if (!sc.empty()) {
      for (treeLine& l : sc) out.push_back(std::move(l));
      out.push_back({{}, '-', {}});
    }
  }
  return out;
}

std::vector<std::string> App::cursorRows() const {
  std::vector<std::string> rows{kHeadKey};
  for (const treeLine& l : treeLines()) {
    if (l.kind == 'd' || l.kind == 'p') rows.push_back(l.key());
  }
  if (!signedOut()) rows.push_back(kExitKey);
  return rows;
}

void App::settleTree() {
  const std::vector<std::string> rows = cursorRows();
  if (std::find(rows.begin(), rows.end(), treeCur) != rows.end()) return;
  treeCur = kHeadKey;
  if (const std::string name = self().name; !name.empty()) treeCur = name;
  if (device(fp->dev).second) treeCur = fp->dev;
}

void App::drawTree(display::Screen& s, int w, int h) {
  settleTree();
  const std::vector<treeLine> lines = treeLines();
  const int n = static_cast<int>(lines.size());
  int i = -1;
  for (int k = 0; k < n; ++k) {
    if ((lines[k].kind == 'd' || lines[k].kind == 'p') && lines[k].key() == treeCur) {
      i = k;
      break;
    }
  }
  if (i >= 0) {
    if (i - 1 < treeTop) treeTop = std::max(i - 1, 0);
    if (i >= treeTop + h) treeTop = i - h + 1;
  }
  treeTop = std::max(std::min(treeTop, n - h), 0);

  curY = -1;
  const bool lit = focus == onTree;
  s.PutString(0, 2, repeat("─", w), st.Frame);
  drawHead(s, w, lit);
  for (int j = 0; j < h && treeTop + j < n; ++j) {
    const int k = treeTop + j;
    const int y = j + treeHead;
    const treeLine& l = lines[k];
    const bool at = k == i;
    switch (l.kind) {
      case '-':
        s.PutString(0, y, repeat("─", w), st.Frame);
        break;
      case 'p': {
        if (at) curY = y;
        const std::string text = tui::Pad("     " + fit(l.place.name, w - 6), w);
        s.PutString(0, y, text, at && lit ? st.Sel : st.Text);
        break;
      }
      case 'd': {
        const screen::Device& d = l.dev;
        auto un = unfolded.find(d.name);
        const std::string arrow = un != unfolded.end() && un->second ? " ▾ " : " ▸ ";
        const std::string lead = d.self ? arrow : arrow + dot(d) + " ";
        const std::string wd = word(d);
        const int r = w - tui::Width(lead) - tui::Width(wd) - 2;
        const std::string text =
            tui::Pad(tui::Cut(lead + tui::Pad(fit(d.name, r), r) + " " + wd + " ", w), w);
        display::Style style = d.online ? st.Text : st.Dim;
        if (at && lit) style = st.Sel;
        s.PutString(0, y, text, style);
        if (at) {
          curY = y;
          if (lit) thicken(s, lines, k, y, w, h);
        }
        break;
      }
      default:
        break;
    }
  }
}

void App::thicken(display::Screen& s, const std::vector<treeLine>& lines, int i, int y, int w,
                  int h) {
  const display::Style half = display::StyleOf(st.Text.bg, st.Sel.bg);
  if (i > 0 && lines[i - 1].kind == ' ' && y - 1 >= treeHead) {
    s.PutString(0, y - 1, repeat("▀", w), half);
  }
  if (i + 1 < static_cast<int>(lines.size()) && lines[i + 1].kind == ' ' && y + 1 < h + treeHead) {
    s.PutString(0, y + 1, repeat("▄", w), half);
  }
}

std::string App::word(const screen::Device& d) const {
  if (d.self) return t("phone.list.this_device");
  if (!d.online && d.status_label.empty()) return t("vpn.offline");
  if (const std::string_view tag = screen::Tag(d.status); !tag.empty()) return std::string(tag);
  return d.status_label;
}

void App::drawExitRow(display::Screen& s, int y, int w) {
  const std::string left = " " + t("phone.exit.label") + " ";
  const std::string right = fit(exitValue(), w - tui::Width(left) - 3) + " ▾ ";
  const int gap = std::max(w - tui::Width(left) - tui::Width(right), 0);
  const std::string row = left + std::string(static_cast<size_t>(gap), ' ') + right;
  const bool at = treeCur == kExitKey && focus == onTree;
  // Kept inside the tree column so that a long label never runs into the band's separator.
  s.PutString(0, y, tui::Cut(row, w), at ? st.Sel : st.Label);
}

std::string App::exitValue() const {
  if ((snap.exit_suspended || snap.exit_lost) && !snap.exit_device.empty()) {
    return tx("tray.exit_lost", {{"name", snap.exit_device}});
  }
  if (snap.exit_on && !snap.exit_device.empty()) return snap.exit_device;
  return t("tray.exit_direct");
}

void App::mute(display::Screen& s) const {
  const int W = s.Width();
  const int H = s.Height();
  const display::Color sel_bg = st.Sel.bg;
  const display::Color unf_bg = unfocused().bg;
  for (int y = 0; y <= H - 2; ++y) {
    for (int x = 0; x < W; ++x) {
      display::Content c = s.GetContent(x, y);
      if (c.width == 0) continue;
      display::Color bg = c.style.bg;
      if (bg == sel_bg || bg == unf_bg) bg = y < H - 4 ? st.Text.bg : st.Label.bg;
      display::Style style = withBg(c.style, bg);
      if (c.text != "▀" && c.text != "▄") {
        style = withFg(style, st.Dim.fg);
        style.attrs &= static_cast<uint8_t>(~ansi::kBold);
      }
      s.SetContent(x, y, c.text.empty() ? " " : c.text, style);
      if (c.width == 2) ++x;
    }
  }
}

}  // namespace vantrel::vpntui
