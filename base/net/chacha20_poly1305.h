// ChaCha20-Poly1305 (RFC 8439) in two kernels, the fastest one the processor runs chosen at Init:
//   IFMA  processors with AVX-512 and its 52-bit multiply-adds: the cipher runs four blocks to a
//         512-bit register and up to 20 blocks at a time, the authenticator eight blocks at a
//         time in 44-bit limbs.
//   AVX2  elsewhere with AVX2 and BMI2: the cipher runs eight blocks at a time word-sliced (a
//         256-bit register per state word, a block per 32-bit lane), a short record's blocks two
//         to a register; the authenticator block by block in 64-bit limbs with 64-bit
//         multiplies, taking each batch of eight blocks' ciphertext in between the rounds of the
//         next batch, and long runs four blocks at a time in 26-bit limbs with 32-bit multiplies.
// The IFMA kernel makes block 0 (the authenticator's key) and a 1200-byte record's key stream in
// one batch, the AVX2 one as 8 + 8 + 4 blocks. OpenSSL 3.0 spends about 400 ns on a record
// before its first byte (a 16-byte record costs it half as much as a 1200-byte one), and the
// record layer seals one such record for every second data packet it receives. The IFMA kernel
// costs about half of OpenSSL's on a short record and on a 1200-byte one, the AVX2 kernel (on an
// AMD Zen 3) 0.45 and 0.6 of it: there the two-block key stream of a short record takes some 300
// cycles of rounds that wait on one another, and each batch of eight blocks about 450 cycles of
// rounds that keep the vector units busy, beside which the authenticator's 32 blocks take some
// 50 more (bench/dtls/record_cipher_bench.cc). Elsewhere the record layer keeps OpenSSL's.
//
// Nothing branches on or indexes by secret data; tags are compared with CRYPTO_memcmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::base::net {

class ChaCha20Poly1305 {
 public:
  enum class Kernel { kIfma, kAvx2 };

  // Whether this processor (and the operating system, for the wide registers) runs a kernel.
  static bool Runs(Kernel kernel);
  static bool Available() { return Runs(Kernel::kIfma) || Runs(Kernel::kAvx2); }

  ChaCha20Poly1305() = default;
  ~ChaCha20Poly1305() { Reset(); }
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // Sets the 32-byte key for the fastest kernel; false if the key has another length or
  // !Available().
  bool Init(std::span<const uint8_t> key);
  // The same with the given kernel, false where it does not run: for tests and benches, which
  // try each kernel the processor runs.
  bool Init(std::span<const uint8_t> key, Kernel kernel);
  Kernel kernel() const { return kernel_; }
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
  Kernel kernel_ = Kernel::kIfma;
  bool ok_ = false;
};

}  // namespace vantrel::base::net
