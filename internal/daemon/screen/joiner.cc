#include "internal/daemon/screen/joiner.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <utility>

#include "base/text.h"
#include "internal/daemon/filepage/filepage.h"

namespace vantrel::screen {
namespace {

using peerstate::Trigger;

// What every row of one snapshot reads besides its own device and view record.
struct RowSources {
  std::string_view lang;
  std::string_view self_id;
  const screen::Conns* conns;
  const StatesFunc& states;
  const WaitingFunc& waiting;
  AttemptCache& cache;
};

Status RowStatus(const RowSources& src, const client::Device& d, const view::Peer& p) {
  ConnReading r;
  if (src.conns != nullptr) r = src.conns->ConnState(d.device_id);
  if (r.known) {
    switch (r.state) {
      case RegistryState::Dialing:
        return Status(kConnecting);
      case RegistryState::Open: {
        std::string_view s = pathStatus(p.path);
        return Status(s.empty() ? kConnecting : s);
      }
      case RegistryState::Failed:
        return Status(kFailed);
    }
  } else if (!d.online) {
    return Status(kOffline);
  }
  if (p.last_problem.kind == "punch.vpn_carries_traffic") return Status(kVPN);
  if (!p.last_problem.Empty() && !p.attempts.empty() &&
      p.attempts.back()->outcome == view::Outcome::Failed) {
    return Status(kFailed);
  }
  return {};
}

// Whether the state table does something for the trigger: an action, or a move elsewhere.
bool Moves(peerstate::State s, Trigger t) {
  const peerstate::Step step = peerstate::Next(s, t);
  return step.action != peerstate::Action::Nothing || step.next != s;
}

std::vector<SharedAttempt> Attempts(const RowSources& src, const view::Peer& p) {
  std::vector<SharedAttempt> out;
  out.reserve(p.attempts.size());
  for (auto it = p.attempts.rbegin(); it != p.attempts.rend(); ++it) {
    out.push_back(src.cache.Get(*it, src.lang));
  }
  return out;
}

Device Row(const RowSources& src, const client::Device& d, const view::Peer& p) {
  Device r;
  r.device_id = d.device_id;
  r.name = d.name;
  r.device_type = d.device_type;
  r.fingerprint = d.fingerprint;
  r.tag = d.tag;
  r.online = d.online;
  r.capabilities = d.capabilities;
  r.version = d.version;
  if (d.last_seen) r.last_seen = *d.last_seen;
  r.self = !d.device_id.empty() && d.device_id == src.self_id;
  if (!p.last_problem.Empty()) r.last_problem = p.last_problem.Render(src.lang);
  r.attempts = Attempts(src, p);

  if (!r.self) {
    r.files_url = filepage::PageURL(d.name);
    r.status = RowStatus(src, d, p);
    std::optional<peerstate::State> state;
    if (src.states) state = src.states(d.device_id);
    if (!state) {
      r.can_open = d.online;
      r.can_close = true;
    } else {
      r.can_open = d.online && Moves(*state, Trigger::Asked);
      r.can_close = Moves(*state, Trigger::AskedToClose);
    }
    if (Connected(r.status)) {
      r.since = p.since;
      r.local_addr = p.local_addr;
      r.remote_addr = p.remote_addr;
      r.path_quiet = p.path_quiet;
      r.path_dead = p.path_dead;
      r.path_deadlocked = p.path_deadlocked;
      r.path_repairing = state == peerstate::State::Repairing;
    }
    r.no_signaling = src.waiting && src.waiting(d.device_id);
  }
  r.status_label = Label(r.status, src.lang);
  std::string_view tag = Tag(r.status);
  r.short_label = tag.empty() ? r.status_label : std::string(tag);
  return r;
}

}  // namespace

Attempt RenderAttempt(std::string_view lang, const view::Attempt& a) {
  Attempt o;
  o.started = a.started;
  o.ended = a.ended;
  o.outcome = view::String(a.outcome);
  o.status = pathStatus(a.path);
  o.status_label = Label(o.status, lang);
  if (!a.problem.Empty()) o.problem = a.problem.Render(lang);
  o.lines.reserve(a.lines.size());
  for (const view::Line& l : a.lines) {
    o.lines.push_back(Line{l.at, l.message.kind, l.message.Render(lang)});
  }
  return o;
}

SharedAttempt AttemptCache::Get(const std::shared_ptr<const view::Attempt>& a,
                                std::string_view lang) {
  // A running attempt is the view's copy of the moment; it is shown once and not kept.
  if (a->outcome == view::Outcome::Running) return RenderAttempt(lang, *a);
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(a.get());
    // The address alone could be a newer attempt's once the old one is gone: the entry must
    // belong to this very attempt.
    if (it != entries_.end() && !it->second.source.owner_before(a) &&
        !a.owner_before(it->second.source) && it->second.lang == lang) {
      it->second.used = true;
      return it->second.rendered;
    }
  }
  SharedAttempt rendered = Prewrite(RenderAttempt(lang, *a));
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(a.get(), Entry{a, std::string(lang), rendered, true});
  return rendered;
}

