// Feeds outside bytes to the readers of the identity files (PEM blocks, the certificate, the
// SEC 1 key and whether they belong together), to signature checks and to fingerprint texts.
// An input is "certificate file text NUL key file text"; the seed is a real pair made at start.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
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

namespace {

std::vector<std::string> Seeds() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/identity-fuzz-XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  std::vector<std::string> seeds;
  if (vantrel::identity::LoadOrCreate(dir)) {
    auto cert = vantrel::base::ReadFile(dir + "/device-cert.pem");
    auto key = vantrel::base::ReadFile(dir + "/device-key.pem");
    if (cert && key) {
      seeds.push_back(*cert + std::string(1, '\0') + *key);
      seeds.push_back(vantrel::identity::Fingerprint(*cert));
    }
  }
  std::filesystem::remove_all(dir);
  seeds.push_back("sha-256 AB:CD");
  return seeds;
}

}  // namespace

const std::vector<std::string> kFuzzSeeds = Seeds();

#include "tests/fuzz/driver.h"
