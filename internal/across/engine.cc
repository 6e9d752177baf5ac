#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/across/across.h"

namespace vantrel::across {

namespace json = base::json;

namespace {

constexpr size_t kCopyBuffer = 256 << 10;

bool Far(const std::string& device) { return device != kLocal; }

void Say(Pusher* p, const std::string& state) {
  if (p != nullptr) p->say(state, "", 0, 0);
}

base::Error cutBy(int64_t copied, base::Error err) {
  if (copied == 0) return err;
  return base::Errorf("%d 개까지 갔습니다 — %w", copied, err);
}

// Writes each chunk to the destination and to the byte counter.
class Tee final : public base::Writer {
 public:
  Tee(base::Writer& a, base::Writer& b) : a_(a), b_(b) {}

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    if (base::Error err = a_.Write(p)) return here(err);
    return b_.Write(p);
  }

 private:
  base::Writer& a_;
  base::Writer& b_;
};

class Planner {
 public:
  Planner(const base::Context& ctx, Doors& doors, const Job& job)
      : ctx_(ctx), doors_(doors), job_(job) {}

  base::Result<std::vector<acrossPlan>> Plan() {
    for (const std::string& src : job_.Paths) {
      if (base::text::TrimSpace(src).empty()) continue;
      base::Result<bool> dir = isDirOn(ctx_, doors_, job_.From, src);
      if (!dir) return base::Fail(dir.error());
      const std::string dst = JoinFar(job_.To, job_.Dst, BaseFar(job_.From, src));
      if (base::Error err = NotIntoItself(src, dst)) return base::Fail(err);
      plan_.push_back({.src = src, .dst = dst, .dir = *dir});
      if (*dir) {
        if (base::Error err = Walk(src, dst, 1)) return base::Fail(err);
      }
    }
    if (plan_.empty()) return base::Fail(localfs::kErrNothingToDelete);
    return std::move(plan_);
  }

 private:
  // On one device, a source's destination must not be the source or lie inside it: the walk
  // would plan copies into what it copies, and a move would then drop the source with them.
  base::Error NotIntoItself(const std::string& src, const std::string& dst) {
    if (job_.From != job_.To) return {};
    bool inside = withinFar(src, dst);
    if (!inside && job_.From == kLocal) {
      // Links can make two texts one folder: compare where they really lead as well.
      char* real_src = realpath(src.c_str(), nullptr);
      char* real_dst = realpath(job_.Dst.c_str(), nullptr);
      if (real_src != nullptr && real_dst != nullptr) {
        inside =
            withinFar(real_src, base::filepath::Join({real_dst, base::filepath::Base(real_src)}));
      }
      free(real_src);
      free(real_dst);
    }
    if (inside) return base::Errorf("%w: %s", ErrIntoItself, src);
    return {};
  }

  base::Error Walk(const std::string& src, const std::string& dst, int depth) {
    if (depth > kMaxDepth) {
      return base::Errorf("%s 아래가 %d단보다 깊습니다 — 순환일 수 있습니다",
                          BaseFar(job_.From, src), kMaxDepth);
    }
    base::Result<localfs::Listing> l = ListOn(ctx_, doors_, job_.From, src);
    if (!l) return l.error();
    for (const localfs::Entry& e : l->entries) {
      const std::string csrc = JoinFar(job_.From, l->path, e.name);
      const std::string cdst = JoinFar(job_.To, dst, e.name);
      plan_.push_back({.src = csrc, .dst = cdst, .dir = e.dir});
      if (e.dir) {
        if (base::Error err = Walk(csrc, cdst, depth + 1)) return err;
      }
    }
    return {};
  }

