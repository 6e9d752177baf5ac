// Holding off idle sleep while a job runs: logind's Inhibit with "idle" in "block" mode. The
// inhibitor lasts while its descriptor is open, so the release closes it.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <memory>

#include "base/file.h"
#include "base/format.h"
#include "base/syscall_error.h"
#include "internal/gui/sess/log.h"
#include "internal/sesshost/jobs.h"

namespace vantrel::sesshost {

namespace {

// A logind that hangs must not hold the request up for long.
constexpr uint64_t kInhibitTimeoutUsec = 3'000'000;

base::Result<base::Fd> Inhibit(const std::string& address) {
  sd_bus* bus = nullptr;
  int rc;
  if (address.empty()) {
    rc = sd_bus_open_system(&bus);
  } else {
    rc = sd_bus_new(&bus);
    if (rc >= 0) rc = sd_bus_set_address(bus, address.c_str());
    if (rc >= 0) rc = sd_bus_set_bus_client(bus, 1);
    if (rc >= 0) rc = sd_bus_start(bus);
  }
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> owned(bus, sd_bus_flush_close_unref);
  if (rc < 0) return base::Fail(base::Errorf("connect to the system bus: %w", base::Errno(-rc)));
  sd_bus_set_method_call_timeout(bus, kInhibitTimeoutUsec);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                          "idle", "vantrel", "a job started from another device is running",
                          "block");
  if (rc < 0) {
    base::Error err =
        sd_bus_error_is_set(&error)
            ? base::Errorf("Inhibit: %s",
                           std::string(error.message != nullptr ? error.message : error.name))
            : base::Errorf("Inhibit: %w", base::Errno(-rc));
    sd_bus_error_free(&error);
    return base::Fail(err);
  }
  int fd = -1;
  rc = sd_bus_message_read(reply, "h", &fd);
  base::Fd held(rc >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1);
  sd_bus_message_unref(reply);
  if (!held.valid()) return base::Fail(base::Errorf("Inhibit: no descriptor in the answer"));
  return held;
}

}  // namespace

std::function<std::function<void()>()> LogindAwake(std::string bus_address) {
  return [address = std::move(bus_address)]() -> std::function<void()> {
    base::Result<base::Fd> fd = Inhibit(address);
    if (!fd) {
      sess::internal::Log("sesshost: could not hold off idle sleep: %v", fd.error());
      return [] {};
    }
    auto held = std::make_shared<base::Fd>(std::move(*fd));
    return [held] { held->Reset(); };
  };
}

}  // namespace vantrel::sesshost
