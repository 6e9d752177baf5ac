#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"
#include "internal/rdcap/pipeline.h"
#include "internal/rdcap/x11.h"
#include "internal/rddesk/rddesk.h"
#include "internal/rdinput/xerrors.h"

// Xlib's macros (Bool, Status, None) collide with other headers' names, so it comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
// clang-format on
// Xlib's names that would hide ours.
#undef CursorShape
#undef min
#undef max

namespace vantrel::rdcap {

namespace {

using internal::Acquired;
using internal::Picture;

// The bars' colour where the view leaves part of the output uncovered.
constexpr uint8_t kBarR = 35, kBarG = 32, kBarB = 25;

// One connection to the X server with what the capture set up on it. Made and used on the
// capture thread only.
class Connection final : public rdinput::xerrors::Sink {
 public:
  ~Connection() override { Close(); }

  // The steps of a connection, each recorded under its name in rc; false at the first failure.
  bool Open(RunCtx& rc, const std::string& name, base::Clock& clock) {
    clock_ = &clock;
    rdinput::xerrors::Install();
    const char* n = name.empty() ? nullptr : name.c_str();
    shown_ = XDisplayName(n);
    dpy_ = XOpenDisplay(n);
    if (!rc.Ok(dpy_ != nullptr, "XOpenDisplay",
               base::Sprintf("cannot open the X display %q", shown_))) {
      return false;
    }
    rdinput::xerrors::Register(dpy_, this);
    root_ = DefaultRootWindow(dpy_);
    XWindowAttributes attrs;
    if (!rc.Ok(XGetWindowAttributes(dpy_, root_, &attrs) != 0, "XGetWindowAttributes")) {
      return false;
    }
    w_ = attrs.width;
    h_ = attrs.height;
    if (!rc.Ok(attrs.depth == 24 || attrs.depth == 32, "XShmCreateImage",
               base::Sprintf("the screen's depth is %d, not 24 or 32", attrs.depth))) {
      return false;
    }
    if (!rc.Ok(XShmQueryExtension(dpy_) != 0, "XShmQueryExtension",
               "the X server has no shared memory (MIT-SHM)")) {
      return false;
    }
    image_ = XShmCreateImage(dpy_, attrs.visual, unsigned(attrs.depth), ZPixmap, nullptr, &shm_,
                             unsigned(w_), unsigned(h_));
    if (!rc.Ok(image_ != nullptr, "XShmCreateImage")) return false;
    shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * size_t(h_),
                        IPC_CREAT | 0600);
    if (!rc.Ok(shm_.shmid >= 0, "shmget", strerror(errno))) return false;
    void* addr = shmat(shm_.shmid, nullptr, 0);
    // Gone from the system once both sides let go of it, whatever happens to this process.
    const int saved = errno;
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      return rc.Ok(false, "shmat", strerror(saved));
    }
    shm_.shmaddr = static_cast<char*>(addr);
    image_->data = shm_.shmaddr;
    shm_.readOnly = False;
    errors_.clear();
    const bool attached = XShmAttach(dpy_, &shm_) != 0;
    XSync(dpy_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!rc.Ok(attached && errors_.empty() && !lost_, "XShmAttach", FirstError())) return false;
    attached_ = true;
    // Damage tells whether anything was drawn since the last image; without it every tick
    // takes one.
    int ev = 0, err = 0;
    if (XDamageQueryExtension(dpy_, &ev, &err)) {
      damage_event_ = ev + XDamageNotify;
      damage_ = XDamageCreate(dpy_, root_, XDamageReportNonEmpty);
    }
    if (XFixesQueryExtension(dpy_, &ev, &err)) {
      cursor_event_ = ev + XFixesCursorNotify;
      XFixesSelectCursorInput(dpy_, root_, XFixesDisplayCursorNotifyMask);
    }
    if (XRRQueryExtension(dpy_, &ev, &err)) {
      randr_event_ = ev + RRScreenChangeNotify;
      XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask);
    }
    // The root's own size changes as well, for a server without RandR.
    XSelectInput(dpy_, root_, StructureNotifyMask);
    SuspendScreenSaver(dpy_);
    XSync(dpy_, False);
    if (!rc.Ok(!lost_, "XOpenDisplay", "the X server closed the connection")) return false;
    errors_.clear();
    return true;
  }

  int w() const { return w_; }
  int h() const { return h_; }
  bool lost() const { return lost_; }
  Display* dpy() const { return dpy_; }

  Picture Image() const {
    return Picture{reinterpret_cast<const uint8_t*>(image_->data), image_->bytes_per_line, w_, h_};
  }
  // A copy of the image that outlives the connection.
  void CopyImage(std::vector<uint8_t>& to) const {
    if (image_ == nullptr || image_->data == nullptr) return;
    to.assign(image_->data, image_->data + size_t(image_->bytes_per_line) * size_t(h_));
  }
  int stride() const { return image_ ? image_->bytes_per_line : 0; }

  bool Asleep() {
    XScreenSaverInfo info{};
    int ev = 0, err = 0;
    if (lost_ || !XScreenSaverQueryExtension(dpy_, &ev, &err)) return false;
    return XScreenSaverQueryInfo(dpy_, root_, &info) != 0 && info.state == ScreenSaverOn;
  }

  Acquired Acquire(RunCtx& rc, bool fresh, const std::function<void(const Cursor&)>& cursor) {
    Acquired a;
    if (Gone()) {
      a.kind = Acquired::kLost;
      return a;
    }
    bool cursor_changed = false;
    int nw = w_, nh = h_;
    while (!lost_ && XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (damage_ && e.type == damage_event_) {
        damaged_ = true;
      } else if (cursor_event_ && e.type == cursor_event_) {
        cursor_changed = true;
      } else if (randr_event_ && e.type == randr_event_) {
        XRRUpdateConfiguration(&e);
        const auto* rr = reinterpret_cast<const XRRScreenChangeNotifyEvent*>(&e);
        const bool turned = rr->rotation & (RR_Rotate_90 | RR_Rotate_270);
        nw = turned ? rr->height : rr->width;
        nh = turned ? rr->width : rr->height;
      } else if (e.type == ConfigureNotify && e.xconfigure.window == root_) {
        nw = e.xconfigure.width;
        nh = e.xconfigure.height;
      }
    }
    if (lost_) {
      a.kind = Acquired::kLost;
      return a;
    }
    if (nw != w_ || nh != h_) {
      a.kind = Acquired::kResized;
      a.w = nw;
      a.h = nh;
      return a;
    }
    if (cursor && (cursor_changed || !cursor_seen_)) Pointer(cursor);
    if (!fresh && have_image_ && (damage_ == 0 || !damaged_)) return a;
    if (damage_) XDamageSubtract(dpy_, damage_, X11None, X11None);
    damaged_ = false;
    errors_.clear();
    a.at = clock_->Now();
    const bool got = XShmGetImage(dpy_, root_, image_, 0, 0, AllPlanes) != 0;
    if (lost_ || Gone()) {
      a.kind = Acquired::kLost;
      return a;
    }
    if (!rc.Ok(got && errors_.empty(), "XShmGetImage", FirstError())) return a;
    have_image_ = true;
    a.kind = Acquired::kNew;
    return a;
  }

  void WakeUp() {
    if (!lost_) WakeDisplay(dpy_);
  }

  void Close() {
    if (dpy_ == nullptr) return;
    if (lost_ || Gone()) {
      // Marked as Xlib marks a connection it lost, so that closing it sends nothing.
      dpy_->flags = dpy_->flags | XlibDisplayIOError;
    } else {
      if (attached_) XShmDetach(dpy_, &shm_);
      if (damage_) XDamageDestroy(dpy_, damage_);
      XSync(dpy_, False);
    }
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    rdinput::xerrors::Unregister(dpy_);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
    if (shm_.shmaddr != nullptr) shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
  }

  void OnXError(unsigned long, int, int, const std::string& text) override {
    errors_.push_back(text);
  }
  void OnXLost() override { lost_ = true; }

 private:
  static constexpr unsigned long X11None = 0;

  std::string FirstError() const {
    if (lost_) return "the X server closed the connection";
    return errors_.empty() ? std::string() : errors_.front();
  }

  // Whether the server closed the connection: found here, before Xlib meets it in a call.
  bool Gone() {
    if (lost_) return true;
    pollfd p{.fd = ConnectionNumber(dpy_), .events = POLLRDHUP, .revents = 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) lost_ = true;
    return lost_;
  }

  // The pointer's image when it is not the one reported last.
  void Pointer(const std::function<void(const Cursor&)>& cursor) {
    XFixesCursorImage* img = cursor_event_ ? XFixesGetCursorImage(dpy_) : nullptr;
    cursor_seen_ = true;
    if (img == nullptr) return;
    if (img->cursor_serial == last_serial_ && last_vis_ != -1) {
      XFree(img);
      return;
    }
    last_serial_ = img->cursor_serial;
    Cursor c;
    c.X = img->x;
    c.Y = img->y;
    CursorShape s;
    s.Type = CursorColor;
    s.Width = img->width;
    s.Height = img->height;
    s.Pitch = img->width * 4;
    s.HotX = img->xhot;
    s.HotY = img->yhot;
    s.Data.resize(size_t(s.Pitch) * size_t(s.Height));
    bool any = false;
    // XFixes gives premultiplied ARGB in a long a pixel; the shape is straight BGRA.
    for (size_t i = 0; i < size_t(img->width) * size_t(img->height); ++i) {
      const auto px = uint32_t(img->pixels[i]);
      const uint32_t al = px >> 24;
      uint32_t r = (px >> 16) & 255, g = (px >> 8) & 255, b = px & 255;
      if (al != 0 && al != 255) {
        r = std::min(255u, r * 255 / al);
        g = std::min(255u, g * 255 / al);
        b = std::min(255u, b * 255 / al);
      }
      any = any || al != 0;
      s.Data[4 * i] = uint8_t(b);
      s.Data[4 * i + 1] = uint8_t(g);
      s.Data[4 * i + 2] = uint8_t(r);
      s.Data[4 * i + 3] = uint8_t(al);
    }
    XFree(img);
    // A pointer hidden by a blank image is not visible.
    c.Visible = any;
    last_vis_ = any ? 1 : 0;
    c.Shape = std::move(s);
    cursor(c);
  }

  base::Clock* clock_ = nullptr;
  std::string shown_;
  Display* dpy_ = nullptr;
  XID root_ = 0;
  int w_ = 0, h_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  bool have_image_ = false;
  bool lost_ = false;
  std::vector<std::string> errors_;
  unsigned long damage_ = 0;
  int damage_event_ = 0, cursor_event_ = 0, randr_event_ = 0;
  bool damaged_ = false;
  bool cursor_seen_ = false;
  unsigned long last_serial_ = 0;
  int last_vis_ = -1;
};

