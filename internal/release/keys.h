// The release-signing keys built into the program.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/release/release.h"

namespace vantrel::release {

// The trusted public keys as 64 hex digits each, set when the program is built.
extern const std::vector<std::string_view> releaseKeys;

// Decodes a key list in order; an entry that is not hex of exactly 32 bytes is skipped.
std::vector<PublicKey> trusted(const std::vector<std::string_view>& list);

// trusted(releaseKeys), decoded once and never changed afterwards.
const std::vector<PublicKey>& builtInKeys();

// Defined only by the test library releasetest, so it is absent (a null weak symbol) from every
// program we ship: there, nothing can add, replace or remove a key that Verify trusts. Hidden, so
// the reference is settled when the program is linked and no library loaded later (LD_PRELOAD, a
// plug-in) can supply it. In a test it gives the keys a test asked Verify to trust instead, or
// null for the built-in ones.
[[gnu::weak, gnu::visibility("hidden")]] std::shared_ptr<const std::vector<PublicKey>>
keysForTesting();

}  // namespace vantrel::release
