#include "internal/gui/log.h"

#include <time.h>
#include <unistd.h>

#include <mutex>

#include "base/filepath.h"
#include "internal/config/config.h"
#include "internal/logfile/logfile.h"

namespace vantrel::gui {

namespace {

struct LogState {
  std::mutex mu;
  std::shared_ptr<logfile::File> file;  // guarded by mu
  bool stderr_in_file = false;          // guarded by mu
};

LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

class Sink final : public base::LogSink {
 public:
  void Write(const base::LogRecord& record) override { logLine(record.message); }
};

}  // namespace

void OpenLog() {
  base::Result<std::string> dir = config::UserDir("");
  if (!dir) return;
  auto file = logfile::File::Open(base::filepath::Join({*dir, "gui.log"}), logfile::kMaxBytes);
  if (!file) return;
  LogState& s = state();
  std::lock_guard lk(s.mu);
  s.file = std::move(*file);
}

void SendCrashesToLog() {
  LogState& s = state();
  std::lock_guard lk(s.mu);
  if (!s.file) return;
  (void)s.file->SendCrashesHere();
  if (isatty(STDERR_FILENO)) return;
  s.stderr_in_file = !s.file->SendStderrHere();
}

void CloseLog() {
  LogState& s = state();
  std::lock_guard lk(s.mu);
  if (s.file) (void)s.file->Close();
  s.file.reset();
  s.stderr_in_file = false;
}

void logLine(std::string_view text) {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string line = base::Sprintf("%02d:%02d:%02d %s", tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  if (!line.ends_with('\n')) line.push_back('\n');
  LogState& s = state();
  std::lock_guard lk(s.mu);
  // With standard error pointed at the file, one write puts the line in both.
  if (!s.stderr_in_file) (void)!write(STDERR_FILENO, line.data(), line.size());
  if (s.file) (void)s.file->Write(line);
}

std::shared_ptr<const base::Logger> LogAsLogger() {
  return std::make_shared<const base::Logger>("", std::make_shared<Sink>());
}

std::string LogPath() {
  LogState& s = state();
  std::lock_guard lk(s.mu);
  return s.file ? s.file->path() : std::string();
}

}  // namespace vantrel::gui
