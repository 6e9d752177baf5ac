// The exchange of diagnostic records between two devices over one byte stream: the asking
// device sends one ask line; the serving device answers with a reply line and then the records
// it wrote that match the ask, one per line, and the stream ends. The serving side is the
// recorder's Serve (the door "diag"); the asking side is Fetch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/daemon/diag/diag.h"
#include "internal/daemon/proxy/stream.h"

namespace vantrel::diag {

// The kinds the daemon asks a peer for after its path changed.
inline constexpr std::array<std::string_view, 3> ExchangeKinds = {KindICE, KindDeath, KindCap};

// The most the server reads for the ask, line feed included.
inline constexpr size_t maxAsk = 4096;

// The asker's one line.
struct Ask {
  int64_t since = 0;               // only records whose `t` is greater; left out when 0
  std::vector<std::string> kinds;  // only records of these kinds; left out when empty
  std::string about;               // only records about this device; left out when empty

  std::string JSON() const;
  static base::Result<Ask> Decode(std::string_view line);
};

// The server's first line.
struct Reply {
  int64_t v = 0;     // the exchange's format version, Version
  std::string self;  // the serving device's id
  bool on = false;   // whether it is recording now

  std::string JSON() const;
  static base::Result<Reply> Decode(std::string_view line);
};

// Asks for records over `stream` and hands each one received to `fn`. The stream is closed when
// ctx ends before Fetch returns; the caller closes it afterwards. Gives the reply head (empty
// until it was read) and an error: ErrNoAnswer when no line came back (joined with ctx's error
// when ctx ended), ErrNewerFormat for a reply or record of a later format, the callback's error
// as it is, or, after the head, the read error or ctx's error.
std::pair<Reply, base::Error> Fetch(const base::Context& ctx,
                                    const std::shared_ptr<proxy::Stream>& stream, const Ask& ask,
                                    const std::function<base::Error(const Line&)>& fn);

}  // namespace vantrel::diag
