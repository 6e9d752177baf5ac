// AES-GCM (NIST SP 800-38D) with 128- and 256-bit keys, 12-byte nonces and 16-byte tags, for
// processors with 512-bit AES rounds and carry-less multiplies (VAES, VPCLMULQDQ, AVX-512).
// OpenSSL 3.0's AES-GCM works through 128-bit registers, six blocks at a time; this one runs 16
// blocks at a time and hashes them with one reduction, at less than half of OpenSSL's cost per
// 1200-byte DTLS record (bench/dtls/record_cipher_bench.cc). Elsewhere the record layer keeps
// OpenSSL's.
//
// Nothing depends on secret data but the values computed: the rounds and the hash are
// instructions whose timing does not depend on their operands, and tags are compared with
// CRYPTO_memcmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::base::net {

class AesGcm {
 public:
  // Whether this processor (and the kernel, for the 512-bit registers) runs it.
  static bool Available();

  AesGcm() = default;
  ~AesGcm() { Reset(); }
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // Sets the key (16 or 32 bytes); false if the key has another length or !Available().
  bool Init(std::span<const uint8_t> key);
  bool ok() const { return rounds_ != 0; }
  // Wipes the round keys and the hash key.
  void Reset();

  // Encrypts n bytes from in to out (the same buffer or one that does not overlap it) and writes
  // the tag.
  void Seal(const uint8_t nonce[12], std::span<const uint8_t> aad, const uint8_t* in, size_t n,
            uint8_t* out, uint8_t tag[16]) const;
  // Decrypts n bytes from in to out (as for Seal) and checks the tag; false if the message is not
  // authentic, when out holds garbage.
  bool Open(const uint8_t nonce[12], std::span<const uint8_t> aad, const uint8_t* in, size_t n,
            uint8_t* out, const uint8_t tag[16]) const;

 private:
  static constexpr int kPowers = 16;
  // Round keys, and the hash key's powers H^16 .. H^1 (byte-reversed) with zeros after them, so
  // that four consecutive entries can be loaded from any of the first 16.
  alignas(64) uint8_t round_keys_[15][16] = {};
  alignas(64) uint8_t powers_[kPowers + 4][16] = {};
  int rounds_ = 0;
};

}  // namespace vantrel::base::net
