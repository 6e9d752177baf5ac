// Volumes on Linux: the mount table (/proc/self/mountinfo), labels from the by-label links,
// and the space of a file system (statvfs, as df reports it).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/localfs/machine.h"

namespace vantrel::localfs::detail {
namespace fp = base::filepath;

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string RealPath(const std::string& path) {
  if (HasNul(path)) return "";
  char* r = realpath(path.c_str(), nullptr);
  if (r == nullptr) return "";
  std::string out(r);
  free(r);
  return out;
}

base::Result<base::Fd> OpenWith(const Opener& open, const std::string& path, int flags,
                                const char* op, const std::string& shown) {
  if (HasNul(path)) return base::Fail(base::NewPathError(op, shown, EINVAL));
  if (!open) {
    base::Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.valid()) return base::Fail(base::NewPathError(op, shown, errno));
    return fd;
  }
  base::Result<base::Fd> fd = open(path, flags | O_CLOEXEC);
  if (fd) return fd;
  if (const int code = base::ErrnoOf(fd.error())) {
    return base::Fail(base::NewPathError(op, shown, code));
  }
  return fd;
}

namespace {

// Mount table fields escape space, tab, newline and backslash as \ooo (octal).
std::string UnescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// udev's by-label names escape unsafe bytes as \xHH.
std::string UnescapeHex(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex(s[i + 2]) >= 0 &&
        hex(s[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3])));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool ParseUint(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The kernel's name of the block device behind a mount ("sda1", "dm-0", "loop3") and a key
// that is the same for every mount of that device; empty when no block device is behind it.
struct Device {
  std::string kernel_name;
  std::string key;
};

Device DeviceOf(const Machine& machine, const Mount& m) {
  const std::string num = std::to_string(m.major) + ":" + std::to_string(m.minor);
  if (m.major != 0) {
    const std::string target = ReadLink(machine.sys_block + "/" + num);
    if (!target.empty()) return {fp::Base(target), num};
  }
  // File systems such as btrfs show an anonymous device number; their source names the device.
  if (fp::IsAbs(m.source) && !HasNul(m.source)) {
    struct stat st {};
    if (stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      const std::string real = RealPath(m.source);
      return {fp::Base(real.empty() ? m.source : real),
              std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev))};
    }
  }
  return {};
}

// Optical discs, RAM disks and read-only images are not drives a person keeps files on.
bool Shown(const Mount& m, const Device& d) {
  static constexpr std::string_view kImageTypes[] = {"iso9660", "udf", "squashfs"};
  for (std::string_view t : kImageTypes) {
    if (m.fstype == t) return false;
  }
  static constexpr std::string_view kNotDrives[] = {"sr", "ram", "zram"};
  for (std::string_view prefix : kNotDrives) {
    if (d.kernel_name.starts_with(prefix)) return false;
  }
  return true;
}

std::string LabelFor(const Machine& machine, const std::string& kernel_name) {
  if (kernel_name.empty()) return "";
  DIR* dir = opendir(machine.by_label.c_str());
  if (dir == nullptr) return "";
  std::string label;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (fp::Base(ReadLink(machine.by_label + "/" + name)) == kernel_name) {
      label = UnescapeHex(name);
      break;
    }
  }
  closedir(dir);
  return label;
}

