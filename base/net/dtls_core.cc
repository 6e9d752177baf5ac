#include "base/net/dtls_core.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/io.h"
#include "base/net/aead_provider.h"
#include "base/net/aes_gcm.h"
#include "base/net/chacha20_poly1305.h"
#include "base/net/tls.h"
#include "base/net/tls_verify.h"
#include "base/random.h"

namespace vantrel::base::net {

using tlsverify::OpenSSLError;

namespace {

// The largest plaintext a record carries (RFC 6347 4.3.1).
constexpr size_t kMaxPlaintext = 16384;
constexpr unsigned kMaxTimerMicros = 60'000'000;
constexpr long kMTUOverhead = 28;  // IPv4 and UDP headers

thread_local const Time* core_time = nullptr;

// OpenSSL reads the time for its retransmission timer while a core call runs; this names the
// time that call was given (see internal::DTLSCoreTime).
class TimeScope {
 public:
  explicit TimeScope(const Time& now) : saved_(core_time) { core_time = &now; }
  ~TimeScope() { core_time = saved_; }

 private:
  const Time* saved_;
};

int NIDForGroup(uint16_t id) {
  switch (id) {
    case 23:
      return NID_X9_62_prime256v1;
    case 24:
      return NID_secp384r1;
    case 25:
      return NID_secp521r1;
    case 29:
      return NID_X25519;
    case 30:
      return NID_X448;
    default:
      return NID_undef;
  }
}

const char* SRTPProfileName(uint16_t id) {
  switch (id) {
    case SRTP_AES128_CM_SHA1_80:
      return "SRTP_AES128_CM_SHA1_80";
    case SRTP_AES128_CM_SHA1_32:
      return "SRTP_AES128_CM_SHA1_32";
    case SRTP_AEAD_AES_128_GCM:
      return "SRTP_AEAD_AES_128_GCM";
    case SRTP_AEAD_AES_256_GCM:
      return "SRTP_AEAD_AES_256_GCM";
    default:
      return nullptr;
  }
}

std::vector<uint8_t> DER(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

}  // namespace

namespace internal {
std::optional<Time> DTLSCoreTime() {
  if (core_time == nullptr) return std::nullopt;
  return *core_time;
}
}  // namespace internal

// --- DatagramBatch ----------------------------------------------------------------------------

void DatagramBatch::Append(std::span<const uint8_t> d) {
  std::span<uint8_t> room = Reserve(d.size());
  if (!d.empty()) std::memcpy(room.data(), d.data(), d.size());
  Commit(d.size());
}

std::span<uint8_t> DatagramBatch::Reserve(size_t n) {
  if (cap_ - used_ < n) {
    size_t cap = std::max(used_ + n, cap_ * 2);
    std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
    if (used_ > 0) std::memcpy(grown.get(), buf_.get(), used_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  return {buf_.get() + used_, n};
}

void DatagramBatch::Commit(size_t n) {
  used_ += n;
  ends_.push_back(used_);
}

void DatagramBatch::DropFront(size_t n) {
  head_ += std::min(n, size());
  if (head_ == ends_.size()) clear();
}

void DatagramBatch::swap(DatagramBatch& other) noexcept {
  buf_.swap(other.buf_);
  std::swap(used_, other.used_);
  std::swap(cap_, other.cap_);
  std::swap(head_, other.head_);
  ends_.swap(other.ends_);
}

std::vector<std::span<const uint8_t>> DatagramBatch::Views() const {
  std::vector<std::span<const uint8_t>> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

// --- Application data records of our own ------------------------------------------------------

namespace {

constexpr size_t kRecordHeader = 13;  // type, version, epoch, sequence number, length
constexpr uint8_t kApplicationData = 23;
constexpr uint16_t kDTLS12 = 0xFEFD;
constexpr uint64_t kMaxSequence = (uint64_t{1} << 48) - 1;
constexpr size_t kTagSize = 16;
// The epoch of the handshake's keys: the only one, as renegotiation is off.
constexpr uint16_t kFirstEpoch = 1;
// How many of the peer's records of a later epoch the handshake keeps a copy of.
constexpr size_t kEarlyRecords = 16;

struct RecordHeader {
  uint8_t type = 0;
  uint16_t version = 0;
  uint16_t epoch = 0;
  uint64_t seq = 0;
  size_t length = 0;  // of the fragment after the header
};

// The header of the record at d[at]; false unless the whole record is there.
bool ReadHeader(std::span<const uint8_t> d, size_t at, RecordHeader& h) {
  if (d.size() - at < kRecordHeader) return false;
  const uint8_t* p = d.data() + at;
  h.type = p[0];
  h.version = static_cast<uint16_t>(p[1] << 8 | p[2]);
  h.epoch = static_cast<uint16_t>(p[3] << 8 | p[4]);
  h.seq = 0;
  for (int i = 5; i < 11; ++i) h.seq = h.seq << 8 | p[i];
  h.length = static_cast<size_t>(p[11] << 8 | p[12]);
  return d.size() - at - kRecordHeader >= h.length;
}

void WriteHeader(uint8_t* p, uint8_t type, uint16_t epoch, uint64_t seq, size_t length) {
  p[0] = type;
  p[1] = kDTLS12 >> 8;
  p[2] = kDTLS12 & 0xff;
  p[3] = static_cast<uint8_t>(epoch >> 8);
  p[4] = static_cast<uint8_t>(epoch);
  for (int i = 10; i >= 5; --i, seq >>= 8) p[i] = static_cast<uint8_t>(seq);
  p[11] = static_cast<uint8_t>(length >> 8);
  p[12] = static_cast<uint8_t>(length);
}


// Fixed bytes of a record and what OpenSSL's EVP layer seals them to under a fixed key: other ways
// of sealing are taken only where they give the same records.
struct Probe {
  static constexpr size_t kTag = 16;
  uint8_t key[32], nonce[12], aad[13], plain[1100];
  uint8_t want[sizeof plain + kTag];

  // False if OpenSSL fails.
  bool Seal(const EVP_CIPHER* cipher) {
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < sizeof nonce; ++i) nonce[i] = static_cast<uint8_t>(i * 13 + 5);
    for (size_t i = 0; i < sizeof aad; ++i) aad[i] = static_cast<uint8_t>(i * 3 + 2);
    for (size_t i = 0; i < sizeof plain; ++i) plain[i] = static_cast<uint8_t>(i * 31 + 7);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, last = 0;
    bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nonce) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof aad) == 1 &&
              EVP_EncryptUpdate(ctx, want, &n, plain, sizeof plain) == 1 &&
              EVP_EncryptFinal_ex(ctx, want + sizeof plain, &last) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, want + sizeof plain) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  }
};

// Whether the functions seal a record as the EVP layer does, open it, and refuse it with one bit
// flipped: the direct path is taken only where it gives the same records.
bool SealsAsEvp(const EVP_CIPHER* cipher, const AeadFunctions& fn, size_t key_len) {
  Probe p;
  if (!p.Seal(cipher)) return false;
  constexpr size_t n = sizeof p.plain;
  uint8_t got[sizeof p.want], back[n];
  auto run = [&](bool seal, const uint8_t* in, uint8_t* out, uint8_t* tag) {
    void* pctx = fn.newctx(fn.provctx);
    if (pctx == nullptr) return false;
    size_t outl = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, Probe::kTag),
        OSSL_PARAM_construct_end()};
    bool done =
        (seal ? fn.einit : fn.dinit)(pctx, p.key, key_len, p.nonce, sizeof p.nonce, nullptr) ==
            1 &&
        fn.update(pctx, nullptr, &outl, sizeof p.aad, p.aad, sizeof p.aad) == 1 &&
        fn.update(pctx, out, &outl, n, in, n) == 1 && outl == n &&
        (seal || fn.set_ctx_params(pctx, params) == 1) && fn.final(pctx, out + n, &outl, 0) == 1 &&
        (!seal || fn.get_ctx_params(pctx, params) == 1);
    fn.freectx(pctx);
    return done;
  };
  if (!run(true, p.plain, got, got + n) || std::memcmp(got, p.want, sizeof p.want) != 0) {
    return false;
  }
  if (!run(false, p.want, back, p.want + n) || std::memcmp(back, p.plain, n) != 0) return false;
  p.want[sizeof p.want - 1] ^= 1;
  return !run(false, p.want, back, p.want + n);
}

