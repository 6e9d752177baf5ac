#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/file.h"
#include "base/filepath.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/app/console.h"
#include "internal/daemon/app/rd_host.h"

namespace vantrel::app {

namespace {

constexpr size_t kEnvironLimit = 1 << 20;

std::mutex seat_mu;
// Never destroyed: the console watch may still read it while the process exits.
std::string& seat_file = *new std::string();  // guarded by seat_mu; empty: logind

std::string seatFile() {
  std::lock_guard lk(seat_mu);
  return seat_file;
}

// At most `limit` bytes of a file; empty when it cannot be read.
std::string readCapped(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string out(limit, '\0');
  in.read(out.data(), static_cast<std::streamsize>(limit));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

std::optional<ConsoleSession> fromLogind() {
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session, &uid) < 0 || session == nullptr) {
    std::free(session);
    return std::nullopt;
  }
  ConsoleSession out{session, uid};
  std::free(session);
  return out;
}

// The LEADER= field of a logind session file; 0 when it has none.
pid_t leaderOf(std::string_view text) {
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!line.starts_with("LEADER=")) continue;
    pid_t pid = 0;
    const std::string_view value = line.substr(7);
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
    return ec == std::errc() && end == value.data() + value.size() ? pid : 0;
  }
  return 0;
}

}  // namespace

std::optional<ConsoleSession> ActiveConsole() {
  const std::string file = seatFile();
  if (file.empty()) return fromLogind();
  return ParseSeatFile(readCapped(file, 64 << 10));
}

std::vector<std::string> SessionEnvironment(const ConsoleSession& session) {
  std::vector<std::string> out;
  std::vector<std::string_view> from_leader = {"XAUTHORITY", "WAYLAND_DISPLAY",
                                               "DBUS_SESSION_BUS_ADDRESS"};
  // logind's runtime folder of the user.
  const std::string runtime = "/run/user/" + std::to_string(session.uid);
  struct stat st {};
  if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == session.uid) {
    out.push_back("XDG_RUNTIME_DIR=" + runtime);
  } else {
    from_leader.push_back("XDG_RUNTIME_DIR");
  }
  if (!seatFile().empty()) return out;  // the stand-in knows no more of its sessions
  char* display = nullptr;
  if (sd_session_get_display(session.id.c_str(), &display) >= 0 && display != nullptr &&
      *display != '\0') {
    out.push_back(std::string("DISPLAY=") + display);
  } else {
    from_leader.push_back("DISPLAY");
  }
  std::free(display);
  // logind's session file names the leader; the id is logind's own, checked before it becomes a
  // file name all the same.
  if (session.id.empty() || session.id.find_first_of("/.") != std::string::npos) return out;
  const std::string record = readCapped("/run/systemd/sessions/" + session.id, 64 << 10);
  const pid_t leader = leaderOf(record);
  if (leader <= 0) return out;
  const std::string block =
      readCapped("/proc/" + std::to_string(leader) + "/environ", kEnvironLimit);
  for (std::string& entry : PickEnvironment(block, from_leader)) out.push_back(std::move(entry));
  return out;
}

void UseSeatFile(std::string path) {
  std::lock_guard lk(seat_mu);
  seat_file = std::move(path);
}

void ConsoleSessionChanged() { consoleChanged()->TrySend(true); }

std::function<void()> WatchConsole() {
  auto wake = std::make_shared<base::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake->valid()) return [] {};
  const std::string file = seatFile();
  base::TaskHandle task;
  if (file.empty()) {
    sd_login_monitor* monitor = nullptr;
    if (sd_login_monitor_new("seat", &monitor) < 0) return [] {};
    task = base::Go("console watch", [wake, monitor] {
      pollfd fds[2] = {{sd_login_monitor_get_fd(monitor), static_cast<short>(sd_login_monitor_get_events(monitor)), 0},
                       {wake->get(), POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) break;
        sd_login_monitor_flush(monitor);
        ConsoleSessionChanged();
      }
      sd_login_monitor_unref(monitor);
    });
  } else {
    auto ino = std::make_shared<base::Fd>(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    const std::string dir = base::filepath::Dir(file), name = base::filepath::Base(file);
    if (!ino->valid() ||
        ::inotify_add_watch(ino->get(), dir.c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
      return [] {};
    }
    task = base::Go("console watch", [wake, ino, name] {
      pollfd fds[2] = {{ino->get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
      alignas(inotify_event) char buf[4096];
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        bool changed = false;
        for (;;) {
          const ssize_t n = ::read(ino->get(), buf, sizeof buf);
          if (n <= 0) break;
          for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            if (ev->len > 0 && name == ev->name) changed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          }
        }
        if (changed) ConsoleSessionChanged();
      }
    });
  }
  auto once = std::make_shared<std::once_flag>();
  return [wake, task, once] {
    std::call_once(*once, [&] {
      const uint64_t one = 1;
      (void)!::write(wake->get(), &one, sizeof one);
      task.Join();
    });
  };
}

}  // namespace vantrel::app
