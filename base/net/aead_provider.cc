#include "base/net/aead_provider.h"

#include <openssl/core_names.h>
#include <openssl/provider.h>
#include <strings.h>

#include <cstring>

namespace vantrel::base::net {

namespace {

bool NameListHas(const char* list, const char* name) {
  const size_t n = std::strlen(name);
  for (const char* p = list; p != nullptr && *p != '\0';) {
    const char* end = std::strchr(p, ':');
    const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len == n && strncasecmp(p, name, n) == 0) return true;
    p = end ? end + 1 : nullptr;
  }
  return false;
}

}  // namespace

std::optional<AeadFunctions> FindAeadFunctions(const EVP_CIPHER* cipher) {
  EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, EVP_CIPHER_get0_name(cipher), nullptr);
  if (fetched == nullptr) return std::nullopt;
  AeadFunctions fn;
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(fetched);
  const char* name = EVP_CIPHER_get0_name(fetched);
  int no_cache = 0;
  const OSSL_ALGORITHM* algs =
      prov ? OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_cache) : nullptr;
  for (const OSSL_ALGORITHM* a = algs; a != nullptr && a->algorithm_names != nullptr; ++a) {
    if (!NameListHas(a->algorithm_names, name)) continue;
    fn.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; ++d) {
      switch (d->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX: fn.newctx = OSSL_FUNC_cipher_newctx(d); break;
        case OSSL_FUNC_CIPHER_FREECTX: fn.freectx = OSSL_FUNC_cipher_freectx(d); break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT: fn.einit = OSSL_FUNC_cipher_encrypt_init(d); break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT: fn.dinit = OSSL_FUNC_cipher_decrypt_init(d); break;
        case OSSL_FUNC_CIPHER_UPDATE: fn.update = OSSL_FUNC_cipher_update(d); break;
        case OSSL_FUNC_CIPHER_FINAL: fn.final = OSSL_FUNC_cipher_final(d); break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
          fn.get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(d);
          break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
          fn.set_ctx_params = OSSL_FUNC_cipher_set_ctx_params(d);
          break;
        default: break;
      }
    }
    break;
  }
  if (algs != nullptr) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  // A table the provider may withdraw is not kept. A kept one keeps the fetched cipher, and so
  // its provider, for the life of the process.
  if (no_cache != 0 || !fn.complete()) {
    EVP_CIPHER_free(fetched);
    return std::nullopt;
  }
  return fn;
}

}  // namespace vantrel::base::net
