// Pictures of a 1920 x 1080 Xvfb screen per second, and the CPU each takes, beside `xwd -root`
// of the same screen in the same run. A window covers the screen with a picture that does not
// compress to nothing (gradients and noise), as a desktop's would not. Figures:
//   - the raw capture (shared memory, then RGBA);
//   - the capture shrunk to 1280 wide and encoded as PNG, and as JPEG at quality 80, which is
//     what the screen tools hand on to be sent (the ceiling of the method below);
//   - "sess.screen" captures at the default 1280 wide, as PNG and as JPEG, asked over the
//     session link of a session server host in this process: the method's Base64 and JSON and
//     the socket on top of the above;
//   - xwd -root written to a file (a process started per picture, as a person would run it).
// CPU is this process's for our captures and the children's for xwd; the X server's own share
// is in neither.
//
//   screen_bench [SECONDS per figure]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/proc/proc.h"
#include "internal/gui/sess/manager.h"
#include "internal/rddesk/rddesk.h"
#include "internal/rdinput/xvfb_testing.h"
#include "internal/screenctl/screenctl.h"
#include "internal/sesshost/host.h"
#include "internal/sessrpc/sessrpc.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace base = vantrel::base;
namespace rddesk = vantrel::rddesk;
namespace screenctl = vantrel::screenctl;

