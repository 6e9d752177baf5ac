// A folder of the fuzz run's own under the system's temp folder, made on first use and left for
// the system to clear: targets that read files back write their inputs there.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::fuzz {

inline std::string MakeScratchDir(std::string_view name) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

}  // namespace vantrel::fuzz
