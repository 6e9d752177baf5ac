#include "installer/machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "base/format.h"
#include "base/proc/proc.h"
#include "base/syscall_error.h"
#include "base/text.h"

namespace vantrel::installer {

namespace {

// The names of an absolute path, "." and empty names dropped.
std::vector<std::string> names(std::string_view path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view n = path.substr(at, end - at);
    if (!n.empty() && n != ".") out.emplace_back(n);
    at = end + 1;
  }
  return out;
}

base::Error pathError(const char* what, const std::string& path, int code) {
  if (code == ELOOP || code == ENOTDIR) {
    return base::Errorf("%s %s: a symbolic link or a file is in the way; refusing to go through it",
                        what, path);
  }
  return base::Errorf("%s %s: %w", what, path, base::Errno(code));
}

}  // namespace

namespace {

base::Result<base::Fd> walk(const std::string& path, bool create, mode_t mode,
                            std::optional<Owner> owner) {
  if (path.empty() || path[0] != '/') {
    return base::Fail(base::Errorf("%s is not an absolute path", path));
  }
  if (path.find("/../") != std::string::npos || path.ends_with("/..")) {
    return base::Fail(base::Errorf("%s goes up a folder; refusing it", path));
  }
  base::Fd dir(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::Fail(pathError("open", "/", errno));
  const std::vector<std::string> parts = names(path);
  std::string so_far;
  for (size_t i = 0; i < parts.size(); ++i) {
    so_far += "/" + parts[i];
    const bool last = i + 1 == parts.size();
    if (create && mkdirat(dir.get(), parts[i].c_str(), last ? mode : 0755) == 0) {
      // The umask may have taken bits away.
      base::Fd made(
          openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made.valid()) (void)fchmod(made.get(), last ? mode : 0755);
    } else if (create && errno != EEXIST) {
      return base::Fail(pathError("create", so_far, errno));
    }
    base::Fd next(
        openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return base::Fail(pathError("open", so_far, errno));
    dir = std::move(next);
  }
  if (owner) {
    if (fchown(dir.get(), owner->uid, owner->gid) != 0) {
      return base::Fail(
          base::Errorf("give %s to %d:%d: %w", path, owner->uid, owner->gid, base::Errno(errno)));
    }
    if (fchmod(dir.get(), owner->mode) != 0) {
      return base::Fail(base::Errorf("set the mode of %s: %w", path, base::Errno(errno)));
    }
  }
  return dir;
}

}  // namespace

base::Result<base::Fd> OpenFolder(const std::string& path, mode_t mode,
                                  std::optional<Owner> owner) {
  return walk(path, true, mode, owner);
}

base::Result<base::Fd> OpenExistingFolder(const std::string& path) {
  return walk(path, false, 0, std::nullopt);
}

namespace {

bool writeAll(int fd, std::string_view data) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes a new file beside `name` with what `fill` puts into it; its name.
base::Result<std::string> stageAt(int dir, const std::string& name, Owner owner,
                                  const std::function<bool(int fd)>& fill) {
  unsigned char random[8];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    return base::Fail(base::Errorf("pick a temporary name for %s: %w", name, base::Errno(errno)));
  }
  std::string temp = "." + name + ".new-";
  for (unsigned char c : random) temp += base::Sprintf("%02x", c);
  base::Fd fd(
      openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(base::Errorf("create %s: %w", name, base::Errno(errno)));
  auto fail = [&](const char* what) {
    base::Error err = base::Errorf("%s %s: %w", what, name, base::Errno(errno));
    (void)unlinkat(dir, temp.c_str(), 0);
    return base::Fail(err);
  };
  if (!fill(fd.get())) return fail("write");
  if (fchown(fd.get(), owner.uid, owner.gid) != 0) return fail("give away");
  if (fchmod(fd.get(), owner.mode) != 0) return fail("set the mode of");
  if (fsync(fd.get()) != 0) return fail("flush");
  return temp;
}

base::Error replaceAt(int dir, const std::string& name, Owner owner,
                      const std::function<bool(int fd)>& fill) {
  base::Result<std::string> temp = stageAt(dir, name, owner, fill);
  if (!temp) return temp.error();
  return CommitAt(dir, *temp, name);
}

bool copyAll(int src, int fd) {
  if (lseek(src, 0, SEEK_SET) < 0) return false;
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = read(src, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
  }
}

}  // namespace

base::Result<base::Fd> OpenUserFolder(const std::string& path) {
  base::Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(pathError("open", path, errno));
  return fd;
}

base::Error WriteFileAt(int dir, const std::string& name, std::string_view data, Owner owner) {
  return replaceAt(dir, name, owner, [&](int fd) { return writeAll(fd, data); });
}

base::Error CopyFileAt(int dir, const std::string& name, int src, Owner owner) {
  return replaceAt(dir, name, owner, [&](int fd) { return copyAll(src, fd); });
}

base::Result<std::string> StageCopyAt(int dir, const std::string& name, int src, Owner owner) {
  return stageAt(dir, name, owner, [&](int fd) { return copyAll(src, fd); });
}

base::Error CommitAt(int dir, const std::string& staged, const std::string& name) {
  if (renameat(dir, staged.c_str(), dir, name.c_str()) != 0) {
    base::Error err = base::Errorf("put %s in place: %w", name, base::Errno(errno));
    (void)unlinkat(dir, staged.c_str(), 0);
    return err;
  }
  return {};
}

base::Result<base::Fd> OpenPlainAt(int dir, const std::string& name, std::optional<uid_t> uid) {
  base::Fd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::NewPathError("open", name, errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return base::Fail(base::NewPathError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("open %s: %w", name, base::kErrNotRegularFile));
  }
  if (uid && st.st_uid != *uid) {
    return base::Fail(base::Errorf("%s belongs to user %d, not to %d", name, st.st_uid, *uid));
  }
  return fd;
}

base::Result<std::string> ReadPlainAt(int dir, const std::string& name, size_t limit,
                                      std::optional<uid_t> uid) {
  base::Result<base::Fd> fd = OpenPlainAt(dir, name, uid);
  if (!fd) return base::Fail(fd.error());
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::NewPathError("read", name, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit)
      return base::Fail(base::Errorf("read %s: %w", name, base::kErrFileTooLarge));
  }
  return out;
}

base::Result<Owner> OwnerOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return base::Fail(base::Errno(errno));
  return Owner{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

// --- Accounts ---------------------------------------------------------------------------------

namespace {

// The fields of a colon-separated line.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t end = line.find(':', at);
    out.emplace_back(line.substr(at, end == std::string_view::npos ? line.npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

std::optional<uid_t> number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return static_cast<uid_t>(v);
}

// The lines of a password or group file, each as its fields; none when it cannot be read.
std::vector<std::vector<std::string>> records(const std::string& path) {
  std::vector<std::vector<std::string>> out;
  base::Result<std::string> text = base::ReadFile(path, 8 << 20);
  if (!text) return out;
  for (std::string_view rest = *text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    out.push_back(fields(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return out;
}

template <typename Match>
std::optional<Account> userFromFile(const std::string& root, Match match) {
  for (const std::vector<std::string>& f : records(root + "/etc/passwd")) {
    if (f.size() < 7) continue;
    const std::optional<uid_t> uid = number(f[2]), gid = number(f[3]);
    if (!uid || !gid) continue;
    Account a{f[0], *uid, static_cast<gid_t>(*gid), f[5]};
    if (match(a)) return a;
  }
  return std::nullopt;
}

std::optional<Account> fromPasswd(const struct passwd* pw) {
  if (pw == nullptr) return std::nullopt;
  return Account{pw->pw_name, pw->pw_uid, pw->pw_gid, pw->pw_dir};
}

}  // namespace

std::optional<Account> UserByName(const std::string& root, const std::string& name) {
  if (!root.empty()) return userFromFile(root, [&](const Account& a) { return a.name == name; });
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0) return std::nullopt;
  return fromPasswd(found);
}

std::optional<Account> UserById(const std::string& root, uid_t uid) {
  if (!root.empty()) return userFromFile(root, [&](const Account& a) { return a.uid == uid; });
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0) return std::nullopt;
  return fromPasswd(found);
}

std::optional<Group> GroupByName(const std::string& root, const std::string& name) {
  if (root.empty()) {
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buf(65536);
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return std::nullopt;
    }
    Group g{found->gr_gid, {}};
    for (char** m = found->gr_mem; *m != nullptr; ++m) g.members.emplace_back(*m);
    return g;
  }
  for (const std::vector<std::string>& f : records(root + "/etc/group")) {
    if (f.size() < 4 || f[0] != name) continue;
    const std::optional<uid_t> gid = number(f[2]);
    if (!gid) continue;
    Group g{static_cast<gid_t>(*gid), {}};
    for (std::string_view m = f[3]; !m.empty();) {
      const size_t comma = m.find(',');
      if (comma != 0) g.members.emplace_back(m.substr(0, comma));
      m = comma == std::string_view::npos ? std::string_view() : m.substr(comma + 1);
    }
    return g;
  }
  return std::nullopt;
}

// --- The environment file -------------------------------------------------------------------

Merged MergeShareHome(std::string_view text, std::string_view home, std::string_view share) {
  const std::string key = std::string(kShareKey) + "=";
  Merged m;
  bool seen = false;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    at = end;
    // Keys are taken as the daemon's reader takes them: blanks around the key do not count.
    const std::string_view trimmed = base::text::TrimSpace(line);
    const size_t eq = trimmed.find('=');
    if (trimmed.empty() || trimmed[0] == '#' || eq == std::string_view::npos ||
        base::text::TrimSpace(trimmed.substr(0, eq)) != kShareKey) {
      m.text += line;
      continue;
    }
    seen = true;
    std::string_view value = base::text::TrimSpace(trimmed.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string_view clean_home = home;
    while (clean_home.size() > 1 && clean_home.back() == '/') clean_home.remove_suffix(1);
    while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
    if (value == clean_home) {
      m.text += key + std::string(share) + "\n";
      m.outcome = Merged::kMoved;
    } else {
      m.text += line;
      m.outcome = Merged::kChosen;
    }
  }
  if (!seen) {
    if (!m.text.empty() && m.text.back() != '\n') m.text += "\n";
    m.text += "\n# Added by the installer: the folder this machine offers.\n";
    m.text += key + std::string(share) + "\n";
    m.outcome = Merged::kAdded;
  }
  return m;
}

// --- The download folder -------------------------------------------------------------------

std::optional<std::string> DownloadDir(std::string_view user_dirs, std::string_view home) {
  std::optional<std::string> out;
  for (size_t at = 0; at < user_dirs.size();) {
    size_t end = user_dirs.find('\n', at);
    if (end == std::string_view::npos) end = user_dirs.size();
    const std::string_view line = base::text::TrimSpace(user_dirs.substr(at, end - at));
    at = end + 1;
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
      out = "";
      continue;
    }
    value = value.substr(1, value.size() - 2);
    // A control byte (a NUL above all) would cut the path short or break the environment file
    // line it is written into: such a folder is one we do not take.
    if (std::any_of(value.begin(), value.end(),
                    [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; })) {
      out = "";
      continue;
    }
    if (value.starts_with("$HOME/") || value == "$HOME") {
      std::string rest(value.substr(5));
      if (rest.find('$') != std::string::npos || rest.find('\\') != std::string::npos) {
        out = "";
      } else {
        out = std::string(home) + rest;
      }
    } else if (value.starts_with("/") && value.find('$') == std::string_view::npos &&
               value.find('\\') == std::string_view::npos) {
      out = std::string(value);
    } else {
      out = "";
    }
  }
  return out;
}

// --- Our processes --------------------------------------------------------------------------

std::vector<pid_t> ProcessesOf(const std::string& folder, const std::string& name) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  const std::string want = folder + "/" + name;
  const pid_t self = getpid();
  while (dirent* e = readdir(proc)) {
    const std::optional<uid_t> pid = number(e->d_name);
    if (!pid || static_cast<pid_t>(*pid) == self) continue;
    char target[4096];
    const std::string link = std::string("/proc/") + e->d_name + "/exe";
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view exe(target, static_cast<size_t>(n));
    // A program whose file was replaced since it started runs on as "<path> (deleted)".
    if (exe.ends_with(" (deleted)")) exe.remove_suffix(10);
    if (exe == want) out.push_back(static_cast<pid_t>(*pid));
  }
  closedir(proc);
  return out;
}

Ended EndProcesses(const std::vector<pid_t>& pids) {
  Ended out;
  std::vector<base::Fd> fds;
  for (pid_t pid : pids) {
    base::Fd fd(base::proc::OpenPidfd(pid));
    if (!fd.valid()) continue;  // gone already
    if (base::proc::SignalPidfd(fd.get(), SIGKILL) != 0) {
      if (errno != ESRCH) out.err = base::Errorf("pid %d: %w", pid, base::Errno(errno));
      continue;
    }
    ++out.count;
    fds.push_back(std::move(fd));
  }
  // A pidfd turns readable once its process has ended; a child of someone else is never ours to
  // reap, so this is the one way to see it go.
  for (base::Fd& fd : fds) {
    pollfd p{fd.get(), POLLIN, 0};
    while (poll(&p, 1, 15000) < 0 && errno == EINTR) {
    }
  }
  return out;
}

}  // namespace vantrel::installer