// The direct functions for a cipher, looked up and checked once per process; null where records
// go through the EVP layer.
const AeadFunctions* DirectAead(const EVP_CIPHER* cipher, size_t key_len) {
  struct Entry {
    const EVP_CIPHER* cipher = nullptr;
    size_t key_len = 0;
    std::optional<AeadFunctions> fn;
  };
  static std::mutex mu;
  static std::array<Entry, 8> entries;
  static size_t used = 0;
  std::lock_guard lk(mu);
  for (size_t i = 0; i < used; ++i) {
    if (entries[i].cipher == cipher && entries[i].key_len == key_len) {
      return entries[i].fn ? &*entries[i].fn : nullptr;
    }
  }
  if (used == entries.size()) return nullptr;
  Entry& e = entries[used++];
  e.cipher = cipher;
  e.key_len = key_len;
  e.fn = FindAeadFunctions(cipher);
  if (e.fn && !SealsAsEvp(cipher, *e.fn, key_len)) e.fn.reset();
  return e.fn ? &*e.fn : nullptr;
}

// Whether one of our own AEADs runs here and seals a record as the EVP layer does with cipher,
// opens it, and refuses it with one bit flipped.
template <typename Aead>
bool OwnSealsAsEvp(const EVP_CIPHER* cipher, size_t key_len) {
  Probe p;
  Aead aead;
  if (!p.Seal(cipher) || !aead.Init({p.key, key_len})) return false;
  constexpr size_t n = sizeof p.plain;
  uint8_t got[sizeof p.want], back[n];
  aead.Seal(p.nonce, p.aad, p.plain, n, got, got + n);
  if (std::memcmp(got, p.want, sizeof p.want) != 0 ||
      !aead.Open(p.nonce, p.aad, p.want, n, back, p.want + n) ||
      std::memcmp(back, p.plain, n) != 0) {
    return false;
  }
  p.want[0] ^= 1;
  return !aead.Open(p.nonce, p.aad, p.want, n, back, p.want + n);
}

// Which of our own AEADs records of cipher with a key of key_len bytes go through, checked once
// per process: kNone for OpenSSL's.
enum class OwnAead { kNone, kAesGcm, kChaCha20Poly1305 };

OwnAead OwnAeadFor(const EVP_CIPHER* cipher, size_t key_len) {
  if (cipher == EVP_aes_128_gcm() && key_len == 16) {
    static const bool agrees = AesGcm::Available() && OwnSealsAsEvp<AesGcm>(cipher, 16);
    return agrees ? OwnAead::kAesGcm : OwnAead::kNone;
  }
  if (cipher == EVP_aes_256_gcm() && key_len == 32) {
    static const bool agrees = AesGcm::Available() && OwnSealsAsEvp<AesGcm>(cipher, 32);
    return agrees ? OwnAead::kAesGcm : OwnAead::kNone;
  }
  if (cipher == EVP_chacha20_poly1305() && key_len == 32) {
    static const bool agrees =
        ChaCha20Poly1305::Available() && OwnSealsAsEvp<ChaCha20Poly1305>(cipher, 32);
    return agrees ? OwnAead::kChaCha20Poly1305 : OwnAead::kNone;
  }
  return OwnAead::kNone;
}

