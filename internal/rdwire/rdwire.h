// The remote desktop's lane format, written by the host and read by the viewer: an encoded screen
// frame cut into pieces with a 10-byte header, each piece one lane datagram; audio units with a
// 5-byte header; the reader that puts pieces together again, the gate that holds frames back
// after a loss until a keyframe comes, and the word that names why a watch ended.
//
// Video piece (big-endian): version 1; flags (bit 0 keyframe, bits 1..7 the view generation);
// the frame's sequence number (4 bytes); the piece's index and the frame's piece count (2 bytes
// each); then at most Piece bytes of the frame. Audio unit: tag 0xA1, the unit's sequence number
// (4 bytes), one raw AAC access unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace vantrel::rdwire {

inline constexpr uint8_t Version = 1;
inline constexpr size_t HeaderLen = 10;
inline constexpr size_t Piece = 1100;
inline constexpr uint8_t ViewMask = 127;
inline constexpr uint8_t AudioTag = 0xA1;
inline constexpr size_t AudioHeaderLen = 5;
// The least time between two keyframe requests of one viewer.
inline constexpr base::Duration KeyRetry = std::chrono::milliseconds(400);

inline constexpr uint8_t kFlagKey = 1;
// The piece count is 16 bits wide.
inline constexpr size_t kMaxPieces = 65535;
// The largest frame a reader takes: 3813 whole pieces.
inline constexpr size_t kMaxFrameBytes = size_t{4} << 20;
// The longest piece: header and a whole payload.
inline constexpr size_t kMaxPieceLen = HeaderLen + Piece;

// One reassembled frame.
struct Frame {
  uint32_t Seq = 0;
  bool Key = false;
  uint8_t View = 0;  // 0..127
  std::vector<uint8_t> Data;
};

// Pieces of one frame without copying the frame: how many there are, how long each is, and the
// bytes of each written where the caller wants them (the sender writes them straight into its
// lane buffer). Count is 0 when the frame needs more than kMaxPieces pieces.
class Pieces {
 public:
  Pieces(uint32_t seq, bool key, uint8_t view, std::span<const uint8_t> frame);
  size_t Count() const { return count_; }
  size_t Len(size_t i) const { return HeaderLen + PayloadLen(i); }
  // Writes piece i (Len(i) bytes) at out.
  void Put(size_t i, uint8_t* out) const;

 private:
  size_t PayloadLen(size_t i) const { return i + 1 < count_ ? Piece : frame_.size() - i * Piece; }
  std::span<const uint8_t> frame_;
  size_t count_;
  uint32_t seq_;
  uint8_t flags_;
};

// The pieces of a frame, each a byte string of its own; empty when the frame needs more than
// kMaxPieces pieces. An empty frame is one piece without payload.
std::vector<std::vector<uint8_t>> Split(uint32_t seq, bool key, uint8_t view,
                                        std::span<const uint8_t> frame);

// Puts one frame at a time together. A piece of a newer frame gives up the frame in progress
// (Broken); a piece of an older one is thrown away (Stale); a piece of the wrong form moves only
// Bad. A piece whose payload is longer than Piece is of the wrong form too, so that no frame the
// assembler holds grows past kMaxFrameBytes.
class Assembler {
 public:
  // The frame this piece completed, if it did. The piece is copied; its buffer may be reused at
  // once.
  std::optional<Frame> Add(std::span<const uint8_t> piece);

  int Complete = 0;
  int Broken = 0;
  int Stale = 0;
  int Bad = 0;

 private:
  uint32_t seq_ = 0;
  bool have_ = false;
  bool key_ = false;
  uint8_t view_ = 0;
  size_t cnt_ = 0;
  size_t got_ = 0;
  std::vector<std::vector<uint8_t>> pieces_;
  std::vector<bool> filled_;
};

// An assembler that holds frames back from the first one and after every gap in the sequence
// numbers until a keyframe arrives. One gate per watch on a lane.
class Gate {
 public:
  struct Result {
    std::optional<Frame> frame;  // set when the piece completed a frame ("whole")
    bool ok = false;             // that frame may be decoded
  };
  Result Add(std::span<const uint8_t> piece);

  Assembler Asm;

 private:
  bool clean_ = false;
  uint32_t last_ = 0;
};

// A lane datagram is an audio unit when it is longer than the header and starts with AudioTag.
bool IsAudio(std::span<const uint8_t> dgram);
// The unit's sequence number and its AAC bytes (a view into dgram); false for anything else.
bool ParseAudio(std::span<const uint8_t> dgram, uint32_t* seq, std::span<const uint8_t>* unit);
// Writes the 5-byte header of audio unit seq at out.
void PutAudioHeader(uint32_t seq, uint8_t* out);

// The words of WhyEnded.
inline constexpr std::string_view kWhyCapture = "capture";
inline constexpr std::string_view kWhyBusy = "busy";
inline constexpr std::string_view kWhyLimit = "limit";
inline constexpr std::string_view kWhyError = "error";
// What the error text of a watch or a listen that ran out its time contains; its word is
// kWhyLimit, which a viewer takes as an end it may start again at once.
inline constexpr std::string_view kLimitMark = "reached its time limit";

// The word that classifies why a watch ended, from the text that ended it (the Err of its
// result, else its SendErr, or the error of a failed start): "capture", "busy", "limit" or
// "error" (an empty text included).
std::string_view WhyEnded(std::string_view msg);
// Whether a viewer may start a watch again at once after an end of this word.
inline bool Restartable(std::string_view why) { return why == kWhyLimit; }

}  // namespace vantrel::rdwire
