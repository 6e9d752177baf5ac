// Tuning values of the stream layer, read from the process environment once, when first used.
#pragma once

#include <cstdint>

namespace vantrel::proxy {

// The variable's value when it is a decimal number that fits 64 bits unsigned and is not 0; the
// default in every other case (unset, empty, not a number, negative, too large, 0).
uint64_t EnvBytes(const char* name, uint64_t def);

}  // namespace vantrel::proxy
