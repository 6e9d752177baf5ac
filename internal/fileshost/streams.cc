#include "internal/fileshost/streams.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/http/content.h"
#include "base/io.h"
#include "base/random.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/dirwatch/dirwatch.h"
#include "internal/fileshost/preamble.h"
#include "internal/fileshost/thumb.h"
#include "internal/localfs/localfs.h"
#include "internal/localfs/machine.h"

namespace vantrel::fileshost {

namespace fp = base::filepath;
namespace http = base::http;

namespace {

constexpr std::string_view kSyncMark = ".vantrel-sync";

// The access check for one request, and the opener confined to what it let through.
class Checks {
 public:
  Checks(const Access& access, const FilesPreamble* scope) : access_(access), scope_(scope) {}
  base::Error Check(const std::string& path, bool write) {
    Grant g = access_.Check(scope_, path, write);
    if (!g.refusal && !g.root.empty()) roots_.push_back(std::move(g.root));
    return g.refusal;
  }
  localfs::Opener Opener() const { return OpenerFor(scope_, roots_); }

 private:
  const Access& access_;
  const FilesPreamble* scope_;
  std::vector<std::string> roots_;
};

// One watch counted against the caps while it lives: kMaxWatches in all, kMaxScopeWatches for
// the connections given the same folders (a far device's connections each carry its grant).
class WatchTicket {
 public:
  explicit WatchTicket(const FilesPreamble* scope)
      : key_(scope == nullptr ? "" : EncodePreamble(*scope)) {
    std::lock_guard lk(mu());
    if (total() >= kMaxWatches) return;
    if (!key_.empty() && per_scope()[key_] >= kMaxScopeWatches) return;
    ++total();
    if (!key_.empty()) ++per_scope()[key_];
    held_ = true;
  }
  ~WatchTicket() {
    if (!held_) return;
    std::lock_guard lk(mu());
    --total();
    if (!key_.empty() && --per_scope()[key_] == 0) per_scope().erase(key_);
  }
  WatchTicket(const WatchTicket&) = delete;
  WatchTicket& operator=(const WatchTicket&) = delete;
  explicit operator bool() const { return held_; }

 private:
  static std::mutex& mu() {
    static auto* m = new std::mutex;
    return *m;
  }
  static size_t& total() {  // guarded by mu()
    static size_t n = 0;
    return n;
  }
  static std::map<std::string, size_t>& per_scope() {  // guarded by mu()
    static auto* m = new std::map<std::string, size_t>;
    return *m;
  }

