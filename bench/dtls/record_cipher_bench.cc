// What sealing and opening one application-data record costs through OpenSSL's EVP interface,
// for several call sequences of its public API, on 16-byte records (SACKs) and 1200-byte ones
// (data). Each sequence builds the record as the DTLS core does: a 13-byte header, the 8-byte
// explicit nonce of AES-GCM (none for ChaCha20-Poly1305), the ciphertext and a 16-byte tag, with
// the epoch and sequence number, type, version and length as additional data.
//
//   legacy     the cipher from EVP_aes_128_gcm() and the like; per record EVP_CipherInit_ex with
//              the nonce, the additional data and the data through EVP_CipherUpdate,
//              EVP_CipherFinal_ex and the tag through EVP_CIPHER_CTX_ctrl
//   fetched    the same calls on a cipher fetched once with EVP_CIPHER_fetch
//   params     EVP_CipherInit_ex2 with the nonce, the tag through EVP_CIPHER_CTX_get_params /
//              set_params with a prebuilt OSSL_PARAM array (what the DTLS core does where the
//              provider's own functions cannot be had)
//   init-tag   as params, but opening hands the expected tag to EVP_CipherInit_ex2 with the nonce
//   direct     the nonce through EVP_CipherInit_ex2, then the additional data, the data and the end
//              through EVP_Cipher (which its manual advises applications against), the tag through
//              prebuilt parameters
//   provider   the provider's own cipher functions, found once through
//   OSSL_PROVIDER_query_operation
//              and called without the EVP layer: init with the nonce (and its known length),
//              update, final, the tag through prebuilt parameters (what the DTLS core does
//              where its own AES-GCM does not run)
//   own        the DTLS core's own AEADs (base/net/aes_gcm.h, base/net/chacha20_poly1305.h), on
//              processors that run them (ChaCha20-Poly1305's AVX-512 IFMA kernel)
//   own-avx2   ChaCha20-Poly1305's AVX2 kernel, the one the DTLS core runs where IFMA is missing
//
// Most of what remains beside the cipher itself is OpenSSL asking the provider for the IV length
// on every EVP_CipherInit_ex2 with a nonce, and the provider's parameter look-ups for the tag.
//
// Before timing, each sequence must seal what the legacy one seals, open what it seals and refuse
// a flipped bit, so a sequence that seals or opens wrongly fails the run instead of looking fast.
//
//   record_cipher_bench [runs]
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/net/aead_provider.h"
#include "base/net/aes_gcm.h"
#include "base/net/chacha20_poly1305.h"

