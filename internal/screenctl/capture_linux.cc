// Pictures of the screen and of one window, and the check that the desktop is the person's own.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>

#include "base/format.h"
#include "internal/rddesk/rddesk.h"
#include "internal/screenctl/conn_linux.h"

// clang-format off
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/scrnsaver.h>
// clang-format on

namespace vantrel::screenctl {

namespace {

// How long the first picture of a window waits for it to paint what other windows covered.
constexpr base::Duration kRepaintWait = std::chrono::seconds(1);
constexpr base::Duration kSaverLook = std::chrono::milliseconds(100);
constexpr base::Duration kSaverWait = std::chrono::seconds(3);

constexpr char kLocked[] =
    "the screen is locked or showing a secure prompt (UAC), which this user cannot see; a person "
    "has to unlock it";

PixelFormat FormatOf(const XImage* img, const Visual* visual) {
  PixelFormat f;
  f.bits_per_pixel = img->bits_per_pixel;
  f.msb_first = img->byte_order == MSBFirst;
  // An image of a pixmap carries no masks; the window's visual has them.
  f.red_mask = uint32_t(img->red_mask ? img->red_mask : visual->red_mask);
  f.green_mask = uint32_t(img->green_mask ? img->green_mask : visual->green_mask);
  f.blue_mask = uint32_t(img->blue_mask ? img->blue_mask : visual->blue_mask);
  return f;
}

bool AllZero(const Image& img) {
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    if (img.pix[i] | img.pix[i + 1] | img.pix[i + 2]) return false;
  }
  return true;
}

Image Black(int w, int h) {
  Image img;
  img.w = w;
  img.h = h;
  img.pix.assign(size_t(w) * size_t(h) * 4, 0);
  for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  return img;
}

// The whole root window through shared memory, with an image kept for the next time; nullopt
// when shared memory cannot be used here (a display on another machine), so that the caller
// reads it the plain way.
std::optional<base::Result<Image>> ShmScreen(Conn::Use& use, int w, int h) {
  Conn& c = use.conn();
  Display* dpy = use.dpy();
  if (c.shm_broken() || !XShmQueryExtension(dpy)) return std::nullopt;
  auto& shm = c.shm();
  if (!shm || shm->image->width != w || shm->image->height != h) {
    shm.reset();
    auto fresh = std::make_unique<Conn::ShmImage>();
    auto* info = new XShmSegmentInfo{};
    fresh->info = info;
    fresh->image = XShmCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)),
                                   unsigned(DefaultDepth(dpy, DefaultScreen(dpy))), ZPixmap,
                                   nullptr, info, unsigned(w), unsigned(h));
    if (fresh->image == nullptr) {
      c.shm_broken() = true;
      return std::nullopt;
    }
    info->shmid = shmget(IPC_PRIVATE, size_t(fresh->image->bytes_per_line) * size_t(h),
                         IPC_CREAT | 0600);
    if (info->shmid < 0) {
      c.shm_broken() = true;
      return std::nullopt;
    }
    info->shmaddr = static_cast<char*>(shmat(info->shmid, nullptr, 0));
    if (info->shmaddr == reinterpret_cast<char*>(-1)) {
      info->shmaddr = nullptr;
      shmctl(info->shmid, IPC_RMID, nullptr);
      c.shm_broken() = true;
      return std::nullopt;
    }
    fresh->image->data = info->shmaddr;
    info->readOnly = False;
    XShmAttach(dpy, info);
    base::Error err = use.Check("XShmAttach");
    // Gone from the system once both sides let go of it, whatever happens to this process.
    shmctl(info->shmid, IPC_RMID, nullptr);
    if (err) {
      // A lost connection is the capture's error; a refused attachment (the display is on
      // another machine) means the plain way.
      if (base::As<XError>(err) == nullptr) return base::Result<Image>(base::Fail(err));
      c.shm_broken() = true;
      return std::nullopt;
    }
    fresh->attached = true;
    fresh->dpy = dpy;
    shm = std::move(fresh);
  }
  use.Mark();
  XShmGetImage(dpy, use.root(), shm->image, 0, 0, AllPlanes);
  if (base::Error err = use.Errors("XShmGetImage")) return base::Result<Image>(base::Fail(err));
  const XImage* img = shm->image;
  return base::Result<Image>(toRGBA(reinterpret_cast<const uint8_t*>(img->data), w, h,
                                    img->bytes_per_line,
                                    FormatOf(img, DefaultVisual(dpy, DefaultScreen(dpy)))));
}

