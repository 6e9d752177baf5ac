// The log of every emulator the package makes (a session's master, a view's twin): each distinct
// note about a sequence it does not handle is written once, and at most kTraceKinds of them, so a
// program that floods unknown sequences cannot fill the log.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/format.h"
#include "base/logger.h"

namespace vantrel::sess {

inline constexpr int kTraceKinds = 200;

class SeqTrace final : public base::LogSink {
 public:
  // who: "sess" for a session's master, "view" for a view's twin.
  explicit SeqTrace(std::string who) : who_(std::move(who)) {}

  // Writes "vt[who]: text" unless the text was written before or the kinds are used up; the
  // first text past the limit writes the limit line instead.
  void Say(std::string_view text);
  template <typename... A>
  void Printf(std::string_view format, const A&... args) {
    Say(base::Sprintf(format, args...));
  }
  // base::LogSink: what the emulator logs. Nothing is formatted while the package has no logger or
  // once the kinds are used up.
  void Write(const base::LogRecord& record) override { Say(record.message); }
  bool Wants(base::LogLevel level, std::string_view scope, std::string_view format) const override;

  // A logger of every level that writes into this trace.
  static std::shared_ptr<const base::Logger> LoggerFor(std::shared_ptr<SeqTrace> trace);

 private:
  const std::string who_;
  mutable std::mutex mu_;  // a leaf: guards seen_ and full_; released before the line is written
  // Hashes of the texts written: a note may carry a long string control, which need not stay.
  std::unordered_set<uint64_t> seen_;
  bool full_ = false;
};

}  // namespace vantrel::sess
