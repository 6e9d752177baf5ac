#include "internal/daemon/proxy/status.h"

#include <array>
#include <optional>
#include <vector>

#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/proxy/flow.h"

namespace vantrel::proxy {

std::string NotAdmitted::Text() const {
  return "that device did not let you in: there is no permission for this there (its owner or an "
         "admin can give one)";
}

base::Error RefusedHere(base::Error was) { return base::MakeError<NotAdmitted>(std::move(was)); }

namespace {

// What the reading task found: the first message's size and first byte, or the read's error.
struct FirstMessage {
  size_t n = 0;
  uint8_t first = 0;
  base::Error err;
};

base::Result<bool> Interpret(const FirstMessage& m) {
  if (m.err) return base::Fail(base::Errorf("%w: %w", ErrStatusUnread, m.err));
  if (m.n != 1) {
    return base::Fail(base::Errorf("%w: first message was %d bytes, want 1", ErrNoStatus, m.n));
  }
  switch (m.first) {
    case kStatusReached:
      return false;
    case kStatusReachedFlow:
      return true;
    case kStatusNoTarget:
      return base::Fail(ErrNoTarget);
    case kStatusNotOffered:
      return base::Fail(ErrDoorNotOffered);
    case kStatusNotUpYet:
      return base::Fail(ErrDoorNotUpYet);
    case kStatusLost:
      return base::Fail(ErrDoorLost);
    case kStatusNotAdmitted:
      return base::Fail(ErrNotAdmitted);
    default:
      return base::Fail(base::Errorf("%w: unexpected status %d", ErrNoStatus, m.first));
  }
}

}  // namespace

base::Result<bool> AwaitStatusFlow(const base::Context& ctx, const std::shared_ptr<Stream>& s,
                                   base::Clock& clock) {
  // The reader posts into a channel of one, so it never blocks on a result nobody takes; after a
  // failed wait it may stay in its read until the caller closes the stream.
  auto read = base::MakeChan<FirstMessage>(1);
  base::Go("stream status read", [s, read] {
    std::array<uint8_t, kMaxMessage> buf;
    FirstMessage m;
    if (auto n = s->Read(buf)) {
      m.n = *n;
      m.first = buf[0];
    } else {
      m.err = n.error();
    }
    read->TrySend(std::move(m));
  });

  std::shared_ptr<const base::Signal> route;
  base::Duration patience = kStatusPatience;
  if (auto* aware = dynamic_cast<RouteAware*>(s.get())) {
    route = aware->RouteGone();
    if (aware->RouteDown()) patience = base::Duration::zero();
  }
  auto* asker = dynamic_cast<Asker*>(s.get());

  const std::shared_ptr<base::Timer> deadline = clock.NewTimer(kStatusDeadline);
  std::shared_ptr<base::Timer> patient;
  struct StopTimers {
    const std::shared_ptr<base::Timer>& a;
    std::shared_ptr<base::Timer>& b;
    ~StopTimers() {
      a->Stop();
      if (b) b->Stop();
    }
  } stop{deadline, patient};

  if (patience > base::Duration::zero()) {
    patient = clock.NewTimer(patience);
  } else if (asker != nullptr) {
    // The route is already down: ask at once rather than after the patience.
    if (base::Error err = asker->Unanswered(patience)) return base::Fail(err);
  }

  for (;;) {
    std::optional<FirstMessage> got;
    std::vector<base::SelectCase> cases = {
        base::OnRecv(read, got),
        base::OnRecv(deadline->C()),
        base::OnDone(ctx),
    };
    const int route_case = route ? static_cast<int>(cases.size()) : -1;
    if (route) cases.push_back(base::OnSignal(*route));
    const int patience_case = patient ? static_cast<int>(cases.size()) : -1;
    if (patient) cases.push_back(base::OnRecv(patient->C()));

    const int i = base::Select(cases);
    if (i == 0) return Interpret(*got);
    if (i == 1) return base::Fail(ErrNoStatus);
    if (i == 2) return base::Fail(ctx.Err());
    if (i == route_case) return base::Fail(ErrRouteLost);
    if (i == patience_case) {
      // Asked at most once per wait: the timer is not armed again.
      patient->Stop();
      patient.reset();
      if (asker != nullptr) {
        if (base::Error err = asker->Unanswered(patience)) return base::Fail(err);
      }
    }
  }
}

Opener WithStatus(Opener open, base::Clock& clock) {
  return [open = std::move(open), &clock](std::string_view device) -> OpenFunc {
    OpenFunc inner = open(device);
    return [inner = std::move(inner), &clock](
               const base::Context& ctx,
               const Target& target) -> base::Result<std::shared_ptr<Stream>> {
      auto s = inner(ctx, target);
      if (!s) return s;
      auto flow = AwaitStatusFlow(ctx, *s, clock);
      if (!flow) {
        base::Error err = flow.error();
        if (base::Is(err, ErrNotAdmitted)) err = RefusedHere(ErrNoTarget);
        (void)(*s)->Close();  // the refusal is what the caller needs to hear
        return base::Fail(err);
      }
      return MaybeFlow(*s, *flow);
    };
  };
}

}  // namespace vantrel::proxy
