// Cancellation and deadlines carried down a call tree, with the cause of a cancellation (Go's
// context package).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"

namespace vantrel::base {

VANTREL_SENTINEL(kCanceled, "context canceled");
VANTREL_SENTINEL(kDeadlineExceeded, "context deadline exceeded");

namespace internal {
class ContextNode;
}

// A cheap, copyable handle. A default-constructed Context is Background: never done, no
// deadline. Copies share state, and each derived context keeps its parent's state alive.
class Context {
 public:
  Context() = default;

  // Raised once the context is cancelled or its deadline passes. Valid while any copy of this
  // context lives.
  const Signal& Done() const;
  // nil while not done, then kCanceled or kDeadlineExceeded.
  Error Err() const;
  std::optional<Time> Deadline() const;

 private:
  friend class internal::ContextNode;
  friend Error Cause(const Context& ctx);
  friend std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

  explicit Context(std::shared_ptr<internal::ContextNode> node) : node_(std::move(node)) {}

  std::shared_ptr<internal::ContextNode> node_;  // null for Background
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

Context Background();

// Each cancel function is idempotent and safe from any thread: the first cancellation (by it, the
// parent or the deadline) wins. Calling it releases the context's hold on its parent and its
// deadline timer, so call it once the work is over.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The cancel function takes the cause that Cause reports (a nil cause reports kCanceled).
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// Done at the earlier of the parent's deadline and `deadline`, as measured by `clock`.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                            Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = RealClock());
// As WithDeadline and WithTimeout, with `cause` reported by Cause when the deadline passes.
std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, Time deadline, Error cause,
                                                 Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Duration timeout,
                                                Error cause, Clock& clock = RealClock());
// Never cancelled and without a deadline, whatever becomes of the parent.
Context WithoutCancel(const Context& parent);

// Why the context is done: the cause given to its cancellation (inherited from the ancestor whose
// cancellation reached it), else Err(). nil while not done.
Error Cause(const Context& ctx);

// Runs fn on its own thread once ctx is done (at once if it already is). The returned function
// stops that: it returns true if this call kept fn from running.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

// A Select case for the context being done.
inline SelectCase OnDone(const Context& ctx) { return OnSignal(ctx.Done()); }

namespace internal {
// How many children are hooked under ctx: lets tests see that finished children let go.
size_t ChildCount(const Context& ctx);
}  // namespace internal

}  // namespace vantrel::base
