// Fuzzes the reader of record files and the head decoder, which see lines that other devices
// wrote: whatever the bytes, no crash, no line held beyond the cap, and every record handed on
// is one trimmed line whose head decodes and encodes back to the same head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/daemon/diag/diag.h"

namespace {

using vantrel::diag::Head;

// Hands out the input in pieces of a fixed size, so lines cross read boundaries.
class PieceReader final : public vantrel::base::Reader {
 public:
  PieceReader(std::string_view data, size_t piece) : data_(data), piece_(piece) {}

 protected:
  vantrel::base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (data_.empty()) return vantrel::base::Fail(vantrel::base::kEOF);
    const size_t n = std::min({p.size(), piece_, data_.size()});
    std::memcpy(p.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

bool SameHead(const Head& a, const Head& b) {
  return a.v == b.v && a.t == b.t && a.off == b.off && a.rtt == b.rtt && a.by == b.by &&
         a.peer == b.peer && a.peer_name == b.peer_name && a.kind == b.kind && a.att == b.att &&
         a.tun == b.tun;
}

void CheckRoundTrip(const Head& h) {
  auto json = h.JSON();
  if (!json) std::abort();
  auto back = vantrel::diag::DecodeHead(*json);
  if (!back || !SameHead(h, *back)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t piece = 1 + (control >> 1) * 7;
  PieceReader reader(input, piece);
  (void)vantrel::diag::ReadLines(reader, "diag.jsonl", (control & 1) != 0,
                                 [](const vantrel::diag::Line& line) {
                                   if (line.raw.empty() || line.raw.size() > vantrel::diag::kMaxLine ||
                                       line.raw.find('\n') != std::string::npos ||
                                       line.head.v > vantrel::diag::Version) {
                                     std::abort();
                                   }
                                   auto again = vantrel::diag::DecodeHead(line.raw);
                                   if (!again || !SameHead(*again, line.head)) std::abort();
                                   CheckRoundTrip(line.head);
                                 });
  if (auto h = vantrel::diag::DecodeHead(input)) CheckRoundTrip(*h);
  return 0;
}
