// What the main screen does with a key: quitting, the device menu, the tree toggle, moving the
// focus, and the tree's own keys (opening tunnels, folding places, the engine switch, the exit
// chooser); and the key bar that goes with it.
#include <algorithm>

#include "base/text.h"

#include "internal/vpntui/work.h"

namespace vantrel::vpntui {

namespace {

using display::KeyEvent;

bool isKey(const KeyEvent& ev, display::Key k) { return ev.key == k; }

bool hasMod(const KeyEvent& ev, display::ModMask m) { return (ev.mods & m) != 0; }

bool isRune(const KeyEvent& ev, char32_t r) { return ev.key == display::kKeyRune && ev.rune == r; }

// Ctrl+B, or Alt with "b" or "B".
bool isTreeKey(const KeyEvent& ev) {
  if (ev.key == static_cast<display::Key>('B') && hasMod(ev, display::kModCtrl)) return true;
  return hasMod(ev, display::kModAlt) && (isRune(ev, U'b') || isRune(ev, U'B'));
}

}  // namespace

void App::mainKey(const KeyEvent& ev) {
  // 1. Quit, asked first.
  if (isKey(ev, display::KeyF(10)) && !hasMod(ev, display::kModShift)) {
    auto m = std::make_shared<Modal>();
    m->q = tx("vpn.quit_screen_q", {{"name", two ? "vantrel file" : "vantrel vpn"}});
    m->note = t(carry ? "vpn.quit_carry" : "vpn.quit_note");
    m->buttons = {t("tray.quit"), t("vpn.cancel")};
    m->focus = 0;
    m->act = [this] { quit = true; };
    modal = std::move(m);
    return;
  }
  // 2. The device menu.
  if (isKey(ev, display::KeyF(10)) || isKey(ev, display::KeyF(22))) {
    if (running() && focus == onTree && device(treeCur).second) openDeviceMenu(treeCur);
    return;
  }
  // 3. Settings.
  if (isKey(ev, display::KeyF(9))) {
    scr = scrSettings;
    setCur.clear();
    search.reset();
    return;
  }
  // 4. The tree toggle, on two panes.
  if (two && isTreeKey(ev)) return foldTree();
  // 5. A tree laid over the panes goes away.
  if (isKey(ev, display::kKeyEscape) && over && focus == onTree) {
    over = false;
    focus = onFiles;
    return;
  }
  // 6. Engine off, or nobody signed in: only Enter acts.
  if (!running()) {
    if (!isKey(ev, display::kKeyEnter)) return;
    if (snap.engine_off) {
      doCall([](const base::Context& ctx, doors::Daemon& dm) { return dm.SetEngineOn(ctx, true); });
    } else {
      openLogin();
    }
    return;
  }
  // 7. The viewer.
  if (view && focus == onFiles && !isKey(ev, display::kKeyTab) && !isKey(ev, display::kKeyBacktab)) {
    return viewKey(ev);
  }
  // 8. The command line, when open, sees the key first.
  if (cmdOn && cmdKey(ev)) return;
  // 9. A character opens the command line.
  if (!cmdOn && !search && ev.key == display::kKeyRune && ev.rune != U' ' &&
      (ev.mods & ~display::kModShift) == 0 && !fp->dev.empty()) {
    cmdOpen(ev.rune);
    return;
  }
  // 10. An open quick search.
  if (search && searchKey(ev)) return;
  // 11. Ctrl+S, or Alt with a character, opens one.
  const bool ctrl_s =
      ev.key == static_cast<display::Key>('S') && (ev.mods & display::kModCtrl) != 0;
  const bool alt_char = ev.key == display::kKeyRune && ev.rune != U' ' && hasMod(ev, display::kModAlt);
  if (ctrl_s || alt_char) {
    if (!search) {
      std::string q;
      if (alt_char) base::text::AppendRune(q, ev.rune);
      searchOpen(q);
    }
    return;
  }
  // 12. Sorting.
  if (auto [key, ok] = ctrlSortKey(ev); ok) return sortBy(key);
  // 13. The action keys.
  switch (ev.key) {
    case display::kKeyTab:
      return tab(false);
    case display::kKeyBacktab:
      return tab(true);
    case display::kKeyEscape:
      if (carryEsc()) return;
      break;
    case display::kKeyDelete:
      if (focus == onFiles) return deleteKey(hasMod(ev, display::kModShift));
      break;
    case display::kKeyF1:
      if (hasMod(ev, display::kModAlt)) return openDevPick();
      help = true;
      return;
    default:
      if (isKey(ev, display::KeyF(2)) || isKey(ev, display::KeyF(16))) return renameStart();
      if (isKey(ev, display::KeyF(3))) return viewStart();
      if (isKey(ev, display::KeyF(5))) return carryKey(false);
      if (isKey(ev, display::KeyF(6))) {
        if (hasMod(ev, display::kModShift)) return renameStart();
        return carryKey(true);
      }
      if (isKey(ev, display::KeyF(7))) return newFolder();
      if (isKey(ev, display::KeyF(8))) return deleteKey(false);
      if (ev.key >= display::KeyF(1) && ev.key <= display::KeyF(8)) return;
  }
  // 14. The panes' own keys.
  if (focus == onFiles) return filesKey(ev);
  // 15. The tree.
  treeKey(ev);
}

void App::treeKey(const KeyEvent& ev) {
  settleTree();
  const std::vector<std::string> rows = cursorRows();
  const int n = static_cast<int>(rows.size());
  const int c = static_cast<int>(std::find(rows.begin(), rows.end(), treeCur) - rows.begin());
  if (isKey(ev, display::kKeyUp)) {
    treeCur = rows[(c + n - 1) % n];
  } else if (isKey(ev, display::kKeyDown)) {
    treeCur = rows[(c + 1) % n];
  } else if (isKey(ev, display::kKeyEnter)) {
    if (treeCur == kExitKey) {
      openExit();
    } else if (treeCur == kHeadKey) {
      engineSwitch();
    } else if (isPlace(treeCur)) {
      auto [name, path] = splitPlace(treeCur);
      openPlace(name, path);
    } else {
      connect(treeCur);
    }
  } else if (isRune(ev, U' ')) {
    if (treeCur == kHeadKey) {
      engineSwitch();
    } else if (treeCur != kExitKey && !isPlace(treeCur)) {
      connect(treeCur);
    }
  }
}

void App::foldTree() {
  if (!treeOn) {
    if (wide) {
      hide = false;
    } else {
      over = true;
    }
    treeOn = true;
    focus = onTree;
    return;
  }
  if (wide) hide = true;
  over = false;
  treeOn = false;
  if (focus == onTree) focus = onFiles;
}

void App::tab(bool back) {
  if (!two) {
    focus = focus == onTree ? onFiles : onTree;
    return;
  }
  const int cur = focus == onTree ? 0 : (fp == &panes[0] ? 1 : 2);
  int next = back ? (cur + 2) % 3 : (cur + 1) % 3;
  if (next == 0 && !treeOn) next = back ? 2 : 1;
  if (next == 0) {
    focus = onTree;
    return;
  }
  over = false;
  pane* to = &panes[next - 1];
  if (fp != to) {
    view.reset();
    ren.reset();
    search.reset();
    fp = to;
  }
  focus = onFiles;
}

void App::connect(const std::string& name) {
  auto [d, found] = device(name);
  if (!found) return;
  auto un = unfolded.find(name);
  if ((un != unfolded.end() && un->second) || d.self || d.can_close || !d.can_open) {
    return fold(name);
  }
  doCall([name](const base::Context& ctx, doors::Daemon& dm) { return dm.StartTunnel(ctx, name); },
         [this, name](const base::Error& err) {
           if (err) return;
           if (auto [now_d, still] = device(name); still) unfold(now_d);
         });
}

void App::fold(const std::string& name) {
  auto [d, found] = device(name);
  if (!found) return;
  if (auto un = unfolded.find(name); un != unfolded.end() && un->second) {
    unfolded.erase(un);
    return;
  }
  if (d.self || d.online) unfold(d);
}

void App::unfold(const screen::Device& d) {
  unfolded[d.name] = true;
  if (places.count(d.name) || !files) return;
  App* ui = this;
  const std::string name = d.name;
  const std::string id = d.self ? "local" : d.device_id;
  async([files = files, clock = clock, post = post, ui, name, id] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), actionTimeout, *clock);
    auto got = files->Places(ctx, id);
    cancel();
    post([ui, name, got = std::move(got)] {
      if (!got) {
        ui->strip = ui->filesWhy(got.error());
        ui->unfolded.erase(name);
        return;
      }
      ui->places[name] = std::make_shared<localfs::Places>(*got);
    });
  });
}

