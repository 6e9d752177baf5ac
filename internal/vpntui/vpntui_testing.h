// The UI on a memory screen against the recording fake daemon, with every call run at once: a
// key, then a frame, as the event loop would.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/text.h"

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

inline localfs::Entry E(const std::string& name, bool dir = false, int64_t size = 0,
                        int64_t mtime = 0) {
  localfs::Entry e;
  e.name = name;
  e.dir = dir;
  e.size = size;
  e.mtime = mtime;
  e.hidden = !name.empty() && name[0] == '.';
  return e;
}

// File access from tables, recording every call as text ("list ID PATH", "places ID", "mkdir ID
// DIR NAME"). Folders are resolved as the file service resolves them: a relative path onto the
// base, cleaned.
struct FakeFiles : Files {
  std::map<std::string, base::Result<localfs::Places>> answers;  // places by device id
  std::map<std::string, std::vector<localfs::Entry>> dirs;       // "ID:PATH"
  std::map<std::string, base::Error> refuse;                     // "ID:PATH"
  std::function<base::Result<std::string>(const std::string& name)> mkdir;
  std::map<std::string, base::Result<std::string>> reads;  // file bytes by "ID:PATH"
  std::function<across::Ran(const base::Context&, const across::Job&, across::Pusher*)> carry;
  std::function<base::Error(const std::vector<std::string>& paths)> del;
  std::function<base::Result<std::string>(const std::string& path, const std::string& name)>
      rename;
  std::vector<std::string> asked;  // device ids asked for places
  std::vector<std::string> calls;

  static std::string Resolve(const std::string& path, const std::string& base) {
    if (path.empty() && base.empty()) return "/";
    if (path.size() >= 2 && path[1] == ':') return path;  // a drive path stays as it is
    if (!path.empty() && path[0] == '/') return base::filepath::Clean(path);
    return base::filepath::Clean(base::filepath::Join({base.empty() ? "/" : base, path}));
  }
  void Dir(const std::string& id, const std::string& path, std::vector<localfs::Entry> entries) {
    dirs[id + ":" + path] = std::move(entries);
  }

  across::Ran Carry(const base::Context& ctx, const across::Job& job,
                    across::Pusher* p) override {
    if (carry) return carry(ctx, job, p);
    return {0, base::NewError("not here")};
  }
  base::Error Delete(const base::Context&, const std::string& id,
                     const std::vector<std::string>& paths, bool permanent) override {
    std::string call = std::string("delete ") + (permanent ? "for good" : "to trash") + " " + id;
    for (const std::string& p : paths) call += " " + p;
    calls.push_back(call);
    if (del) return del(paths);
    return base::NewError("not here");
  }
  base::Result<localfs::Listing> List(const base::Context&, const std::string& id,
                                      const std::string& path, const std::string& base) override {
    const std::string at = Resolve(path, base);
    calls.push_back("list " + id + " " + at);
    if (auto r = refuse.find(id + ":" + at); r != refuse.end()) return base::Fail(r->second);
    auto it = dirs.find(id + ":" + at);
    if (it == dirs.end()) return base::Fail(base::NewError(at + ": no such folder"));
    localfs::Listing l;
    l.path = at;
    l.entries = it->second;
    return l;
  }
  base::Result<std::string> Mkdir(const base::Context&, const std::string& id,
                                  const std::string& dir, const std::string& name) override {
    calls.push_back("mkdir " + id + " " + dir + " " + name);
    if (mkdir) return mkdir(name);
    const std::string made(base::text::TrimSpace(name));
    dirs[id + ":" + dir].push_back(E(made, true));
    return made;
  }
  base::Result<localfs::Places> Places(const base::Context&, const std::string& id) override {
    asked.push_back(id);
    calls.push_back("places " + id);
    auto it = answers.find(id);
    if (it == answers.end()) return base::Fail(base::NewError("no places"));
    return it->second;
  }
  base::Result<std::string> Read(const base::Context&, const std::string& id,
                                 const std::string& path, int64_t max) override {
    calls.push_back("read " + id + " " + path + " " + std::to_string(max));
    if (auto it = reads.find(id + ":" + path); it != reads.end()) return it->second;
    return base::Fail(base::NewError("not here"));
  }
  base::Result<std::string> Rename(const base::Context&, const std::string& id,
                                   const std::string& path, const std::string& name) override {
    calls.push_back("rename " + id + " " + path + " " + name);
    if (rename) return rename(path, name);
    return base::Fail(base::NewError("not here"));
  }
};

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
