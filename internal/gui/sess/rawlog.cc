#include "internal/gui/sess/rawlog.h"

#include <algorithm>
#include <cstring>

namespace vantrel::sess {

RawLog::RawLog(int64_t cap) : cap_(cap > 0 ? cap : kDefaultRawCap) {}

void RawLog::Add(std::span<const uint8_t> p) {
  if (p.empty()) return;
  const int64_t len = static_cast<int64_t>(p.size());
  const int64_t at = total_;
  total_ += len;
  // The chunks that the new one pushes past the limit go first, so that the ring never has to
  // hold more than the limit. Eviction stops at the new chunk or takes it as well.
  while (chunk_len_ > 0 && n_ + len > cap_) EvictOldest();
  if (len > cap_) {
    // Too large for the log on its own: added and evicted at once.
    dropped_ += len;
    TrimSizes();
    return;
  }
  GrowBytes(at - n_, n_ + len);
  const size_t size = bytes_.size();
  const size_t start = static_cast<size_t>(at % static_cast<int64_t>(size));
  const size_t first = std::min(p.size(), size - start);
  std::memcpy(bytes_.data() + start, p.data(), first);
  std::memcpy(bytes_.data(), p.data() + first, p.size() - first);
  n_ += len;
  PushChunk(Chunk{at, len, ChunkAlt{}});
  TrimSizes();
}

void RawLog::EvictOldest() {
  const Chunk& c = chunks_[chunk_head_];
  n_ -= c.len;
  dropped_ += c.len;
  chunk_head_ = (chunk_head_ + 1) % chunks_.size();
  --chunk_len_;
}

void RawLog::PushChunk(const Chunk& c) {
  if (chunk_len_ == chunks_.size()) {
    // Full: lay the ring out again from its head, twice as large.
    std::vector<Chunk> grown;
    grown.reserve(std::max<size_t>(16, chunks_.size() * 2));
    for (size_t i = 0; i < chunk_len_; ++i) grown.push_back(ChunkAt(i));
    grown.resize(grown.capacity());
    chunks_ = std::move(grown);
    chunk_head_ = 0;
  }
  chunks_[(chunk_head_ + chunk_len_) % chunks_.size()] = c;
  ++chunk_len_;
}

void RawLog::GrowBytes(int64_t from, int64_t want) {
  const int64_t had = static_cast<int64_t>(bytes_.size());
  if (had >= want) return;
  int64_t size = std::max<int64_t>(4096, had);
  while (size < want) size *= 2;
  size = std::min(size, cap_);
  std::vector<uint8_t> grown(static_cast<size_t>(size));
  // Each kept byte moves to its offset's place in the larger ring; this happens only while the
  // ring grows towards the limit.
  for (int64_t o = from; o < from + n_; ++o) {
    grown[static_cast<size_t>(o % size)] = bytes_[static_cast<size_t>(o % had)];
  }
  bytes_ = std::move(grown);
}

void RawLog::CopyOut(int64_t from, int64_t to, std::string& out) const {
  if (to <= from) return;
  const size_t size = bytes_.size();
  const size_t start = static_cast<size_t>(from % static_cast<int64_t>(size));
  const size_t count = static_cast<size_t>(to - from);
  const size_t first = std::min(count, size - start);
  const char* data = reinterpret_cast<const char*>(bytes_.data());
  out.append(data + start, first);
  out.append(data, count - first);
}

void RawLog::MarkAlt(bool start, bool flip) {
  if (chunk_len_ == 0) return;
  chunks_[(chunk_head_ + chunk_len_ - 1) % chunks_.size()].alt = ChunkAlt{start, flip};
}

void RawLog::MarkSize(int cols, int rows) {
  sizes_.push_back(SizeMark{total_, cols, rows});
  TrimSizes();
}

void RawLog::Clear() {
  // The byte ring keeps its storage for the output to come.
  chunk_head_ = 0;
  chunk_len_ = 0;
  n_ = 0;
  TrimSizes();
}

void RawLog::TrimSizes() {
  const int64_t first = First();
  // The last mark at or before the first kept byte is the one in force there.
  size_t keep_from = sizes_.size();
  for (size_t i = 0; i < sizes_.size() && sizes_[i].at <= first; ++i) keep_from = i;
  if (keep_from == sizes_.size() || keep_from == 0) return;
  sizes_.erase(sizes_.begin(), sizes_.begin() + static_cast<ptrdiff_t>(keep_from));
}

std::string RawLog::Bytes() const {
  std::string out;
  out.reserve(static_cast<size_t>(n_));
  CopyOut(First(), total_, out);
  return out;
}

RawLog::SinceResult RawLog::Since(int64_t offset) const {
  SinceResult r;
  r.total = total_;
  if (offset >= total_) return r;
  const int64_t from = std::max(offset, First());
  r.bytes.reserve(static_cast<size_t>(total_ - from));
  CopyOut(from, total_, r.bytes);
  return r;
}

RawLog::TailResult RawLog::TailAlt(int64_t count) const {
  TailResult r;
  r.total = total_;
  if (chunk_len_ == 0) return r;
  int64_t from = First();
  r.alt = ChunkAt(0).alt.start;
  if (count > 0 && count < n_) {
    // Whole chunks from the newest back until they hold count bytes.
    size_t i = chunk_len_;
    int64_t held = 0;
    while (i > 0 && held < count) held += ChunkAt(--i).len;
    const Chunk& oldest = ChunkAt(i);
    from = oldest.alt.flip ? oldest.at : total_ - count;
    r.alt = oldest.alt.start;
  }
  r.bytes.reserve(static_cast<size_t>(total_ - from));
  CopyOut(from, total_, r.bytes);
  return r;
}

std::vector<SizeMark> RawLog::SizesIn(int64_t from, int64_t to) const {
  std::vector<SizeMark> out;
  for (const SizeMark& m : sizes_) {
    if (m.at <= from) {
      out.assign(1, SizeMark{from, m.cols, m.rows});
    } else if (m.at < to && !out.empty()) {
      out.push_back(m);
    }
  }
  return out;
}

RawHandoff RawLog::Handoff() const {
  RawHandoff h;
  h.chunks.reserve(chunk_len_);
  h.alt.reserve(chunk_len_);
  for (size_t i = 0; i < chunk_len_; ++i) {
    const Chunk& c = ChunkAt(i);
    std::string bytes;
    bytes.reserve(static_cast<size_t>(c.len));
    CopyOut(c.at, c.at + c.len, bytes);
    h.chunks.push_back(std::move(bytes));
    h.alt.push_back(c.alt);
  }
  h.cap = cap_;
  h.total = total_;
  h.dropped = dropped_;
  h.sizes = sizes_;
  return h;
}

RawLog RawLog::FromHandoff(const RawHandoff& h) {
  RawLog log(h.cap);
  int64_t kept = 0;
  for (const std::string& c : h.chunks) kept += static_cast<int64_t>(c.size());
  // The chunks end where the log ended; a record whose total is short of its own bytes counts
  // from 0.
  log.total_ = std::max<int64_t>(0, std::max(h.total, kept) - kept);
  // The ring at its final size at once: growing it on the way copies every byte again.
  log.bytes_.assign(static_cast<size_t>(std::min(log.cap_, std::max<int64_t>(kept, 4096))), 0);
  for (size_t i = 0; i < h.chunks.size(); ++i) {
    if (h.chunks[i].empty()) continue;
    log.Add(h.chunks[i]);
    if (i < h.alt.size()) log.MarkAlt(h.alt[i].start, h.alt[i].flip);
  }
  // Whatever a smaller limit evicted while the chunks came in adds to what was dropped before.
  log.dropped_ += std::max<int64_t>(0, h.dropped);
  log.sizes_ = h.sizes;
  log.TrimSizes();
  return log;
}

}  // namespace vantrel::sess