// One direction's AEAD. The key schedule is set up once; a record sets only its nonce.
//
// AES-GCM (RFC 5288) builds the nonce from the key block's 4-byte salt and 8 explicit bytes sent
// before the ciphertext, which are the record's epoch and sequence number, so a nonce never
// repeats under one key. ChaCha20-Poly1305 (RFC 7905) sends no nonce: the key block's 12-byte IV
// is XORed with the epoch and sequence number. Both authenticate the epoch and sequence number,
// type, version and plaintext length (RFC 5246 6.2.3.3).
class RecordCipher {
 public:
  RecordCipher() = default;
  ~RecordCipher() { Reset(); }
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  bool Init(const EVP_CIPHER* cipher, bool explicit_nonce, std::span<const uint8_t> key,
            std::span<const uint8_t> iv, bool seal) {
    Reset();
    if (iv.size() != (explicit_nonce ? 4u : 12u)) return false;
    explicit_nonce_ = explicit_nonce;
    std::memcpy(iv_, iv.data(), iv.size());
    switch (OwnAeadFor(cipher, key.size())) {
      case OwnAead::kAesGcm:
        if (explicit_nonce && aes_.Init(key)) return true;
        break;
      case OwnAead::kChaCha20Poly1305:
        if (!explicit_nonce && chacha_.Init(key)) return true;
        break;
      case OwnAead::kNone:
        break;
    }
    if (const AeadFunctions* fn = DirectAead(cipher, key.size())) {
      void* pctx = fn->newctx(fn->provctx);
      if (pctx != nullptr &&
          (seal ? fn->einit : fn->dinit)(pctx, key.data(), key.size(), nullptr, 0, nullptr) == 1) {
        fn_ = fn;
        pctx_ = pctx;
        return true;
      }
      if (pctx != nullptr) fn->freectx(pctx);
    }
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr ||
        EVP_CipherInit_ex(ctx_, cipher, nullptr, key.data(), nullptr, seal ? 1 : 0) != 1) {
      Reset();
      return false;
    }
    return true;
  }
  bool ok() const { return ctx_ != nullptr || pctx_ != nullptr || aes_.ok() || chacha_.ok(); }
  // Frees the context (which wipes its key schedule) and wipes the IV.
  void Reset() {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    if (pctx_ != nullptr) fn_->freectx(pctx_);
    pctx_ = nullptr;
    fn_ = nullptr;
    aes_.Reset();
    chacha_.Reset();
    OPENSSL_cleanse(iv_, sizeof iv_);
  }
  // What a record's fragment carries beyond its plaintext.
  size_t Overhead() const { return (explicit_nonce_ ? 8 : 0) + kTagSize; }

  // Writes the whole record of `plain` to out, which has room for kRecordHeader + Overhead() +
  // plain.size() bytes and does not overlap plain.
  bool Seal(uint8_t type, uint16_t epoch, uint64_t seq, std::span<const uint8_t> plain,
            uint8_t* out) {
    WriteHeader(out, type, epoch, seq, Overhead() + plain.size());
    uint8_t* body = out + kRecordHeader;
    uint8_t nonce[12];
    if (explicit_nonce_) {
      std::memcpy(body, out + 3, 8);
      Nonce(body, nonce);
      body += 8;
    } else {
      Nonce(out + 3, nonce);
    }
    uint8_t aad[13];
    AAD(out, plain.size(), aad);
    if (aes_.ok()) {
      aes_.Seal(nonce, aad, plain.data(), plain.size(), body, body + plain.size());
      return true;
    }
    if (chacha_.ok()) {
      chacha_.Seal(nonce, aad, plain.data(), plain.size(), body, body + plain.size());
      return true;
    }
    OSSL_PARAM tag[] = {TagParam(body + plain.size()), OSSL_PARAM_construct_end()};
    if (pctx_ != nullptr) {
      size_t outl = 0;
      return fn_->einit(pctx_, nullptr, 0, nonce, sizeof nonce, nullptr) == 1 &&
             fn_->update(pctx_, nullptr, &outl, sizeof aad, aad, sizeof aad) == 1 &&
             (plain.empty() ||
              fn_->update(pctx_, body, &outl, plain.size(), plain.data(), plain.size()) == 1) &&
             fn_->final(pctx_, body + plain.size(), &outl, 0) == 1 &&
             fn_->get_ctx_params(pctx_, tag) == 1;
    }
    int n = 0, last = 0;
    return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, -1, nullptr) == 1 &&
           EVP_CipherUpdate(ctx_, nullptr, &n, aad, sizeof aad) == 1 &&
           (plain.empty() || EVP_CipherUpdate(ctx_, body, &n, plain.data(),
                                              static_cast<int>(plain.size())) == 1) &&
           EVP_CipherFinal_ex(ctx_, body + plain.size(), &last) == 1 &&
           EVP_CIPHER_CTX_get_params(ctx_, tag) == 1;
  }

  // Opens the whole record `rec` into out, which has room for its plaintext (the fragment less
  // Overhead()); false unless the record is authentic. out holds garbage after a failure.
  bool Open(std::span<const uint8_t> rec, uint8_t* out) {
    if (rec.size() < kRecordHeader + Overhead()) return false;
    const size_t plain = rec.size() - kRecordHeader - Overhead();
    const uint8_t* body = rec.data() + kRecordHeader;
    uint8_t nonce[12];
    if (explicit_nonce_) {
      Nonce(body, nonce);
      body += 8;
    } else {
      Nonce(rec.data() + 3, nonce);
    }
    uint8_t aad[13];
    AAD(rec.data(), plain, aad);
    uint8_t none[1];
    if (plain == 0) out = none;
    if (aes_.ok()) return aes_.Open(nonce, aad, body, plain, out, body + plain);
    if (chacha_.ok()) return chacha_.Open(nonce, aad, body, plain, out, body + plain);
    OSSL_PARAM tag[] = {TagParam(const_cast<uint8_t*>(body + plain)), OSSL_PARAM_construct_end()};
    if (pctx_ != nullptr) {
      size_t outl = 0;
      return fn_->dinit(pctx_, nullptr, 0, nonce, sizeof nonce, nullptr) == 1 &&
             fn_->update(pctx_, nullptr, &outl, sizeof aad, aad, sizeof aad) == 1 &&
             (plain == 0 || fn_->update(pctx_, out, &outl, plain, body, plain) == 1) &&
             fn_->set_ctx_params(pctx_, tag) == 1 &&
             fn_->final(pctx_, out + plain, &outl, 0) == 1;
    }
    int n = 0, last = 0;
    return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, -1, nullptr) == 1 &&
           EVP_CipherUpdate(ctx_, nullptr, &n, aad, sizeof aad) == 1 &&
           (plain == 0 ||
            EVP_CipherUpdate(ctx_, out, &n, body, static_cast<int>(plain)) == 1) &&
           EVP_CIPHER_CTX_set_params(ctx_, tag) == 1 &&
           EVP_CipherFinal_ex(ctx_, out + plain, &last) == 1;
  }

 private:
  // The tag goes through the parameter interface: the control call builds the same parameter and
  // costs more around it. EVP_CipherFinal_ex stays before the tag is read: without it AES-GCM
  // refuses the tag and ChaCha20-Poly1305 hands out a wrong one. The other sequences of the public
  // interface cost no less (bench/dtls/record_cipher_bench.cc).
  static OSSL_PARAM TagParam(uint8_t* tag) {
    return OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize);
  }
  // `eight` is the explicit nonce (AES-GCM) or the record's epoch and sequence number.
  void Nonce(const uint8_t* eight, uint8_t nonce[12]) const {
    if (explicit_nonce_) {
      std::memcpy(nonce, iv_, 4);
      std::memcpy(nonce + 4, eight, 8);
      return;
    }
    std::memcpy(nonce, iv_, 12);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= eight[i];
  }
  static void AAD(const uint8_t* header, size_t plain, uint8_t aad[13]) {
    std::memcpy(aad, header + 3, 8);  // epoch and sequence number
    aad[8] = header[0];
    aad[9] = header[1];
    aad[10] = header[2];
    aad[11] = static_cast<uint8_t>(plain >> 8);
    aad[12] = static_cast<uint8_t>(plain);
  }

  EVP_CIPHER_CTX* ctx_ = nullptr;
  // The provider's functions and context, used in place of ctx_ where they were found.
  const AeadFunctions* fn_ = nullptr;
  void* pctx_ = nullptr;
  // Our own AEADs, used in place of both where this processor runs them.
  AesGcm aes_;
  ChaCha20Poly1305 chacha_;
  bool explicit_nonce_ = false;
  uint8_t iv_[12] = {};
};

