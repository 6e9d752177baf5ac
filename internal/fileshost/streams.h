// Whole files over the file link: /file sends a file or its thumbnail (GET, HEAD) and receives
// one (PUT) into a hidden part file that takes the target's name only when complete, after a
// test that the file leaves a reserve of free space for the machine itself. /watch streams a
// line whenever the folder it names settles after a change.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <string>

#include "base/clock.h"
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

// Room promised to the receives in flight. Each receive claims what it will write before it
// writes it (a declared length at once, a body of unknown length as its bytes arrive), and a
// claim fits only in the volume's free space less the reserve less what the other receives of
// that volume have claimed and not yet written: receives running at once cannot together eat
// into the reserve that each alone would keep. What was claimed and not written is given back
// when the promise ends.
// Room for what a copy writes: asked before each piece it writes, told once the piece is written.
class Room {
 public:
  virtual ~Room() = default;
  // Whether a write of n bytes fits (claiming what it needs when it does).
  virtual bool ClaimFor(uint64_t n) = 0;
  virtual void Wrote(uint64_t n) = 0;
  // What a refusal says after "not enough room on the receiving disk: ".
  virtual std::string Detail() const = 0;
};

class Promise final : public Room {
 public:
  // For the volume holding the folder open at dir_fd.
  explicit Promise(int dir_fd);
  ~Promise() override;
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  // Claims n more bytes; false when they do not fit (nothing is claimed then). Unknown volume
  // figures, or a total of 0, let everything fit.
  bool Claim(uint64_t n);
  // n bytes reached the file: the volume's free space shows them from now on.
  void Wrote(uint64_t n) override;
  // Claims what a write of n bytes needs beyond what is claimed and not yet written.
  bool ClaimFor(uint64_t n) override { return n <= open_ || Claim(n - open_); }
  // "%s free of %s, and %s stays free for the machine itself", as the last claim saw them.
  std::string Detail() const override;

  // The volume's figures as the last claim saw them, with the free space less the others'
  // promises: what the 507 texts tell.
  const base::Result<Space>& seen() const { return seen_; }

 private:
  const int dir_fd_;
  uint64_t dev_ = 0;
  bool known_ = false;
  uint64_t open_ = 0;  // claimed, not yet written
  base::Result<Space> seen_;
};

// Bytes promised and not yet written on all volumes (tests).
uint64_t Promised();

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

// The slowest a request body may come to the file server, which serves with it as its HTTP
// server's body floor: 1 KiB a second, over each minute. A slower receive ends, with nothing
// half-written left behind: a part file goes, an append keeps what arrived.
inline constexpr base::http::BodyFloor kBodyFloor{.bytes = 60 * 1024,
                                                  .window = std::chrono::seconds(60)};
VANTREL_SENTINEL(kErrTooSlow, "it came slower than 1 KiB a second over a minute");

// The routes, for the handler. Every path passes the access check first. A received body is
// read as it comes, with no task waiting for a slow sender (base::http::ReceiveBody).
void ServeFile(const Access& access, base::http::ResponseWriter& w, base::http::Request& r);
void ServeWatch(const Access& access, base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace vantrel::fileshost
