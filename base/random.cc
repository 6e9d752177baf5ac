#include "base/random.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace vantrel::base {
namespace {

[[noreturn]] void DieNoRandom(const Error& err) {
  std::fprintf(stderr, "fatal: cannot read random bytes from the kernel: %s\n",
               err.Message().c_str());
  std::abort();
}

// Bumped in the child after fork so that threads there reseed instead of repeating the
// parent's sequence.
std::atomic<uint64_t> fork_generation{0};

void OnForkChild() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

void RegisterForkHandler() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, OnForkChild);
    return true;
  }();
  (void)registered;
}

uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// xoshiro256**: small state, fast, and good enough for everything that is not a secret.
struct FastState {
  uint64_t s[4] = {0, 0, 0, 0};
  uint64_t generation = 0;
  bool seeded = false;

  void Seed() {
    RegisterForkHandler();
    uint8_t seed[sizeof(s)];
    if (Error err = CryptoRandom(seed)) DieNoRandom(err);
    std::memcpy(s, seed, sizeof(s));
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
    generation = fork_generation.load(std::memory_order_relaxed);
    seeded = true;
  }

  uint64_t Next() {
    if (!seeded || generation != fork_generation.load(std::memory_order_relaxed)) Seed();
    uint64_t result = Rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl(s[3], 45);
    return result;
  }
};

thread_local FastState fast_state;

}  // namespace

Error CryptoRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewError(std::string("crypto/rand: getrandom: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::vector<uint8_t> CryptoRandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (Error err = CryptoRandom(out)) DieNoRandom(err);
  return out;
}

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> raw = CryptoRandomBytes(bytes);
  return text::HexEncode(std::span<const uint8_t>(raw));
}

uint64_t FastRand64() { return fast_state.Next(); }

uint64_t RandIntn(uint64_t n) {
  if (n == 0) {
    std::fprintf(stderr, "fatal: RandIntn called with n == 0\n");
    std::abort();
  }
  // Lemire's multiply-and-reject: the high half of x * n is uniform once the few low
  // products that would bias it are rejected.
  unsigned __int128 m = static_cast<unsigned __int128>(FastRand64()) * n;
  auto low = static_cast<uint64_t>(m);
  if (low < n) {
    uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(FastRand64()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

double RandFloat64() { return static_cast<double>(FastRand64() >> 11) * 0x1.0p-53; }

Duration RandDuration(Duration lo, Duration hi) {
  if (hi <= lo) return lo;
  auto span = static_cast<uint64_t>(hi.count()) - static_cast<uint64_t>(lo.count());
  return Duration(static_cast<int64_t>(static_cast<uint64_t>(lo.count()) + RandIntn(span)));
}

}  // namespace vantrel::base