// The receive window of RFC 6347 4.1.2.6: the highest sequence number accepted and which of the
// 63 below it were.
class ReplayWindow {
 public:
  bool Fresh(uint64_t seq) const {
    if (!any_ || seq > top_) return true;
    uint64_t back = top_ - seq;
    return back < 64 && ((seen_ >> back) & 1) == 0;
  }
  void Mark(uint64_t seq) {
    if (!any_ || seq > top_) {
      uint64_t shift = any_ ? seq - top_ : 64;
      seen_ = shift >= 64 ? 0 : seen_ << shift;
      seen_ |= 1;
      top_ = seq;
      any_ = true;
      return;
    }
    seen_ |= uint64_t{1} << (top_ - seq);
  }
  // Counts every number up to seq as seen.
  void MarkThrough(uint64_t seq) {
    any_ = true;
    top_ = seq;
    seen_ = ~uint64_t{0};
  }

 private:
  bool any_ = false;
  uint64_t top_ = 0;
  uint64_t seen_ = 0;
};

// TLS 1.2's PRF over `secret` (RFC 5246 5).
bool PRF(const EVP_MD* md, std::span<const uint8_t> secret, std::span<const uint8_t> seed,
         std::span<uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET,
                                        const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()),
                                        seed.size()),
      OSSL_PARAM_construct_end(),
  };
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

}  // namespace

// Sequence numbers. OpenSSL numbers the records of the new epoch from 0: its Finished, perhaps a
// retransmission of it. We learn the highest number it used from the records it writes (they all
// pass through our BIO) and number ours from the one after. OpenSSL may still write in our epoch
// later (a retransmitted last flight, an alert, close_notify), from its own count, which ours have
// passed: such a record is opened here with our write key while still inside this process and
// sealed again under our next number, so no two records on the wire share a number (and a nonce)
// and the peer's replay window never takes OpenSSL's later records for old ones. Once our write key
// is wiped, OpenSSL's records of the epoch are dropped unsent.
//
// Receiving. Records of the epoch OpenSSL read during the handshake (the peer's Finished, perhaps
// more) must not be accepted again from us. Copies of the highest-numbered of them are kept; once
// the keys are known, those that open with the peer's key are marked seen in our window, and so
// is every number up to the highest of those not kept. If copies were kept and none opens
// (forgeries may have pushed the genuine ones out), the peer's records stay with OpenSSL for this
// connection: marking forged numbers would let a forger stop the connection.
struct DTLSCore::Records {
  uint16_t epoch = 0;
  RecordCipher seal;    // our write key
  RecordCipher reseal;  // our write key again, opening OpenSSL's later records to seal them again
  RecordCipher open;    // the peer's write key
  uint64_t next_seq = 0;
  bool opening = false;
  ReplayWindow window;
  std::vector<uint8_t> scratch;

  void WipeWrite() {
    seal.Reset();
    reseal.Reset();
  }
  void WipeRead() {
    open.Reset();
    opening = false;
  }
};

// --- The BIO OpenSSL reads and writes ---------------------------------------------------------

// Each write is one datagram to send; each read takes one datagram the peer sent. The core's
// caller holds whatever lock guards the core, so nothing here locks.
struct CoreBIO {
  static DTLSCore* Core(BIO* b) { return static_cast<DTLSCore*>(BIO_get_data(b)); }

  static int Write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    Core(b)->OutputFromOpenSSL({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)});
    return len;
  }

  static int Read(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    DTLSCore* core = Core(b);
    if (core->hold_input_ || core->input_next_ >= core->input_.size()) {
      BIO_set_retry_read(b);
      return -1;
    }
    std::span<const uint8_t> d = core->input_[core->input_next_++];
    if (!core->records_decided_) core->NoteInputToOpenSSL(d);
    // A datagram longer than OpenSSL's buffer is cut, as a UDP socket would cut it.
    size_t n = std::min(d.size(), static_cast<size_t>(len));
    std::memcpy(data, d.data(), n);
    return static_cast<int>(n);
  }

  static long Ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING: {
        DTLSCore* core = Core(b);
        if (core->hold_input_ || core->input_next_ >= core->input_.size()) return 0;
        return static_cast<long>(core->input_[core->input_next_].size());
      }
      case BIO_CTRL_DGRAM_QUERY_MTU:
      case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return static_cast<long>(Core(b)->config_.mtu);
      case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        return kMTUOverhead;
      default:
        return 0;
    }
  }

  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dtls core");
      BIO_meth_set_write(m, Write);
      BIO_meth_set_read(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, Create);
      return m;
    }();
    return method;
  }
};

// --- Callbacks ---------------------------------------------------------------------------------

struct CoreCallbacks {
  static DTLSCore* Core(SSL* ssl) { return static_cast<DTLSCore*>(SSL_get_app_data(ssl)); }

  static unsigned int Timer(SSL* ssl, unsigned int previous_us) {
    if (previous_us == 0) {
      Duration first = Core(ssl)->config_.flight_interval;
      if (first <= Duration(0)) first = std::chrono::seconds(1);
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(first).count();
      return static_cast<unsigned>(std::clamp<int64_t>(us, 1, kMaxTimerMicros));
    }
    return std::min<unsigned>(previous_us > kMaxTimerMicros / 2 ? kMaxTimerMicros : previous_us * 2,
                              kMaxTimerMicros);
  }

