#include "tools/controlserver/crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/random.h"
#include "base/text.h"
#include "internal/daemon/identity/identity.h"
#include "internal/verify/verify.h"

namespace vantrel::controlserver {
namespace {

std::atomic<int64_t> g_derivations{0};
std::atomic<int> g_running{0};
std::atomic<int> g_most{0};

std::string Pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  g_derivations.fetch_add(1, std::memory_order_relaxed);
  int now = g_running.fetch_add(1) + 1;
  for (int most = g_most.load(); now > most && !g_most.compare_exchange_weak(most, now);) {
  }
  struct Leave {
    ~Leave() { g_running.fetch_sub(1); }
  } leave;
  std::string out(32, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(),
                    static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha256(std::string_view data) {
  std::string md(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(md.data()));
  return md;
}

}  // namespace

std::string HashPassword(std::string_view password, int iterations) {
  std::vector<uint8_t> salt = base::CryptoRandomBytes(16);
  std::string salt_text(salt.begin(), salt.end());
  return base::Sprintf("pbkdf2-sha256$%d$%s$%s", iterations, base::text::Base64RawEncode(salt_text),
                       base::text::Base64RawEncode(Pbkdf2(password, salt_text, iterations)));
}

namespace {

struct StoredHash {
  int iterations = 0;
  std::string salt;
  std::string hash;
};

std::optional<StoredHash> ParseStored(std::string_view stored) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = stored.find('$', start);
    parts.emplace_back(stored.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return std::nullopt;
  int iterations = 0;
  for (char c : parts[1]) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || iterations > 100000000) return std::nullopt;
    iterations = iterations * 10 + (c - '0');
  }
  if (iterations < 1) return std::nullopt;
  Result<std::string> salt = base::text::Base64RawDecode(parts[2]);
  Result<std::string> want = base::text::Base64RawDecode(parts[3]);
  if (!salt || !want || want->size() != 32) return std::nullopt;
  return StoredHash{iterations, std::move(*salt), std::move(*want)};
}

}  // namespace

bool CheckPassword(std::string_view password, std::string_view stored) {
  std::optional<StoredHash> h = ParseStored(stored);
  if (!h) return false;
  std::string got = Pbkdf2(password, h->salt, h->iterations);
  return CRYPTO_memcmp(got.data(), h->hash.data(), got.size()) == 0;
}

bool ReadablePasswordHash(std::string_view stored) { return ParseStored(stored).has_value(); }

int64_t PasswordDerivations() { return g_derivations.load(std::memory_order_relaxed); }

int TakeMostDerivationsAtOnce() { return g_most.exchange(g_running.load()); }

TurnCredential MintTurnCredential(std::string_view secret, std::string_view user,
                                  int64_t expires_unix) {
  TurnCredential c;
  c.username = base::Sprintf("%d:%s", expires_unix, user);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(c.username.data()), c.username.size(), mac, &len);
  c.password = base::text::Base64Encode(std::string_view(reinterpret_cast<char*>(mac), len));
  return c;
}

Error CheckHelloProof(std::string_view registered_fingerprint, std::string_view cert_der,
                      std::string_view proof, std::string_view message) {
  if (Error err = verify::FingerprintMatches(registered_fingerprint,
                                              identity::Fingerprint(cert_der))) {
    if (base::Is(err, verify::ErrMismatch)) {
      return base::NewError("the certificate is not the one registered for this device");
    }
    return base::Errorf("the device has no usable fingerprint on record: %w", err);
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  if (cert == nullptr) return base::NewError("the certificate does not parse");
  EVP_PKEY* key = X509_get_pubkey(cert);
  X509_free(cert);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    EVP_PKEY_free(key);
    return base::NewError("the certificate does not hold an EC key");
  }
  std::string digest = Sha256(message);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  int ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
           EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(proof.data()), proof.size(),
                           reinterpret_cast<const unsigned char*>(digest.data()),
                           digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return base::NewError("the proof does not verify");
  return {};
}

ReleaseSigner::~ReleaseSigner() { EVP_PKEY_free(key_); }

Result<std::unique_ptr<ReleaseSigner>> ReleaseSigner::Load(const std::string& pem_file) {
  // Only a regular file of a key's size: a FIFO or a device named here must not hang the server.
  Result<std::string> pem = base::ReadFile(pem_file, 64 * 1024);
  if (!pem) return base::Fail(pem.error());
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return base::Fail(base::Errorf("%s does not hold an Ed25519 private key", pem_file));
  }
  return std::unique_ptr<ReleaseSigner>(new ReleaseSigner(key));
}

std::string ReleaseSigner::PublicKeyHex() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(key_, raw, &len);
  return base::text::HexEncode(std::string_view(reinterpret_cast<char*>(raw), len));
}

std::string ReleaseSigner::KeyID() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(key_, raw, &len);
  return base::text::HexEncode(Sha256(std::string_view(reinterpret_cast<char*>(raw), len)).substr(0, 8));
}

Result<std::string> ReleaseSigner::SignManifest(std::string_view manifest) const {
  std::string signed_bytes = "vantrel-release-manifest-v1\n";
  signed_bytes.append(manifest);
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  int ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
           EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                          signed_bytes.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::Fail(base::NewError("sign the release manifest: Ed25519 failed"));
  return base::Sprintf("{\"key\":\"%s\",\"sig\":\"%s\"}", KeyID(),
                       base::text::Base64Encode(std::string_view(reinterpret_cast<char*>(sig), len)));
}

}  // namespace vantrel::controlserver
