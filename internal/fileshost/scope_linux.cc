// The access check and the confined opener on Linux: real paths by realpath(3), opens beneath a
// root by openat2(2) with RESOLVE_BENEATH and no links at all.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/file.h"
#include "base/filepath.h"
#include "base/syscall_error.h"
#include "internal/fileshost/scope.h"

namespace vantrel::fileshost {
namespace fp = base::filepath;

namespace {

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// realpath(3) of an absolute path, "" when some part of it cannot be resolved.
std::string Resolved(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  if (r == nullptr) return "";
  std::string out(r);
  free(r);
  return out;
}

int OpenAt2(int dir_fd, const std::string& path, int flags, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  return static_cast<int>(syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how));
}

}  // namespace

std::string Real(std::string_view path) {
  std::string p;
  if (fp::IsAbs(path)) {
    p = fp::Clean(path);
  } else {
    base::Result<std::string> abs = fp::Abs(path);
    p = abs ? *abs : fp::Clean(path);
  }
  // A NUL would cut the path short for the system: such a path is judged as written (and fails
  // wherever it is used).
  if (HasNul(p) || !fp::IsAbs(p)) return p;
  std::string rest;
  for (;;) {
    std::string r = Resolved(p);
    if (!r.empty()) return rest.empty() ? r : fp::Join({r, rest});
    std::string parent = fp::Dir(p);
    if (parent == p) return rest.empty() ? p : fp::Join({p, rest});
    rest = rest.empty() ? fp::Base(p) : fp::Join({fp::Base(p), rest});
    p = std::move(parent);
  }
}

bool Under(std::string_view path, std::string_view root) {
  if (root.empty()) return false;
  if (path == root) return true;
  // One trailing slash of the root is dropped, so that "/" admits every absolute path.
  if (root.back() == '/') root.remove_suffix(1);
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

Access::Access(const std::vector<std::string>& private_dirs) {
  for (const std::string& p : private_dirs) {
    if (!p.empty()) private_.push_back(Real(p));
  }
}

std::string RealEntry(std::string_view path) {
  std::string p = fp::IsAbs(path) ? fp::Clean(path) : Real(path);
  if (HasNul(p) || !fp::IsAbs(p) || p == "/") return p;
  return fp::Join({Real(fp::Dir(p)), fp::Base(p)});
}

bool PassesReserved(std::string_view path) {
  for (;;) {
    const size_t slash = path.find('/');
    if (Reserved(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

Grant Access::Check(const FilesPreamble* scope, const std::string& path, bool write) const {
  // A write acts on the entry itself (a link is deleted, renamed or replaced, never written
  // through), so the entry's own place is judged; a read follows it to what it reads.
  const std::string real = path.empty() ? "" : write ? RealEntry(path) : Real(path);
  // The upload spool, part files and write checks are never offered, however they are named.
  if (!path.empty() && (PassesReserved(fp::Clean(path)) || PassesReserved(real))) {
    return Grant{kErrPrivate, ""};
  }
  if (!private_.empty() && !path.empty()) {
    for (const std::string& p : private_) {
      // A write to a folder that holds a private one would delete or move it along.
      if (Under(real, p) || (write && Under(p, real))) return Grant{kErrPrivate, ""};
    }
  }
  if (scope == nullptr) return {};
  if (path.empty() || !fp::IsAbs(path)) return Grant{kErrOutside, ""};
  bool read_only = false;
  for (const FilesRoot& root : scope->roots) {
    if (!fp::IsAbs(root.path)) continue;
    std::string top = Real(root.path);
    if (!Under(real, top)) continue;
    if (!write) return Grant{{}, std::move(top)};
    if (root.ro) {
      read_only = true;
      continue;
    }
    // The root itself cannot be written, renamed or deleted through its own grant.
    if (real == top) continue;
    return Grant{{}, std::move(top)};
  }
  return Grant{read_only ? kErrReadOnly : kErrOutside, ""};
}

std::vector<std::string> Access::InScope(const FilesPreamble* scope,
                                         const std::vector<std::string>& paths) const {
  std::vector<std::string> kept;
  for (const std::string& p : paths) {
    if (!Refuse(scope, p, false)) kept.push_back(p);
  }
  return kept;
}

localfs::Opener OpenerFor(const FilesPreamble* scope, std::vector<std::string> roots) {
  if (scope == nullptr) return {};
  return [roots = std::move(roots)](const std::string& path, int flags) -> base::Result<base::Fd> {
    if (!fp::IsAbs(path) || HasNul(path)) return base::Fail(kErrOutside);
    const std::string real = Real(path);
    for (const std::string& root : roots) {
      if (!Under(real, root)) continue;
      // The root as it was resolved, and then nothing but plain folders beneath it: a link
      // anywhere on the way (swapped in since the check) fails the open.
      constexpr uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      base::Fd top(OpenAt2(AT_FDCWD, root, O_PATH | O_DIRECTORY, kNoLinks));
      if (!top.valid()) return base::Fail(base::Errno(errno));
      const std::string rel =
          real == root ? "." : real.substr(root.back() == '/' ? root.size() : root.size() + 1);
      base::Fd fd(OpenAt2(top.get(), rel, flags, RESOLVE_BENEATH | kNoLinks));
      if (!fd.valid()) return base::Fail(base::Errno(errno));
      return fd;
    }
    return base::Fail(kErrOutside);
  };
}

localfs::Places ScopedPlaces(localfs::Places places, const FilesPreamble& scope) {
  places.home = scope.roots.empty() ? "" : scope.roots.front().path;
  places.folders.clear();
  for (const FilesRoot& root : scope.roots) {
    localfs::Place p;
    p.name = fp::Base(root.path);
    if (p.name.empty() || p.name == "." || p.name == "/") p.name = root.path;
    p.path = root.path;
    places.folders.push_back(std::move(p));
  }
  places.mounts = std::vector<localfs::Place>{};
  return places;
}

}  // namespace vantrel::fileshost