  static int Verify(X509_STORE_CTX* store, void* arg) {
    auto* core = static_cast<DTLSCore*>(arg);
    const DTLSCoreConfig& config = core->config_;
    bool chain = config.role == DTLSRole::kClient
                     ? config.verify_chain
                     : config.client_auth == DTLSClientAuth::kVerifyClientCertIfGiven ||
                           config.client_auth == DTLSClientAuth::kRequireAndVerifyClientCert;
    if (chain && X509_verify_cert(store) <= 0) return 0;
    std::vector<std::vector<uint8_t>> certs;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf != nullptr) certs.push_back(DER(leaf));
    if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store)) {
      for (int i = 0; i < sk_X509_num(rest); ++i) {
        X509* c = sk_X509_value(rest, i);
        if (c != leaf) certs.push_back(DER(c));
      }
    }
    core->peer_certs_ = certs;
    if (!config.check_peer_certificate) return 1;
    core->checked_peer_ = true;
    if (Error err = config.check_peer_certificate(certs)) {
      core->check_error_ = std::move(err);
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    return 1;
  }

  static int GenerateCookie(SSL* ssl, unsigned char* cookie, unsigned int* len) {
    const std::vector<uint8_t>& secret = Core(ssl)->cookie_secret_;
    std::memcpy(cookie, secret.data(), secret.size());
    *len = static_cast<unsigned>(secret.size());
    return 1;
  }

  static int VerifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int len) {
    const std::vector<uint8_t>& secret = Core(ssl)->cookie_secret_;
    return len == secret.size() && CRYPTO_memcmp(cookie, secret.data(), len) == 0 ? 1 : 0;
  }

  static int SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void*) {
    for (const std::string& want : Core(ssl)->config_.alpn) {
      for (unsigned i = 0; i < inlen;) {
        unsigned n = in[i];
        if (i + 1 + n > inlen) break;
        if (n == want.size() && std::memcmp(in + i + 1, want.data(), n) == 0) {
          *out = in + i + 1;
          *outlen = static_cast<unsigned char>(n);
          return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + n;
      }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  static void KeyLog(const SSL* ssl, const char* line) {
    DTLSCore* core = static_cast<DTLSCore*>(SSL_get_app_data(ssl));
    if (core->config_.key_log) core->config_.key_log(line);
  }
};

// --- DTLSCore ----------------------------------------------------------------------------------

DTLSCore::DTLSCore(DTLSCoreConfig config) : config_(std::move(config)) {}

DTLSCore::~DTLSCore() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

Result<std::unique_ptr<DTLSCore>> DTLSCore::New(DTLSCoreConfig config) {
  std::unique_ptr<DTLSCore> core(new DTLSCore(std::move(config)));
  ERR_clear_error();
  if (Error err = core->Setup()) return Fail(err);
  return core;
}

Error DTLSCore::Setup() {
  const DTLSCoreConfig& c = config_;
  const bool client = c.role == DTLSRole::kClient;
  if (c.cipher_suites && c.cipher_suites->empty()) {
    return NewError("dtls: the list of cipher suites is empty");
  }
  if (c.flight_interval < Duration(0))
    return NewError("dtls: the flight interval must be above zero");
  if (static_cast<int>(c.extended_master_secret) < 0 ||
      static_cast<int>(c.extended_master_secret) > 2) {
    return NewError("dtls: invalid extended master secret mode");
  }
  if (static_cast<int>(c.client_auth) < 0 || static_cast<int>(c.client_auth) > 4) {
    return NewError("dtls: invalid client authentication mode");
  }
  if (c.mtu < 256 || c.mtu > 65507) return Errorf("dtls: MTU %d out of range", c.mtu);
  if ((c.certificate == nullptr) != (c.private_key == nullptr)) {
    return NewError("dtls: a certificate needs its private key");
  }
  if (!client && c.certificate == nullptr) return NewError("dtls: a server needs a certificate");

  ctx_ = SSL_CTX_new(client ? DTLS_client_method() : DTLS_server_method());
  if (ctx_ == nullptr) return Errorf("dtls: %s", OpenSSLError());
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  // One connection per context and no resumption: every handshake shows the peer's certificate.
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  uint64_t options = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET;
  if (c.extended_master_secret == DTLSExtendedMasterSecret::kDisable) {
    options |= SSL_OP_NO_EXTENDED_MASTER_SECRET;
  }
  if (!client && c.cookies) options |= SSL_OP_COOKIE_EXCHANGE;
  SSL_CTX_set_options(ctx_, options);

  if (c.certificate) {
    if (SSL_CTX_use_certificate(ctx_, c.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, c.private_key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx_) != 1) {
      return Errorf("dtls: loading the certificate: %s", OpenSSLError());
    }
  }

  // Who checks the peer, and how.
  bool chain = client ? c.verify_chain
                      : c.client_auth == DTLSClientAuth::kVerifyClientCertIfGiven ||
                            c.client_auth == DTLSClientAuth::kRequireAndVerifyClientCert;
  if (chain) {
    if (!c.roots.empty()) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
      for (const auto& root : c.roots) {
        if (X509_STORE_add_cert(store, root.get()) != 1) {
          return Errorf("dtls: adding a trusted root: %s", OpenSSLError());
        }
      }
    } else if (Error err = tlsverify::LoadTrust(ctx_, c.ca_file, "dtls")) {
      return err;
    }
  }
  int mode = SSL_VERIFY_PEER;
  if (!client) {
    switch (c.client_auth) {
      case DTLSClientAuth::kNoClientCert:
        mode = SSL_VERIFY_NONE;
        break;
      case DTLSClientAuth::kRequestClientCert:
      case DTLSClientAuth::kVerifyClientCertIfGiven:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
        break;
      case DTLSClientAuth::kRequireAnyClientCert:
      case DTLSClientAuth::kRequireAndVerifyClientCert:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE;
        break;
    }
  }
  SSL_CTX_set_verify(ctx_, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx_, CoreCallbacks::Verify, this);

  if (!c.srtp_profiles.empty()) {
    std::string names;
    for (uint16_t id : c.srtp_profiles) {
      const char* name = SRTPProfileName(id);
      if (name == nullptr) return Errorf("dtls: SRTP protection profile %d is not supported", id);
      if (!names.empty()) names += ':';
      names += name;
    }
    // This call alone answers 0 for success.
    if (SSL_CTX_set_tlsext_use_srtp(ctx_, names.c_str()) != 0) {
      return Errorf("dtls: SRTP protection profiles: %s", OpenSSLError());
    }
  }
  if (!c.curves.empty()) {
    std::vector<int> nids;
    for (uint16_t id : c.curves) {
      int nid = NIDForGroup(id);
      if (nid == NID_undef) return Errorf("dtls: elliptic curve %d is not supported", id);
      nids.push_back(nid);
    }
    if (SSL_CTX_set1_groups(ctx_, nids.data(), static_cast<long>(nids.size())) != 1) {
      return Errorf("dtls: elliptic curves: %s", OpenSSLError());
    }
  }
  if (!c.alpn.empty()) {
    std::string wire;
    for (const std::string& proto : c.alpn) {
      if (proto.empty() || proto.size() > 255) {
        return Errorf("dtls: invalid ALPN protocol %q", proto);
      }
      wire += static_cast<char>(proto.size());
      wire += proto;
    }
    if (client) {
      if (SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                                  static_cast<unsigned>(wire.size())) != 0) {
        return Errorf("dtls: %s", OpenSSLError());
      }
    } else {
      SSL_CTX_set_alpn_select_cb(ctx_, CoreCallbacks::SelectALPN, nullptr);
    }
  }
  if (c.key_log) SSL_CTX_set_keylog_callback(ctx_, CoreCallbacks::KeyLog);
  if (!client && c.cookies) {
    cookie_secret_ = CryptoRandomBytes(32);
    SSL_CTX_set_cookie_generate_cb(ctx_, CoreCallbacks::GenerateCookie);
    SSL_CTX_set_cookie_verify_cb(ctx_, CoreCallbacks::VerifyCookie);
  }

  ssl_ = SSL_new(ctx_);
  BIO* bio = BIO_new(CoreBIO::Method());
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    return Errorf("dtls: %s", OpenSSLError());
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one BIO both ways takes a single reference
  SSL_set_app_data(ssl_, this);
  SSL_set_mtu(ssl_, static_cast<long>(c.mtu));
  DTLS_set_timer_cb(ssl_, CoreCallbacks::Timer);

  if (c.cipher_suites) {
    std::string names;
    for (uint16_t id : *c.cipher_suites) {
      const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8),
                                      static_cast<unsigned char>(id & 0xff)};
      const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl_, bytes);
      if (cipher == nullptr) return Errorf("dtls: cipher suite 0x%04x is not supported", id);
      if (!names.empty()) names += ':';
      names += SSL_CIPHER_get_name(cipher);
    }
    if (SSL_set_cipher_list(ssl_, names.c_str()) != 1) {
      return Errorf("dtls: cipher suites %s: %s", names, OpenSSLError());
    }
  }
  if (client && chain && !c.server_name.empty()) {
    if (Error err = tlsverify::SetServerName(ssl_, c.server_name, "dtls")) return err;
  }
  if (client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  return {};
}

