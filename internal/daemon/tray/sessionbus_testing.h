// Test and bench helpers for the tray on a private session bus: a dbus-daemon of our own, a
// StatusNotifierWatcher that keeps the list of registered items, and a connection that reads
// the item as a panel would and counts the signals it sends.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/proc/proc.h"
#include "base/time.h"

namespace vantrel::tray::testing {

using base::testwait::Eventually;

constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";

// dbus-daemon on a socket in a temporary folder.
class PrivateBus {
 public:
  // With open_to_all, users other than ours may connect too (for programs a test runs as
  // another user).
  explicit PrivateBus(bool open_to_all = false) {
    char tmpl[] = "/tmp/traybus-XXXXXX";
    dir_ = mkdtemp(tmpl);
    address = "unix:path=" + dir_ + "/bus";
    std::vector<std::string> argv{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                  "--address=" + address};
    if (open_to_all) {
      chmod(dir_.c_str(), 0755);
      const std::string conf = dir_ + "/bus.conf";
      if (FILE* f = fopen(conf.c_str(), "w")) {
        fputs(("<busconfig><type>session</type><listen>" + address +
               "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow user=\"*\"/>"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n")
                  .c_str(),
              f);
        fclose(f);
      }
      argv = {"dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"};
    }
    auto d = base::proc::SpawnDetached(argv);
    if (d) daemon_.emplace(std::move(*d));
    ready = Eventually([&] {
      sd_bus* b = Connect();
      if (b) sd_bus_flush_close_unref(b);
      return b != nullptr;
    });
  }
  ~PrivateBus() {
    if (daemon_) {
      kill(daemon_->Pid(), SIGTERM);
      (void)daemon_->Wait();
    }
    std::filesystem::remove_all(dir_);
  }
  // A new client connection; null when the bus cannot be reached.
  sd_bus* Connect() const {
    sd_bus* b = nullptr;
    if (sd_bus_new(&b) < 0) return nullptr;
    if (sd_bus_set_address(b, address.c_str()) < 0 || sd_bus_set_bus_client(b, 1) < 0 ||
        sd_bus_start(b) < 0) {
      sd_bus_unref(b);
      return nullptr;
    }
    return b;
  }

  std::string address;
  bool ready = false;

 private:
  std::string dir_;
  std::optional<base::proc::Detached> daemon_;
};

// A StatusNotifierWatcher that keeps the list of registered items, served on a thread.
class Watcher {
 public:
  explicit Watcher(const PrivateBus& bus) {
    bus_ = bus.Connect();
    if (!bus_) return;
    ok = sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", kVtable, this) >= 0 &&
         sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) >= 0;
    loop_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) (void)sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~Watcher() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  bool ok = false;
  std::vector<std::string> Items() {
    std::lock_guard lk(mu_);
    return items_;
  }

 private:
  static int Register(sd_bus_message* m, void* u, sd_bus_error*) {
    auto* w = static_cast<Watcher*>(u);
    const char* service = nullptr;
    int r = sd_bus_message_read(m, "s", &service);
    if (r < 0) return r;
    std::string s = service[0] == '/' ? sd_bus_message_get_sender(m) : service;
    {
      std::lock_guard lk(w->mu_);
      w->items_.push_back(s);
    }
    (void)sd_bus_emit_signal(w->bus_, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", "s", s.c_str());
    return sd_bus_reply_method_return(m, "");
  }
  static int Prop(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply,
                  void* u, sd_bus_error*) {
    auto* w = static_cast<Watcher*>(u);
    if (std::string(prop) == "ProtocolVersion") return sd_bus_message_append(reply, "i", 0);
    if (std::string(prop) == "IsStatusNotifierHostRegistered") {
      return sd_bus_message_append(reply, "b", 1);
    }
    std::lock_guard lk(w->mu_);
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const std::string& s : w->items_) (void)sd_bus_message_append(reply, "s", s.c_str());
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }
  static inline const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", Register, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", Prop, 0, 0),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", Prop, 0, 0),
      SD_BUS_PROPERTY("ProtocolVersion", "i", Prop, 0, 0),
      SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> items_;
};

// One row of GetLayout's tree.
struct Row {
  int32_t id = 0;
  int depth = 0;
  std::map<std::string, std::string> props;  // strings as they are; others as text
};

// The test's side of the bus, reading the item as a panel would.
class Host {
 public:
  explicit Host(const PrivateBus& bus) : bus_(bus.Connect()) {
    name = base::Sprintf("org.kde.StatusNotifierItem-%d-1", static_cast<int64_t>(getpid()));
    (void)sd_bus_match_signal(bus_, nullptr, nullptr, "/MenuBar", kMenuIface, nullptr, OnSignal,
                              this);
    (void)sd_bus_match_signal(bus_, nullptr, nullptr, "/StatusNotifierItem", kItemIface, nullptr,
                              OnSignal, this);
  }
  ~Host() { sd_bus_flush_close_unref(bus_); }