// Whether s ends in suffix, letter case ignored.
bool EndsInFold(std::string_view s, std::string_view suffix) {
  return suffix.size() <= s.size() &&
         base::text::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

std::vector<Mount> ParseMountInfo(std::string_view text) {
  std::vector<Mount> mounts;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::vector<std::string_view> f = Fields(line);
    // id parent major:minor root point options [optional...] - fstype source superoptions
    if (f.size() < 9) continue;
    Mount m;
    const size_t colon = f[2].find(':');
    uint64_t major_num = 0;
    uint64_t minor_num = 0;
    if (!ParseUint(f[0], &m.id) || !ParseUint(f[1], &m.parent) || colon == std::string_view::npos ||
        !ParseUint(f[2].substr(0, colon), &major_num) ||
        !ParseUint(f[2].substr(colon + 1), &minor_num) || major_num > UINT_MAX ||
        minor_num > UINT_MAX) {
      continue;
    }
    m.major = static_cast<unsigned>(major_num);
    m.minor = static_cast<unsigned>(minor_num);
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    m.root = UnescapeOctal(f[3]);
    m.point = UnescapeOctal(f[4]);
    if (!fp::IsAbs(m.point)) continue;
    m.fstype = UnescapeOctal(f[dash + 1]);
    m.source = UnescapeOctal(f[dash + 2]);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

std::optional<Mount> MountOf(const std::vector<Mount>& mounts, const std::string& path) {
  if (HasNul(path)) return std::nullopt;
  struct statx stx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID)) {
    for (const Mount& m : mounts) {
      if (m.id == stx.stx_mnt_id) return m;
    }
  }
  std::string real = RealPath(path);
  if (real.empty()) real = fp::Clean(path);
  const Mount* best = nullptr;
  for (const Mount& m : mounts) {
    const bool holds = m.point == "/" || real == m.point ||
                       (real.starts_with(m.point) && real[m.point.size()] == '/');
    // A later mount on the same point covers the earlier one.
    if (holds && (best == nullptr || m.point.size() >= best->point.size())) best = &m;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string LabelOf(const Machine& machine, const Mount& mount) {
  return LabelFor(machine, DeviceOf(machine, mount).kernel_name);
}

std::vector<Place> SelectVolumes(const Machine& machine, const std::vector<Mount>& mounts) {
  struct Pick {
    const Mount* mount;
    std::string kernel_name;
  };
  std::map<std::string, Pick> by_device;
  std::vector<std::string> order;
  for (const Mount& m : mounts) {
    const Device d = DeviceOf(machine, m);
    if (d.key.empty() || !Shown(m, d)) continue;
    auto [it, added] = by_device.try_emplace(d.key, Pick{&m, d.kernel_name});
    if (added) continue;
    // Prefer the whole file system to a bind mount of a folder of it, then the shorter point.
    const Mount& have = *it->second.mount;
    const bool whole = m.root == "/";
    const bool have_whole = have.root == "/";
    if ((whole && !have_whole) || (whole == have_whole && m.point.size() < have.point.size())) {
      it->second.mount = &m;
    }
  }
  std::vector<Place> places;
  for (const auto& [key, pick] : by_device) {
    Place p;
    p.path = pick.mount->point;
    p.label = LabelFor(machine, pick.kernel_name);
    if (p.label.empty()) p.label = p.path;
    p.name = p.path;
    if (!EndsInFold(p.path, p.label)) p.name += " " + p.label;
    places.push_back(std::move(p));
  }
  std::sort(places.begin(), places.end(),
            [](const Place& a, const Place& b) { return a.path < b.path; });
  return places;
}

std::optional<std::vector<Place>> Volumes(const Machine& machine) {
  base::Result<std::string> text = base::ReadFile(machine.mountinfo);
  if (!text) return std::nullopt;
  std::vector<Place> places;
  for (Place& p : SelectVolumes(machine, ParseMountInfo(*text))) {
    struct stat st {};
    // A file mounted over a file (a container's /etc/hosts) is not a drive.
    if (stat(p.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    struct statvfs vfs {};
    if (statvfs(p.path.c_str(), &vfs) == 0) {
      p.free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      p.total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    }
    places.push_back(std::move(p));
  }
  return places;
}

base::Result<Volume> VolumeOf(const Machine& machine, const std::string& dir) {
  if (HasNul(dir)) return base::Fail(base::Errorf("%s 를 못 읽었다: %w", dir, base::Errno(EINVAL)));
  base::Result<std::string> text = base::ReadFile(machine.mountinfo);
  if (!text) return base::Fail(base::Errorf("%s 를 못 읽었다: %w", dir, text.error()));
  std::optional<Mount> mount = MountOf(ParseMountInfo(*text), dir);
  if (!mount) {
    return base::Fail(
        base::Errorf("%s 를 못 읽었다: %w", dir, base::NewPathError("mount", dir, ENOENT)));
  }
  Volume v;
  v.root = mount->point;
  struct statvfs vfs {};
  if (statvfs(dir.c_str(), &vfs) != 0) {
    return base::Fail(base::Errorf("%s 의 용량을 못 읽었다: %w", v.root,
                                   base::NewPathError("statfs", dir, errno)));
  }
  v.free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  v.total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  v.label = LabelOf(machine, *mount);
  if (v.label.empty()) v.label = v.root;
  return v;
}

}  // namespace vantrel::localfs::detail
