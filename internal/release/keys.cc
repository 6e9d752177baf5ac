#include "internal/release/keys.h"

#include <algorithm>

#include "base/text.h"

#ifndef VANTREL_RELEASE_KEY
#error "VANTREL_RELEASE_KEY (64 hex digits) is set by the build"
#endif

namespace vantrel::release {

const std::vector<std::string_view> releaseKeys = {VANTREL_RELEASE_KEY};

std::vector<PublicKey> trusted(const std::vector<std::string_view>& list) {
  std::vector<PublicKey> out;
  for (std::string_view hex : list) {
    base::Result<std::string> raw = base::text::HexDecode(hex);
    if (!raw || raw->size() != PublicKey().size()) continue;
    PublicKey key;
    std::copy(raw->begin(), raw->end(), key.begin());
    out.push_back(key);
  }
  return out;
}

const std::vector<PublicKey>& builtInKeys() {
  // Never destroyed: an update check on its task may still read them while the process exits.
  static const auto* keys = new std::vector<PublicKey>(trusted(releaseKeys));
  return *keys;
}

}  // namespace vantrel::release
