// Reads a fuzz input as a stream of choices, so that a target can build structured steps (writes,
// resizes, options) from the bytes the fuzzer mutates. An exhausted input reads as zeros, which
// every target treats as "stop" or "the first choice".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size)
      : data_(reinterpret_cast<const char*>(data), size) {}
  explicit FuzzInput(std::string_view data) : data_(data) {}

  bool empty() const { return data_.empty(); }
  size_t remaining() const { return data_.size(); }

  uint8_t Byte() {
    if (data_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return b;
  }
  // A number in [0, n): one byte for small n, two for larger ones.
  uint32_t Pick(uint32_t n) {
    if (n <= 1) return 0;
    uint32_t v = Byte();
    if (n > 256) v = (v << 8) | Byte();
    if (n > 65536) v = (v << 8) | Byte();
    return v % n;
  }
  bool Chance(uint32_t percent) { return Pick(100) < percent; }
  // Up to n bytes, fewer when the input runs out.
  std::string_view Bytes(size_t n) {
    std::string_view out = data_.substr(0, n);
    data_.remove_prefix(out.size());
    return out;
  }
  std::string_view Rest() { return Bytes(data_.size()); }

 private:
  std::string_view data_;
};

}  // namespace vantrel::fuzz
