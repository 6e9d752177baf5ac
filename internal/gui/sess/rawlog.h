// A session's raw output log: every byte the child wrote, up to a bound, kept as the chunks it
// arrived in, with a mark per chunk for the alternate screen and marks where the terminal size
// changed. Windows that start watching replay its tail, views that fell behind catch up from it,
// and a hand-over carries it to the next server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::sess {

// The byte limit of a log made with a limit of 0 or less.
inline constexpr int64_t kDefaultRawCap = 2 << 20;

// Where the terminal size changed: the size holds for the bytes from offset At on.
struct SizeMark {
  int64_t at = 0;
  int cols = 0;
  int rows = 0;
  friend bool operator==(const SizeMark&, const SizeMark&) = default;
};

// The alternate-screen mark of one chunk.
struct ChunkAlt {
  bool start = false;  // the alternate screen was active when the chunk began
  bool flip = false;   // the chunk switched between the screens at least once
  friend bool operator==(const ChunkAlt&, const ChunkAlt&) = default;
};

// A log as it crosses to another server: copies of every kept chunk (oldest first) with their
// marks, the limit, the totals and the size marks.
struct RawHandoff {
  std::vector<std::string> chunks;
  std::vector<ChunkAlt> alt;  // one per chunk
  int64_t cap = 0;            // 0: kDefaultRawCap
  int64_t total = 0;
  int64_t dropped = 0;
  std::vector<SizeMark> sizes;
  friend bool operator==(const RawHandoff&, const RawHandoff&) = default;
};

// Offsets count every byte ever added: the first byte is offset 0. The kept bytes are the offsets
// from Total() - Kept() to Total(). Not safe for concurrent use: the session's lock guards it.
// Every read returns a fresh copy.
//
// The bytes live in one ring addressed by offset, and the chunks in a ring of their bounds, so
// adding a chunk evicts whole chunks from the front without moving a byte, and a steady stream of
// output allocates nothing once the rings have grown.
class RawLog {
 public:
  // cap 0 or less: kDefaultRawCap.
  explicit RawLog(int64_t cap = 0);

  // Appends the bytes as one chunk with an unset alt mark, then evicts the oldest whole chunks
  // while more than the limit is kept (a chunk larger than the limit evicts itself too), then
  // drops the size marks that no kept byte needs. Empty input does nothing.
  void Add(std::span<const uint8_t> p);
  void Add(std::string_view s) {
    Add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Sets the alt mark of the newest chunk (none: nothing happens).
  void MarkAlt(bool start, bool flip);
  // The size from the current end on; then drops the marks that no kept byte needs.
  void MarkSize(int cols, int rows);
  // Forgets every kept byte and alt mark. Total() and Dropped() stay, so offsets go on counting;
  // the size mark in force stays.
  void Clear();

  // A copy for the hand-over; shares nothing with the log.
  RawHandoff Handoff() const;
  // The log a hand-over copy describes: its limit, totals and size marks, and its chunks added in
  // order, each with the alt mark at the same index (none where the list is shorter). The bytes
  // kept are the sum of the chunks.
  static RawLog FromHandoff(const RawHandoff& h);

  int64_t Limit() const { return cap_; }
  int64_t Total() const { return total_; }
  // Bytes kept now.
  int64_t Kept() const { return n_; }
  int64_t Dropped() const { return dropped_; }
  // Offset of the first kept byte.
  int64_t First() const { return total_ - n_; }
  size_t Chunks() const { return chunk_len_; }
  const std::vector<SizeMark>& Sizes() const { return sizes_; }

  // Every kept byte, in order.
  std::string Bytes() const;

  struct SinceResult {
    std::string bytes;
    int64_t total = 0;
  };
  // The bytes from offset on: none when offset is at or past the end, every kept byte when it is
  // before the first kept one (the caller compares with Dropped() to learn what it missed).
  SinceResult Since(int64_t offset) const;

  struct TailResult {
    std::string bytes;  // starts at offset total - bytes.size()
    int64_t total = 0;
    bool alt = false;  // the alternate screen was active at the first returned byte
  };
  // About count of the newest bytes: whole chunks from the newest back until they hold count;
  // the oldest of them is cut to make exactly count, unless it switched screens, in which case
  // it comes whole so that a replay never starts inside a switch. count of 0 or less, or at least
  // Kept(): every kept byte.
  TailResult TailAlt(int64_t count) const;

  // The marks for replaying the bytes from offset `from` to offset `to`: the mark in force at
  // `from`, moved to `from`, then every later mark before `to`.
  std::vector<SizeMark> SizesIn(int64_t from, int64_t to) const;

 private:
  struct Chunk {
    int64_t at = 0;  // offset of its first byte
    int64_t len = 0;
    ChunkAlt alt;
  };

  const Chunk& ChunkAt(size_t i) const { return chunks_[(chunk_head_ + i) % chunks_.size()]; }
  void EvictOldest();
  void PushChunk(const Chunk& c);
  // Makes the byte ring hold at least want bytes, keeping the kept bytes (offsets from `from` on)
  // at their offsets.
  void GrowBytes(int64_t from, int64_t want);
  // Copies the bytes of offsets [from, to) into out.
  void CopyOut(int64_t from, int64_t to, std::string& out) const;
  void TrimSizes();

  int64_t cap_;
  int64_t n_ = 0;
  int64_t total_ = 0;
  int64_t dropped_ = 0;
  // The byte at offset o sits at bytes_[o % bytes_.size()]; grows up to the limit.
  std::vector<uint8_t> bytes_;
  // A ring of chunk bounds, oldest first from chunk_head_.
  std::vector<Chunk> chunks_;
  size_t chunk_head_ = 0;
  size_t chunk_len_ = 0;
  std::vector<SizeMark> sizes_;
};

}  // namespace vantrel::sess
