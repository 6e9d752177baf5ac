#include "base/net/aead_provider.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace vantrel::base::net {
namespace {

// The record layer's three AEAD suites find their provider's functions by the legacy cipher
// objects it names them with, and a context made from them encrypts. (That they seal as the EVP
// layer does is checked where the record layer takes them, and by the DTLS suite tests.)
TEST(AeadProvider, FindsTheRecordLayersSuites) {
  for (const EVP_CIPHER* cipher :
       {EVP_aes_128_gcm(), EVP_aes_256_gcm(), EVP_chacha20_poly1305()}) {
    SCOPED_TRACE(EVP_CIPHER_get0_name(cipher));
    std::optional<AeadFunctions> fn = FindAeadFunctions(cipher);
    ASSERT_TRUE(fn.has_value());
    void* ctx = fn->newctx(fn->provctx);
    ASSERT_NE(ctx, nullptr);
    const unsigned char key[32] = {1}, nonce[12] = {2}, plain[20] = {3};
    unsigned char out[20];
    size_t outl = 0;
    const size_t key_len = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
    EXPECT_EQ(fn->einit(ctx, key, key_len, nonce, sizeof nonce, nullptr), 1);
    EXPECT_EQ(fn->update(ctx, out, &outl, sizeof out, plain, sizeof plain), 1);
    EXPECT_EQ(outl, sizeof plain);
    fn->freectx(ctx);
  }
}

}  // namespace
}  // namespace vantrel::base::net
