#include "internal/daemon/peer/log_bridge.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace vantrel::peer {

namespace {

// Whether an SCTP debug format holds one of the kept texts. The association asks for every one
// of its debug lines (one per SACK, one per chunk read) on the tunnel's receiving thread, where
// four substring searches a line (about 40 ns) came to a fiftieth of that thread's time. The
// answer depends on the format's text alone, so each thread keeps its last answers by that
// text.
bool sctpDebugFormatKept(std::string_view format) {
  struct Seen {
    std::string text;
    bool kept = false;
    bool set = false;
  };
  thread_local std::array<Seen, 16> seen;
  // Formats are mostly literals, so their place tells them apart cheaply; the text decides.
  Seen& s = seen[(reinterpret_cast<uintptr_t>(format.data()) >> 3) % seen.size()];
  if (s.set && s.text == format) return s.kept;
  s.kept = std::any_of(sctpDebugKept.begin(), sctpDebugKept.end(),
                       [&](auto kept) { return format.find(kept) != std::string_view::npos; });
  s.text.assign(format);
  s.set = true;
  return s.kept;
}

// The scope's first part ("sctp" of "sctp/stream"). Scopes are a few bytes long, and for these
// a plain loop is cheaper than the library's search call.
std::string_view topOf(std::string_view scope) {
  size_t i = 0;
  while (i < scope.size() && scope[i] != '/') ++i;
  return scope.substr(0, i);
}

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
    const std::string_view top = topOf(scope);
    const bool loud = level == base::LogLevel::kWarn || level == base::LogLevel::kError;
    if (top == "sctp") {
      if (loud) return true;
      if (level != base::LogLevel::kDebug) return false;
      return sctpDebugFormatKept(format);
    }
    if (top == "ortc" && loud) {
      return std::any_of(ortcKept.begin(), ortcKept.end(),
                         [&](auto kept) { return format.starts_with(kept); });
    }
    return false;
  }

  void Write(const base::LogRecord& r) override {
    const std::string_view top = topOf(r.scope);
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