namespace {

using Kernel = vantrel::base::net::ChaCha20Poly1305::Kernel;

constexpr size_t kHeader = 13;
constexpr size_t kTag = 16;

enum class Suite { kAES128GCM, kAES256GCM, kChaCha20Poly1305 };

const char* SuiteName(Suite s) {
  switch (s) {
    case Suite::kAES128GCM:
      return "AES-128-GCM";
    case Suite::kAES256GCM:
      return "AES-256-GCM";
    case Suite::kChaCha20Poly1305:
      return "ChaCha20-Poly1305";
  }
  return "";
}

const EVP_CIPHER* LegacyCipher(Suite s) {
  switch (s) {
    case Suite::kAES128GCM:
      return EVP_aes_128_gcm();
    case Suite::kAES256GCM:
      return EVP_aes_256_gcm();
    case Suite::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

bool ExplicitNonce(Suite s) { return s != Suite::kChaCha20Poly1305; }

enum class Sequence { kLegacy, kFetched, kParams, kInitTag, kDirect, kProvider, kOwn, kOwnAvx2 };

const char* SequenceName(Sequence q) {
  switch (q) {
    case Sequence::kLegacy:
      return "legacy";
    case Sequence::kFetched:
      return "fetched";
    case Sequence::kParams:
      return "params";
    case Sequence::kInitTag:
      return "init-tag";
    case Sequence::kDirect:
      return "direct";
    case Sequence::kProvider:
      return "provider";
    case Sequence::kOwn:
      return "own";
    case Sequence::kOwnAvx2:
      return "own-avx2";
  }
  return "";
}

void Die(const char* what) {
  std::fprintf(stderr, "record_cipher_bench: %s\n", what);
  std::abort();
}

// One direction's context under one call sequence.
class Cipher {
 public:
  Cipher(Suite suite, Sequence seq, bool seal) : suite_(suite), seq_(seq) {
    const EVP_CIPHER* cipher = LegacyCipher(suite);
    if (seq == Sequence::kFetched) {
      fetched_ = EVP_CIPHER_fetch(nullptr, SuiteName(suite), nullptr);
      if (fetched_ == nullptr) Die("fetch");
      cipher = fetched_;
    }
    ctx_ = EVP_CIPHER_CTX_new();
    uint8_t key[32];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < sizeof iv_; ++i) iv_[i] = static_cast<uint8_t>(i * 13 + 5);
    if (EVP_CipherInit_ex(ctx_, cipher, nullptr, key, nullptr, seal ? 1 : 0) != 1) Die("init");
    if (seq == Sequence::kProvider) {
      std::optional<vantrel::base::net::AeadFunctions> found =
          vantrel::base::net::FindAeadFunctions(cipher);
      if (!found) Die("provider functions");
      pc_ = *found;
      pctx_ = pc_.newctx(pc_.provctx);
      const size_t key_len = suite == Suite::kAES128GCM ? 16 : 32;
      if (pctx_ == nullptr ||
          (seal ? pc_.einit : pc_.dinit)(pctx_, key, key_len, nullptr, 0, nullptr) != 1) {
        Die("provider init");
      }
    }
    if (seq == Sequence::kOwn && ExplicitNonce(suite)) {
      own_.Init({key, suite == Suite::kAES128GCM ? size_t{16} : size_t{32}});
    }
    if (seq == Sequence::kOwn && !ExplicitNonce(suite)) own_chacha_.Init(key, Kernel::kIfma);
    if (seq == Sequence::kOwnAvx2 && !ExplicitNonce(suite)) own_chacha_.Init(key, Kernel::kAvx2);
    tag_params_[0] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag_, kTag);
    tag_params_[1] = OSSL_PARAM_construct_end();
  }
  ~Cipher() {
    if (pctx_ != nullptr) pc_.freectx(pctx_);
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(fetched_);
  }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  size_t Overhead() const { return (ExplicitNonce(suite_) ? 8 : 0) + kTag; }

  bool Seal(uint64_t seq, const uint8_t* plain, size_t n, uint8_t* out) {
    Header(out, seq, Overhead() + n);
    uint8_t* body = out + kHeader;
    uint8_t nonce[12];
    if (ExplicitNonce(suite_)) {
      std::memcpy(body, out + 3, 8);
      Nonce(body, nonce);
      body += 8;
    } else {
      Nonce(out + 3, nonce);
    }
    uint8_t aad[13];
    AAD(out, n, aad);
    int len = 0;
    switch (seq_) {
      case Sequence::kLegacy:
      case Sequence::kFetched:
        return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) == 1 &&
               EVP_CipherUpdate(ctx_, nullptr, &len, aad, sizeof aad) == 1 &&
               EVP_CipherUpdate(ctx_, body, &len, plain, static_cast<int>(n)) == 1 &&
               EVP_CipherFinal_ex(ctx_, body + n, &len) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, body + n) == 1;
      case Sequence::kParams:
      case Sequence::kInitTag:
        tag_params_[0].data = body + n;
        return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, -1, nullptr) == 1 &&
               EVP_CipherUpdate(ctx_, nullptr, &len, aad, sizeof aad) == 1 &&
               EVP_CipherUpdate(ctx_, body, &len, plain, static_cast<int>(n)) == 1 &&
               EVP_CipherFinal_ex(ctx_, body + n, &len) == 1 &&
               EVP_CIPHER_CTX_get_params(ctx_, tag_params_) == 1;
      case Sequence::kDirect:
        tag_params_[0].data = body + n;
        return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, -1, nullptr) == 1 &&
               EVP_Cipher(ctx_, nullptr, aad, sizeof aad) == static_cast<int>(sizeof aad) &&
               EVP_Cipher(ctx_, body, plain, static_cast<unsigned>(n)) == static_cast<int>(n) &&
               EVP_Cipher(ctx_, nullptr, nullptr, 0) == 0 &&
               EVP_CIPHER_CTX_get_params(ctx_, tag_params_) == 1;
      case Sequence::kProvider: {
        size_t outl = 0;
        tag_params_[0].data = body + n;
        return pc_.einit(pctx_, nullptr, 0, nonce, sizeof nonce, nullptr) == 1 &&
               pc_.update(pctx_, nullptr, &outl, sizeof aad, aad, sizeof aad) == 1 &&
               pc_.update(pctx_, body, &outl, n, plain, n) == 1 &&
               pc_.final(pctx_, body + n, &outl, kTag) == 1 &&
               pc_.get_ctx_params(pctx_, tag_params_) == 1;
      }
      case Sequence::kOwn:
      case Sequence::kOwnAvx2:
        if (own_.ok()) {
          own_.Seal(nonce, aad, plain, n, body, body + n);
          return true;
        }
        if (own_chacha_.ok()) {
          own_chacha_.Seal(nonce, aad, plain, n, body, body + n);
          return true;
        }
        return false;
    }
    return false;
  }

  bool Open(const uint8_t* rec, size_t size, uint8_t* out) {
    if (size < kHeader + Overhead()) return false;
    const size_t n = size - kHeader - Overhead();
    const uint8_t* body = rec + kHeader;
    uint8_t nonce[12];
    if (ExplicitNonce(suite_)) {
      Nonce(body, nonce);
      body += 8;
    } else {
      Nonce(rec + 3, nonce);
    }
    uint8_t aad[13];
    AAD(rec, n, aad);
    int len = 0;
    switch (seq_) {
      case Sequence::kLegacy:
      case Sequence::kFetched:
        return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) == 1 &&
               EVP_CipherUpdate(ctx_, nullptr, &len, aad, sizeof aad) == 1 &&
               EVP_CipherUpdate(ctx_, out, &len, body, static_cast<int>(n)) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag,
                                   const_cast<uint8_t*>(body + n)) == 1 &&
               EVP_CipherFinal_ex(ctx_, out + n, &len) == 1;
      case Sequence::kParams:
        tag_params_[0].data = const_cast<uint8_t*>(body + n);
        return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, -1, nullptr) == 1 &&
               EVP_CipherUpdate(ctx_, nullptr, &len, aad, sizeof aad) == 1 &&
               EVP_CipherUpdate(ctx_, out, &len, body, static_cast<int>(n)) == 1 &&
               EVP_CIPHER_CTX_set_params(ctx_, tag_params_) == 1 &&
               EVP_CipherFinal_ex(ctx_, out + n, &len) == 1;
      case Sequence::kInitTag:
        tag_params_[0].data = const_cast<uint8_t*>(body + n);
        return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, -1, tag_params_) == 1 &&
               EVP_CipherUpdate(ctx_, nullptr, &len, aad, sizeof aad) == 1 &&
               EVP_CipherUpdate(ctx_, out, &len, body, static_cast<int>(n)) == 1 &&
               EVP_CipherFinal_ex(ctx_, out + n, &len) == 1;
      case Sequence::kDirect:
        tag_params_[0].data = const_cast<uint8_t*>(body + n);
        return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, -1, nullptr) == 1 &&
               EVP_Cipher(ctx_, nullptr, aad, sizeof aad) == static_cast<int>(sizeof aad) &&
               EVP_Cipher(ctx_, out, body, static_cast<unsigned>(n)) == static_cast<int>(n) &&
               EVP_CIPHER_CTX_set_params(ctx_, tag_params_) == 1 &&
               EVP_Cipher(ctx_, nullptr, nullptr, 0) == 0;
      case Sequence::kProvider: {
        size_t outl = 0;
        uint8_t none[1];
        tag_params_[0].data = const_cast<uint8_t*>(body + n);
        return pc_.dinit(pctx_, nullptr, 0, nonce, sizeof nonce, nullptr) == 1 &&
               pc_.update(pctx_, nullptr, &outl, sizeof aad, aad, sizeof aad) == 1 &&
               (n == 0 || pc_.update(pctx_, out, &outl, n, body, n) == 1) &&
               pc_.set_ctx_params(pctx_, tag_params_) == 1 &&
               pc_.final(pctx_, n == 0 ? none : out + n, &outl, 0) == 1;
      }
      case Sequence::kOwn:
      case Sequence::kOwnAvx2:
        if (own_chacha_.ok()) return own_chacha_.Open(nonce, aad, body, n, out, body + n);
        return own_.ok() && own_.Open(nonce, aad, body, n, out, body + n);
    }
    return false;
  }

 private:
  static void Header(uint8_t* p, uint64_t seq, size_t length) {
    p[0] = 23;
    p[1] = 0xFE;
    p[2] = 0xFD;
    p[3] = 0;
    p[4] = 1;
    for (int i = 10; i >= 5; --i, seq >>= 8) p[i] = static_cast<uint8_t>(seq);
    p[11] = static_cast<uint8_t>(length >> 8);
    p[12] = static_cast<uint8_t>(length);
  }
  void Nonce(const uint8_t* eight, uint8_t nonce[12]) const {
    if (ExplicitNonce(suite_)) {
      std::memcpy(nonce, iv_, 4);
      std::memcpy(nonce + 4, eight, 8);
      return;
    }
    std::memcpy(nonce, iv_, 12);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= eight[i];
  }
  static void AAD(const uint8_t* header, size_t n, uint8_t aad[13]) {
    std::memcpy(aad, header + 3, 8);
    aad[8] = header[0];
    aad[9] = header[1];
    aad[10] = header[2];
    aad[11] = static_cast<uint8_t>(n >> 8);
    aad[12] = static_cast<uint8_t>(n);
  }

  Suite suite_;
  Sequence seq_;
  EVP_CIPHER* fetched_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  vantrel::base::net::AeadFunctions pc_;
  void* pctx_ = nullptr;
  vantrel::base::net::AesGcm own_;
  vantrel::base::net::ChaCha20Poly1305 own_chacha_;
  uint8_t iv_[12];
  uint8_t tag_[kTag] = {};
  OSSL_PARAM tag_params_[2];
};

