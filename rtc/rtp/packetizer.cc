#include "rtc/rtp/packetizer.h"

#include <algorithm>

#include "base/random.h"

namespace vantrel::rtp {

constexpr size_t kRTPHeaderSize = 12;

uint16_t Sequencer::NextSequenceNumber() {
  std::lock_guard lock(mu_);
  ++last_;
  if (last_ == 0) ++rollover_;
  return last_;
}

uint64_t Sequencer::RollOverCount() const {
  std::lock_guard lock(mu_);
  return rollover_;
}

std::shared_ptr<Sequencer> NewRandomSequencer() {
  return std::make_shared<Sequencer>(uint16_t(base::RandIntn(32767)));
}

std::shared_ptr<Sequencer> NewFixedSequencer(uint16_t start) {
  return std::make_shared<Sequencer>(start);
}

Packetizer::Packetizer(size_t mtu, uint8_t payload_type, uint32_t ssrc,
                       std::shared_ptr<Payloader> payloader, std::shared_ptr<Sequencer> sequencer,
                       uint32_t clock_rate)
    : mtu_(mtu),
      payload_type_(payload_type),
      ssrc_(ssrc),
      payloader_(std::move(payloader)),
      sequencer_(std::move(sequencer)),
      clock_rate_(clock_rate),
      timestamp_(uint32_t(base::FastRand64())) {}

std::vector<Packet> Packetizer::Packetize(std::span<const uint8_t> frame, uint32_t samples) {
  std::lock_guard lock(mu_);
  std::vector<Packet> out;
  if (mtu_ <= kRTPHeaderSize) return out;
  auto payloads = payloader_->Payload(mtu_ - kRTPHeaderSize, frame);
  out.reserve(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    Packet p;
    p.Header.PayloadType = payload_type_;
    p.Header.SequenceNumber = sequencer_->NextSequenceNumber();
    p.Header.Timestamp = timestamp_;
    p.Header.SSRC = ssrc_;
    p.Header.Marker = i + 1 == payloads.size();
    p.Payload = std::move(payloads[i]);
    out.push_back(std::move(p));
  }
  timestamp_ += samples;
  return out;
}

void Packetizer::SkipSamples(uint32_t samples) {
  std::lock_guard lock(mu_);
  timestamp_ += samples;
}

void Packetizer::SetInitialTimestamp(uint32_t ts) {
  std::lock_guard lock(mu_);
  timestamp_ = ts;
}

namespace {
std::vector<PayloadBytes> Chunks(size_t mtu, std::span<const uint8_t> frame) {
  std::vector<PayloadBytes> out;
  if (mtu == 0) return out;
  for (size_t at = 0; at < frame.size(); at += mtu) {
    auto piece = frame.subspan(at, std::min(mtu, frame.size() - at));
    out.emplace_back(piece.begin(), piece.end());
  }
  return out;
}
}  // namespace

std::vector<PayloadBytes> OpusPayloader::Payload(size_t, std::span<const uint8_t> frame) {
  if (frame.empty()) return {};
  return {PayloadBytes(frame.begin(), frame.end())};
}

std::vector<PayloadBytes> G711Payloader::Payload(size_t mtu, std::span<const uint8_t> frame) {
  return Chunks(mtu, frame);
}

std::vector<PayloadBytes> G722Payloader::Payload(size_t mtu, std::span<const uint8_t> frame) {
  return Chunks(mtu, frame);
}

std::vector<PayloadBytes> VP8Payloader::Payload(size_t mtu, std::span<const uint8_t> frame) {
  std::vector<PayloadBytes> out;
  if (frame.empty()) return out;
  // Descriptor: X|R|N|S|R|PID, then (with X) I|L|T|K, then the picture id with M for 15 bits.
  size_t header = 1;
  if (picture_id_enabled_) header = picture_id_ < 128 ? 3 : 4;
  if (mtu <= header) return out;
  const size_t room = mtu - header;
  for (size_t at = 0; at < frame.size(); at += room) {
    const size_t n = std::min(room, frame.size() - at);
    PayloadBytes p;
    p.reserve(header + n);
    p.push_back(uint8_t((picture_id_enabled_ ? 0x80 : 0) | (at == 0 ? 0x10 : 0)));
    if (picture_id_enabled_) {
      p.push_back(0x80);
      if (header == 3) {
        p.push_back(uint8_t(picture_id_));
      } else {
        p.push_back(uint8_t(0x80 | picture_id_ >> 8));
        p.push_back(uint8_t(picture_id_));
      }
    }
    p.insert(p.end(), frame.begin() + at, frame.begin() + at + n);
    out.push_back(std::move(p));
  }
  picture_id_ = (picture_id_ + 1) & 0x7FFF;
  return out;
}

std::vector<PayloadBytes> VP9Payloader::Payload(size_t mtu, std::span<const uint8_t> frame) {
  std::vector<PayloadBytes> out;
  constexpr size_t kHeader = 3;  // I|P|L|F|B|E|V|Z, then M + 15-bit picture id
  if (frame.empty() || mtu <= kHeader) return out;
  // The uncompressed header's frame_type (RFC 9628 leaves it to the codec): frame_marker(2),
  // profile (2 bits, a third reserved bit for profile 3), show_existing_frame, frame_type.
  const uint8_t b = frame[0];
  const int profile = (b >> 5 & 1) | (b >> 4 & 1) << 1;
  int bit = 4;  // the next bit after frame_marker and the profile's two bits
  if (profile == 3) ++bit;
  const bool show_existing = b >> (7 - bit) & 1;
  ++bit;
  const bool key = !show_existing && ((b >> (7 - bit)) & 1) == 0;
  const size_t room = mtu - kHeader;
  for (size_t at = 0; at < frame.size(); at += room) {
    const size_t n = std::min(room, frame.size() - at);
    PayloadBytes p;
    p.reserve(kHeader + n);
    uint8_t d = 0x80;                       // I
    if (!key) d |= 0x40;                    // P
    if (at == 0) d |= 0x08;                 // B
    if (at + n == frame.size()) d |= 0x04;  // E
    p.push_back(d);
    p.push_back(uint8_t(0x80 | picture_id_ >> 8));
    p.push_back(uint8_t(picture_id_));
    p.insert(p.end(), frame.begin() + at, frame.begin() + at + n);
    out.push_back(std::move(p));
  }
  picture_id_ = (picture_id_ + 1) & 0x7FFF;
  return out;
}

std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> out;
  // Start of each NAL unit: after 00 00 01 (a leading extra zero belongs to a 4-byte code).
  std::vector<std::pair<size_t, size_t>> starts;  // (code position, payload position)
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      const size_t code = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
      starts.emplace_back(code, i + 3);
      i += 2;
    }
  }
  if (starts.empty()) {
    if (!s.empty()) out.push_back(s);  // a bare NAL unit
    return out;
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t begin = starts[k].second;
    const size_t end = k + 1 < starts.size() ? starts[k + 1].first : s.size();
    if (end > begin) out.push_back(s.subspan(begin, end - begin));
  }
  return out;
}