void DTLSCore::Start(Time now) {
  if (started_) return;
  started_ = true;
  TimeScope scope(now);
  ERR_clear_error();
  Advance();
  UpdateTimer(now);
}

void DTLSCore::Receive(std::span<const std::span<const uint8_t>> datagrams, Time now) {
  if (datagrams.empty()) return;
  TimeScope scope(now);
  if (!started_) {
    started_ = true;
  }
  if (state_ == State::kFailed || (state_ == State::kClosed)) return;
  ERR_clear_error();
  if (records_ && records_->opening) {
    ReceiveRecords(datagrams);
  } else {
    input_ = datagrams;
    input_next_ = 0;
    Advance();
    // The handshake may have finished part way through the batch.
    if (records_ && records_->opening && input_next_ < datagrams.size()) {
      std::span<const std::span<const uint8_t>> rest = datagrams.subspan(input_next_);
      input_ = {};
      ReceiveRecords(rest);
    }
  }
  input_ = {};
  input_next_ = 0;
  UpdateTimer(now);
}

void DTLSCore::HandleTimeout(Time now) {
  if (state_ == State::kFailed || !started_) return;
  TimeScope scope(now);
  ERR_clear_error();
  if (DTLSv1_handle_timeout(ssl_) < 0 && Handshaking()) {
    SetFailed(HandshakeError(SSL_ERROR_SSL));
    return;
  }
  UpdateTimer(now);
}

void DTLSCore::UpdateTimer(Time now) {
  timeval tv{};
  if (state_ != State::kFailed && DTLSv1_get_timeout(ssl_, &tv) == 1) {
    next_timeout_ = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  } else {
    next_timeout_.reset();
  }
}

Error DTLSCore::HandshakeError(int ssl_err) {
  const std::string& peer = config_.peer_name;
  if (check_error_) return Errorf("dtls: handshake with %s failed: %w", peer, check_error_);
  long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK && verify != X509_V_ERR_APPLICATION_VERIFICATION) {
    return MakeError<CertificateError>(peer, verify, X509_verify_cert_error_string(verify));
  }
  std::string text = OpenSSLError();
  if (text.empty()) text = Sprintf("OpenSSL error %d", ssl_err);
  return Errorf("dtls: handshake with %s failed: %s", peer, text);
}

void DTLSCore::SetFailed(Error err) {
  state_ = State::kFailed;
  error_ = std::move(err);
  next_timeout_.reset();
  if (records_) {
    records_->WipeWrite();
    records_->WipeRead();
  }
}

void DTLSCore::Advance() {
  if (state_ == State::kHandshaking) {
    int rc = SSL_do_handshake(ssl_);
    if (rc != 1) {
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      SetFailed(HandshakeError(e));
      return;
    }
    Error refused;
    if (config_.check_peer_certificate && !checked_peer_) {
      // The peer finished without showing a certificate to check.
      checked_peer_ = true;
      peer_certs_.clear();
      if (Error err = config_.check_peer_certificate(peer_certs_)) {
        refused = Errorf("dtls: handshake with %s failed: %w", config_.peer_name, err);
      }
    }
    if (!refused && config_.extended_master_secret == DTLSExtendedMasterSecret::kRequire &&
        SSL_get_extms_support(ssl_) != 1) {
      refused = Errorf(
          "dtls: handshake with %s failed: the peer did not use the extended "
          "master secret",
          config_.peer_name);
    }
    if (refused) {
      // Tell the peer, which may already count the connection as up.
      SSL_shutdown(ssl_);
      SetFailed(std::move(refused));
      return;
    }
    if (peer_certs_.empty()) {
      if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
        for (int i = 0; i < sk_X509_num(chain); ++i)
          peer_certs_.push_back(DER(sk_X509_value(chain, i)));
      }
    }
    state_ = State::kConnected;
    handshake_done_ = true;
    // What OpenSSL already holds of the peer's records (the rest of the datagram that finished
    // the handshake, records it buffered) goes through OpenSSL, before we take over the rest.
    hold_input_ = true;
    ReadFromOpenSSL();
    hold_input_ = false;
    if (state_ == State::kConnected) TakeOverRecords();
    records_decided_ = true;
    early_records_.clear();
    if (records_ && records_->opening) return;
  }
  ReadFromOpenSSL();
}