// Seals and opens a few records under a sequence and checks that it opens what the legacy
// sequence sealed and the other way round, and that a flipped bit is refused. Returns what went
// wrong, or nullptr. Not every sequence works with every suite on every build of the library
// (EVP_Cipher's final call gives ChaCha20-Poly1305 a wrong tag with some of them), so a failing
// sequence is reported and left out rather than ending the bench.
const char* Check(Suite suite, Sequence q, size_t n) {
  Cipher ref_seal(suite, Sequence::kLegacy, true), ref_open(suite, Sequence::kLegacy, false);
  Cipher seal(suite, q, true), open(suite, q, false);
  std::vector<uint8_t> plain(n), a(kHeader + 24 + n), b(kHeader + 24 + n), out(n + 16);
  for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 31 + 7);
  const size_t size = kHeader + seal.Overhead() + n;
  for (uint64_t seq = 1; seq < 4; ++seq) {
    if (!seal.Seal(seq, plain.data(), n, a.data()) ||
        !ref_seal.Seal(seq, plain.data(), n, b.data()) ||
        std::memcmp(a.data(), b.data(), size) != 0) {
      return "seals differently";
    }
    if (!open.Open(b.data(), size, out.data()) || std::memcmp(out.data(), plain.data(), n) != 0 ||
        !ref_open.Open(a.data(), size, out.data())) {
      return "fails to open";
    }
    a[size - 1] ^= 1;
    if (open.Open(a.data(), size, out.data())) return "opens a tampered record";
  }
  return nullptr;
}

