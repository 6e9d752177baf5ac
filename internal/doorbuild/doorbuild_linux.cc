#include <sys/stat.h>

#include "base/format.h"
#include "internal/doorbuild/doorbuild.h"

namespace vantrel::doorbuild {

std::string StampOf(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || stat(path.c_str(), &st) != 0) return "";
  const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return base::Sprintf("%d-%d", static_cast<int64_t>(st.st_size), ns);
}

const std::string& Stamp() {
  // /proc/self/exe follows the running file even when its name was moved or replaced since.
  // Never destroyed: a connection's task may still ask while the process exits.
  static const auto* stamp = new std::string(StampOf("/proc/self/exe"));
  return *stamp;
}

}  // namespace vantrel::doorbuild
