#include "internal/daemon/view/view.h"

#include <algorithm>
#include <string_view>

namespace vantrel::view {
namespace {

using event::Group;
using event::Severity;

bool In(std::string_view kind, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), kind) != set.end();
}

bool IsPathVerdict(std::string_view kind) {
  return In(kind, {"ice.path.hole_punch", "ice.path.lan", "ice.path.hairpin", "ice.path.relay"});
}

bool IsAboutTheFarEndsService(std::string_view kind) {
  return In(kind, {"peer.service_down", "peer.status_missing", "peer.not_admitted"});
}

bool IsFailure(std::string_view kind) {
  return In(kind, {"punch.failed", "punch.relay_failed", "punch.vpn_carries_traffic",
                   "punch.failed_again", "fingerprint.mismatch", "conn.too_many", "conn.peer_full",
                   "attempt.cancelled", "peer.refused", "peer.refused_again", "glare.stood_down"});
}

void ClearPath(Peer& p) {
  p.path.clear();
  p.local_addr.clear();
  p.remote_addr.clear();
  p.since = base::Time{};
  p.path_quiet = false;
  p.path_dead = false;
  p.path_deadlocked = false;
}

void AppendLine(Attempt& a, Line line) {
  if (a.lines.size() >= kLinesKept) {
    a.lines.erase(a.lines.begin() + kFirstLinesKept);
    ++a.lines_dropped;
  }
  a.lines.push_back(std::move(line));
}

}  // namespace

std::string String(Outcome o) {
  switch (o) {
    case Outcome::Connected:
      return "connected";
    case Outcome::Failed:
      return "failed";
    case Outcome::Superseded:
      return "superseded";
    case Outcome::Running:
      break;
  }
  return "running";
}

std::shared_ptr<View> View::New(int keep, base::Clock& clock) {
  return std::make_shared<View>(Key{}, keep, clock);
}

View::View(Key, int keep, base::Clock& clock)
    : keep_(keep < 1 ? 1 : static_cast<size_t>(keep)), clock_(clock) {}

event::Emit View::Emit() {
  return [self = shared_from_this()](const event::Event& e) { self->Record(e); };
}

void View::Record(const event::Event& e) {
  if (e.kind == "conn.ended" && !e.peer_id.empty()) {
    Disconnected(e.peer_id);
    return;
  }
  const event::Spec row = event::SpecOf(e.kind);
  if (e.peer_id.empty() || row.group == Group::Lifecycle) return;

  std::lock_guard lock(mu_);
  Entry& en = peers_[e.peer_id];
  Peer& p = en.peer;
  if (row.severity == Severity::Alert) p.last_problem = e.Message();
  if (e.kind == "route.stuck_awaiting_answer") p.path_deadlocked = true;
  if (e.kind == "ice.state") {
    if (e.detail == "disconnected") {
      p.path_quiet = true;
      p.path_dead = false;
    } else if (e.detail == "failed") {
      p.path_dead = true;
      p.path_quiet = false;
    } else {
      p.path_quiet = false;
      p.path_dead = false;
      p.path_deadlocked = false;
    }
  }
  if (e.kind == "forward.started_named") p.last_problem = {};
  if (row.group == Group::Negotiation) RecordNegotiation(en, e);
}

// Ends the running attempt. From here on it is shared and never changed.
void View::End(Entry& en, Outcome outcome, base::Time at, event::Message problem) {
  en.running->outcome = outcome;
  en.running->ended = at;
  en.running->problem = std::move(problem);
  en.running.reset();
}

void View::RecordNegotiation(Entry& en, const event::Event& e) {
  Peer& p = en.peer;
  const base::Time now = clock_.Now();
  if (e.kind == "attempt.started" && en.running) End(en, Outcome::Superseded, now, {});
  if (!en.running) {
    en.running = std::make_shared<Attempt>();
    en.running->started = now;
    p.attempts.push_back(en.running);
    if (p.attempts.size() > keep_) {
      p.attempts.erase(p.attempts.begin(),
                       p.attempts.begin() + static_cast<ptrdiff_t>(p.attempts.size() - keep_));
    }
  }
  Attempt* cur = en.running.get();
  AppendLine(*cur, Line{now, e.Message()});

  if (IsPathVerdict(e.kind)) {
    cur->path = e.kind;
    p.path = e.kind;
    p.local_addr = e.local_addr;
    p.remote_addr = e.remote_addr;
  }
  if (e.kind == "fingerprint.matched") {
    End(en, Outcome::Connected, now, {});
    p.since = now;
    if (!IsAboutTheFarEndsService(p.last_problem.kind)) p.last_problem = {};
  } else if (IsFailure(e.kind)) {
    End(en, Outcome::Failed, now, e.Message());
    ClearPath(p);
  }
}

void View::Disconnected(std::string_view peer_id) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(std::string(peer_id));
  if (it == peers_.end()) return;
  ClearPath(it->second.peer);
  if (it->second.running) End(it->second, Outcome::Superseded, clock_.Now(), {});
}

void View::Forget() {
  std::map<std::string, Entry> old;
  {
    std::lock_guard lock(mu_);
    old.swap(peers_);
  }
}

std::map<std::string, Peer> View::Peers() const {
  std::lock_guard lock(mu_);
  std::map<std::string, Peer> out;
  for (const auto& [id, en] : peers_) {
    Peer& p = out.emplace_hint(out.end(), id, en.peer)->second;
    // The running attempt goes on changing here, so the copy takes it as it stands.
    if (en.running) p.attempts.back() = std::make_shared<const Attempt>(*en.running);
  }
  return out;
}

}  // namespace vantrel::view
