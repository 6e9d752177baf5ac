// Randomness: kernel-backed bytes for keys and tokens, and a fast per-thread generator for
// jitter, shuffling and sampling where predictability does no harm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vantrel::base {

// Fills out from the kernel's random source (getrandom(2)), retrying interrupted and short
// reads. An error means out holds no usable randomness.
Error CryptoRandom(std::span<uint8_t> out);

// n random bytes from the kernel. These feed tokens and keys, so a kernel failure ends the
// process with a message rather than returning weak bytes.
std::vector<uint8_t> CryptoRandomBytes(size_t n);
// `bytes` random bytes from the kernel, hex encoded (2 * bytes characters).
std::string RandomHex(size_t bytes);

// --- Fast, not for secrets ----------------------------------------------------------------------
// Each thread has its own generator state, seeded from the kernel on first use and again in a
// child after fork, so callers on many threads never contend.

uint64_t FastRand64();
// Uniform in [0, n), without modulo bias. n must be positive.
uint64_t RandIntn(uint64_t n);
// Uniform in [0, 1).
double RandFloat64();
// Uniform in [lo, hi); lo when hi <= lo.
Duration RandDuration(Duration lo, Duration hi);

// Puts items in a uniformly random order.
template <typename T>
void Shuffle(std::span<T> items) {
  for (size_t i = items.size(); i > 1; --i) {
    size_t j = static_cast<size_t>(RandIntn(i));
    using std::swap;
    swap(items[i - 1], items[j]);
  }
}

}  // namespace vantrel::base
