#include "internal/gui/single.h"

#include <unistd.h>

#include "base/file.h"
#include "base/filepath.h"

namespace vantrel::gui {

Single takeSingle(const std::string& dir) {
  if (dir.empty()) return {[] {}, true};
  (void)base::MkdirAll(dir, 0700);
  const base::FileLock lock =
      base::TryLockFile(base::filepath::Join({dir, std::string(kLockName)}));
  if (lock.fd < 0) return {[] {}, !lock.held};
  return {[fd = lock.fd] { close(fd); }, true};
}

}  // namespace vantrel::gui
