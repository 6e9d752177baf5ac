// Input events per second through the injector into an Xvfb of its own, beside a bare XTest loop
// on the same server in the same run. A client window takes every event the server makes, as a
// desktop's windows would. Each figure is the best of a few runs.
//
//   rdinput_bench [EVENTS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/rddesk/rddesk.h"
#include "internal/rdinput/rdinput.h"
#include "internal/rdinput/xvfb_testing.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace rdinput = vantrel::rdinput;
namespace rddesk = vantrel::rddesk;
namespace base = vantrel::base;

namespace {

constexpr int kRuns = 3;

// A window over the screen with the focus, whose events a thread of its own reads and drops.
class Sink {
 public:
  explicit Sink(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, DisplayWidth(dpy_, 0),
                         DisplayHeight(dpy_, 0), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    XEvent ev;
    do XWindowEvent(dpy_, win_, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    reader_ = std::thread([this] {
      XEvent e;
      while (true) {
        XNextEvent(dpy_, &e);
        if (e.type == ClientMessage) return;
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (e.type == KeyPress) {
          KeySym sym;
          char text[8];
          XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
        }
        events_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~Sink() {
    // Ends the reader with a message of our own, sent on a second connection.
    Display* other = XOpenDisplay(DisplayString(dpy_));
    XEvent stop{};
    stop.xclient.type = ClientMessage;
    stop.xclient.window = win_;
    stop.xclient.format = 32;
    XSendEvent(other, win_, False, 0, &stop);
    XCloseDisplay(other);
    reader_.join();
    XCloseDisplay(dpy_);
  }

 private:
  Display* dpy_;
  Window win_;
  std::thread reader_;
  std::atomic<long> events_{0};
};

double BestRate(long events, const std::function<void()>& run) {
  run();  // warm up
  double best = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, events / took.count());
  }
  return best;
}

void Print(const char* what, double rate, double records_per_event = 1) {
  std::printf("  %-44s %12.0f events/s  %12.0f records/s\n", what, rate, rate * records_per_event);
}

}  // namespace

int main(int argc, char** argv) {
  const long events = argc > 1 ? std::atol(argv[1]) : 20000;
  rdinput::rdinput_testing::Xvfb server(1920, 1080);
  if (server.display().empty()) {
    std::fprintf(stderr, "rdinput_bench: %s\n", server.why().c_str());
    return 1;
  }
  Sink sink(server.display());
  rddesk::Desk desk([]() -> base::Result<bool> { return false; });
  rdinput::Injector injector(desk, rdinput::NewXTestSender(server.display()));

  auto apply_in = [&](int per_batch, const std::function<rdinput::Event(long)>& make) {
    return [&, per_batch, make] {
      rdinput::Batch batch;
      for (long i = 0; i < events;) {
        batch.Ev.clear();
        for (int j = 0; j < per_batch && i < events; ++j, ++i) batch.Ev.push_back(make(i));
        auto [result, err] = injector.Apply(batch);
        if (err) {
          std::fprintf(stderr, "rdinput_bench: %s\n", err.Message().c_str());
          std::exit(1);
        }
      }
    };
  };
  auto move = [](long i) {
    return rdinput::Event{.T = "m", .X = (i * 7919) % 65536, .Y = (i * 104729) % 65536};
  };
  auto key = [](long i) {
    return rdinput::Event{
        .T = "k", .D = i % 2 == 0, .C = std::string("Key") + char('A' + (i / 2) % 26)};
  };
  auto wheel = [](long i) { return rdinput::Event{.T = "w", .DY = i % 2 ? 120 : -120}; };
  auto ascii = [](long) { return rdinput::Event{.T = "u", .S = "the quick brown fox."}; };
  auto hangul = [](int distinct) {
    return [distinct](long i) {
      std::string s;
      for (int j = 0; j < 4; ++j) {
        const char32_t c = 0xAC00 + (i * 4 + j) % distinct;
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
      }
      return rdinput::Event{.T = "u", .S = s};
    };
  };

  // The reference: XTest requests written straight to the server, one round trip per 100.
  Display* bare = XOpenDisplay(server.display().c_str());
  auto bare_moves = [&](int per_sync) {
    return [&, per_sync] {
      for (long i = 0; i < events; ++i) {
        XTestFakeMotionEvent(bare, 0, int(i * 7919 % 1920), int(i * 104729 % 1080), CurrentTime);
        if ((i + 1) % per_sync == 0) XSync(bare, False);
      }
      XSync(bare, False);
    };
  };

  std::printf("rdinput_bench: %ld events a run into Xvfb %s (1920x1080)\n", events,
              server.display().c_str());
  std::printf("reference, bare XTest on the same server:\n");
  Print("motion, one round trip per event", BestRate(events, bare_moves(1)));
  Print("motion, one round trip per 100 events", BestRate(events, bare_moves(100)));
  std::printf("injector (plan, attach, send, one round trip per batch):\n");
  Print("moves, 1 per batch", BestRate(events, apply_in(1, move)));
  Print("moves, 100 per batch", BestRate(events, apply_in(100, move)));
  Print("key presses and releases, 100 per batch", BestRate(events, apply_in(100, key)));
  Print("wheel notches, 100 per batch", BestRate(events, apply_in(100, wheel)));
  const long text_events = events / 20;
  std::printf("text events (%ld a run):\n", text_events);
  auto text_rate = [&](long count, int per_batch, const std::function<rdinput::Event(long)>& make) {
    return BestRate(count, [&, count, per_batch, make] {
      rdinput::Batch batch;
      for (long i = 0; i < count; i += per_batch) {
        batch.Ev.clear();
        for (int j = 0; j < per_batch; ++j) batch.Ev.push_back(make(i + j));
        (void)injector.Apply(batch);
      }
    });
  };
  Print("20 ASCII characters on the keyboard, 10 per batch", text_rate(text_events, 10, ascii), 40);
  Print("4 Hangul syllables (8 in turn), 10 per batch", text_rate(text_events, 10, hangul(8)), 8);
  // More different characters than the keyboard has spare keys: a spare key takes a new
  // character only 100 ms after it was pressed, so that clients read the old one right.
  Print("4 Hangul syllables (400 in turn), 10 per batch", text_rate(50, 10, hangul(400)), 8);
  XCloseDisplay(bare);
  return 0;
}
