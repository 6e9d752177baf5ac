// State files that are replaced whole (a reader never sees half a file) and a lock that makes
// their writers, in this process and in others, take turns over a read-modify-write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::atomicfile {

// Replaces the file at `path` with `data`, mode `perm` exactly (the umask does not apply). The
// data goes to a new file beside the target, which is flushed to disk and renamed over the
// target; the folder is flushed after the rename. The folder must exist. Error texts name the
// file by its base name only: "write settings.json: ..." before the rename, "replace
// settings.json: ..." for the rename. Whatever fails before the rename, the target keeps its old
// content and no temporary file stays; a "replace" error after a successful rename (the folder
// could not be flushed) means the new content is in place but may not survive a power cut.
// Write takes no lock: wrap a read-modify-write in Lock.
base::Error Write(const std::string& path, std::span<const uint8_t> data, mode_t perm);
base::Error Write(const std::string& path, std::string_view data, mode_t perm);

// Releases a lock taken by Lock. Only the first call acts; it may come from any thread.
using UnlockFunc = std::function<void()>;

// Takes the lock that guards `path` (the file about to change, not the lock file), waiting as
// long as another thread or process holds it. The lock lives on "<path>.lock", created 0600 when
// missing and never removed. One mutex for the whole process stands behind every lock file: a
// thread that holds one lock must take no other, nor the same one again. Errors: "open lock: %w"
// and "take lock: %w"; a failed Lock leaves nothing held.
base::Result<UnlockFunc> Lock(const std::string& path);

}  // namespace vantrel::atomicfile
