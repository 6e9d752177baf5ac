// Comparison of certificate fingerprints: the directory's entry for a peer against the
// fingerprint of the certificate that peer presented, accepting the usual ways of writing one.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::verify {

VANTREL_SENTINEL(ErrMismatch, "fingerprint mismatch");

// Length of a SHA-256 digest.
inline constexpr size_t sha256Bytes = 32;

// Success when both texts name the same SHA-256 digest; the bytes are compared in constant time.
// Errors: "directory fingerprint: %w" or "peer fingerprint: %w" for a text that cannot be read,
// and ErrMismatch wrapped as "fingerprint mismatch: directory says <A>, tunnel peer presented
// <B>" when they differ.
base::Error FingerprintMatches(std::string_view expected, std::string_view actual);

// One fingerprint text as its 32 digest bytes. Accepts an optional "sha-256 " prefix (any case,
// as in an SDP fingerprint attribute), ':' separators anywhere and hex digits of either case.
base::Result<std::array<uint8_t, sha256Bytes>> normalize(std::string_view text);

// Bytes as upper-case hex pairs joined by ':' ("AB:01:...").
std::string format(std::span<const uint8_t> bytes);

}  // namespace vantrel::verify
