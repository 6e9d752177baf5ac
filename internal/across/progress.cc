#include "base/json.h"
#include "internal/across/across.h"

namespace vantrel::across {

namespace json = base::json;

namespace {

void WriteClash(json::Writer& w, const Clash& c) {
  w.BeginObject()
      .String("name", c.name)
      .Int("size", c.size)
      .Int("mtime", c.mtime)
      .Int("old_size", c.old_size)
      .Int("old_mtime", c.old_mtime)
      .EndObject();
}

bool Valid(const Choice& c) {
  return c == kSkip || c == kSkipAll || c == kOverwrite || c == kOverwriteAll || c == kCancel;
}

}  // namespace

std::string ToJson(const Clash& c) {
  json::Writer w;
  WriteClash(w, c);
  return w.Finish().value_or("{}");
}

std::string ToJson(const Progress& p) {
  json::Writer w;
  w.BeginObject()
      .Int("id", p.id)
      .String("state", p.state)
      .String("dev", p.dev)
      .String("dst", p.dst)
      .String("name", p.name)
      .Int("done", p.done)
      .Int("total", p.total)
      .Int("bytes", p.bytes)
      .Int("of", p.of);
  if (p.ask) {
    w.Key("ask");
    WriteClash(w, *p.ask);
  }
  w.EndObject();
  return w.Finish().value_or("{}");
}

Pusher::Pusher(PushFunc push, int64_t id, std::string dev, std::string dst, base::Clock& clock)
    : push_(std::move(push)), id_(id), dev_(std::move(dev)), dst_(std::move(dst)), clock_(clock) {}

std::shared_ptr<Pusher> NewPusher(Pusher::PushFunc push, int64_t id, std::string dev,
                                  std::string dst, base::Clock& clock) {
  return std::make_shared<Pusher>(std::move(push), id, std::move(dev), std::move(dst), clock);
}

void Pusher::say(const std::string& state, const std::string& name, int64_t bytes, int64_t of) {
  if (!push_) return;
  Progress p{.id = id_, .state = state, .dev = dev_, .dst = dst_, .name = name};
  {
    std::lock_guard lk(mu_);
    p.done = done_;
    p.total = total_;
  }
  p.bytes = bytes;
  p.of = of;
  push_(p);
}

void Pusher::walked(int64_t count) {
  {
    std::lock_guard lk(mu_);
    total_ = count;
  }
  say("run", "", 0, 0);
}

void Pusher::finishedOne(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    ++done_;
  }
  say("run", name, 0, 0);
}

void Pusher::counted(const std::string& name, int64_t n, int64_t of) {
  bool report = false;
  {
    std::lock_guard lk(mu_);
    const base::Time now = clock_.Now();
    if (last_.IsZero() || now.Sub(last_) >= tick) {
      last_ = now;
      report = true;
    }
  }
  if (report) say("run", name, n, of);
}

base::Result<Choice> Pusher::ask(const base::Context& ctx, const Clash& clash) {
  if (!push_) return base::Fail(kErrNoScreen);
  Progress p{.id = id_, .state = "ask", .dev = dev_, .dst = dst_, .name = clash.name, .ask = clash};
  {
    std::lock_guard lk(mu_);
    // An answer that came after the last question closed belongs to no question.
    (void)answer_.TryRecv();
    asking_ = true;
    p.done = done_;
    p.total = total_;
  }
  push_(p);
  std::optional<Choice> got;
  const int which = base::Select({base::OnRecv(answer_, got), base::OnDone(ctx)});
  {
    std::lock_guard lk(mu_);
    asking_ = false;
  }
  if (which == 0 && got) return *got;
  return base::Fail(ctx.Err());
}

bool Pusher::Answer(const Choice& choice) {
  if (!Valid(choice)) return false;
  std::lock_guard lk(mu_);
  if (!asking_) return false;
  return answer_.TrySend(choice);
}

bool Answer(Pusher* p, const Choice& choice) { return p != nullptr && p->Answer(choice); }

base::Result<size_t> counter::DoRead(std::span<uint8_t> p) {
  if (src_ == nullptr) return base::Fail(base::kEOF);
  base::Result<size_t> n = src_->Read(p);
  if (n) count(*n);
  return n;
}

base::Error counter::DoWrite(std::span<const uint8_t> p) {
  count(p.size());
  return {};
}

void counter::count(size_t k) {
  n_ += static_cast<int64_t>(k);
  if (p_ == nullptr) return;
  p_->counted(name_, n_, of_);
}

EntryFacts entryOn(const base::Context& ctx, Doors& doors, const std::string& device,
                   const std::string& path) {
  const FarSplit s = splitFar(device, path);
  base::Result<localfs::Listing> l = ListOn(ctx, doors, device, s.dir);
  if (!l) return {};
  for (const localfs::Entry& e : l->entries) {
    if (e.name == s.name) return {.size = e.size, .mtime = e.mtime, .dir = e.dir, .found = true};
  }
  return {};
}

ClashFacts clashInfo(const base::Context& ctx, Doors& doors, const std::string& from,
                     const std::string& to, const std::string& src, const std::string& dst) {
  ClashFacts f;
  f.clash.name = BaseFar(to, dst);
  const EntryFacts s = entryOn(ctx, doors, from, src);
  const EntryFacts d = entryOn(ctx, doors, to, dst);
  f.clash.size = s.size;
  f.clash.mtime = s.mtime;
  f.clash.old_size = d.size;
  f.clash.old_mtime = d.mtime;
  f.dst_dir = d.found && d.dir;
  return f;
}

}  // namespace vantrel::across
