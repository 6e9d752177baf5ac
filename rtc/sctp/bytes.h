// A shared view of bytes. Decoded chunks and parameters point into the buffer of the packet
// they came from instead of copying it; the view keeps that buffer alive for as long as any
// piece of the packet is held. Records built for sending own their bytes the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::sctp {

class Bytes {
 public:
  Bytes() = default;
  // owner is whatever keeps the viewed bytes alive: a vector, a pooled slab.
  Bytes(std::shared_ptr<const void> owner, std::span<const uint8_t> view)
      : owner_(std::move(owner)), view_(view) {}

  // Takes the vector as the owner of a view over all of it.
  static Bytes Own(std::vector<uint8_t> v) {
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(v));
    std::span<const uint8_t> view(*owner);
    return Bytes(std::move(owner), view);
  }
  static Bytes Copy(std::span<const uint8_t> p) {
    return Own(std::vector<uint8_t>(p.begin(), p.end()));
  }
  static Bytes Copy(std::string_view s) {
    return Own(std::vector<uint8_t>(s.begin(), s.end()));
  }

  const uint8_t* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  uint8_t operator[](size_t i) const { return view_[i]; }
  std::span<const uint8_t> span() const { return view_; }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(view_.data()), view_.size()};
  }
  // The bytes from off, n of them (to the end when n is npos); the caller keeps within size().
  Bytes Sub(size_t off, size_t n = static_cast<size_t>(-1)) const {
    if (n == static_cast<size_t>(-1)) n = view_.size() - off;
    return Bytes(owner_, view_.subspan(off, n));
  }
  // A view that holds nothing: valid only while something else holds the bytes.
  static Bytes Borrow(std::span<const uint8_t> view) { return Bytes(nullptr, view); }
  // Drops the view and, with the last holder, the buffer (acknowledged data is released so).
  void Release() {
    owner_.reset();
    view_ = {};
  }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> view_;
};

// Big-endian field access; callers check lengths first.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void Set16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Set32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void Append(std::vector<uint8_t>& out, std::span<const uint8_t> p) {
  out.insert(out.end(), p.begin(), p.end());
}
// Zero bytes up to the next multiple of 4.
inline void PadTo4(std::vector<uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}
inline size_t Padded4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace vantrel::sctp