  const std::string key_;
  bool held_ = false;
};

// 404 for a missing file, 403 for a refused one, 500 for anything else.
int StatusOf(const base::Error& err) {
  switch (base::ErrnoOf(err)) {
    case ENOENT:
    case ENOTDIR:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
    default:
      return 500;
  }
}

void SendFile(const std::string& path, const localfs::Opener& open, http::ResponseWriter& w,
              http::Request& r) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the request.
  base::Result<base::Fd> fd =
      localfs::detail::OpenWith(open, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, "open", path);
  if (!fd) {
    http::WriteError(w, fd.error().Message(), StatusOf(fd.error()));
    return;
  }
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) {
    http::WriteError(w, base::NewPathError("stat", path, errno).Message(), 500);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    http::WriteError(w, "that is a directory; fs.list reads those", 400);
    return;
  }
  w.header().Set("Content-Type", "application/octet-stream");
  LimitRanges(r);
  const int raw = fd->get();
  const base::Time modtime(std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  http::ServeContent(w, r, modtime, static_cast<uint64_t>(st.st_size),
                     [raw, &path](std::span<uint8_t> p, uint64_t off) -> base::Result<size_t> {
                       for (;;) {
                         ssize_t n = pread(raw, p.data(), p.size(), static_cast<off_t>(off));
                         if (n >= 0) return static_cast<size_t>(n);
                         if (errno != EINTR) {
                           return base::Fail(base::NewPathError("read", path, errno));
                         }
                       }
                     });
}

void SendThumb(const std::string& path, const localfs::Opener& open, http::ResponseWriter& w,
               const http::Request& r) {
  base::Result<std::string> jpeg = Thumbnail(path, open, r.ctx);
  if (!jpeg) {
    http::WriteError(w, jpeg.error().Message(), 404);
    return;
  }
  w.header().Set("Vantrel-Thumb", "1");
  w.header().Set("Content-Type", "image/jpeg");
  w.header().Set("Content-Length", std::to_string(jpeg->size()));
  w.WriteHeader(200);
  (void)w.Write(*jpeg);
}

// The backup-marker test: "" when the root carries the marker, else the 412 text.
std::string MarkThere(const Access& access, const FilesPreamble* scope, const std::string& root) {
  if (!fp::IsAbs(root)) return "the sync folder has to be absolute: " + root;
  Checks checks(access, scope);
  if (base::Error no = checks.Check(root, false)) return no.Message();
  const std::string missing =
      "the backup folder has no .vantrel-sync mark, so nothing was written - is the backup disk "
      "attached? " +
      root;
  base::Result<base::Fd> dir = localfs::detail::OpenWith(checks.Opener(), fp::Clean(root),
                                                         O_PATH | O_DIRECTORY, "open", root);
  if (!dir) return missing;
  struct stat st {};
  if (fstatat(dir->get(), std::string(kSyncMark).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return missing;
  }
  return "";
}

// Go's strconv.ParseInt(v, 10, 64): an optional sign, then decimal digits.
bool ParseUnixSeconds(const std::string& v, int64_t* out) {
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (neg ? mag > uint64_t{1} << 63 : mag > uint64_t(INT64_MAX)) return false;
  *out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

// "rename FROM TO: message" without replacing what is at `to`. A file system without the
// no-replace rename gets a link and an unlink, which fails the same way when `to` exists.
base::Error RenameNoReplace(int dir_fd, const std::string& from_name, const std::string& to_name,
                            const std::string& from, const std::string& to) {
  int code = 0;
  if (renameat2(dir_fd, from_name.c_str(), dir_fd, to_name.c_str(), RENAME_NOREPLACE) != 0) {
    code = errno;
    if (code == EINVAL || code == ENOSYS) {
      code = 0;
      if (linkat(dir_fd, from_name.c_str(), dir_fd, to_name.c_str(), 0) != 0) {
        code = errno;
      } else {
        (void)unlinkat(dir_fd, from_name.c_str(), 0);
      }
    }
  }
  if (code == 0) return {};
  return base::Errorf("rename %s %s: %w", from, to, base::Errno(code));
}

struct ReceiveError {
  int status;
  std::string text;
};

// The 507 text of the reserve.
std::string NoRoomText(const Space& s, uint64_t size, const std::string& size_text = "") {
  return base::Sprintf(
      "not enough room on the receiving disk, so nothing was kept: %s free of %s, this file is %s "
      "and %s stays free for the machine itself",
      Human(s.free), Human(s.total), size_text.empty() ? Human(size) : size_text,
      Human(Reserve(s.total)));
}

// A received file's body on its way into its part file; once all of it has come, the part file
// takes the target's name, and otherwise goes.
struct ReceiveSink final : http::BodySink {
  base::Fd dir;  // the receiving folder: the promise below and every name are relative to it
  std::string folder, name, target, part_name;
  base::Fd out;
  bool replace = false, has_mtime = false;
  int64_t mtime = 0;
  base::Result<Space> space = base::Fail(base::Errno(EBADF));
  std::unique_ptr<Promise> promise;
  uint64_t wrote = 0;
  bool over_reserve = false;

  ~ReceiveSink() override {
    // Dropped without an end (the server closed before the body started): nothing half-written
    // stays behind.
    if (out.valid()) {
      out.Reset();
      DropPart();
    }
    promise.reset();  // before the folder it refers to closes
  }

  void DropPart() { (void)unlinkat(dir.get(), part_name.c_str(), 0); }
  std::string Part() const { return fp::Join({folder, part_name}); }

  base::Error Write(std::span<const uint8_t> p) override {
    if (!promise->ClaimFor(p.size())) {
      over_reserve = true;
      return base::NewError("not enough room");
    }
    size_t done = 0;
    while (done < p.size()) {
      ssize_t k = write(out.get(), p.data() + done, p.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return base::NewPathError("write", Part(), errno);
      done += static_cast<size_t>(k);
      wrote += static_cast<uint64_t>(k);
      promise->Wrote(static_cast<uint64_t>(k));
    }
    return {};
  }

  void Done(http::ResponseWriter& w, const base::Error& body_err) override {
    const int dfd = dir.get();
    if (over_reserve) {
      out.Reset();
      DropPart();
      // The file is larger than what arrived and the room that was left for it.
      const Space& now = *promise->seen();
      const uint64_t keep = Reserve(now.total);
      const uint64_t room = wrote + (now.free > keep ? now.free - keep : 0);
      http::WriteError(w, NoRoomText(space ? *space : now, 0, "over " + Human(room)), 507);
      return;
    }
    base::Error copy_err = body_err;
    int status = 500;
    if (base::Is(body_err, http::kErrBodyTooSlow)) {
      copy_err = kErrTooSlow;
      status = 408;
    }
    if (!copy_err && close(out.Release()) != 0) copy_err = base::NewPathError("close", Part(), errno);
    if (copy_err) {
      out.Reset();
      DropPart();
      const bool full = DiskFull(copy_err);
      http::WriteError(w,
                       base::Sprintf("only %d bytes arrived, so %s%s: %v", wrote,
                                     replace ? "the old file was kept" : "nothing was kept",
                                     full ? "; the receiving disk is full" : "", copy_err),
                       full ? 507 : status);
      return;
    }

    (void)fchmodat(dfd, part_name.c_str(), 0644, 0);
    if (has_mtime) {
      const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
      (void)utimensat(dfd, part_name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    base::Error renamed;
    if (replace) {
      if (renameat(dfd, part_name.c_str(), dfd, name.c_str()) != 0) {
        renamed = base::Errorf("rename %s %s: %w", Part(), target, base::Errno(errno));
      }
    } else {
      renamed = RenameNoReplace(dfd, part_name, name, Part(), target);
    }
    if (renamed) {
      DropPart();
      http::WriteError(
          w, "the file arrived but did not take the name, so it was not kept: " + renamed.Message(),
          base::ErrnoOf(renamed) == EEXIST ? 409 : 500);
      return;
    }

    std::string answer = base::Sprintf("{\"wrote\":%d", wrote);
    if (base::Result<Space> after = SpaceOf(dfd); after) {
      const uint64_t keep = Reserve(after->total);
      const uint64_t room = after->free > keep ? after->free - keep : 0;
      answer += base::Sprintf(",\"room\":%d,\"total\":%d", room, after->total);
    }
    answer += "}\n";
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(answer);
  }
};

void Receive(const Access& access, const FilesPreamble* scope, Checks& checks,
             const std::string& path, http::ResponseWriter& w, http::Request& r) {
  const http::Values q = r.url.Query();
  const bool replace = q.Get("replace") == "1";
  if (q.Has("root")) {
    if (std::string no = MarkThere(access, scope, q.Get("root")); !no.empty()) {
      http::WriteError(w, no, 412);
      return;
    }
  }
  int64_t mtime = 0;
  const bool has_mtime = q.Has("mtime");
  if (has_mtime && !ParseUnixSeconds(q.Get("mtime"), &mtime)) {
    http::WriteError(w, "mtime has to be unix seconds: " + q.Get("mtime"), 400);
    return;
  }
  const std::string target = fp::Clean(path);
  const std::string folder = fp::Dir(target);
  const std::string name = fp::Base(target);
  base::Result<base::Fd> dir =
      localfs::detail::OpenWith(checks.Opener(), folder, O_RDONLY | O_DIRECTORY, "open", folder);
  if (!dir || name.empty() || name == "/" || name == "." || name == "..") {
    http::WriteError(w, "the receiving place is not there: " + folder, 400);
    return;
  }
  const int dfd = dir->get();
  struct stat st {};
  if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode) && replace) {
      http::WriteError(w, "a folder by that name is there, so it was not replaced: " + name, 409);
      return;
    }
    if (!replace) {
      http::WriteError(w, "open " + target + ": file already exists", 409);
      return;
    }
  }

  // The reserve, with what the other receives in flight have promised. A declared length is
  // claimed at once; a body of unknown length is refused once the room is gone, and claimed as
  // it arrives.
  const base::Result<Space> space = SpaceOf(dfd);
  auto promise = std::make_unique<Promise>(dfd);
  const int64_t declared = r.content_length;
  if (declared > 0 && !promise->Claim(static_cast<uint64_t>(declared))) {
    http::WriteError(w, NoRoomText(*promise->seen(), static_cast<uint64_t>(declared)), 507);
    return;
  }
  if (declared < 0 && !promise->Claim(1)) {
    http::WriteError(w, NoRoomText(*promise->seen(), 0, "of a size not given"), 507);
    return;
  }

  const std::string part_name = PartName(name);
  base::Fd out(
      openat(dfd, part_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) {
    const int code = errno;
    http::WriteError(w, base::NewPathError("open", fp::Join({folder, part_name}), code).Message(),
                     code == EACCES || code == EPERM ? 403 : 500);
    return;
  }
  // The body goes into the part file as it comes, with no task waiting for a slow sender.
  auto sink = std::make_shared<ReceiveSink>();
  sink->dir = std::move(*dir);
  sink->folder = folder;
  sink->name = name;
  sink->target = target;
  sink->part_name = part_name;
  sink->out = std::move(out);
  sink->replace = replace;
  sink->has_mtime = has_mtime;
  sink->mtime = mtime;
  sink->space = space;
  sink->promise = std::move(promise);
  if (declared == 0 || !r.body_reader) {
    sink->Done(w, {});
    return;
  }
  http::ReceiveBody(w, r, std::move(sink));
}

}  // namespace

namespace {

// The promises of the receives in flight, per volume.
std::mutex& LedgerMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<uint64_t, uint64_t>& Ledger() {  // guarded by LedgerMu()
  static auto* promised = new std::map<uint64_t, uint64_t>;
  return *promised;
}

}  // namespace

Promise::Promise(int dir_fd) : dir_fd_(dir_fd), seen_(base::Fail(base::Errno(EBADF))) {
  struct stat st {};
  if (fstat(dir_fd, &st) == 0) {
    dev_ = st.st_dev;
    known_ = true;
  }
}

Promise::~Promise() {
  if (open_ == 0) return;
  std::lock_guard lk(LedgerMu());
  auto it = Ledger().find(dev_);
  if (it == Ledger().end()) return;
  it->second -= std::min(it->second, open_);
  if (it->second == 0) Ledger().erase(it);
}

bool Promise::Claim(uint64_t n) {
  std::lock_guard lk(LedgerMu());
  // The figures are read under the lock, so that two claims never both see the same room.
  seen_ = SpaceOf(dir_fd_);
  if (!known_ || !seen_ || seen_->total == 0) return true;
  uint64_t& promised = Ledger()[dev_];
  const uint64_t others = promised - std::min(promised, open_);
  seen_->free -= std::min(seen_->free, others);
  const uint64_t keep = Reserve(seen_->total);
  if (seen_->free < keep || seen_->free - keep < n) {
    if (promised == 0) Ledger().erase(dev_);
    return false;
  }
  promised += n;
  open_ += n;
  return true;
}

void Promise::Wrote(uint64_t n) {
  n = std::min(n, open_);
  if (n == 0) return;
  std::lock_guard lk(LedgerMu());
  open_ -= n;
  auto it = Ledger().find(dev_);
  if (it == Ledger().end()) return;
  it->second -= std::min(it->second, n);
  if (it->second == 0) Ledger().erase(it);
}

std::string Promise::Detail() const {
  if (!seen_) return "";
  return base::Sprintf("%s free of %s, and %s stays free for the machine itself",
                       Human(seen_->free), Human(seen_->total), Human(Reserve(seen_->total)));
}

uint64_t Promised() {
  std::lock_guard lk(LedgerMu());
  uint64_t sum = 0;
  for (const auto& [dev, n] : Ledger()) sum += n;
  return sum;
}

uint64_t Reserve(uint64_t total) {
  return std::min(total / 10, std::clamp(total / 50, kGiB, 10 * kGiB));
}

std::string Human(uint64_t bytes) {
  if (bytes >= kGiB) return base::Sprintf("%.1f GB", double(bytes) / double(kGiB));
  if (bytes < (1u << 20)) return base::Sprintf("%d bytes", bytes);
  return base::Sprintf("%.1f MB", double(bytes) / double(1u << 20));
}

bool DiskFull(const base::Error& err) { return base::ErrnoOf(err) == ENOSPC; }

base::Result<Space> SpaceOf(int dir_fd) {
  struct statvfs vfs {};
  if (fstatvfs(dir_fd, &vfs) != 0) return base::Fail(base::Errno(errno));
  return Space{.free = uint64_t{vfs.f_bavail} * vfs.f_frsize,
               .total = uint64_t{vfs.f_blocks} * vfs.f_frsize};
}

Fit RoomFor(const base::Result<Space>& space, int64_t size) {
  if (size <= 0 || !space || space->total == 0) return {};
  const uint64_t keep = Reserve(space->total);
  if (space->free >= keep && space->free - keep >= static_cast<uint64_t>(size)) return {};
  return {false, NoRoomText(*space, static_cast<uint64_t>(size))};
}

std::string PartName(const std::string& name) {
  const std::string tail = "." + std::to_string(base::FastRand64() % 1'000'000'000) + ".vlpart";
  // A file system takes at most 255 bytes in a name: a long name is cut (at a character's start,
  // so the part file's name stays valid UTF-8) to leave room for the dot and the tail.
  size_t keep = std::min(name.size(), kMaxNameBytes - 1 - tail.size());
  while (keep > 0 && keep < name.size() &&
         (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return "." + name.substr(0, keep) + tail;
}

void LimitRanges(http::Request& r) {
  const std::string range = r.header.Get("Range");
  size_t ranges = 0;
  std::string_view rest = range;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (!base::text::TrimSpace(rest.substr(0, comma)).empty()) ++ranges;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (ranges > kMaxRanges) r.header.Del("Range");
}

void ServeFile(const Access& access, http::ResponseWriter& w, http::Request& r) {
  const http::Values q = r.url.Query();
  const std::string path = q.Get("path");
  if (path.empty()) {
    http::WriteError(w, "this path needs ?path=", 400);
    return;
  }
  if (!fp::IsAbs(path)) {
    http::WriteError(w, "the path has to be absolute", 400);
    return;
  }
  const FilesPreamble* scope = ScopeOf(r);
  const bool put = r.method == "PUT";
  Checks checks(access, scope);
  if (base::Error no = checks.Check(path, put)) {
    http::WriteError(w, no.Message(), 403);
    return;
  }
  if (r.method == "GET" || r.method == "HEAD") {
    if (q.Get("thumb") == "1") {
      SendThumb(path, checks.Opener(), w, r);
    } else {
      SendFile(path, checks.Opener(), w, r);
    }
  } else if (put) {
    Receive(access, scope, checks, path, w, r);
  } else {
    http::WriteError(w, "this path takes GET, HEAD or PUT", 405);
  }
}

void ServeWatch(const Access& access, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    http::WriteError(w, "this path takes GET", 405);
    return;
  }
  base::Result<std::string> dir = localfs::ResolveDir(r.url.Query().Get("path"), "");
  if (!dir) {
    http::WriteError(w, dir.error().Message(), 404);
    return;
  }
  Checks checks(access, ScopeOf(r));
  if (base::Error no = checks.Check(*dir, false)) {
    http::WriteError(w, no.Message(), 403);
    return;
  }
  base::Result<base::Fd> fd =
      localfs::detail::OpenWith(checks.Opener(), *dir, O_RDONLY | O_DIRECTORY, "open", *dir);
  if (!fd) {
    http::WriteError(w, base::Sprintf("%s is not a folder", *dir), 404);
    return;
  }

  WatchTicket ticket(ScopeOf(r));
  if (!ticket) {
    http::WriteError(w, "too many folder watches are open on this device", 503);
    return;
  }
  auto [ctx, cancel] = base::WithCancel(r.ctx);
  // The server's shutdown ends the watch (no task waits for it).
  std::function<bool()> unhook;
  if (std::optional<base::Context> stop = StopOf(r)) unhook = base::AfterFunc(*stop, cancel);
  std::mutex mu;
  bool wrote = false;  // guarded by mu
  auto line = [&](std::string_view word) {
    std::lock_guard lk(mu);
    if (!wrote) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      wrote = true;
    }
    if (w.Write(std::string(word) + "\n") || w.Flush()) cancel();
  };
  base::Error err = dirwatch::WatchOpen(
      ctx, fd->get(), *dir, [&] { line("armed"); }, [&] { line("changed"); });
  const bool ended = static_cast<bool>(ctx.Err());
  if (unhook) (void)unhook();
  cancel();
  std::lock_guard lk(mu);
  if (wrote || ended) return;
  http::WriteError(w, err.Message(), base::Is(err, dirwatch::kErrUnsupported) ? 501 : 500);
}

}  // namespace vantrel::fileshost
