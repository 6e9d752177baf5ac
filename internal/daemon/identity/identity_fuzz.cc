// Feeds outside bytes to the readers of the identity files (PEM blocks, the certificate, the
// SEC 1 key and whether they belong together), to signature checks and to fingerprint texts.
// An input is "certificate file text NUL key file text"; a seed holds a real pair.
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/daemon/identity/identity.h"
#include "internal/verify/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string cert(in.substr(0, nul));
  std::string key(nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1));
  auto id = identity::Parse(cert, key);
  if (id) {
    if (id->fingerprint != identity::Fingerprint(id->certificate)) std::abort();
    // A loaded key belongs to its certificate: what it signs verifies.
    auto sig = id->private_key->Sign("fuzz");
    if (!sig || identity::VerifySignature(id->certificate, "fuzz", *sig)) std::abort();
  }
  (void)identity::VerifySignature(in, "message", in);
  base::Error e = verify::FingerprintMatches(in, cert);
  (void)e;
  return 0;
}