// Nanoseconds per record of each sequence, measured in short interleaved runs: on a shared
// machine a neighbour's burst then slows every sequence alike instead of whichever ran at the
// time. The least and the median of the runs are printed; the least is the steadier figure.
struct Figures {
  double least = 0;
  double median = 0;
};

template <typename Step>
std::vector<Figures> Interleaved(std::vector<Step>& steps, int runs, int per_run) {
  std::vector<std::vector<double>> times(steps.size());
  for (int r = 0; r < runs; ++r) {
    for (size_t k = 0; k < steps.size(); ++k) {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < per_run; ++i) steps[k]();
      std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
      times[k].push_back(d.count() / per_run);
    }
  }
  std::vector<Figures> out;
  for (size_t k = 0; k < steps.size(); ++k) {
    std::vector<double>& t = times[k];
    std::sort(t.begin(), t.end());
    out.push_back({t.front(), t[t.size() / 2]});
  }
  return out;
}

constexpr Sequence kSequences[] = {Sequence::kLegacy,  Sequence::kFetched, Sequence::kParams,
                                   Sequence::kInitTag, Sequence::kDirect,  Sequence::kProvider,
                                   Sequence::kOwn,     Sequence::kOwnAvx2};

// Whether this processor runs our own AEAD for suite under sequence q.
bool RunsOwn(Suite suite, Sequence q) {
  using vantrel::base::net::AesGcm;
  using vantrel::base::net::ChaCha20Poly1305;
  if (q == Sequence::kOwn) {
    return ExplicitNonce(suite) ? AesGcm::Available() : ChaCha20Poly1305::Runs(Kernel::kIfma);
  }
  return !ExplicitNonce(suite) && ChaCha20Poly1305::Runs(Kernel::kAvx2);
}

