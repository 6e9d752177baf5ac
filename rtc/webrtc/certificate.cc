#include "rtc/webrtc/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>

#include "base/clock.h"
#include "base/format.h"
#include "base/text.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"

namespace vantrel::webrtc {

namespace {

base::Error OpenSSLFailure(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("%s: %s", what, buf);
}

std::string NewStatsID() {
  return base::Sprintf("certificate-%d", base::RealClock().Now().time_since_epoch().count());
}

// t moved by whole calendar months and days, normalised as a calendar does (January 31 plus one
// month is March 2 or 3), in UTC.
base::Time AddDate(base::Time t, int months, int days) {
  auto ns = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  int64_t rest = ns % 1'000'000'000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  tm.tm_mon += months;
  tm.tm_mday += days;
  time_t moved = timegm(&tm);
  return base::Time(std::chrono::seconds(moved) + std::chrono::nanoseconds(rest));
}

bool SetTime(ASN1_TIME* field, base::Time t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return ASN1_TIME_set(field, static_cast<time_t>(secs)) != nullptr;
}

}  // namespace

Certificate::Certificate(PrivateKey key, X509Certificate cert)
    : privateKey_(std::move(key)), x509Cert_(std::move(cert)), statsID_(NewStatsID()) {}

Certificate Certificate::CertificateFromX509(PrivateKey key, X509Certificate cert) {
  return Certificate(std::move(key), std::move(cert));
}

base::Result<Certificate> Certificate::NewCertificate(const PrivateKey& key,
                                                      const CertificateTemplate& tmpl) {
  int type = key ? EVP_PKEY_get_base_id(key.get()) : EVP_PKEY_NONE;
  if (type != EVP_PKEY_EC && type != EVP_PKEY_RSA) {
    return base::Fail(rtcerr::NotSupported(ErrPrivateKeyType));
  }
  ERR_clear_error();
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      BN_bin2bn(tmpl.SerialNumber.data(), static_cast<int>(tmpl.SerialNumber.size()), nullptr),
      BN_free);
  bool ok = cert && serial && X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            SetTime(X509_getm_notBefore(cert.get()), tmpl.NotBefore) &&
            SetTime(X509_getm_notAfter(cert.get()), tmpl.NotAfter);
  if (ok) {
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = (tmpl.CommonName.empty() ||
          X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(tmpl.CommonName.data()),
                                     static_cast<int>(tmpl.CommonName.size()), -1, 0) == 1) &&
         X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1;
  }
  // ECDSA with SHA-256, or SHA-256 with RSA (PKCS #1 v1.5).
  ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return base::Fail(rtcerr::Unknown(OpenSSLFailure("x509: creating the certificate")));
  // What was signed is read back from its DER form, as a peer would read it.
  int n = i2d_X509(cert.get(), nullptr);
  std::vector<uint8_t> der(n > 0 ? static_cast<size_t>(n) : 0);
  unsigned char* p = der.data();
  if (n <= 0 || i2d_X509(cert.get(), &p) != n) {
    return base::Fail(rtcerr::Unknown(OpenSSLFailure("x509: encoding the certificate")));
  }
  auto parsed = ParseCertificate(der);
  if (!parsed) return base::Fail(rtcerr::Unknown(parsed.error()));
  return Certificate(key, std::move(*parsed));
}

base::Result<Certificate> Certificate::GenerateCertificate(const PrivateKey& key) {
  // Uniform in [0, 2^130 - 1).
  std::unique_ptr<BIGNUM, decltype(&BN_free)> max(BN_new(), BN_free), serial(BN_new(), BN_free);
  if (!max || !serial || BN_set_bit(max.get(), 130) != 1 || BN_sub_word(max.get(), 1) != 1 ||
      BN_rand_range(serial.get(), max.get()) != 1) {
    return base::Fail(rtcerr::Unknown(OpenSSLFailure("generating the serial number")));
  }
  CertificateTemplate tmpl;
  tmpl.SerialNumber.resize(static_cast<size_t>(BN_num_bytes(serial.get())));
  BN_bn2bin(serial.get(), tmpl.SerialNumber.data());
  tmpl.CommonName = "WebRTC";
  base::Time now = base::RealClock().Now();
  tmpl.NotBefore = AddDate(now, 0, -1);
  tmpl.NotAfter = AddDate(now, 1, -1);
  return NewCertificate(key, tmpl);
}

