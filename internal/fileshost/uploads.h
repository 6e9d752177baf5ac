// Uploads into a root's receiving folder: the plain multipart form and the resumable protocol
// (POST to create, HEAD for the offset, PATCH to append and land, DELETE). Received files never
// replace anything: each takes the first free numbered name by an exclusive create. Unfinished
// resumable uploads wait in the hidden spool ".vlupload" inside the receiving folder and are
// swept 7 days after their last write. A landed upload leaves a record of where it landed for as
// long, so a client whose answer was lost learns that it is complete instead of sending it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/sync.h"
#include "internal/fileshost/pages.h"
#include "internal/fileshost/streams.h"

namespace vantrel::fileshost {

VANTREL_SENTINEL(kErrNameTaken, "that name is taken");
VANTREL_SENTINEL(kErrNoNames, "too many files with that name");
VANTREL_SENTINEL(kErrNoUpload, "no such upload");
VANTREL_SENTINEL(kErrBadUploadID, "that is not an upload id");
VANTREL_SENTINEL(kErrOffsetMismatch, "that is not where this upload is");
VANTREL_SENTINEL(kErrNoRoom, "not enough room on the receiving disk");

inline constexpr std::string_view kSpoolName = ".vlupload";
inline constexpr base::Duration kSpoolLife = std::chrono::hours(24 * 7);
inline constexpr base::Duration kHoldWait = std::chrono::seconds(5);
inline constexpr int kMaxNameTries = 100;
inline constexpr mode_t kReceivedMode = 0664;
inline constexpr mode_t kSpoolMode = 0775;
inline constexpr size_t kUploadIDLen = 16;
// Unfinished uploads that may wait in one receiving folder, and that one connection may have
// made and left waiting; more are refused with 503 until some land, are deleted or swept.
inline constexpr size_t kMaxOpenUploads = 1024;
inline constexpr size_t kMaxConnUploads = 64;
// What an upload's own files take of the disk before any byte arrives: a block or two.
inline constexpr uint64_t kUploadCost = 8192;

// The last element of a sent name ("\" taken as "/", spaces trimmed); "upload" when that leaves
// nothing, ".", ".." or "/".
std::string SafeName(std::string_view name);

// Tries the numbered names of the safe name (1 to 100) with take: kErrNameTaken moves on, any
// other error is the answer, success answers the name used; kErrNoNames after the last.
using TakeFn = std::function<base::Error(const std::string& candidate)>;
base::Result<std::string> Claim(std::string_view name, const TakeFn& take);

// Creates the first free numbered name of `name` exclusively in the folder: the file, open for
// writing, and the name it took.
base::Result<std::pair<base::Fd, std::string>> CreateFree(int folder, std::string_view name);
// Creates a free name exclusively in the folder and copies body into it, each piece only when
// `room` (when given: the disk's reserve) has room for it, else failing with kErrNoRoom and the
// room's detail. A failure removes the file.
base::Result<std::string> Save(int folder, std::string_view name, base::Reader& body,
                               Room* room = nullptr);
// Reserves a free name exclusively in the folder and renames from_name (in from_dir) onto it.
// before_rename, when given, is called with the reserved name just before the rename; its error
// gives the reservation back and is the answer.
base::Result<std::string> Land(int folder, std::string_view name, int from_dir,
                               const std::string& from_name, const TakeFn& before_rename = nullptr);

// Whether id is 32 lowercase hexadecimal digits.
bool IsUploadID(std::string_view id);
std::string NewUploadID();

struct UploadState {
  int64_t offset = 0;
  std::string name;
  int64_t total = -1;
  // Landed already: name is the name it landed under and offset its size.
  bool landed = false;
};

// The receiving folder at rest inside the root, confined to it.
base::Result<base::Fd> OpenInbox(const std::vector<Root>& roots, const Root& root,
                                 std::string_view rest);
// The spool inside the receiving folder, made (0775) when missing.
base::Result<base::Fd> OpenSpool(int inbox);
base::Result<std::string> CreateUpload(int spool, std::string_view name, int64_t total);
// kErrBadUploadID for a malformed id, kErrNoUpload for an unknown one.
base::Result<UploadState> ReadUpload(int spool, std::string_view id);
// Records that the upload landed under name with size bytes (the record "<id>.landed").
base::Error RecordLanded(int spool, std::string_view id, std::string_view name, int64_t size);
// Removes the upload's files and its landed record.
void DropUpload(int spool, std::string_view id);
// Drops every upload whose data file was last written kSpoolLife or more before now, and every
// landed record as old; gives how many uploads still wait.
size_t SweepSpool(int spool, base::Time now);

// Appends to one upload strictly one request at a time.
class UploadGate {
 public:
  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept;
    Held& operator=(Held&& o) noexcept;
    ~Held();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class UploadGate;
    UploadGate* gate_ = nullptr;
    std::string id_;
  };

  // Waits up to kHoldWait on clock for the id's token; an empty Held when the wait ran out or
  // ctx ended first.
  Held Hold(const base::Context& ctx, const std::string& id, base::Clock& clock);
  // Ids with a holder or a waiter (tests).
  size_t Entries() const;

 private:
  struct Lock {
    std::shared_ptr<base::Chan<int>> ch = std::make_shared<base::Chan<int>>(1);
    int holders = 0;
  };
  void Release(const std::string& id, bool took);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Lock>> locks_;  // guarded by mu_
};

// The process's one gate.
UploadGate& Gate();

// The routes (Pages::Serve has checked the root and found the `upload` key or a POST).
void ServeFormUpload(const Pages& pages, const Root& root, const std::string& rest,
                     base::http::ResponseWriter& w, base::http::Request& r);
void ServeResumable(const Pages& pages, const Root& root, const std::string& rest,
                    base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace vantrel::fileshost
