// The connection's side of the diagnostic records and of its sampler: attempts, switches, the
// trouble sign, the death and tunnel records, and the source the sampler reads.
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "base/task.h"
#include "internal/daemon/diag/diag.h"
#include "internal/daemon/diag/probe.h"
#include "internal/daemon/peer/conn.h"
#include "internal/daemon/peer/records.h"
#include "internal/daemon/peer/sampler.h"
#include "rtc/ice/candidate.h"
#include "rtc/webrtc/sctp_transport.h"

namespace vantrel::peer {

namespace {

int64_t wholeMs(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

using record = std::pair<diag::Head, std::shared_ptr<const diag::Body>>;

}  // namespace

diag::Recorder Conn::recorder() const { return cfg_.Diag ? *cfg_.Diag : diag::Recorder{}; }

bool Conn::diagOn() const { return recorder().On(); }

void Conn::diagWrite(diag::Head head, const diag::Body& body) {
  if (cfg_.PeerName) head.peer_name = cfg_.PeerName();
  if (base::Error err = recorder().Write(std::move(head), &body)) {
    emit("diag.write_failed", err.Message());
  }
}

void Conn::diagWriteLater(diag::Head head, std::shared_ptr<const diag::Body> body) {
  std::lock_guard lock(diagWriteMu_);
  diagQueue_.emplace_back([head = std::move(head), body = std::move(body)](Conn& c) mutable {
    c.diagWrite(std::move(head), *body);
  });
  if (diagDraining_) return;
  diagDraining_ = true;
  base::Go("peer diag write", [self = shared_from_this()] { self->diagDrain(); });
}

void Conn::diagDrain() {
  for (;;) {
    std::function<void(Conn&)> write;
    {
      std::lock_guard lock(diagWriteMu_);
      if (diagQueue_.empty()) {
        diagDraining_ = false;
        return;
      }
      write = std::move(diagQueue_.front());
      diagQueue_.pop_front();
    }
    write(*this);
  }
}

void Conn::diagPathTakenLocked(const std::string& att, const std::string& path) {
  if (!att.empty() && (diagAtts_.empty() || diagAtts_.back() != att)) diagAtts_.push_back(att);
  if (!path.empty() && (diagPaths_.empty() || diagPaths_.back() != path)) {
    diagPaths_.push_back(path);
  }
}

std::pair<std::string, std::string> Conn::diagRoleAndID() {
  auto local = pc_->LocalDescription();
  if (!local) return {};
  const std::string role = local->Type == webrtc::SDPType::kOffer ? "offer" : "answer";
  auto remote = pc_->RemoteDescription();
  if (!remote) return {role, ""};
  const std::string mine = sdpUfrag(local->SDP);
  const std::string theirs = sdpUfrag(remote->SDP);
  return {role, role == "offer" ? mine + ":" + theirs : theirs + ":" + mine};
}

std::string Conn::diagWhy(std::string_view role) {
  if (role == "answer") return "offer received";
  {
    std::lock_guard lock(diagMu_);
    if (diagTun_.empty()) return "dial";
  }
  std::lock_guard lock(restartMu_);
  if (!repairWhy_.empty()) return "restart: " + repairWhy_;
  return "restart";
}

void Conn::diagBegin() {
  if (!diagOn()) return;
  auto superseded = diagSnapshot("superseded");
  auto att = std::make_shared<diagAttempt>();
  att->start = clock().Now();
  {
    std::lock_guard lock(diagMu_);
    diagAtt_ = att;
  }
  if (superseded) diagWriteLater(std::move(superseded->first), std::move(superseded->second));
  base::Go("peer diag pairs", [self = shared_from_this(), att] { self->diagSample(att); });
}

void Conn::diagSample(std::shared_ptr<diagAttempt> att) {
  auto ticker = clock().NewTicker(std::chrono::seconds(1));
  for (;;) {
    if (base::Select({base::OnRecv(ticker->C()), base::OnSignal(*closed_)}) != 0) break;
    {
      std::lock_guard lock(diagMu_);
      if (diagAtt_ != att) break;
    }
    auto report = pc_->GetStats();
    if (!hasPairs(report)) continue;
    const base::Time now = clock().Now();
    std::lock_guard lock(diagMu_);
    if (diagAtt_ != att) break;
    att->sample = std::move(report);
    att->sampled = now;
  }
  ticker->Stop();
}

void Conn::diagLocal(const webrtc::ICECandidate& c) {
  if (!diagOn()) return;
  diagCand d;
  d.typ = std::string(webrtc::String(c.Typ));
  d.addr = hostPort(c.Address, c.Port);
  if (!c.RelatedAddress.empty()) d.sock = hostPort(c.RelatedAddress, c.RelatedPort);
  const base::Time now = clock().Now();
  std::lock_guard lock(diagMu_);
  if (!diagAtt_) return;
  d.at = wholeMs(now - diagAtt_->start);
  diagAtt_->local.push_back(std::move(d));
}

void Conn::diagRemote(const remoteCandidate& r) {
  if (!diagOn()) return;
  auto parsed = ice::UnmarshalCandidate(r.line);
  if (!parsed) return;
  const ice::Candidate& c = **parsed;
  const auto t = c.Type();
  const bool known = t == ice::CandidateType::kHost || t == ice::CandidateType::kServerReflexive ||
                     t == ice::CandidateType::kPeerReflexive || t == ice::CandidateType::kRelay;
  diagCand d;
  d.typ = std::string(ice::String(known ? t : ice::CandidateType::kUnspecified));
  d.addr = hostPort(c.Address(), c.Port());
  if (const auto& rel = c.RelatedAddress(); rel && !rel->address.empty()) {
    d.sock = hostPort(rel->address, rel->port);
  }
  const base::Time now = clock().Now();
  std::lock_guard lock(diagMu_);
  if (!diagAtt_) return;
  d.at = wholeMs(now - diagAtt_->start);
  diagAtt_->remote.push_back(std::move(d));
}

std::optional<record> Conn::diagSnapshot(std::string_view end) {
  std::shared_ptr<diagAttempt> att;
  {
    std::lock_guard lock(diagMu_);
    att = std::move(diagAtt_);
    diagAtt_.reset();
    if (att) ++diagEnding_;
  }
  if (!att) return std::nullopt;
  // Until its outcome is noted below, the ending attempt still counts as running, so that a
  // pair change seen meanwhile does not give a "switch" to the pair the attempt itself chose.
  bool noted = false;
  struct ended {
    Conn& c;
    bool& noted;
    ~ended() {
      if (noted) return;
      std::lock_guard lock(c.diagMu_);
      --c.diagEnding_;
    }
  } ending{*this, noted};
  const auto [role, id] = diagRoleAndID();
  if (role.empty()) return std::nullopt;
  auto body = std::make_shared<diagICE>();
  body->role = role;
  body->why = diagWhy(role);
  const auto report = pc_->GetStats();
  std::optional<selectedIDs> selected;
  if (auto s = selectedPairStats()) {
    selected = selectedIDs{s->LocalCandidateID, s->RemoteCandidateID};
  }
  fillICE(*body, *att, report, selected, end, clock().Now(), gatherSoFar().reflexiveAddrs);

  diag::Head head = recordHead(diag::KindICE, {}, id);
  {
    std::lock_guard lock(diagMu_);
    if (diagTun_.empty() && !id.empty()) diagTun_ = id;
    if (body->result.ok && body->result.pair) {
      const diagPair& p = body->pairs[size_t(*body->result.pair)];
      const diagCand& l = body->local[size_t(p.l)];
      const diagCand& r = body->remote[size_t(p.r)];
      diagLastPair_ = pairText(l.typ, l.addr, r.typ, r.addr);
      diagPathTakenLocked(id, body->result.path);
    }
    head.tun = diagTun_;
    --diagEnding_;
    noted = true;
  }
  head.peer = cfg_.PeerID;
  return record{std::move(head), std::move(body)};
}

void Conn::diagEnd(std::string_view end) {
  if (!diagOn()) return;
  if (auto r = diagSnapshot(end)) diagWriteLater(std::move(r->first), std::move(r->second));
}

void Conn::diagSwitch() {
  if (!diagOn()) return;
  const auto quiet = [this] { return diagAtt_ || diagEnding_ > 0 || diagOver_; };
  {
    std::lock_guard lock(diagMu_);
    if (quiet()) return;
  }
  auto sel = selectedPairStats();
  if (!sel) return;
  const auto report = pc_->GetStats();
  const candidate l = candidateInfo(report, sel->LocalCandidateID);
  const candidate r = candidateInfo(report, sel->RemoteCandidateID);
  // A pair whose candidates already left the statistics (the connection is closing under us)
  // names no path: recorded, it would replace the pair last taken with an unknown one, read as
  // a punch, in the switch and then in the death record.
  if (l == candidate{} || r == candidate{}) return;
  const std::string to = pairText(l, r);
  const std::string id = diagRoleAndID().second;
  auto body = std::make_shared<diagSwitchBody>();
  body->to = to;
  body->path = pathWord(l, r, gatherSoFar().reflexiveAddrs);
  diag::Head head = recordHead(diag::KindSwitch, cfg_.PeerID, id);
  // Decided and queued in one step, so that the records keep the order of the changes and none
  // follows the connection's end records.
  std::lock_guard lock(diagMu_);
  if (quiet() || to == diagLastPair_) return;
  body->from = std::exchange(diagLastPair_, to);
  diagPathTakenLocked(id, body->path);
  head.tun = diagTun_;
  diagWriteLater(std::move(head), std::move(body));
}

void Conn::diagNoteState(webrtc::ICEConnectionState s) {
  using S = webrtc::ICEConnectionState;
  const base::Time now = clock().Now();
  std::lock_guard lock(diagMu_);
  switch (s) {
    case S::kConnected:
    case S::kCompleted:
      diagSign_ = {};
      break;
    case S::kDisconnected:
      if (diagSign_.layer.empty()) diagSign_ = {"ice_disconnected", now};
      break;
    case S::kFailed:
      if (diagSign_.layer.empty()) diagSign_ = {"ice_failed", now};
      break;
    default:
      break;
  }
}

record Conn::diagDeathRecord(std::string_view cause) {
  const base::Time now = clock().Now();
  auto body = std::make_shared<diagDeathBody>();
  body->cause = std::string(cause);
  body->life = wholeMs(now - diagBorn_);
  diag::Head head = recordHead(diag::KindDeath, cfg_.PeerID);
  diagSignState sign;
  std::string lastPair, lastPath;
  {
    std::lock_guard lock(diagMu_);
    sign = diagSign_;
    head.tun = diagTun_;
    if (!diagAtts_.empty()) head.att = diagAtts_.back();
    lastPair = diagLastPair_;
    if (!diagPaths_.empty()) lastPath = diagPaths_.back();
  }
  if (!sign.layer.empty()) body->first = std::pair(sign.layer, wholeMs(now - sign.at));
  if (auto host = recorder().Last()) body->prev = std::pair(host->what, wholeMs(now - host->at));
  if (auto sel = selectedPairStats()) {
    const auto report = pc_->GetStats();
    const candidate l = candidateInfo(report, sel->LocalCandidateID);
    const candidate r = candidateInfo(report, sel->RemoteCandidateID);
    // A connection closing under us may still name its pair after its candidates left the
    // statistics: the pair last taken is then the truth, not an unknown pair read as a punch.
    if ((l == candidate{} || r == candidate{}) && !lastPair.empty()) {
      body->path = lastPath;
      body->pair = lastPair;
    } else {
      body->path = pathWord(l, r, gatherSoFar().reflexiveAddrs);
      body->pair = pairText(l, r);
    }
    const int64_t nowMs = base::UnixMilli(now);
    for (const auto& [id, s] : report) {
      auto p = dynamic_cast<const webrtc::ICECandidatePairStats*>(s.get());
      if (!p || p->LocalCandidateID != sel->LocalCandidateID ||
          p->RemoteCandidateID != sel->RemoteCandidateID) {
        continue;
      }
      // A packet that moved after `now` was taken would give a negative age: 0 then.
      if (p->LastPacketReceivedTimestamp > 0) {
        body->last_recv = std::max<int64_t>(
            0, nowMs - static_cast<int64_t>(std::trunc(p->LastPacketReceivedTimestamp)));
      }
      if (p->LastPacketSentTimestamp > 0) {
        body->last_sent = std::max<int64_t>(
            0, nowMs - static_cast<int64_t>(std::trunc(p->LastPacketSentTimestamp)));
      }
      break;
    }
  } else if (!lastPair.empty()) {
    body->path = lastPath;
    body->pair = lastPair;
    body->gone = true;
  }
  if (auto sctp = pc_->SCTP()) {
    if (sctp->Metadata().second) body->srtt = 1000 * sctp->Stats().SmoothedRoundTripTime;
  }
  return {std::move(head), std::move(body)};
}

void Conn::diagDeath(std::string_view cause) {
  if (!diagOn() || !everConnected_.load()) return;
  auto r = diagDeathRecord(cause);
  diagWriteLater(std::move(r.first), std::move(r.second));
}

void Conn::diagFinish() {
  if (diagFinished_.exchange(true)) return;
  if (!diagOn() || !everConnected_.load()) {
    std::lock_guard lock(diagMu_);
    diagOver_ = true;
    return;
  }
  // A pair change whose own switch task has not run yet is recorded before the end.
  diagSwitch();
  {
    std::lock_guard lock(diagMu_);
    diagOver_ = true;
  }
  const std::string cause = diagClosingHere_.load() ? "closed_here" : "closed_by_peer";
  auto death = diagDeathRecord(cause);
  auto tunnel = std::make_shared<diagTunnelBody>();
  tunnel->life = wholeMs(clock().Now() - diagBorn_);
  tunnel->end = cause;
  if (auto sctp = pc_->SCTP()) {
    const auto st = sctp->Stats();
    tunnel->sent = st.BytesSent;
    tunnel->recv = st.BytesReceived;
  }
  diag::Head head = recordHead(diag::KindTunnel, cfg_.PeerID);
  {
    std::lock_guard lock(diagMu_);
    tunnel->atts = diagAtts_;
    tunnel->paths = diagPaths_;
    tunnel->peak_up = diagPeakTx_;
    tunnel->peak_down = diagPeakRx_;
    tunnel->sent = std::max(tunnel->sent, diagSent_);
    tunnel->recv = std::max(tunnel->recv, diagRecv_);
    head.tun = diagTun_;
  }
  diagWriteLater(std::move(death.first), std::move(death.second));
  diagWriteLater(std::move(head), std::move(tunnel));
}

// ---- Sampler ----

class connSamplerSource final : public samplerSource {
 public:
  explicit connSamplerSource(Conn& c) : c_(c) {}

