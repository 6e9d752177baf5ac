// OpenSSL frees its shared state from an atexit handler unless told otherwise. Our tasks are
// detached threads: one may still be inside a TLS call or a hash, or just ending, while the
// process exits. Freeing under a running thread is a use after free, and a thread that ends after
// that cleanup never releases its per-thread state (the key its destructor hangs on is gone, so
// the leak checker reports the error queue it kept). The exit cleanup is turned off before
// anything else can touch OpenSSL; what it would have freed lives as long as the process does.
#include <openssl/crypto.h>

extern "C" {

// Referenced from the link options of the base library, so that this file is always linked.
extern const int vantrel_openssl_keep_until_exit = 1;
}

namespace {

// Priority 101 runs before every ordinary static constructor, which might use OpenSSL.
__attribute__((constructor(101))) void KeepOpenSslUntilExit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