// An area of a drawable the plain way.
base::Result<Image> GetImage(Conn::Use& use, XID drawable, int x, int y, int w, int h,
                             const Visual* visual) {
  use.Mark();
  XImage* img = XGetImage(use.dpy(), drawable, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  base::Error err = use.Errors("XGetImage");
  if (img == nullptr && !err) err = base::NewError("XGetImage: no image");
  if (err) {
    if (img) XDestroyImage(img);
    return base::Fail(err);
  }
  Image out = toRGBA(reinterpret_cast<const uint8_t*>(img->data), w, h, img->bytes_per_line,
                     FormatOf(img, visual));
  XDestroyImage(img);
  return out;
}

// The screen's pixels in a rectangle of root pixels; what lies off the screen is black.
base::Result<Shot> grabScreen(Conn::Use& use, Rect r, bool whole) {
  if (r.w < 1 || r.h < 1) {
    return base::Fail(base::Errorf("nothing to capture: the area is %dx%d", r.w, r.h));
  }
  Display* dpy = use.dpy();
  const Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
  Shot shot;
  shot.X = r.x;
  shot.Y = r.y;
  if (whole) {
    if (auto img = ShmScreen(use, r.w, r.h)) {
      if (!*img) return base::Fail(img->error());
      shot.Img = std::move(**img);
      return shot;
    }
    base::Result<Image> img = GetImage(use, use.root(), 0, 0, r.w, r.h, visual);
    if (!img) return base::Fail(img.error());
    shot.Img = std::move(*img);
    return shot;
  }
  const int sw = DisplayWidth(dpy, DefaultScreen(dpy)), sh = DisplayHeight(dpy, DefaultScreen(dpy));
  const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  const int x1 = int(std::min<int64_t>(int64_t(r.x) + r.w, sw));
  const int y1 = int(std::min<int64_t>(int64_t(r.y) + r.h, sh));
  shot.Img = Black(r.w, r.h);
  if (x1 <= x0 || y1 <= y0) return shot;
  base::Result<Image> part = GetImage(use, use.root(), x0, y0, x1 - x0, y1 - y0, visual);
  if (!part) return base::Fail(part.error());
  for (int row = 0; row < part->h; ++row) {
    const uint8_t* from = part->At(0, row);
    std::copy(from, from + size_t(part->w) * 4,
              shot.Img.pix.begin() + ptrdiff_t(((size_t(y0 - r.y + row) * size_t(r.w)) +
                                                size_t(x0 - r.x)) * 4));
  }
  return shot;
}

// The window that holds w among the root's children: its window manager's frame, or w itself.
base::Result<XID> TopLevel(Conn::Use& use, XID w) {
  XID cur = w;
  while (true) {
    XID root = 0, parent = 0;
    XID* children = nullptr;
    unsigned n = 0;
    use.Mark();
    const int ok = XQueryTree(use.dpy(), cur, &root, &parent, &children, &n);
    if (children) XFree(children);
    if (base::Error err = use.Errors("XQueryTree")) return base::Fail(err);
    if (!ok) return base::Fail(base::NewError("XQueryTree failed"));
    if (parent == root || parent == 0) return cur;
    cur = parent;
  }
}

// The top-level window's own picture, from the off-screen copy the server keeps of it once it
// is redirected; the shot lies at the window's outer corner.
base::Result<Shot> grabWindow(Conn::Use& use, XID top) {
  Display* dpy = use.dpy();
  XWindowAttributes attrs{};
  use.Mark();
  if (!XGetWindowAttributes(dpy, top, &attrs)) {
    if (base::Error err = use.Errors("XGetWindowAttributes")) return base::Fail(err);
    return base::Fail(base::NewError("XGetWindowAttributes failed"));
  }
  XID child = 0;
  int rx = 0, ry = 0;
  XTranslateCoordinates(dpy, top, use.root(), -attrs.border_width, -attrs.border_width, &rx, &ry,
                        &child);
  if (base::Error err = use.Errors("XTranslateCoordinates")) return base::Fail(err);
  const int w = attrs.width + 2 * attrs.border_width, h = attrs.height + 2 * attrs.border_width;
  for (int attempt = 0;; ++attempt) {
    use.Mark();
    const Pixmap pixmap = XCompositeNameWindowPixmap(dpy, top);
    base::Error err = use.Check("XCompositeNameWindowPixmap");
    if (!err) {
      base::Result<Image> img = GetImage(use, pixmap, 0, 0, w, h, attrs.visual);
      XFreePixmap(dpy, pixmap);
      if (!img) return base::Fail(img.error());
      return Shot{.Img = std::move(*img), .X = rx, .Y = ry, .Note = ""};
    }
    // A window id can be used again by a new window, which is not redirected yet.
    if (attempt > 0 || !use.conn().redirected().erase(top)) return base::Fail(err);
    XCompositeRedirectWindow(dpy, top, CompositeRedirectAutomatic);
    if (base::Error err = use.Check("XCompositeRedirectWindow")) return base::Fail(err);
    use.conn().redirected().insert(top);
  }
}

}  // namespace

Conn::ShmImage::~ShmImage() {
  auto* seg = static_cast<XShmSegmentInfo*>(info);
  if (attached && dpy != nullptr) {
    XShmDetach(dpy, seg);
    XSync(dpy, False);
  }
  if (image != nullptr) {
    image->data = nullptr;
    XDestroyImage(image);
  }
  if (seg != nullptr && seg->shmaddr != nullptr) shmdt(seg->shmaddr);
  delete seg;
}

