// The package's inner workings that tests reach: where the machine's facts are read (so a test
// can point them at fixtures), the mount table, volumes, standard folders, the tree walker and
// the trash.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/localfs/localfs.h"

namespace vantrel::localfs::detail {

// True when s holds a NUL byte: such a path would reach the system cut short.
bool HasNul(std::string_view s);

// The path with every link resolved (realpath), "" when it cannot be resolved.
std::string RealPath(const std::string& path);

// Opens path through `open` (open(2) itself when it is empty). A failure that carries an errno
// becomes a PathError of `op` on `shown`; a refusal of the opener's own is returned as it is.
base::Result<base::Fd> OpenWith(const Opener& open, const std::string& path, int flags,
                                const char* op, const std::string& shown);

// Where the machine's facts come from.
struct Machine {
  std::string mountinfo = "/proc/self/mountinfo";
  // MAJOR:MINOR links to the kernel's block devices.
  std::string sys_block = "/sys/dev/block";
  // Links named by file-system label (udev escapes: "\x20" for a space) to the device nodes.
  std::string by_label = "/dev/disk/by-label";
};

// One line of the mount table.
struct Mount {
  uint64_t id = 0;
  uint64_t parent = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;   // the folder of the file system that is mounted (not "/" for a bind mount)
  std::string point;  // where it is mounted, escapes decoded
  std::string fstype;
  std::string source;

  bool operator==(const Mount&) const = default;
};

// The lines of a mountinfo file; malformed lines are skipped.
std::vector<Mount> ParseMountInfo(std::string_view text);

// The mount that holds path: the one whose mount id statx reports for it when the kernel gives
// one, else the last mounted whose mount point is the longest folder prefix of the real path.
std::optional<Mount> MountOf(const std::vector<Mount>& mounts, const std::string& path);

// The label of the mount's file system from the by-label links, "" when it has none.
std::string LabelOf(const Machine& machine, const Mount& mount);

// The mounts shown as drives, with name, path and label (free and total not filled): file
// systems on block devices that are not optical, RAM disks or read-only images, one per device
// (its shortest mount point, whole mounts before bind mounts), sorted by path.
std::vector<Place> SelectVolumes(const Machine& machine, const std::vector<Mount>& mounts);

// The drives with their space; null when the mount table cannot be read.
std::optional<std::vector<Place>> Volumes(const Machine& machine);

struct Volume {
  std::string root;  // the mount point
  std::string label;
  uint64_t free = 0;
  uint64_t total = 0;
};

// The facts of the volume holding dir. The label is the by-label name, else the mount point.
// Errors: "%s 를 못 읽었다: %w" (the mount cannot be found), "%s 의 용량을 못 읽었다: %w".
base::Result<Volume> VolumeOf(const Machine& machine, const std::string& dir);

// The standard folders from the user-dirs file text (may be empty), in the fixed order, before
// the existence filter: each is its configured folder when that exists, else the default one
// ($HOME/Downloads and so on).
std::vector<Place> StandardFolders(const std::string& home, std::string_view user_dirs);

// Drops places with an empty name or path, repeats of an earlier place's cleaned path, and
// places whose path is not an existing folder.
std::vector<Place> KeepExisting(std::vector<Place> places);

// The entries of an open folder as the folder read gives them ("." and ".." left out).
struct DirEntry {
  std::string name;
  unsigned char type;  // DT_*
};
base::Result<std::vector<DirEntry>> ReadDirFd(int dir_fd);

// Depth-first walk of the tree below an open folder, iterative and with a bounded number of
// open descriptors, whatever the depth. Never follows a link and never leaves the file system
// of the top folder.
struct WalkHooks {
  // An entry of the folder open as dir_fd, whose path relative to the top is `at` ("" for the
  // top itself), with its details read without following links (st null when they could not be
  // read). Return true to walk into it.
  std::function<bool(int dir_fd, std::string_view at, const std::string& name,
                     const struct stat* st)>
      entry;
  // A folder walked into is finished; its parent is open as parent_fd.
  std::function<void(int parent_fd, std::string_view at, const std::string& name)> leave;
  // A folder could not be opened ("open": a link or file swapped in gives ELOOP or ENOTDIR,
  // another file system EXDEV, a folder moved away during the walk ESTALE) or read
  // ("readdirent"). parent_fd is the open parent for "open", else -1. An entry that vanished
  // (ENOENT) is not reported.
  std::function<void(int parent_fd, std::string_view at, const std::string& name, const char* op,
                     int err)>
      fault;
};
// The most descriptors a walk keeps open at once.
inline constexpr size_t kWalkOpenMax = 32;
void Walk(int top_fd, const WalkHooks& hooks);

// Removes path and everything below it without following any link, even one swapped in for a
// folder during the walk. A path that is already gone is success. The first failure is
// returned (as "unlinkat <path>: ...") after removing all that could be removed.
base::Error RemoveAll(const std::string& path);
// The same, calling before_descend (when set) with each folder just before the walk enters it,
// so that a test can swap something else in at the worst moment.
base::Error RemoveAllWith(
    const std::string& path,
    const std::function<void(int dir_fd, const std::string& name)>& before_descend);
// The same for the entry `name` of a folder already open; `shown` is its path in errors.
base::Error RemoveAllAt(
    int parent_fd, const std::string& name, const std::string& shown,
    const std::function<void(int dir_fd, const std::string& name)>& before_descend = {});

// The percent-encoded form of a path for trash info files and file: URIs: every byte but
// letters, digits, "-._~" and "/" as %XX.
std::string EscapePath(std::string_view path);

// Where MoveToTrash puts things. `home_trash` is $XDG_DATA_HOME/Trash; tests set it to a
// folder of their own.
struct TrashSetup {
  std::string home_trash;
  uid_t uid = 0;
};
TrashSetup DefaultTrash();
// Each path's folder is opened through `open` (see Opener), both to plan the move and to make it.
base::Error MoveToTrashWith(const TrashSetup& setup, const Machine& machine,
                            const std::vector<std::string>& paths, const Opener& open = {});

}  // namespace vantrel::localfs::detail
