// The trash as the desktops share it (the freedesktop.org trash layout): a trash folder holds
// files/ with what was trashed and info/ with one NAME.trashinfo per entry, saying where it came
// from and when. Things on the home folder's mount go to the home trash; things on another
// mount go to that volume's own trash under its top folder: .Trash/$uid when the volume has a
// sticky, non-link .Trash, else .Trash-$uid, which must be ours and no link.
//
// An entry is only ever renamed into the trash, never copied, so it lands whole or stays where
// it was. Its info file is made exclusively first, so no two entries share a name.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <memory>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/localfs/localfs.h"
#include "internal/localfs/machine.h"

namespace vantrel::localfs::detail {
namespace fp = base::filepath;

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

TrashSetup DefaultTrash() {
  TrashSetup t;
  t.uid = geteuid();
  std::string data_home;
  if (const char* d = getenv("XDG_DATA_HOME"); d != nullptr && fp::IsAbs(d)) {
    data_home = d;
  } else if (const char* h = getenv("HOME"); h != nullptr && *h != 0) {
    data_home = fp::Join({h, ".local/share"});
  }
  if (!data_home.empty()) t.home_trash = fp::Join({data_home, "Trash"});
  return t;
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The mount id of what path names (following a final link or not), 0 when the kernel gives none.
uint64_t MountIdAt(int dir_fd, const char* path, bool follow) {
  struct statx stx {};
  const int flags = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (*path == 0 ? AT_EMPTY_PATH : 0);
  if (statx(dir_fd, path, flags, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID)) {
    return 0;
  }
  return stx.stx_mnt_id;
}

// One trash folder, opened: files/ and info/ are held open so that nothing swapped in on the
// way can redirect what is written.
struct Trash {
  base::Fd files;
  base::Fd info;
  std::string top;  // the volume's top folder; empty for the home trash (absolute paths)
};

// Opens (making it 0700 when missing) the folder `name` in dir_fd; it must be a real folder,
// not a link, and, when check_owner, owned by uid.
base::Result<base::Fd> OpenOwnDir(int dir_fd, const std::string& shown, const char* name, uid_t uid,
                                  bool check_owner) {
  if (mkdirat(dir_fd, name, 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::NewPathError("mkdir", fp::Join({shown, name}), errno));
  }
  base::Fd fd(openat(dir_fd, name, kDirFlags));
  if (!fd.valid()) return base::Fail(base::NewPathError("open", fp::Join({shown, name}), errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0)
    return base::Fail(base::NewPathError("open", fp::Join({shown, name}), errno));
  if (check_owner && st.st_uid != uid) {
    return base::Fail(base::Errorf("%s is not this user's own", fp::Join({shown, name})));
  }
  return fd;
}

base::Result<Trash> OpenTrashAt(int trash_fd, const std::string& shown, uid_t uid,
                                uint64_t mount_id, std::string top) {
  // The trash must be on the same mount as what goes into it: a rename cannot cross mounts.
  if (mount_id != 0 && MountIdAt(trash_fd, "", true) != mount_id) {
    return base::Fail(base::Errorf("%s is on another mount", shown));
  }
  Trash t;
  t.top = std::move(top);
  base::Result<base::Fd> files = OpenOwnDir(trash_fd, shown, "files", uid, true);
  if (!files) return base::Fail(files.error());
  base::Result<base::Fd> info = OpenOwnDir(trash_fd, shown, "info", uid, true);
  if (!info) return base::Fail(info.error());
  t.files = std::move(*files);
  t.info = std::move(*info);
  return t;
}

// The volume's own trash under its top folder.
base::Result<Trash> VolumeTrash(const std::string& top, uid_t uid, uint64_t mount_id) {
  base::Fd top_fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top_fd.valid()) return base::Fail(base::NewPathError("open", top, errno));
  const std::string uid_name = std::to_string(uid);
  // The shared .Trash counts only as a real folder with the sticky bit, so that nobody can
  // take away or replace another user's trash in it.
  const std::string shared = fp::Join({top, ".Trash"});
  base::Fd shared_fd(openat(top_fd.get(), ".Trash", kDirFlags));
  struct stat st {};
  if (shared_fd.valid() && fstat(shared_fd.get(), &st) == 0 && (st.st_mode & S_ISVTX)) {
    base::Result<base::Fd> mine = OpenOwnDir(shared_fd.get(), shared, uid_name.c_str(), uid, true);
    if (mine) {
      base::Result<Trash> t =
          OpenTrashAt(mine->get(), fp::Join({shared, uid_name}), uid, mount_id, top);
      if (t) return t;
    }
  }
  const std::string own_name = ".Trash-" + uid_name;
  base::Result<base::Fd> own = OpenOwnDir(top_fd.get(), top, own_name.c_str(), uid, true);
  if (!own) return base::Fail(own.error());
  return OpenTrashAt(own->get(), fp::Join({top, own_name}), uid, mount_id, top);
}

// The home trash, made when missing, when it is on the given mount; null when it is elsewhere.
base::Result<std::unique_ptr<Trash>> HomeTrash(const TrashSetup& setup, uint64_t mount_id,
                                               dev_t dev) {
  if (setup.home_trash.empty()) return std::unique_ptr<Trash>();
  // Which mount the home trash is on, judged by its nearest folder that exists.
  std::string probe = setup.home_trash;
  struct stat st {};
  while (stat(probe.c_str(), &st) != 0 && probe != "/") probe = fp::Dir(probe);
  const uint64_t there = MountIdAt(AT_FDCWD, probe.c_str(), true);
  if ((there != 0 && mount_id != 0) ? there != mount_id : st.st_dev != dev) {
    return std::unique_ptr<Trash>();
  }
  if (base::Error err = base::MkdirAll(setup.home_trash, 0700)) return base::Fail(err);
  // The person's own trash may be a link to a folder elsewhere; OpenTrashAt still checks the
  // mount it lands on.
  base::Fd fd(open(setup.home_trash.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::NewPathError("open", setup.home_trash, errno));
  base::Result<Trash> t = OpenTrashAt(fd.get(), setup.home_trash, setup.uid, mount_id, "");
  if (!t) return base::Fail(t.error());
  return std::make_unique<Trash>(std::move(*t));
}

// What one path needs to go to the trash.
struct Move {
  std::string dir;     // the folder holding it, as the path names it: opened for the move
  std::string parent;  // that folder's real path, for the info file
  std::string name;
  Trash* trash = nullptr;
};

std::string DeletionDate() {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// The name in the trash for the n-th try: the name itself, then "stem.n.ext". Cut so that the
// info file's name still fits a file name.
std::string TrashName(const std::string& name, int n) {
  std::string stem = name;
  std::string ext;
  if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  const std::string number = n > 1 ? "." + std::to_string(n) : "";
  if (ext.size() > 32) {
    stem = name;
    ext.clear();
  }
  constexpr size_t kRoom = NAME_MAX - (sizeof ".trashinfo" - 1);
  const size_t keep = kRoom - std::min(kRoom, number.size() + ext.size());
  if (stem.size() > keep) {
    size_t cut = keep;
    // Whole characters only: back up over UTF-8 continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + number + ext;
}

base::Error Failed(base::Error cause) {
  return base::Errorf("휴지통으로 못 보냈습니다 (%w)", cause);
}

// Moves one entry: an info file made exclusively under a free name, then the rename into
// files/ that never replaces; the info file goes again when the rename fails.
base::Error MoveOne(const Move& m, const std::string& shown, const Opener& open) {
  std::string original = fp::Join({m.parent, m.name});
  if (!m.trash->top.empty() && m.trash->top != "/" && original.starts_with(m.trash->top + "/")) {
    original = original.substr(m.trash->top.size() + 1);
  } else if (m.trash->top == "/") {
    original = original.substr(1);
  }
  const std::string body =
      "[Trash Info]\nPath=" + EscapePath(original) + "\nDeletionDate=" + DeletionDate() + "\n";
  base::Result<base::Fd> opened = OpenWith(open, m.dir, O_PATH | O_DIRECTORY, "open", m.dir);
  if (!opened) return Failed(opened.error());
  const base::Fd& parent = *opened;
  constexpr int kTries = 10000;
  for (int n = 1; n <= kTries; ++n) {
    const std::string name = TrashName(m.name, n);
    const std::string info_name = name + ".trashinfo";
    base::Fd info(openat(m.trash->info.get(), info_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!info.valid()) {
      if (errno == EEXIST) continue;
      return Failed(base::NewPathError("open", info_name, errno));
    }
    auto drop_info = [&] { unlinkat(m.trash->info.get(), info_name.c_str(), 0); };
    if (write(info.get(), body.data(), body.size()) != static_cast<ssize_t>(body.size()) ||
        fsync(info.get()) != 0) {
      const int err = errno ? errno : EIO;
      drop_info();
      return Failed(base::NewPathError("write", info_name, err));
    }
    info.Reset();
    int rc = renameat2(parent.get(), m.name.c_str(), m.trash->files.get(), name.c_str(),
                       RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system that cannot refuse to replace: look first.
      struct stat st {};
      if (fstatat(m.trash->files.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
      } else {
        rc = renameat(parent.get(), m.name.c_str(), m.trash->files.get(), name.c_str());
      }
    }
    if (rc == 0) return {};
    const int err = errno;
    drop_info();
    if (err == EEXIST) continue;  // a stale entry in files/ without its info
    return Failed(base::NewPathError("rename", shown, err));
  }
  return Failed(base::NewPathError("rename", shown, EEXIST));
}

}  // namespace

base::Error MoveToTrashWith(const TrashSetup& setup, const Machine& machine,
                            const std::vector<std::string>& paths, const Opener& open) {
  for (const std::string& p : paths) {
    if (HasNul(p)) return base::Errorf("경로를 못 옮겼습니다: %s", p);
  }
  // Every path's trash is found (and made) before anything moves.
  std::map<uint64_t, std::unique_ptr<Trash>> by_mount;
  std::vector<std::string> shown;
  std::vector<Move> moves;
  std::vector<Mount> mounts;
  bool mounts_read = false;
  for (const std::string& p : paths) {
    base::Result<std::string> abs = fp::Abs(p);
    if (!abs) return Failed(abs.error());
    Move m;
    m.name = fp::Base(*abs);
    if (*abs == "/" || m.name == "." || m.name == "..") {
      return Failed(base::NewPathError("rename", *abs, EINVAL));
    }
    m.dir = fp::Dir(*abs);
    base::Result<base::Fd> dir = OpenWith(open, m.dir, O_PATH | O_DIRECTORY, "lstat", *abs);
    if (!dir) return Failed(dir.error());
    struct stat st {};
    if (fstatat(dir->get(), m.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Failed(base::NewPathError("lstat", *abs, errno));
    }
    m.parent = RealPath(m.dir);
    if (m.parent.empty()) return Failed(base::NewPathError("realpath", m.dir, errno));
    const uint64_t mount_id = MountIdAt(dir->get(), "", true);
    const uint64_t own_id = MountIdAt(dir->get(), m.name.c_str(), false);
    if (mount_id != 0 && own_id != 0 && own_id != mount_id) {
      // A mount point itself cannot be moved anywhere.
      return Failed(base::NewPathError("rename", *abs, EBUSY));
    }
    struct stat parent_st {};
    if (fstat(dir->get(), &parent_st) != 0) {
      return Failed(base::NewPathError("stat", m.parent, errno));
    }
    const uint64_t key = mount_id != 0 ? mount_id : static_cast<uint64_t>(parent_st.st_dev);
    auto it = by_mount.find(key);
    if (it == by_mount.end()) {
      base::Result<std::unique_ptr<Trash>> home = HomeTrash(setup, mount_id, parent_st.st_dev);
      if (!home) return Failed(home.error());
      std::unique_ptr<Trash> trash = std::move(*home);
      if (!trash) {
        if (!mounts_read) {
          base::Result<std::string> text = base::ReadFile(machine.mountinfo);
          if (!text) return Failed(text.error());
          mounts = ParseMountInfo(*text);
          mounts_read = true;
        }
        std::optional<Mount> mount = MountOf(mounts, m.parent);
        if (!mount) return Failed(base::NewPathError("mount", m.parent, ENOENT));
        base::Result<Trash> t = VolumeTrash(mount->point, setup.uid, mount_id);
        if (!t) {
          return Failed(base::Errorf("no trash can be used on %s: %w", mount->point, t.error()));
        }
        trash = std::make_unique<Trash>(std::move(*t));
      }
      it = by_mount.emplace(key, std::move(trash)).first;
    }
    m.trash = it->second.get();
    moves.push_back(std::move(m));
    shown.push_back(*abs);
  }
  for (size_t i = 0; i < moves.size(); ++i) {
    if (base::Error err = MoveOne(moves[i], shown[i], open)) return err;
  }
  return {};
}

}  // namespace vantrel::localfs::detail

namespace vantrel::localfs {

base::Error MoveToTrash(const std::vector<std::string>& paths) {
  return detail::MoveToTrashWith(detail::DefaultTrash(), detail::Machine{}, paths);
}

}  // namespace vantrel::localfs
