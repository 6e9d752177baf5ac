// The signaling half of a connection: the first offer, the peer's offers, answers and candidates,
// descriptions sent before their candidates, remote candidates held by ICE generation, and the
// bookkeeping of each gathering pass.
#include "internal/daemon/peer/exchange.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/peer/conn.h"
#include "rtc/ice/candidate.h"

namespace vantrel::peer {

namespace {

// The lines of an SDP text, each without its "\r".
std::vector<std::string_view> sdpLines(std::string_view sdp) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == sdp.size()) break;
    start = end + 1;
  }
  return out;
}

std::optional<webrtc::ICECandidateType> remoteType(const ice::Candidate& c) {
  auto t = webrtc::convertTypeFromICE(c.Type());
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

std::string gatherRun::summary() const {
  if (asked) return base::Sprintf("host %d · srflx %d · relay %d", host, srflx, relay);
  return base::Sprintf("host %d (no ICE server configured)", host);
}

std::string roundedMs(base::Duration d) {
  return base::FormatDuration(base::Round(d, std::chrono::milliseconds(1)));
}

std::string sdpUfrag(std::string_view sdp) {
  for (auto line : sdpLines(sdp)) {
    if (line.starts_with("a=ice-ufrag:")) return std::string(line.substr(12));
  }
  return {};
}

std::string candidateUfrag(const remoteCandidate& c) {
  if (c.ufrag && !c.ufrag->empty()) return *c.ufrag;
  const auto at = c.line.find(" ufrag ");
  if (at == std::string::npos) return {};
  const auto from = at + 7;
  const auto to = c.line.find(' ', from);
  return c.line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// ---- Offer and descriptions ----

base::Result<Conn::PrimaryChan> Conn::Offer(const std::string& label) {
  auto opened = base::MakeChan<std::shared_ptr<webrtc::DataChannel>>(1);
  auto ch = pc_->CreateDataChannel(label);
  if (!ch) return base::Fail(base::Errorf("create data channel: %w", ch.error()));
  {
    std::lock_guard lock(mu_);
    dc_ = *ch;
    offered_ = true;
  }
  sendWhenOpen(*ch, opened);
  holdCandidates();
  auto offer = pc_->CreateOffer();
  if (!offer) {
    dropHeldCandidates();
    return base::Fail(base::Errorf("create offer: %w", offer.error()));
  }
  if (base::Error err = pc_->SetLocalDescription(*offer)) {
    dropHeldCandidates();
    return base::Fail(base::Errorf("set local description: %w", err));
  }
  if (base::Error err = sendDescriptionFirst("offer", *offer, false)) return base::Fail(err);
  return opened;
}

void Conn::sendWhenOpen(const std::shared_ptr<webrtc::DataChannel>& ch, const PrimaryChan& to,
                        std::function<void()> then) {
  // Both ends held weakly: the channel keeps its handler, and `to` keeps the channel once it
  // opened, so a strong hold on either would make the two keep each other, and with them the
  // channel's SCTP, DTLS and ICE transports, alive after everyone else let go.
  std::weak_ptr<webrtc::DataChannel> weakCh = ch;
  std::weak_ptr<base::Chan<std::shared_ptr<webrtc::DataChannel>>> weakTo = to;
  ch->OnOpen([weakCh, weakTo, then = std::move(then)] {
    auto c = weakCh.lock();
    auto t = weakTo.lock();
    if (c && t && t->TrySend(c) && then) then();
  });
}

void Conn::OnAnswer(std::function<void()> fn) { onAnswer_.Add(std::move(fn)); }

void Conn::answerOpened() {
  onAnswer_.Run();
}

base::Error Conn::sendDescription(std::string_view kind, const webrtc::SessionDescription& d,
                                  bool restart) {
  protocol::SessionDescription sd{
      .type = std::string(webrtc::String(d.Type)), .sdp = d.SDP, .restart = restart};
  auto payload = protocol::EncodeSessionDescription(sd);
  if (!payload) return payload.error();
  if (!cfg_.Send) return base::NewError("no signaling sender for the peer");
  return cfg_.Send(protocol::Envelope{.kind = std::string(kind), .payload = *payload});
}

void Conn::holdCandidates() {
  std::lock_guard lock(outMu_);
  outHolding_ = true;
}

void Conn::dropHeldCandidates() {
  std::lock_guard lock(outMu_);
  outHolding_ = false;
  outQueue_.clear();
}

void Conn::sendCandidate(protocol::Envelope e) {
  {
    std::lock_guard lock(outMu_);
    if (outHolding_) {
      outQueue_.push_back(std::move(e));
      return;
    }
  }
  if (cfg_.Send) (void)cfg_.Send(e);
}

base::Error Conn::sendDescriptionFirst(std::string_view kind, const webrtc::SessionDescription& d,
                                       bool restart) {
  if (base::Error err = sendDescription(kind, d, restart)) {
    dropHeldCandidates();
    return err;
  }
  std::unique_lock lock(outMu_);
  for (;;) {
    auto queued = std::move(outQueue_);
    outQueue_.clear();
    if (queued.empty()) break;
    lock.unlock();
    for (const auto& e : queued) {
      if (cfg_.Send) (void)cfg_.Send(e);
    }
    lock.lock();
  }
  // Cleared under the same hold that found the queue empty: a candidate either was queued and
  // sent above, or finds the flag clear and goes out itself, after the description.
  outHolding_ = false;
  return {};
}

// ---- Gathering passes ----

void Conn::beginGather() {
  diagBegin();
  std::lock_guard lock(gatherMu_);
  gather_ = gatherRun{};
  gather_.startedAt = clock().Now();
  gather_.asked = !cfg_.STUNURL.empty() || cfg_.RelayServer.has_value();
  gatherDone_ = std::make_shared<base::Signal>();
  newRelayPass();
}

std::shared_ptr<const base::Signal> Conn::gathering() {
  std::lock_guard lock(gatherMu_);
  if (gatherDone_) return gatherDone_;
  static const std::shared_ptr<base::Signal> done = [] {
    auto s = std::make_shared<base::Signal>();
    s->Raise();
    return s;
  }();
  return done;
}

gatherRun Conn::gatherSoFar() {
  std::lock_guard lock(gatherMu_);
  return gather_;
}

void Conn::endGather() {
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard lock(gatherMu_);
    done = std::move(gatherDone_);
    gatherDone_.reset();
  }
  if (done) done->Raise();
}

void Conn::onLocalCandidate(const webrtc::ICECandidate* c) {
  if (c == nullptr) {
    const gatherRun run = gatherSoFar();
    emit("ice.gathered",
         base::Sprintf("%s — %s", roundedMs(clock().Since(run.startedAt)), run.summary()));
    if (std::string missed =
            gatherMissDetail(missedAddresses(run.hostAddrs, keepInterface_), run.hostAddrs);
        !missed.empty()) {
      emit("ice.gather_missed", missed);
    }
    endGather();
    endRelayPass();
    return;
  }
  base::Time startedAt;
  {
    std::lock_guard lock(gatherMu_);
    switch (c->Typ) {
      case webrtc::ICECandidateType::kHost:
        ++gather_.host;
        if (!c->Address.empty()) gather_.hostAddrs.push_back(c->Address);
        break;
      case webrtc::ICECandidateType::kSrflx:
        ++gather_.srflx;
        if (!c->Address.empty()) gather_.reflexiveAddrs.push_back(c->Address);
        break;
      case webrtc::ICECandidateType::kRelay:
        ++gather_.relay;
        break;
      default:
        break;
    }
    startedAt = gather_.startedAt;
  }
  diagLocal(*c);
  std::string detail = base::Sprintf("%s(%s:%d)", webrtc::String(c->Typ), c->Address, int(c->Port));
  if (!c->RelatedAddress.empty()) detail += " base=" + c->RelatedAddress;
  emit("ice.candidate_local",
       base::Sprintf("%s after %s", detail, roundedMs(clock().Since(startedAt))));
  if (!c->RelatedAddress.empty()) {
    std::lock_guard lock(mu_);
    candidateBase_[base::Sprintf("%s:%d", c->Address, int(c->Port))] = c->RelatedAddress;
  }
  const auto init = c->ToJSON();
  auto payload = protocol::EncodeCandidate(protocol::Candidate{
      .candidate = init.Candidate, .sdp_mid = init.SDPMid, .sdp_mline_index = init.SDPMLineIndex});
  if (!payload) return;
  trickle(c->Typ, protocol::Envelope{.kind = "candidate", .payload = *payload});
}

std::string Conn::baseOf(std::string_view ip, int port) {
  std::lock_guard lock(mu_);
  auto it = candidateBase_.find(base::Sprintf("%s:%d", ip, port));
  return it == candidateBase_.end() ? std::string() : it->second;
}

// ---- The peer's envelopes ----

base::Error Conn::Handle(const protocol::Envelope& e) {
  if (e.kind == "answer") {
    auto sd = protocol::DecodeSessionDescription(e.payload);
    if (!sd) return base::Errorf("parse answer: %w", sd.error());
    takeRemoteGeneration(sd->sdp);
    if (base::Error err = pc_->SetRemoteDescription({webrtc::SDPType::kAnswer, sd->sdp, nullptr})) {
      return err;
    }
    flushCandidates();
    emit("ice.answer_arrived", roundedMs(clock().Since(gatherSoFar().startedAt)));
    answerArrived();
    return {};
  }
  if (e.kind == "candidate") {
    auto cand = protocol::DecodeCandidate(e.payload);
    if (!cand) return base::Errorf("parse candidate: %w", cand.error());
    remoteCandidate r{.line = cand->candidate,
                      .mid = cand->sdp_mid,
                      .index = cand->sdp_mline_index,
                      .ufrag = std::nullopt};
    bool waits = false;
    bool firstDrop = false;
    {
      std::lock_guard lock(mu_);
      if (!pc_->RemoteDescription()) {
        waits = true;
        // Bounded: a peer that never sends its description cannot grow this without end.
        if (pendingCandidates_.size() >= maxPendingCandidates) {
          firstDrop = ++droppedPending_ == 1;
        } else {
          pendingCandidates_.push_back(r);
        }
      }
    }
    if (firstDrop) {
      emit("ice.candidates_dropped",
           base::Sprintf("cap %d reached before the description", maxPendingCandidates));
    }
    if (waits) return {};
    if (holdForGeneration(r)) return {};
    return addRemoteCandidate(r);
  }
  if (e.kind == "offer") {
    auto sd = protocol::DecodeSessionDescription(e.payload);
    if (!sd) return base::Errorf("parse offer: %w", sd.error());
    if (const auto state = pc_->SignalingState(); state != webrtc::SignalingState::kStable) {
      emit("ice.restart_collided", std::string(webrtc::String(state)));
      return {};
    }
    cancelPathRepair();
    if (auto again = answerAgain(sd->sdp)) {
      emit("ice.offer_repeated");
      flushCandidates();
      return sendDescription("answer", *again, false);
    }
    relistInterfaces();
    refreshRelay();
    beginGather();
    takeRemoteGeneration(sd->sdp);
    holdCandidates();
    if (base::Error err = pc_->SetRemoteDescription({webrtc::SDPType::kOffer, sd->sdp, nullptr})) {
      dropHeldCandidates();
      return base::Errorf("set remote offer: %w", err);
    }
    auto answer = pc_->CreateAnswer();
    if (!answer) {
      dropHeldCandidates();
      return base::Errorf("create answer: %w", answer.error());
    }
    if (base::Error err = pc_->SetLocalDescription(*answer)) {
      dropHeldCandidates();
      return base::Errorf("set local answer: %w", err);
    }
    {
      std::lock_guard lock(mu_);
      answeredOffer_ = iceGeneration(sd->sdp);
    }
    flushCandidates();
    return sendDescriptionFirst("answer", *answer, false);
  }
  return base::Errorf("unexpected signaling kind %q", e.kind);
}

std::optional<webrtc::SessionDescription> Conn::answerAgain(std::string_view offerSDP) {
  const std::string gen = iceGeneration(offerSDP);
  std::lock_guard lock(mu_);
  if (gen.empty() || gen != answeredOffer_) return std::nullopt;
  auto local = pc_->LocalDescription();
  if (!local || local->Type != webrtc::SDPType::kAnswer) return std::nullopt;
  return local;
}

base::Error Conn::addRemoteCandidate(const remoteCandidate& r) {
  loop_->saw(r.line);
  announceReflexive(r.line);
  emitRemoteFirst(r);
  reportRemote(r);
  diagRemote(r);
  return pc_->AddICECandidate(webrtc::ICECandidateInit{
      .Candidate = r.line, .SDPMid = r.mid, .SDPMLineIndex = r.index, .UsernameFragment = r.ufrag});
}

void Conn::emitRemoteFirst(const remoteCandidate& r) {
  auto c = ice::UnmarshalCandidate(r.line);
  if (!c) return;
  auto type = remoteType(**c);
  if (!type) return;
  base::Duration since{};
  {
    std::lock_guard lock(gatherMu_);
    if (gather_.startedAt.IsZero() || !gather_.remoteSeen.insert(*type).second) return;
    since = clock().Since(gather_.startedAt);
  }
  emit("ice.remote_first", base::Sprintf("%s — %s", roundedMs(since), webrtc::String(*type)));
}

void Conn::reportRemote(const remoteCandidate& r) {
  auto c = ice::UnmarshalCandidate(r.line);
  if (!c) return;
  auto type = remoteType(**c);
  std::string detail =
      base::Sprintf("%s(%s:%d)", type ? webrtc::String(*type) : std::string_view("unknown"),
                    (*c)->Address(), (*c)->Port());
  if (const auto& rel = (*c)->RelatedAddress(); rel && !rel->address.empty()) {
    detail += " base=" + rel->address;
  }
  const base::Time startedAt = gatherSoFar().startedAt;
  if (startedAt.IsZero()) {
    detail += " before gathering";
  } else {
    detail += " after " + roundedMs(clock().Since(startedAt));
  }
  emit("ice.candidate_remote", detail);
}

bool Conn::holdForGeneration(const remoteCandidate& r) {
  const std::string ufrag = candidateUfrag(r);
  if (ufrag.empty()) return false;
  std::string current;
  bool sayStale = false;
  bool firstDrop = false;
  {
    std::lock_guard lock(mu_);
    auto remote = pc_->RemoteDescription();
    if (!remote) return false;
    current = sdpUfrag(remote->SDP);
    if (ufrag == current) return false;
    if (std::ranges::find(appliedUfrags_, ufrag) != appliedUfrags_.end()) {
      sayStale = ufrag != staleSaid_;
      staleSaid_ = ufrag;
    } else if (pendingCandidates_.size() >= maxPendingCandidates) {
      firstDrop = ++droppedPending_ == 1;
    } else {
      pendingCandidates_.push_back(r);
      ++heldAhead_;
    }
  }
  if (sayStale) emit("ice.candidate_stale", "ufrag " + ufrag + ", current " + current);
  if (firstDrop) {
    emit("ice.candidates_dropped",
         base::Sprintf("cap %d reached before the description", maxPendingCandidates));
  }
  return true;
}

void Conn::flushCandidates() {
  std::vector<remoteCandidate> taken;
  int heldAhead = 0;
  size_t dropped = 0;
  std::string current;
  {
    std::lock_guard lock(mu_);
    taken = std::move(pendingCandidates_);
    pendingCandidates_.clear();
    heldAhead = std::exchange(heldAhead_, 0);
    dropped = std::exchange(droppedPending_, 0);
    if (auto remote = pc_->RemoteDescription()) current = sdpUfrag(remote->SDP);
    if (!current.empty() && (appliedUfrags_.empty() || appliedUfrags_.back() != current)) {
      appliedUfrags_.push_back(current);
      if (appliedUfrags_.size() > appliedUfragsKept) {
        appliedUfrags_.erase(appliedUfrags_.begin(),
                             appliedUfrags_.end() - static_cast<ptrdiff_t>(appliedUfragsKept));
      }
    }
  }
  std::vector<remoteCandidate> stay;
  std::map<std::string, int> unmatched;
  int droppedTotal = 0;
  for (auto& r : taken) {
    const std::string ufrag = candidateUfrag(r);
    if (ufrag.empty() || ufrag == current) {
      stay.push_back(std::move(r));
    } else {
      ++unmatched[ufrag];
      ++droppedTotal;
    }
  }
  if (dropped > 0) {
    emit("ice.candidates_dropped",
         base::Sprintf("%d dropped · cap %d", dropped, maxPendingCandidates));
  }
  if (heldAhead > 0) {
    emit("ice.candidates_held",
         base::Sprintf("%d · ufrag %s", std::max(0, heldAhead - droppedTotal), current));
  }
  for (const auto& [ufrag, n] : unmatched) {
    emit("ice.candidates_unmatched", base::Sprintf("%d · ufrag %s, applied %s", n, ufrag, current));
  }
  for (const auto& r : stay) {
    if (base::Error err = addRemoteCandidate(r)) emitWithErr("ice.candidate_late", {}, err);
  }
}

void Conn::emitWithErr(std::string kind, std::string detail, base::Error err) const {
  event::Event e;
  e.kind = std::move(kind);
  e.peer_id = cfg_.PeerID;
  e.detail = std::move(detail);
  e.err = std::move(err);
  event::Send(cfg_.Events, e);
}

}  // namespace vantrel::peer
