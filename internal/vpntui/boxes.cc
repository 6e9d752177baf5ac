// The one entry for keys, and the three general boxes (menu, question, one-field form): an open
// box takes every key before the screen does.
#include <algorithm>

#include "base/text.h"
#include "internal/tui/overlay.h"
#include "internal/tui/text.h"
#include "internal/vpntui/work.h"

namespace vantrel::vpntui {

namespace {

bool isBackspace(const display::KeyEvent& ev) {
  return ev.key == display::kKeyBackspace || ev.key == display::kKeyBackspace2;
}

}  // namespace

void App::Key(const display::KeyEvent& ev) {
  strip.clear();
  if (form) return formKey(ev);
  if (modal) return modalKey(ev);
  if (menu) return menuKey(ev);
  if (help) {
    if (ev.key == display::kKeyEscape || ev.key == display::kKeyEnter ||
        ev.key == display::kKeyF1 ||
        (ev.key == display::kKeyRune && (ev.rune == U'q' || ev.rune == U'Q'))) {
      help = false;
    }
    return;
  }
  if (ask) return askKey(ev);
  if (ren) return renameKey(ev);
  switch (scr) {
    case scrDetail:
      return detailKey(ev);
    case scrSettings:
      return settingsKey(ev);
    case scrPassword:
      return passwordKey(ev);
    case scrLogin:
      return loginKey(ev);
    case scrOrg:
      return orgKey(ev);
    default:
      mainKey(ev);
  }
}

void App::menuKey(const display::KeyEvent& ev) {
  const int n = static_cast<int>(menu->items.size());
  switch (ev.key) {
    case display::kKeyEnter: {
      if (n == 0 || menu->cur < 0 || menu->cur >= n || !menu->items[menu->cur].can) return;
      std::function<void()> act = menu->items[menu->cur].act;
      menu.reset();
      if (act) act();
      return;
    }
    case display::kKeyEscape:
      menu.reset();
      return;
    case display::kKeyUp:
    case display::kKeyDown: {
      const int step = ev.key == display::kKeyUp ? n - 1 : 1;
      for (int i = 1, c = menu->cur; i < n; ++i) {
        c = (c + step) % n;
        if (menu->items[c].can) {
          menu->cur = c;
          return;
        }
      }
      return;
    }
    default:
      return;
  }
}

void App::modalKey(const display::KeyEvent& ev) {
  switch (ev.key) {
    case display::kKeyEnter: {
      std::shared_ptr<Modal> m = std::move(modal);
      if (m->pick) {
        m->pick(m->focus);
      } else if (!m->acts.empty()) {
        if (m->focus >= 0 && m->focus < static_cast<int>(m->acts.size()) && m->acts[m->focus]) {
          m->acts[m->focus]();
        }
      } else if (m->focus == 0 && m->act) {
        m->act();
      }
      return;
    }
    case display::kKeyEscape: {
      std::shared_ptr<Modal> m = std::move(modal);
      if (m->pick) m->pick(-1);
      return;
    }
    case display::kKeyRight:
      modal->focus = std::min(modal->focus + 1, static_cast<int>(modal->buttons.size()) - 1);
      return;
    case display::kKeyLeft:
      modal->focus = std::max(modal->focus - 1, 0);
      return;
    default:
      return;
  }
}

void App::formKey(const display::KeyEvent& ev) {
  if (isBackspace(ev)) {
    if (!form->value.empty()) {
      form->value.resize(form->value.size() - base::text::DecodeLastRune(form->value).size);
    }
    return;
  }
  switch (ev.key) {
    case display::kKeyEnter: {
      std::shared_ptr<Form> f = std::move(form);
      if (f->done) f->done(f->value);
      return;
    }
    case display::kKeyEscape:
      form.reset();
      return;
    case display::kKeyRune:
      base::text::AppendRune(form->value, ev.rune);
      return;
    default:
      return;
  }
}

void App::drawMenu(display::Screen& s) {
  std::vector<tui::Seg> lines;
  if (!menu->note.empty()) {
    lines.push_back({menu->note, st.Dim});
    lines.push_back({"", st.Text});
  }
  for (int i = 0; i < static_cast<int>(menu->items.size()); ++i) {
    const Item& it = menu->items[i];
    lines.push_back({it.label, i == menu->cur ? st.Sel : (it.can ? st.Text : st.Dim)});
  }
  const int n = static_cast<int>(lines.size());
  if (menu->above) {
    tui::OverlayBox(s, st, 0, std::max(bar.y - n - 3, 0), bar.x - 2, menu->title, lines, {}, -1);
  } else if (menu->under) {
    tui::OverlayAt(s, st, bar.x + 1, 2, menu->title, lines, {}, -1);
  } else if (menu->beside && curY >= 0) {
    const int h = tui::OverlaySize(s.Width(), menu->title, lines, {}).second;
    tui::OverlayAt(s, st, bar.x, std::max(std::min(curY, bar.y - h - 1), 0), menu->title, lines, {},
                   -1);
  } else {
    tui::Overlay(s, st, menu->title, lines, {}, -1);
  }
}

void App::drawModal(display::Screen& s) {
  std::vector<tui::Seg> body;
  if (!modal->lines.empty()) {
    for (const std::string& l : modal->lines) body.push_back({l, st.Text});
  } else {
    std::string_view note = modal->note;
    for (;;) {
      const size_t nl = note.find('\n');
      body.push_back({std::string(note.substr(0, nl)), st.Text});
      if (nl == std::string_view::npos) break;
      note.remove_prefix(nl + 1);
    }
  }
  for (const std::string& r : modal->qr) body.push_back({r, tui::QRStyle});
  tui::Overlay(s, st, modal->q, body, modal->buttons, modal->focus);
}

void App::drawForm(display::Screen& s) {
  const std::string line = tui::Pad(form->label, 10) + " " + tui::Pad(form->value + "_", 30);
  tui::Overlay(s, st, form->title, {{line, st.Sel}}, {}, -1);
}

}  // namespace vantrel::vpntui
