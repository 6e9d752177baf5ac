#include "cmd/daemon/updatewindow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"
#include "base/filepath.h"
#include "base/flag/flag.h"
#include "base/format.h"
#include "base/proc/proc.h"
#include "base/syscall_error.h"
#include "cmd/daemon/clientcmds.h"
#include "cmd/daemon/commands.h"
#include "internal/config/config.h"

namespace vantrel::daemoncmd {

namespace {

base::Result<std::string> ownPath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(base::Errorf("readlink /proc/self/exe: %w", base::Errno(errno)));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool ownFolder(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string windowCopyParent() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && ownFolder(runtime)) return runtime;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

base::Error copyFile(const std::string& from, const std::string& to) {
  base::Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.valid()) return base::Errorf("open %s: %w", from, base::Errno(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (out < 0) return base::Errorf("create %s: %w", to, base::Errno(errno));
  base::Error err;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(src.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Errorf("read %s: %w", from, base::Errno(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && !err;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = base::Errorf("write %s: %w", to, base::Errno(errno));
      done += w > 0 ? w : 0;
    }
    if (err) break;
  }
  if (err) {
    ::close(out);
    ::unlink(to.c_str());
    return err;
  }
  if (::close(out) != 0) return base::Errorf("close %s: %w", to, base::Errno(errno));
  return {};
}

base::Result<std::string> windowProgram() {
  base::Result<std::string> self = ownPath();
  if (!self) return base::Fail(self.error());
  return base::filepath::Join({base::filepath::Dir(*self), config::BinaryName("update-window")});
}

base::Error relaunchOutsideInstallFolder(const std::string& program,
                                         const std::vector<std::string>& args) {
  // A folder of its own (0700), never a fixed name in a folder others may write.
  std::string folder =
      base::filepath::Join({windowCopyParent(), std::string(kWindowCopyName) + "-XXXXXX"});
  if (::mkdtemp(folder.data()) == nullptr) {
    return base::Errorf("copying the window out of the install folder: mkdtemp %s: %w", folder,
                        base::Errno(errno));
  }
  const std::string copy = base::filepath::Join({folder, std::string(kWindowCopyName)});
  if (base::Error err = copyFile(program, copy)) {
    ::rmdir(folder.c_str());
    return base::Errorf("copying the window out of the install folder: %w", err);
  }
  std::vector<std::string> argv = {copy, "--copied"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The copy's complaints go where this process's would.
  base::proc::DetachedOptions o;
  o.stdout_fd = STDOUT_FILENO;
  o.stderr_fd = STDERR_FILENO;
  base::Result<base::proc::Detached> child = base::proc::SpawnDetached(argv, o);
  if (!child) {
    ::unlink(copy.c_str());
    ::rmdir(folder.c_str());
    return child.error();
  }
  return {};
}

base::Error runUpdateWindow(const base::Context&, const std::vector<std::string>& args) {
  flag::FlagSet fs("update-window", flag::ErrorHandling::kContinueOnError);
  fs.SetOutput([](std::string_view t) { stdio().err(t); });
  defineWindowFlags(fs);
  if (base::Error err = fs.Parse(args)) return err;
  base::Result<std::string> program = windowProgram();
  if (!program) return program.error();
  return relaunchOutsideInstallFolder(*program, args);
}

}  // namespace vantrel::daemoncmd