namespace {

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

double CpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

double CpuChildren() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

struct Figure {
  double fps = 0;
  double cpu_ms = 0;  // CPU per picture
  size_t bytes = 0;   // of the last picture
};

// Runs one picture after another for the given time.
Figure Measure(double seconds, const std::function<double()>& cpu,
               const std::function<size_t()>& one) {
  one();  // warm up: the shared image, the redirect, the child's first start
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = cpu();
  long n = 0;
  size_t bytes = 0;
  std::chrono::duration<double> took{};
  do {
    bytes = one();
    ++n;
    took = std::chrono::steady_clock::now() - start;
  } while (took.count() < seconds);
  return Figure{n / took.count(), (cpu() - cpu0) * 1000 / double(n), bytes};
}

void Print(const char* what, const Figure& f) {
  std::printf("  %-46s %8.1f pictures/s  %8.1f ms CPU each  %10zu bytes\n", what, f.fps, f.cpu_ms,
              f.bytes);
}

// An override-redirect window over the whole screen, painted with gradients and noise; it stays
// mapped while the Display is open.
Display* Paint(const std::string& display, int w, int h) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return nullptr;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = StructureNotifyMask;
  const ::Window win =
      XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, unsigned(w), unsigned(h), 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy, win);
  XEvent ev;
  do XWindowEvent(dpy, win, StructureNotifyMask, &ev);
  while (ev.type != MapNotify);
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)),
                             unsigned(DefaultDepth(dpy, DefaultScreen(dpy))), ZPixmap, 0, nullptr,
                             unsigned(w), unsigned(h), 32, 0);
  img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * size_t(h)));
  std::mt19937 noise(1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned r = unsigned(x * 255 / w), g = unsigned(y * 255 / h);
      // Text-like blocks of noise in places, flat colour elsewhere.
      const unsigned b = ((x / 64 + y / 48) % 3 == 0) ? noise() & 0xFF : 128;
      XPutPixel(img, x, y, (r << 16) | (g << 8) | b);
    }
  }
  const GC gc = XCreateGC(dpy, win, 0, nullptr);
  XPutImage(dpy, win, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
  XFreeGC(dpy, gc);
  XDestroyImage(img);
  XSync(dpy, False);
  return dpy;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  constexpr int kW = 1920, kH = 1080;
  vantrel::rdinput::rdinput_testing::Xvfb server(kW, kH);
  if (server.display().empty()) {
    std::fprintf(stderr, "screen_bench: %s\n", server.why().c_str());
    return 1;
  }
  Display* painter = Paint(server.display(), kW, kH);
  if (painter == nullptr) {
    std::fprintf(stderr, "screen_bench: cannot open %s\n", server.display().c_str());
    return 1;
  }
  rddesk::Desk desk([]() -> base::Result<bool> { return false; });
  screenctl::Screen screen(screenctl::Options{
      .display = server.display(), .desk = &desk, .clock = nullptr, .sender = nullptr});

  auto capture = [&]() -> screenctl::Shot {
    base::Result<screenctl::Shot> shot = screen.Capture(0);
    if (!shot) {
      std::fprintf(stderr, "screen_bench: %s\n", shot.error().Message().c_str());
      std::exit(1);
    }
    return std::move(*shot);
  };
  auto encoded = [&](bool png) {
    return [&, png]() -> size_t {
      screenctl::Shot shot = capture();
      auto [small, scale] = screenctl::Shrink(shot.Img, 1280);
      base::Result<std::string> data =
          png ? screenctl::EncodePNG(small) : screenctl::EncodeJPEG(small, 80);
      if (!data) {
        std::fprintf(stderr, "screen_bench: %s\n", data.error().Message().c_str());
        std::exit(1);
      }
      return data->size();
    };
  };

  char dir[] = "/tmp/screen-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;

  // The session server's methods act on $DISPLAY.
  setenv("DISPLAY", server.display().c_str(), 1);
  std::shared_ptr<vantrel::sesshost::Host> host =
      vantrel::sesshost::Host::NewWith(vantrel::sess::Manager::New());
  const std::string sock = std::string(dir) + "/sess.sock";
  auto link_server = vantrel::sessrpc::Serve(
      sock, [host](vantrel::sessrpc::PushFunc push) { return host->NewHandler(std::move(push)); });
  if (!link_server) {
    std::fprintf(stderr, "screen_bench: %s\n", link_server.error().Message().c_str());
    return 1;
  }
  auto link = vantrel::sessrpc::Dial(sock);
  if (!link) {
    std::fprintf(stderr, "screen_bench: %s\n", link.error().Message().c_str());
    return 1;
  }
  auto method = [&](const char* record) {
    return [&, record]() -> size_t {
      base::Result<std::string> got = (*link)->Call("sess.screen", {record});
      if (!got) {
        std::fprintf(stderr, "screen_bench: sess.screen: %s\n", got.error().Message().c_str());
        std::exit(1);
      }
      return got->size();
    };
  };
  const std::string out = std::string(dir) + "/root.xwd";
  const std::string display_env = "DISPLAY=" + server.display();
  auto xwd = [&]() -> size_t {
    base::proc::Options options;
    options.argv = {"xwd", "-root", "-silent", "-out", out};
    options.env = {display_env};
    base::proc::Outcome got = base::proc::Run(base::Background(), options);
    if (!got.Ok()) {
      std::fprintf(stderr, "screen_bench: xwd: %s\n", got.Failure().Message().c_str());
      std::exit(1);
    }
    FILE* f = std::fopen(out.c_str(), "rb");
    if (f == nullptr) return 0;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size_t(size);
  };

  std::printf("screen pictures of a %dx%d Xvfb, %.0f s per figure\n", kW, kH, seconds);
  Print("raw capture (RGBA)", Measure(seconds, CpuSelf, [&] { return capture().Img.pix.size(); }));
  Print("capture, shrunk to 1280, PNG", Measure(seconds, CpuSelf, encoded(true)));
  Print("capture, shrunk to 1280, JPEG quality 80", Measure(seconds, CpuSelf, encoded(false)));
  Print("\"sess.screen\" over the link, PNG at 1280",
        Measure(seconds, CpuSelf, method(R"({"op":"capture"})")));
  Print("\"sess.screen\" over the link, JPEG at 1280",
        Measure(seconds, CpuSelf, method(R"({"op":"capture","format":"jpeg"})")));
  Print("reference: xwd -root to a file", Measure(seconds, CpuChildren, xwd));
  link->reset();
  (void)(*link_server)->Close();
  std::remove(out.c_str());
  std::remove(sock.c_str());
  rmdir(dir);
  XCloseDisplay(painter);
  return 0;
}