namespace {
constexpr uint8_t kH264STAPA = 24, kH264FUA = 28, kH264SPS = 7, kH264PPS = 8, kH264AUD = 9,
                  kH264Filler = 12;

void FragmentH264(std::vector<PayloadBytes>& out, size_t mtu, std::span<const uint8_t> nal) {
  if (nal.size() <= mtu) {
    out.emplace_back(nal.begin(), nal.end());
    return;
  }
  // FU-A: indicator (F and NRI of the NAL, type 28), header S|E|R|type, then the NAL's body
  // without its header byte.
  if (mtu <= 2) return;
  const uint8_t indicator = uint8_t((nal[0] & 0xE0) | kH264FUA);
  const uint8_t type = nal[0] & 0x1F;
  const auto body = nal.subspan(1);
  const size_t room = mtu - 2;
  for (size_t at = 0; at < body.size(); at += room) {
    const size_t n = std::min(room, body.size() - at);
    PayloadBytes p{indicator,
                   uint8_t(type | (at == 0 ? 0x80 : 0) | (at + n == body.size() ? 0x40 : 0))};
    p.insert(p.end(), body.begin() + at, body.begin() + at + n);
    out.push_back(std::move(p));
  }
}
}  // namespace

std::vector<PayloadBytes> H264Payloader::Payload(size_t mtu, std::span<const uint8_t> frame) {
  std::vector<PayloadBytes> out;
  for (auto nal : SplitAnnexB(frame)) {
    const uint8_t type = nal[0] & 0x1F;
    if (type == kH264AUD || type == kH264Filler) continue;
    if (type == kH264SPS) {
      sps_.assign(nal.begin(), nal.end());
      continue;
    }
    if (type == kH264PPS) {
      pps_.assign(nal.begin(), nal.end());
      continue;
    }
    if (!sps_.empty() && !pps_.empty()) {
      // STAP-A: header with the highest NRI of its units, then size-prefixed units.
      const size_t size = 1 + 2 + sps_.size() + 2 + pps_.size();
      if (size <= mtu) {
        PayloadBytes p{uint8_t(std::max(sps_[0] & 0x60, pps_[0] & 0x60) | kH264STAPA)};
        for (const auto* u : {&sps_, &pps_}) {
          p.push_back(uint8_t(u->size() >> 8));
          p.push_back(uint8_t(u->size()));
          p.insert(p.end(), u->begin(), u->end());
        }
        out.push_back(std::move(p));
      } else {
        FragmentH264(out, mtu, sps_);
        FragmentH264(out, mtu, pps_);
      }
      sps_.clear();
      pps_.clear();
    }
    FragmentH264(out, mtu, nal);
  }
  return out;
}