base::Result<X509Certificate> ParseCertificate(std::span<const uint8_t> der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr || p != der.data() + der.size()) {
    X509_free(cert);
    return base::Fail(OpenSSLFailure("x509: malformed certificate"));
  }
  return X509Certificate(cert, X509_free);
}

std::vector<uint8_t> Certificate::DER() const {
  if (!x509Cert_) return {};
  int n = i2d_X509(x509Cert_.get(), nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x509Cert_.get(), &p);
  return out;
}

namespace {

bool SameBN(const EVP_PKEY* a, const EVP_PKEY* b, const char* param) {
  BIGNUM *x = nullptr, *y = nullptr;
  bool same = EVP_PKEY_get_bn_param(a, param, &x) == 1 &&
              EVP_PKEY_get_bn_param(b, param, &y) == 1 && BN_cmp(x, y) == 0;
  BN_free(x);
  BN_free(y);
  return same;
}

}  // namespace

bool Certificate::Equals(const Certificate& other) const {
  if (!privateKey_ || !other.privateKey_) return false;
  int a = EVP_PKEY_get_base_id(privateKey_.get());
  int b = EVP_PKEY_get_base_id(other.privateKey_.get());
  bool keys = false;
  if (a == EVP_PKEY_RSA && b == EVP_PKEY_RSA) {
    keys = SameBN(privateKey_.get(), other.privateKey_.get(), OSSL_PKEY_PARAM_RSA_N);
  } else if (a == EVP_PKEY_EC && b == EVP_PKEY_EC) {
    keys = SameBN(privateKey_.get(), other.privateKey_.get(), OSSL_PKEY_PARAM_EC_PUB_X) &&
           SameBN(privateKey_.get(), other.privateKey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
  }
  if (!keys) return false;
  if (!x509Cert_ || !other.x509Cert_) return !x509Cert_ && !other.x509Cert_;
  return DER() == other.DER();
}

base::Time Certificate::Expires() const {
  if (!x509Cert_) return base::Time();
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x509Cert_.get()), &tm) != 1) return base::Time();
  return base::Time(std::chrono::seconds(timegm(&tm)));
}

base::Result<std::string> certificateDigest(std::string_view algorithm,
                                            const std::vector<uint8_t>& der) {
  std::string name = base::text::ToLower(algorithm);
  const EVP_MD* md = name == "md5"       ? EVP_md5()
                     : name == "sha-1"   ? EVP_sha1()
                     : name == "sha-224" ? EVP_sha224()
                     : name == "sha-256" ? EVP_sha256()
                     : name == "sha-384" ? EVP_sha384()
                     : name == "sha-512" ? EVP_sha512()
                                         : nullptr;
  if (md == nullptr)
    return base::Fail(base::Errorf("%w: %s", errUnknownFingerprintAlgorithm, algorithm));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &n, md, nullptr) != 1) {
    return base::Fail(OpenSSLFailure("digest"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 3);
  for (unsigned i = 0; i < n; ++i) {
    if (i) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

base::Result<std::vector<DTLSFingerprint>> Certificate::GetFingerprints() const {
  if (!x509Cert_) {
    return base::Fail(
        base::Errorf("%w: %v", ErrFailedToGenerateCertificateFingerprint, "no certificate"));
  }
  auto value = certificateDigest("sha-256", DER());
  if (!value) {
    return base::Fail(
        base::Errorf("%w: %v", ErrFailedToGenerateCertificateFingerprint, value.error()));
  }
  return std::vector<DTLSFingerprint>{{"sha-256", *value}};
}

base::Error Certificate::collectStats(statsReportCollector& collector) const {
  collector.Collecting();
  auto fingerprints = GetFingerprints();
  if (!fingerprints) {
    collector.Done();
    return fingerprints.error();
  }
  auto stats = std::make_shared<CertificateStats>();
  stats->Timestamp = statsTimestampNow();
  stats->Type = "certificate";
  stats->ID = statsID_;
  stats->Fingerprint = (*fingerprints)[0].Value;
  stats->FingerprintAlgorithm = (*fingerprints)[0].Algorithm;
  stats->Base64Certificate = base::text::Base64RawURLEncode(DER());
  if (X509_NAME* issuer = X509_get_issuer_name(x509Cert_.get())) {
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, issuer, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    stats->IssuerCertificateID.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
  }
  collector.Collect(statsID_, std::move(stats));
  return {};
}

}  // namespace vantrel::webrtc
