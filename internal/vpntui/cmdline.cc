// The command line under the panes (it only moves a pane to a path), each pane's count line, and
// the key help.
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "internal/tui/overlay.h"
#include "internal/tui/text.h"
#include "internal/vpntui/app.h"

namespace vantrel::vpntui {

namespace {

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t r : s) base::text::AppendRune(out, r);
  return out;
}

// Blanks only, as the line is typed.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool cdThen(std::string_view v) {
  return v.size() >= 3 && base::text::ToLower(v.substr(0, 2)) == "cd" && (v[2] == ' ' || v[2] == '\t');
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string replaceAll(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

}  // namespace

bool looksPath(std::string_view v) {
  if (cdThen(v)) return true;
  if (v.starts_with("/") || v.starts_with("~")) return true;
  if (v.starts_with("\\\\")) return true;
  if (v == "." || v == ".." || v.starts_with("./") || v.starts_with("../") ||
      v.starts_with(".\\") || v.starts_with("..\\")) {
    return true;
  }
  if (v.size() >= 2 && isLetter(v[0]) && v[1] == ':') {
    return v.size() == 2 || (v.size() == 3 && (v[2] == '\\' || v[2] == '/'));
  }
  return false;
}

std::string kfmt(int64_t b) {
  if (b < 1048576) return base::Sprintf("%d k", (b + 512) / 1024);
  return base::Sprintf("%.1f M", static_cast<double>(b) / 1048576);
}

void App::cmdOpen(char32_t first) {
  cmd = std::u32string(1, first);
  cmdOn = true;
  focus = onFiles;
}

void App::cmdClose() {
  cmd.clear();
  cmdOn = false;
}

bool App::cmdKey(const display::KeyEvent& ev) {
  if (ev.key == display::kKeyBackspace || ev.key == display::kKeyBackspace2) {
    if (!cmd.empty()) cmd.pop_back();
    return true;
  }
  if (ev.key == display::kKeyTab || ev.key == display::kKeyBacktab) {
    cmdClose();
    return false;
  }
  // Every function key a terminal library can report, F1 to F64, is the main screen's.
  if (ev.key >= display::kKeyF1 && ev.key <= display::KeyF(64)) return false;
  if (ev.key == display::kKeyEnter) {
    const std::string text(trimBlanks(utf8(cmd)));
    cmdClose();
    if (text.empty()) return true;
    if (looksPath(text)) {
      goByPath(text);
    } else {
      strip = t("vpn.cmd_no_shell");
    }
    return true;
  }
  if (ev.key == display::kKeyEscape) {
    cmdClose();
    return true;
  }
  if (ev.key == display::kKeyRune) cmd.push_back(ev.rune);
  return true;
}

void App::goByPath(const std::string& raw) {
  std::string want(trimBlanks(raw));
  if (cdThen(want)) want = std::string(trimBlanks(std::string_view(want).substr(3)));
  if (want.starts_with("\\\\")) {
    std::string rest = want.substr(want.find_first_not_of('\\') == std::string::npos
                                       ? want.size()
                                       : want.find_first_not_of('\\'));
    std::string name = rest;
    std::string path;
    if (const size_t bs = rest.find('\\'); bs != std::string::npos) {
      name = rest.substr(0, bs);
      path = rest.substr(bs + 1);
    }
    const screen::Device* found = nullptr;
    for (const screen::Device& d : snap.model.devices) {
      if (base::text::EqualFold(d.name, name)) {
        found = &d;
        break;
      }
    }
    if (found == nullptr) {
      strip = tx("vpn.cmd_no_device", {{"name", name}});
      return;
    }
    if (!path.empty()) {
      if (base::text::EqualFold(found->device_type, "windows")) {
        path = replaceAll(path, '/', '\\');
      } else {
        path = "/" + replaceAll(path, '\\', '/');
      }
    }
    return pickDeviceAt(found->name, path);
  }
  auto [d, found] = device(fp->dev);
  if (!found || !fp->list) return;
  if (want == "~" || want.starts_with("~/") || want.starts_with("~\\")) {
    auto pl = places.find(d.name);
    if (pl == places.end() || !pl->second) {
      if (want == "~") listFilesSoft(fp, "", "");
      return;
    }
    want = pl->second->home + want.substr(1);
  }
  listFilesSoft(fp, want, fp->list->path);
}

