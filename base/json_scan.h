// Framing JSON values in a stream that arrives in pieces (the scanner itself lives in json.cc,
// shared with the whole-text reader).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vantrel::base::json {

// Finds where JSON values end in bytes that arrive in pieces, as Go's json.Decoder frames a
// stream, so that a reader of a long stream scans each byte once however it is cut. White space
// before a value belongs to it; a number or literal at the top level is known to have ended only
// at the byte after it (or at End). Syntax errors are Go's, with the offset counted from the
// start of the value's scan.
class ValueScanner {
 public:
  ValueScanner();
  ~ValueScanner();
  ValueScanner(ValueScanner&&) noexcept;
  ValueScanner& operator=(ValueScanner&&) noexcept;

  // Starts on the next value.
  void Reset();
  // Scans the value's next bytes. When the value ends within them, gives how many of them belong
  // to it (the rest are the next value's); nullopt while it needs more. A SyntaxError once the
  // bytes cannot be JSON (and again on every later call until Reset).
  Result<std::optional<size_t>> Feed(std::string_view more);
  // The stream ended: success when that completes the value, kEOF when nothing but white space
  // was scanned, kErrUnexpectedEOF inside a value, or the syntax error already found.
  Error End();
  // Bytes scanned since Reset.
  int64_t scanned() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::base::json
