#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>

#include "base/context.h"
#include "base/format.h"
#include "base/syscall_error.h"
#include "cmd/daemon/service.h"

namespace vantrel::daemoncmd {

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr base::Duration kStopWait = std::chrono::minutes(2);
constexpr base::Duration kPoll = std::chrono::seconds(1);

// The error of a failed call: the bus's message when it gave one, else the errno.
base::Error busError(const sd_bus_error& err, int rc) {
  if (err.message != nullptr && *err.message != '\0') return base::NewError(err.message);
  return base::Errno(-rc);
}

base::Result<std::shared_ptr<sd_bus>> connect(const ServiceControl& control) {
  sd_bus* bus = nullptr;
  int rc = 0;
  if (control.bus.empty()) {
    rc = sd_bus_open_system(&bus);
  } else if ((rc = sd_bus_new(&bus)) >= 0) {
    if ((rc = sd_bus_set_address(bus, control.bus.c_str())) >= 0 &&
        (rc = sd_bus_set_bus_client(bus, 1)) >= 0) {
      rc = sd_bus_start(bus);
    }
  }
  if (rc < 0) {
    sd_bus_unref(bus);
    return base::Fail(base::Errno(-rc));
  }
  return std::shared_ptr<sd_bus>(bus, [](sd_bus* b) { sd_bus_flush_close_unref(b); });
}

std::string unitOf(const std::string& name) {
  return name.find('.') == std::string::npos ? name + ".service" : name;
}

// A manager method that takes the unit's name (and, for jobs, the mode) and returns one value.
base::Result<std::string> callManager(sd_bus* bus, const char* method, const std::string& unit,
                                      bool job) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int rc = job ? sd_bus_call_method(bus, kDestination, kManagerPath, kManager, method, &err,
                                          &reply, "ss", unit.c_str(), "replace")
                     : sd_bus_call_method(bus, kDestination, kManagerPath, kManager, method, &err,
                                          &reply, "s", unit.c_str());
  if (rc < 0) {
    base::Error out = busError(err, rc);
    sd_bus_error_free(&err);
    return base::Fail(out);
  }
  const char* value = nullptr;
  const char type = std::string_view(method) == "GetUnitFileState" ? 's' : 'o';
  const int read = sd_bus_message_read_basic(reply, type, &value);
  std::string out = read > 0 && value != nullptr ? value : "";
  sd_bus_message_unref(reply);
  if (read < 0) return base::Fail(base::Errno(-read));
  return out;
}

base::Result<std::string> activeState(const openedService& s) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  char* state = nullptr;
  const int rc = sd_bus_get_property_string(s.bus.get(), kDestination, s.path.c_str(), kUnit,
                                            "ActiveState", &err, &state);
  if (rc < 0) {
    base::Error out = busError(err, rc);
    sd_bus_error_free(&err);
    return base::Fail(out);
  }
  std::string out = state;
  std::free(state);
  return out;
}

bool stopped(const std::string& state) { return state == "inactive" || state == "failed"; }

}  // namespace

bool serviceEnabled(const std::string& name, const ServiceControl& control) {
  base::Result<std::shared_ptr<sd_bus>> bus = connect(control);
  if (!bus) return false;
  base::Result<std::string> state =
      callManager(bus->get(), "GetUnitFileState", unitOf(name), false);
  return state && *state != "disabled" && *state != "masked";
}

base::Error stopAndWait(const openedService& s) {
  base::Clock& clock = s.clock != nullptr ? *s.clock : base::RealClock();
  base::Result<std::string> job = callManager(s.bus.get(), "StopUnit", s.unit, true);
  if (!job) {
    base::Result<std::string> state = activeState(s);
    if (state && stopped(*state)) return {};
    return base::Errorf("cannot stop the service: %w", job.error());
  }
  const base::Time deadline = clock.Now() + kStopWait;
  base::Result<std::string> state = activeState(s);
  if (!state) return base::Errorf("cannot ask how the stop is going: %w", state.error());
  while (!stopped(*state)) {
    if (clock.Now() > deadline) {
      return base::Errorf("the service was still stopping after %s", kStopWait);
    }
    (void)clock.Sleep(base::Background(), kPoll);
    state = activeState(s);
    if (!state) return base::Errorf("cannot ask how the stop is going: %w", state.error());
  }
  return {};
}

base::Error restartService(const std::string& name, const ServiceControl& control) {
  base::Result<std::shared_ptr<sd_bus>> bus = connect(control);
  if (!bus) return base::Errorf("cannot reach the service manager: %w", bus.error());
  openedService s{*bus, name, unitOf(name), "", control.clock};
  base::Result<std::string> path = callManager(bus->get(), "LoadUnit", s.unit, false);
  if (!path) return base::Errorf("cannot open the %s service: %w", name, path.error());
  s.path = *path;
  if (base::Error err = stopAndWait(s)) return err;
  if (base::Result<std::string> job = callManager(bus->get(), "StartUnit", s.unit, true); !job) {
    return base::Errorf("cannot start the %s service: %w", name, job.error());
  }
  return {};
}

}  // namespace vantrel::daemoncmd
