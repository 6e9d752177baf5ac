#include "internal/daemon/proxy/env.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vantrel::proxy {

uint64_t EnvBytes(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr) return def;
  const char* end = v + std::strlen(v);
  uint64_t n = 0;
  const auto [stop, ec] = std::from_chars(v, end, n);
  if (v == end || ec != std::errc() || stop != end || n == 0) return def;
  return n;
}

}  // namespace vantrel::proxy
