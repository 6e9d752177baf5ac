// Handing files to the desktop: opening with the default program (xdg-open), and showing an
// entry in the file manager (org.freedesktop.FileManager1 on the session bus, else the folder
// that holds it opened).
#include <errno.h>
#include <systemd/sd-bus.h>

#include "base/filepath.h"
#include "base/format.h"
#include "base/proc/proc.h"
#include "base/syscall_error.h"
#include "internal/localfs/localfs.h"
#include "internal/localfs/machine.h"

namespace vantrel::localfs {
namespace fp = base::filepath;

namespace {

// A file manager started by bus activation may take a moment to answer.
constexpr uint64_t kShowItemsTimeoutUsec = 10'000'000;

base::Error NotPassed(const std::string& path) {
  return base::Errorf("%s 를 못 넘겼다: %w", fp::Base(path), base::Errno(EINVAL));
}

// Starts xdg-open on the target; it outlives the call and is reaped in the background.
base::Error XdgOpen(const std::string& target) {
  base::Result<base::proc::Detached> child = base::proc::SpawnDetached({"xdg-open", target});
  if (!child) return child.error();
  return {};
}

// Asks the session's file manager to show the entry; false when no session bus or no file
// manager on it answers.
bool ShowItems(const std::string& abs) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_set_method_call_timeout(bus, kShowItemsTimeoutUsec);
  const std::string uri = "file://" + detail::EscapePath(abs);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int rc = sd_bus_call_method(bus, "org.freedesktop.FileManager1",
                                    "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                    "ShowItems", &error, &reply, "ass", 1, uri.c_str(), "");
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return rc >= 0;
}

}  // namespace

base::Error Open(const std::string& path) {
  if (detail::HasNul(path)) return NotPassed(path);
  return XdgOpen(path);
}

base::Error Reveal(const std::string& path) {
  if (detail::HasNul(path)) return NotPassed(path);
  base::Result<std::string> abs = fp::Abs(path);
  if (!abs) return abs.error();
  if (ShowItems(*abs)) return {};
  return XdgOpen(fp::Dir(*abs));
}

}  // namespace vantrel::localfs
