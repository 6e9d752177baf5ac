#include "base/logger.h"

#include <cctype>
#include <chrono>
#include <cstdio>

#include "base/text.h"

namespace vantrel::base {
namespace {

class StderrLogSink final : public LogSink {
 public:
  void Write(const LogRecord& r) override {
    std::string line;
    line.reserve(r.message.size() + r.scope.size() + 10);
    for (char c : LogLevelName(r.level)) line += static_cast<char>(std::toupper(c));
    line += ' ';
    if (!r.scope.empty()) {
      line += r.scope;
      line += ": ";
    }
    line += r.message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

class NullLogSink final : public LogSink {
 public:
  void Write(const LogRecord&) override {}
  bool Wants(LogLevel, std::string_view, std::string_view) const override { return false; }
};

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "trace";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
    case LogLevel::kOff:
      return "off";
  }
  return "unknown";
}

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  std::string lower = text::ToLower(text::TrimSpace(text));
  if (lower == "warning") return LogLevel::kWarn;
  for (LogLevel l : {LogLevel::kTrace, LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn,
                     LogLevel::kError, LogLevel::kOff}) {
    if (lower == LogLevelName(l)) return l;
  }
  return std::nullopt;
}

std::shared_ptr<LogSink> StderrSink() {
  static auto* sink = new std::shared_ptr<LogSink>(std::make_shared<StderrLogSink>());
  return *sink;
}

std::shared_ptr<LogSink> NullSink() {
  static auto* sink = new std::shared_ptr<LogSink>(std::make_shared<NullLogSink>());
  return *sink;
}

void MemorySink::Write(const LogRecord& r) {
  std::lock_guard lock(mu_);
  lines_.push_back(Line{r.level, std::string(r.scope), std::string(r.format), r.message, r.args});
}

std::vector<MemorySink::Line> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

void Logger::Emit(LogRecord record) const {
  record.time = internal::RealNow();
  sink_->Write(record);
}

LevelCell LoggerFactory::CellLocked(std::string_view scope) const {
  for (auto& [s, cell] : levels_) {
    if (s == scope) return cell;
  }
  levels_.emplace_back(std::string(scope), std::make_shared<std::atomic<LogLevel>>(default_level_));
  return levels_.back().second;
}

void LoggerFactory::SetLevel(std::string_view scope, LogLevel level) {
  std::lock_guard lock(mu_);
  CellLocked(scope)->store(level, std::memory_order_relaxed);
}

Logger LoggerFactory::NewLogger(std::string_view scope) const {
  std::lock_guard lock(mu_);
  return Logger(std::string(scope), sink_, CellLocked(scope));
}

}  // namespace vantrel::base