class X11Desktop final : public internal::Desktop {
 public:
  X11Desktop(RunCtx& rc, std::string name, base::Clock& clock)
      : rc_(rc), name_(std::move(name)), clock_(clock) {}

  // The first connection; false when it failed (the error is in rc).
  bool Open() {
    auto c = std::make_unique<Connection>();
    const bool ok = c->Open(rc_, name_, clock_);
    Connection* raw = c.release();
    rc_.Keep(raw, [raw] { delete raw; });
    if (!ok) return false;
    conn_ = raw;
    return true;
  }
  Connection* conn() const { return conn_; }

  bool Present() const override { return conn_ != nullptr; }
  Acquired Acquire(bool fresh, const std::function<void(const Cursor&)>& cursor) override {
    return conn_->Acquire(rc_, fresh, cursor);
  }
  Picture Image() const override {
    if (conn_ != nullptr) return conn_->Image();
    return Picture{last_.data(), last_stride_, last_w_, last_h_};
  }
  void Drop() override {
    if (conn_ == nullptr) return;
    // The last image stays for views shown while the desktop is away.
    conn_->CopyImage(last_);
    last_stride_ = conn_->stride();
    last_w_ = conn_->w();
    last_h_ = conn_->h();
    rc_.Drop(conn_);
    conn_ = nullptr;
  }
  base::Result<std::pair<int, int>> Reopen() override {
    // A connection's failures do not end the run here: its own context takes them.
    RunCtx trial;
    auto c = std::make_unique<Connection>();
    if (!c->Open(trial, name_, clock_)) {
      // The loop names the step; the reason is what failed in it.
      std::string why = trial.err().Message();
      for (std::string_view lead : {"rdcap: ", "XOpenDisplay failed: "}) {
        if (why.starts_with(lead)) why.erase(0, lead.size());
      }
      return base::Fail(base::NewError(why));
    }
    conn_ = c.release();
    Connection* raw = conn_;
    rc_.Keep(raw, [raw] { delete raw; });
    return std::pair{conn_->w(), conn_->h()};
  }
  bool Asleep() override { return conn_ != nullptr && conn_->Asleep(); }
  void Wake() override {
    if (conn_ != nullptr) conn_->WakeUp();
  }

