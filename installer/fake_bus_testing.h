// A system bus of the test's own: dbus-daemon from a configuration in a temporary folder, and on
// it a stand-in service manager (org.freedesktop.systemd1: the unit's jobs, its file state and
// reloads, each call recorded) and a stand-in session manager (org.freedesktop.login1: seat0's
// active session and its user). Nothing here reaches the machine's own bus or systemd.
#pragma once

#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/proc.h"

namespace vantrel::installer::testing {

// dbus-daemon on a socket in `dir`, as a system bus that lets everyone own and call anything.
class Bus {
 public:
  explicit Bus(const std::string& dir) : socket_(dir + "/system_bus_socket") {
    const std::string conf = dir + "/bus.conf";
    std::ofstream(conf)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
           "Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>system</type>\n"
           "  <listen>unix:path="
        << socket_
        << "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
    auto d = base::proc::SpawnDetached(
        {"dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"});
    if (!d) return;
    daemon_.emplace(std::move(*d));
    // The socket's file is there a moment before the bus listens on it: up once a client gets in.
    for (int i = 0; i < 500 && !up_; ++i) {
      sd_bus* probe = nullptr;
      up_ = sd_bus_new(&probe) >= 0 && sd_bus_set_address(probe, Address().c_str()) >= 0 &&
            sd_bus_set_bus_client(probe, 1) >= 0 && sd_bus_start(probe) >= 0;
      sd_bus_flush_close_unref(probe);
      if (!up_) usleep(10000);
    }
  }
  ~Bus() {
    if (daemon_) {
      kill(daemon_->Pid(), SIGTERM);
      (void)daemon_->Wait();
    }
  }
  bool Up() const { return up_; }
  std::string Address() const { return "unix:path=" + socket_; }

 private:
  std::string socket_;
  std::optional<base::proc::Detached> daemon_;
  bool up_ = false;
};

// One connection serving its objects from a thread; the test reads the recorded state under mu.
class Served {
 public:
  Served() = default;
  Served(const Served&) = delete;
  ~Served() { Stop(); }
  bool Connect(const std::string& address) {
    return sd_bus_new(&bus_) >= 0 && sd_bus_set_address(bus_, address.c_str()) >= 0 &&
           sd_bus_set_bus_client(bus_, 1) >= 0 && sd_bus_start(bus_) >= 0;
  }
  bool Serve(const char* name) {
    if (sd_bus_request_name(bus_, name, 0) < 0) return false;
    thread_ = std::thread([this] {
      while (!done_) {
        int r;
        {
          std::lock_guard lk(mu);
          r = sd_bus_process(bus_, nullptr);
        }
        if (r < 0) return;
        if (r == 0) sd_bus_wait(bus_, 20000);
      }
    });
    return true;
  }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  sd_bus* bus() { return bus_; }
  std::mutex mu;

 private:
  sd_bus* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> done_{false};
};

// The service manager as far as the installer asks it.
class FakeSystemd {
 public:
  struct Unit {
    std::string active = "inactive";
    std::string file_state = "disabled";
  };

  // The serving thread ends before the state it serves goes.
  ~FakeSystemd() { served_.Stop(); }

  bool Start(const std::string& address) {
    if (!served_.Connect(address)) return false;
    if (sd_bus_add_object_vtable(served_.bus(), nullptr, "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", kManager, this) < 0 ||
        sd_bus_add_fallback_vtable(served_.bus(), nullptr, "/org/freedesktop/systemd1/unit",
                                   "org.freedesktop.systemd1.Unit", kUnit, findUnit, this) < 0) {
      return false;
    }
    return served_.Serve("org.freedesktop.systemd1");
  }

  // The calls so far, as "Method unit".
  std::vector<std::string> Calls() {
    std::lock_guard lk(served_.mu);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lk(served_.mu);
    calls_.clear();
  }
  std::optional<Unit> Get(const std::string& name) {
    std::lock_guard lk(served_.mu);
    auto it = units_.find(name);
    if (it == units_.end()) return std::nullopt;
    return it->second;
  }
  void Set(const std::string& name, Unit u) {
    std::lock_guard lk(served_.mu);
    units_[name] = u;
  }
  // What a start leaves the unit in ("active", or "failed" for a daemon that does not come up).
  void StartEndsIn(std::string state) {
    std::lock_guard lk(served_.mu);
    start_ends_in_ = std::move(state);
  }
  // What a stop leaves it in ("inactive", or "deactivating" for one that never ends).
  void StopEndsIn(std::string state) {
    std::lock_guard lk(served_.mu);
    stop_ends_in_ = std::move(state);
  }

