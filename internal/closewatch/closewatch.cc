#include "internal/closewatch/closewatch.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"

namespace vantrel::closewatch {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

std::string signalName(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    default: return "";
  }
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::pair<std::string, bool> Describe(const Event& e) {
  switch (e.kind) {
    case Kind::Signal: {
      std::string name = signalName(e.signo);
      return {name, !name.empty()};
    }
    case Kind::WatcherGone: return {"the StatusNotifierWatcher went away", true};
    case Kind::WatcherBack: return {"a StatusNotifierWatcher came back", true};
    case Kind::BusClosed: return {"the session bus closed", true};
    case Kind::PrepareForSleep:
      return {base::Sprintf("PrepareForSleep start=%s", boolText(e.start)), true};
    case Kind::PrepareForShutdown:
      return {base::Sprintf("PrepareForShutdown start=%s", boolText(e.start)), true};
  }
  return {"", false};
}

std::string Sender(const Event& e) {
  switch (e.kind) {
    case Kind::Signal:
      if (e.pid == 0) return "signal from the kernel";
      return base::Sprintf("signal from pid=%d %s", static_cast<int64_t>(e.pid),
                           e.image.empty() ? "?" : e.image);
    case Kind::BusClosed: return "our connection ended";
    default:
      return base::Sprintf("bus signal from %s", e.from.empty() ? "?" : e.from);
  }
}

std::pair<std::string, bool> Line(const Event& e) {
  auto [text, described] = Describe(e);
  if (!described) return {"", false};
  return {text + " \u00b7 " + Sender(e), true};
}

std::string ImageName(pid_t pid) {
  if (pid <= 0) return "?";
  char buf[PATH_MAX + 1];
  const std::string link = base::Sprintf("/proc/%d/exe", static_cast<int64_t>(pid));
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "?";
  return std::string(buf, static_cast<size_t>(n));
}

Event FromSignal(int signo, pid_t pid) {
  Event e;
  e.kind = Kind::Signal;
  e.signo = signo;
  e.pid = pid;
  e.image = pid == 0 ? "" : ImageName(pid);
  return e;
}

// --- Following the buses --------------------------------------------------------------------

namespace {

using Bus = std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)>;

Bus open(const std::string& address, bool system) {
  sd_bus* b = nullptr;
  int r;
  if (address.empty()) {
    r = system ? sd_bus_open_system(&b) : sd_bus_open_user(&b);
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
  (void)sd_bus_set_method_call_timeout(b, 2'000'000);
  return Bus(b, sd_bus_flush_close_unref);
}

bool listed(sd_bus* bus, const std::string& item) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  char** items = nullptr;
  const int r = sd_bus_get_property_strv(bus, kWatcher, "/StatusNotifierWatcher", kWatcher,
                                         "RegisteredStatusNotifierItems", &err, &items);
  sd_bus_error_free(&err);
  if (r < 0) return false;
  bool found = false;
  for (char** p = items; p && *p; ++p) {
    const std::string_view s(*p);
    if (s == item || (s.starts_with(item) && s.size() > item.size() && s[item.size()] == '/')) {
      found = true;
    }
    free(*p);
  }
  free(items);
  return found;
}

class Follower {
 public:
  Follower(Bus session, Bus system) : session_(std::move(session)), system_(std::move(system)) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Follower() {
    stop();
    if (wake_ >= 0) close(wake_);
  }

  void start() {
    (void)sd_bus_add_match(session_.get(), nullptr,
                           "type='signal',sender='org.freedesktop.DBus',"
                           "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                           "arg0='org.kde.StatusNotifierWatcher'",
                           onOwner, this);
    if (system_) {
      for (const char* member : {"PrepareForSleep", "PrepareForShutdown"}) {
        (void)sd_bus_match_signal(system_.get(), nullptr, "org.freedesktop.login1",
                                  "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  member, onLogind, this);
      }
    }
    loop_ = std::thread([this] { run(); });
  }

  void stop() {
    if (!loop_.joinable()) return;
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    loop_.join();
  }

 private:
  static int onOwner(sd_bus_message* m, void* u, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    Event e;
    e.kind = new_owner[0] == '\0' ? Kind::WatcherGone : Kind::WatcherBack;
    const char* sender = sd_bus_message_get_sender(m);
    e.from = sender ? sender : "";
    static_cast<Follower*>(u)->report(e);
    return 0;
  }

  static int onLogind(sd_bus_message* m, void* u, sd_bus_error*) {
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;
    Event e;
    e.kind = strcmp(sd_bus_message_get_member(m), "PrepareForSleep") == 0
                 ? Kind::PrepareForSleep
                 : Kind::PrepareForShutdown;
    e.start = start != 0;
    const char* sender = sd_bus_message_get_sender(m);
    e.from = sender ? sender : "";
    static_cast<Follower*>(u)->report(e);
    return 0;
  }

  void report(const Event& e);

  // Handles what has arrived on the bus; false when the connection has ended.
  static bool pump(sd_bus* b) {
    while (true) {
      const int r = sd_bus_process(b, nullptr);
      if (r < 0) return false;
      if (r == 0) return true;
    }
  }

  void run() {
    while (true) {
      if (session_ && !pump(session_.get())) {
        Event e;
        e.kind = Kind::BusClosed;
        report(e);
        session_.reset();
      }
      if (system_ && !pump(system_.get())) system_.reset();
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      for (sd_bus* b : {session_.get(), system_.get()}) {
        if (b == nullptr) continue;
        const int events = sd_bus_get_events(b);
        fds.push_back({sd_bus_get_fd(b), static_cast<short>(events < 0 ? 0 : events), 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
    }
  }

  Bus session_;
  Bus system_;
  int wake_ = -1;
  std::thread loop_;
};

struct State {
  std::mutex mu;
  LogFunc logf;
  std::string item;
  std::unique_ptr<Follower> follower;
};

State& state() {
  static State* s = new State;  // outlives every caller
  return *s;
}

void Follower::report(const Event& e) {
  auto [line, described] = Line(e);
  if (!described) return;
  LogFunc logf;
  {
    std::lock_guard lk(state().mu);
    logf = state().logf;
  }
  if (logf) logf(line);
}

}  // namespace

base::Result<int> Watch(const std::string& item, LogFunc logf, const Options& opts) {
  State& s = state();
  {
    std::lock_guard lk(s.mu);
    s.logf = std::move(logf);
    if (s.follower && s.item == item) return 0;
  }
  Bus session = open(opts.session_bus, false);
  if (!session) return base::Fail(base::NewError("closewatch: the session bus cannot be reached"));
  if (!listed(session.get(), item)) return 0;
  auto f = std::make_unique<Follower>(std::move(session), open(opts.system_bus, true));
  f->start();
  std::unique_ptr<Follower> old;  // stopped outside the lock, which its reports take
  {
    std::lock_guard lk(s.mu);
    if (s.follower && s.item == item) {
      old = std::move(f);  // another call won meanwhile
      return 0;
    }
    old = std::move(s.follower);
    s.follower = std::move(f);
    s.item = item;
  }
  return 1;
}

void Unwatch() {
  State& s = state();
  std::unique_ptr<Follower> f;
  {
    std::lock_guard lk(s.mu);
    f = std::move(s.follower);
    s.item.clear();
  }
}

}  // namespace vantrel::closewatch
