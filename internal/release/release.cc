#include "internal/release/release.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/release/keys.h"

namespace vantrel::release {

namespace json = base::json;

namespace {

constexpr size_t kSignatureBytes = 64;

// Pure Ed25519 (no context, no pre-hash) of msg under key.
bool ed25519Verify(const PublicKey& key, std::string_view msg, std::string_view sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool ok =
      pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  // A failed check leaves reasons on this thread's OpenSSL error queue; the signaling reader
  // that calls this also runs a TLS connection, which must not read them as its own.
  ERR_clear_error();
  return ok;
}

base::Error getFile(const json::OrderedJson& doc, File* f) {
  if (base::Error err = json::Get(doc, "name", &f->name)) return err;
  if (base::Error err = json::Get(doc, "platform", &f->platform)) return err;
  if (base::Error err = json::Get(doc, "arch", &f->arch)) return err;
  if (base::Error err = json::Get(doc, "flavor", &f->flavor)) return err;
  if (base::Error err = json::Get(doc, "kind", &f->kind)) return err;
  if (base::Error err = json::Get(doc, "size", &f->size)) return err;
  return json::Get(doc, "sha256", &f->sha256);
}

base::Result<Manifest> decodeManifest(std::string_view text) {
  base::Result<json::OrderedJson> doc = json::ParseRecord(text, "release.Manifest");
  if (!doc) return base::Fail(doc.error());
  Manifest m;
  if (base::Error err = json::Get(*doc, "version", &m.version)) return base::Fail(err);
  const json::OrderedJson* files = json::Member(*doc, "files");
  if (files == nullptr || files->is_null()) return m;
  if (!files->is_array()) {
    return base::Fail(base::MakeError<json::UnmarshalTypeError>(json::KindName(*files),
                                                                "[]release.File", "files"));
  }
  for (const json::OrderedJson& entry : *files) {
    File f;
    if (!entry.is_null()) {
      if (!entry.is_object()) {
        return base::Fail(base::MakeError<json::UnmarshalTypeError>(json::KindName(entry),
                                                                    "release.File", "files"));
      }
      if (base::Error err = getFile(entry, &f)) return base::Fail(err);
    }
    m.files.push_back(std::move(f));
  }
  return m;
}

// A version's dotted parts as decimal digit strings without leading zeros ("" for zero), so
// that parts of any length compare by value; none when the text is not a version.
std::optional<std::vector<std::string_view>> core(std::string_view v) {
  v = base::text::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (size_t cut = v.find_first_of("+- ("); cut != std::string_view::npos) v = v.substr(0, cut);
  if (v.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  while (true) {
    const size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    if (part.empty() ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    part.remove_prefix(std::min(part.find_first_not_of('0'), part.size()));
    parts.push_back(part);
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

// Compares two parts from core by value: negative, zero or positive.
int comparePart(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::optional<File> Manifest::Find(std::string_view platform, std::string_view arch,
                                   std::string_view flavor) const {
  const File* any = nullptr;
  for (const File& f : files) {
    if (f.platform != platform || f.arch != arch) continue;
    if (f.flavor == flavor) return f;
    if (f.flavor.empty() && any == nullptr) any = &f;
  }
  if (any != nullptr) return *any;
  return std::nullopt;
}

base::Result<std::string> Encode(const Signature& s) {
  json::Writer w;
  w.BeginObject().String("key", s.key).String("sig", s.sig).EndObject();
  return w.Finish();
}

base::Result<std::string> Encode(const Manifest& m) {
  json::Writer w;
  w.BeginObject().String("version", m.version).Key("files").BeginArray();
  for (const File& f : m.files) {
    w.BeginObject()
        .String("name", f.name)
        .String("platform", f.platform)
        .String("arch", f.arch)
        .OmitEmptyString("flavor", f.flavor)
        .String("kind", f.kind)
        .Int("size", f.size)
        .String("sha256", f.sha256)
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Finish();
}

base::Result<Signature> DecodeSignature(std::string_view text) {
  base::Result<json::OrderedJson> doc = json::ParseRecord(text, "release.Signature");
  if (!doc) return base::Fail(doc.error());
  Signature s;
  if (base::Error err = json::Get(*doc, "key", &s.key)) return base::Fail(err);
  if (base::Error err = json::Get(*doc, "sig", &s.sig)) return base::Fail(err);
  return s;
}

std::string KeyID(const PublicKey& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
  return base::text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

base::Result<Manifest> VerifyWith(const std::vector<PublicKey>& keys, std::string_view manifest,
                                  std::string_view sig) {
  base::Result<Signature> s = DecodeSignature(sig);
  if (!s) {
    return base::Fail(base::Errorf("%w: unreadable signature: %v", ErrBadSignature, s.error()));
  }
  base::Result<std::string> raw = base::text::Base64Decode(s->sig);
  if (!raw || raw->size() != kSignatureBytes) {
    return base::Fail(base::Errorf("%w: malformed signature", ErrBadSignature));
  }
  std::string signed_bytes;
  signed_bytes.reserve(kSignedPrefix.size() + manifest.size());
  signed_bytes.append(kSignedPrefix).append(manifest);
  const bool verified = std::any_of(keys.begin(), keys.end(), [&](const PublicKey& key) {
    return KeyID(key) == s->key && ed25519Verify(key, signed_bytes, *raw);
  });
  if (!verified) return base::Fail(base::Errorf("%w (key %q)", ErrBadSignature, s->key));

  base::Result<Manifest> m = decodeManifest(manifest);
  if (!m) return base::Fail(base::Errorf("release: signed manifest does not parse: %w", m.error()));
  if (m->version.empty()) {
    return base::Fail(base::NewError("release: signed manifest has no version"));
  }
  return m;
}

base::Result<Manifest> Verify(std::string_view manifest, std::string_view sig) {
  // keysForTesting is a weak symbol: null unless a test linked the library that defines it.
  if (&keysForTesting != nullptr) {
    if (std::shared_ptr<const std::vector<PublicKey>> keys = keysForTesting()) {
      return VerifyWith(*keys, manifest, sig);
    }
  }
  return VerifyWith(builtInKeys(), manifest, sig);
}

base::Error CheckFile(const File& want, base::Reader& r) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Errorf("release: reading %s: %w", want.name,
                        base::NewError("SHA-256 is not available"));
  }
  std::vector<uint8_t> buf(64 * 1024);
  int64_t read = 0;
  while (true) {
    base::Result<size_t> n = r.Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::kEOF)) break;
      return base::Errorf("release: reading %s: %w", want.name, n.error());
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
    read += static_cast<int64_t>(*n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  const std::string got =
      base::text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  if (read == want.size && equalFoldASCII(got, want.sha256)) return {};
  return base::Errorf("%w: %s is %d bytes sha256 %s, want %d bytes %s", ErrBadFile, want.name, read,
                      got, want.size, want.sha256);
}

bool Newer(std::string_view have, std::string_view offered) {
  const auto h = core(have);
  const auto o = core(offered);
  if (!h || !o) return false;
  for (size_t i = 0; i < std::max(h->size(), o->size()); ++i) {
    const std::string_view a = i < h->size() ? (*h)[i] : std::string_view();
    const std::string_view b = i < o->size() ? (*o)[i] : std::string_view();
    if (int c = comparePart(a, b); c != 0) return c < 0;
  }
  return false;
}

}  // namespace vantrel::release