  // Handles what has arrived, for up to d, or until done holds.
  bool Pump(base::Duration d, const std::function<bool()>& done = {}) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (true) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      if (done && done()) return true;
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= base::Duration::zero()) return false;
      (void)sd_bus_wait(bus_, std::chrono::duration_cast<std::chrono::microseconds>(left).count());
    }
  }
  int Seen(const std::string& member) { return signals_[member]; }
  void Forget() { signals_.clear(); }

  std::vector<std::pair<int32_t, std::vector<uint8_t>>> Pixmaps() {
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> out;
    int r = sd_bus_get_property(bus_, name.c_str(), "/StatusNotifierItem", kItemIface, "IconPixmap",
                                &err, &reply, "a(iiay)");
    sd_bus_error_free(&err);
    if (r < 0) return out;
    (void)sd_bus_message_enter_container(reply, 'a', "(iiay)");
    while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
      int32_t w = 0, h = 0;
      const void* data = nullptr;
      size_t n = 0;
      (void)sd_bus_message_read(reply, "ii", &w, &h);
      (void)sd_bus_message_read_array(reply, 'y', &data, &n);
      const auto* p = static_cast<const uint8_t*>(data);
      out.emplace_back(w, std::vector<uint8_t>(p, p + n));
      (void)sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    return out;
  }

  std::string Tooltip() {
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property(bus_, name.c_str(), "/StatusNotifierItem", kItemIface, "ToolTip",
                                &err, &reply, "(sa(iiay)ss)");
    sd_bus_error_free(&err);
    if (r < 0) return "<error>";
    const char *icon = nullptr, *title = nullptr, *text = nullptr;
    (void)sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
    (void)sd_bus_message_read(reply, "s", &icon);
    (void)sd_bus_message_skip(reply, "a(iiay)");
    (void)sd_bus_message_read(reply, "ss", &title, &text);
    std::string out = title ? title : "";
    sd_bus_message_unref(reply);
    return out;
  }

  std::string StringProp(const char* prop) {
    char* v = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_string(bus_, name.c_str(), "/StatusNotifierItem", kItemIface, prop,
                                       &err, &v);
    sd_bus_error_free(&err);
    std::string out = r < 0 ? "<error>" : v;
    free(v);
    return out;
  }

  std::vector<Row> Layout() {
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    std::vector<Row> rows;
    int r = sd_bus_call_method(bus_, name.c_str(), "/MenuBar", kMenuIface, "GetLayout", &err,
                               &reply, "iias", 0, -1, 0);
    sd_bus_error_free(&err);
    if (r < 0) return rows;
    uint32_t revision = 0;
    (void)sd_bus_message_read(reply, "u", &revision);
    ReadNode(reply, 0, &rows);
    sd_bus_message_unref(reply);
    return rows;
  }

  // The id of the row whose label starts with prefix; -1 when there is none.
  int32_t Find(const std::string& prefix) {
    for (const Row& r : Layout()) {
      auto it = r.props.find("label");
      if (it != r.props.end() && it->second.starts_with(prefix)) return r.id;
    }
    return -1;
  }

  int Click(int32_t id) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_, name.c_str(), "/MenuBar", kMenuIface, "Event", &err, nullptr,
                               "isvu", id, "clicked", "i", 0, 0u);
    sd_bus_error_free(&err);
    return r;
  }

  int Activate() {
    return sd_bus_call_method(bus_, name.c_str(), "/StatusNotifierItem", kItemIface, "Activate",
                              nullptr, nullptr, "ii", 0, 0);
  }

  std::string name;

 private:
  static void ReadNode(sd_bus_message* m, int depth, std::vector<Row>* rows) {
    Row row;
    row.depth = depth;
    (void)sd_bus_message_enter_container(m, 'r', "ia{sv}av");
    (void)sd_bus_message_read(m, "i", &row.id);
    (void)sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      (void)sd_bus_message_read(m, "s", &key);
      const char* contents = nullptr;
      char type = 0;
      (void)sd_bus_message_peek_type(m, &type, &contents);
      std::string k = key;
      if (contents && std::string(contents) == "s") {
        const char* v = nullptr;
        (void)sd_bus_message_read(m, "v", "s", &v);
        row.props[k] = v;
      } else if (contents && std::string(contents) == "b") {
        int v = 0;
        (void)sd_bus_message_read(m, "v", "b", &v);
        row.props[k] = v ? "true" : "false";
      } else if (contents && std::string(contents) == "i") {
        int32_t v = 0;
        (void)sd_bus_message_read(m, "v", "i", &v);
        row.props[k] = std::to_string(v);
      } else {
        (void)sd_bus_message_skip(m, "v");
      }
      (void)sd_bus_message_exit_container(m);
    }
    (void)sd_bus_message_exit_container(m);
    rows->push_back(row);
    (void)sd_bus_message_enter_container(m, 'a', "v");
    while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
      ReadNode(m, depth + 1, rows);
      (void)sd_bus_message_exit_container(m);
    }
    (void)sd_bus_message_exit_container(m);
    (void)sd_bus_message_exit_container(m);
  }
  static int OnSignal(sd_bus_message* m, void* u, sd_bus_error*) {
    static_cast<Host*>(u)->signals_[sd_bus_message_get_member(m)]++;
    return 0;
  }

  sd_bus* bus_;
  std::map<std::string, int> signals_;
};

}  // namespace vantrel::tray::testing
