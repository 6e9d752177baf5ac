// Keeping the machine awake through logind's idle inhibitor and the X screen saver's suspension,
// and waking the display through XTest.
#include <systemd/sd-bus.h>
#include <fcntl.h>
#include <unistd.h>

#include "internal/rdcap/media.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
// clang-format on

namespace vantrel::rdcap {

namespace {

constexpr char kWhy[] = "vantrel remote desktop: someone is viewing this screen";

// The inhibitor's file descriptor, or -1: logind holds the inhibitor while it is open.
int InhibitIdle() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  // An answer comes at once from logind or from the bus (no such service); the bound only
  // covers a bus that does not answer at all.
  (void)sd_bus_set_method_call_timeout(bus, 2'000'000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int fd = -1;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                         "idle", "vantrel", kWhy, "block") >= 0) {
    int got = -1;
    if (sd_bus_message_read(reply, "h", &got) >= 0 && got >= 0) fd = fcntl(got, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return fd;
}

}  // namespace

std::function<void()> KeepAwake() {
  const int fd = InhibitIdle();
  return [fd] {
    if (fd >= 0) close(fd);
  };
}

void SuspendScreenSaver(_XDisplay* display) {
  XScreenSaverSuspend(display, True);
  XFlush(display);
}

void WakeDisplay(_XDisplay* display) {
  if (display == nullptr) return;
  XTestFakeRelativeMotionEvent(display, 0, 0, CurrentTime);
  XFlush(display);
}

}  // namespace vantrel::rdcap
