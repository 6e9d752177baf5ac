// ChaCha20-Poly1305 (RFC 8439) for processors with AVX-512 and its 52-bit multiply-adds (IFMA):
// the cipher runs four blocks to a 512-bit register and up to 20 blocks at a time, the
// authenticator eight blocks at a time in 44-bit limbs.
// OpenSSL 3.0 spends about 400 ns on a record before its first byte (a 16-byte record costs it
// half as much as a 1200-byte one), and the record layer seals one such record for every second
// data packet it receives; this one costs about half of OpenSSL's on a short record and on a
// 1200-byte one (bench/dtls/record_cipher_bench.cc). Elsewhere the record layer keeps OpenSSL's.
//
// Nothing branches on or indexes by secret data; tags are compared with CRYPTO_memcmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::base::net {

class ChaCha20Poly1305 {
 public:
  // Whether this processor (and the kernel, for the 512-bit registers) runs it.
  static bool Available();

  ChaCha20Poly1305() = default;
  ~ChaCha20Poly1305() { Reset(); }
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // Sets the 32-byte key; false if the key has another length or !Available().
  bool Init(std::span<const uint8_t> key);
  bool ok() const { return ok_; }
  // Wipes the key.
  void Reset();

  // As AesGcm's: in and out are the same buffer or do not overlap.
  void Seal(const uint8_t nonce[12], std::span<const uint8_t> aad, const uint8_t* in, size_t n,
            uint8_t* out, uint8_t tag[16]) const;
  bool Open(const uint8_t nonce[12], std::span<const uint8_t> aad, const uint8_t* in, size_t n,
            uint8_t* out, const uint8_t tag[16]) const;

 private:
  uint32_t key_[8] = {};
  bool ok_ = false;
};

}  // namespace vantrel::base::net
