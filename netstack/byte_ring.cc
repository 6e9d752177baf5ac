#include "netstack/byte_ring.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vantrel::netstack {

ChunkPool::~ChunkPool() {
  if (in_use_ != 0) std::abort();  // a loan outlived its stack
  for (uint8_t* c : free_) ::operator delete(c - kHeader);
}

uint8_t* ChunkPool::Get() {
  in_use_++;
  uint8_t* c;
  if (!free_.empty()) {
    c = free_.back();
    free_.pop_back();
  } else {
    c = static_cast<uint8_t*>(::operator new(kHeader + kChunk)) + kHeader;
  }
  Holds(c) = 1;
  return c;
}

void ChunkPool::Put(uint8_t* c) {
  if (--Holds(c) != 0) return;
  in_use_--;
  if (free_.size() < max_free_) {
    free_.push_back(c);
  } else {
    ::operator delete(c - kHeader);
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
  auto** slots = new uint8_t*[cap]();
  for (uint32_t i = 0; i < count_; i++) slots[i] = Slot(i);
  delete[] slots_;
  slots_ = slots;
  cap_ = cap;
  head_ = 0;
}

void ByteRing::Write(ChunkPool& pool, size_t off, std::span<const uint8_t> in) {
  if (in.empty()) return;
  size_t pos = front_ + off;
  const size_t last = (pos + in.size() - 1) / ChunkPool::kChunk;
  if (last + 1 > count_) {
    Grow(last + 1);
    for (size_t i = count_; i <= last; i++) Slot(i) = nullptr;
    count_ = static_cast<uint32_t>(last + 1);
  }
  size_t done = 0;
  while (done < in.size()) {
    const size_t ci = pos / ChunkPool::kChunk, co = pos % ChunkPool::kChunk;
    const size_t n = std::min(in.size() - done, ChunkPool::kChunk - co);
    uint8_t*& c = Slot(ci);
    if (!c) c = pool.Get();
    std::memcpy(c + co, in.data() + done, n);
    done += n;
    pos += n;
  }
}

void ByteRing::Read(size_t off, std::span<uint8_t> out) const {
  size_t pos = front_ + off, done = 0;
  while (done < out.size()) {
    const size_t ci = pos / ChunkPool::kChunk, co = pos % ChunkPool::kChunk;
    const size_t n = std::min(out.size() - done, ChunkPool::kChunk - co);
    std::memcpy(out.data() + done, Slot(ci) + co, n);
    done += n;
    pos += n;
  }
}

std::span<const uint8_t> ByteRing::Peek(size_t off, size_t n) const {
  const size_t pos = front_ + off;
  const size_t ci = pos / ChunkPool::kChunk, co = pos % ChunkPool::kChunk;
  if (ci >= count_ || !Slot(ci)) return {};
  return {Slot(ci) + co, std::min(n, ChunkPool::kChunk - co)};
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
    uint8_t* c = Slot(ci);
    pool.Hold(c);
    loan.chunks.push_back(c);
    loan.runs.emplace_back(c + co, k);
    done += k;
    pos += k;
  }
}

void ByteRing::GiveBack(ChunkPool& pool, RingLoan& loan) {
  for (uint8_t* c : loan.chunks) pool.Put(c);
  loan.chunks.clear();
  loan.runs.clear();
  loan.bytes = 0;
}

void ByteRing::Consume(ChunkPool& pool, size_t n) {
  size_t pos = front_ + n;
  while (pos >= ChunkPool::kChunk && count_ > 0) {
    if (uint8_t* c = Slot(0)) pool.Put(c);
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
    if (uint8_t* c = Slot(i)) pool.Put(c);
  }
  count_ = 0;
  front_ = 0;
  delete[] slots_;
  slots_ = nullptr;
  cap_ = 0;
  head_ = 0;
}

}  // namespace vantrel::netstack
