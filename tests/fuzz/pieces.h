// A reader over a fuzz input that hands it out in pieces of a fixed size, so that a target can
// drive a stream reader through every way its input can be split.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/io.h"

namespace vantrel::fuzz {

class Pieces final : public base::Reader {
 public:
  Pieces(std::string_view data, size_t piece) : data_(data), piece_(piece) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (data_.empty()) return base::Fail(base::kEOF);
    const size_t n = std::min({p.size(), piece_, data_.size()});
    memcpy(p.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

}  // namespace vantrel::fuzz
