// What the real window's terminal tests and benches share: a pane of the test's own in the page
// (the terminal view's own drawing, fed by the bridge's session calls and typed into from the
// window's key events, at any size and without the sessions view's bars), the grid text of a
// pane read back from the page, the session server's own screen of the same session as the
// reference, keys typed into a window through XTest, and the window's pixels read back.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "internal/sessrpc/sessrpc.h"
#include "internal/sesshost/window_testing.h"
// Last: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vantrel::gui::testing {

// An async driver script (its last argument settles it, its first is an object of options):
// opens a session on this PC at the size a full-window terminal element holds (or at `cols` x
// `rows` when given; placed by the CSS of `place`, else over the whole window), watches it, and
// draws every frame of it with the terminal view's own functions. Keys reach the session as the
// page's key presses do while it is the pane keys go to; the draw times of the last
// frames are kept, and for each key pressed after the last was shown, its event's time and the
// time the next frame was drawn (milliseconds since the epoch). Settles with {sid, cols, rows} or "ERR " and the reason.
inline constexpr std::string_view kOwnPane = R"JS(
  const done = arguments[arguments.length - 1];
  const opt = arguments.length > 1 ? arguments[0] : {};
  (async () => {
    const T = await import('./term.js');
    const el = document.createElement('div');
    el.className = 'term';
    el.style.cssText = 'position:fixed;z-index:100000;margin:0;padding:0;overflow:hidden;' +
        'background:#101010;color:#d0d0d0;font:' + (opt.font || '14px/18px monospace') + ';' +
        (opt.place || 'inset:0');
    document.body.appendChild(el);
    const fit = T.gridFit(el);
    if (!fit.known) throw new Error('the terminal area cannot be measured');
    if (opt.cols) fit.cols = opt.cols;
    if (opt.rows) fit.rows = opt.rows;
    const info = await window.vantrel('sess.open', 'local', {dir: '', cols: fit.cols, rows: fit.rows});
    const sid = info.id;
    const key = 'local:' + sid;
    el.dataset.pane = key;
    const pane = {sid, key, el, cols: fit.cols, rows: fit.rows, f: null, frames: 0, draws: [], keyAt: [], shownAt: []};
    window.__pane = pane;
    (window.__panes = window.__panes || []).push(pane);
    const show = (f) => {
      const t0 = performance.now();
      T.sbFollow(key, f);
      T.drawGrid(el, T.gridView(f, key));
      pane.draws.push(performance.now() - t0);
      if (pane.draws.length > 2000) pane.draws.splice(0, 1000);
      pane.frames++;
      pane.f = f;
      if (pane.keyAt.length > pane.shownAt.length) pane.shownAt.push(performance.timeOrigin + performance.now());
    };
    const page = window.__vlEvent;
    window.__vlEvent = function (name, payload, device) {
      if (name === 'sess' && device === 'local' && payload && payload.sid === sid) return show(payload.f);
      if (page) return page(name, payload, device);
    };
    const lone = new Set(['Shift', 'Control', 'Alt', 'Meta', 'CapsLock']);
    window.addEventListener('keydown', (e) => {
      if (window.__keysTo !== pane) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      if (lone.has(e.key) || e.isComposing) return;
      if (pane.keyAt.length === pane.shownAt.length) pane.keyAt.push(performance.timeOrigin + e.timeStamp);
      window.vantrel('sess.keypress', 'local', sid, {k: e.key, c: e.ctrlKey, a: e.altKey, s: e.shiftKey});
    }, true);
    pane.show = show;
    // The window's watch is one list: every pane of the test's own is in it.
    const all = window.__panes;
    const snaps = await window.vantrel('sess.watch', 'local', all.map((p) => ({sid: p.sid, cols: p.cols, rows: p.rows})));
    for (const s of snaps) for (const p of all) if (s.sid === p.sid) p.show(s.f);
    // The keys go to the newest pane, or the one a test names in window.__keysTo: not by the
    // document's focus, which the main page under the panes moves as it redraws.
    window.__keysTo = pane;
    return {sid, cols: fit.cols, rows: fit.rows};
  })().then((v) => done(JSON.stringify(v)), (e) => done('ERR ' + e.message));)JS";

// An async driver script: the rows of the grid drawn in the terminal element that the selector
// (the first argument) finds, each character put at the column its box stands at (the cell width
// measured as the terminal view measures it), the second column of a wide character empty,
// trailing blanks trimmed. Painted blocks read as blanks. Settles with the rows as a JSON text,
// or "ERR " and the reason.
inline constexpr std::string_view kGridText = R"JS(
  const done = arguments[arguments.length - 1];
  (async () => {
    const T = await import('./term.js');
    const el = document.querySelector(arguments[0]);
    const wrap = el && el.querySelector(':scope > .gwrap');
    if (!wrap) return null;
    const cw = T.gridMetrics(el).cw;
    const x0 = wrap.getBoundingClientRect().left;
    return [...wrap.querySelectorAll(':scope > .grow')].map((row) => {
      const cells = [];
      for (const sp of row.children) {
        const r = sp.getBoundingClientRect();
        const at = Math.round((r.left - x0) / cw);
        const n = Math.round(r.width / cw);
        const chs = Array.from(sp.textContent.replace(/\u00a0/g, ' '));
        const per = chs.length ? n / chs.length : 0;
        chs.forEach((ch, i) => {
          const c = Math.round(at + i * per);
          cells[c] = ch;
          for (let k = 1; k < per; k++) cells[c + k] = '';
        });
      }
      const out = [];
      for (let i = 0; i < cells.length; i++) out.push(cells[i] === undefined ? ' ' : cells[i]);
      return out.join('').replace(/ +$/, '');
    });
  })().then((v) => done(JSON.stringify(v)), (e) => done('ERR ' + e.message));)JS";

