// What the installer does to the machine below the service: folders and files written as root
// without following a link anyone could have planted, the accounts and the group from the
// password and group files, the environment file's merge, the desktop account's download folder,
// and our programs found and ended by the file they run from.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace vantrel::installer {

// --- Folders and files, as root --------------------------------------------------------------

// Opens the folder `path` (absolute), walking it one name at a time without following a link:
// a symbolic link anywhere on the way is refused, since whoever planted it would choose where
// root writes. Missing folders are made on the way (0755, root's); the last one is made with
// `mode`. With `owner`, the last folder then gets exactly that owner, group and mode.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0755;
};
base::Result<base::Fd> OpenFolder(const std::string& path, mode_t mode = 0755,
                                  std::optional<Owner> owner = std::nullopt);
// The same walk for a folder that must be there already: nothing is made or changed.
base::Result<base::Fd> OpenExistingFolder(const std::string& path);
// A folder of an account's own, read from only: links on the way are followed (a home is often
// one), since what is read there is taken only from plain files that account owns.
base::Result<base::Fd> OpenUserFolder(const std::string& path);

// Replaces the file `name` in the open folder with `data`: written to a new file beside it,
// given its owner and mode, flushed, then renamed over the old one (a running program keeps its
// old file). A link named `name` is replaced, never followed.
base::Error WriteFileAt(int dir, const std::string& name, std::string_view data, Owner owner);
// The same with the bytes of the open file `src`.
base::Error CopyFileAt(int dir, const std::string& name, int src, Owner owner);
// CopyFileAt in two halves, so that many files can be written first and put in place together:
// the new file beside `name` (its name), then the rename over `name` (the new file is removed
// when that fails).
base::Result<std::string> StageCopyAt(int dir, const std::string& name, int src, Owner owner);
base::Error CommitAt(int dir, const std::string& staged, const std::string& name);

// Opens `name` in the folder for reading only when it is a regular file that is no link; with
// `uid`, also only when that user owns it.
base::Result<base::Fd> OpenPlainAt(int dir, const std::string& name,
                                   std::optional<uid_t> uid = std::nullopt);
// Its whole content (at most `limit` bytes).
base::Result<std::string> ReadPlainAt(int dir, const std::string& name, size_t limit = 1 << 20,
                                      std::optional<uid_t> uid = std::nullopt);

// Owner, group and mode of an open file or folder, as the kernel has them now.
base::Result<Owner> OwnerOf(int fd);

// --- Accounts ---------------------------------------------------------------------------------

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;  // as the password file gives it (below the machine root)
};

// The password and group files: the machine's own (through the name service) when `root` is
// empty, else <root>/etc/passwd and <root>/etc/group read as files.
std::optional<Account> UserByName(const std::string& root, const std::string& name);
std::optional<Account> UserById(const std::string& root, uid_t uid);
struct Group {
  gid_t gid = 0;
  std::vector<std::string> members;
};
std::optional<Group> GroupByName(const std::string& root, const std::string& name);

// --- The environment file -------------------------------------------------------------------

// The key that names the folder the file server shares.
inline constexpr std::string_view kShareKey = "VANTREL_SHARE_HOME";

// The merge of the share folder into the environment file's text: a VANTREL_SHARE_HOME line
// whose value is the home folder itself is pointed at `share` ("moved"); one with another value
// stays ("chosen"); without one the key is appended after an empty line and a comment
// ("added"). The last such line decides. Every other line stays byte for byte.
struct Merged {
  std::string text;
  enum Outcome { kMoved, kChosen, kAdded } outcome = kAdded;
};
Merged MergeShareHome(std::string_view text, std::string_view home, std::string_view share);

// --- The download folder -------------------------------------------------------------------

// The desktop account's download folder, from the text of its user-dirs.dirs: "$HOME/..." is
// taken below `home`, an absolute path as it stands. nullopt when the file does not name one;
// the empty string when it is named with anything else (another variable we must not expand).
std::optional<std::string> DownloadDir(std::string_view user_dirs, std::string_view home);

// --- Our processes --------------------------------------------------------------------------

// The processes running the program `folder`/`name` (by the file /proc/<pid>/exe leads to, also
// after that file was replaced or renamed), this process never among them.
std::vector<pid_t> ProcessesOf(const std::string& folder, const std::string& name);

// Ends each of them at once (SIGKILL through a pidfd, so that a recycled pid is never hit) and
// waits for each to be gone (at most 15 s in all). The number that ended, and an error for one that
// could not be signalled.
struct Ended {
  int count = 0;
  base::Error err;
};
Ended EndProcesses(const std::vector<pid_t>& pids);

}  // namespace vantrel::installer
