// An AEAD cipher's functions in the OpenSSL provider that implements it, for calling without
// the EVP layer. The layer's share of a DTLS record is a seventh of a 1200-byte record's cost and
// more of a short one's: it asks the provider for the IV length on every nonce, among other
// look-ups (bench/dtls/record_cipher_bench.cc).
#pragma once

#include <openssl/core_dispatch.h>
#include <openssl/evp.h>

#include <optional>

namespace vantrel::base::net {

struct AeadFunctions {
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_ctx_params = nullptr;

  bool complete() const {
    return newctx && freectx && einit && dinit && update && final && get_ctx_params &&
           set_ctx_params;
  }
};

// The functions of the provider that implements cipher (a legacy EVP_aes_256_gcm() and the like,
// or a fetched one), or nothing where the provider offers no table to keep. A kept table keeps a
// fetch of the cipher, and so its provider, for the life of the process.
std::optional<AeadFunctions> FindAeadFunctions(const EVP_CIPHER* cipher);

}  // namespace vantrel::base::net
