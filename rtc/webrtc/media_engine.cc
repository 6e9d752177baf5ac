#include "rtc/webrtc/media_engine.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/fmtp/fmtp.h"
#include "rtc/webrtc/sdp_readers.h"

namespace vantrel::webrtc {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A decimal unsigned 8-bit number, with the number parser's texts for what is not one.
base::Result<uint8_t> ParseUint8(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Fail(base::NewError(
        base::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", std::string(s))));
  }
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + uint64_t(c - '0');
    if (v > 255) {
      return base::Fail(base::NewError(
          base::Sprintf("strconv.ParseUint: parsing %q: value out of range", std::string(s))));
    }
  }
  return uint8_t(v);
}

// The add rule shared by registration and negotiation: a payload type already used by the same
// codec changes nothing, by another codec fails.
base::Error addCodec(std::vector<RTPCodecParameters>& codecs, const RTPCodecParameters& codec) {
  for (const auto& c : codecs) {
    if (c.PayloadType != codec.PayloadType) continue;
    if (EqualFold(c.MimeType, codec.MimeType) &&
        fmtp::ClockRateEqual(codec.MimeType, c.ClockRate, codec.ClockRate) &&
        fmtp::ChannelsEqual(codec.MimeType, c.Channels, codec.Channels)) {
      return {};
    }
    return ErrCodecAlreadyRegistered;
  }
  codecs.push_back(codec);
  return {};
}

RTPCodecType KindOfSection(const sdp::MediaDescription& m) {
  if (EqualFold(m.media_name.media, "audio")) return RTPCodecType::kAudio;
  if (EqualFold(m.media_name.media, "video")) return RTPCodecType::kVideo;
  return RTPCodecType::kUnknown;
}

bool HaveDirection(const std::vector<RTPTransceiverDirection>& allowed,
                   const std::vector<RTPTransceiverDirection>& wanted) {
  for (auto d : wanted) {
    if (std::find(allowed.begin(), allowed.end(), d) != allowed.end()) return true;
  }
  return false;
}

bool ForKind(const mediaEngineHeaderExtension& e, RTPCodecType kind) {
  return (kind == RTPCodecType::kAudio && e.isAudio) || (kind == RTPCodecType::kVideo && e.isVideo);
}

}  // namespace

