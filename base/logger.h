// Levelled, scoped logging. A call keeps its format and its arguments apart from the finished
// message, so a sink can match lines by their format (a bridge turning log lines into events)
// without parsing text.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/time.h"

namespace vantrel::base {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError, kOff };

// "trace", "debug", "info", "warn", "error", "off".
std::string_view LogLevelName(LogLevel level);
// Parses the names above (any case, and "warning"); nullopt for anything else.
std::optional<LogLevel> ParseLogLevel(std::string_view text);

struct LogRecord {
  LogLevel level = LogLevel::kInfo;
  std::string_view scope;
  Time time;
  std::string_view format;        // the format as the call site wrote it
  std::string message;            // the format with its arguments filled in
  std::vector<std::string> args;  // each argument as %v prints it
};

// Where records go. Write may be called from many threads at once and must not block for long.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogRecord& record) = 0;
  // Whether a line of this level, scope and format would be kept. Asked after the logger's level
  // let the line through and before the line is formatted, so a sink that keeps only some lines
  // of a scope it lowered the level of pays nothing for the others. Must be cheap and safe from
  // many threads.
  virtual bool Wants(LogLevel level, std::string_view scope, std::string_view format) const {
    (void)level, (void)scope, (void)format;
    return true;
  }
};

// Writes "LEVEL scope: message" lines to stderr.
std::shared_ptr<LogSink> StderrSink();
// Drops everything.
std::shared_ptr<LogSink> NullSink();

// Keeps records in memory; for tests and for the diagnostics that show recent lines.
class MemorySink final : public LogSink {
 public:
  void Write(const LogRecord& record) override;
  struct Line {
    LogLevel level;
    std::string scope;
    std::string format;
    std::string message;
    std::vector<std::string> args;
  };
  std::vector<Line> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// The level every logger of one scope reads: loggers copied from one another, their Sub loggers
// and a factory's loggers of one scope share one cell, so a level set on any of them (or on the
// factory) reaches all of them at once, in a running process.
using LevelCell = std::shared_ptr<std::atomic<LogLevel>>;

class Logger {
 public:
  Logger() : Logger("", NullSink()) {}
  Logger(std::string scope, std::shared_ptr<LogSink> sink, LogLevel level = LogLevel::kInfo)
      : Logger(std::move(scope), std::move(sink),
               std::make_shared<std::atomic<LogLevel>>(level)) {}
  Logger(std::string scope, std::shared_ptr<LogSink> sink, LevelCell level)
      : scope_(std::move(scope)), sink_(std::move(sink)), level_(std::move(level)) {}

  const std::string& scope() const { return scope_; }
  LogLevel level() const { return level_->load(std::memory_order_relaxed); }
  // Sets the level of every logger sharing this one's cell.
  void SetLevel(LogLevel level) { level_->store(level, std::memory_order_relaxed); }
  // The guard for a line whose arguments are costly to compute: one atomic load.
  //   if (log.Enabled(LogLevel::kDebug)) log.Debugf("table %v", table.Dump());
  // (or pass Lazy(fn) as the argument).
  bool Enabled(LogLevel level) const { return level >= this->level() && level != LogLevel::kOff; }

  // A logger for a part of this one's area: scope "sctp" gives "sctp/stream". It shares this
  // logger's level.
  Logger Sub(std::string_view name) const {
    return Logger(scope_.empty() ? std::string(name) : scope_ + "/" + std::string(name), sink_,
                  level_);
  }

  template <typename... A>
  void Logf(LogLevel level, std::string_view format, const A&... args) const {
    if (!Enabled(level) || !sink_ || !sink_->Wants(level, scope_, format)) return;
    LogRecord r;
    r.level = level;
    r.scope = scope_;
    r.format = format;
    r.message = Sprintf(format, args...);
    r.args.reserve(sizeof...(A));
    (r.args.push_back(Sprintf("%v", args)), ...);
    Emit(std::move(r));
  }
  template <typename... A>
  void Tracef(std::string_view format, const A&... args) const {
    Logf(LogLevel::kTrace, format, args...);
  }
  template <typename... A>
  void Debugf(std::string_view format, const A&... args) const {
    Logf(LogLevel::kDebug, format, args...);
  }
  template <typename... A>
  void Infof(std::string_view format, const A&... args) const {
    Logf(LogLevel::kInfo, format, args...);
  }
  template <typename... A>
  void Warnf(std::string_view format, const A&... args) const {
    Logf(LogLevel::kWarn, format, args...);
  }
  template <typename... A>
  void Errorf(std::string_view format, const A&... args) const {
    Logf(LogLevel::kError, format, args...);
  }

 private:
  void Emit(LogRecord record) const;

  std::string scope_;
  std::shared_ptr<LogSink> sink_;
  LevelCell level_;  // never null
};

// An argument that is computed only when its line is written, and then once:
//   log.Debugf("state %v", Lazy([&] { return assoc.Describe(); }));
template <typename F>
class LazyArg {
 public:
  explicit LazyArg(F fn) : fn_(std::move(fn)) {}
  std::string String() const {
    if (!text_) text_ = Sprintf("%v", fn_());
    return *text_;
  }

 private:
  F fn_;
  mutable std::optional<std::string> text_;
};
template <typename F>
LazyArg<F> Lazy(F fn) {
  return LazyArg<F>(std::move(fn));
}

// Makes loggers by scope for a component and what it creates ("ice", "turnc", "sctp"), all
// writing to one sink. Each scope has one level cell: SetLevel reaches the loggers of that scope
// made before it (and their Sub loggers) as well as those made after; other scopes take the
// default.
class LoggerFactory {
 public:
  explicit LoggerFactory(std::shared_ptr<LogSink> sink, LogLevel default_level = LogLevel::kInfo)
      : sink_(std::move(sink)), default_level_(default_level) {}

  void SetLevel(std::string_view scope, LogLevel level);
  Logger NewLogger(std::string_view scope) const;
  // The sink every logger of the factory writes to.
  const std::shared_ptr<LogSink>& Sink() const { return sink_; }

 private:
  LevelCell CellLocked(std::string_view scope) const;

  std::shared_ptr<LogSink> sink_;
  LogLevel default_level_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, LevelCell>> levels_;  // guarded by mu_
};

}  // namespace vantrel::base
