// The device's long-lived identity: a P-256 key and a self-signed certificate over it, kept as
// two PEM files in the state directory. Its fingerprint is what the directory lists for the
// device; the same pair is the device's DTLS certificate and proves the device in "hello".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of every includer
struct x509_st;      // OpenSSL's X509

namespace vantrel::identity {

inline constexpr std::string_view kCertFile = "device-cert.pem";
inline constexpr std::string_view kKeyFile = "device-key.pem";
inline constexpr unsigned dirMode = 0700;
inline constexpr unsigned keyFileMode = 0600;

// An ECDSA P-256 private key. Immutable once made, so any thread may sign with it.
class PrivateKey {
 public:
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  // Takes ownership of an EC key.
  static std::shared_ptr<const PrivateKey> Adopt(evp_pkey_st* key);

  // ECDSA over SHA-256 of message, in ASN.1 DER form.
  base::Result<std::string> Sign(std::string_view message) const;
  // The key in SEC 1 form (DER).
  base::Result<std::string> MarshalSEC1() const;
  // For the TLS and DTLS layers, which hand it to OpenSSL; owned by this object.
  evp_pkey_st* get() const { return key_; }

 private:
  explicit PrivateKey(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_;
};

struct Identity {
  std::string certificate;  // DER
  std::shared_ptr<const PrivateKey> private_key;
  std::string fingerprint;  // Fingerprint(certificate)
  // The certificate as loading or making it parsed it, for the connections that present it
  // (parsing costs OpenSSL 3 a good half millisecond); only read once made. Null in an identity
  // built by hand.
  std::shared_ptr<x509_st> parsed;
};

// Loads the identity from dir; when either file is missing, makes a new one and writes both.
// Any other failure to load is returned as it is, and nothing is written.
base::Result<Identity> LoadOrCreate(const std::string& dir);
// Whether the identity in dir loads.
bool Exists(const std::string& dir);

// The SHA-256 of the DER bytes as 32 upper-case hex pairs joined by ':' (95 characters).
std::string Fingerprint(std::string_view der);

// Checks an ECDSA (SHA-256, DER) signature over message against the public key of a DER
// certificate: what the control server does with a "hello" proof.
base::Error VerifySignature(std::string_view cert_der, std::string_view message,
                            std::string_view signature);

// The identity in the two files' texts: what load does once it has read them.
base::Result<Identity> Parse(const std::string& cert_pem, const std::string& key_pem);

// Exposed for tests.
base::Result<Identity> load(const std::string& dir);
base::Result<Identity> create(const std::string& dir);

}  // namespace vantrel::identity