// The session server's own screen of a session at a window size: the rows of the snapshot a new
// watcher on the server's socket is given, trailing blanks trimmed. Empty when it cannot be read.
// Why it could not, in why when given.
inline std::vector<std::string> ServerScreen(const std::string& sock, const std::string& sid, int cols,
                                             int rows, std::string* why = nullptr) {
  base::Result<std::unique_ptr<sessrpc::Client>> c = sessrpc::Dial(sock);
  if (!c) {
    if (why) *why = c.error().Message();
    return {};
  }
  base::Result<std::string> got = (*c)->Call(
      "sess.watch", {base::Sprintf(R"([{"sid":%q,"cols":%d,"rows":%d}])", sid, cols, rows)});
  (void)(*c)->Close();
  if (!got) {
    if (why) *why = got.error().Message();
    return {};
  }
  base::json::Json list = base::json::Json::parse(*got, nullptr, false);
  if (why) *why = *got;
  if (!list.is_array()) return {};
  for (const base::json::Json& s : list) {
    if (s.value("sid", "") == sid && s.contains("f")) return sesshost::testing::Rows(s.at("f"));
  }
  return {};
}

inline std::string ProcFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The resident memory, in KiB, of the app window's web process whose environment points at the
// per-user folders under root (a testing::UserDirs); 0 when there is none.
inline long WebProcessRss(const std::string& root) {
  const std::string mine = "XDG_STATE_HOME=" + root + "/state";
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string dir = e.path();
    if (ProcFile(dir + "/comm").rfind("WebKitWebProces", 0) != 0) continue;
    if (ProcFile(dir + "/environ").find(mine + '\0') == std::string::npos) continue;
    std::istringstream st(ProcFile(dir + "/status"));
    for (std::string line; std::getline(st, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
  }
  return 0;
}

// Rows without the empty rows at their end, for comparing screens of different heights' tails.
inline std::vector<std::string> Trimmed(std::vector<std::string> rows) {
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

inline std::string Joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const std::string& r : rows) out += r + "\n";
  return out;
}

// A connection to the display that types through XTest and reads windows' pixels.
class XKeys {
 public:
  explicit XKeys(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~XKeys() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  XKeys(const XKeys&) = delete;
  XKeys& operator=(const XKeys&) = delete;
  bool ok() const { return dpy_ != nullptr; }
  Display* dpy() const { return dpy_; }

  // Gives the window the keyboard.
  void Focus(unsigned long win) {
    XRaiseWindow(dpy_, win);
    XSetInputFocus(dpy_, win, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  // Presses and releases the key of one printable ASCII character (or a keysym name such as
  // "Return"), with Shift where the character needs it.
  bool Type(std::string_view name, bool ctrl = false) {
    KeySym sym = NoSymbol;
    bool shift = false;
    if (name.size() == 1) {
      const char c = name[0];
      static constexpr std::string_view kShifted = "~!@#$%^&*()_+{}|:\"<>?";
      shift = (c >= 'A' && c <= 'Z') || kShifted.find(c) != std::string_view::npos;
      sym = static_cast<KeySym>(static_cast<unsigned char>(c));
      if (c == ' ') sym = XK_space;
    } else {
      sym = XStringToKeysym(std::string(name).c_str());
    }
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (code == 0) return false;
    const KeyCode shift_code = XKeysymToKeycode(dpy_, XK_Shift_L);
    const KeyCode ctrl_code = XKeysymToKeycode(dpy_, XK_Control_L);
    if (ctrl) XTestFakeKeyEvent(dpy_, ctrl_code, True, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy_, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy_, shift_code, False, CurrentTime);
    if (ctrl) XTestFakeKeyEvent(dpy_, ctrl_code, False, CurrentTime);
    XFlush(dpy_);
    return true;
  }
  // The pixels of a rectangle of a window (32 bits each), empty when it cannot be read.
  std::vector<uint32_t> Pixels(unsigned long win, int x, int y, int w, int h) {
    XImage* img = XGetImage(dpy_, win, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
    if (img == nullptr) return {};
    std::vector<uint32_t> out;
    out.reserve(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) out.push_back(static_cast<uint32_t>(XGetPixel(img, i, j)));
    }
    XDestroyImage(img);
    return out;
  }
  // The window's size; 0 x 0 when it is gone.
  std::pair<int, int> Size(unsigned long win) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy_, win, &a) == 0) return {0, 0};
    return {a.width, a.height};
  }

 private:
  Display* dpy_;
};

}  // namespace vantrel::gui::testing
