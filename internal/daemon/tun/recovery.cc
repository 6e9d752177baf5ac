// What a device does when its wait for packets fails: keep trying, report each try, and let the
// owner hurry a try.
#include <optional>

#include "base/format.h"

#include "internal/daemon/tun/tun.h"

namespace vantrel::tun::internal {

base::Error Recover(base::Error first, const Patience& p, const base::Signal& closed,
                    base::Clock& clock, const std::function<TryResult()>& try_once,
                    base::Duration tick, base::Duration quiet) {
  const base::Time start = clock.Now();
  auto report = [&](int attempt, std::string trigger, const char* outcome, base::Error err) {
    if (!p.report) return;
    p.report(Retry{attempt, std::move(trigger), clock.Since(start), outcome, std::move(err)});
  };
  report(0, "first", "refused", std::move(first));
  auto ticker = clock.NewTicker(tick);
  auto kick = p.kick;
  int attempt = 1;
  for (;;) {
    std::optional<std::string> kicked;
    int which;
    if (kick) {
      which = base::Select(
          {base::OnSignal(closed), base::OnRecv(ticker->C()), base::OnRecv(kick, kicked)});
    } else {
      which = base::Select({base::OnSignal(closed), base::OnRecv(ticker->C())});
    }
    if (which == 0) return ErrClosed;
    const bool by_tick = which == 1;
    if (!by_tick && !kicked) {
      // The owner closed its queue after all: from now on only ticks trigger tries.
      kick.reset();
      continue;
    }
    const std::string trigger = by_tick ? "tick" : *kicked;
    TryResult r = try_once();
    switch (r.outcome) {
      case TryOutcome::kClosed:
        return ErrClosed;
      case TryOutcome::kRecovered:
        report(attempt, trigger, "recovered", {});
        return {};
      case TryOutcome::kRefused:
        if (!by_tick || clock.Since(start) < quiet) {
          report(attempt, trigger, "refused", std::move(r.err));
        }
        break;
    }
    attempt++;
  }
}

base::Error RefusalError(const std::string& name, const base::Error& wait_err, bool read_ok,
                         bool close_ok) {
  const char* sentence;
  if (!read_ok && !close_ok) {
    sentence = "both the session's read-wait handle and our own close handle are gone";
  } else if (!read_ok) {
    sentence =
        "the session's read-wait handle is gone, so the session ended without this package "
        "closing it";
  } else if (!close_ok) {
    sentence = "our own close handle is gone, which nothing but Close should be able to do";
  } else {
    sentence = "both handles are still valid, so the wait failed for some other reason";
  }
  return base::Errorf("tun: waiting on %s: %w — %s", name, wait_err, sentence);
}

}  // namespace vantrel::tun::internal
