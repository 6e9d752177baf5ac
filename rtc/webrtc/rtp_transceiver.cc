#include "rtc/webrtc/rtp_transceiver.h"

#include <algorithm>
#include <map>

#include "rtc/rtp/packet.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/fmtp/fmtp.h"
#include "rtc/webrtc/sdp_readers.h"

namespace vantrel::webrtc {

namespace {

bool IsRTX(const RTPCodecParameters& c) {
  std::string m = c.MimeType;
  std::transform(m.begin(), m.end(), m.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return m == "video/rtx";
}

}  // namespace

RTPTransceiver::RTPTransceiver(Key, RTPCodecType kind_, std::shared_ptr<const API> api_)
    : kind(kind_), api(std::move(api_)) {}

std::shared_ptr<RTPTransceiver> newRTPTransceiver(std::shared_ptr<RTPReceiver> receiver,
                                                  std::shared_ptr<RTPSender> sender,
                                                  RTPTransceiverDirection direction,
                                                  RTPCodecType kind,
                                                  std::shared_ptr<const API> api) {
  auto t = std::make_shared<RTPTransceiver>(RTPTransceiver::Key(), kind, std::move(api));
  t->setReceiver(std::move(receiver));
  t->setSender(std::move(sender));
  t->setDirection(direction);
  t->setCurrentDirection(RTPTransceiverDirection::kUnknown);
  return t;
}

std::string RTPTransceiver::Mid() const {
  auto m = mid.load();
  return m ? *m : std::string();
}

base::Error RTPTransceiver::SetMid(const std::string& m) {
  if (auto old = mid.load(); old && !old->empty()) {
    return base::Errorf("%w: %s to %s", errRTPTransceiverCannotChangeMid, *old, m);
  }
  mid.store(std::make_shared<const std::string>(m));
  return {};
}

void RTPTransceiver::setSender(std::shared_ptr<RTPSender> s) {
  if (s) s->setRTPTransceiver(shared_from_this());
  if (auto prev = sender.load()) prev->setRTPTransceiver(nullptr);
  sender.store(std::move(s));
}

void RTPTransceiver::setReceiver(std::shared_ptr<RTPReceiver> r) {
  if (r) r->setRTPTransceiver(shared_from_this());
  if (auto prev = receiver.load()) prev->setRTPTransceiver(nullptr);
  receiver.store(std::move(r));
}

base::Error RTPTransceiver::Stop() {
  if (auto s = sender.load()) {
    if (base::Error err = s->Stop()) return err;
  }
  if (auto r = receiver.load()) {
    if (base::Error err = r->Stop()) return err;
  }
  setDirection(RTPTransceiverDirection::kInactive);
  setCurrentDirection(RTPTransceiverDirection::kInactive);
  return {};
}

base::Error RTPTransceiver::SetCodecPreferences(std::vector<RTPCodecParameters> list) {
  std::unique_lock lk(mu);
  const std::vector<RTPCodecParameters> engine = api->mediaEngine->getCodecsByKind(kind);
  for (const RTPCodecParameters& c : list) {
    if (codecParametersFuzzySearch(c, engine).second == codecMatchType::codecMatchNone) {
      return base::Errorf("%w %s", errRTPTransceiverCodecUnsupported, c.MimeType);
    }
  }
  codecs = filterUnattachedRTX(std::move(list));
  return {};
}

std::vector<RTPCodecParameters> RTPTransceiver::getCodecs() const {
  std::shared_lock lk(mu);
  std::vector<RTPCodecParameters> engine = api->mediaEngine->getCodecsByKind(kind);
  if (codecs.empty()) return filterUnattachedRTX(std::move(engine));
  std::vector<RTPCodecParameters> kept;
  for (const RTPCodecParameters& pref : codecs) {
    auto [match, type] = codecParametersFuzzySearch(pref, engine);
    if (type == codecMatchType::codecMatchNone) continue;
    RTPCodecParameters c = pref;
    if (c.PayloadType == 0) c.PayloadType = match.PayloadType;
    std::vector<RTCPFeedback> fb;
    for (const RTCPFeedback& f : pref.RTCPFeedback) {
      if (std::find(match.RTCPFeedback.begin(), match.RTCPFeedback.end(), f) !=
          match.RTCPFeedback.end()) {
        fb.push_back(f);
      }
    }
    c.RTCPFeedback = std::move(fb);
    kept.push_back(std::move(c));
  }
  return filterUnattachedRTX(std::move(kept));
}

void RTPTransceiver::setCodecPreferencesFromRemoteDescription(const sdp::MediaDescription& media) {
  auto remote = codecsFromMediaDescription(media);
  if (!remote) return;
  std::vector<RTPCodecParameters> remaining = *remote;
  std::vector<RTPCodecParameters> candidates = api->mediaEngine->getCodecsByKind(kind);
  std::map<PayloadType, PayloadType> mapping;

  auto pass = [&](codecMatchType wanted) {
    std::vector<RTPCodecParameters> result;
    for (size_t i = remaining.size(); i-- > 0;) {
      if (IsRTX(remaining[i])) continue;
      auto [match, type] = codecParametersFuzzySearch(remaining[i], candidates);
      if (type != wanted) continue;
      mapping[remaining[i].PayloadType] = match.PayloadType;
      RTPCodecParameters c = remaining[i];
      c.PayloadType = match.PayloadType;
      result.insert(result.begin(), std::move(c));
      remaining.erase(remaining.begin() + static_cast<ptrdiff_t>(i));
      const fmtp::FMTP want =
          fmtp::Parse(match.MimeType, match.ClockRate, match.Channels, match.SDPFmtpLine);
      for (size_t j = candidates.size(); j-- > 0;) {
        const fmtp::FMTP have = fmtp::Parse(candidates[j].MimeType, candidates[j].ClockRate,
                                            candidates[j].Channels, candidates[j].SDPFmtpLine);
        if (want.Match(have)) {
          candidates.erase(candidates.begin() + static_cast<ptrdiff_t>(j));
          break;
        }
      }
    }
    return result;
  };
  std::vector<RTPCodecParameters> result = pass(codecMatchType::codecMatchExact);
  for (RTPCodecParameters& c : pass(codecMatchType::codecMatchPartial))
    result.push_back(std::move(c));

  for (const auto& [remotePT, enginePT] : mapping) {
    if (findRTXPayloadType(remotePT, remaining) == 0) continue;
    const PayloadType rtxPT = findRTXPayloadType(enginePT, candidates);
    if (rtxPT == 0) continue;
    for (const RTPCodecParameters& c : candidates) {
      if (c.PayloadType == rtxPT) {
        result.push_back(c);
        break;
      }
    }
  }
  (void)SetCodecPreferences(std::move(result));
}

std::shared_ptr<RTPTransceiver> findByMid(const std::string& mid, TransceiverList& list) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->Mid() == mid) {
      auto t = *it;
      list.erase(it);
      return t;
    }
  }
  return nullptr;
}

