// Moving the connection between paths by hand, from its controlling end: off a relay onto a
// succeeded direct pair (manual renomination, for a while after a relay path was selected), and
// onto a relay pair when the path flaps.
#include "base/format.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/peer/conn.h"
#include "internal/daemon/peer/exchange.h"

namespace vantrel::peer {

namespace {

constexpr base::Duration flapWindow = std::chrono::seconds(60);
constexpr base::Duration manualRenominationPoll = std::chrono::seconds(1);
constexpr base::Duration manualRenominationWindow = std::chrono::seconds(20);

int64_t rttNanos(const webrtc::ICECandidatePairStats& p) {
  return static_cast<int64_t>(p.CurrentRoundTripTime * 1e9);
}

// Walks the succeeded pairs whose two ends pass `want`, letting `better` decide whether a later
// pair replaces the pick.
template <typename Want, typename Better>
std::optional<pickedPair> pickPair(const webrtc::StatsReport& report, Want want, Better better) {
  std::optional<pickedPair> pick;
  int64_t pickRTT = 0;
  for (const auto& [id, s] : report) {
    auto pair = dynamic_cast<const webrtc::ICECandidatePairStats*>(s.get());
    if (!pair || pair->State != "succeeded") continue;
    auto local = candidateInfo(report, pair->LocalCandidateID);
    auto remote = candidateInfo(report, pair->RemoteCandidateID);
    if (local.kind == "unknown" || remote.kind == "unknown" || !want(local, remote)) continue;
    const int64_t rtt = rttNanos(*pair);
    if (!pick || better(rtt, pickRTT)) {
      pick = pickedPair{std::move(local), std::move(remote)};
      pickRTT = rtt;
    }
  }
  return pick;
}

std::string typeName(webrtc::ICECandidateType t) {
  switch (t) {
    case webrtc::ICECandidateType::kHost:
    case webrtc::ICECandidateType::kSrflx:
    case webrtc::ICECandidateType::kPrflx:
    case webrtc::ICECandidateType::kRelay:
      return std::string(webrtc::String(t));
    default:
      return "unknown";
  }
}

struct namedPair {
  webrtc::ICECandidate local;
  webrtc::ICECandidate remote;
};

base::Result<namedPair> matchCandidates(webrtc::ICETransport& ice, const candidate& local,
                                        const candidate& remote) {
  auto locals = ice.GetLocalCandidates();
  if (!locals) return base::Fail(locals.error());
  auto remotes = ice.GetRemoteCandidates();
  if (!remotes) return base::Fail(remotes.error());
  const auto* l = findCandidate(*locals, local);
  if (!l) {
    return base::Fail(
        base::Errorf("local candidate %s is not in the gathered list", local.String()));
  }
  const auto* r = findCandidate(*remotes, remote);
  if (!r) {
    return base::Fail(
        base::Errorf("remote candidate %s is not in the gathered list", remote.String()));
  }
  return namedPair{*l, *r};
}

}  // namespace

bool isRelayPair(const webrtc::StatsReport& report, const webrtc::ICECandidatePairStats& pair) {
  return candidateInfo(report, pair.LocalCandidateID).kind == "relay" ||
         candidateInfo(report, pair.RemoteCandidateID).kind == "relay";
}

std::optional<pickedPair> pickRelayPair(const webrtc::StatsReport& report) {
  return pickPair(
      report,
      [](const candidate& l, const candidate& r) { return l.kind == "relay" || r.kind == "relay"; },
      [](int64_t rtt, int64_t pickRTT) { return rtt != 0 && (pickRTT <= 0 || rtt < pickRTT); });
}

std::optional<pickedPair> pickDirectPair(const webrtc::StatsReport& report) {
  return pickPair(
      report,
      [](const candidate& l, const candidate& r) { return l.kind != "relay" && r.kind != "relay"; },
      [](int64_t rtt, int64_t pickRTT) { return rtt < pickRTT || pickRTT <= 0; });
}

const webrtc::ICECandidate* findCandidate(const std::vector<webrtc::ICECandidate>& list,
                                          const candidate& want) {
  for (const auto& c : list) {
    if (c.Address == want.ip && c.Port == want.port && typeName(c.Typ) == want.kind) return &c;
  }
  return nullptr;
}

void Conn::reportManualRenomination(std::string detail, const base::Error& err) {
  if (err) detail += ": " + err.Message();
  emitWithErr("ice.manual_renomination", std::move(detail), err);
}

// ---- Manual renomination ----

bool Conn::startManualRenomination() {
  if (manualRenomTried_.exchange(true)) return false;
  auto self = shared_from_this();
  base::Go("peer manual renomination", [self] { self->manualRenominateOnce(); });
  return true;
}

void Conn::manualRenominateOnce() {
  auto deadline = clock().NewTimer(manualRenominationWindow);
  auto ticker = clock().NewTicker(manualRenominationPoll);
  for (;;) {
    const int which = base::Select(
        {base::OnRecv(ticker->C()), base::OnRecv(deadline->C()), base::OnSignal(*closed_)});
    if (which == 0) {
      if (tryManualRenomination()) break;
      continue;
    }
    if (which == 1) reportManualRenomination("gave up: no succeeded direct pair", {});
    break;
  }
  ticker->Stop();
  deadline->Stop();
}

bool Conn::tryManualRenomination() {
  auto ice = iceTransport();
  if (!ice) return false;
  if (ice->Role() == webrtc::ICERole::kControlled) {
    reportManualRenomination("not asked: this end is controlled", {});
    return true;
  }
  auto selected = selectedPairStats();
  if (!selected) return false;
  const auto report = pc_->GetStats();
  if (!isRelayPair(report, *selected)) {
    reportManualRenomination("not needed: already direct", {});
    return true;
  }
  auto pick = pickDirectPair(report);
  if (!pick) {
    // Nothing else checks a direct pair once the relay is selected: one that failed before the
    // relay won is tried again, so that a direct path that opens meanwhile is found at the next
    // tick.
    (void)ice->CheckDirectPairsAgain();
    return false;
  }
  auto named = matchCandidates(*ice, pick->local, pick->remote);
  if (!named) {
    reportManualRenomination(
        base::Sprintf("cannot name pair %s → %s", pick->local.String(), pick->remote.String()),
        named.error());
    return true;
  }
  base::Error err = ice->RenominateCandidatePair(named->local, named->remote);
  reportManualRenomination(
      base::Sprintf("asked %s → %s", pick->local.String(), pick->remote.String()), err);
  return true;
}

// ---- Flap demotion ----

bool Conn::noteDisconnected(base::Time now) {
  const int64_t nanos = now.time_since_epoch().count();
  const int64_t before = lastDisconnect_.exchange(nanos);
  if (before == 0 || nanos - before >= flapWindow.count()) return false;
  auto self = shared_from_this();
  base::Go("peer flap demotion", [self] { self->moveOffFlappingPath(); });
  return true;
}

void Conn::moveOffFlappingPath() {
  auto ice = iceTransport();
  if (!ice || ice->Role() != webrtc::ICERole::kControlling) return;
  auto selected = selectedPairStats();
  if (!selected) return;
  const auto report = pc_->GetStats();
  if (isRelayPair(report, *selected)) {
    reportManualRenomination("flapping: already on a relay", {});
    return;
  }
  auto pick = pickRelayPair(report);
  if (!pick) {
    reportManualRenomination("flapping: no succeeded relay pair", {});
    return;
  }
  auto named = matchCandidates(*ice, pick->local, pick->remote);
  if (!named) {
    reportManualRenomination(base::Sprintf("flapping: cannot name pair %s → %s",
                                           pick->local.String(), pick->remote.String()),
                             named.error());
    return;
  }
  base::Error err = ice->RenominateCandidatePair(named->local, named->remote);
  reportManualRenomination(
      base::Sprintf("flapping: asked %s → %s", pick->local.String(), pick->remote.String()), err);
}

}  // namespace vantrel::peer