void App::engineSwitch() {
  if (signedOut()) {
    strip = t("vpn.after_login");
    return;
  }
  if (snap.engine_off) {
    doCall([](const base::Context& ctx, doors::Daemon& dm) { return dm.SetEngineOn(ctx, true); });
    return;
  }
  auto m = std::make_shared<Modal>();
  m->q = t("vpn.eng_q");
  m->note = t("vpn.eng_note");
  m->buttons = {t("vpn.ok"), t("vpn.cancel")};
  m->focus = 1;
  m->act = [this] {
    doCall([](const base::Context& ctx, doors::Daemon& dm) { return dm.SetEngineOn(ctx, false); });
  };
  modal = std::move(m);
}

std::vector<tui::Key> App::filesKeys(bool boxed) const {
  // A new folder needs a pane that stands still on a listing.
  const bool viewing = view != nullptr;
  const bool can_drop = canDrop();
  const localfs::Entry* e = fp->entry();
  const bool can_view = running() && focus == onFiles && can_drop && e != nullptr && !e->dir;
  std::vector<tui::Key> carry_keys = carryKeys();
  for (tui::Key& k : carry_keys) k.Off = k.Off || boxed || viewing;
  return {
      {"F3", t("vpn.k_view"), boxed || (!viewing && !can_view), 1},
      {"F4", t("vpn.k_edit"), true, 1},
      carry_keys[0],
      carry_keys[1],
      {"F7", t("vpn.k_folder"), boxed || viewing || !running() || !can_drop, 0},
      {"F8", t("phone.files.delete"),
       boxed || viewing || !running() || focus == onTree || carry || picked().empty(), 0},
      {"F9", t("vpn.k_config"), boxed, 0},
      {"F10", t("tray.quit"), boxed, 0},
  };
}

}  // namespace vantrel::vpntui