 private:
  static FakeSystemd* of(void* p) { return static_cast<FakeSystemd*>(p); }
  static std::string pathOf(const std::string& unit) {
    char* path = nullptr;
    sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &path);
    std::string out = path;
    free(path);
    return out;
  }
  Unit* find(const char* name, sd_bus_error* err) {
    auto it = units_.find(name);
    if (it != units_.end()) return &it->second;
    sd_bus_error_setf(err, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not loaded.", name);
    return nullptr;
  }
  static int getUnit(sd_bus_message* m, void* self, sd_bus_error* err) {
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    if (of(self)->find(name, err) == nullptr) return -ENOENT;
    return sd_bus_reply_method_return(m, "o", pathOf(name).c_str());
  }
  static int fileState(sd_bus_message* m, void* self, sd_bus_error* err) {
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    of(self)->calls_.push_back(std::string("GetUnitFileState ") + name);
    Unit* u = of(self)->find(name, err);
    if (u == nullptr) return -ENOENT;
    return sd_bus_reply_method_return(m, "s", u->file_state.c_str());
  }
  static int job(sd_bus_message* m, void* self, sd_bus_error* err, bool start) {
    const char* name = nullptr;
    const char* mode = nullptr;
    sd_bus_message_read(m, "ss", &name, &mode);
    of(self)->calls_.push_back(std::string(start ? "StartUnit " : "StopUnit ") + name);
    Unit* u = of(self)->find(name, err);
    if (u == nullptr) return -ENOENT;
    u->active = start ? of(self)->start_ends_in_ : of(self)->stop_ends_in_;
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
  }
  static int startUnit(sd_bus_message* m, void* self, sd_bus_error* err) {
    return job(m, self, err, true);
  }
  static int stopUnit(sd_bus_message* m, void* self, sd_bus_error* err) {
    return job(m, self, err, false);
  }
  static int reload(sd_bus_message* m, void* self, sd_bus_error*) {
    of(self)->calls_.push_back("Reload");
    return sd_bus_reply_method_return(m, "");
  }
  static int unitFiles(sd_bus_message* m, void* self, bool enable) {
    char** names = nullptr;
    sd_bus_message_read_strv(m, &names);
    int runtime = 0, force = 0;
    if (enable) {
      sd_bus_message_read(m, "bb", &runtime, &force);
    } else {
      sd_bus_message_read(m, "b", &runtime);
    }
    for (char** n = names; n != nullptr && *n != nullptr; ++n) {
      of(self)->calls_.push_back(std::string(enable ? "EnableUnitFiles " : "DisableUnitFiles ") +
                                 *n + (runtime ? " runtime" : ""));
      Unit& u = of(self)->units_[*n];
      u.file_state = enable ? "enabled" : "disabled";
      free(*n);
    }
    free(names);
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    if (enable) sd_bus_message_append(reply, "b", 1);
    sd_bus_message_append(reply, "a(sss)", 0);
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int enable(sd_bus_message* m, void* self, sd_bus_error*) {
    return unitFiles(m, self, true);
  }
  static int disable(sd_bus_message* m, void* self, sd_bus_error*) {
    return unitFiles(m, self, false);
  }
  static int findUnit(sd_bus*, const char* path, const char*, void* self, void** found,
                      sd_bus_error*) {
    char* name = nullptr;
    if (sd_bus_path_decode(path, "/org/freedesktop/systemd1/unit", &name) <= 0) return 0;
    auto it = of(self)->units_.find(name);
    free(name);
    if (it == of(self)->units_.end()) return 0;
    *found = &it->second;
    return 1;
  }
  static int activeState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                         void* unit, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<Unit*>(unit)->active.c_str());
  }

  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetUnit", "s", "o", getUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetUnitFileState", "s", "s", fileState, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("StartUnit", "ss", "o", startUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("StopUnit", "ss", "o", stopUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Reload", "", "", reload, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", enable, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", disable, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kUnit[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("ActiveState", "s", activeState, 0, 0),
      SD_BUS_VTABLE_END,
  };

  Served served_;
  std::map<std::string, Unit> units_;  // guarded by served_.mu
  std::vector<std::string> calls_;     // guarded by served_.mu
  std::string start_ends_in_ = "active";
  std::string stop_ends_in_ = "inactive";
};

// seat0 with an active session of one user, or with none.
class FakeLogind {
 public:
  ~FakeLogind() { served_.Stop(); }

  bool Start(const std::string& address, std::optional<uint32_t> uid) {
    uid_ = uid;
    if (!served_.Connect(address)) return false;
    if (sd_bus_add_object_vtable(served_.bus(), nullptr, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", kManager, this) < 0 ||
        sd_bus_add_object_vtable(served_.bus(), nullptr, "/org/freedesktop/login1/seat/seat0",
                                 "org.freedesktop.login1.Seat", kSeat, this) < 0 ||
        sd_bus_add_object_vtable(served_.bus(), nullptr, "/org/freedesktop/login1/session/c1",
                                 "org.freedesktop.login1.Session", kSession, this) < 0) {
      return false;
    }
    return served_.Serve("org.freedesktop.login1");
  }

 private:
  static FakeLogind* of(void* p) { return static_cast<FakeLogind*>(p); }
  static int getSeat(sd_bus_message* m, void*, sd_bus_error* err) {
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    if (std::string(name) != "seat0") {
      sd_bus_error_setf(err, "org.freedesktop.login1.NoSuchSeat", "No seat '%s' known", name);
      return -ENOENT;
    }
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/login1/seat/seat0");
  }
  static int activeSession(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                           void* self, sd_bus_error*) {
    if (!of(self)->uid_) return sd_bus_message_append(reply, "(so)", "", "/");
    return sd_bus_message_append(reply, "(so)", "c1", "/org/freedesktop/login1/session/c1");
  }
  static int user(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                  sd_bus_error*) {
    return sd_bus_message_append(reply, "(uo)", of(self)->uid_.value_or(0),
                                 "/org/freedesktop/login1/user/_1");
  }
  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetSeat", "s", "o", getSeat, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kSeat[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("ActiveSession", "(so)", activeSession, 0, 0),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kSession[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("User", "(uo)", user, 0, 0),
      SD_BUS_VTABLE_END,
  };
  Served served_;
  std::optional<uint32_t> uid_;
};

}  // namespace vantrel::installer::testing
