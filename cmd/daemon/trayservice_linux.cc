// The tray's view of the daemon's service: its state as systemd reports it, and its start, asked
// of systemd over its bus with interactive authorisation allowed, so that polkit asks the person
// for the password.
#include <systemd/sd-bus.h>

#include <memory>

#include "base/format.h"
#include "base/syscall_error.h"
#include "cmd/daemon/service.h"
#include "cmd/daemon/tray.h"
#include "internal/config/config.h"

namespace vantrel::daemoncmd {

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kSystemdUnit = "org.freedesktop.systemd1.Unit";

using Bus = std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)>;

Bus systemBus(const std::string& address) {
  sd_bus* b = nullptr;
  int r;
  if (address.empty()) {
    r = sd_bus_open_system(&b);
  } else {
    r = sd_bus_new(&b);
    if (r >= 0) r = sd_bus_set_address(b, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    if (r >= 0) r = sd_bus_start(b);
  }
  if (r < 0) {
    if (b) sd_bus_unref(b);
    return Bus(nullptr, sd_bus_flush_close_unref);
  }
  return Bus(b, sd_bus_flush_close_unref);
}

std::string unitName() { return std::string(kServiceName) + ".service"; }

std::string unitProperty(sd_bus* bus, const std::string& path, const char* name) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  const int r = sd_bus_get_property_string(bus, kSystemd, path.c_str(), kSystemdUnit, name, &err,
                                           &value);
  sd_bus_error_free(&err);
  if (r < 0) return "";
  std::string out = value;
  free(value);
  return out;
}

}  // namespace

uint32_t serviceState(const std::string& address) {
  Bus bus = systemBus(address);
  if (!bus) return 0;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus.get(), kSystemd, kSystemdPath, kSystemdManager, "LoadUnit", &err,
                             &reply, "s", unitName().c_str());
  sd_bus_error_free(&err);
  if (r < 0) return 0;
  const char* path = nullptr;
  r = sd_bus_message_read(reply, "o", &path);
  const std::string unit = r >= 0 && path ? path : "";
  sd_bus_message_unref(reply);
  if (unit.empty()) return 0;
  // A unit systemd has no file for is not installed.
  const std::string load = unitProperty(bus.get(), unit, "LoadState");
  if (load != "loaded") return 0;
  const std::string active = unitProperty(bus.get(), unit, "ActiveState");
  if (active == "inactive" || active == "failed") return 1;
  if (active == "activating") return 2;
  if (active == "deactivating") return 3;
  if (active == "active" || active == "reloading") return 4;
  return 0;
}

base::Error startService(const std::string& address) {
  Bus bus = systemBus(address);
  base::Error cause;
  if (!bus) {
    cause = base::NewError("the system bus cannot be reached");
  } else {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &m, kSystemd, kSystemdPath, kSystemdManager,
                                           "StartUnit");
    if (r >= 0) r = sd_bus_message_set_allow_interactive_authorization(m, 1);
    if (r >= 0) r = sd_bus_message_append(m, "ss", unitName().c_str(), "replace");
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // The person may take a while over the password.
    if (r >= 0) r = sd_bus_call(bus.get(), m, 120'000'000, &err, nullptr);
    if (r < 0) {
      cause = err.message != nullptr && *err.message != '\0' ? base::NewError(err.message)
                                                            : base::Errno(-r);
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(m);
  }
  if (cause) return base::Errorf("starting the %s service: %w", "Vantrel", cause);
  return {};
}

}  // namespace vantrel::daemoncmd
