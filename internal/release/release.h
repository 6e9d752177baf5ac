// The trust anchor of self-update: a release notice's manifest is taken only when an Ed25519
// signature by a key built into the program covers its exact bytes. Also picks the file meant for
// this machine, checks a downloaded file against its manifest entry and compares version texts.
// Every function here is pure: no network, no disk, and the built-in key list never changes once
// the program runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace vantrel::release {

VANTREL_SENTINEL(ErrBadSignature, "release: the manifest is not signed by a trusted key");
VANTREL_SENTINEL(ErrBadFile, "release: the downloaded file is not the one the manifest names");

// The text in front of the manifest bytes in what the release key signs, followed by a line feed.
inline constexpr std::string_view kSignedPrefix = "vantrel-release-manifest-v1\n";

// A raw Ed25519 public key.
using PublicKey = std::array<uint8_t, 32>;

// The signature record a notice carries as JSON text.
struct Signature {
  std::string key;  // KeyID of the signing key
  std::string sig;  // the 64-byte signature, padded standard Base64

  friend bool operator==(const Signature&, const Signature&) = default;
};

// One file of a release.
struct File {
  std::string name;      // a bare file name on the download server
  std::string platform;  // "linux" for this build
  std::string arch;      // "amd64"
  std::string flavor;    // empty: suits any flavor
  std::string kind;      // "exe": a setup program
  int64_t size = 0;
  std::string sha256;  // hex, either case

  friend bool operator==(const File&, const File&) = default;
};

struct Manifest {
  std::string version;
  std::vector<File> files;

  // The file for platform and arch: the first whose flavor is `flavor`, else the first without
  // a flavor.
  std::optional<File> Find(std::string_view platform, std::string_view arch,
                           std::string_view flavor) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// JSON texts of the records, members in the order above; a File's flavor is left out when empty.
// The decoders ignore members they do not know.
base::Result<std::string> Encode(const Signature& s);
base::Result<std::string> Encode(const Manifest& m);
base::Result<Signature> DecodeSignature(std::string_view text);

// The first 8 bytes of the SHA-256 of the key, in lower-case hex.
std::string KeyID(const PublicKey& key);

// Checks `sig` (a Signature's JSON text) over kSignedPrefix and `manifest` exactly as given,
// with the first of `keys` whose KeyID is the signature's key, then parses the manifest. Every
// signature failure wraps ErrBadSignature; a signed manifest that does not parse or has no
// version does not.
base::Result<Manifest> VerifyWith(const std::vector<PublicKey>& keys, std::string_view manifest,
                                  std::string_view sig);
// VerifyWith over the keys built into this program.
base::Result<Manifest> Verify(std::string_view manifest, std::string_view sig);

// Reads r to its end through SHA-256 (never holding more than one buffer of it) and compares
// the length and digest with the entry; a mismatch wraps ErrBadFile.
base::Error CheckFile(const File& want, base::Reader& r);

// True when `offered` is a later version than `have`. Versions are dotted decimal numbers of any
// length, with an optional leading "v" and anything from the first "+", "-", space or "(" on
// ignored; a text that is not such a version is never newer nor beaten.
bool Newer(std::string_view have, std::string_view offered);

}  // namespace vantrel::release