  const base::Context& ctx_;
  Doors& doors_;
  const Job& job_;
  std::vector<acrossPlan> plan_;
};

// Copies src into a local destination, checking the job's context before each read.
base::Error CopyLocal(const base::Context& ctx, base::Reader& src, base::Writer& dst) {
  std::vector<uint8_t> buf(kCopyBuffer);
  while (true) {
    if (base::Error err = ctx.Err()) return err;
    base::Result<size_t> n = src.Read(std::span<uint8_t>(buf));
    if (!n) return base::Is(n.error(), base::kEOF) ? base::Error() : here(n.error());
    if (base::Error err = dst.Write(std::span<const uint8_t>(buf.data(), *n))) return here(err);
  }
}

base::Error pushStep(const base::Context& ctx, Doors& doors, const std::string& device,
                     const std::string& path, base::Reader& src, int64_t size, Pusher* p,
                     const std::string& name, bool replace) {
  auto c = doors.At(device);
  if (!c) return c.error();
  counter cnt(p, name, size, &src);
  base::Result<int64_t> sent =
      replace ? (*c)->PushReplace(ctx, path, cnt, size) : (*c)->Push(ctx, path, cnt, size);
  if (sent) return {};
  const filesrpc::FarError* far = filesrpc::AsFar(sent.error());
  if (far != nullptr && far->Code() == 409) {
    if (!replace) return base::MakeError<clashError>(path, sent.error());
    // A server that knows replacing refuses only a folder under the name, and says so.
    if (far->Msg().find("folder") == std::string::npos) return errOldFar;
  }
  return sent.error();
}

// A folder of a move that still holds something.
VANTREL_SENTINEL(kErrNotEmpty, "not empty");

class Engine {
 public:
  Engine(const base::Context& ctx, Doors& doors, const Job& job, Pusher* p)
      : ctx_(ctx), doors_(doors), job_(job), p_(p) {}

  base::Error Step(const acrossPlan& s, bool replace) {
    if (s.dir) return MakeDirOn(ctx_, doors_, job_.To, s.dst);
    base::Error err;
    if (!Far(job_.From) && !Far(job_.To)) {
      err = LocalCopy(s, replace);
    } else if (Far(job_.From) && !Far(job_.To)) {
      err = Pull(s, replace);
    } else if (!Far(job_.From)) {
      err = Push(s, replace);
    } else {
      err = Relay(s, replace);
    }
    if (!err && job_.Move) err = dropSource(s.src);
    return err;
  }

  // A folder of a move goes only when nothing is left in it: whatever appeared there after the
  // walk stays. kErrNotEmpty when something did.
  base::Error dropDir(const std::string& path) {
    const std::string& dev = job_.From;
    if (!Far(dev)) {
      base::Error err = doors_.local().RemoveEmptyDir(path);
      if (!err) return {};
      const int code = base::ErrnoOf(err);
      if (code == ENOTEMPTY || code == EEXIST) return kErrNotEmpty;
      return here(DropFailed(path, err));
    }
    base::Result<localfs::Listing> l = ListOn(ctx_, doors_, dev, path);
    if (!l) return DropFailed(path, l.error());
    if (!l->entries.empty()) return kErrNotEmpty;
    return DropFar(path);
  }

 private:
  base::Error DropFailed(const std::string& path, const base::Error& err) {
    return base::Errorf("%s 를 베꼈지만 원본을 못 지웠습니다: %w", BaseFar(job_.From, path), err);
  }

  base::Error DropFar(const std::string& path) {
    auto c = doors_.At(job_.From);
    if (!c) return DropFailed(path, c.error());
    // Deleted permanently: the source's copy is already at the destination.
    json::Writer w;
    w.BeginArray().String(path).EndArray();
    const std::vector<std::string> raw = {w.Finish().value_or("[]"), "true"};
    base::Result<std::string> r = (*c)->Call(ctx_, "fs.delete", raw);
    if (!r) return DropFailed(path, r.error());
    return {};
  }

  base::Error dropSource(const std::string& path) {
    if (!Far(job_.From)) {
      if (base::Error err = doors_.local().RemoveAll(path)) return here(DropFailed(path, err));
      return {};
    }
    return DropFar(path);
  }

