// Stream reset (RFC 6525, Outgoing SSN Reset Request and Re-configuration Response only). A
// peer's request is performed only once every DATA chunk it sent before it has arrived; until
// then it is held, answered "in progress", and performed by the acknowledgement step as soon as
// the cumulative TSN catches up. A request the peer sends again after it was performed is
// answered again and resets nothing.
#include "base/format.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/serial.h"

namespace vantrel::sctp {

using base::Error;
using base::Errorf;

base::Result<std::vector<Packet>> AssociationCore::handleReconfig(ChunkReconfig& c, base::Time now) {
  log_.Tracef("[%s] handleReconfig", name_);
  std::vector<Packet> out;
  auto a = handleReconfigParam(c.paramA, now);
  if (!a) return std::unexpected(a.error());
  if (c.paramB) {
    auto b = handleReconfigParam(c.paramB, now);
    if (!b) return std::unexpected(b.error());
    if (*a) out.push_back(std::move(**a));
    if (*b) out.push_back(std::move(**b));
    return out;
  }
  if (*a) out.push_back(std::move(**a));
  return out;
}

base::Result<std::optional<Packet>> AssociationCore::handleReconfigParam(
    const std::shared_ptr<Param>& p, base::Time now) {
  if (auto req = std::dynamic_pointer_cast<ParamOutgoingResetRequest>(p)) {
    log_.Tracef("[%s] handleReconfigParam (OutgoingResetRequest)", name_);
    if (performed_.count(req->reconfigRequestSequenceNumber)) {
      // Sent again before our answer reached the peer: the answer goes again, and the streams
      // are left alone, since their identifiers may carry new streams by now.
      log_.Debugf("[%s] reset request %d again: answered, already performed", name_,
                  req->reconfigRequestSequenceNumber);
      return std::optional<Packet>(resetResponse(req->reconfigRequestSequenceNumber,
                                                 ReconfigResult::SuccessPerformed));
    }
    uint32_t cum = payload_queue_.getcumulativeTSN();
    // Serial comparison: the TSNs of a long association wrap past 2^32.
    if (sna32LT(cum, req->senderLastTSN) && reconfig_requests_.size() >= maxReconfigRequests) {
      return std::unexpected(
          Errorf("%w: %d", ErrTooManyReconfigRequests, reconfig_requests_.size()));
    }
    reconfig_requests_[req->reconfigRequestSequenceNumber] = req;
    return std::optional<Packet>(resetStreamsIfAny(*req));
  }
  if (auto resp = std::dynamic_pointer_cast<ParamReconfigResponse>(p)) {
    log_.Tracef("[%s] handleReconfigParam (ReconfigResponse)", name_);
    uint32_t rsn = resp->reconfigResponseSequenceNumber;
    if (resp->result == ReconfigResult::InProgress) {
      if (reconfigs_.count(rsn)) {
        rtx_timers_[timerReconfig]->stop();
        rtx_timers_[timerReconfig]->start(rto_mgr_.getRTO(), now);
      }
      return std::optional<Packet>();
    }
    if (resp->result == ReconfigResult::SuccessPerformed) resetOutgoingStreamSequenceNumbers(rsn);
    reconfigs_.erase(rsn);
    if (reconfigs_.empty()) rtx_timers_[timerReconfig]->stop();
    return std::optional<Packet>();
  }
  return std::unexpected(
      Errorf("%w: %s", ErrParamterType, p ? p->TypeName() : std::string("<nil>")));
}

Packet AssociationCore::resetStreamsIfAny(const ParamOutgoingResetRequest& req) {
  uint32_t cum = payload_queue_.getcumulativeTSN();
  ReconfigResult result = ReconfigResult::SuccessPerformed;
  if (sna32LTE(req.senderLastTSN, cum)) {
    log_.Debugf("[%s] resetStream(): senderLastTSN=%d <= peerLastTSN=%d", name_, req.senderLastTSN,
                cum);
    for (uint16_t id : req.streamIdentifiers) {
      // The peer has closed its side of a stream we refused: the identifier is free again.
      if (refused_) refused_->reset(id);
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;
      // The stream's lock comes after the association's, and this only wakes its readers.
      it->second->onInboundStreamReset();
      noteReadable(it->second);
      log_.Debugf("[%s] deleting stream %d", name_, id);
      streams_.erase(it);
    }
    reconfig_requests_.erase(req.reconfigRequestSequenceNumber);
    notePerformed(req.reconfigRequestSequenceNumber);
  } else {
    log_.Debugf("[%s] resetStream(): senderLastTSN=%d > peerLastTSN=%d", name_, req.senderLastTSN,
                cum);
    result = ReconfigResult::InProgress;
  }
  return resetResponse(req.reconfigRequestSequenceNumber, result);
}

Packet AssociationCore::resetResponse(uint32_t rsn, ReconfigResult result) {
  auto resp = std::make_shared<ParamReconfigResponse>();
  resp->reconfigResponseSequenceNumber = rsn;
  resp->result = result;
  auto c = std::make_shared<ChunkReconfig>();
  c->paramA = resp;
  return createPacket({c});
}

void AssociationCore::notePerformed(uint32_t rsn) {
  if (!performed_.insert(rsn).second) return;
  performed_order_.push_back(rsn);
  if (performed_order_.size() > performedResetMemory) {
    performed_.erase(performed_order_.front());
    performed_order_.pop_front();
  }
}

void AssociationCore::resetOutgoingStreamSequenceNumbers(uint32_t rsn) {
  auto it = reconfigs_.find(rsn);
  if (it == reconfigs_.end()) return;
  auto req = std::dynamic_pointer_cast<ParamOutgoingResetRequest>(it->second->paramA);
  if (!req) return;
  for (uint16_t id : req->streamIdentifiers) {
    if (auto s = streams_.find(id); s != streams_.end()) {
      s->second->resetOutgoingStreamSequenceNumbers();
    }
  }
}

std::vector<Packet> AssociationCore::performHeldResets() {
  std::vector<Packet> out;
  if (reconfig_requests_.empty()) return out;
  uint32_t cum = payload_queue_.getcumulativeTSN();
  std::vector<std::shared_ptr<ParamOutgoingResetRequest>> ready;
  for (const auto& [rsn, req] : reconfig_requests_) {
    if (sna32LTE(req->senderLastTSN, cum)) ready.push_back(req);
  }
  for (const auto& req : ready) {
    Packet p = resetStreamsIfAny(*req);
    log_.Debugf("[%s] RESET RESPONSE: %+v", name_, p);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vantrel::sctp
