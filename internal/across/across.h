// Copying and moving files between this machine and other devices' file servers, or within one
// device. A device is "local" (this machine) or a device id whose file server is reached over
// the file link. Every byte passes through this machine: a copy between two far places is
// fetched into a temporary file here and sent on from there.
//
// Far paths stay text in the far system's form; this machine never cleans them with its own
// rules (JoinFar, BaseFar, splitFar decide by the path's own look).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"
#include "internal/filesrpc/filesrpc.h"
#include "internal/localfs/localfs.h"

namespace vantrel::across {

inline constexpr std::string_view kLocal = "local";

// --- Stores and doors ---------------------------------------------------------------------------

// A reader or writer that must be closed.
class ReadCloser : public base::Reader, public base::Closer {};
class WriteCloser : public base::Writer, public base::Closer {};

struct Opened {
  std::unique_ptr<ReadCloser> r;
  int64_t size = 0;
};

// The operations on this machine's files.
class Store {
 public:
  virtual ~Store() = default;
  // Never replaces an existing entry.
  virtual base::Result<std::unique_ptr<WriteCloser>> Create(const std::string& path) = 0;
  // Whether the entry is a folder; an error when there is no entry.
  virtual base::Result<bool> IsDir(const std::string& path) = 0;
  virtual base::Result<localfs::Listing> List(const std::string& path) = 0;
  virtual base::Error MkdirAll(const std::string& path) = 0;
  virtual base::Result<Opened> Open(const std::string& path) = 0;
  // Removes the path and everything below it; a missing path is no failure.
  virtual base::Error RemoveAll(const std::string& path) = 0;
  // Removes a folder only when it is empty.
  virtual base::Error RemoveEmptyDir(const std::string& path) = 0;
  // Renames the entry within its own folder; a file already under the name is replaced in one
  // step, a folder never.
  virtual base::Error Rename(const std::string& path, const std::string& name) = 0;
};

class OSStore final : public Store {
 public:
  base::Result<std::unique_ptr<WriteCloser>> Create(const std::string& path) override;
  base::Result<bool> IsDir(const std::string& path) override;
  base::Result<localfs::Listing> List(const std::string& path) override;
  base::Error MkdirAll(const std::string& path) override;
  base::Result<Opened> Open(const std::string& path) override;
  base::Error RemoveAll(const std::string& path) override;
  base::Error RemoveEmptyDir(const std::string& path) override;
  base::Error Rename(const std::string& path, const std::string& name) override;
};

// A failure on this machine's side of a transfer, as opposed to on the far device or the link.
class HereError final : public base::ErrorNode {
 public:
  explicit HereError(base::Error err) : err_(std::move(err)) {}
  std::string Text() const override { return err_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  std::string TypeName() const override { return "*across.HereError"; }
  const base::Error& Err() const { return err_; }

 private:
  base::Error err_;
};
// Wraps a failure as HereError; success stays success.
base::Error here(base::Error err);

// Gives the connect function of a device's file server, or why there is none.
using Dialer = std::function<base::Result<filesrpc::DialFunc>(const std::string& device)>;

// One file link client per far device. Used by one job at a time: not locked.
class Doors {
 public:
  explicit Doors(Dialer dial, std::shared_ptr<Store> local = std::make_shared<OSStore>())
      : dial_(std::move(dial)), local_(std::move(local)) {}
  ~Doors() { Close(); }
  Doors(const Doors&) = delete;
  Doors& operator=(const Doors&) = delete;

  // The device's client, made on first use; a device that cannot be dialled is not remembered.
  base::Result<std::shared_ptr<filesrpc::Client>> At(const std::string& device);
  // Closes the idle connections of every client made so far.
  void Close();
  Store& local() { return *local_; }

