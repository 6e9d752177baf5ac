// The session's lock state from logind: the LockedHint property of the session object, which
// screen lockers set while they hold the screen.
#include <errno.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/syscall_error.h"
#include "internal/rddesk/rddesk.h"

namespace vantrel::rddesk {

namespace {

// A lock-state read happens before every batch of injected input, so a logind that hangs must
// not hold input back for long.
constexpr uint64_t kCallTimeoutUsec = 3'000'000;

std::string Take(char* s) {
  std::string out = s ? s : "";
  free(s);
  return out;
}

// The session whose lock matters: the one the person sees, as near as logind can tell.
std::string FindSession() {
  char* s = nullptr;
  if (sd_uid_get_display(getuid(), &s) >= 0 && s) return Take(s);
  s = nullptr;
  if (sd_pid_get_session(0, &s) >= 0 && s) return Take(s);
  s = nullptr;
  if (sd_seat_get_active("seat0", &s, nullptr) >= 0 && s) return Take(s);
  return "";
}

class Logind {
 public:
  explicit Logind(LogindOptions options) : options_(std::move(options)) {}
  ~Logind() {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  base::Result<bool> Locked() {
    const std::string session = options_.session.empty() ? FindSession() : options_.session;
    // Without a logind session nothing can lock this desktop through logind.
    if (session.empty()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    base::Result<bool> first = Read(session);
    if (first) return first;
    // A connection that broke (the bus restarted) is dropped and one fresh one tried.
    Drop();
    return Read(session);
  }

 private:
  base::Error Connect() {
    if (bus_) return {};
    sd_bus* bus = nullptr;
    int rc;
    if (options_.bus_address.empty()) {
      rc = sd_bus_open_system(&bus);
    } else {
      rc = sd_bus_new(&bus);
      if (rc >= 0) rc = sd_bus_set_address(bus, options_.bus_address.c_str());
      if (rc >= 0) rc = sd_bus_set_bus_client(bus, 1);
      if (rc >= 0) rc = sd_bus_start(bus);
    }
    if (rc < 0) {
      if (bus) sd_bus_unref(bus);
      return base::Errorf("logind: connect to the bus: %w", base::Errno(-rc));
    }
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
    bus_ = bus;
    return {};
  }

  void Drop() {
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }

  base::Result<bool> Read(const std::string& session) {
    if (base::Error err = Connect()) return base::Fail(err);
    char* path = nullptr;
    int rc = sd_bus_path_encode("/org/freedesktop/login1/session", session.c_str(), &path);
    if (rc < 0)
      return base::Fail(base::Errorf("logind: session %q: %w", session, base::Errno(-rc)));
    const std::string object = Take(path);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int locked = 0;
    rc = sd_bus_get_property_trivial(bus_, "org.freedesktop.login1", object.c_str(),
                                     "org.freedesktop.login1.Session", "LockedHint", &error, 'b',
                                     &locked);
    if (rc < 0) {
      base::Error err =
          sd_bus_error_is_set(&error)
              ? base::Errorf("logind: LockedHint of session %q: %s", session,
                             std::string(error.message ? error.message : error.name))
              : base::Errorf("logind: LockedHint of session %q: %w", session, base::Errno(-rc));
      sd_bus_error_free(&error);
      return base::Fail(err);
    }
    return locked != 0;
  }

  const LogindOptions options_;
  std::mutex mu_;  // the bus connection is used by one caller at a time
  sd_bus* bus_ = nullptr;
};

}  // namespace

LockSource LogindLockSource(LogindOptions options) {
  auto logind = std::make_shared<Logind>(std::move(options));
  return [logind] { return logind->Locked(); };
}

}  // namespace vantrel::rddesk
