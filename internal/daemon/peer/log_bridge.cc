#include "internal/daemon/peer/log_bridge.h"

#include <algorithm>

namespace vantrel::peer {

namespace {

class bridgeSink final : public base::LogSink {
 public:
  bridgeSink(event::Emit events, std::string peerID, std::shared_ptr<base::LogSink> baseSink,
             base::LogLevel level)
      : events_(std::move(events)),
        peerID_(std::move(peerID)),
        sink_(std::move(baseSink)),
        level_(level) {}

  // Exactly the lines Write passes on or says: the association's other debug lines (one per
  // SACK, per read) are dropped before they are formatted.
  bool Wants(base::LogLevel level, std::string_view scope, std::string_view format) const override {
    if (level >= level_) return true;
    const std::string_view top = scope.substr(0, scope.find('/'));
    const bool loud = level == base::LogLevel::kWarn || level == base::LogLevel::kError;
    if (top == "sctp") {
      if (loud) return true;
      if (level != base::LogLevel::kDebug) return false;
      return std::any_of(sctpDebugKept.begin(), sctpDebugKept.end(),
                         [&](auto kept) { return format.find(kept) != std::string_view::npos; });
    }
    if (top == "ortc" && loud) {
      return std::any_of(ortcKept.begin(), ortcKept.end(),
                         [&](auto kept) { return format.starts_with(kept); });
    }
    return false;
  }

  void Write(const base::LogRecord& r) override {
    const std::string_view top = r.scope.substr(0, r.scope.find('/'));
    const bool loud = r.level == base::LogLevel::kWarn || r.level == base::LogLevel::kError;
    if (top == "sctp") {
      if (loud) return say(r.message);
      pass(r);
      if (r.level != base::LogLevel::kDebug) return;
      for (auto kept : sctpDebugKept) {
        if (r.format.find(kept) != std::string_view::npos) return say(r.message);
      }
      return;
    }
    if (top == "ortc") {
      if (loud) {
        for (auto kept : ortcKept) {
          if (r.format.starts_with(kept)) return say(r.message);
        }
      }
      return pass(r);
    }
    pass(r);
  }

 private:
  // Lines of the association's scope reach the bridge below the default level too.
  void pass(const base::LogRecord& r) {
    if (r.level >= level_) sink_->Write(r);
  }
  void say(const std::string& line) {
    event::Event e;
    e.kind = "sctp.said";
    e.peer_id = peerID_;
    e.detail = line;
    event::Send(events_, e);
  }

  const event::Emit events_;
  const std::string peerID_;
  const std::shared_ptr<base::LogSink> sink_;
  const base::LogLevel level_;
};

}  // namespace

std::shared_ptr<base::LoggerFactory> brantleLogs(event::Emit events, std::string peerID,
                                                 std::shared_ptr<base::LogSink> baseSink,
                                                 base::LogLevel level) {
  auto sink = std::make_shared<bridgeSink>(std::move(events), std::move(peerID),
                                           std::move(baseSink), level);
  // The association's debug lines must reach the bridge whatever the default level, since some
  // of them become events; every other scope is cut at the default level before it is formatted.
  auto f = std::make_shared<base::LoggerFactory>(sink, level);
  f->SetLevel("sctp", std::min(level, base::LogLevel::kDebug));
  return f;
}

}  // namespace vantrel::peer
