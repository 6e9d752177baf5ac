#include "netstack/byte_ring.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vantrel::netstack {

ChunkPool::~ChunkPool() {
  if (in_use_ != 0) std::abort();  // a loan outlived its stack
  for (uint8_t* c : free_) ::operator delete(HeadOf(c));
}

namespace {

// A packet a ring took bytes of in place, kept whole until the last slot and loan let go.
struct AdoptedPacket : ChunkHead {
  explicit AdoptedPacket(base::PacketBuffer p) : ChunkHead{1, true}, pkt(std::move(p)) {}
  base::PacketBuffer pkt;
};

}  // namespace

uint8_t* ChunkPool::Get() {
  in_use_++;
  uint8_t* c;
  if (!free_.empty()) {
    c = free_.back();
    free_.pop_back();
  } else {
    c = static_cast<uint8_t*>(::operator new(kHeader + kChunk)) + kHeader;
    new (c - kHeader) ChunkHead{};
  }
  HeadOf(c)->holds = 1;
  return c;
}

ChunkHead* ChunkPool::Adopt(base::PacketBuffer pkt) {
  in_use_++;
  return new AdoptedPacket(std::move(pkt));
}

void ChunkPool::Put(ChunkHead* h) {
  if (--h->holds != 0) return;
  in_use_--;
  if (h->adopted) {
    delete static_cast<AdoptedPacket*>(h);  // its block goes back to the packet's pool
    return;
  }
  uint8_t* c = reinterpret_cast<uint8_t*>(h) + kHeader;
  if (free_.size() < max_free_) {
    free_.push_back(c);
  } else {
    ::operator delete(h);
  }
}

ByteRing::~ByteRing() {
  if (count_ != 0) std::abort();
  delete[] slots_;
}

void ByteRing::Grow(size_t need) {
  if (need <= cap_) return;
  uint32_t cap = cap_ ? cap_ : 4;
  while (cap < need) cap *= 2;
  auto* slots = new Place[cap]();
  for (uint32_t i = 0; i < count_; i++) slots[i] = Slot(i);
  delete[] slots_;
  slots_ = slots;
  cap_ = cap;
  head_ = 0;
}

size_t ByteRing::Write(ChunkPool& pool, size_t off, std::span<const uint8_t> in,
                       const RingSource* src) {
  if (in.empty()) return 0;
  size_t pos = front_ + off;
  const size_t last = (pos + in.size() - 1) / ChunkPool::kChunk;
  if (last + 1 > count_) {
    Grow(last + 1);
    for (size_t i = count_; i <= last; i++) Slot(i) = {nullptr, nullptr};
    count_ = static_cast<uint32_t>(last + 1);
  }
  size_t done = 0, in_place = 0;
  while (done < in.size()) {
    const size_t ci = pos / ChunkPool::kChunk, co = pos % ChunkPool::kChunk;
    const size_t n = std::min(in.size() - done, ChunkPool::kChunk - co);
    Place& c = Slot(ci);
    if (!c.data) {
      uint8_t* at = const_cast<uint8_t*>(in.data() + done);
      if (src && co == 0 && src->end - at >= static_cast<ptrdiff_t>(ChunkPool::kChunk)) {
        // In place: the slot's bytes are already where the packet put them.
        pool.Hold(src->head);
        c = {at, src->head};
        in_place += n;
        done += n;
        pos += n;
        continue;
      }
      uint8_t* chunk = pool.Get();
      c = {chunk, ChunkPool::HeadOf(chunk)};
    }
    std::memcpy(c.data + co, in.data() + done, n);
    done += n;
    pos += n;
  }
  return in_place;
}

void ByteRing::Read(size_t off, std::span<uint8_t> out) const {
  size_t pos = front_ + off, done = 0;
  while (done < out.size()) {
    const size_t ci = pos / ChunkPool::kChunk, co = pos % ChunkPool::kChunk;
    const size_t n = std::min(out.size() - done, ChunkPool::kChunk - co);
    std::memcpy(out.data() + done, Slot(ci).data + co, n);
    done += n;
    pos += n;
  }
}

std::span<const uint8_t> ByteRing::Peek(size_t off, size_t n) const {
  const size_t pos = front_ + off;
  const size_t ci = pos / ChunkPool::kChunk, co = pos % ChunkPool::kChunk;
  if (ci >= count_ || !Slot(ci).data) return {};
  return {Slot(ci).data + co, std::min(n, ChunkPool::kChunk - co)};
}

void ByteRing::Lend(ChunkPool& pool, size_t off, size_t n, RingLoan& loan) {
  loan.runs.clear();
  loan.chunks.clear();
  loan.bytes = n;
  loan.clears = clears_;
  if (n == 0) return;
  size_t pos = front_ + off;
  size_t done = 0;
  while (done < n) {
    const size_t ci = pos / ChunkPool::kChunk, co = pos % ChunkPool::kChunk;
    const size_t k = std::min(n - done, ChunkPool::kChunk - co);
    const Place& c = Slot(ci);
    pool.Hold(c.head);
    loan.chunks.push_back(c.head);
    loan.runs.emplace_back(c.data + co, k);
    done += k;
    pos += k;
  }
}

void ByteRing::GiveBack(ChunkPool& pool, RingLoan& loan) {
  for (ChunkHead* h : loan.chunks) pool.Put(h);
  loan.chunks.clear();
  loan.runs.clear();
  loan.bytes = 0;
}

void ByteRing::Consume(ChunkPool& pool, size_t n) {
  size_t pos = front_ + n;
  while (pos >= ChunkPool::kChunk && count_ > 0) {
    if (Slot(0).data) pool.Put(Slot(0).head);
    head_ = (head_ + 1) & (cap_ - 1);
    count_--;
    pos -= ChunkPool::kChunk;
  }
  if (count_ == 0) {
    // Nothing left: the next byte starts a fresh chunk, and the slot ring goes too, so an idle
    // buffer costs nothing.
    front_ = 0;
    delete[] slots_;
    slots_ = nullptr;
    cap_ = 0;
    head_ = 0;
    return;
  }
  front_ = static_cast<uint32_t>(pos);
}

void ByteRing::Clear(ChunkPool& pool) {
  clears_++;
  for (uint32_t i = 0; i < count_; i++) {
    if (Slot(i).data) pool.Put(Slot(i).head);
  }
  count_ = 0;
  front_ = 0;
  delete[] slots_;
  slots_ = nullptr;
  cap_ = 0;
  head_ = 0;
}

}  // namespace vantrel::netstack