  bool hasTransport() override { return c_.pc_->SCTP() != nullptr; }
  std::optional<sctpReading> reading() override {
    auto sctp = c_.pc_->SCTP();
    if (!sctp || !sctp->Metadata().second) return std::nullopt;
    const auto st = sctp->Stats();
    return sctpReading{.sent = st.BytesSent,
                       .recv = st.BytesReceived,
                       .cwnd = st.CongestionWindow,
                       .srtt = st.SmoothedRoundTripTime,
                       .pending = sctp->PendingBytes()};
  }
  sctpCongestion congestion() override {
    auto sctp = c_.pc_->SCTP();
    if (!sctp) return {};
    const auto st = sctp->Stats();
    return {.cwnd = st.CongestionWindow, .srtt = st.SmoothedRoundTripTime};
  }
  std::pair<uint64_t, uint64_t> retransmits() override { return c_.DiagRetransmits(); }
  std::pair<uint64_t, uint64_t> lossJudgments() override {
    auto sctp = c_.pc_->SCTP();
    return sctp ? sctp->LossJudgments() : std::pair<uint64_t, uint64_t>{};
  }
  sctp::WireCounts wireCounts() override {
    auto sctp = c_.pc_->SCTP();
    return sctp ? sctp->WireCounts() : sctp::WireCounts{};
  }
  std::optional<sctp::SendState> sendState() override {
    auto sctp = c_.pc_->SCTP();
    if (!sctp) return std::nullopt;
    auto [s, ok] = sctp->SendState();
    if (!ok) return std::nullopt;
    return s;
  }
  std::optional<pairReading> selectedPair() override {
    auto s = c_.selectedPairStats();
    if (!s) return std::nullopt;
    return pairReading{
        .rtt = s->CurrentRoundTripTime, .checks = s->RequestsSent, .answers = s->ResponsesReceived};
  }
  bool recording() override { return c_.diagOn(); }
  void notePeak(uint64_t txRate, uint64_t rxRate, uint64_t sent, uint64_t recv) override {
    std::lock_guard lock(c_.diagMu_);
    c_.diagPeakTx_ = std::max(c_.diagPeakTx_, txRate);
    c_.diagPeakRx_ = std::max(c_.diagPeakRx_, rxRate);
    c_.diagSent_ = sent;
    c_.diagRecv_ = recv;
  }
  connView view() override {
    std::lock_guard lock(c_.diagMu_);
    return connView{.tun = c_.diagTun_,
                    .att = c_.diagAtts_.empty() ? std::string() : c_.diagAtts_.back(),
                    .path = c_.diagPaths_.empty() ? std::string() : c_.diagPaths_.back()};
  }
  void sample(const diag::Point& p) override { c_.recorder().Sample(c_.cfg_.PeerID, p); }
  void write(diag::Head head, std::shared_ptr<const diag::Body> body) override {
    head.peer = c_.cfg_.PeerID;
    c_.diagWriteLater(std::move(head), std::move(body));
  }

