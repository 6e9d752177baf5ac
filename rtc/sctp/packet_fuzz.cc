// Fuzz target for the packet reader: every datagram a peer can send goes through it. Input is
// decoded as it is and again with its checksum fixed up (so the chunk decoders are reached);
// each decoded chunk is checked, printed and re-encoded, and a re-encoded packet must decode to
// the same bytes again.
//
// Built as a libFuzzer target when VANTREL_LIBFUZZER is defined; otherwise main() below drives it
// with seeded mutations of valid packets: packet_fuzz [--seed N] [--seconds T].
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "rtc/sctp/crc32c.h"
#include "rtc/sctp/packet.h"

namespace {

using vantrel::sctp::Bytes;
using vantrel::sctp::Packet;

void Roundtrip(const Packet& p) {
  for (const auto& c : p.chunks) {
    (void)c->Check();
    (void)c->String();
  }
  (void)p.String();
  std::vector<uint8_t> once;
  if (p.MarshalTo(true, once)) return;
  Packet again;
  if (again.Unmarshal(true, Bytes::Copy(once))) {
    std::fprintf(stderr, "packet_fuzz: a re-encoded packet does not decode\n");
    std::abort();
  }
  std::vector<uint8_t> twice;
  if (again.MarshalTo(true, twice) || twice != once) {
    std::fprintf(stderr, "packet_fuzz: re-encoding is not stable\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> raw(data, data + size);
  for (bool check : {true, false}) {
    Packet p;
    if (!p.Unmarshal(check, Bytes::Copy(raw))) Roundtrip(p);
  }
  if (raw.size() >= 12) {
    uint32_t sum = vantrel::sctp::GeneratePacketChecksum(raw);
    for (int i = 0; i < 4; i++) raw[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
    Packet p;
    if (!p.Unmarshal(true, Bytes::Own(std::move(raw)))) Roundtrip(p);
  }
  return 0;
}

#ifndef VANTREL_LIBFUZZER
#include <chrono>
#include <string>

namespace {

// Valid packets of every chunk type, to mutate.
std::vector<std::vector<uint8_t>> Seeds() {
  const std::vector<std::vector<uint8_t>> chunks = {
      {0, 3, 0, 17, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 51, 'x', 0, 0, 0},
      {64, 3, 0, 21, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 51, 'y', 0, 0, 0},
      {1, 0, 0, 32, 0, 0, 0, 1, 0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 9,
       0x80, 8, 0, 8, 130, 192, 64, 194, 0x80, 1, 0, 8, 0, 0, 0, 1},
      {2, 0, 0, 24, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 7, 0, 4},
      {3, 0, 0, 24, 0, 0, 0, 5, 0, 0, 0x10, 0, 0, 1, 0, 1, 0, 1, 0, 2, 0, 0, 0, 4},
      {4, 0, 0, 16, 0, 1, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8},
      {5, 0, 0, 9, 0, 1, 0, 5, 1, 0, 0, 0},
      {6, 0, 0, 11, 0, 12, 0, 7, 'b', 'y', 'e', 0},
      {7, 0, 0, 8, 0, 0, 0, 1},
      {8, 0, 0, 4},
      {9, 0, 0, 12, 0, 13, 0, 5, 'x', 0, 0, 0},
      {10, 0, 0, 8, 1, 2, 3, 4},
      {11, 0, 0, 4},
      {14, 0, 0, 4},
      {130, 0, 0, 32, 0, 13, 0, 16, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 1, 0, 2,
       0, 16, 0, 12, 0, 0, 0, 1, 0, 0, 0, 1},
      {192, 0, 0, 12, 0, 0, 0, 9, 0, 1, 0, 2},
      {194, 0, 0, 16, 0, 0, 0, 9, 0, 1, 0, 1, 0, 0, 0, 3},
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& c : chunks) {
    std::vector<uint8_t> p = {0x13, 0x88, 0x13, 0x88, 0, 0, 0, 7, 0, 0, 0, 0};
    p.insert(p.end(), c.begin(), c.end());
    out.push_back(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = 1;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
  }
  std::mt19937_64 rng(seed);
  auto seeds = Seeds();
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < 256; k++, runs++) {
      std::vector<uint8_t> in = seeds[rng() % seeds.size()];
      if (rng() % 4 == 0) {
        const auto& other = seeds[rng() % seeds.size()];
        in.insert(in.end(), other.begin() + 12, other.end());
      }
      int edits = 1 + static_cast<int>(rng() % 6);
      for (int e = 0; e < edits && !in.empty(); e++) {
        size_t at = rng() % in.size();
        switch (rng() % 5) {
          case 0: in[at] = static_cast<uint8_t>(rng()); break;
          case 1: in[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 2: in.erase(in.begin() + static_cast<long>(at)); break;
          case 3: in.insert(in.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
          case 4: in.resize(at); break;
        }
      }
      LLVMFuzzerTestOneInput(in.data(), in.size());
    }
  }
  std::printf("packet_fuzz: %llu inputs, seed %llu\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(seed));
  return 0;
}
#endif
