#include "internal/gui/single.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/filepath.h"

namespace vantrel::gui {

Single takeSingle(const std::string& dir) {
  if (dir.empty()) return {[] {}, true};
  (void)base::MkdirAll(dir, 0700);
  const std::string path = base::filepath::Join({dir, std::string(kLockName)});
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {[] {}, true};
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    return {[] {}, !held};
  }
  return {[fd] { close(fd); }, true};
}

}  // namespace vantrel::gui
