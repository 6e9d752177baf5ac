// Whole files over the file link: /file sends a file or its thumbnail (GET, HEAD) and receives
// one (PUT) into a hidden part file that takes the target's name only when complete, after a
// test that the file leaves a reserve of free space for the machine itself. /watch streams a
// line whenever the folder it names settles after a change.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/http/server.h"
#include "internal/fileshost/scope.h"

namespace vantrel::fileshost {

inline constexpr uint64_t kGiB = 1ull << 30;

// The free space kept for the machine on a volume of `total` bytes:
// min(total / 10, clamp(total / 50, 1 GiB, 10 GiB)).
uint64_t Reserve(uint64_t total);

// A size for messages: "%.1f GB" from 1 GiB up, "%d bytes" under 1 MiB, else "%.1f MB".
std::string Human(uint64_t bytes);

// Whether err means the disk is full.
bool DiskFull(const base::Error& err);

// The volume figures of the folder open at dir_fd: bytes free to this user, and its size.
struct Space {
  uint64_t free = 0;
  uint64_t total = 0;
};
base::Result<Space> SpaceOf(int dir_fd);

// The reserve test for a file of `size` bytes: a size of 0 or less fits, and so does anything
// when the figures are unknown or the total is 0. Otherwise it fits when free >= keep and
// free - keep >= size; `message` is the 507 text when it does not.
struct Fit {
  bool fits = true;
  std::string message;
};
Fit RoomFor(const base::Result<Space>& space, int64_t size);

// The longest file name the file systems here take.
inline constexpr size_t kMaxNameBytes = 255;

// The part file's name for a target name: "." + name + "." + a random number + ".vlpart", the
// name cut short when the whole would pass kMaxNameBytes.
std::string PartName(const std::string& name);

// The most byte ranges one request may ask for: a Range header naming more is ignored and the
// whole file goes out, so that a short request cannot ask for a long multipart answer.
inline constexpr size_t kMaxRanges = 100;
// Drops the request's Range header when it names more than kMaxRanges ranges.
void LimitRanges(base::http::Request& r);

// Folder watches open at once: in all, and through connections given the same folders. More
// are refused with 503.
inline constexpr size_t kMaxWatches = 256;
inline constexpr size_t kMaxScopeWatches = 64;

// The routes, for the handler. Every path passes the access check first.
void ServeFile(const Access& access, base::http::ResponseWriter& w, base::http::Request& r);
void ServeWatch(const Access& access, base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace vantrel::fileshost
