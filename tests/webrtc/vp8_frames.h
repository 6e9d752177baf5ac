// Reassembles VP8 frames from the RTP packets of one stream (RFC 7741), for the tests that
// receive video from a browser: reads the payload descriptor (S bit, partition index and the
// X, I, L, T and K extension bytes), gathers the packets of one RTP timestamp in sequence order
// and hands out a frame once its first packet (S set, partition 0), its last (marker bit) and
// every packet between them are in. Packets may come late or twice (a repaired loss), and
// padding-only packets use up sequence numbers without carrying any of a frame.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/rtp/packet.h"

namespace vantrel::webrtc::testutil {

struct VP8Descriptor {
  bool nonReference = false;  // N
  bool start = false;         // S
  uint8_t partition = 0;      // PID
  std::optional<uint16_t> pictureID;
  std::optional<uint8_t> tl0PicIdx;
  std::optional<uint8_t> temporalLayer;
  bool layerSync = false;
  std::optional<uint8_t> keyIdx;
  size_t size = 0;  // bytes the descriptor takes before the VP8 payload
};

// The descriptor at the front of a VP8 RTP payload; an error when the payload ends inside it or
// leaves nothing after it.
inline base::Result<VP8Descriptor> ParseVP8Descriptor(std::span<const uint8_t> p) {
  auto truncated = [] { return base::Fail(base::NewError("VP8 payload descriptor truncated")); };
  if (p.empty()) return truncated();
  VP8Descriptor d;
  const uint8_t b0 = p[0];
  d.nonReference = (b0 & 0x20) != 0;
  d.start = (b0 & 0x10) != 0;
  d.partition = b0 & 0x07;
  size_t at = 1;
  if (b0 & 0x80) {
    if (p.size() <= at) return truncated();
    const uint8_t x = p[at++];
    const bool i = x & 0x80, l = x & 0x40, t = x & 0x20, k = x & 0x10;
    if (i) {
      if (p.size() <= at) return truncated();
      if (p[at] & 0x80) {
        if (p.size() <= at + 1) return truncated();
        d.pictureID = static_cast<uint16_t>(((p[at] & 0x7F) << 8) | p[at + 1]);
        at += 2;
      } else {
        d.pictureID = p[at++];
      }
    }
    if (l) {
      if (p.size() <= at) return truncated();
      d.tl0PicIdx = p[at++];
    }
    if (t || k) {
      if (p.size() <= at) return truncated();
      const uint8_t tk = p[at++];
      if (t) {
        d.temporalLayer = tk >> 6;
        d.layerSync = (tk & 0x20) != 0;
      }
      if (k) d.keyIdx = tk & 0x1F;
    }
  }
  if (p.size() <= at) return truncated();
  d.size = at;
  return d;
}

struct VP8Frame {
  uint32_t timestamp = 0;
  uint64_t firstSeq = 0, lastSeq = 0;  // extended sequence numbers
  std::optional<uint16_t> pictureID;
  std::vector<uint8_t> data;
  size_t packets = 0;
  // From the VP8 frame header (RFC 6386 9.1): P bit clear, the start code, the dimensions.
  bool key = false;
  int width = 0, height = 0;
  uint32_t firstPartitionSize = 0;
};

class VP8Assembler {
 public:
  // Takes one packet; the frames it completes, oldest first.
  std::vector<VP8Frame> Push(const rtp::Packet& p) {
    const uint64_t seq = Extend(p.Header.SequenceNumber);
    if (Seen(seq)) {
      ++duplicates_;
      return {};
    }
    highest_ = std::max(highest_, seq);
    if (p.Payload.empty()) {
      padding_.insert(seq);
      return {};
    }
    auto d = ParseVP8Descriptor(p.Payload);
    if (!d) {
      ++malformed_;
      return {};
    }
    pending_[seq] = {
        p.Header.Timestamp, p.Header.Marker, *d,
        std::vector<uint8_t>(p.Payload.begin() + static_cast<ptrdiff_t>(d->size), p.Payload.end())};
    std::vector<VP8Frame> out;
    while (auto f = TakeComplete()) out.push_back(std::move(*f));
    return out;
  }

