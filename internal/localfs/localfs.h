// This machine's files as the front ends and the file server see them: folder listings with
// their volume's facts, the places (home, standard folders, mounted volumes), folder sizes, and
// the changes made here (new folder, rename, delete or trash, open and reveal in the desktop).
//
// Every operation is a plain function without shared state; results belong to the caller. Error
// texts are the system's own sentences (they travel over the file link and are shown as they
// are); the system error stays attached as the cause. A path or name holding a NUL byte fails as
// the system would fail it ("invalid argument"), never acting on the shorter path before it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace vantrel::localfs {

// One entry of a folder. Links are not followed: a link to a folder has dir false, link true.
struct Entry {
  std::string name;
  bool dir = false;
  int64_t size = 0;   // as the entry's own details give it (a link: the length of its target)
  int64_t mtime = 0;  // last write, whole seconds since 1970-01-01 UTC
  // Four attribute letters ("d", "a", "h", "r" or "-"): "----" here, where files carry no such
  // attributes; "" when the entry's details could not be read (then size and mtime are 0 too).
  std::string attr;
  bool link = false;
  bool hidden = false;  // the name begins with "."

  bool operator==(const Entry&) const = default;
};

// One folder's contents and its volume's facts.
struct Listing {
  std::string path;            // absolute and cleaned
  std::vector<Entry> entries;  // folders first, each group by lower-cased name
  std::string label;           // "" when the volume could not be read
  uint64_t free = 0;           // bytes free to the caller; 0 when unknown
  uint64_t total = 0;

  bool operator==(const Listing&) const = default;
};

struct Place {
  std::string name;
  std::string path;
  std::string label;  // left out of the JSON when empty
  uint64_t free = 0;
  uint64_t total = 0;  // left out of the JSON when 0

  bool operator==(const Place&) const = default;
};

struct Places {
  std::string home;
  std::vector<Place> folders;                // Downloads, Documents, Pictures, Desktop
  std::optional<std::vector<Place>> mounts;  // null when the mounts could not be read
  std::string name;                          // host name; left out when empty
  std::string os;                            // "linux"; left out when empty
  bool trash = false;
  std::optional<std::vector<std::string>> pins;  // absent unless asked for

  bool operator==(const Places&) const = default;
};

struct DirSizeAnswer {
  std::string path;
  uint64_t size = 0;
};

struct MkdirAnswer {
  std::string name;
  std::string path;
};

struct RenameAnswer {
  std::string name;
  std::string path;
};

struct DeleteAnswer {
  int64_t n = 0;
  bool trash = false;
};

// The place given to Mkdir is not a folder.
VANTREL_SENTINEL(kErrNotADir, "받는 자리가 디렉터리가 아니다");
// Delete was given no path (and the transfer engine's job with nothing to do).
VANTREL_SENTINEL(kErrNothingToDelete, "지울 것이 없다");

// --- Opening folders ----------------------------------------------------------------------------

// How the operations below open the folders they work in: given a path and open(2) flags, the
// open descriptor, or an error carrying the errno (or a refusal of the opener's own, passed on as
// the cause). Without one, a path is opened as it stands. The file server passes one that opens
// only beneath the folder a connection was given, so that a link swapped in between its check
// and the work cannot lead outside. Every other step works from the descriptor it returns.
using Opener = std::function<base::Result<base::Fd>(const std::string& path, int flags)>;

// --- Listings and places ------------------------------------------------------------------------

// The folder a path names: "/" for a blank path; a relative path joined onto a non-blank base
// (else onto the working folder); cleaned lexically. The path is used as given, not trimmed.
// "%s 를 절대 경로로 못 폈다: %w" when the working folder cannot be read.
base::Result<std::string> ResolveDir(const std::string& path, const std::string& base);

// The folder's entries with their details (links not followed) and its volume's facts. A volume
// that cannot be read leaves label, free and total empty; it never fails the listing.
// "%s 를 못 열었다: %w" with the resolved folder when it cannot be read.
base::Result<Listing> List(const std::string& path, const std::string& base,
                           const Opener& open = {});

// The total size of the regular files below the folder, on the folder's own file system; links
// are not followed and whatever cannot be read counts nothing, so a missing folder measures 0.
// Fails only when the path cannot be resolved.
base::Result<DirSizeAnswer> DirSize(const std::string& path, const Opener& open = {});

// This machine's places. Never fails: a fact that cannot be found is left empty or out.
Places PlacesOf();

// The paths, in order, that are not empty and name an existing folder (links followed).
std::vector<std::string> KeepDirs(const std::vector<std::string>& paths);

// --- Changes ------------------------------------------------------------------------------------

// Makes the folder `name` (trimmed; no "/" or "\", not "." or "..") in the folder `place`, with
// permission bits 0755 under the umask. The place is used as given.
base::Result<MkdirAnswer> Mkdir(const std::string& place, const std::string& name,
                                const Opener& open = {});

// Renames the entry at `path` to `name` (trimmed, same rules as Mkdir) in its own folder. Never
// replaces anything: a name that is taken (also by a hard link to the same file) fails, and the
// rename itself refuses a name taken in the meantime.
base::Result<RenameAnswer> Rename(const std::string& path, const std::string& name,
                                  const Opener& open = {});

// Deletes the paths (blank ones skipped): permanently, each with everything below it and never
// following a link; or to the trash. Every path is checked before anything changes.
base::Result<DeleteAnswer> Delete(const std::vector<std::string>& paths, bool permanent,
                                  const Opener& open = {});

// Moves the paths to the trash of their volume, as other desktop programs read it: the home
// trash for the home's mount, else the volume's own. Every path's trash is found before any is
// moved; a path that cannot go to a trash is left where it is, never deleted instead.
base::Error MoveToTrash(const std::vector<std::string>& paths);

// Shows the entry in the desktop's file manager (FileManager1 on the session bus, else the
// parent folder opened).
base::Error Reveal(const std::string& path);

// Opens a file or a web address with its default program.
base::Error Open(const std::string& path);

// --- JSON forms ---------------------------------------------------------------------------------

std::string ToJson(const Listing& listing);
std::string ToJson(const Entry& entry);
std::string ToJson(const Places& places);
std::string ToJson(const Place& place);
std::string ToJson(const DirSizeAnswer& answer);
std::string ToJson(const MkdirAnswer& answer);
std::string ToJson(const RenameAnswer& answer);
std::string ToJson(const DeleteAnswer& answer);

// The records as another device sends them: any member order, unknown members ignored, a null
// or absent member leaves its field at its zero value (null mounts stay null). A member of the
// wrong kind fails with Go's decoding error.
base::Result<Listing> DecodeListing(std::string_view text);
base::Result<Places> DecodePlaces(std::string_view text);

// The n-th candidate for a file name that must not replace what is there: the name itself for
// n = 1; otherwise "stem (n).ext", where the extension is the last "." and what follows it in the
// last element. A name that would leave the stem empty (".profile") keeps the whole name first:
// ".profile (2)".
std::string Numbered(std::string_view name, int n);

}  // namespace vantrel::localfs
