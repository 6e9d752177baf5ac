// What the door server programs (the file server, the session server, the remote desktop server)
// share around their servers: the time-prefixed log on standard error and in the program's log
// file, the stop signals, the user's name, and the registration of the door with the daemon.
#pragma once

#include <signal.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/logfile/logfile.h"

namespace vantrel::doorprog {

// How long the daemon may take to answer the registration.
inline constexpr base::Duration kRegisterTimeout = std::chrono::seconds(3);

// Lines "15:04:05 text" (local time) on standard error and, once opened, in the log file. As a
// log sink it takes the lines of the packages whose loggers point at it.
class Log final : public base::LogSink, public std::enable_shared_from_this<Log> {
 public:
  // Opens (creates 0600, appends) the file and sends crash output there; a file that cannot be
  // opened leaves the log on standard error alone. max_bytes as logfile::File takes it.
  void Open(const std::string& path, int64_t max_bytes);
  void Line(std::string_view text);
  template <typename... A>
  void Logf(std::string_view format, const A&... args) {
    Line(base::Sprintf(format, args...));
  }
  void Close();

  void Write(const base::LogRecord& record) override { Line(record.message); }
  // A logger whose lines come here.
  std::shared_ptr<const base::Logger> AsLogger();

 private:
  std::mutex mu_;
  std::shared_ptr<logfile::File> file_;  // guarded by mu_
};

// The stop signals, read from a descriptor by a task of their own onto a queue of one.
class StopSignals {
 public:
  // Blocks `signals` in the calling thread, so that every thread started after it inherits the
  // mask (call it before any thread starts), and ignores SIGPIPE.
  explicit StopSignals(std::initializer_list<int> signals);
  ~StopSignals() { Stop(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Starts the task that reads them; each arriving signal's number is offered to queue().
  void Start(std::string_view task_name);
  const std::shared_ptr<base::Chan<int>>& queue() const { return queue_; }
  // Ends the task and waits for it; a second call does nothing.
  void Stop();

 private:
  sigset_t set_{};
  std::shared_ptr<base::Chan<int>> queue_ = std::make_shared<base::Chan<int>>(1);
  base::Fd signal_fd_;
  base::Fd done_fd_;
  base::TaskHandle task_;
  bool started_ = false;
};

// The name of the user this process runs as.
base::Result<std::string> UserName();

// The daemon's control socket: the flag when given, else the one that goes with --config.
base::Result<std::string> DaemonSocket(std::string_view config, std::string_view flag);

// Tells the daemon that the door's server listens at address, as this user, within
// kRegisterTimeout; each outcome is one log line, and nothing is retried.
void Register(Log& log, std::string_view door, std::string_view config,
              std::string_view daemon_socket, const std::string& address);

}  // namespace vantrel::doorprog
