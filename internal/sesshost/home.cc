#include "internal/sesshost/home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/proc/proc.h"

namespace vantrel::sesshost {

base::Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return base::Fail(base::Errorf("$HOME is not defined"));
}

base::Result<std::string> FindClaude() {
  base::Result<std::string> home = HomeDir();
  if (!home) return base::Fail(home.error());
  if (base::Result<std::string> path = base::proc::LookPath("claude")) return *path;
  const std::string local = base::filepath::Join({*home, ".local", "bin", "claude"});
  struct stat st {};
  if (stat(local.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return local;
  return base::Fail(base::Errorf(
      "sess.open: claude was not found on this device (not on PATH, not in ~/.local/bin)"));
}

}  // namespace vantrel::sesshost