std::shared_ptr<RTPTransceiver> satisfyTypeAndDirection(RTPCodecType kind,
                                                        RTPTransceiverDirection remote,
                                                        TransceiverList& list) {
  using D = RTPTransceiverDirection;
  std::vector<D> tries;
  switch (remote) {
    case D::kSendrecv:
      tries = {D::kRecvonly, D::kSendrecv, D::kSendonly};
      break;
    case D::kSendonly:
      tries = {D::kRecvonly};
      break;
    case D::kRecvonly:
      tries = {D::kSendonly, D::kSendrecv};
      break;
    default:
      break;
  }
  for (D want : tries) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->Mid().empty() && (*it)->Kind() == kind && (*it)->Direction() == want) {
        auto t = *it;
        list.erase(it);
        return t;
      }
    }
  }
  return nullptr;
}

base::Result<unknownRTPPacket> handleUnknownRTPPacket(std::span<const uint8_t> buf,
                                                      uint8_t midExtensionID,
                                                      uint8_t streamIDExtensionID,
                                                      uint8_t repairStreamIDExtensionID) {
  rtp::Packet p;
  if (base::Error err = p.Unmarshal(buf)) return base::Fail(err);
  unknownRTPPacket out;
  out.paddingOnly = p.Header.Padding && p.Payload.empty();
  if (!p.Header.Extension) return out;
  auto text = [&](uint8_t id) {
    if (auto e = p.Header.GetExtension(id)) return std::string(e->begin(), e->end());
    return std::string();
  };
  out.mid = text(midExtensionID);
  out.rid = text(streamIDExtensionID);
  out.rsid = text(repairStreamIDExtensionID);
  return out;
}

}  // namespace vantrel::webrtc
