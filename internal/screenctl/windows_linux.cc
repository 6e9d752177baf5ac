// The window list: the window manager's clients (EWMH), front first.
#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "internal/screenctl/conn_linux.h"

namespace vantrel::screenctl {

namespace {

constexpr unsigned long kAllDesktops = 0xFFFFFFFF;

// The title in UTF-8: _NET_WM_NAME, else WM_NAME in whatever encoding it names.
std::string Title(Conn::Use& use, XID w) {
  if (auto name = use.Bytes(w, use.atoms().net_wm_name, use.atoms().utf8_string)) {
    if (!name->empty()) return base::text::ToValidUTF8(*name);
  }
  XTextProperty prop{};
  if (!XGetWMName(use.dpy(), w, &prop) || prop.value == nullptr) return "";
  std::string title;
  if (prop.encoding == XA_STRING) {
    // Latin-1, whose code points are its bytes.
    for (unsigned long i = 0; i < prop.nitems; ++i) title += base::text::EncodeRune(prop.value[i]);
  } else {
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(use.dpy(), &prop, &list, &count) >= Success && list) {
      for (int i = 0; i < count; ++i) title += list[i];
      XFreeStringList(list);
    }
  }
  XFree(prop.value);
  return base::text::ToValidUTF8(title);
}

// The file name of the program running as pid, read from /proc; empty when it cannot be read.
std::string ProcessName(unsigned long pid) {
  if (pid == 0) return "";
  char path[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return "";
  std::string exe(path, size_t(n));
  // A program replaced on disk while it runs.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

}  // namespace

std::vector<Window> Screen::Windows() {
  std::vector<Window> out;
  base::Result<Conn::Use> use = conn_->Acquire();
  if (!use) return out;
  const Atoms& a = use->atoms();
  auto stacking = use->Longs(use->root(), a.client_list_stacking, XA_WINDOW);
  if (!stacking) return out;
  auto current = use->Longs(use->root(), a.current_desktop, XA_CARDINAL);
  const uint64_t active = use->Active();
  (void)use->Errors("");
  // Bottom to top: the front window is the last.
  for (auto it = stacking->rbegin(); it != stacking->rend(); ++it) {
    const XID w = *it;
    use->Mark();
    // Not withdrawn: a client its window manager stopped managing keeps its entry a moment.
    auto wm_state = use->Longs(w, a.wm_state, a.wm_state);
    if (wm_state && !wm_state->empty() && (*wm_state)[0] == WithdrawnState) continue;
    Window win;
    win.handle = w;
    win.title = Title(*use, w);
    if (win.title.empty()) continue;
    // On another desktop: there, but out of this person's sight.
    auto desktop = use->Longs(w, a.net_wm_desktop, XA_CARDINAL);
    auto states = use->Longs(w, a.net_wm_state, XA_ATOM);
    auto has = [&](Atom s) {
      return states && std::find(states->begin(), states->end(), s) != states->end();
    };
    if (desktop && !desktop->empty() && current && !current->empty() &&
        (*desktop)[0] != kAllDesktops && (*desktop)[0] != (*current)[0] && !has(a.state_sticky)) {
      continue;
    }
    base::Result<Rect> frame = use->Frame(w);
    if (!frame) continue;
    win.x = frame->x;
    win.y = frame->y;
    win.w = frame->w;
    win.h = frame->h;
    win.minimized = has(a.state_hidden);
    if (auto pid = use->Longs(w, a.net_wm_pid, XA_CARDINAL); pid && !pid->empty()) {
      win.process = ProcessName((*pid)[0]);
    }
    win.foreground = w == active;
    // A window that went away while it was read is left out.
    if (use->Errors("")) continue;
    out.push_back(std::move(win));
  }
  return out;
}

uint64_t Screen::Foreground() {
  base::Result<Conn::Use> use = conn_->Acquire();
  if (!use) return 0;
  return use->Active();
}

}  // namespace vantrel::screenctl