 private:
  std::map<std::string, std::shared_ptr<filesrpc::Client>> m_;
  Dialer dial_;
  std::shared_ptr<Store> local_;
};

std::unique_ptr<Doors> NewDoors(Dialer dial);

base::Result<localfs::Listing> ListOn(const base::Context& ctx, Doors& doors,
                                      const std::string& device, const std::string& path);
base::Result<bool> isDirOn(const base::Context& ctx, Doors& doors, const std::string& device,
                           const std::string& path);
base::Error MakeDirOn(const base::Context& ctx, Doors& doors, const std::string& device,
                      const std::string& path);

// --- Far paths ----------------------------------------------------------------------------------

bool looksWindows(std::string_view path);
std::string JoinFar(std::string_view device, std::string_view folder, std::string_view name);
std::string BaseFar(std::string_view device, std::string_view path);
struct FarSplit {
  std::string dir;
  std::string name;
  bool operator==(const FarSplit&) const = default;
};
FarSplit splitFar(std::string_view device, std::string_view path);
// Whether `path` is `folder` or lies below it, by the path's own rules (Windows paths compared
// without regard to letter case or the kind of separator).
bool withinFar(std::string_view folder, std::string_view path);

// --- Destinations -------------------------------------------------------------------------------

// The destination name is taken.
class clashError final : public base::ErrorNode {
 public:
  clashError(std::string dst, base::Error err) : dst_(std::move(dst)), err_(std::move(err)) {}
  std::string Text() const override { return err_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  std::string TypeName() const override { return "*across.clashError"; }
  const std::string& dst() const { return dst_; }

 private:
  std::string dst_;
  base::Error err_;
};

enum class Finish { kKeep, kDiscard };

// A local destination file being written; finish is called exactly once by the copy that opened
// it: kKeep after the last byte, kDiscard when it fails before that.
struct Dst {
  std::unique_ptr<WriteCloser> w;
  std::function<base::Error(Finish)> finish;
};

// Opens a local destination. Without replace the file is made new (a taken name is a
// clashError). With replace the bytes go to a hidden part file beside it, which takes the name in
// one rename when complete, so the old file stays whole until then and a folder that took the
// name meanwhile is never removed.
base::Result<Dst> openDst(Store& store, const std::string& dst, bool replace);

// --- Progress and questions ---------------------------------------------------------------------

using Choice = std::string;
inline const Choice kSkip = "skip";
inline const Choice kSkipAll = "skip-all";
inline const Choice kOverwrite = "overwrite";
inline const Choice kOverwriteAll = "overwrite-all";
inline const Choice kCancel = "cancel";

struct Clash {
  std::string name;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t old_size = 0;
  int64_t old_mtime = 0;
  bool operator==(const Clash&) const = default;
};

struct Progress {
  int64_t id = 0;
  std::string state;  // walk, run, ask, stop, end
  std::string dev;
  std::string dst;
  std::string name;
  int64_t done = 0;
  int64_t total = 0;
  int64_t bytes = 0;
  int64_t of = 0;
  std::optional<Clash> ask;
};
std::string ToJson(const Progress& p);
std::string ToJson(const Clash& c);

VANTREL_SENTINEL(kErrNoScreen, "물을 화면이 없습니다");

// The reporting path of one job: byte reports at most one per 250 ms across the whole job,
// state reports and finished files at once, and one pending question at a time.
class Pusher {
 public:
  using PushFunc = std::function<void(const Progress&)>;
  static constexpr base::Duration tick = std::chrono::milliseconds(250);

  Pusher(PushFunc push, int64_t id, std::string dev, std::string dst,
         base::Clock& clock = base::RealClock());

  void say(const std::string& state, const std::string& name, int64_t bytes, int64_t of);
  void walked(int64_t count);
  void finishedOne(const std::string& name);
  // Asks the user interface and waits for its answer or the end of ctx.
  base::Result<Choice> ask(const base::Context& ctx, const Clash& clash);
  base::Result<Choice> Ask(const base::Context& ctx, const Clash& clash) { return ask(ctx, clash); }
  // Delivers an answer to the pending question; false when none is pending, the choice is not
  // one of the five, or an answer already waits.
  bool Answer(const Choice& choice);

