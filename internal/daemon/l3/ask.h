// Name asking over the exit. While this machine uses another device as its exit, names the exit
// carries should resolve where the exit is. The exit serves the door "resolve": one request line
// (a host name) and one reply line per stream:
//
//   request:  <name>\n                 1 to 253 bytes of letters, digits, '-', '.', '_'
//   reply:    ok[ <address>]...\n      the name exists; its addresses (IPv4 dotted, IPv6 text)
//             nx\n                     the name does not exist
//             fail <message>\n         the lookup failed; line feeds in the message are blanks
//
// Either line, line feed included, is at most 2048 bytes. The exit asker in front of AskOver
// merges simultaneous lookups of one name into one question and keeps answers for a minute.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/net/addr.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/daemon/proxy/stream.h"

namespace vantrel::l3 {

VANTREL_SENTINEL(ErrNoSuchName, "l3: the exit says there is no such name");
VANTREL_SENTINEL(ErrExitCannotAsk, "l3: the exit cannot be asked for addresses");

inline constexpr size_t kMaxAskName = 253;
inline constexpr size_t kMaxAskLine = 2048;
// The time limit of one question, on both sides.
inline constexpr base::Duration kAskLimit = std::chrono::seconds(15);
// How long an answer is kept and served again.
inline constexpr base::Duration kAskedTTL = std::chrono::seconds(60);

using Addrs = std::vector<base::net::IP>;
// A name lookup: context and name in, addresses or an error out.
using LookupFunc = std::function<base::Result<Addrs>(const base::Context&, const std::string&)>;
// Asks the exit for a name's addresses.
using AskExitFunc = LookupFunc;

// Whether a name can be asked: 1 to 253 bytes of ASCII letters, digits, '-', '.' and '_'.
base::Error CheckAskName(std::string_view name);

// Reads one line of at most kMaxAskLine bytes, line feed included, and gives it without the line
// feed (a carriage return before it stays). When the limit, the end of the stream or a read error
// comes first: "the door's line did not end: %w". Reads go through a buffer of one data-channel
// message, so bytes read past the line feed are lost with the reader.
base::Result<std::string> ReadAskLine(base::Reader& r);

// Asks for a name's addresses over a fresh "resolve" door stream: sends the request, reads the
// reply. ErrNoSuchName for "nx"; a bad name fails before anything is sent.
base::Result<Addrs> AskOver(proxy::Stream& s, std::string_view name);

// Answers one request on a "resolve" door stream with `lookup`, given a context limited to
// kAskLimit on `clock`. Returns the read, check or write error. A lookup error wrapping
// base::net::kErrNoSuchHost (the system look-up's "the name does not exist") is answered "nx".
// Addresses that would take the reply past kMaxAskLine are left out, so that the asker can always
// read it.
base::Error ServeAsk(proxy::Stream& s, const LookupFunc& lookup,
                     base::Clock& clock = base::RealClock());

// The exit asker: one question in the air per lower-cased name, whoever asks; answers, "nx" and
// "cannot ask" are kept for kAskedTTL, other failures only reach the lookups that waited for them.
class ExitAsker : public std::enable_shared_from_this<ExitAsker> {
 public:
  // `base` gives the context under which questions are asked (the stack's serve context); the
  // question limit and the age of answers are measured on `clock`.
  static std::shared_ptr<ExitAsker> New(AskExitFunc ask, std::function<base::Context()> base,
                                        base::Clock& clock = base::RealClock());

  // The name's addresses: from a kept answer, by joining the question in the air, or by asking.
  // The end of ctx ends the wait with its error; the question goes on and its answer is kept.
  base::Result<Addrs> Lookup(const base::Context& ctx, std::string_view name);

  // Lookups waiting for a question now.
  size_t Waiting() const;

  struct Key {};
  ExitAsker(Key, AskExitFunc ask, std::function<base::Context()> base, base::Clock& clock);

 private:
  struct Flight {
    base::Signal done;
    // Set once, under mu_, before done is raised.
    Addrs addrs;
    base::Error err;
    bool landed = false;
    base::Time at;
  };

  bool StaleLocked(const Flight& f, base::Time now) const;
  void PruneLocked(base::Time now);
  void Fly(const std::string& key, const std::string& name, const std::shared_ptr<Flight>& f);

  const AskExitFunc ask_;
  const std::function<base::Context()> base_;
  base::Clock& clock_;

  mutable std::mutex mu_;  // guards flights_, waiting_ and every flight's result fields
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  size_t waiting_ = 0;
};

}  // namespace vantrel::l3