void AttemptCache::Sweep(size_t used) {
  std::lock_guard lock(mu_);
  if (entries_.size() > used) {
    std::erase_if(entries_, [](const auto& kv) { return !kv.second.used; });
  }
  for (auto& [_, e] : entries_) e.used = false;
}

std::string_view pathStatus(std::string_view path_kind) {
  if (path_kind == "ice.path.lan") return kLAN;
  if (path_kind == "ice.path.relay") return kRelay;
  if (path_kind == "ice.path.hairpin") return kHairpin;
  if (path_kind == "ice.path.hole_punch") return kP2P;
  return {};
}

void SortRows(std::vector<Device>& rows) {
  struct Key {
    bool self;
    bool connected;
    bool online;
    std::string lower;
  };
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (const Device& d : rows) {
    keys.push_back({d.self, Connected(d.status), d.online, base::text::ToLower(d.name)});
  }
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Key& x = keys[a];
    const Key& y = keys[b];
    if (x.self != y.self) return x.self;
    if (x.connected != y.connected) return x.connected;
    if (x.online != y.online) return x.online;
    if (x.lower != y.lower) return x.lower < y.lower;
    return rows[a].name < rows[b].name;
  });
  std::vector<Device> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

void Joiner::AttachConnector(StatesFunc states, WaitingFunc waiting_for_signaling) {
  std::lock_guard lock(mu_);
  states_ = std::move(states);
  waiting_ = std::move(waiting_for_signaling);
}

base::Result<Model> Joiner::Snapshot(const base::Context& ctx) const {
  std::shared_ptr<const std::vector<client::Device>> devices;
  if (dir) {
    auto listed = dir(ctx);
    if (!listed) return base::Fail(listed.error());
    devices = std::move(*listed);
  }

  std::map<std::string, view::Peer> peers;
  if (view) peers = view->Peers();

  StatesFunc states;
  WaitingFunc waiting;
  {
    std::lock_guard lock(mu_);
    states = states_;
    waiting = waiting_;
  }

  Model m;
  m.lang = lang ? lang() : std::string();
  if (token_live && !token_live()) {
    m.auth = kAuthOut;
  } else if (cloud_reachable && !cloud_reachable()) {
    m.auth = kAuthNoCloud;
  } else {
    m.auth = kAuthIn;
  }
  if (email) m.email = email();
  if (self_id) m.self_id = self_id();

  m.registered = true;
  m.web = web;
  if (accounts) m.accounts = accounts();
  if (orgs) m.orgs = orgs();
  if (update) m.update = update();
  if (google) m.google = google();

  if (devices) {
    const RowSources src{m.lang, m.self_id, conns.get(), states, waiting, attempts_};
    m.devices.reserve(devices->size());
    size_t used = 0;
    for (const client::Device& d : *devices) {
      auto it = peers.find(d.device_id);
      static const view::Peer none;
      m.devices.push_back(Row(src, d, it == peers.end() ? none : it->second));
      used += m.devices.back().attempts.size();
    }
    attempts_.Sweep(used);
    SortRows(m.devices);
  }
  return m;
}

}  // namespace vantrel::screen