  base::Error LocalCopy(const acrossPlan& s, bool replace) {
    Store& store = doors_.local();
    base::Result<Opened> src = store.Open(s.src);
    if (!src) return here(src.error());
    base::Result<Dst> dst = openDst(store, s.dst, replace);
    if (!dst) {
      (void)src->r->Close();
      return dst.error();
    }
    counter cnt(p_, BaseFar(job_.To, s.dst), src->size, src->r.get());
    base::Error err = CopyLocal(ctx_, cnt, *dst->w);
    (void)src->r->Close();
    if (err) {
      (void)dst->finish(Finish::kDiscard);
      return err;
    }
    return dst->finish(Finish::kKeep);
  }

  base::Error Pull(const acrossPlan& s, bool replace) {
    auto c = doors_.At(job_.From);
    if (!c) return c.error();
    base::Result<Dst> dst = openDst(doors_.local(), s.dst, replace);
    if (!dst) return dst.error();
    counter cnt(p_, BaseFar(job_.To, s.dst), 0);
    Tee tee(*dst->w, cnt);
    filesrpc::Fetched f = (*c)->FetchSized(ctx_, s.src, tee, [&cnt](int64_t n) { cnt.sized(n); });
    if (f.err) {
      (void)dst->finish(Finish::kDiscard);
      return f.err;
    }
    return dst->finish(Finish::kKeep);
  }

  base::Error Push(const acrossPlan& s, bool replace) {
    base::Result<Opened> src = doors_.local().Open(s.src);
    if (!src) return here(src.error());
    base::Error err = pushStep(ctx_, doors_, job_.To, s.dst, *src->r, src->size, p_,
                               BaseFar(job_.From, s.src), replace);
    (void)src->r->Close();
    return err;
  }

  base::Error Relay(const acrossPlan& s, bool replace) {
    std::string dir = job_.TempDir;
    if (dir.empty()) {
      const char* tmp = getenv("TMPDIR");
      dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string tmpl = base::filepath::Join({dir, "vlxfer-XXXXXX"});
    const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
      return base::Errorf("중계할 자리를 못 만들었습니다: %w",
                          base::NewPathError("open", tmpl, errno));
    }
    // The relay file goes when the step ends, whatever the outcome.
    struct Gone {
      std::string path;
      ~Gone() { unlink(path.c_str()); }
    } gone{tmpl};
    filesrpc::Fetched f;
    {
      auto c = doors_.At(job_.From);
      if (!c) {
        close(fd);
        return c.error();
      }
      class FdWriter final : public base::Writer {
       public:
        FdWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}

       protected:
        base::Error DoWrite(std::span<const uint8_t> p) override {
          while (!p.empty()) {
            const ssize_t n = write(fd_, p.data(), p.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return here(base::NewPathError("write", path_, errno));
            p = p.subspan(static_cast<size_t>(n));
          }
          return {};
        }

       private:
        int fd_;
        const std::string& path_;
      } w(fd, tmpl);
      f = (*c)->Fetch(ctx_, s.src, w);
    }
    const bool closed = close(fd) == 0;
    const int close_errno = errno;
    if (f.err) return f.err;
    if (!closed) return here(base::NewPathError("close", tmpl, close_errno));
    base::Result<Opened> back = doors_.local().Open(tmpl);
    if (!back) return here(back.error());
    base::Error err =
        pushStep(ctx_, doors_, job_.To, s.dst, *back->r, f.n, p_, BaseFar(job_.To, s.dst), replace);
    (void)back->r->Close();
    return err;
  }

  const base::Context& ctx_;
  Doors& doors_;
  const Job& job_;
  Pusher* p_;
};

// Whether a skipped source lies under the folder.
bool Holds(std::string_view folder, const std::string& src) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
    folder.remove_suffix(1);
  if (src.size() <= folder.size() || !src.starts_with(folder)) return false;
  const char c = src[folder.size()];
  return c == '/' || c == '\\';
}

}  // namespace

std::string KeptError::Text() const {
  std::string list;
  for (const std::string& k : kept_) {
    if (!list.empty()) list += ", ";
    list += k;
  }
  return "옮기는 사이 새로 생긴 것이 있어 원본 폴더를 남겼습니다: " + list;
}

base::Error StoppedOr(const base::Context& ctx, base::Error err) {
  if (ctx.Err()) return ErrStopped;
  return err;
}

