// sdpdump: prints what a peer connection would learn from a session description: its ICE
// credentials and candidates, its DTLS fingerprint, its bundle id, and per media section its
// codecs and rids, then the tracks it announces. Usage: sdpdump FILE
//
// FILE holds the SDP text itself or the JSON a browser writes ({"type":"offer","sdp":"..."}).
// The ICE password is a credential and is never printed, only its length. Texts from the file
// that hold control characters are printed quoted, so a description cannot drive the terminal.
// Exits 1 when the file cannot be read or the description does not parse; a reader that fails
// prints its error in place of its result.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/logger.h"
#include "rtc/webrtc/ice_candidate.h"
#include "rtc/webrtc/rtp_codec.h"
#include "rtc/webrtc/sdp_readers.h"
#include "rtc/webrtc/session_description.h"

namespace {

namespace base = vantrel::base;
namespace webrtc = vantrel::webrtc;

// The text as it stands when it is plain printable ASCII, else quoted with escapes.
std::string Show(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return base::Quote(s);
  }
  return std::string(s);
}

bool LooksLikeJSON(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && text[i] == '{';
}

void PrintCandidate(const webrtc::ICECandidate& c) {
  std::string line = base::Sprintf("  candidate %s %s %s %s:%d priority %d", Show(c.Foundation),
                                   webrtc::String(c.Typ), webrtc::String(c.Protocol),
                                   Show(c.Address), c.Port, c.Priority);
  if (c.Component != 1) line += base::Sprintf(" component %d", c.Component);
  if (!c.TCPType.empty()) line += " tcptype " + Show(c.TCPType);
  if (!c.RelatedAddress.empty()) {
    line += base::Sprintf(" related %s:%d", Show(c.RelatedAddress), c.RelatedPort);
  }
  std::printf("%s\n", line.c_str());
}

void PrintICE(const vantrel::webrtc::sdp::SessionDescription& d, const base::Logger& log) {
  auto ice = webrtc::extractICEDetails(d, &log);
  if (!ice) {
    std::printf("ice: error: %s\n", Show(ice.error().Message()).c_str());
    return;
  }
  std::string where;
  if (auto section = webrtc::selectCandidateMediaSection(d)) {
    where = base::Sprintf(" (section %d, mid %s)", section->SDPMLineIndex, Show(section->SDPMid));
  }
  std::printf("ice%s: ufrag %s, password of %zu characters, %s\n", where.c_str(),
              Show(ice->Ufrag).c_str(), ice->Password.size(),
              webrtc::hasICETrickleOption(d) ? "trickle" : "no trickle");
  for (const webrtc::ICECandidate& c : ice->Candidates) PrintCandidate(c);
}

void PrintCodecs(const vantrel::webrtc::sdp::MediaDescription& m) {
  auto codecs = webrtc::codecsFromMediaDescription(m);
  if (!codecs) {
    std::printf("  codecs: error: %s\n", Show(codecs.error().Message()).c_str());
    return;
  }
  for (const webrtc::RTPCodecParameters& c : *codecs) {
    std::string line =
        base::Sprintf("  codec %d %s/%d", c.PayloadType, Show(c.MimeType), c.ClockRate);
    if (c.Channels) line += base::Sprintf("/%d", c.Channels);
    if (!c.SDPFmtpLine.empty()) line += " " + Show(c.SDPFmtpLine);
    for (const webrtc::RTCPFeedback& fb : c.RTCPFeedback) {
      line += " [" + Show(fb.Type) + (fb.Parameter.empty() ? "" : " " + Show(fb.Parameter)) + "]";
    }
    std::printf("%s\n", line.c_str());
  }
}

void PrintTrack(const webrtc::trackDetails& t) {
  std::string line = base::Sprintf("  mid %s %s stream %s track %s", Show(t.mid),
                                   webrtc::String(t.kind), Show(t.streamID), Show(t.id));
  if (!t.ssrcs.empty()) {
    line += " ssrc";
    for (webrtc::SSRC s : t.ssrcs) line += base::Sprintf(" %d", s);
  }
  if (t.rtxSsrc) line += base::Sprintf(" rtx %d", *t.rtxSsrc);
  if (t.fecSsrc) line += base::Sprintf(" fec %d", *t.fecSsrc);
  if (!t.rids.empty()) {
    line += " rids";
    for (const std::string& r : t.rids) line += " " + Show(r);
  }
  std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sdpdump FILE\n");
    return 2;
  }
  auto content = base::ReadFile(argv[1]);
  if (!content) {
    std::fprintf(stderr, "sdpdump: %s\n", content.error().Message().c_str());
    return 1;
  }
  webrtc::SessionDescription desc;
  if (LooksLikeJSON(*content)) {
    auto json = webrtc::SessionDescription::UnmarshalJSON(*content);
    if (!json) {
      std::fprintf(stderr, "sdpdump: %s\n", json.error().Message().c_str());
      return 1;
    }
    desc = std::move(*json);
  } else {
    desc.SDP = std::move(*content);
  }
  auto parsed = desc.Unmarshal();
  if (!parsed) {
    std::fprintf(stderr, "sdpdump: %s\n", Show(parsed.error().Message()).c_str());
    return 1;
  }
  const auto& d = **parsed;
  // Candidates and SSRCs the readers skip are reported on stderr as they go.
  base::Logger log("sdpdump", base::StderrSink(), base::LogLevel::kWarn);

  if (desc.Type != webrtc::SDPType::kUnknown) {
    std::printf("type: %s\n", std::string(webrtc::String(desc.Type)).c_str());
  }
  PrintICE(d, log);
  if (auto fp = webrtc::extractFingerprint(d)) {
    std::printf("fingerprint: %s %s\n", Show(fp->second).c_str(), Show(fp->first).c_str());
  } else {
    std::printf("fingerprint: error: %s\n", Show(fp.error().Message()).c_str());
  }
  std::string bundle = webrtc::extractBundleID(d);
  std::printf("bundle: %s\n", bundle.empty() ? "(none)" : Show(bundle).c_str());

  for (size_t i = 0; i < d.media.size(); ++i) {
    const auto& m = d.media[i];
    std::string mid(m.Value("mid").value_or(""));
    std::printf("section %zu: %s, mid %s\n", i, Show(m.media_name.media).c_str(),
                mid.empty() ? "(none)" : Show(mid).c_str());
    if (m.media_name.media == "application") {
      std::printf("  max-message-size %u\n", webrtc::getMaxMessageSize(m));
      continue;
    }
    PrintCodecs(m);
    for (const webrtc::simulcastRid& r : webrtc::getRids(m)) {
      std::printf("  rid %s%s\n", Show(r.attrValue).c_str(), r.paused ? " (paused)" : "");
    }
  }

  auto tracks = webrtc::trackDetailsFromSDP(&log, d);
  std::printf("tracks:%s\n", tracks.empty() ? " (none)" : "");
  for (const webrtc::trackDetails& t : tracks) PrintTrack(t);
  return 0;
}