  // Counting k bytes of a file: a byte report when the last one is a tick old.
  void counted(const std::string& name, int64_t n, int64_t of);

 private:
  const PushFunc push_;
  const int64_t id_;
  const std::string dev_, dst_;
  base::Clock& clock_;
  std::mutex mu_;
  int64_t total_ = 0;    // guarded by mu_
  int64_t done_ = 0;     // guarded by mu_
  base::Time last_;      // guarded by mu_
  bool asking_ = false;  // guarded by mu_
  base::Chan<Choice> answer_{1};
};

std::shared_ptr<Pusher> NewPusher(Pusher::PushFunc push, int64_t id, std::string dev,
                                  std::string dst, base::Clock& clock = base::RealClock());
// Answer on a Pusher that may be absent.
bool Answer(Pusher* p, const Choice& choice);

// The byte counter of one file: as a reader it counts what it passes on from src; as a writer
// it counts and accepts everything.
class counter final : public base::Reader, public base::Writer {
 public:
  counter(Pusher* p, std::string name, int64_t of, base::Reader* src = nullptr)
      : p_(p), name_(std::move(name)), of_(of), src_(src) {}
  void sized(int64_t size) {
    if (of_ == 0 && size > 0) of_ = size;
  }
  int64_t n() const { return n_; }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override;
  base::Error DoWrite(std::span<const uint8_t> p) override;

 private:
  void count(size_t k);
  Pusher* p_;
  std::string name_;
  int64_t of_;
  int64_t n_ = 0;
  base::Reader* src_;
};

// The clash facts, and whether the entry already at the destination is a folder.
struct ClashFacts {
  Clash clash;
  bool dst_dir = false;
};
ClashFacts clashInfo(const base::Context& ctx, Doors& doors, const std::string& from,
                     const std::string& to, const std::string& src, const std::string& dst);
struct EntryFacts {
  int64_t size = 0;
  int64_t mtime = 0;
  bool dir = false;
  bool found = false;
};
EntryFacts entryOn(const base::Context& ctx, Doors& doors, const std::string& device,
                   const std::string& path);

// --- The engine ---------------------------------------------------------------------------------

VANTREL_SENTINEL(ErrStopped, "전송을 멈췄습니다");
VANTREL_SENTINEL(
    errOldFar,
    "저쪽 vantrel 가 덮어쓰기보다 오래돼서 바꿔 쓰지 못했습니다 — 저쪽을 판올림해 주세요");
// A copy or move whose destination is one of its sources or lies inside one.
VANTREL_SENTINEL(ErrIntoItself, "폴더를 그 자신 안으로 옮기거나 베낄 수 없습니다");

// Folders a move left in place because they held entries that were not part of its plan
// (files that appeared while it ran). Everything planned was moved.
class KeptError final : public base::ErrorNode {
 public:
  explicit KeptError(std::vector<std::string> kept) : kept_(std::move(kept)) {}
  std::string Text() const override;
  std::string TypeName() const override { return "*across.KeptError"; }
  const std::vector<std::string>& Kept() const { return kept_; }

 private:
  std::vector<std::string> kept_;
};

struct Job {
  std::string From;
  std::vector<std::string> Paths;
  std::string To;
  std::string Dst;
  bool Move = false;
  std::string TempDir;
  bool Ask = false;
};

struct acrossPlan {
  std::string src;
  std::string dst;
  bool dir = false;
};

inline constexpr int kMaxDepth = 64;

struct Ran {
  int64_t files = 0;
  base::Error err;
};

// Runs a job on the caller's task. The Pusher may be null: nothing is reported and no question
// can be asked.
Ran Run(const base::Context& ctx, Doors& doors, const Job& job, Pusher* p);

// Sends one stream to a path on a device without replacing (a taken name is a clashError).
base::Error PushReader(const base::Context& ctx, Doors& doors, const std::string& device,
                       const std::string& path, base::Reader& src, int64_t size, Pusher* p,
                       const std::string& name);

base::Error StoppedOr(const base::Context& ctx, base::Error err);

}  // namespace vantrel::across
