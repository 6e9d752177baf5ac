// The adapter's identity: a GUID derived from its name, so that the same name always names the
// same adapter.
#include <openssl/evp.h>

#include <string_view>

#include "base/format.h"
#include "internal/daemon/tun/tun.h"

namespace vantrel::tun {

std::array<uint8_t, 16> AdapterGUID(const std::string& name) {
  // 45 bytes and a line feed, then the name's UTF-8 bytes.
  constexpr std::string_view kLabel = "vantrel deterministic wintun adapter GUID v1\n";
  const std::string in = std::string(kLabel) + name;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha256(), nullptr);
  std::array<uint8_t, 16> g;
  std::copy(digest, digest + 16, g.begin());
  return g;
}

std::string GUIDString(const std::array<uint8_t, 16>& g) {
  const uint32_t d1 = uint32_t{g[0]} | uint32_t{g[1]} << 8 | uint32_t{g[2]} << 16 |
                      uint32_t{g[3]} << 24;
  const unsigned d2 = g[4] | g[5] << 8;
  const unsigned d3 = g[6] | g[7] << 8;
  std::string s = base::Sprintf("{%08X-%04X-%04X-", d1, d2, d3);
  for (int i = 8; i < 16; i++) {
    if (i == 10) s += '-';
    s += base::Sprintf("%02X", g[i]);
  }
  return s + "}";
}

}  // namespace vantrel::tun
