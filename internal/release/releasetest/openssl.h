// Release keys and signatures made by the openssl program, an Ed25519 signer independent of
// ours, for tests and benches.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/release/release.h"

namespace vantrel::release::releasetest {

struct OpensslKey {
  std::string pem;  // the private key, PKCS #8 PEM as `openssl genpkey` writes it
  PublicKey pub;
};

// A new key in dir/name.pem.
base::Result<OpensslKey> MakeKey(const std::string& dir, const std::string& name = "release");

// The raw signature `openssl pkeyutl -sign -rawin` makes over the signed bytes of manifest
// (kSignedPrefix, then manifest as given). dir holds the scratch files.
base::Result<std::string> SignRaw(const OpensslKey& key, std::string_view manifest,
                                  const std::string& dir);

// A Signature's JSON text with the key's id and SignRaw's signature.
base::Result<std::string> Sign(const OpensslKey& key, std::string_view manifest,
                               const std::string& dir);

}  // namespace vantrel::release::releasetest
