// New folders, renames and deletes on Linux.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/localfs/localfs.h"
#include "internal/localfs/machine.h"

namespace vantrel::localfs {
namespace fp = base::filepath;
using detail::HasNul;

namespace {

bool BadName(std::string_view name) {
  return name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..";
}

// lstat (follow false) or stat of path; the errno on failure, EINVAL for a NUL in it.
int StatPath(const std::string& path, struct stat* st, bool follow) {
  if (HasNul(path)) return EINVAL;
  const int rc = follow ? stat(path.c_str(), st) : lstat(path.c_str(), st);
  return rc == 0 ? 0 : errno;
}

// Whether the folder holds an entry of exactly this name (bytes compared, case counts).
bool HasEntry(const std::string& dir, const std::string& name) {
  base::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  base::Result<std::vector<detail::DirEntry>> entries = detail::ReadDirFd(fd.get());
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(),
                     [&](const detail::DirEntry& e) { return e.name == name; });
}

}  // namespace

base::Result<MkdirAnswer> Mkdir(const std::string& place, const std::string& name) {
  const std::string trimmed(base::text::TrimSpace(name));
  if (trimmed.empty()) return base::Fail(base::Errorf("만들 폴더 이름이 없다"));
  if (BadName(trimmed)) return base::Fail(base::Errorf("폴더 이름에 쓸 수 없습니다: %s", trimmed));
  struct stat st {};
  if (const int err = StatPath(place, &st, true)) {
    return base::Fail(base::Errorf("자리를 못 열었다: %w", base::NewPathError("stat", place, err)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(kErrNotADir);
  const std::string path = fp::Join({place, trimmed});
  const int err = HasNul(path) ? EINVAL : (mkdir(path.c_str(), 0755) == 0 ? 0 : errno);
  if (err) {
    return base::Fail(
        base::Errorf("%s 를 못 만들었습니다: %w", trimmed, base::NewPathError("mkdir", path, err)));
  }
  return MkdirAnswer{.name = fp::Base(path), .path = path};
}

base::Result<RenameAnswer> Rename(const std::string& path, const std::string& name) {
  const std::string trimmed(base::text::TrimSpace(name));
  if (trimmed.empty()) return base::Fail(base::Errorf("새 이름이 없다"));
  if (BadName(trimmed)) return base::Fail(base::Errorf("이름에 쓸 수 없습니다: %s", trimmed));
  const std::string old_path = fp::Clean(path);
  struct stat old_st {};
  if (const int err = StatPath(old_path, &old_st, false)) {
    return base::Fail(
        base::Errorf("바꿀 것을 못 찾았다: %w", base::NewPathError("lstat", old_path, err)));
  }
  const std::string new_path = fp::Join({fp::Dir(old_path), trimmed});
  const RenameAnswer answer{.name = trimmed, .path = new_path};
  if (new_path == old_path) return answer;
  auto fail = [&](int err) {
    return base::Fail(base::Errorf("%s 로 못 바꿨습니다: %w", trimmed,
                                   base::NewPathError("rename", old_path + " " + new_path, err)));
  };
  auto taken = [&] { return base::Fail(base::Errorf("%s 이(가) 이미 있습니다", trimmed)); };
  if (HasNul(new_path)) return fail(EINVAL);

  struct stat new_st {};
  if (StatPath(new_path, &new_st, false) == 0) {
    if (new_st.st_dev != old_st.st_dev || new_st.st_ino != old_st.st_ino) return taken();
    // The same file under the new name: on a file system that ignores case that is the entry
    // itself; otherwise it is a hard link, and its name is as taken as any other. A folder or a
    // file with one link has only the one entry.
    const bool one_entry = S_ISDIR(new_st.st_mode) || new_st.st_nlink == 1;
    if (!one_entry && HasEntry(fp::Dir(new_path), trimmed)) return taken();
    if (rename(old_path.c_str(), new_path.c_str()) != 0) return fail(errno);
    return answer;
  }
  // Never replace: a name taken since the check above fails here.
  if (renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) == 0) {
    return answer;
  }
  if (errno == EEXIST) return taken();
  if (errno != EINVAL) return fail(errno);
  // A file system that cannot refuse to replace: the check above has to do.
  if (rename(old_path.c_str(), new_path.c_str()) != 0) return fail(errno);
  return answer;
}

base::Result<DeleteAnswer> Delete(const std::vector<std::string>& paths, bool permanent) {
  std::vector<std::string> todo;
  for (const std::string& p : paths) {
    if (base::text::TrimSpace(p).empty()) continue;
    std::string clean = fp::Clean(p);
    struct stat st {};
    if (const int err = StatPath(clean, &st, false)) {
      return base::Fail(base::Errorf("%s 를 못 찾았다: %w", fp::Base(clean),
                                     base::NewPathError("lstat", clean, err)));
    }
    todo.push_back(std::move(clean));
  }
  if (todo.empty()) return base::Fail(kErrNothingToDelete);
  const auto n = static_cast<int64_t>(todo.size());
  if (!permanent) {
    if (base::Error err = MoveToTrash(todo)) return base::Fail(err);
    return DeleteAnswer{.n = n, .trash = true};
  }
  for (size_t i = 0; i < todo.size(); ++i) {
    if (base::Error err = detail::RemoveAll(todo[i])) {
      if (i > 0) return base::Fail(base::Errorf("%d 개까지 지웠습니다 — %w", i, err));
      return base::Fail(base::Errorf("%s 를 못 지웠습니다: %w", fp::Base(todo[i]), err));
    }
  }
  return DeleteAnswer{.n = n, .trash = false};
}

}  // namespace vantrel::localfs