void DTLSCore::ReadFromOpenSSL() {
  if (state_ != State::kConnected) return;
  while (true) {
    std::span<uint8_t> room = received_.Reserve(kMaxPlaintext);
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, room.data(), room.size(), &n);
    if (rc == 1) {
      received_.Commit(n);
      continue;
    }
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    if (e == SSL_ERROR_ZERO_RETURN) {
      state_ = State::kClosed;
      error_ = kEOF;
      if (records_) records_->WipeRead();
      return;
    }
    std::string text = OpenSSLError();
    if (text.empty()) text = Sprintf("OpenSSL error %d", e);
    SetFailed(Errorf("dtls: reading from %s: %s", config_.peer_name, text));
    return;
  }
}

Error DTLSCore::Seal(std::span<const std::span<const uint8_t>> payloads) {
  if (state_ == State::kHandshaking) return NewError("dtls: the handshake has not finished");
  if (state_ == State::kFailed) return error_;
  if (shutdown_sent_) return NewError("dtls: protocol is shutdown");
  ERR_clear_error();
  if (records_ && records_->seal.ok()) {
    Records& r = *records_;
    for (std::span<const uint8_t> p : payloads) {
      // As with OpenSSL: an empty payload would carry nothing to read.
      if (p.empty()) continue;
      if (p.size() > kMaxPlaintext) {
        return Errorf("dtls: writing to %s: a record carries at most %d bytes", config_.peer_name,
                      kMaxPlaintext);
      }
      if (r.next_seq > kMaxSequence) {
        return Errorf("dtls: writing to %s: the epoch's sequence numbers are used up",
                      config_.peer_name);
      }
      const size_t n = kRecordHeader + r.seal.Overhead() + p.size();
      std::span<uint8_t> room = output_.Reserve(n);
      // A number is spent even when sealing fails: its nonce may have been used.
      if (!r.seal.Seal(kApplicationData, r.epoch, r.next_seq++, p, room.data())) {
        return Errorf("dtls: writing to %s: %s", config_.peer_name, OpenSSLError());
      }
      output_.Commit(n);
    }
    return {};
  }
  for (std::span<const uint8_t> p : payloads) {
    // OpenSSL refuses to seal nothing; an empty payload would carry nothing to read anyway.
    if (p.empty()) continue;
    size_t written = 0;
    if (SSL_write_ex(ssl_, p.data(), p.size(), &written) != 1) {
      return Errorf("dtls: writing to %s: %s", config_.peer_name, OpenSSLError());
    }
  }
  return {};
}

void DTLSCore::Shutdown() {
  if (shutdown_sent_) return;
  shutdown_sent_ = true;
  if (state_ != State::kConnected && state_ != State::kClosed) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  // close_notify went out under our numbering; nothing more is sealed.
  if (records_) records_->WipeWrite();
}

uint16_t DTLSCore::SRTPProfile() const {
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
  return p == nullptr ? 0 : static_cast<uint16_t>(p->id);
}

Result<std::vector<uint8_t>> DTLSCore::ExportKeyingMaterial(std::string_view label,
                                                            std::span<const uint8_t> context,
                                                            size_t length) const {
  if (state_ != State::kConnected && state_ != State::kClosed) {
    return Fail(NewError("dtls: no keying material before the handshake has finished"));
  }
  std::vector<uint8_t> out(length);
  std::string l(label);
  ERR_clear_error();
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), l.c_str(), l.size(), context.data(),
                                 context.size(), context.empty() ? 0 : 1) != 1) {
    return Fail(Errorf("dtls: exporting keying material: %s", OpenSSLError()));
  }
  return out;
}

uint16_t DTLSCore::CipherSuite() const {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  return c == nullptr ? 0 : SSL_CIPHER_get_protocol_id(c);
}

bool DTLSCore::SealsRecords() const { return records_ && records_->seal.ok(); }

bool DTLSCore::OpensRecords() const { return records_ && records_->opening; }

void DTLSCore::TakeOverRecords() {
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl_);
  // Without renegotiation the handshake's keys are those of epoch 1, and OpenSSL has written its
  // Finished there.
  if (suite == nullptr || openssl_write_epoch_ != kFirstEpoch) return;
  const EVP_CIPHER* cipher = nullptr;
  size_t key_len = 0, iv_len = 0;
  bool explicit_nonce = false;
  switch (SSL_CIPHER_get_cipher_nid(suite)) {
    case NID_aes_128_gcm:
      cipher = EVP_aes_128_gcm();
      key_len = 16;
      iv_len = 4;
      explicit_nonce = true;
      break;
    case NID_aes_256_gcm:
      cipher = EVP_aes_256_gcm();
      key_len = 32;
      iv_len = 4;
      explicit_nonce = true;
      break;
    case NID_chacha20_poly1305:
      cipher = EVP_chacha20_poly1305();
      key_len = 32;
      iv_len = 12;
      break;
    default:
      return;
  }
  const EVP_MD* md = SSL_CIPHER_get_handshake_digest(suite);
  SSL_SESSION* session = SSL_get_session(ssl_);
  if (md == nullptr || session == nullptr) return;

  // The key block (RFC 5246 6.3): an AEAD suite has no MAC keys, so it is the client's and the
  // server's write keys, then their IVs.
  static constexpr char kLabel[] = "key expansion";
  uint8_t seed[sizeof kLabel - 1 + 2 * SSL3_RANDOM_SIZE];
  std::memcpy(seed, kLabel, sizeof kLabel - 1);
  uint8_t master[SSL_MAX_MASTER_KEY_LENGTH];
  uint8_t block[2 * 32 + 2 * 12];
  const size_t block_len = 2 * key_len + 2 * iv_len;
  size_t master_len = SSL_SESSION_get_master_key(session, master, sizeof master);
  bool derived =
      master_len > 0 &&
      SSL_get_server_random(ssl_, seed + sizeof kLabel - 1, SSL3_RANDOM_SIZE) ==
          SSL3_RANDOM_SIZE &&
      SSL_get_client_random(ssl_, seed + sizeof kLabel - 1 + SSL3_RANDOM_SIZE,
                            SSL3_RANDOM_SIZE) == SSL3_RANDOM_SIZE &&
      PRF(md, {master, master_len}, seed, {block, block_len});
  OPENSSL_cleanse(master, sizeof master);
  auto records = std::make_unique<Records>();
  const bool client = config_.role == DTLSRole::kClient;
  std::span<const uint8_t> keys(block, block_len);
  std::span<const uint8_t> client_key = keys.subspan(0, key_len);
  std::span<const uint8_t> server_key = keys.subspan(key_len, key_len);
  std::span<const uint8_t> client_iv = keys.subspan(2 * key_len, iv_len);
  std::span<const uint8_t> server_iv = keys.subspan(2 * key_len + iv_len, iv_len);
  std::span<const uint8_t> write_key = client ? client_key : server_key;
  std::span<const uint8_t> write_iv = client ? client_iv : server_iv;
  std::span<const uint8_t> read_key = client ? server_key : client_key;
  std::span<const uint8_t> read_iv = client ? server_iv : client_iv;
  bool ready = derived &&
               records->seal.Init(cipher, explicit_nonce, write_key, write_iv, true) &&
               records->reseal.Init(cipher, explicit_nonce, write_key, write_iv, false) &&
               records->open.Init(cipher, explicit_nonce, read_key, read_iv, false);
  OPENSSL_cleanse(block, sizeof block);
  ERR_clear_error();
  if (!ready) return;
  records->epoch = openssl_write_epoch_;
  records->next_seq = openssl_write_seq_ + 1;

  // Which of the peer's records of the epoch OpenSSL may have read: see Records.
  std::vector<uint64_t> genuine;
  for (const std::vector<uint8_t>& rec : early_records_) {
    RecordHeader h;
    ReadHeader(rec, 0, h);
    records->scratch.resize(rec.size());
    if (records->open.Open(rec, records->scratch.data())) genuine.push_back(h.seq);
  }
  if (early_records_.empty() || !genuine.empty()) {
    // Copies not kept were of lower numbers than every copy kept.
    if (early_passed_over_) records->window.MarkThrough(*early_passed_over_);
    std::sort(genuine.begin(), genuine.end());
    for (uint64_t seq : genuine) records->window.Mark(seq);
    records->opening = true;
  } else {
    records->open.Reset();
  }
  records_ = std::move(records);
}