 private:
  Conn& c_;
};

void Conn::diagStartSampler() {
  // The sampler reads this connection through its source and holds it while it ticks, as the
  // ticks hold the sampler; both are let go when the ticks end at the close.
  struct run {
    explicit run(std::shared_ptr<Conn> c) : conn(std::move(c)), src(*conn), sampler(src) {}
    std::shared_ptr<Conn> conn;
    connSamplerSource src;
    diagSampler sampler;
  };
  auto r = std::make_shared<run>(shared_from_this());
  auto ticks = startSampler(clock(), std::shared_ptr<diagSampler>(r, &r->sampler),
                            [ended = diagSamplerEnded_] { ended->Raise(); });
  std::lock_guard lock(diagSamplerMu_);
  diagSamplerStarted_ = true;
  if (diagSamplerStopped_) {
    ticks->Stop();
    return;
  }
  diagSampler_ = std::move(ticks);
}

bool Conn::DiagSettled(base::Duration limit) {
  const auto until = base::RealClock().Now() + limit;
  bool started;
  {
    std::lock_guard lock(diagSamplerMu_);
    started = diagSamplerStarted_;
  }
  if (started && !diagSamplerEnded_->WaitFor(limit)) return false;
  for (;;) {
    {
      // The sampler's record was queued before its end was raised.
      std::lock_guard lock(diagWriteMu_);
      if (diagQueue_.empty() && !diagDraining_) return true;
    }
    if (base::RealClock().Now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Conn::diagStopSampler() {
  std::shared_ptr<base::Periodic> ticks;
  {
    std::lock_guard lock(diagSamplerMu_);
    diagSamplerStopped_ = true;
    ticks = std::move(diagSampler_);
  }
  if (ticks) ticks->Stop();
}

std::pair<uint64_t, uint64_t> Conn::DiagRetransmits() {
  auto sctp = pc_->SCTP();
  return sctp ? sctp->Retransmits() : std::pair<uint64_t, uint64_t>{};
}

void Conn::DiagActive(const diag::ProbeResult& r, uint64_t t3Before, uint64_t fastBefore) {
  if (!diagOn()) return;
  diagCapBody body = activeCapBody(r);
  connSamplerSource src(*this);
  if (src.hasTransport()) {
    const sctpCongestion cong = src.congestion();
    body.cwnd = cong.cwnd;
    body.srtt = 1000 * cong.srtt;
    const auto [t3, fast] = DiagRetransmits();
    body.t3 = counterDiff(t3, t3Before);
    body.fast = counterDiff(fast, fastBefore);
  }
  if (auto sel = src.selectedPair(); sel && sel->rtt > 0) body.pair_rtt = 1000 * sel->rtt;
  const connView v = src.view();
  body.path = v.path;
  diagWrite(recordHead(diag::KindCap, cfg_.PeerID, v.att, v.tun), body);
}

}  // namespace vantrel::peer
