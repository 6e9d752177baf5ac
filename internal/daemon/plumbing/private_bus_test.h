// A private dbus-daemon that a test starts as its system bus, and a connection to it on which the
// test plays a system service (resolved, logind). Nothing here touches the machine's own bus.
#pragma once

#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/proc/proc.h"

namespace vantrel::bustest {

class PrivateBus {
 public:
  PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    if (daemon_) {
      kill(daemon_->Pid(), SIGTERM);
      (void)daemon_->Wait();
    }
  }

  // The bus's address; empty when dbus-daemon could not be started.
  std::string Start() {
    int fds[2];
    if (pipe(fds) != 0) return "";
    base::proc::DetachedOptions options;
    options.stdout_fd = fds[1];
    auto daemon = base::proc::SpawnDetached(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, options);
    close(fds[1]);
    if (!daemon) {
      close(fds[0]);
      return "";
    }
    daemon_.emplace(std::move(*daemon));
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
    return address_;
  }

  const std::string& address() const { return address_; }

 private:
  std::optional<base::proc::Detached> daemon_;
  std::string address_;
};

// A connection that owns a service name and serves it from a thread of its own. Every use of the
// connection from the test's thread goes through With, under the lock the serving thread holds
// while it processes.
class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() { Stop(); }

  // Connects; `setup` adds the objects, then the name is taken and serving starts.
  bool Start(const std::string& address, const char* name,
             const std::function<bool(sd_bus*)>& setup) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return false;
    }
    if (!setup(bus_) || sd_bus_request_name(bus_, name, 0) < 0) return false;
    const int fd = sd_bus_get_fd(bus_);
    loop_ = std::thread([this, fd] {
      while (!stop_) {
        int r;
        {
          std::lock_guard lk(mu_);
          r = sd_bus_process(bus_, nullptr);
        }
        if (r < 0) return;
        if (r > 0) continue;
        pollfd p{fd, POLLIN, 0};
        (void)poll(&p, 1, 20);
      }
    });
    return true;
  }

  void With(const std::function<void(sd_bus*)>& fn) {
    std::lock_guard lk(mu_);
    fn(bus_);
    (void)sd_bus_flush(bus_);
  }

  void Stop() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }

 private:
  sd_bus* bus_ = nullptr;
  std::mutex mu_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
};

// A login1 that emits PrepareForSleep when the test says.
class FakeLogind {
 public:
  bool Start(const std::string& address) {
    return service_.Start(address, "org.freedesktop.login1", [](sd_bus* bus) {
      return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", kVtable, nullptr) >= 0;
    });
  }
  void PrepareForSleep(bool sleeping) {
    service_.With([&](sd_bus* bus) {
      sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "PrepareForSleep", "b", sleeping ? 1 : 0);
    });
  }

 private:
  static inline const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
      SD_BUS_VTABLE_END,
  };
  Service service_;
};

}  // namespace vantrel::bustest