base::Error MediaEngine::RegisterDefaultCodecs() {
  const std::vector<RTCPFeedback> video_fb = {
      {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  struct Row {
    const char* mime;
    uint32_t clock;
    uint16_t channels;
    const char* fmtp;
    PayloadType pt;
  };
  const Row audio[] = {
      {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 111},
      {"audio/G722", 8000, 0, "", 9},
      {"audio/PCMU", 8000, 0, "", 0},
      {"audio/PCMA", 8000, 0, "", 8},
  };
  for (const auto& r : audio) {
    RTPCodecParameters c;
    c.MimeType = r.mime;
    c.ClockRate = r.clock;
    c.Channels = r.channels;
    c.SDPFmtpLine = r.fmtp;
    c.PayloadType = r.pt;
    if (auto err = RegisterCodec(c, RTPCodecType::kAudio)) return err;
  }
  const Row video[] = {
      {"video/VP8", 90000, 0, "", 96},
      {"video/rtx", 90000, 0, "apt=96", 97},
      {"video/H264", 90000, 0,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 102},
      {"video/rtx", 90000, 0, "apt=102", 103},
      {"video/H264", 90000, 0,
       "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f", 104},
      {"video/rtx", 90000, 0, "apt=104", 105},
      {"video/H264", 90000, 0,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 106},
      {"video/rtx", 90000, 0, "apt=106", 107},
      {"video/H264", 90000, 0,
       "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", 108},
      {"video/rtx", 90000, 0, "apt=108", 109},
      {"video/H264", 90000, 0,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f", 127},
      {"video/rtx", 90000, 0, "apt=127", 125},
      {"video/H264", 90000, 0,
       "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f", 39},
      {"video/rtx", 90000, 0, "apt=39", 40},
      {"video/H265", 90000, 0, "", 116},
      {"video/rtx", 90000, 0, "apt=116", 117},
      {"video/AV1", 90000, 0, "", 45},
      {"video/rtx", 90000, 0, "apt=45", 46},
      {"video/VP9", 90000, 0, "profile-id=0", 98},
      {"video/rtx", 90000, 0, "apt=98", 99},
      {"video/VP9", 90000, 0, "profile-id=2", 100},
      {"video/rtx", 90000, 0, "apt=100", 101},
      {"video/H264", 90000, 0,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f", 112},
      {"video/rtx", 90000, 0, "apt=112", 113},
  };
  for (const auto& r : video) {
    RTPCodecParameters c;
    c.MimeType = r.mime;
    c.ClockRate = r.clock;
    c.Channels = r.channels;
    c.SDPFmtpLine = r.fmtp;
    c.PayloadType = r.pt;
    if (std::string_view(r.mime) != "video/rtx") c.RTCPFeedback = video_fb;
    if (auto err = RegisterCodec(c, RTPCodecType::kVideo)) return err;
  }
  return {};
}

base::Error MediaEngine::RegisterCodec(RTPCodecParameters codec, RTPCodecType type) {
  std::unique_lock lock(mu);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  codec.statsID = "RTPCodec-" + std::to_string(nanos);
  switch (type) {
    case RTPCodecType::kAudio:
      return addCodec(audioCodecs, codec);
    case RTPCodecType::kVideo:
      return addCodec(videoCodecs, codec);
    default:
      return ErrUnknownType;
  }
}

base::Error MediaEngine::RegisterHeaderExtension(const RTPHeaderExtensionCapability& extension,
                                                 RTPCodecType type,
                                                 std::vector<RTPTransceiverDirection> directions) {
  std::unique_lock lock(mu);
  if (!negotiatedHeaderExtensions) negotiatedHeaderExtensions.emplace();
  if (directions.empty()) {
    directions = {RTPTransceiverDirection::kRecvonly, RTPTransceiverDirection::kSendonly};
  }
  for (auto d : directions) {
    if (d != RTPTransceiverDirection::kRecvonly && d != RTPTransceiverDirection::kSendonly) {
      return ErrRegisterHeaderExtensionInvalidDirection;
    }
  }
  auto it = std::find_if(headerExtensions.begin(), headerExtensions.end(),
                         [&](const auto& e) { return e.uri == extension.URI; });
  if (it == headerExtensions.end()) {
    headerExtensions.emplace_back();
    it = headerExtensions.end() - 1;
  }
  if (type == RTPCodecType::kAudio) it->isAudio = true;
  if (type == RTPCodecType::kVideo) it->isVideo = true;
  it->uri = extension.URI;
  it->allowedDirections = std::move(directions);
  return {};
}

void MediaEngine::RegisterFeedback(const RTCPFeedback& feedback, RTPCodecType type) {
  std::unique_lock lock(mu);
  std::vector<RTPCodecParameters>* codecs = nullptr;
  if (type == RTPCodecType::kVideo) codecs = &videoCodecs;
  if (type == RTPCodecType::kAudio) codecs = &audioCodecs;
  if (!codecs) return;
  for (auto& c : *codecs) {
    const bool have = std::any_of(c.RTCPFeedback.begin(), c.RTCPFeedback.end(), [&](auto& f) {
      return EqualFold(f.Type, feedback.Type) && EqualFold(f.Parameter, feedback.Parameter);
    });
    if (!have) c.RTCPFeedback.push_back(feedback);
  }
}

std::shared_ptr<MediaEngine> MediaEngine::copy() const {
  std::unique_lock lock(mu);
  auto m = std::make_shared<MediaEngine>();
  m->videoCodecs = videoCodecs;
  m->audioCodecs = audioCodecs;
  m->headerExtensions = headerExtensions;
  if (!headerExtensions.empty()) m->negotiatedHeaderExtensions.emplace();
  return m;
}

void MediaEngine::setMultiCodecNegotiation(bool on) {
  std::unique_lock lock(mu);
  negotiateMultiCodecs = on;
}

base::Result<MediaEngine::RemoteMatch> MediaEngine::matchRemoteCodec(
    RTPCodecType kind, const std::vector<RTPCodecParameters>& exact,
    const std::vector<RTPCodecParameters>& partial, const RTPCodecParameters& remote) const {
  const auto& codecs = kind == RTPCodecType::kAudio ? audioCodecs : videoCodecs;
  auto search = [&](const RTPCodecParameters& needle) {
    auto [c, t] = codecParametersFuzzySearch(needle, codecs);
    return RemoteMatch{t, c};
  };
  const auto f =
      fmtp::Parse(remote.MimeType, remote.ClockRate, remote.Channels, remote.SDPFmtpLine);
  const auto apt = f.Parameter("apt");
  if (!apt) return search(remote);

  auto apt_pt = ParseUint8(*apt);
  if (!apt_pt) return base::Fail(apt_pt.error());
  const RTPCodecParameters* primary = nullptr;
  codecMatchType list_type = codecMatchType::codecMatchNone;
  for (const auto& c : exact) {
    if (c.PayloadType == *apt_pt) {
      primary = &c;
      list_type = codecMatchType::codecMatchExact;
      break;
    }
  }
  if (!primary) {
    for (const auto& c : partial) {
      if (c.PayloadType == *apt_pt) {
        primary = &c;
        list_type = codecMatchType::codecMatchPartial;
        break;
      }
    }
  }
  if (!primary) return RemoteMatch{};

  RTPCodecParameters needle = remote;
  auto primary_match = search(*primary);
  if (primary_match.type == list_type) {
    const std::string from = "apt=" + std::to_string(*apt_pt);
    const auto at = needle.SDPFmtpLine.find(from);
    if (at != std::string::npos) {
      needle.SDPFmtpLine.replace(at, from.size(),
                                 "apt=" + std::to_string(primary_match.local.PayloadType));
    }
  }
  auto result = search(needle);
  if (result.type == codecMatchType::codecMatchExact &&
      list_type == codecMatchType::codecMatchPartial) {
    result.type = codecMatchType::codecMatchPartial;
  }
  return result;
}

base::Error MediaEngine::pushCodecs(const std::vector<RTPCodecParameters>& codecs,
                                    RTPCodecType kind) {
  std::vector<base::Error> errs;
  auto& list = kind == RTPCodecType::kAudio ? negotiatedAudioCodecs : negotiatedVideoCodecs;
  for (const auto& c : codecs) {
    if (auto err = addCodec(list, c)) errs.push_back(err);
  }
  return base::Join(std::move(errs));
}

base::Error MediaEngine::negotiateCodecs(const sdp::MediaDescription& m, RTPCodecType kind) {
  auto remote = codecsFromMediaDescription(m);
  if (!remote) return remote.error();
  std::vector<RTPCodecParameters> exact, partial;
  auto holds = [](const std::vector<RTPCodecParameters>& list, PayloadType pt) {
    return std::any_of(list.begin(), list.end(), [&](auto& c) { return c.PayloadType == pt; });
  };
  // Twice, so that a retransmission codec listed before its primary codec finds it. Each pass
  // reads the codecs as the peer listed them: feedback the first pass filtered against no match
  // must not be lost to the second.
  for (int pass = 0; pass < 2; ++pass) {
    for (const RTPCodecParameters& listed : *remote) {
      auto match = matchRemoteCodec(kind, exact, partial, listed);
      if (!match) return match.error();
      RTPCodecParameters codec = listed;
      codec.RTCPFeedback.clear();
      for (const auto& local : match->local.RTCPFeedback) {
        if (std::find(listed.RTCPFeedback.begin(), listed.RTCPFeedback.end(), local) !=
            listed.RTCPFeedback.end()) {
          codec.RTCPFeedback.push_back(local);
        }
      }
      if (match->type == codecMatchType::codecMatchExact && !holds(exact, codec.PayloadType)) {
        exact.push_back(codec);
      } else if (match->type == codecMatchType::codecMatchPartial &&
                 !holds(partial, codec.PayloadType)) {
        partial.push_back(codec);
      }
    }
  }
  if (!exact.empty()) {
    if (auto err = pushCodecs(exact, kind)) return err;
  } else if (!partial.empty()) {
    if (auto err = pushCodecs(partial, kind)) return err;
  } else {
    return {};
  }
  return updateHeaderExtensionFromMediaSection(m);
}

base::Error MediaEngine::updateHeaderExtensionFromMediaSection(const sdp::MediaDescription& m) {
  const RTPCodecType kind = KindOfSection(m);
  if (kind == RTPCodecType::kUnknown) return {};
  auto ext = rtpExtensionsFromMediaDescription(m);
  if (!ext) return ext.error();
  if (!negotiatedHeaderExtensions) return {};
  for (const auto& [uri, id] : *ext) {
    for (const auto& local : headerExtensions) {
      if (local.uri != uri) continue;
      mediaEngineHeaderExtension h{uri, false, false, local.allowedDirections};
      if (auto it = negotiatedHeaderExtensions->find(id); it != negotiatedHeaderExtensions->end()) {
        h = it->second;
      }
      if (local.isAudio && kind == RTPCodecType::kAudio) {
        h.isAudio = true;
      } else if (local.isVideo && kind == RTPCodecType::kVideo) {
        h.isVideo = true;
      }
      (*negotiatedHeaderExtensions)[id] = h;
    }
  }
  return {};
}

base::Error MediaEngine::updateFromRemoteDescription(const sdp::SessionDescription& desc) {
  std::unique_lock lock(mu);
  for (const auto& m : desc.media) {
    const RTPCodecType kind = KindOfSection(m);
    if (!negotiatedAudio && kind == RTPCodecType::kAudio) {
      negotiatedAudio = true;
      if (auto err = negotiateCodecs(m, kind)) return err;
    } else if (!negotiatedVideo && kind == RTPCodecType::kVideo) {
      negotiatedVideo = true;
      if (auto err = negotiateCodecs(m, kind)) return err;
    } else {
      if (auto err = updateHeaderExtensionFromMediaSection(m)) return err;
      if (negotiateMultiCodecs && kind != RTPCodecType::kUnknown) {
        if (auto err = negotiateCodecs(m, kind)) return err;
      }
    }
  }
  return {};
}

const std::vector<RTPCodecParameters>& MediaEngine::codecsByKindLocked(RTPCodecType kind) const {
  static const std::vector<RTPCodecParameters> kNone;
  if (kind == RTPCodecType::kVideo) return negotiatedVideo ? negotiatedVideoCodecs : videoCodecs;
  if (kind == RTPCodecType::kAudio) return negotiatedAudio ? negotiatedAudioCodecs : audioCodecs;
  return kNone;
}

std::vector<RTPCodecParameters> MediaEngine::getCodecsByKind(RTPCodecType kind) const {
  std::shared_lock lock(mu);
  return codecsByKindLocked(kind);
}

RTPParameters MediaEngine::getRTPParametersByKind(
    RTPCodecType kind, const std::vector<RTPTransceiverDirection>& dirs) const {
  RTPParameters out;
  out.Codecs = getCodecsByKind(kind);
  std::shared_lock lock(mu);
  const bool negotiated = (kind == RTPCodecType::kVideo && negotiatedVideo) ||
                          (kind == RTPCodecType::kAudio && negotiatedAudio);
  if (negotiated) {
    if (negotiatedHeaderExtensions) {
      for (const auto& [id, e] : *negotiatedHeaderExtensions) {
        if (HaveDirection(e.allowedDirections, dirs) && ForKind(e, kind)) {
          out.HeaderExtensions.push_back({e.uri, id});
        }
      }
    }
    return out;
  }
  std::set<int> taken;
  for (const auto& e : headerExtensions) {
    int id = 0;
    if (negotiatedHeaderExtensions) {
      for (const auto& [nid, ne] : *negotiatedHeaderExtensions) {
        if (ne.uri == e.uri) {
          id = nid;
          break;
        }
      }
    }
    if (id == 0) {
      for (int candidate = 1; candidate <= 14; ++candidate) {
        if (taken.count(candidate)) continue;
        if (negotiatedHeaderExtensions && negotiatedHeaderExtensions->count(candidate)) continue;
        id = candidate;
        break;
      }
      if (id == 0) continue;
    }
    taken.insert(id);
    if (HaveDirection(e.allowedDirections, dirs) && ForKind(e, kind)) {
      out.HeaderExtensions.push_back({e.uri, id});
    }
  }
  return out;
}

base::Result<MediaEngine::CodecAndKind> MediaEngine::getCodecByPayload(PayloadType pt) const {
  std::shared_lock lock(mu);
  auto find = [&](const std::vector<RTPCodecParameters>& list,
                  RTPCodecType kind) -> std::optional<CodecAndKind> {
    for (const auto& c : list) {
      if (c.PayloadType == pt) return CodecAndKind{c, kind};
    }
    return std::nullopt;
  };
  std::optional<CodecAndKind> r;
  if (negotiatedVideo) r = find(negotiatedVideoCodecs, RTPCodecType::kVideo);
  if (!r && negotiatedAudio) r = find(negotiatedAudioCodecs, RTPCodecType::kAudio);
  if (!r && !negotiatedVideo) r = find(videoCodecs, RTPCodecType::kVideo);
  if (!r && !negotiatedAudio) r = find(audioCodecs, RTPCodecType::kAudio);
  if (!r) return base::Fail(ErrCodecNotFound);
  return *r;
}

base::Result<RTPParameters> MediaEngine::getRTPParametersByPayloadType(PayloadType pt) const {
  auto ck = getCodecByPayload(pt);
  if (!ck) return base::Fail(ck.error());
  RTPParameters out;
  std::shared_lock lock(mu);
  if (negotiatedHeaderExtensions) {
    for (const auto& [id, e] : *negotiatedHeaderExtensions) {
      if (ForKind(e, ck->kind)) out.HeaderExtensions.push_back({e.uri, id});
    }
  }
  out.Codecs = {ck->codec};
  return out;
}

MediaEngine::ExtensionID MediaEngine::getHeaderExtensionID(const std::string& uri) const {
  std::shared_lock lock(mu);
  if (!negotiatedHeaderExtensions) return {};
  for (const auto& [id, e] : *negotiatedHeaderExtensions) {
    if (e.uri == uri) return {id, e.isAudio, e.isVideo};
  }
  return {};
}

bool MediaEngine::isRTXEnabled(RTPCodecType kind,
                               const std::vector<RTPTransceiverDirection>& dirs) const {
  for (const auto& c : getRTPParametersByKind(kind, dirs).Codecs) {
    if (EqualFold(c.MimeType, "video/rtx")) return true;
  }
  return false;
}

bool MediaEngine::isFECEnabled(RTPCodecType kind,
                               const std::vector<RTPTransceiverDirection>& dirs) const {
  for (const auto& c : getRTPParametersByKind(kind, dirs).Codecs) {
    if (Lower(c.MimeType).find("video/flexfec") != std::string::npos) return true;
  }
  return false;
}

void MediaEngine::collectStats(statsReportCollector& collector) const {
  std::shared_lock lock(mu);
  for (const auto* list : {&videoCodecs, &audioCodecs}) {
    for (const auto& c : *list) {
      collector.Collecting();
      auto s = std::make_shared<CodecStats>();
      s->Timestamp = statsTimestampNow();
      s->Type = "codec";
      s->ID = c.statsID;
      s->PayloadType = c.PayloadType;
      s->MimeType = c.MimeType;
      s->ClockRate = c.ClockRate;
      s->Channels = uint8_t(c.Channels);
      s->SDPFmtpLine = c.SDPFmtpLine;
      collector.Collect(c.statsID, s);
    }
  }
}

base::Result<std::shared_ptr<rtp::Payloader>> payloaderForCodec(const RTPCodecCapability& codec) {
  const std::string m = Lower(codec.MimeType);
  if (m == "video/h264") return std::make_shared<rtp::H264Payloader>();
  if (m == "video/h265") return std::make_shared<rtp::H265Payloader>();
  if (m == "audio/opus") return std::make_shared<rtp::OpusPayloader>();
  if (m == "video/vp8") return std::make_shared<rtp::VP8Payloader>(true);
  if (m == "video/vp9") return std::make_shared<rtp::VP9Payloader>();
  if (m == "video/av1") return std::make_shared<rtp::AV1Payloader>();
  if (m == "audio/g722") return std::make_shared<rtp::G722Payloader>();
  if (m == "audio/pcmu" || m == "audio/pcma") return std::make_shared<rtp::G711Payloader>();
  return base::Fail(ErrNoPayloaderForCodec);
}

}  // namespace vantrel::webrtc
