// Scopes and the access check of the file server. A connection is unscoped (this user's own
// programs, and devices admitted to everything) or scoped to some folders by the first line the
// daemon sends on it. Every path a call names passes one check before anything touches the disk:
// first the app's own private folders, then the connection's scope. The work itself then opens
// its folders beneath the folder that admitted the path, so that a link swapped in between the
// check and the work cannot lead outside.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/localfs/localfs.h"

namespace vantrel::fileshost {

VANTREL_SENTINEL(kErrPrivate, "this folder belongs to the app itself and is not offered");
VANTREL_SENTINEL(kErrOutside, "this connection was given one folder and this is outside it");
VANTREL_SENTINEL(kErrReadOnly, "this folder was given to read only");
VANTREL_SENTINEL(kErrScopeRPC, "this connection was given one folder and cannot do that");

// One folder a scoped connection was given.
struct FilesRoot {
  std::string path;  // absolute; a root that is not admits nothing
  bool ro = false;   // read-only

  bool operator==(const FilesRoot&) const = default;
};

// The first line of a scoped connection: {"roots":[{"path":...,"ro":true},...]}. `page` asks for
// the file pages alone (the daemon's own page dialler): such a connection reaches nothing else.
struct FilesPreamble {
  std::vector<FilesRoot> roots;
  bool page = false;

  bool operator==(const FilesPreamble&) const = default;
};

// The real path of a path that may not exist yet: made absolute and clean, with every link in
// its longest existing leading part resolved and the rest kept as written. So a file still to
// be made inside a linked folder is judged at the link's real target.
std::string Real(std::string_view path);

// The real place of a path's entry itself: its folder's real path (Real) joined with its last
// element as written, so that a link is judged where it stands, not at its target.
std::string RealEntry(std::string_view path);

// Names never offered to anyone, whatever a link, an address or a call says: the upload spool,
// part files of files being received, and the receiving folders' write checks. An upload's id is
// all it takes to add to it, so nothing in the spool is ever shown.
bool Reserved(std::string_view name);
// Whether some element of a slash-separated path is Reserved.
bool PassesReserved(std::string_view path);

// Whether path is root or lies below it, byte for byte on "/" boundaries ("/srv/Share" admits
// neither "/srv/share" nor "/srv/Shared").
bool Under(std::string_view path, std::string_view root);

// What the check says of one path.
struct Grant {
  base::Error refusal;  // one of the refusals above; empty when allowed
  // On a scoped connection that is let through: the real path of the root that admitted it.
  std::string root;
};

// The access check, over the app's private folders (resolved once, here).
class Access {
 public:
  explicit Access(const std::vector<std::string>& private_dirs);

  // Reserved names and the private folders (a write is refused on a folder that holds one,
  // too, since deleting or renaming it would take the private folder along), then the scope
  // (none: unscoped). A read is judged at the real path, a write at the entry's own place
  // (RealEntry): deleting a link removes the link alone, wherever it points. A write into a root
  // given read-only is refused unless a later root gives it; a writable root cannot itself be
  // written, renamed or deleted through its own grant. A relative path is outside every scope.
  Grant Check(const FilesPreamble* scope, const std::string& path, bool write) const;
  base::Error Refuse(const FilesPreamble* scope, const std::string& path, bool write) const {
    return Check(scope, path, write).refusal;
  }
  // The paths of the list that the read check lets through, in order.
  std::vector<std::string> InScope(const FilesPreamble* scope,
                                   const std::vector<std::string>& paths) const;

  const std::vector<std::string>& private_dirs() const { return private_; }

 private:
  std::vector<std::string> private_;
};

// The opener for the local operations on paths that checks let through: none for an unscoped
// connection (paths are opened as they stand). For a scoped one it opens a path only beneath one
// of `roots` (the grants' roots), resolving nothing but what it resolved when it checked: a link
// found on the way then fails the open instead of being followed, and a path that now resolves
// outside is refused.
localfs::Opener OpenerFor(const FilesPreamble* scope, std::vector<std::string> roots);

// The places a scoped connection sees: home is the first root, one folder per root (named by
// its last element), no mounts; name, os, trash and pins stay.
localfs::Places ScopedPlaces(localfs::Places places, const FilesPreamble& scope);

}  // namespace vantrel::fileshost
