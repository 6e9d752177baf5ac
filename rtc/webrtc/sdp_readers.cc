#include "rtc/webrtc/sdp_readers.h"

#include <charconv>

#include "base/format.h"
#include "base/text.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/sdp/media.h"

namespace vantrel::webrtc {
namespace {

// Fields between single spaces; two spaces in a row give an empty field.
std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t sp = s.find(' ', start);
    if (sp == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
}

// An unsigned decimal that fits T, with nothing else around it.
template <typename T>
std::optional<T> ParseUnsigned(std::string_view s) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Result<SSRC> ParseSSRC(std::string_view s) {
  if (auto v = ParseUnsigned<uint32_t>(s)) return *v;
  return base::Fail(base::Errorf("invalid SSRC %q", s));
}

// The first attribute whose key, trimmed of white space, is key.
const sdp::Attribute* FindTrimmed(const sdp::MediaDescription& m, std::string_view key) {
  for (const sdp::Attribute& a : m.attributes) {
    if (base::text::TrimSpace(a.key) == key) return &a;
  }
  return nullptr;
}

std::string_view MidOf(const sdp::MediaDescription& m) { return m.Value("mid").value_or(""); }

}  // namespace

std::string extractBundleID(const sdp::SessionDescription& d) {
  auto group = d.Value("group");
  if (!group || group->find("BUNDLE") == std::string_view::npos) return "";
  auto fields = SplitSpaces(*group);
  if (fields.size() < 2) return "";
  return std::string(fields[1]);
}

std::optional<identifiedMediaDescription> selectCandidateMediaSection(
    const sdp::SessionDescription& d) {
  const std::string bundle = extractBundleID(d);
  for (size_t i = 0; i < d.media.size() && i <= UINT16_MAX; ++i) {
    std::string_view mid = MidOf(d.media[i]);
    if (bundle.empty() || mid == bundle) {
      return identifiedMediaDescription{&d.media[i], std::string(mid), static_cast<uint16_t>(i)};
    }
  }
  return std::nullopt;
}

base::Result<std::pair<std::string, std::string>> extractFingerprint(
    const sdp::SessionDescription& d) {
  std::string_view value = d.Value("fingerprint").value_or("");
  if (value.empty()) {
    const std::string bundle = extractBundleID(d);
    for (const sdp::MediaDescription& m : d.media) {
      if (!bundle.empty() && MidOf(m) != bundle) continue;
      if (auto fp = m.Value("fingerprint")) {
        value = *fp;
        break;
      }
    }
  }
  if (value.empty()) return base::Fail(ErrSessionDescriptionNoFingerprint);
  auto fields = SplitSpaces(value);
  if (fields.size() != 2) return base::Fail(ErrSessionDescriptionInvalidFingerprint);
  return std::pair{std::string(fields[1]), std::string(fields[0])};
}

uint32_t getMaxMessageSize(const sdp::MediaDescription& m) {
  for (const sdp::Attribute& a : m.attributes) {
    if (base::text::TrimSpace(a.key) != "max-message-size") continue;
    if (auto v = ParseUnsigned<uint32_t>(a.value)) return *v;
  }
  return 0;
}

base::Result<std::optional<std::vector<uint8_t>>> getSctpInit(const sdp::MediaDescription& m) {
  const sdp::Attribute* a = FindTrimmed(m, "sctp-init");
  if (!a) return std::optional<std::vector<uint8_t>>();
  auto bytes = base::text::Base64Decode(a->value);
  if (!bytes) return base::Fail(bytes.error());
  return std::optional<std::vector<uint8_t>>(std::in_place, bytes->begin(), bytes->end());
}

base::Result<mediaICEDetails> extractICEDetailsFromMedia(const identifiedMediaDescription& media,
                                                        const base::Logger* log) {
  const sdp::MediaDescription& m = *media.MediaDescription;
  mediaICEDetails out;
  out.ufrag = std::string(m.Value("ice-ufrag").value_or(""));
  out.pwd = std::string(m.Value("ice-pwd").value_or(""));
  base::Error remembered;
  for (const sdp::Attribute& a : m.attributes) {
    if (a.key != "candidate") continue;
    auto c = ice::UnmarshalCandidate(a.value);
    if (!c) {
      if (base::Is(c.error(), ice::ErrUnknownCandidateTyp) ||
          base::Is(c.error(), ice::ErrDetermineNetworkType)) {
        if (log) log->Warnf("Discarding remote candidate: %s", c.error());
      } else {
        if (log) log->Warnf("Failed to parse remote candidate %q: %v", a.value, c.error());
        remembered = c.error();
      }
      continue;
    }
    auto converted = newICECandidateFromICE(**c, media.SDPMid, media.SDPMLineIndex);
    if (!converted) {
      if (log) log->Warnf("Failed to convert remote candidate %q: %v", a.value, converted.error());
      remembered = converted.error();
      continue;
    }
    out.candidates.push_back(std::move(*converted));
  }
  if (out.candidates.empty() && remembered) return base::Fail(remembered);
  return out;
}

base::Result<sdpICEDetails> extractICEDetails(const sdp::SessionDescription& d,
                                              const base::Logger* log) {
  sdpICEDetails out;
  out.Ufrag = std::string(d.Value("ice-ufrag").value_or(""));
  out.Password = std::string(d.Value("ice-pwd").value_or(""));
  if (auto section = selectCandidateMediaSection(d)) {
    auto media = extractICEDetailsFromMedia(*section, log);
    if (!media) return base::Fail(media.error());
    if (out.Ufrag.empty() && !media->ufrag.empty()) {
      out.Ufrag = std::move(media->ufrag);
      out.Password = std::move(media->pwd);
    }
    out.Candidates = std::move(media->candidates);
  }
  if (out.Ufrag.empty()) return base::Fail(ErrSessionDescriptionMissingIceUfrag);
  if (out.Password.empty()) return base::Fail(ErrSessionDescriptionMissingIcePwd);
  return out;
}

bool hasTrickleOptionValue(std::string_view value) {
  // The value's tokens are separated by runs of white space.
  size_t i = 0;
  while (i < value.size()) {
    size_t start = i;
    while (i < value.size()) {
      auto r = base::text::DecodeRune(value.substr(i));
      if (base::text::IsSpace(r.rune)) break;
      i += r.size;
    }
    if (value.substr(start, i - start) == "trickle") return true;
    while (i < value.size()) {
      auto r = base::text::DecodeRune(value.substr(i));
      if (!base::text::IsSpace(r.rune)) break;
      i += r.size;
    }
  }
  return false;
}

bool hasICETrickleOption(const sdp::SessionDescription& d) {
  if (auto v = d.Value("ice-options"); v && hasTrickleOptionValue(*v)) return true;
  for (const sdp::MediaDescription& m : d.media) {
    if (auto v = m.Value("ice-options"); v && hasTrickleOptionValue(*v)) return true;
  }
  return false;
}

bool descriptionIsPlanB(const SessionDescription* desc, const base::Logger* log) {
  if (!desc || !desc->parsed) return false;
  std::vector<trackDetails> tracks = trackDetailsFromSDP(log, *desc->parsed);
  for (size_t i = 0; i < tracks.size(); ++i) {
    for (size_t j = i + 1; j < tracks.size(); ++j) {
      if (tracks[i].mid == tracks[j].mid) return true;
    }
  }
  return false;
}

bool descriptionPossiblyPlanB(const SessionDescription* desc) {
  if (!desc || !desc->parsed) return false;
  for (const sdp::MediaDescription& m : desc->parsed->media) {
    std::string_view mid = MidOf(m);
    if (base::text::EqualFold(mid, "audio") || base::text::EqualFold(mid, "video") ||
        base::text::EqualFold(mid, "data")) {
      return true;
    }
  }
  return false;
}

std::vector<trackDetails> filterTrackWithSSRC(const std::vector<trackDetails>& tracks, SSRC ssrc) {
  std::vector<trackDetails> out;
  for (const trackDetails& t : tracks) {
    bool holds = false;
    for (SSRC s : t.ssrcs) holds = holds || s == ssrc;
    if (!holds) out.push_back(t);
  }
  return out;
}

std::vector<trackDetails> trackDetailsFromSDP(const base::Logger* log,
                                              const sdp::SessionDescription& d) {
  std::vector<trackDetails> out;
  for (const sdp::MediaDescription& m : d.media) {
    if (m.Find("recvonly") || m.Find("inactive")) continue;
    std::string mid(MidOf(m));
    if (mid.empty()) continue;
    const RTPCodecType kind = NewRTPCodecType(m.media_name.media);
    if (kind == RTPCodecType::kUnknown) continue;

    std::vector<trackDetails> tracks;
    // Repair SSRC to its primary, in the order the groups came.
    std::vector<std::pair<SSRC, SSRC>> rtx_repairs;
    std::vector<std::pair<SSRC, SSRC>> fec_repairs;
    auto is_repair = [&](SSRC s) {
      for (auto& [repair, primary] : rtx_repairs) {
        if (repair == s) return true;
      }
      for (auto& [repair, primary] : fec_repairs) {
        if (repair == s) return true;
      }
      return false;
    };
    std::string stream_id;
    std::string track_id;

    for (const sdp::Attribute& a : m.attributes) {
      if (a.key == "msid") {
        auto f = SplitSpaces(a.value);
        if (f.size() == 2) {
          stream_id = std::string(f[0]);
          track_id = std::string(f[1]);
        }
      } else if (a.key == "ssrc-group") {
        auto f = SplitSpaces(a.value);
        const bool fid = f.size() == 3 && f[0] == "FID";
        const bool fec = f.size() == 3 && f[0] == "FEC-FR";
        if (!fid && !fec) continue;
        auto primary = ParseSSRC(f[1]);
        auto repair = primary ? ParseSSRC(f[2]) : primary;
        if (!repair) {
          if (log) log->Warnf("Failed to parse SSRC: %v", repair.error());
          continue;
        }
        (fid ? rtx_repairs : fec_repairs).emplace_back(*repair, *primary);
        tracks = filterTrackWithSSRC(tracks, *repair);
        for (trackDetails& t : tracks) {
          if (!t.ssrcs.empty() && t.ssrcs[0] == *primary) (fid ? t.rtxSsrc : t.fecSsrc) = *repair;
        }
      } else if (a.key == "ssrc") {
        auto f = SplitSpaces(a.value);
        auto ssrc = ParseSSRC(f[0]);
        if (!ssrc) {
          if (log) log->Warnf("Failed to parse SSRC: %v", ssrc.error());
          continue;
        }
        if (is_repair(*ssrc)) continue;
        if (f.size() == 3 && f[1].starts_with("msid:")) {
          stream_id = std::string(f[1].substr(5));
          track_id = std::string(f[2]);
        }
        trackDetails* t = nullptr;
        for (trackDetails& existing : tracks) {
          for (SSRC s : existing.ssrcs) {
            if (s == *ssrc) t = &existing;
          }
        }
        const bool fresh = t == nullptr;
        trackDetails made;
        if (fresh) t = &made;
        *t = trackDetails{};
        t->mid = mid;
        t->kind = kind;
        t->streamID = stream_id;
        t->id = track_id;
        t->ssrcs = {*ssrc};
        for (auto& [repair, primary] : rtx_repairs) {
          if (primary == *ssrc) t->rtxSsrc = repair;
        }
        for (auto& [repair, primary] : fec_repairs) {
          if (primary == *ssrc) t->fecSsrc = repair;
        }
        if (fresh) tracks.push_back(std::move(made));
      }
    }

    std::vector<simulcastRid> rids = getRids(m);
    if (!rids.empty() && !stream_id.empty() && !track_id.empty()) {
      trackDetails t;
      t.mid = mid;
      t.kind = kind;
      t.streamID = stream_id;
      t.id = track_id;
      for (const simulcastRid& r : rids) t.rids.push_back(r.id);
      out.push_back(std::move(t));
    } else {
      for (trackDetails& t : tracks) out.push_back(std::move(t));
    }
  }
  return out;
}

std::vector<RTPDecodingParameters> trackDetailsToRTPReceiveParameters(const trackDetails& t) {
  const size_t n = std::max(t.rids.size(), t.ssrcs.size());
  std::vector<RTPDecodingParameters> out(n);
  for (size_t i = 0; i < n; ++i) {
    if (i < t.rids.size()) out[i].RID = t.rids[i];
    if (i < t.ssrcs.size()) out[i].ssrc = t.ssrcs[i];
    out[i].rtxSsrc = t.rtxSsrc;
    out[i].fecSsrc = t.fecSsrc;
  }
  return out;
}

std::vector<simulcastRid> getRids(const sdp::MediaDescription& m) {
  std::vector<simulcastRid> rids;
  const sdp::Attribute* simulcast = nullptr;
  for (const sdp::Attribute& a : m.attributes) {
    if (a.key == "rid") {
      std::string_view id = std::string_view(a.value).substr(0, a.value.find(' '));
      rids.push_back(simulcastRid{std::string(id), a.value, false});
    } else if (a.key == "simulcast") {
      simulcast = &a;
    }
  }
  if (simulcast && !simulcast->value.empty()) {
    std::string_view rest = simulcast->value;
    // Drop the direction word ("send q;h;f") unless the value starts with a space.
    if (size_t sp = rest.find(' '); sp != std::string_view::npos && sp != 0) {
      rest = rest.substr(sp + 1);
    }
    size_t start = 0;
    while (true) {
      size_t semi = rest.find(';', start);
      std::string_view entry = rest.substr(start, semi == std::string_view::npos ? semi : semi - start);
      if (entry.starts_with("~")) {
        for (simulcastRid& r : rids) {
          if (r.id == entry.substr(1)) {
            r.paused = true;
            break;
          }
        }
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }
  return rids;
}

base::Result<std::vector<RTPCodecParameters>> codecsFromMediaDescription(
    const sdp::MediaDescription& m) {
  std::vector<RTPCodecParameters> out;
  for (const std::string& format : m.media_name.formats) {
    auto pt = ParseUnsigned<uint8_t>(format);
    if (!pt) return base::Fail(base::Errorf("invalid payload type %q", format));
    auto codec = sdp::CodecForPayloadType(m, *pt);
    if (!codec) {
      if (*pt == 0) continue;
      return base::Fail(codec.error());
    }
    RTPCodecParameters p;
    p.MimeType = m.media_name.media + "/" + codec->name;
    p.ClockRate = codec->clock_rate;
    p.Channels = ParseUnsigned<uint16_t>(codec->encoding_parameters).value_or(0);
    p.SDPFmtpLine = codec->fmtp;
    for (const std::string& fb : codec->feedback) {
      auto f = SplitSpaces(fb);
      p.RTCPFeedback.push_back(
          RTCPFeedback{std::string(f[0]), f.size() == 2 ? std::string(f[1]) : std::string()});
    }
    p.PayloadType = *pt;
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<std::map<std::string, int>> rtpExtensionsFromMediaDescription(
    const sdp::MediaDescription& m) {
  std::map<std::string, int> out;
  for (const sdp::Attribute& a : m.attributes) {
    if (a.key != "extmap") continue;
    auto e = sdp::ParseExtMap(a.value);
    if (!e) return base::Fail(e.error());
    out[e->uri] = e->value;
  }
  return out;
}

}  // namespace vantrel::webrtc
