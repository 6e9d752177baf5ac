// vantrel-update-window: the update progress window, a program of its own so that the desktop
// toolkit stays out of vantrel. `vantrel update-window` starts it from a copy in a folder of its
// own with --copied; the copy takes its file and folder away once it runs, and shows the window
// until it closes. Exits 0 once the window has closed, 1 when it could not be shown, 2 on a flag
// error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/flag/flag.h"
#include "cmd/daemon/updatewindow.h"
#include "internal/config/config.h"
#include "internal/updatewin/update_window.h"

namespace vantrel::daemoncmd {
namespace {

// The kernel keeps a running program's file, so the copy removes itself at once and no update
// leaves one behind. Only a copy of the name the command gives, in a folder of the name it
// makes and of this user's own, is removed: the program installed beside vantrel never is.
void removeOwnCopy() {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) return;
  self.resize(static_cast<size_t>(n));
  if (base::filepath::Base(self) != kWindowCopyName) return;
  const std::string dir = base::filepath::Dir(self);
  if (!base::filepath::Base(dir).starts_with(std::string(kWindowCopyName) + "-")) return;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  (void)::unlink(self.c_str());
  (void)::rmdir(dir.c_str());
}

int run(const std::vector<std::string>& args) {
  const std::string prefix = config::LogPrefix("update-window");
  flag::FlagSet fs(config::BinaryName("update-window"), flag::ErrorHandling::kContinueOnError);
  const windowFlags f = defineWindowFlags(fs);
  bool* copied = fs.Bool("copied", false, "this is the copy outside the install folder");
  if (base::Error err = fs.Parse(args)) return base::Is(err, flag::ErrHelp) ? 0 : 2;
  if (*copied) removeOwnCopy();
  updatewin::Options o;
  o.From = *f.from;
  o.To = *f.to;
  o.words = updatewin::WordsFor(*f.lang, *f.to, *f.keeps);
  o.StepsPath = *f.steps;
  // The single-instance locks of the tray icon and the app window, in the per-user folder.
  if (base::Result<std::string> dir = config::UserDir("")) {
    o.TrayLock = base::filepath::Join({*dir, "tray.lock"});
    o.GuiLock = base::filepath::Join({*dir, "gui.lock"});
  }
  o.Korean = *f.lang == "ko";
  if (base::Error err = updatewin::Run(std::move(o))) {
    std::fprintf(stderr, "%s%s\n", prefix.c_str(), err.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace vantrel::daemoncmd

int main(int argc, char** argv) {
  return vantrel::daemoncmd::run(std::vector<std::string>(argv + 1, argv + argc));
}