void Measure(Suite suite, size_t n, int runs) {
  constexpr size_t kRing = 64;  // distinct records, opened in turn as a receiver opens a stream
  std::vector<std::unique_ptr<Cipher>> seals, opens;
  std::vector<Sequence> usable;
  for (Sequence q : kSequences) {
    if ((q == Sequence::kOwn || q == Sequence::kOwnAvx2) && !RunsOwn(suite, q)) continue;
    if (const char* why = Check(suite, q, n)) {
      std::printf("%-18s %5zu  %-9s  not usable: %s\n", SuiteName(suite), n, SequenceName(q), why);
      if (q == Sequence::kLegacy) Die("the legacy sequence, the reference, fails");
      continue;
    }
    usable.push_back(q);
    seals.push_back(std::make_unique<Cipher>(suite, q, true));
    opens.push_back(std::make_unique<Cipher>(suite, q, false));
  }
  const size_t size = kHeader + seals[0]->Overhead() + n;
  std::vector<uint8_t> plain(n, 'x'), sealed(size), opened(n + 16);
  std::vector<std::vector<uint8_t>> recs(kRing, std::vector<uint8_t>(size));
  for (size_t i = 0; i < kRing; ++i) {
    if (!seals[0]->Seal(i + 1, plain.data(), n, recs[i].data())) Die("seal");
  }
  std::vector<std::function<void()>> seal_steps, open_steps;
  std::vector<uint64_t> next(seals.size(), 1);
  for (size_t k = 0; k < seals.size(); ++k) {
    seal_steps.push_back([&, k] {
      if (!seals[k]->Seal(next[k]++, plain.data(), n, sealed.data())) Die("seal");
    });
    open_steps.push_back([&, k, i = size_t{0}]() mutable {
      if (!opens[k]->Open(recs[i].data(), size, opened.data())) Die("open");
      i = (i + 1) % kRing;
    });
  }
  const int per_run = n > 256 ? 2000 : 5000;
  std::vector<Figures> s = Interleaved(seal_steps, runs, per_run);
  std::vector<Figures> o = Interleaved(open_steps, runs, per_run);
  for (size_t k = 0; k < seals.size(); ++k) {
    std::printf("%-18s %5zu  %-9s  %7.1f %7.1f   %7.1f %7.1f\n", SuiteName(suite), n,
                SequenceName(usable[k]), s[k].least, s[k].median, o[k].least, o[k].median);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  std::printf("ns per record: least and median of %d interleaved runs\n", runs);
  std::printf("%-18s %5s  %-9s  %15s   %15s\n", "suite", "bytes", "sequence", "seal", "open");
  for (Suite s : {Suite::kAES128GCM, Suite::kAES256GCM, Suite::kChaCha20Poly1305}) {
    for (size_t n : {size_t{16}, size_t{1200}}) Measure(s, n, runs);
  }
  return 0;
}
