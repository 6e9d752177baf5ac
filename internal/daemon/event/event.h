// Events: the one vocabulary for what happens in the daemon. An Event of a dotted kind goes to an
// Emit function; the kinds table gives each kind a severity and a group, the catalogue gives it a
// sentence, and the sinks here log it, fan it out and fold its repeats.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "internal/daemon/i18n/i18n.h"

namespace vantrel::event {

// An area and a word joined by a dot ("tunnel.opened"); a few have a third part.
using Kind = std::string;

enum class Severity : int { Detail = 0, Alert = 1 };
enum class Group : int { Lifecycle = 0, Negotiation = 1, Traffic = 2 };

// A kind's row of the kinds table.
struct Spec {
  event::Severity severity = event::Severity::Detail;
  event::Group group = event::Group::Lifecycle;
};

// The texts a kind's sentence may use.
struct Args {
  std::string device;
  std::string peer_id;
  std::string target;
  std::string detail;
  std::string err;  // the error's text, or empty
};

// A kind with its texts: what a front end keeps to show an event later.
struct Message {
  Kind kind;
  event::Args args;

  bool Empty() const { return kind.empty(); }
  // The kind's sentence in lang (else English) with its placeholders filled and trailing spaces
  // removed; for a kind the catalogue lacks, an "unknown event" line with every value quoted.
  std::string Render(std::string_view lang) const;
};

struct Event {
  Kind kind;
  std::string device;       // the other device's name
  std::string peer_id;      // the other device's id
  std::string target;       // a forwarded target, host and port
  std::string detail;       // free detail: for some kinds a count, a duration or a state word
  std::string local_addr;   // this end's address of a path
  std::string remote_addr;  // the far end's address of a path
  base::Error err;

  // The kind's values from the kinds table; a kind missing there is Detail and Lifecycle.
  event::Severity Severity() const;
  event::Group Group() const;
  event::Args Args() const;
  event::Message Message() const;
};

// Where events go. Called synchronously on the emitting thread, possibly from many threads at
// once: it must be quick, must not block and must not call back into the emitter. An empty
// function is a valid Emit that drops everything.
using Emit = std::function<void(const Event&)>;

// Every emitter sends through this, never by calling an Emit directly.
inline void Send(const Emit& emit, const Event& e) {
  if (emit) emit(e);
}

// The kinds table row of a kind.
Spec SpecOf(std::string_view kind);

// One row of the kinds table as it is listed.
struct KindRow {
  std::string_view kind;
  event::Severity severity;
  event::Group group;
};
// Every row, in the table's order within its group.
std::span<const KindRow> Kinds();

std::string Render(std::string_view lang, const Event& e);

// An Emit that hands each event to every sink in order, skipping empty ones.
Emit Fanout(std::vector<Emit> sinks);

// Prints one finished log line; called concurrently.
using LinePrinter = std::function<void(std::string_view message)>;

// The log sink: each event rendered in English, tagged with the start of its peer id when the
// sentence does not name it, "! " in front for an Alert, printed as one line.
Emit Logger(LinePrinter print);

// A LinePrinter writing "<prefix><local date and time> <message>\n" lines ("vantrel: 2025/01/31
// 14:03:07 ...") to out, one whole line per write. The clock must outlive the printer.
LinePrinter LineWriter(std::shared_ptr<base::Writer> out, base::Clock& clock,
                       std::string prefix = "vantrel: ");

// Folding of repeats. Events of one key within `window` of the first one after it are counted
// and dropped; the next event of that key after the window is passed on after a summary
// ("log.repeats_suppressed" when it carries an error, else "log.repeats_folded") with the count.
// Keys: the kind and the error's text with digits folded. Each returns an empty Emit when given
// one; the clock must outlive the returned Emit.
Emit Collapse(Emit emit, base::Duration window, base::Clock& clock);
// The same, also keyed by the detail with digits folded.
Emit CollapseByDetail(Emit emit, base::Duration window, base::Clock& clock);
// Folds only the listed kinds (by kind, error and detail); every other kind passes straight on.
Emit CollapseKinds(Emit emit, base::Duration window, base::Clock& clock, std::vector<Kind> kinds);

// Every maximal run of ASCII digits becomes one "#".
std::string WithoutDigits(std::string_view s);

// The nine noisy kinds that the daemon's log folds over kLogFoldWindow.
inline constexpr base::Duration kLogFoldWindow = std::chrono::seconds(5);
std::vector<Kind> LogFoldedKinds();

}  // namespace vantrel::event