void App::drawCmd(display::Screen& s, int x0, int w, int y) {
  std::string host;
  std::string p;
  if (device(fp->dev).second) {
    host = fp->dev + ":";
    if (fp->list) p = fp->list->path;
  }
  const std::string text = utf8(cmd) + (cmdOn ? "_" : "");
  const int hw = tui::Width(host);
  const int tw = tui::Width(text);
  if (w - hw - tw - 4 < tui::Width(p)) p = "…" + tail(p, std::max(w - hw - tw - 5, 0));
  s.PutString(x0, y, std::string(static_cast<size_t>(std::max(w, 0)), ' '), st.Text);
  s.PutString(x0 + 1, y, host + p + ">", st.Dim);
  const int hp = tui::Width(host + p);
  s.PutString(x0 + hp + 3, y, tui::Cut(text, std::max(w - hp - 3, 0)), st.Text);
}

std::string App::footOf(const pane& p) const {
  int64_t nd = 0, sd = 0, nf = 0, sf = 0, tot = 0, sel = 0;
  for (const localfs::Entry& e : p.rows) {
    auto m = p.marks.find(e.name);
    const bool marked = m != p.marks.end() && m->second;
    if (e.dir) {
      ++nd;
      if (marked) ++sd;
    } else {
      ++nf;
      tot += e.size;
      if (marked) {
        ++sf;
        sel += e.size;
      }
    }
  }
  return base::Sprintf("%s / %s in %d / %d file(s), %d / %d dir(s)", kfmt(sel), kfmt(tot), sf, nf,
                       sd, nd);
}

void App::drawCount(display::Screen& s, const pane& p, int x0, int w, int y) {
  const std::string text = p.list ? footOf(p) : "";
  s.PutString(x0, y, tui::Pad(" " + tui::Cut(text, w - 2), w), st.Label);
}

std::vector<helpRow> App::helpRows() const {
  std::vector<helpRow> rows = {
      {"Tab · Shift+Tab", two ? "vpn.help_tab_two" : "vpn.help_tab"},
      {"↑ ↓ PgUp PgDn Home End", "vpn.help_move"},
      {"Enter", "vpn.help_enter"},
      {"Backspace", "vpn.help_up"},
      {"Esc", "vpn.help_esc"},
      {"Space", "vpn.help_space"},
      {"Shift+F10", "vpn.help_menu"},
      {"", ""},
      {"F3", "vpn.help_view"},
      {"F5 · F6", two ? "vpn.help_carry_two" : "vpn.help_carry"},
      {"F7", "vpn.help_folder"},
      {"F8 · Del", "vpn.help_delete"},
      {"Shift+Del", "vpn.help_delete_forever"},
      {"F2 · Shift+F6", "vpn.help_rename"},
      {"Ctrl+F3 ~ F6", "vpn.help_sort"},
      {"Ctrl+S · Alt+…", "vpn.help_search"},
      {"a b c …", "vpn.help_cmd"},
      {"Alt+F1", "vpn.help_devices"},
  };
  if (two) rows.push_back({"Ctrl+B · Alt+B", "vpn.help_tree"});
  rows.push_back({"", ""});
  rows.push_back({"F9 · F10", "vpn.help_end"});
  return rows;
}

void App::drawHelp(display::Screen& s) {
  const std::vector<helpRow> rows = helpRows();
  int kw = 0;
  for (const helpRow& r : rows) kw = std::max(kw, tui::Width(r.key));
  std::vector<tui::Seg> lines;
  for (const helpRow& r : rows) {
    if (r.key.empty()) {
      lines.push_back({"", st.Text});
    } else {
      lines.push_back({tui::Pad(r.key, kw) + "   " + t(r.word), st.Text});
    }
  }
  lines.push_back({"", st.Text});
  lines.push_back({t("vpn.help_close"), st.Dim});
  tui::Overlay(s, st, tx("vpn.help_title", {{"name", two ? "vantrel file" : "vantrel vpn"}}),
               lines, {}, -1);
}

}  // namespace vantrel::vpntui