std::string Screen::secureDesktop() {
  auto locked = [&] { return desk_.Attach().first != rddesk::kDefaultDesktop; };
  if (locked()) return kLocked;
  auto saver_on = [&]() -> bool {
    base::Result<Conn::Use> use = conn_->Acquire();
    if (!use) return false;
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(use->dpy(), &event_base, &error_base)) return false;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) return false;
    const int ok = XScreenSaverQueryInfo(use->dpy(), use->root(), info);
    const bool on = ok && info->state == ScreenSaverOn && !use->Errors("");
    XFree(info);
    return on;
  };
  if (!saver_on()) return "";
  base::Error wake = [&]() -> base::Error {
    base::Result<Conn::Use> use = conn_->Acquire();
    if (!use) return use.error();
    XForceScreenSaver(use->dpy(), ScreenSaverReset);
    return use->Check("XForceScreenSaver");
  }();
  const base::Time start = clock_.Now();
  bool is_locked = false, on = true;
  while (clock_.Since(start) < kSaverWait) {
    (void)clock_.Sleep(base::Background(), kSaverLook);
    is_locked = locked();
    on = !is_locked && saver_on();
    if (is_locked || !on) break;
  }
  if (is_locked) {
    return "the screen saver was dismissed but the screen is now locked; a person has to unlock "
           "it";
  }
  if (on) {
    return base::Sprintf(
        "the screen saver is on and vantrel could not dismiss it (%v); try again once it is off",
        wake);
  }
  return "";
}

base::Result<Shot> Screen::Capture(uint64_t handle) {
  if (std::string why = secureDesktop(); !why.empty()) return base::Fail(base::NewError(why));
  std::optional<Conn::Use> use;
  if (base::Result<Conn::Use> got = conn_->Acquire()) {
    use.emplace(std::move(*got));
  } else {
    return base::Fail(got.error());
  }
  if (handle == 0) {
    Display* dpy = use->dpy();
    return grabScreen(*use,
                      Rect{0, 0, DisplayWidth(dpy, DefaultScreen(dpy)),
                           DisplayHeight(dpy, DefaultScreen(dpy))},
                      true);
  }
  const XID w = XID(handle);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(use->dpy(), w, &attrs)) {
    base::Error err = use->Errors("XGetWindowAttributes");
    if (!err || IsBadWindow(err)) return base::Fail(Vanished(handle));
    return base::Fail(err);
  }
  if (use->Hidden(w)) {
    return base::Fail(base::Errorf(
        "window %d is minimized, so it has no picture; bring it back first or capture the whole "
        "screen",
        handle));
  }
  base::Result<Rect> frame = use->Frame(w);
  if (!frame) return base::Fail(IsBadWindow(frame.error()) ? Vanished(handle) : frame.error());
  base::Result<XID> top = TopLevel(*use, w);
  if (!top) return base::Fail(IsBadWindow(top.error()) ? Vanished(handle) : top.error());

  base::Error window_err;
  std::optional<Shot> own;
  int major = 0, minor = 2, event_base = 0, error_base = 0;
  if (!XCompositeQueryExtension(use->dpy(), &event_base, &error_base) ||
      !XCompositeQueryVersion(use->dpy(), &major, &minor) || (major == 0 && minor < 2)) {
    window_err = base::NewError("the X server cannot keep window pictures (no Composite 0.2)");
  } else {
    if (!use->conn().redirected().count(*top)) {
      use->Mark();
      XCompositeRedirectWindow(use->dpy(), *top, CompositeRedirectAutomatic);
      window_err = use->Check("XCompositeRedirectWindow");
      if (!window_err) {
        use->conn().redirected().insert(*top);
        // What other windows covered is painted afresh into the window's own picture once the
        // window handles its exposures, which it has done once it answers a ping after them.
        use.reset();
        (void)conn_->RoundTrip(handle, clock_, clock_.Now() + kRepaintWait);
        base::Result<Conn::Use> again = conn_->Acquire();
        if (!again) return base::Fail(again.error());
        use.emplace(std::move(*again));
      }
    }
    if (!window_err) {
      base::Result<Shot> shot = grabWindow(*use, *top);
      if (shot) {
        own = std::move(*shot);
      } else {
        window_err = shot.error();
      }
    }
  }
  if (own && !AllZero(own->Img)) {
    if (std::optional<Shot> cut =
            Crop(*own, frame->x - own->X, frame->y - own->Y, frame->w, frame->h)) {
      return std::move(*cut);
    }
  }
  const std::string reason = window_err ? window_err.Message() : "it gave an empty picture";
  base::Result<Shot> screen = grabScreen(*use, *frame, false);
  if (!screen) {
    return base::Fail(base::Errorf("could not capture window %d (%s), nor the screen at its place: %w",
                                   handle, reason, screen.error()));
  }
  screen->Note = "the window would not draw itself (" + reason +
                 "), so this is the screen at its place: windows on top of it show too";
  return screen;
}

}  // namespace vantrel::screenctl
