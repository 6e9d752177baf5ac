// Release notices as the signaling reader hands them to the daemon: the notice parser, the
// signature check and, through notices signed here, the manifest parser and the judgement.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "internal/config/config.h"
#include "internal/daemon/app/offer.h"
#include "internal/protocol/protocol.h"

namespace {

using namespace vantrel;

// A key made for this run: inputs reach the manifest parser only through a valid signature.
struct Key {
  EVP_PKEY* pkey = nullptr;
  release::PublicKey pub{};
  Key() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    size_t len = pub.size();
    if (pkey == nullptr || EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) != 1) abort();
  }
  std::string Sign(std::string_view manifest) const {
    std::string msg(release::kSignedPrefix);
    msg.append(manifest);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) != 1 ||
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size()) != 1) {
      abort();
    }
    EVP_MD_CTX_free(ctx);
    return *release::Encode(release::Signature{
        release::KeyID(pub),
        base::text::Base64Encode(std::string_view(reinterpret_cast<char*>(sig), len))});
  }
};

const Key& key() {
  static const Key* k = new Key();
  return *k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const app::VerifyRelease verify = [](std::string_view m, std::string_view s) {
    return release::VerifyWith({key().pub}, m, s);
  };
  switch (data[0] % 3) {
    case 0:  // a notice as it arrives
      (void)app::judgeRelease(rest, config::kVersion, config::kOS, config::kArch, verify);
      break;
    case 1: {  // a manifest, signed here
      const std::string notice =
          *protocol::EncodeReleaseNotice({std::string(rest), key().Sign(rest)});
      app::ReleaseJudgement j =
          app::judgeRelease(notice, config::kVersion, config::kOS, config::kArch, verify);
      if (j.offer && (!j.manifest || j.offer->version != j.manifest->version)) abort();
      // A manifest that was taken reads back the same once written out and signed again.
      if (auto m = release::VerifyWith({key().pub}, rest, key().Sign(rest))) {
        const std::string again = *release::Encode(*m);
        auto back = release::VerifyWith({key().pub}, again, key().Sign(again));
        if (!back || !(*back == *m)) abort();
        (void)m->Find(config::kOS, config::kArch, "");
      }
      break;
    }
    default: {  // a manifest and a signature record of the input's own
      const size_t cut = rest.find('\0');
      auto m = release::VerifyWith({key().pub}, rest.substr(0, cut),
                                   cut == std::string_view::npos ? "" : rest.substr(cut + 1));
      // Nothing the input wrote can carry our key's signature.
      if (m) abort();
      break;
    }
  }
  return 0;
}
