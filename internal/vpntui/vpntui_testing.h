// The UI on a memory screen against the recording fake daemon, with every call run at once: a
// key, then a frame, as the event loop would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/tui/doors/doors_testing.h"
#include "internal/tui/tui_testing.h"
#include "internal/vpntui/app.h"
#include "term/display/screen.h"

namespace vantrel::vpntui::vpntui_testing {

// This device "laptop"; "nas" online over p2p with a tunnel (closable and also openable) and
// offering the exit; "phone" offline; "pi" online without a tunnel, openable. Signed in, English.
inline ipc::Snapshot Sample() {
  ipc::Snapshot s;
  s.language = "en";
  s.model.auth = "in";
  s.model.email = "me@example.com";
  s.model.lang = "en";
  screen::Device self;
  self.device_id = "dev-laptop";
  self.name = "laptop";
  self.self = true;
  self.online = true;
  screen::Device nas;
  nas.device_id = "dev-nas";
  nas.name = "nas";
  nas.online = true;
  nas.capabilities = {"EXIT", "FILES"};
  nas.status = "p2p";
  nas.status_label = "direct";
  nas.can_close = true;
  nas.can_open = true;
  nas.local_addr = "192.168.1.5:4000";
  nas.remote_addr = "192.168.1.9:4000";
  screen::Device phone;
  phone.device_id = "dev-phone";
  phone.name = "phone";
  screen::Device pi;
  pi.device_id = "dev-pi";
  pi.name = "pi";
  pi.online = true;
  pi.status_label = "ready";
  pi.can_open = true;
  s.model.devices = {self, nas, phone, pi};
  return s;
}

inline display::KeyEvent K(display::Key k, display::ModMask m = display::kModNone) {
  display::KeyEvent ev;
  ev.key = k;
  ev.mods = m;
  return ev;
}

inline display::KeyEvent R(char32_t r, display::ModMask m = display::kModNone) {
  display::KeyEvent ev;
  ev.key = display::kKeyRune;
  ev.rune = r;
  ev.mods = m;
  return ev;
}

struct UI {
  doors::doors_testing::Recorder rec;
  std::unique_ptr<App> a;
  std::unique_ptr<display::Screen> s;

  explicit UI(const ipc::Snapshot& snap = Sample(), int w = 80, int h = 24, bool two = false) {
    rec.Answer("Fetch", snap);
    a = App::New(rec);
    a->two = two;
    s = tui::tui_testing::MemoryScreen(w, h);
    a->Refresh(base::Background());
    a->Draw(*s);
  }
  void Serve(const ipc::Snapshot& snap) {
    rec.Answer("Fetch", snap);
    a->Refresh(base::Background());
    a->Draw(*s);
  }
  void Key(const display::KeyEvent& ev) {
    a->Key(ev);
    a->Draw(*s);
  }
  void Keys(const std::vector<display::KeyEvent>& evs) {
    for (const display::KeyEvent& ev : evs) Key(ev);
  }
  void Resize(int w, int h) {
    s->SetSize(w, h);
    (void)s->PollEvent();  // the screen takes the new size with its resize event
    a->Draw(*s);
  }
  std::string Row(int y) const { return tui::tui_testing::Text(*s, y); }
  // Columns [x, x + n) of row y.
  std::string Cols(int y, int x, int n) const { return tui::tui_testing::Text(*s, y, x, n); }
  // Every row, each ending in a line feed.
  std::string Rows() const {
    std::string out;
    for (int y = 0; y < s->Height(); ++y) out += Row(y) + "\n";
    return out;
  }
  bool Shows(const std::string& text) const { return Rows().find(text) != std::string::npos; }
  // The calls other than the status fetches.
  std::vector<std::string> Calls() const { return rec.CallsBut("Fetch"); }
  std::vector<std::string> MenuLabels() const {
    std::vector<std::string> out;
    if (a->menu) {
      for (const Item& it : a->menu->items) out.push_back(it.label);
    }
    return out;
  }
};

}  // namespace vantrel::vpntui::vpntui_testing
