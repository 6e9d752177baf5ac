#include "internal/rdwire/rdwire.h"

#include <cstring>

namespace vantrel::rdwire {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

Pieces::Pieces(uint32_t seq, bool key, uint8_t view, std::span<const uint8_t> frame)
    : frame_(frame), seq_(seq), flags_(uint8_t((view & ViewMask) << 1 | (key ? kFlagKey : 0))) {
  size_t n = frame.empty() ? 1 : (frame.size() + Piece - 1) / Piece;
  count_ = n > kMaxPieces ? 0 : n;
}

void Pieces::Put(size_t i, uint8_t* out) const {
  out[0] = Version;
  out[1] = flags_;
  put32(out + 2, seq_);
  put16(out + 6, uint16_t(i));
  put16(out + 8, uint16_t(count_));
  size_t n = PayloadLen(i);
  if (n > 0) std::memcpy(out + HeaderLen, frame_.data() + i * Piece, n);
}

std::vector<std::vector<uint8_t>> Split(uint32_t seq, bool key, uint8_t view,
                                        std::span<const uint8_t> frame) {
  Pieces p(seq, key, view, frame);
  std::vector<std::vector<uint8_t>> out(p.Count());
  for (size_t i = 0; i < p.Count(); ++i) {
    out[i].resize(p.Len(i));
    p.Put(i, out[i].data());
  }
  return out;
}

std::optional<Frame> Assembler::Add(std::span<const uint8_t> p) {
  if (p.size() < HeaderLen || p[0] != Version || p.size() > kMaxPieceLen) {
    ++Bad;
    return std::nullopt;
  }
  const uint32_t seq = get32(p.data() + 2);
  const size_t idx = get16(p.data() + 6);
  const size_t cnt = get16(p.data() + 8);
  if (cnt == 0 || idx >= cnt || cnt * Piece > kMaxFrameBytes) {
    ++Bad;
    return std::nullopt;
  }
  if (have_ && seq != seq_) {
    if (int32_t(seq - seq_) < 0) {
      ++Stale;
      return std::nullopt;
    }
    ++Broken;
    have_ = false;
    pieces_.clear();
    filled_.clear();
  }
  if (!have_) {
    have_ = true;
    seq_ = seq;
    key_ = (p[1] & kFlagKey) != 0;
    view_ = uint8_t(p[1] >> 1) & ViewMask;
    cnt_ = cnt;
    got_ = 0;
    pieces_.assign(cnt, {});
    filled_.assign(cnt, false);
  }
  if (cnt != cnt_ || filled_[idx]) return std::nullopt;
  pieces_[idx].assign(p.begin() + HeaderLen, p.end());
  filled_[idx] = true;
  if (++got_ < cnt_) return std::nullopt;
  Frame f;
  f.Seq = seq_;
  f.Key = key_;
  f.View = view_;
  size_t total = 0;
  for (const auto& s : pieces_) total += s.size();
  f.Data.reserve(total);
  for (const auto& s : pieces_) f.Data.insert(f.Data.end(), s.begin(), s.end());
  have_ = false;
  pieces_.clear();
  filled_.clear();
  ++Complete;
  return f;
}

Gate::Result Gate::Add(std::span<const uint8_t> piece) {
  Result r;
  r.frame = Asm.Add(piece);
  if (!r.frame) return r;
  if (last_ != 0 && r.frame->Seq != last_ + 1) clean_ = false;
  last_ = r.frame->Seq;
  if (r.frame->Key) clean_ = true;
  r.ok = clean_;
  return r;
}

bool IsAudio(std::span<const uint8_t> d) { return d.size() > AudioHeaderLen && d[0] == AudioTag; }

bool ParseAudio(std::span<const uint8_t> d, uint32_t* seq, std::span<const uint8_t>* unit) {
  if (!IsAudio(d)) return false;
  *seq = get32(d.data() + 1);
  *unit = d.subspan(AudioHeaderLen);
  return true;
}

void PutAudioHeader(uint32_t seq, uint8_t* out) {
  out[0] = AudioTag;
  put32(out + 1, seq);
}

std::string_view WhyEnded(std::string_view msg) {
  auto has = [&](std::string_view s) { return msg.find(s) != std::string_view::npos; };
  // The capture's own steps: taking the screen and making it again after a loss, as the X
  // capture names them and as the desktop duplication does.
  if (has("XOpenDisplay") || has("XShmGetImage") || has("DuplicateOutput") ||
      has("AcquireNextFrame")) {
    return kWhyCapture;
  }
  if (has("a capture is already running")) return kWhyBusy;
  if (has(kLimitMark)) return kWhyLimit;
  return kWhyError;
}

}  // namespace vantrel::rdwire
