#include <string>

#include "internal/localfs/localfs.h"

namespace vantrel::localfs {

std::string Numbered(std::string_view name, int n) {
  if (n == 1) return std::string(name);
  const std::string tag = " (" + std::to_string(n) + ")";
  const size_t slash = name.find_last_of('/');
  const size_t elem = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < elem || dot == elem) {
    return std::string(name) + tag;
  }
  return std::string(name.substr(0, dot)) + tag + std::string(name.substr(dot));
}

}  // namespace vantrel::localfs
