#include "internal/daemon/identity/identity.h"

#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "base/random.h"
#include "base/syscall_error.h"
#include "internal/atomicfile/atomicfile.h"
#include "internal/verify/verify.h"

namespace vantrel::identity {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EncPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;
using DecPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;

// The reason OpenSSL queued for the call that just failed (the queue is emptied), or `fallback`.
base::Error OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text(fallback);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : buf;
  }
  ERR_clear_error();
  return base::NewError(text);
}

std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

// The first PEM block of text: its type and bytes, or nothing when there is none.
struct PemBlock {
  std::string type;
  std::string bytes;
};
std::optional<PemBlock> FirstPemBlock(const std::string& text) {
  BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock block{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

base::Result<std::string> EncodePem(std::string_view type, std::string_view der) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), std::string(type).c_str(), "",
                            reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0) {
    return base::Fail(OpenSSLError("PEM encoding failed"));
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

base::Result<X509Ptr> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::Fail(OpenSSLError("malformed certificate"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Fail(base::NewError("trailing data after the certificate"));
  }
  return cert;
}

// A SEC 1 "EC PRIVATE KEY" structure, and nothing else (a PKCS #8 key is refused).
// Whether der opens as SEC 1's ECPrivateKey does: SEQUENCE { INTEGER 1, OCTET STRING ... }.
// OpenSSL's decoder also takes a PKCS #8 wrapping (version 0, then an algorithm SEQUENCE), which
// is not the file's format.
bool LooksLikeSEC1(std::string_view der) {
  auto b = [&](size_t i) { return i < der.size() ? static_cast<uint8_t>(der[i]) : 0x100; };
  if (b(0) != 0x30) return false;
  size_t i = 2;
  if (b(1) & 0x80) i += b(1) & 0x7F;
  return b(i) == 0x02 && b(i + 1) == 0x01 && b(i + 2) == 0x01 && b(i + 3) == 0x04;
}

base::Result<PKeyPtr> ParseSEC1(std::string_view der) {
  if (!LooksLikeSEC1(der)) {
    return base::Fail(base::NewError("x509: failed to parse EC private key: not in SEC 1 form"));
  }
  EVP_PKEY* key = nullptr;
  DecPtr dec(OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "EC",
                                           OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  if (!dec) return base::Fail(OpenSSLError("no SEC 1 decoder"));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  if (OSSL_DECODER_from_data(dec.get(), &p, &left) != 1 || key == nullptr) {
    ERR_clear_error();
    return base::Fail(base::NewError("x509: failed to parse EC private key in SEC 1 form"));
  }
  PKeyPtr owned(key);
  if (left != 0) return base::Fail(base::NewError("trailing data after the private key"));
  return owned;
}

// now plus `years` calendar years, normalised as a calendar does (29 February into 1 March).
time_t AddYears(time_t now, int years) {
  struct tm tm;
  gmtime_r(&now, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

base::Error AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSSLError("bad extension");
  return {};
}

base::Result<std::string> BuildCertificate(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) return base::Fail(OpenSSLError("out of memory"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return base::Fail(OpenSSLError("version"));

  uint8_t serial_bytes[16];
  if (base::Error err = base::CryptoRandom(serial_bytes)) {
    return base::Fail(base::Errorf("generate serial: %w", err));
  }
  BNPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return base::Fail(base::Errorf("generate serial: %w", OpenSSLError("bad serial")));
  }

  auto fail = [](base::Error err) { return base::Fail(base::Errorf("create certificate: %w", err)); };
  NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("device"), -1, -1,
                                 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return fail(OpenSSLError("bad name"));
  }
  time_t now = std::time(nullptr);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), AddYears(now, 20))) {
    return fail(OpenSSLError("bad validity"));
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return fail(OpenSSLError("bad public key"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "clientAuth,serverAuth"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    if (base::Error err = AddExtension(cert.get(), &ctx, nid, value)) return fail(err);
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return fail(OpenSSLError("signing failed"));

  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return fail(OpenSSLError("encoding failed"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

// --- PrivateKey ---------------------------------------------------------------------------------

PrivateKey::~PrivateKey() { EVP_PKEY_free(key_); }

std::shared_ptr<const PrivateKey> PrivateKey::Adopt(evp_pkey_st* key) {
  return std::shared_ptr<const PrivateKey>(new PrivateKey(key));
}

base::Result<std::string> PrivateKey::Sign(std::string_view message) const {
  MDCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return base::Fail(base::Errorf("sign: %w", OpenSSLError("signing failed")));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return base::Fail(base::Errorf("sign: %w", OpenSSLError("signing failed")));
  }
  sig.resize(len);
  return sig;
}

base::Result<std::string> PrivateKey::MarshalSEC1() const {
  EncPtr enc(OSSL_ENCODER_CTX_new_for_pkey(key_, OSSL_KEYMGMT_SELECT_ALL, "DER", "type-specific",
                                           nullptr));
  unsigned char* der = nullptr;
  size_t len = 0;
  if (!enc || OSSL_ENCODER_to_data(enc.get(), &der, &len) != 1) {
    return base::Fail(OpenSSLError("no SEC 1 encoder"));
  }
  std::string out(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  return out;
}

// --- Identity -----------------------------------------------------------------------------------

std::string Fingerprint(std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  return verify::format(std::span<const uint8_t>(digest, len));
}

base::Result<Identity> load(const std::string& dir) {
  base::Result<std::string> cert_pem = base::ReadFile(Join(dir, kCertFile));
  if (!cert_pem) return base::Fail(cert_pem.error());
  base::Result<std::string> key_pem = base::ReadFile(Join(dir, kKeyFile));
  if (!key_pem) return base::Fail(key_pem.error());
  return Parse(*cert_pem, *key_pem);
}

base::Result<Identity> Parse(const std::string& cert_pem, const std::string& key_pem) {
  std::optional<PemBlock> cert_block = FirstPemBlock(cert_pem);
  if (!cert_block || cert_block->type != "CERTIFICATE") {
    return base::Fail(base::Errorf("%s does not contain a certificate", kCertFile));
  }
  std::optional<PemBlock> key_block = FirstPemBlock(key_pem);
  if (!key_block) return base::Fail(base::Errorf("%s does not contain a key", kKeyFile));
  base::Result<PKeyPtr> key = ParseSEC1(key_block->bytes);
  if (!key) return base::Fail(base::Errorf("parse private key: %w", key.error()));

  // A key that belongs to another certificate would register one fingerprint and present
  // another in every handshake and hello: refuse to start rather than fail every peer's check.
  base::Result<X509Ptr> cert = ParseCertificate(cert_block->bytes);
  if (!cert) return base::Fail(base::Errorf("parse certificate: %w", cert.error()));
  // The public half must be the certificate's, and the private half must belong to it (a
  // damaged scalar beside an intact public point would sign nothing that verifies).
  EVP_PKEY* cert_key = X509_get0_pubkey(cert->get());
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (cert_key == nullptr || EVP_PKEY_eq(cert_key, key->get()) != 1 || !check ||
      EVP_PKEY_pairwise_check(check.get()) != 1) {
    ERR_clear_error();
    return base::Fail(base::Errorf("%s does not hold the key of the certificate in %s", kKeyFile,
                                   kCertFile));
  }
  Identity id;
  id.certificate = std::move(cert_block->bytes);
  id.private_key = PrivateKey::Adopt(key->release());
  id.fingerprint = Fingerprint(id.certificate);
  id.parsed = std::shared_ptr<X509>(cert->release(), X509_free);
  return id;
}

base::Result<Identity> create(const std::string& dir) {
  if (base::Error err = base::MkdirAll(dir, dirMode)) {
    return base::Fail(base::Errorf("create config directory: %w", err));
  }
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(base::Errorf("generate key: %w", OpenSSLError("key generation failed")));
  std::shared_ptr<const PrivateKey> private_key = PrivateKey::Adopt(key.release());

  base::Result<std::string> der = BuildCertificate(private_key->get());
  if (!der) return base::Fail(der.error());
  base::Result<std::string> sec1 = private_key->MarshalSEC1();
  if (!sec1) return base::Fail(base::Errorf("marshal private key: %w", sec1.error()));
  base::Result<std::string> cert_pem = EncodePem("CERTIFICATE", *der);
  if (!cert_pem) return base::Fail(base::Errorf("create certificate: %w", cert_pem.error()));
  base::Result<std::string> key_pem = EncodePem("EC PRIVATE KEY", *sec1);
  if (!key_pem) return base::Fail(base::Errorf("marshal private key: %w", key_pem.error()));

  // The surviving key of an older identity goes first: if we stop between the two writes, the
  // next start finds the key missing and makes a whole identity again, instead of a new
  // certificate beside a key that is not its own.
  const std::string key_path = Join(dir, kKeyFile);
  if (unlink(key_path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::NewPathError("remove", std::string(kKeyFile), errno));
  }
  if (base::Error err = atomicfile::Write(Join(dir, kCertFile), *cert_pem, keyFileMode)) {
    return base::Fail(err);
  }
  if (base::Error err = atomicfile::Write(key_path, *key_pem, keyFileMode)) {
    return base::Fail(err);
  }
  // Parsed from what was written, as a later start will.
  base::Result<X509Ptr> parsed = ParseCertificate(*der);
  if (!parsed) return base::Fail(base::Errorf("create certificate: %w", parsed.error()));
  Identity id;
  id.certificate = std::move(*der);
  id.private_key = std::move(private_key);
  id.fingerprint = Fingerprint(id.certificate);
  id.parsed = std::shared_ptr<X509>(parsed->release(), X509_free);
  return id;
}

base::Result<Identity> LoadOrCreate(const std::string& dir) {
  base::Result<Identity> id = load(dir);
  if (id) return id;
  if (base::ErrnoOf(id.error()) != ENOENT) return id;
  return create(dir);
}

bool Exists(const std::string& dir) { return load(dir).has_value(); }

base::Error VerifySignature(std::string_view cert_der, std::string_view message,
                            std::string_view signature) {
  base::Result<X509Ptr> cert = ParseCertificate(cert_der);
  if (!cert) return base::Errorf("parse certificate: %w", cert.error());
  EVP_PKEY* key = X509_get0_pubkey(cert->get());
  MDCtxPtr md(EVP_MD_CTX_new());
  if (key == nullptr || !md ||
      EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return base::Errorf("verify signature: %w", OpenSSLError("unusable public key"));
  }
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  if (ok != 1) return base::NewError("signature does not verify");
  return {};
}

}  // namespace vantrel::identity
