// The server's cryptography: slow password hashes, TURN credentials in coturn's shared-secret
// scheme, the check of a device's signed hello, and the signing of release manifests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;

namespace vantrel::controlserver {

using base::Error;
using base::Result;

// PBKDF2-HMAC-SHA256 iterations for new password hashes when none is configured.
inline constexpr int kDefaultPasswordCost = 600000;

// "pbkdf2-sha256$<iterations>$<salt>$<hash>" with a fresh 16-byte salt (Base64 without padding).
std::string HashPassword(std::string_view password, int iterations);
// Checks a password against a stored hash in constant time; false for an empty or unreadable
// hash.
bool CheckPassword(std::string_view password, std::string_view stored);
// Whether CheckPassword can read stored (and so runs a derivation for it).
bool ReadablePasswordHash(std::string_view stored);
// Derivations this process has run so far, for hashes and checks alike.
int64_t PasswordDerivations();
// The most derivations that have run at once since the last call.
int TakeMostDerivationsAtOnce();

// A TURN credential of coturn's REST scheme: the user name is the expiry time in Unix seconds, a
// colon and the user; the password is the Base64 HMAC-SHA1 of the user name under the secret.
struct TurnCredential {
  std::string username;
  std::string password;
};
TurnCredential MintTurnCredential(std::string_view secret, std::string_view user,
                                  int64_t expires_unix);

// Checks that `cert_der` is the certificate whose fingerprint the directory holds, and that
// `proof` is its key's ECDSA P-256 signature (DER) over the SHA-256 of `message`.
Error CheckHelloProof(std::string_view registered_fingerprint, std::string_view cert_der,
                      std::string_view proof, std::string_view message);

// An Ed25519 key that signs release manifests.
class ReleaseSigner {
 public:
  ~ReleaseSigner();
  // Reads a PEM private key (PKCS #8, as `openssl genpkey -algorithm ed25519` writes it).
  static Result<std::unique_ptr<ReleaseSigner>> Load(const std::string& pem_file);
  // 64 hex digits of the raw public key, as programs carry it built in.
  std::string PublicKeyHex() const;
  // The first 8 bytes of the SHA-256 of the raw public key, in lower-case hex.
  std::string KeyID() const;
  // The signature record over "vantrel-release-manifest-v1\n" followed by the manifest bytes:
  // {"key": key id, "sig": standard padded Base64 of the 64-byte signature}.
  Result<std::string> SignManifest(std::string_view manifest) const;

 private:
  explicit ReleaseSigner(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_;
};

}  // namespace vantrel::controlserver
