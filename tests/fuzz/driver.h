// A seeded driver for fuzz targets that define LLVMFuzzerTestOneInput, so that ctest runs them
// briefly in the normal builds. It feeds the target's seed inputs, then random mutations of them
// (bit flips, byte changes, cuts, splices, repeats) and plain random bytes, for a time or a
// count. Include it once, after defining the target and `const std::vector<std::string>
// kFuzzSeeds`. A libFuzzer build defines VANTREL_LIBFUZZER and gets libFuzzer's own main.
// Run: NAME [--seed N] [--seconds T] [--iterations N].
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#ifndef VANTREL_LIBFUZZER
namespace vantrel_fuzz {

inline std::string Mutate(std::mt19937_64& rng, std::string s,
                          const std::vector<std::string>& seeds) {
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 7) {
      case 0:
        if (!s.empty()) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 2:
        if (!s.empty()) s.erase(rng() % s.size(), 1 + rng() % 8);
        break;
      case 3:
        s.insert(s.empty() ? 0 : rng() % s.size(), 1, static_cast<char>(" {}[]\",:0\\n"[rng() % 11]));
        break;
      case 4:
        if (!seeds.empty()) {
          const std::string& o = seeds[rng() % seeds.size()];
          if (!o.empty()) s.insert(s.empty() ? 0 : rng() % s.size(), o.substr(rng() % o.size()));
        }
        break;
      case 5:
        if (!s.empty() && s.size() < 1 << 16) {
          size_t at = rng() % s.size();
          s.insert(at, s.substr(at, 1 + rng() % 16));
        }
        break;
      default:
        if (!s.empty()) s.resize(rng() % s.size());
    }
  }
  return s;
}

inline int Run(int argc, char** argv, const std::vector<std::string>& seeds) {
  uint64_t seed = 1;
  double seconds = 3;
  uint64_t iterations = UINT64_MAX;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seed")) seed = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::strtod(argv[i + 1], nullptr);
    if (!std::strcmp(argv[i], "--iterations")) iterations = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::mt19937_64 rng(seed);
  for (const std::string& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t n = 0;
  for (; n < iterations; ++n) {
    if ((n & 255) == 0 && std::chrono::steady_clock::now() >= end) break;
    std::string input;
    if (seeds.empty() || rng() % 8 == 0) {
      input.resize(rng() % 256);
      for (char& c : input) c = static_cast<char>(rng());
    } else {
      input = Mutate(rng, seeds[rng() % seeds.size()], seeds);
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::printf("%s: %llu inputs, seed %llu\n", argv[0], static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(seed));
  return 0;
}

}  // namespace vantrel_fuzz

int main(int argc, char** argv) { return vantrel_fuzz::Run(argc, argv, kFuzzSeeds); }
#endif