base::Error PushReader(const base::Context& ctx, Doors& doors, const std::string& device,
                       const std::string& path, base::Reader& src, int64_t size, Pusher* p,
                       const std::string& name) {
  if (Far(device)) return pushStep(ctx, doors, device, path, src, size, p, name, false);
  base::Result<Dst> dst = openDst(doors.local(), path, false);
  if (!dst) return dst.error();
  counter cnt(p, name, size, &src);
  if (base::Error err = CopyLocal(ctx, cnt, *dst->w)) {
    (void)dst->finish(Finish::kDiscard);
    return err;
  }
  return dst->finish(Finish::kKeep);
}

Ran Run(const base::Context& ctx, Doors& doors, const Job& job, Pusher* p) {
  if (base::text::TrimSpace(job.Dst).empty()) {
    return {.files = 0, .err = base::NewError("받는 자리가 없습니다")};
  }
  Say(p, "walk");
  base::Result<std::vector<acrossPlan>> plan = Planner(ctx, doors, job).Plan();
  if (!plan) return {.files = 0, .err = StoppedOr(ctx, plan.error())};
  const int64_t files = std::count_if(plan->begin(), plan->end(), [](auto& s) { return !s.dir; });
  if (p != nullptr) p->walked(files);

  Engine engine(ctx, doors, job, p);
  int64_t copied = 0;
  std::optional<Choice> remembered;
  std::vector<std::string> skipped;
  auto stop = [&](base::Error err) -> Ran {
    Say(p, "stop");
    if (ctx.Err()) err = ErrStopped;
    return {.files = 0, .err = cutBy(copied, std::move(err))};
  };
  for (const acrossPlan& s : *plan) {
    base::Error err = engine.Step(s, false);
    if (err && job.Ask && !s.dir && base::As<clashError>(err) != nullptr) {
      Choice choice;
      if (remembered) {
        choice = *remembered;
      } else {
        const ClashFacts facts = clashInfo(ctx, doors, job.From, job.To, s.src, s.dst);
        if (facts.dst_dir) return stop(err);
        base::Result<Choice> asked = p != nullptr ? p->ask(ctx, facts.clash)
                                                  : base::Result<Choice>(base::Fail(kErrNoScreen));
        if (!asked) return stop(asked.error());
        choice = *asked;
      }
      if (choice == kSkip || choice == kSkipAll) {
        if (choice == kSkipAll) remembered = kSkip;
        skipped.push_back(s.src);
        if (p != nullptr) p->finishedOne(BaseFar(job.To, s.dst));
        continue;
      }
      if (choice == kCancel) {
        Say(p, "stop");
        return {.files = 0, .err = cutBy(copied, ErrStopped)};
      }
      if (choice == kOverwriteAll) remembered = kOverwrite;
      err = engine.Step(s, true);
    }
    if (err) return stop(std::move(err));
    if (!s.dir) {
      if (p != nullptr) p->finishedOne(BaseFar(job.To, s.dst));
      ++copied;
    }
  }

  if (job.Move) {
    std::vector<std::string> kept;
    for (auto it = plan->rbegin(); it != plan->rend(); ++it) {
      if (!it->dir) continue;
      const std::string& dir = it->src;
      auto under = [&](const std::string& x) { return Holds(dir, x); };
      if (std::any_of(skipped.begin(), skipped.end(), under)) continue;
      // A folder holding one that was kept cannot go either; the deeper one is reported.
      if (std::any_of(kept.begin(), kept.end(), under)) continue;
      base::Error err = engine.dropDir(dir);
      if (base::Is(err, kErrNotEmpty)) {
        kept.push_back(dir);
        continue;
      }
      if (err) return {.files = 0, .err = err};
    }
    if (!kept.empty()) {
      std::reverse(kept.begin(), kept.end());
      Say(p, "stop");
      return {.files = 0, .err = cutBy(copied, base::MakeError<KeptError>(std::move(kept)))};
    }
  }
  Say(p, "end");
  return {.files = copied, .err = {}};
}

}  // namespace vantrel::across
