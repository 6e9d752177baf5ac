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

// Whether the open folder holds an entry of exactly this name (bytes compared, case counts).
bool HasEntry(int dir_fd, const std::string& name) {
  base::Fd fd(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  base::Result<std::vector<detail::DirEntry>> entries = detail::ReadDirFd(fd.get());
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(),
                     [&](const detail::DirEntry& e) { return e.name == name; });
}

// The folder holding path, opened for *at calls (searching it is all they need), and path's
// last element; errors as lstat of path would give them.
struct Parent {
  base::Fd fd;
  std::string name;
};
base::Result<Parent> OpenParent(const Opener& open, const std::string& path, const char* op) {
  base::Result<base::Fd> fd = detail::OpenWith(open, fp::Dir(path), O_PATH | O_DIRECTORY, op, path);
  if (!fd) return base::Fail(fd.error());
  return Parent{std::move(*fd), fp::Base(path)};
}

// The details of an open folder's entry, links not followed; the errno on failure.
int StatAt(const Parent& p, struct stat* st) {
  return fstatat(p.fd.get(), p.name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace

base::Result<MkdirAnswer> Mkdir(const std::string& place, const std::string& name,
                                const Opener& open) {
  const std::string trimmed(base::text::TrimSpace(name));
  if (trimmed.empty()) return base::Fail(base::Errorf("만들 폴더 이름이 없다"));
  if (BadName(trimmed)) return base::Fail(base::Errorf("폴더 이름에 쓸 수 없습니다: %s", trimmed));
  base::Result<base::Fd> fd = detail::OpenWith(open, place, O_PATH, "stat", place);
  if (!fd) return base::Fail(base::Errorf("자리를 못 열었다: %w", fd.error()));
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) {
    return base::Fail(
        base::Errorf("자리를 못 열었다: %w", base::NewPathError("stat", place, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(kErrNotADir);
  const std::string path = fp::Join({place, trimmed});
  const int err =
      HasNul(path) ? EINVAL : (mkdirat(fd->get(), trimmed.c_str(), 0755) == 0 ? 0 : errno);
  if (err) {
    return base::Fail(
        base::Errorf("%s 를 못 만들었습니다: %w", trimmed, base::NewPathError("mkdir", path, err)));
  }
  return MkdirAnswer{.name = fp::Base(path), .path = path};
}

base::Result<RenameAnswer> Rename(const std::string& path, const std::string& name,
                                  const Opener& open) {
  const std::string trimmed(base::text::TrimSpace(name));
  if (trimmed.empty()) return base::Fail(base::Errorf("새 이름이 없다"));
  if (BadName(trimmed)) return base::Fail(base::Errorf("이름에 쓸 수 없습니다: %s", trimmed));
  const std::string old_path = fp::Clean(path);
  auto not_found = [](base::Error err) {
    return base::Fail(base::Errorf("바꿀 것을 못 찾았다: %w", err));
  };
  base::Result<Parent> dir = OpenParent(open, old_path, "lstat");
  if (!dir) return not_found(dir.error());
  struct stat old_st {};
  if (const int err = StatAt(*dir, &old_st)) {
    return not_found(base::NewPathError("lstat", old_path, err));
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

  const int at = dir->fd.get();
  const char* from = dir->name.c_str();
  struct stat new_st {};
  if (fstatat(at, trimmed.c_str(), &new_st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (new_st.st_dev != old_st.st_dev || new_st.st_ino != old_st.st_ino) return taken();
    // The same file under the new name: on a file system that ignores case that is the entry
    // itself; otherwise it is a hard link, and its name is as taken as any other. A folder or a
    // file with one link has only the one entry.
    const bool one_entry = S_ISDIR(new_st.st_mode) || new_st.st_nlink == 1;
    if (!one_entry && HasEntry(at, trimmed)) return taken();
    if (renameat(at, from, at, trimmed.c_str()) != 0) return fail(errno);
    return answer;
  }
  // Never replace: a name taken since the check above fails here.
  if (renameat2(at, from, at, trimmed.c_str(), RENAME_NOREPLACE) == 0) return answer;
  if (errno == EEXIST) return taken();
  if (errno != EINVAL) return fail(errno);
  // A file system that cannot refuse to replace: the check above has to do.
  if (renameat(at, from, at, trimmed.c_str()) != 0) return fail(errno);
  return answer;
}

base::Result<DeleteAnswer> Delete(const std::vector<std::string>& paths, bool permanent,
                                  const Opener& open) {
  std::vector<std::string> todo;
  for (const std::string& p : paths) {
    if (base::text::TrimSpace(p).empty()) continue;
    std::string clean = fp::Clean(p);
    auto not_found = [&](base::Error err) {
      return base::Fail(base::Errorf("%s 를 못 찾았다: %w", fp::Base(clean), err));
    };
    base::Result<Parent> dir = OpenParent(open, clean, "lstat");
    if (!dir) return not_found(dir.error());
    struct stat st {};
    if (const int err = StatAt(*dir, &st)) {
      return not_found(base::NewPathError("lstat", clean, err));
    }
    todo.push_back(std::move(clean));
  }
  if (todo.empty()) return base::Fail(kErrNothingToDelete);
  const auto n = static_cast<int64_t>(todo.size());
  if (!permanent) {
    if (base::Error err =
            detail::MoveToTrashWith(detail::DefaultTrash(), detail::Machine{}, todo, open)) {
      return base::Fail(err);
    }
    return DeleteAnswer{.n = n, .trash = true};
  }
  for (size_t i = 0; i < todo.size(); ++i) {
    base::Error err;
    // The folder is opened again for the removal itself, through the same opener.
    if (base::Result<Parent> dir = OpenParent(open, todo[i], "open")) {
      err = detail::RemoveAllAt(dir->fd.get(), dir->name, todo[i]);
    } else if (base::ErrnoOf(dir.error()) != ENOENT) {
      err = dir.error();
    }
    if (err) {
      if (i > 0) return base::Fail(base::Errorf("%d 개까지 지웠습니다 — %w", i, err));
      return base::Fail(base::Errorf("%s 를 못 지웠습니다: %w", fp::Base(todo[i]), err));
    }
  }
  return DeleteAnswer{.n = n, .trash = false};
}

}  // namespace vantrel::localfs
