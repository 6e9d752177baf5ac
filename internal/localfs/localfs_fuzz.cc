// Fuzzes the readers of outside text in the package: a mount table, a user-dirs file, and the
// listing and places records another device sends. A record that decodes must come back the
// same after writing and reading it again; a parsed mount point is always absolute.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/localfs/localfs.h"
#include "internal/localfs/machine.h"

using namespace vantrel::localfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const detail::Mount& m : detail::ParseMountInfo(text)) {
    if (m.point.empty() || m.point[0] != '/') std::abort();
  }
  for (const Place& p : detail::StandardFolders("/nonexistent-home", text)) {
    if (p.path.empty() || p.name.empty()) std::abort();
  }
  if (auto l = DecodeListing(text)) {
    auto again = DecodeListing(ToJson(*l));
    if (!again || !(*again == *l)) std::abort();
  }
  if (auto p = DecodePlaces(text)) {
    auto again = DecodePlaces(ToJson(*p));
    if (!again || !(*again == *p)) std::abort();
  }
  return 0;
}