void DTLSCore::NoteInputToOpenSSL(std::span<const uint8_t> d) {
  RecordHeader h;
  for (size_t at = 0; at < d.size() && ReadHeader(d, at, h); at += kRecordHeader + h.length) {
    // OpenSSL reads nothing of later epochs: there is no renegotiation.
    if (h.epoch != kFirstEpoch) continue;
    std::span<const uint8_t> rec = d.subspan(at, kRecordHeader + h.length);
    if (early_records_.size() < kEarlyRecords) {
      early_records_.emplace_back(rec.begin(), rec.end());
      continue;
    }
    // In place of the lowest-numbered copy, if this one is higher.
    size_t low = 0;
    uint64_t low_seq = ~uint64_t{0};
    for (size_t i = 0; i < early_records_.size(); ++i) {
      RecordHeader k;
      ReadHeader(early_records_[i], 0, k);
      if (k.seq < low_seq) {
        low_seq = k.seq;
        low = i;
      }
    }
    uint64_t passed = std::min(low_seq, h.seq);
    if (!early_passed_over_ || passed > *early_passed_over_) early_passed_over_ = passed;
    if (h.seq > low_seq) early_records_[low].assign(rec.begin(), rec.end());
  }
}

void DTLSCore::OutputFromOpenSSL(std::span<const uint8_t> d) {
  if (!records_decided_) {
    RecordHeader h;
    for (size_t at = 0; at < d.size() && ReadHeader(d, at, h); at += kRecordHeader + h.length) {
      if (h.epoch > openssl_write_epoch_ ||
          (h.epoch == openssl_write_epoch_ && h.seq > openssl_write_seq_)) {
        openssl_write_epoch_ = h.epoch;
        openssl_write_seq_ = h.seq;
      }
    }
  }
  if (!records_) {
    output_.Append(d);
    return;
  }
  // OpenSSL's records of our epoch go out under our numbering: see Records.
  Records& r = *records_;
  std::span<uint8_t> room = output_.Reserve(d.size());
  size_t out = 0;
  RecordHeader h;
  for (size_t at = 0; at < d.size() && ReadHeader(d, at, h); at += kRecordHeader + h.length) {
    std::span<const uint8_t> rec = d.subspan(at, kRecordHeader + h.length);
    if (h.epoch != r.epoch) {
      std::memcpy(room.data() + out, rec.data(), rec.size());
      out += rec.size();
      continue;
    }
    if (!r.seal.ok() || r.next_seq > kMaxSequence) continue;
    r.scratch.resize(rec.size());
    if (!r.reseal.Open(rec, r.scratch.data())) continue;
    const size_t plain = rec.size() - kRecordHeader - r.seal.Overhead();
    if (!r.seal.Seal(h.type, r.epoch, r.next_seq++, {r.scratch.data(), plain},
                     room.data() + out)) {
      continue;
    }
    out += rec.size();
  }
  if (out > 0) output_.Commit(out);
}

void DTLSCore::ReceiveRecords(std::span<const std::span<const uint8_t>> datagrams) {
  Records& r = *records_;
  const size_t overhead = r.open.Overhead();
  for (std::span<const uint8_t> d : datagrams) {
    // Runs of other records go to OpenSSL between ours, keeping their order.
    size_t foreign = 0;
    RecordHeader h;
    for (size_t at = 0; at < d.size() && ReadHeader(d, at, h);) {
      const size_t end = at + kRecordHeader + h.length;
      if (h.type == kApplicationData && h.epoch == r.epoch && h.version == kDTLS12) {
        if (at > foreign) FeedOpenSSL(d.subspan(foreign, at - foreign));
        if (!r.opening) return;
        foreign = end;
        // A replayed, stale, forged or oversized record is dropped without a word.
        if (r.window.Fresh(h.seq) && h.length >= overhead &&
            h.length - overhead <= kMaxPlaintext) {
          const size_t plain = h.length - overhead;
          std::span<uint8_t> room = received_.Reserve(plain);
          if (r.open.Open(d.subspan(at, end - at), room.data())) {
            r.window.Mark(h.seq);
            if (plain > 0) received_.Commit(plain);
          }
        }
      }
      at = end;
    }
    if (foreign < d.size()) FeedOpenSSL(d.subspan(foreign));
    if (!r.opening) return;
  }
}

void DTLSCore::FeedOpenSSL(std::span<const uint8_t> records) {
  foreign_[0] = records;
  input_ = foreign_;
  input_next_ = 0;
  ReadFromOpenSSL();
  input_ = {};
  input_next_ = 0;
}

std::string DTLSCore::ALPN() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace vantrel::base::net