  // Sequence numbers between the first packet and the newest that never arrived.
  uint64_t Missing() const { return first_ ? Missing(*first_, highest_) : 0; }
  // Those of them from `from` to `to` (extended sequence numbers, as in VP8Frame).
  uint64_t Missing(uint64_t from, uint64_t to) const {
    uint64_t missing = 0;
    for (uint64_t s = from; s <= to; ++s) missing += Seen(s) ? 0 : 1;
    return missing;
  }
  // The newest extended sequence number so far.
  uint64_t Highest() const { return highest_; }
  size_t Malformed() const { return malformed_; }
  size_t Duplicates() const { return duplicates_; }

 private:
  struct Pending {
    uint32_t timestamp;
    bool marker;
    VP8Descriptor d;
    std::vector<uint8_t> payload;
  };

  // Sequence numbers as a 64-bit count from the first packet's, so that wrapping does not
  // reorder them (a packet more than half the space behind the newest counts as newer).
  uint64_t Extend(uint16_t s) {
    if (!first_) {
      first_ = uint64_t{1} << 32 | s;
      last16_ = s;
      ext_ = *first_;
      return ext_;
    }
    const int16_t delta = static_cast<int16_t>(static_cast<uint16_t>(s - last16_));
    const uint64_t v = ext_ + static_cast<uint64_t>(static_cast<int64_t>(delta));
    if (delta > 0) {
      ext_ = v;
      last16_ = s;
    }
    return v;
  }

  bool Seen(uint64_t s) const {
    return received_.count(s) || pending_.count(s) || padding_.count(s);
  }

  // The oldest frame whose packets are all in, removed from the pending packets.
  std::optional<VP8Frame> TakeComplete() {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (!it->second.d.start || it->second.d.partition != 0) continue;
      const uint32_t ts = it->second.timestamp;
      uint64_t s = it->first;
      auto cur = it;
      while (cur != pending_.end() && cur->first == s && cur->second.timestamp == ts &&
             !cur->second.marker) {
        ++cur;
        ++s;
      }
      if (cur == pending_.end() || cur->first != s || cur->second.timestamp != ts) continue;
      VP8Frame f;
      f.timestamp = ts;
      f.firstSeq = it->first;
      f.lastSeq = s;
      f.pictureID = it->second.d.pictureID;
      for (auto p = it; p != std::next(cur); ++p) {
        f.data.insert(f.data.end(), p->second.payload.begin(), p->second.payload.end());
        ++f.packets;
        received_.insert(p->first);
      }
      pending_.erase(it, std::next(cur));
      ReadFrameHeader(f);
      // Whatever is older than this frame's start and still pending stays there: a repaired
      // loss may complete it later.
      return f;
    }
    return std::nullopt;
  }

  static void ReadFrameHeader(VP8Frame& f) {
    const auto& b = f.data;
    if (b.size() < 3) return;
    const uint32_t tag = b[0] | b[1] << 8 | b[2] << 16;
    f.key = (tag & 1) == 0;
    f.firstPartitionSize = tag >> 5;
    if (f.key) {
      if (b.size() < 10 || b[3] != 0x9d || b[4] != 0x01 || b[5] != 0x2a) {
        f.key = false;
        return;
      }
      f.width = (b[6] | b[7] << 8) & 0x3FFF;
      f.height = (b[8] | b[9] << 8) & 0x3FFF;
    }
  }

  std::optional<uint64_t> first_;
  uint16_t last16_ = 0;
  uint64_t ext_ = 0;
  uint64_t highest_ = 0;
  std::map<uint64_t, Pending> pending_;
  std::set<uint64_t> padding_, received_;  // sequence numbers of padding and of handed-out frames
  size_t malformed_ = 0, duplicates_ = 0;
};

}  // namespace vantrel::webrtc::testutil
