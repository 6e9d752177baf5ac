// Cutting media frames into RTP packets: a payloader per codec splits one frame into payloads of
// at most the given size, a sequencer numbers the packets, and the packetizer puts both under RTP
// headers with the frame's timestamp and the marker on its last packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "rtc/rtp/packet.h"

namespace vantrel::rtp {

using PayloadBytes = std::vector<uint8_t>;

class Payloader {
 public:
  virtual ~Payloader() = default;
  // The payloads of one frame, each at most mtu bytes; none for an empty frame.
  virtual std::vector<PayloadBytes> Payload(size_t mtu, std::span<const uint8_t> frame) = 0;
};

// Hands out its start value plus one, then each following number, wrapping at 65536.
class Sequencer {
 public:
  explicit Sequencer(uint16_t start) : last_(start) {}
  uint16_t NextSequenceNumber();
  // How many times the numbers have wrapped.
  uint64_t RollOverCount() const;

 private:
  mutable std::mutex mu_;
  uint16_t last_;          // guarded by mu_
  uint64_t rollover_ = 0;  // guarded by mu_
};
// A sequencer whose first number lies from 1 to 32767 (start drawn from 0..32766), which keeps
// the first packets away from the wrap.
std::shared_ptr<Sequencer> NewRandomSequencer();
std::shared_ptr<Sequencer> NewFixedSequencer(uint16_t start);

class Packetizer {
 public:
  // mtu is the whole packet's size limit, header included.
  Packetizer(size_t mtu, uint8_t payload_type, uint32_t ssrc, std::shared_ptr<Payloader> payloader,
             std::shared_ptr<Sequencer> sequencer, uint32_t clock_rate);

  // The packets of one frame lasting `samples` clock ticks; the next frame's timestamp moves on
  // by that much.
  std::vector<Packet> Packetize(std::span<const uint8_t> frame, uint32_t samples);
  // Moves the timestamp on without sending (a frame that was dropped).
  void SkipSamples(uint32_t samples);
  void SetInitialTimestamp(uint32_t ts);
  uint32_t ClockRate() const { return clock_rate_; }

 private:
  const size_t mtu_;
  const uint8_t payload_type_;
  const uint32_t ssrc_;
  const std::shared_ptr<Payloader> payloader_;
  const std::shared_ptr<Sequencer> sequencer_;
  const uint32_t clock_rate_;
  std::mutex mu_;
  uint32_t timestamp_;  // guarded by mu_
};

// RFC 7587: one Opus frame per packet, never split.
class OpusPayloader final : public Payloader {
 public:
  std::vector<PayloadBytes> Payload(size_t mtu, std::span<const uint8_t> frame) override;
};

// RFC 3551 4.5.10 and 4.5.14 (PCMU, PCMA) and 4.5.2 (G.722): sample bytes cut at the limit.
class G711Payloader final : public Payloader {
 public:
  std::vector<PayloadBytes> Payload(size_t mtu, std::span<const uint8_t> frame) override;
};
class G722Payloader final : public Payloader {
 public:
  std::vector<PayloadBytes> Payload(size_t mtu, std::span<const uint8_t> frame) override;
};

// RFC 7741: a one-byte descriptor (S on the first packet of the frame), with a picture id that
// moves on per frame when enabled (7 bits while it fits, then 15 bits).
class VP8Payloader final : public Payloader {
 public:
  explicit VP8Payloader(bool enable_picture_id = false) : picture_id_enabled_(enable_picture_id) {}
  std::vector<PayloadBytes> Payload(size_t mtu, std::span<const uint8_t> frame) override;

 private:
  const bool picture_id_enabled_;
  uint16_t picture_id_ = 0;
};

// RFC 9628, non-flexible mode without layers: a 15-bit picture id per frame, B and E on the
// first and last packet, P on frames that are not key frames.
class VP9Payloader final : public Payloader {
 public:
  explicit VP9Payloader(uint16_t initial_picture_id = 0)
      : picture_id_(initial_picture_id & 0x7FFF) {}
  std::vector<PayloadBytes> Payload(size_t mtu, std::span<const uint8_t> frame) override;

 private:
  uint16_t picture_id_;
};

// RFC 6184 packetization mode 1 from an Annex B byte stream: access unit delimiters and filler
// data are dropped; SPS and PPS are held and sent together in a STAP-A before the next NAL
// unit; a NAL unit that fits goes alone, a larger one in FU-A fragments.
class H264Payloader final : public Payloader {
 public:
  std::vector<PayloadBytes> Payload(size_t mtu, std::span<const uint8_t> frame) override;

 private:
  std::vector<uint8_t> sps_, pps_;
};

// RFC 7798 from an Annex B byte stream: NAL units that fit go alone, larger ones in fragmentation
// units.
class H265Payloader final : public Payloader {
 public:
  std::vector<PayloadBytes> Payload(size_t mtu, std::span<const uint8_t> frame) override;
};

// The AV1 RTP payload format: OBUs of a temporal unit (low-overhead form) without temporal
// delimiters and tile lists, written without their size fields as length-prefixed OBU elements
// under the aggregation header; elements that do not fit continue in the next packet (Y, then
// Z), and N marks a temporal unit that starts with a sequence header.
class AV1Payloader final : public Payloader {
 public:
  std::vector<PayloadBytes> Payload(size_t mtu, std::span<const uint8_t> frame) override;
};

// The NAL units of an Annex B stream (3- and 4-byte start codes), without the start codes.
std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> stream);
// LEB128 as AV1 writes sizes.
void AppendLEB128(std::vector<uint8_t>& out, uint64_t v);
size_t LEB128Size(uint64_t v);

}  // namespace vantrel::rtp
