// Fuzzes the record layer's own AEADs against OpenSSL's: the first byte picks the suite
// (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305), then come the key, the nonce, a byte giving the
// length of the additional data, the additional data and the message. Sealing the message must
// give OpenSSL's bytes; opening the message as a sealed one (ciphertext and tag), and OpenSSL's
// sealing of it with one bit flipped where the input says, must be accepted or refused as
// OpenSSL accepts or refuses them, with the same plaintext. Where the processor runs neither AEAD
// the input is ignored.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "base/net/aes_gcm.h"
#include "base/net/chacha20_poly1305.h"

using namespace vantrel::base::net;

namespace {

// Takes n bytes from the front of in, zeros where it runs out.
std::vector<uint8_t> Take(std::span<const uint8_t>& in, size_t n) {
  std::vector<uint8_t> out(n, 0);
  const size_t have = std::min(n, in.size());
  if (have > 0) std::memcpy(out.data(), in.data(), have);
  in = in.subspan(have);
  return out;
}

bool Evp(bool seal, const EVP_CIPHER* cipher, const std::vector<uint8_t>& key,
         const std::vector<uint8_t>& nonce, const std::vector<uint8_t>& aad,
         std::span<const uint8_t> in, const uint8_t* tag_in, std::vector<uint8_t>& out,
         uint8_t tag_out[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  out.assign(in.size() + 1, 0);
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nonce.data(), seal ? 1 : 0) == 1 &&
            (aad.empty() ||
             EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (in.empty() ||
             EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1) &&
            (seal || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                         const_cast<uint8_t*>(tag_in)) == 1) &&
            EVP_CipherFinal_ex(ctx, out.data() + in.size(), &n) == 1 &&
            (!seal || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag_out) == 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(in.size());
  return ok;
}

// init keys the AEAD (for ChaCha20-Poly1305, one kernel of it).
template <typename Aead, typename Init>
void Compare(const EVP_CIPHER* cipher, size_t key_len, std::span<const uint8_t> in, Init init) {
  const std::vector<uint8_t> key = Take(in, key_len), nonce = Take(in, 12);
  const size_t aad_len = Take(in, 1)[0] % 48;
  const std::vector<uint8_t> aad = Take(in, aad_len);
  const std::vector<uint8_t> flip = Take(in, 2);
  Aead aead;
  if (!init(aead, key)) std::abort();

  std::vector<uint8_t> want, got(in.size());
  uint8_t want_tag[16], got_tag[16];
  if (!Evp(true, cipher, key, nonce, aad, in, nullptr, want, want_tag)) std::abort();
  aead.Seal(nonce.data(), aad, in.data(), in.size(), got.data(), got_tag);
  if (got != want || std::memcmp(got_tag, want_tag, 16) != 0) std::abort();

  auto same_open = [&](std::span<const uint8_t> sealed) {
    if (sealed.size() < 16) return;
    const size_t n = sealed.size() - 16;
    std::vector<uint8_t> evp_plain, our_plain(n);
    uint8_t unused[16];
    const bool evp_ok =
        Evp(false, cipher, key, nonce, aad, sealed.first(n), sealed.data() + n, evp_plain, unused);
    const bool our_ok =
        aead.Open(nonce.data(), aad, sealed.data(), n, our_plain.data(), sealed.data() + n);
    if (evp_ok != our_ok || (our_ok && our_plain != evp_plain)) std::abort();
  };
  same_open(in);
  std::vector<uint8_t> sealed = want;
  sealed.insert(sealed.end(), want_tag, want_tag + 16);
  same_open(sealed);
  const size_t bit = (size_t{flip[0]} << 8 | flip[1]) % (sealed.size() * 8);
  sealed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
  same_open(sealed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const auto aes = [](AesGcm& a, std::span<const uint8_t> key) { return a.Init(key); };
  switch (data[0] % 3) {
    case 0:
      if (AesGcm::Available()) Compare<AesGcm>(EVP_aes_128_gcm(), 16, in, aes);
      break;
    case 1:
      if (AesGcm::Available()) Compare<AesGcm>(EVP_aes_256_gcm(), 32, in, aes);
      break;
    default:
      // Every kernel this processor runs, not only the one the record layer takes.
      for (ChaCha20Poly1305::Kernel k :
           {ChaCha20Poly1305::Kernel::kIfma, ChaCha20Poly1305::Kernel::kAvx2}) {
        if (!ChaCha20Poly1305::Runs(k)) continue;
        Compare<ChaCha20Poly1305>(
            EVP_chacha20_poly1305(), 32, in,
            [k](ChaCha20Poly1305& a, std::span<const uint8_t> key) { return a.Init(key, k); });
      }
      break;
  }
  return 0;
}
