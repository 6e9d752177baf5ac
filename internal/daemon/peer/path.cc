// A connection after negotiation: the ICE state (route lost, route back, why a first attempt
// failed), which candidate pair carries it and what kind of path that is, the SCTP association
// told of path moves, the peer's certificate checked, and the peer's data channels handed to the
// waiting tunnel control or to the stream layer.
#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/identity/identity.h"
#include "internal/daemon/peer/conn.h"
#include "internal/daemon/peer/exchange.h"
#include "internal/daemon/proxy/label/label.h"
#include "internal/verify/verify.h"
#include "rtc/webrtc/dtls_transport.h"
#include "rtc/webrtc/sctp_transport.h"

namespace vantrel::peer {

namespace {

bool privateIP(std::string_view text) {
  auto ip = base::net::IP::Parse(text);
  if (!ip) return false;
  return ip->IsPrivate() || ip->IsLinkLocalUnicast() || ip->IsLoopback();
}

// One line of the checklist: the pairs of one local and remote kind.
struct group {
  int pairs = 0;
  int answered = 0;
  int noAnswer = 0;
  int unchecked = 0;
  base::Duration fastest{};
};

}  // namespace

std::string candidate::String() const { return base::Sprintf("%s(%s:%d)", kind, ip, port); }

candidate candidateInfo(const webrtc::StatsReport& report, const std::string& id) {
  auto it = report.find(id);
  if (it == report.end()) return {};
  auto c = std::dynamic_pointer_cast<const webrtc::ICECandidateStats>(it->second);
  if (!c) return {};
  return candidate{
      .kind = std::string(webrtc::String(static_cast<webrtc::ICECandidateType>(c->CandidateType))),
      .ip = c->IP,
      .port = c->Port};
}

std::string pathVerdict(const candidate& local, const candidate& remote,
                        const std::vector<std::string>& ownPublic) {
  if (local.kind == "relay" || remote.kind == "relay") return "ice.path.relay";
  if (local.kind == "host" && remote.kind == "host") return "ice.path.lan";
  const bool known = !remote.ip.empty() && remote.ip != "?";
  if (known && !local.ip.empty() && local.ip != "?" && local.ip == remote.ip) {
    return "ice.path.hairpin";
  }
  // A host candidate that reaches the peer at this side's own public address: the router turned
  // the packets around, as it does for two reflexive ends of one address.
  if (known && std::ranges::find(ownPublic, remote.ip) != ownPublic.end()) {
    return "ice.path.hairpin";
  }
  if (!privateIP(remote.ip)) return "ice.path.hole_punch";
  return "ice.path.lan";
}

std::string checklistReport(const webrtc::StatsReport& report) {
  std::map<std::string, group> groups;  // byte order of the names
  for (const auto& [id, s] : report) {
    auto pair = std::dynamic_pointer_cast<const webrtc::ICECandidatePairStats>(s);
    if (!pair) continue;
    auto& g = groups[candidateInfo(report, pair->LocalCandidateID).kind + "→" +
                     candidateInfo(report, pair->RemoteCandidateID).kind];
    ++g.pairs;
    if (pair->RequestsSent == 0) {
      ++g.unchecked;
    } else if (pair->FirstRequestTimestamp > 0 && pair->FirstResponseTimestamp > 0) {
      const auto took = std::chrono::milliseconds(
          static_cast<int64_t>(pair->FirstResponseTimestamp - pair->FirstRequestTimestamp));
      if (g.answered == 0 || took < g.fastest) g.fastest = took;
      ++g.answered;
    } else {
      ++g.noAnswer;
    }
  }
  std::string out;
  for (const auto& [name, g] : groups) {
    if (!out.empty()) out += " | ";
    out += base::Sprintf("%s %d", name, g.pairs);
    if (g.answered > 0) {
      out +=
          base::Sprintf(" · %d answered, first in %s", g.answered, base::FormatDuration(g.fastest));
    }
    if (g.noAnswer > 0) out += base::Sprintf(" · %d no answer", g.noAnswer);
    if (g.unchecked > 0) out += base::Sprintf(" · %d never checked", g.unchecked);
  }
  return out;
}

// ---- ICE state ----

void Conn::onICEState(webrtc::ICEConnectionState s) {
  using S = webrtc::ICEConnectionState;
  // The path report at connection is counted with the others before anything is told of the
  // state, so that a close it sets off (or one that comes right after) waits for its lines.
  if (s == S::kConnected) pathReports_->Add(1);
  iceState_.store(static_cast<int32_t>(s));
  emit("ice.state", std::string(webrtc::String(s)));
  diagNoteState(s);
  if (s == S::kConnected) diagEnd("connected");
  if (s == S::kFailed) diagEnd("failed");
  if (s == S::kClosed) diagEnd("closed");
  if (s == S::kConnected) {
    everConnected_.store(true);
    if (!logSelectedPair()) reportPathLater();
    pathReports_->Done();
    cancelPathRepair();
    if (routeLost_.exchange(false) && cfg_.OnRouteAlive) cfg_.OnRouteAlive(cfg_.PeerID);
  }
  if (s == S::kDisconnected) (void)noteDisconnected(clock().Now());
  if (s == S::kFailed && everConnected_.load()) {
    diagDeath("route_lost");
    routeLost_.store(true);
    if (auto w = routeWatcher()) w->RouteLost();
    if (cfg_.OnRouteDead) cfg_.OnRouteDead(cfg_.PeerID);
  }
  if (s == S::kFailed) emit(failureKind());
  if (s == S::kClosed || (s == S::kFailed && !everConnected_.load())) {
    cancelPathRepair();
    markClosed();
  }
}

std::string Conn::failureKind() const {
  if (everConnected_.load()) return "ice.path_lost";
  if (cfg_.DropPrivateRemoteCandidates) return "ice.hairpin_unsupported";
  if (cfg_.RelayServer) return "ice.punch_and_relay_failed";
  return "ice.punch_failed";
}

// ---- Selected pair ----

std::shared_ptr<webrtc::ICETransport> Conn::iceTransport() const {
  auto sctp = pc_->SCTP();
  if (!sctp) return nullptr;
  auto dtls = sctp->Transport();
  if (!dtls) return nullptr;
  return std::dynamic_pointer_cast<webrtc::ICETransport>(dtls->ICETransport());
}

std::optional<webrtc::ICECandidatePairStats> Conn::selectedPairStats() {
  auto ice = iceTransport();
  if (!ice) return std::nullopt;
  auto [stats, found] = ice->GetSelectedCandidatePairStats();
  if (!found) return std::nullopt;
  return stats;
}

void Conn::onSelectedPairChange() {
  auto self = shared_from_this();
  pathReports_->Add(1);
  base::Go("peer path report", [self, reports = pathReports_] {
    self->reportPathChange();
    reports->Done();
  });
  base::Go("peer sctp path change", [self] { self->tellSCTPPathChanged(); });
  base::Go("peer diag switch", [self] { self->diagSwitch(); });
  if (cfg_.OnPathSettled) base::Go("peer path settled", [fn = cfg_.OnPathSettled] { fn(); });
}

void Conn::reportPathChange() {
  if (!lastPair_.load()->empty()) logSelectedPair();
}

void Conn::tellSCTPPathChanged() {
  auto sctp = pc_->SCTP();
  if (!sctp || sctp->State() != webrtc::SCTPTransportState::kConnected) return;
  sctp->PathChanged();
  emit("sctp.path_changed");
}

// The statistics can name the selected pair a moment after the transport says it is connected;
// the report then looks again a few times, so that the path is still logged.
void Conn::reportPathLater() {
  pathReports_->Add(1);
  base::Go("peer path report", [self = shared_from_this(), reports = pathReports_] {
    // A connection closing meanwhile gets one last look: its teardown waits for this report.
    for (int i = 0; i < 40; ++i) {
      const bool closed = self->closed_->WaitFor(std::chrono::milliseconds(50));
      if (!self->lastPair_.load()->empty() || self->logSelectedPair() || closed) break;
    }
    reports->Done();
  });
}

bool Conn::logSelectedPair() {
  const auto report = pc_->GetStats();
  if (auto line = checklistReport(report); !line.empty()) emit("ice.checklist", line);
  const auto selected = selectedPairStats();
  const webrtc::ICECandidatePairStats* chosen = nullptr;
  for (const auto& [id, s] : report) {
    auto pair = dynamic_cast<const webrtc::ICECandidatePairStats*>(s.get());
    if (!pair || pair->State != "succeeded") continue;
    const bool match = selected ? pair->LocalCandidateID == selected->LocalCandidateID &&
                                      pair->RemoteCandidateID == selected->RemoteCandidateID
                                : pair->Nominated;
    if (match) {
      chosen = pair;
      break;
    }
  }
  if (chosen == nullptr) return false;
  const candidate local = candidateInfo(report, chosen->LocalCandidateID);
  const candidate remote = candidateInfo(report, chosen->RemoteCandidateID);
  auto text = std::make_shared<const std::string>(local.String() + "|" + remote.String());
  if (*lastPair_.exchange(text) == *text) return true;  // reported already

  std::string detail = base::Sprintf("local=%s remote=%s", local.String(), remote.String());
  const std::string base = baseOf(local.ip, local.port);
  // The interfaces as the agent last read them: a fresh read of the kernel's tables can take
  // longer than a short-lived connection lasts.
  const stdnet::InterfaceList known = netw_ ? netw_->Interfaces() : nullptr;
  const auto holding = [&](std::string_view ip) {
    return known ? interfaceHolding(ip, *known) : interfaceHolding(ip);
  };
  std::string via = holding(local.ip);
  if (via.empty() && !base.empty()) via = holding(base);
  if (!via.empty()) detail += " via=" + via;
  emit("ice.path", detail);

  const std::string verdict = pathVerdict(local, remote, gatherSoFar().reflexiveAddrs);
  event::Event e;
  e.kind = verdict;
  e.peer_id = cfg_.PeerID;
  if (verdict != "ice.path.relay") {
    e.local_addr = verdict == "ice.path.lan" && !base.empty() ? base : local.ip;
    e.remote_addr = remote.ip;
  }
  event::Send(cfg_.Events, e);
  if (verdict == "ice.path.relay") (void)startManualRenomination();
  return true;
}

bool Conn::OnRelay() {
  auto selected = selectedPairStats();
  if (!selected) return false;
  return isRelayPair(pc_->GetStats(), *selected);
}

base::Error Conn::VerifyPeer() {
  auto sctp = pc_->SCTP();
  auto dtls = sctp ? sctp->Transport() : nullptr;
  if (!sctp || !dtls) return base::NewError("no SCTP transport; connection is not established");
  const auto der = dtls->GetRemoteCertificate();
  if (der.empty()) return base::NewError("peer presented no certificate");
  return verify::FingerprintMatches(cfg_.ExpectedFingerprint,
                                    identity::Fingerprint(std::string_view(
                                        reinterpret_cast<const char*>(der.data()), der.size())));
}

// ---- Data channels ----

void Conn::onDataChannel(const std::shared_ptr<webrtc::DataChannel>& ch) {
  bool primary = false;
  {
    std::lock_guard lock(mu_);
    if (!offered_ && !dc_ && !proxy::IsForwardLabel(ch->Label())) {
      dc_ = ch;
      primary = true;
    }
  }
  if (!primary) {
    routeForward(ch);
    return;
  }
  streamStep("primary", ch);
  std::weak_ptr<Conn> weak = weak_from_this();
  sendWhenOpen(ch, primaryOpened_, [weak] {
    if (auto self = weak.lock()) self->answerOpened();
  });
}

void Conn::routeForward(const std::shared_ptr<webrtc::DataChannel>& ch) {
  std::function<void(std::shared_ptr<webrtc::DataChannel>)> handler;
  {
    std::lock_guard lock(mu_);
    if (onForward_) {
      handler = onForward_;
    } else {
      pendingForward_.push_back(ch);
    }
  }
  if (handler) {
    handler(ch);
  } else {
    streamStep("held", ch);
  }
}

void Conn::OnForwardChannel(std::function<void(std::shared_ptr<webrtc::DataChannel>)> handler) {
  std::vector<std::shared_ptr<webrtc::DataChannel>> taken;
  {
    std::lock_guard lock(mu_);
    onForward_ = handler;
    taken = std::move(pendingForward_);
    pendingForward_.clear();
  }
  for (const auto& ch : taken) {
    streamStep("replayed", ch);
    if (handler) handler(ch);
  }
}

void Conn::streamStep(std::string_view step, const std::shared_ptr<webrtc::DataChannel>& ch) {
  const auto id = ch->ID();
  emit("stream.step", base::Sprintf("%s %s id=%s", step, ch->Label(),
                                    id ? std::to_string(*id) : std::string("?")));
}

void Conn::WatchRoute(std::shared_ptr<RouteWatcher> w) {
  std::lock_guard lock(routeMu_);
  route_ = std::move(w);
}

std::shared_ptr<RouteWatcher> Conn::routeWatcher() {
  std::lock_guard lock(routeMu_);
  return route_;
}

}  // namespace vantrel::peer
