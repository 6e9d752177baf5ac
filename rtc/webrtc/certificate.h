// A DTLS identity: a private key (ECDSA or RSA) with its X.509 certificate, and the fingerprint
// that session descriptions carry and the far side checks during the handshake.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "rtc/webrtc/stats.h"

struct x509_st;
struct evp_pkey_st;

namespace vantrel::webrtc {

using PrivateKey = std::shared_ptr<evp_pkey_st>;
using X509Certificate = std::shared_ptr<x509_st>;

struct DTLSFingerprint {
  std::string Algorithm;  // "sha-256"
  std::string Value;      // lower-case hex pairs joined by colons
  friend bool operator==(const DTLSFingerprint&, const DTLSFingerprint&) = default;
};

// What NewCertificate signs: the subject (and issuer) common name, the validity and the serial
// number (big-endian).
struct CertificateTemplate {
  std::vector<uint8_t> SerialNumber;
  std::string CommonName;
  base::Time NotBefore;
  base::Time NotAfter;
};

struct CertificateStats : Stats {
  std::string Fingerprint;
  std::string FingerprintAlgorithm;
  std::string Base64Certificate;    // DER, URL-safe base64 without padding
  std::string IssuerCertificateID;  // the issuer's name, RFC 2253 text
};

class statsReportCollector;

class Certificate {
 public:
  Certificate() = default;

  // The key's public part in the template's self-signed certificate.
  static base::Result<Certificate> NewCertificate(const PrivateKey& key,
                                                  const CertificateTemplate& tmpl);
  // A certificate for the key: common name "WebRTC", valid from a day ago until a month from now
  // less a day, a random serial number below 2^130 - 1.
  static base::Result<Certificate> GenerateCertificate(const PrivateKey& key);
  // Wraps both, checking nothing.
  static Certificate CertificateFromX509(PrivateKey key, X509Certificate cert);

  // Same kind of key with the same public part, and certificates both absent or with equal DER.
  bool Equals(const Certificate& other) const;
  // The certificate's not-after time; the zero time without a certificate.
  base::Time Expires() const;
  // One fingerprint: "sha-256" and the digest of the DER encoding.
  base::Result<std::vector<DTLSFingerprint>> GetFingerprints() const;
  // Adds the certificate's entry to the report; on failure releases its pending entry only.
  base::Error collectStats(statsReportCollector& collector) const;

  const PrivateKey& privateKey() const { return privateKey_; }
  const X509Certificate& x509Cert() const { return x509Cert_; }
  const std::string& statsID() const { return statsID_; }
  // The DER encoding; empty without a certificate.
  std::vector<uint8_t> DER() const;

 private:
  Certificate(PrivateKey key, X509Certificate cert);

  PrivateKey privateKey_;
  X509Certificate x509Cert_;
  std::string statsID_;
};

// "md5", "sha-1", "sha-224", "sha-256", "sha-384" and "sha-512", in any letter case: the digest
// of DER as lower-case hex pairs joined by colons.
base::Result<std::string> certificateDigest(std::string_view algorithm,
                                            const std::vector<uint8_t>& der);

// Parses a certificate's DER encoding.
base::Result<X509Certificate> ParseCertificate(std::span<const uint8_t> der);

}  // namespace vantrel::webrtc
