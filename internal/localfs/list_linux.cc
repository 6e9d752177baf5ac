// Listings, folder sizes and places on Linux.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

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

namespace detail {

base::Result<std::vector<DirEntry>> ReadDirFd(int dir_fd) {
  const int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errno(errno));
  // The duplicate shares the read position: start from the top whatever was read before.
  lseek(fd, 0, SEEK_SET);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int code = errno;
    close(fd);
    return base::Fail(base::Errno(code));
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = readdir(dir);
    if (e == nullptr) break;
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) {
      continue;
    }
    out.push_back({e->d_name, e->d_type});
  }
  const int code = errno;
  closedir(dir);
  if (code != 0) return base::Fail(base::Errno(code));
  return out;
}

std::vector<Place> KeepExisting(std::vector<Place> places) {
  std::vector<Place> kept;
  std::vector<std::string> seen;
  for (Place& p : places) {
    if (p.name.empty() || p.path.empty()) continue;
    std::string clean = fp::Clean(p.path);
    if (std::find(seen.begin(), seen.end(), clean) != seen.end()) continue;
    seen.push_back(std::move(clean));
    struct stat st {};
    if (HasNul(p.path) || stat(p.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    kept.push_back(std::move(p));
  }
  return kept;
}

namespace {

// The known folders, in the order the places list them, with their user-dirs keys and the
// folders they default to under the home folder.
struct KnownFolder {
  std::string_view key;
  std::string_view fallback;
};
constexpr KnownFolder kKnownFolders[] = {
    {"XDG_DOWNLOAD_DIR", "Downloads"},
    {"XDG_DOCUMENTS_DIR", "Documents"},
    {"XDG_PICTURES_DIR", "Pictures"},
    {"XDG_DESKTOP_DIR", "Desktop"},
};

// The folder user-dirs gives for key: a line KEY="$HOME/sub" or KEY="/abs" (backslash quotes the
// next character); "" when absent or in another form. The last line for a key wins.
std::string UserDir(std::string_view text, std::string_view key, const std::string& home) {
  std::string found;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) {
      v.remove_suffix(1);
    }
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    std::string value;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      value.push_back(v[i]);
    }
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      if (home.empty()) continue;
      found = home + value.substr(5);
    } else if (fp::IsAbs(value)) {
      found = value;
    }
  }
  return found;
}

bool IsDirPath(const std::string& path) {
  struct stat st {};
  return !path.empty() && !HasNul(path) && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<Place> StandardFolders(const std::string& home, std::string_view user_dirs) {
  std::vector<Place> out;
  for (const KnownFolder& k : kKnownFolders) {
    std::string path = UserDir(user_dirs, k.key, home);
    // A folder set to the home folder itself is how a person switches a standard folder off.
    if (path.empty() || !IsDirPath(path) || fp::Clean(path) == fp::Clean(home)) {
      path = home.empty() ? "" : fp::Join({home, k.fallback});
    }
    if (path.empty()) continue;
    // The name shown is the folder's own last element.
    Place place;
    place.name = fp::Base(path);
    place.path = path;
    out.push_back(std::move(place));
  }
  return out;
}

}  // namespace detail