std::vector<PayloadBytes> H265Payloader::Payload(size_t mtu, std::span<const uint8_t> frame) {
  std::vector<PayloadBytes> out;
  constexpr uint8_t kFU = 49;
  for (auto nal : SplitAnnexB(frame)) {
    if (nal.size() < 2) continue;
    if (nal.size() <= mtu) {
      out.emplace_back(nal.begin(), nal.end());
      continue;
    }
    if (mtu <= 3) continue;
    // PayloadHdr keeps F, layer id and temporal id with type 49; FU header S|E|type.
    const uint8_t type = (nal[0] >> 1) & 0x3F;
    const uint8_t h0 = uint8_t((nal[0] & 0x81) | kFU << 1);
    const uint8_t h1 = nal[1];
    const auto body = nal.subspan(2);
    const size_t room = mtu - 3;
    for (size_t at = 0; at < body.size(); at += room) {
      const size_t n = std::min(room, body.size() - at);
      PayloadBytes p{h0, h1,
                     uint8_t(type | (at == 0 ? 0x80 : 0) | (at + n == body.size() ? 0x40 : 0))};
      p.insert(p.end(), body.begin() + at, body.begin() + at + n);
      out.push_back(std::move(p));
    }
  }
  return out;
}

void AppendLEB128(std::vector<uint8_t>& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

size_t LEB128Size(uint64_t v) {
  size_t n = 1;
  while (v >>= 7) ++n;
  return n;
}

std::vector<PayloadBytes> AV1Payloader::Payload(size_t mtu, std::span<const uint8_t> frame) {
  constexpr uint8_t kSequenceHeader = 1, kTemporalDelimiter = 2, kTileList = 8;
  // The OBUs, rewritten without their size fields.
  std::vector<std::vector<uint8_t>> obus;
  bool starts_sequence = false;
  for (size_t at = 0; at < frame.size();) {
    const uint8_t h = frame[at];
    const uint8_t type = (h >> 3) & 0x0F;
    const bool ext = h & 0x04;
    const bool has_size = h & 0x02;
    const size_t header = ext ? 2 : 1;
    if (at + header > frame.size()) break;
    size_t body_at = at + header;
    size_t body_size = frame.size() - body_at;
    if (has_size) {
      uint64_t v = 0;
      size_t k = 0;
      for (;; ++k) {
        if (body_at + k >= frame.size() || k >= 8) return {};  // a broken size field
        const uint8_t b = frame[body_at + k];
        v |= uint64_t(b & 0x7F) << (7 * k);
        if (!(b & 0x80)) break;
      }
      body_at += k + 1;
      if (v > frame.size() - body_at) return {};
      body_size = size_t(v);
    }
    if (type == kSequenceHeader && obus.empty()) starts_sequence = true;
    if (type != kTemporalDelimiter && type != kTileList) {
      std::vector<uint8_t> obu;
      obu.reserve(header + body_size);
      obu.push_back(uint8_t(h & ~0x02));
      if (ext) obu.push_back(frame[at + 1]);
      obu.insert(obu.end(), frame.begin() + body_at, frame.begin() + body_at + body_size);
      obus.push_back(std::move(obu));
    }
    at = body_at + body_size;
  }
  std::vector<PayloadBytes> out;
  if (obus.empty() || mtu < 3) return out;
  // Aggregation header Z|Y|W|W|N|-|-|-, W = 0: every element carries its length.
  PayloadBytes cur{uint8_t(starts_sequence ? 0x08 : 0)};
  for (const auto& obu : obus) {
    size_t at = 0;
    while (at < obu.size()) {
      const size_t left = obu.size() - at;
      const size_t space = mtu - cur.size();
      if (LEB128Size(left) + left <= space) {
        AppendLEB128(cur, left);
        cur.insert(cur.end(), obu.begin() + at, obu.end());
        at = obu.size();
        break;
      }
      // Only part fits: fill the packet, mark it continued (Y) and go on in a new one (Z).
      size_t n = space > 1 ? space - 1 : 0;
      while (n > 0 && LEB128Size(n) + n > space) --n;
      if (n > 0) {
        AppendLEB128(cur, n);
        cur.insert(cur.end(), obu.begin() + at, obu.begin() + at + n);
        at += n;
        cur[0] |= 0x40;
      }
      const bool continued = n > 0;
      out.push_back(std::move(cur));
      cur = PayloadBytes{uint8_t(continued ? 0x80 : 0)};
    }
  }
  if (cur.size() > 1) out.push_back(std::move(cur));
  return out;
}

}  // namespace vantrel::rtp
