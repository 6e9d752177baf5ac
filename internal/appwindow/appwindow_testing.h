// For tests of the two ends of gui.sock: a text as the UTF-16LE units a body carries.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::appwindow::testing {

inline std::string UTF16LE(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

}  // namespace vantrel::appwindow::testing