namespace {

bool IsBlank(const std::string& s) { return base::text::TrimSpace(s).empty(); }

std::string HomeDir() {
  if (const char* h = getenv("HOME"); h != nullptr && *h != 0) return h;
  std::string buf(16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace

base::Result<std::string> ResolveDir(const std::string& path, const std::string& base_dir) {
  if (IsBlank(path)) return std::string("/");
  std::string p = path;
  if (!fp::IsAbs(p) && !IsBlank(base_dir)) p = fp::Join({base_dir, p});
  base::Result<std::string> abs = fp::Abs(p);
  if (!abs) return base::Fail(base::Errorf("%s 를 절대 경로로 못 폈다: %w", path, abs.error()));
  return abs;
}

base::Result<Listing> List(const std::string& path, const std::string& base_dir,
                           const Opener& open) {
  base::Result<std::string> dir = ResolveDir(path, base_dir);
  if (!dir) return base::Fail(dir.error());
  base::Result<base::Fd> opened =
      detail::OpenWith(open, *dir, O_RDONLY | O_DIRECTORY, "open", *dir);
  if (!opened) return base::Fail(base::Errorf("%s 를 못 열었다: %w", *dir, opened.error()));
  const base::Fd& fd = *opened;
  base::Result<std::vector<detail::DirEntry>> names = detail::ReadDirFd(fd.get());
  if (!names) {
    return base::Fail(
        base::Errorf("%s 를 못 열었다: %w", *dir,
                     base::NewPathError("readdirent", *dir, base::ErrnoOf(names.error()))));
  }

  struct Row {
    Entry entry;
    std::string key;  // the lower-cased name, made once
  };
  std::vector<Row> rows;
  rows.reserve(names->size());
  for (detail::DirEntry& d : *names) {
    Row r;
    Entry& e = r.entry;
    e.name = std::move(d.name);
    e.link = d.type == DT_LNK;
    e.hidden = e.name[0] == '.';
    struct stat st {};
    if (fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      e.dir = d.type == DT_DIR;
    } else {
      e.dir = S_ISDIR(st.st_mode);
      e.link = S_ISLNK(st.st_mode);
      e.size = st.st_size;
      e.mtime = st.st_mtim.tv_sec;
      e.attr = "----";
    }
    r.key = base::text::ToLower(e.name);
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.entry.dir != b.entry.dir) return a.entry.dir;
    if (a.key != b.key) return a.key < b.key;
    return a.entry.name < b.entry.name;
  });

  Listing l;
  l.path = *dir;
  l.entries.reserve(rows.size());
  for (Row& r : rows) l.entries.push_back(std::move(r.entry));
  if (base::Result<detail::Volume> v = detail::VolumeOf(detail::Machine{}, *dir)) {
    l.label = v->label;
    l.free = v->free;
    l.total = v->total;
  }
  return l;
}

base::Result<DirSizeAnswer> DirSize(const std::string& path, const Opener& open) {
  base::Result<std::string> dir = ResolveDir(path, "");
  if (!dir) return base::Fail(dir.error());
  DirSizeAnswer a{.path = *dir};
  // The folder named is followed if it is a link; nothing below it is.
  base::Result<base::Fd> fd = detail::OpenWith(open, *dir, O_RDONLY | O_DIRECTORY, "open", *dir);
  if (!fd) return a;
  detail::WalkHooks hooks;
  hooks.entry = [&a](int, std::string_view, const std::string&, const struct stat* st) {
    if (st == nullptr) return false;
    if (S_ISREG(st->st_mode)) a.size += static_cast<uint64_t>(st->st_size);
    return S_ISDIR(st->st_mode);
  };
  detail::Walk(fd->get(), hooks);
  return a;
}

std::vector<std::string> KeepDirs(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const std::string& p : paths) {
    if (detail::IsDirPath(p)) kept.push_back(p);
  }
  return kept;
}

Places PlacesOf() {
  Places p;
  p.home = HomeDir();
  std::string config_home;
  if (const char* c = getenv("XDG_CONFIG_HOME"); c != nullptr && fp::IsAbs(c)) {
    config_home = c;
  } else if (!p.home.empty()) {
    config_home = fp::Join({p.home, ".config"});
  }
  std::string user_dirs;
  if (!config_home.empty()) {
    user_dirs = base::ReadFile(fp::Join({config_home, "user-dirs.dirs"}), 1 << 20).value_or("");
  }
  p.folders = detail::KeepExisting(detail::StandardFolders(p.home, user_dirs));
  p.mounts = detail::Volumes(detail::Machine{});
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0) p.name = host;
  p.os = "linux";
  p.trash = true;
  return p;
}

}  // namespace vantrel::localfs
