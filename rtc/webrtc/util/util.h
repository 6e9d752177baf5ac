// The WebRTC stack's helpers: the combined error that close operations return, and the
// process-wide pseudo-random generator for SSRCs and track identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel::webrtc::util {

// Several failures as one error, in order. Its text is the members' texts, one per line; it
// matches a target when a member does (a nested combined error is searched the same way).
class multiError final : public base::ErrorNode {
 public:
  explicit multiError(std::vector<base::Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override;
  bool Matches(const base::Error& target) const override;
  std::string TypeName() const override { return "util.multiError"; }
  const std::vector<base::Error>& Errors() const { return errs_; }

 private:
  std::vector<base::Error> errs_;
};

// Drops the successes; success when none is left, else one combined error of the rest.
base::Error FlattenErrs(const std::vector<base::Error>& errs);

// From the generator made when the process starts: a random 32-bit value (an SSRC), and n
// letters from a-z and A-Z (track and stream identifiers use 16). Not for secrets.
uint32_t RandUint32();
std::string MathRandAlpha(size_t n);

}  // namespace vantrel::webrtc::util
