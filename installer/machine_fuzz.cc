// The two texts the installer reads as root that others may have written: the desktop
// account's user-dirs.dirs (the account's own file) and the environment file it merges the share
// folder into. Whatever the bytes, the download folder is absent, empty (named with something we
// do not expand) or an absolute path, one from "$HOME" below the home folder; and the merge keeps
// a chosen folder's file byte for byte and appends to a file that names none.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "installer/machine.h"

namespace installer = vantrel::installer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string home = "/home/a";

  if (auto dir = installer::DownloadDir(text, home); dir && !dir->empty()) {
    if ((*dir)[0] != '/') std::abort();
    if (dir->find('\0') != std::string::npos || dir->find('\n') != std::string::npos) std::abort();
  }

  const installer::Merged m = installer::MergeShareHome(text, home, "/home/a/Downloads");
  switch (m.outcome) {
    case installer::Merged::kChosen:
      if (m.text != text) std::abort();
      break;
    case installer::Merged::kAdded:
      if (m.text.compare(0, text.size(), text) != 0) std::abort();
      if (m.text.find("/home/a/Downloads", text.size()) == std::string::npos) std::abort();
      break;
    case installer::Merged::kMoved:
      if (m.text.find("/home/a/Downloads") == std::string::npos) std::abort();
      break;
  }
  return 0;
}
