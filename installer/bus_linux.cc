#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/syscall_error.h"
#include "installer/bus.h"

namespace vantrel::installer {

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kLogin = "org.freedesktop.login1";

// The error of a failed call: the bus's message when it gave one, else the errno.
base::Error busError(sd_bus_error* err, int rc) {
  base::Error out;
  if (sd_bus_error_has_name(err, "org.freedesktop.systemd1.NoSuchUnit")) {
    out = ErrNoSuchUnit;
  } else if (err->message != nullptr && *err->message != '\0') {
    out = base::NewError(err->message);
  } else {
    out = base::Errno(-rc);
  }
  sd_bus_error_free(err);
  return out;
}

// Frees a reply when it goes out of scope.
struct Reply {
  sd_bus_message* m = nullptr;
  ~Reply() { sd_bus_message_unref(m); }
};

}  // namespace

base::Result<std::shared_ptr<SystemBus>> SystemBus::Open() {
  sd_bus* bus = nullptr;
  const int rc = sd_bus_open_system(&bus);
  if (rc < 0) return base::Fail(base::Errorf("reach the system bus: %w", base::Errno(-rc)));
  return std::shared_ptr<SystemBus>(new SystemBus(bus));
}

SystemBus::~SystemBus() { sd_bus_flush_close_unref(bus_); }

base::Result<std::string> SystemBus::ActiveState(const std::string& unit) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  Reply reply;
  int rc = sd_bus_call_method(bus_, kSystemd, kManagerPath, kManager, "GetUnit", &err, &reply.m,
                              "s", unit.c_str());
  if (rc < 0) return base::Fail(busError(&err, rc));
  const char* path = nullptr;
  if ((rc = sd_bus_message_read_basic(reply.m, 'o', &path)) < 0) {
    return base::Fail(base::Errno(-rc));
  }
  char* state = nullptr;
  rc = sd_bus_get_property_string(bus_, kSystemd, path, kUnit, "ActiveState", &err, &state);
  if (rc < 0) return base::Fail(busError(&err, rc));
  std::string out = state;
  std::free(state);
  return out;
}

namespace {

base::Error job(sd_bus* bus, const char* method, const std::string& unit) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  Reply reply;
  const int rc = sd_bus_call_method(bus, kSystemd, kManagerPath, kManager, method, &err, &reply.m,
                                    "ss", unit.c_str(), "replace");
  if (rc < 0) return busError(&err, rc);
  return {};
}

}  // namespace

base::Error SystemBus::Stop(const std::string& unit) { return job(bus_, "StopUnit", unit); }
base::Error SystemBus::Start(const std::string& unit) { return job(bus_, "StartUnit", unit); }

base::Error SystemBus::Reload() {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  Reply reply;
  const int rc =
      sd_bus_call_method(bus_, kSystemd, kManagerPath, kManager, "Reload", &err, &reply.m, "");
  if (rc < 0) return busError(&err, rc);
  return {};
}

namespace {

// EnableUnitFiles and DisableUnitFiles: the unit, not only for this boot; an enable replaces
// links that point elsewhere.
base::Error unitFiles(sd_bus* bus, const char* method, const std::string& unit, bool enable) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  Reply reply;
  const char* units[] = {unit.c_str(), nullptr};
  sd_bus_message* call = nullptr;
  int rc = sd_bus_message_new_method_call(bus, &call, kSystemd, kManagerPath, kManager, method);
  if (rc >= 0) rc = sd_bus_message_append_strv(call, const_cast<char**>(units));
  if (rc >= 0)
    rc = enable ? sd_bus_message_append(call, "bb", 0, 1) : sd_bus_message_append(call, "b", 0);
  if (rc >= 0) rc = sd_bus_call(bus, call, 0, &err, &reply.m);
  sd_bus_message_unref(call);
  if (rc < 0) return busError(&err, rc);
  return {};
}

}  // namespace

base::Error SystemBus::Enable(const std::string& unit) {
  return unitFiles(bus_, "EnableUnitFiles", unit, true);
}

base::Error SystemBus::Disable(const std::string& unit) {
  return unitFiles(bus_, "DisableUnitFiles", unit, false);
}

base::Result<std::string> SystemBus::UnitFileState(const std::string& unit) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  Reply reply;
  int rc = sd_bus_call_method(bus_, kSystemd, kManagerPath, kManager, "GetUnitFileState", &err,
                              &reply.m, "s", unit.c_str());
  if (rc < 0) return base::Fail(busError(&err, rc));
  const char* state = nullptr;
  if ((rc = sd_bus_message_read_basic(reply.m, 's', &state)) < 0) {
    return base::Fail(base::Errno(-rc));
  }
  return std::string(state);
}

std::optional<uid_t> SystemBus::SeatUser() {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  Reply seat;
  if (sd_bus_call_method(bus_, kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "GetSeat", &err, &seat.m, "s", "seat0") < 0) {
    sd_bus_error_free(&err);
    return std::nullopt;
  }
  const char* seat_path = nullptr;
  if (sd_bus_message_read_basic(seat.m, 'o', &seat_path) < 0) return std::nullopt;
  Reply active;
  if (sd_bus_get_property(bus_, kLogin, seat_path, "org.freedesktop.login1.Seat", "ActiveSession",
                          &err, &active.m, "(so)") < 0) {
    sd_bus_error_free(&err);
    return std::nullopt;
  }
  const char* id = nullptr;
  const char* session_path = nullptr;
  if (sd_bus_message_read(active.m, "(so)", &id, &session_path) < 0 || id == nullptr ||
      *id == '\0') {
    return std::nullopt;
  }
  Reply user;
  if (sd_bus_get_property(bus_, kLogin, session_path, "org.freedesktop.login1.Session", "User",
                          &err, &user.m, "(uo)") < 0) {
    sd_bus_error_free(&err);
    return std::nullopt;
  }
  uint32_t uid = 0;
  const char* user_path = nullptr;
  if (sd_bus_message_read(user.m, "(uo)", &uid, &user_path) < 0) return std::nullopt;
  return static_cast<uid_t>(uid);
}

}  // namespace vantrel::installer