 private:
  RunCtx& rc_;
  const std::string name_;
  base::Clock& clock_;
  Connection* conn_ = nullptr;  // kept by rc_
  std::vector<uint8_t> last_;
  int last_stride_ = 0, last_w_ = 0, last_h_ = 0;
};

// Short waits sleep on this thread; longer ones also end with ctx.
void Wait(const base::Context& ctx, base::Duration d) {
  if (d <= base::Duration(0)) return;
  if (d > std::chrono::milliseconds(2)) {
    (void)base::RealClock().Sleep(ctx, d);
    return;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  timespec ts{.tv_sec = time_t(ns / 1'000'000'000), .tv_nsec = long(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

}  // namespace

std::pair<Stats, base::Error> X11Screen::Run(const base::Context& ctx, const Options& given,
                                             const FrameFunc& on_frame) {
  auto lock = TryScreenCapture();
  if (!lock) return {Stats{}, ErrBusy};
  const std::function<void()> awake = KeepAwake();
  Options o = given;
  if (o.FPS <= 0) o.FPS = kDefaultFPS;
  if (o.Kbps <= 0) o.Kbps = kDefaultKbps;
  base::Clock& clock = base::RealClock();
  Stats st;
  base::Error err;
  {
    RunCtx rc;
    auto [desktop, attach_err] = rddesk::Attach();
    if (!attach_err) st.Desktop = desktop;
    X11Desktop desk(rc, display_, clock);
    if (desk.Open()) {
      // A display asleep is woken once and given a moment; a blank screen is captured all the
      // same when it does not wake.
      if (desk.Asleep()) {
        st.Woke = 1;
        desk.Wake();
        const base::Time first = clock.Now();
        while (desk.Asleep() && clock.Since(first) < internal::kWakeLimit && !ctx.Done().Raised()) {
          Wait(ctx, std::chrono::milliseconds(100));
        }
      }
      st.Width = desk.conn()->w();
      st.Height = desk.conn()->h();
      auto [ow, oh] = Fit(st.Width, st.Height, o.BoxW, o.BoxH);
      st.OutW = ow;
      st.OutH = oh;
      if (o.OnSize) o.OnSize(st.Width, st.Height, ow, oh);
    }
    internal::Converter conv(rc, st.Width, st.Height, st.OutW, st.OutH);
    auto enc = internal::NewX264(rc, st.OutW, st.OutH, {o.FPS, o.Kbps}, st);
    if (!rc.failed()) {
      conv.SetBackground(kBarR, kBarG, kBarB);
      internal::FrameLoop loop({clock, rc, desk, conv, *enc, [] { return rddesk::Attach(); }}, o,
                               on_frame, st);
      loop.Begin();
      while (!rc.failed() && !ctx.Done().Raised()) Wait(ctx, loop.Turn());
      loop.End();
    }
    err = rc.err();
    enc.reset();
    rc.ReleaseAll();
  }
  awake();
  return {st, err};
}

}  // namespace vantrel::rdcap
