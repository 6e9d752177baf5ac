// rdcap_testpattern: the X client of the capture's tests and bench. It covers the screen with
// a window of its own and draws the moving test pattern into it at a frame rate, printing
// "frame K PUT SYNCED" (CLOCK_MONOTONIC nanoseconds before the drawing and once the server
// has done it) for each frame. Lines on standard input steer it, each answered "ok ..." once
// the server has done it:
//   still / go          stop and resume drawing
//   cursor N            the window's pointer becomes the cursor font's shape N
//   warp X Y            moves the pointer
//   resize W H          the screen becomes W × H, through RandR as xrandr does it; the
//                       client stays connected, since the server forgets the mode without it
// Options: --fps N (default 25), --box W H (only a box of that size moves; the rest stands).
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "internal/rdcap/x11/pattern.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

namespace {

using namespace vantrel::rdcap::testpattern;

int64_t Mono() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool Resize(Display* dpy, int w, int h) {
  Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  if (res == nullptr || res->noutput < 1 || res->ncrtc < 1) return false;
  std::string name = std::to_string(w) + "x" + std::to_string(h);
  XRRModeInfo m{};
  m.width = unsigned(w);
  m.height = unsigned(h);
  m.dotClock = 60ul * unsigned(w + 160) * unsigned(h + 30);
  m.hSyncStart = unsigned(w + 48);
  m.hSyncEnd = unsigned(w + 80);
  m.hTotal = unsigned(w + 160);
  m.vSyncStart = unsigned(h + 3);
  m.vSyncEnd = unsigned(h + 8);
  m.vTotal = unsigned(h + 30);
  m.name = name.data();
  m.nameLength = unsigned(name.size());
  RRMode mode = XRRCreateMode(dpy, root, &m);
  XRRAddOutputMode(dpy, res->outputs[0], mode);
  XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, res->crtcs[0]);
  const Status s = XRRSetCrtcConfig(dpy, res, res->crtcs[0], CurrentTime, 0, 0, mode,
                                    crtc->rotation, res->outputs, 1);
  XRRSetScreenSize(dpy, root, w, h, DisplayWidthMM(dpy, 0), DisplayHeightMM(dpy, 0));
  XSync(dpy, False);
  XRRFreeCrtcInfo(crtc);
  XRRFreeScreenResources(res);
  return s == RRSetConfigSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  int fps = 25, box_w = 0, box_h = 0;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--fps") && i + 1 < argc) fps = atoi(argv[++i]);
    if (!strcmp(argv[i], "--box") && i + 2 < argc) {
      box_w = atoi(argv[++i]);
      box_h = atoi(argv[++i]);
    }
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    fprintf(stderr, "rdcap_testpattern: cannot open the display\n");
    return 1;
  }
  const int scr = DefaultScreen(dpy);
  const int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0;
  Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, unsigned(w), unsigned(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, scr), unsigned(DefaultDepth(dpy, scr)),
                                ZPixmap, nullptr, &shm, unsigned(w), unsigned(h));
  shm.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * size_t(h), IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  XShmAttach(dpy, &shm);
  XSync(dpy, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  auto* pix = reinterpret_cast<uint8_t*>(img->data);
  const int stride = img->bytes_per_line;
  if (box_w > 0) Render(0, pix, stride, w, 0, h);

  bool drawing = true;
  const int64_t period = 1'000'000'000 / std::max(1, fps);
  int64_t next = Mono();
  std::string line;
  for (uint32_t k = 0;; ) {
    if (drawing && Mono() >= next) {
      const int64_t put = Mono();
      if (box_w > 0) {
        // The number's row, and the box moving along a diagonal, bouncing.
        Render(k, pix, stride, w, 0, kCell, 0, kCell * kBits);
        const int span_x = std::max(1, w - box_w), span_y = std::max(1, h - kCell - box_h);
        const int bx = int((k * 7) % unsigned(2 * span_x)), by = int((k * 5) % unsigned(2 * span_y));
        const int x0 = bx < span_x ? bx : 2 * span_x - bx;
        const int y0 = kCell + (by < span_y ? by : 2 * span_y - by);
        Render(0, pix, stride, w, kCell, h);  // the still background where the box was
        Render(k, pix, stride, w, y0, std::min(h, y0 + box_h), x0, std::min(w, x0 + box_w));
        XShmPutImage(dpy, win, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h), False);
      } else {
        Render(k, pix, stride, w, 0, h);
        XShmPutImage(dpy, win, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h), False);
      }
      XSync(dpy, False);
      printf("frame %u %lld %lld\n", k, (long long)put, (long long)Mono());
      fflush(stdout);
      ++k;
      next += period;
      if (Mono() > next + period) next = Mono();  // far behind: start again from now
    }
    pollfd p{.fd = 0, .events = POLLIN, .revents = 0};
    const int64_t wait_ns = drawing ? std::max<int64_t>(0, next - Mono()) : 50'000'000;
    if (poll(&p, 1, int(wait_ns / 1'000'000)) != 1) continue;
    char buf[256];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
    for (size_t nl; (nl = line.find('\n')) != std::string::npos; line.erase(0, nl + 1)) {
      const std::string cmd = line.substr(0, nl);
      int x = 0, y = 0;
      if (cmd == "still") {
        drawing = false;
      } else if (cmd == "go") {
        drawing = true;
        next = Mono();
      } else if (sscanf(cmd.c_str(), "cursor %d", &x) == 1) {
        XDefineCursor(dpy, win, XCreateFontCursor(dpy, unsigned(x)));
      } else if (sscanf(cmd.c_str(), "warp %d %d", &x, &y) == 2) {
        XWarpPointer(dpy, 0, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
      } else if (sscanf(cmd.c_str(), "resize %d %d", &x, &y) == 2) {
        if (!Resize(dpy, x, y)) fprintf(stderr, "rdcap_testpattern: resize refused\n");
      }
      XSync(dpy, False);
      printf("ok %s\n", cmd.c_str());
      fflush(stdout);
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
