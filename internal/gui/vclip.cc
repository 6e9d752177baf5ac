#include "internal/gui/vclip.h"

#include <stdlib.h>

#include <cstring>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/files.h"
#include "internal/gui/log.h"

namespace vantrel::gui {

using base::Errorf;
using base::Fail;
using base::NewError;
using Json = base::json::Json;

namespace {

std::string kindOf(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

base::Error unmarshal(const Json& v, std::string_view into) {
  return NewError(base::Sprintf("json: cannot unmarshal %s into Go %s", kindOf(v), into));
}

across::Dialer daemonDialer() {
  return [](const std::string& dev) -> base::Result<filesrpc::DialFunc> {
    base::Result<std::string> sock = sockPath();
    if (!sock) return Fail(sock.error());
    return fsDoor(*sock, dev);
  };
}

filesrpc::Fetched fetchThroughDoor(const base::Context& ctx, const std::string& dev,
                                   const std::string& far, base::Writer& w) {
  base::Result<std::string> sock = sockPath();
  if (!sock) return {0, sock.error()};
  return filesrpc::FetchSized(ctx, fsDoor(*sock, dev), far, w, nullptr);
}

base::Error deleteThroughDoor(const base::Context& ctx, const std::string& dev,
                              const std::vector<std::string>& paths) {
  base::Result<std::string> sock = sockPath();
  if (!sock) return sock.error();
  base::json::Writer w;
  w.BeginArray();
  for (const std::string& p : paths) w.String(p);
  w.EndArray();
  base::Result<std::string> done =
      filesrpc::Call(ctx, fsDoor(*sock, dev), "fs.delete", {w.Finish().value_or("[]"), "true"});
  if (!done) return fsWhy(done.error());
  return {};
}

// The process's state: the current put and the route to devices.
struct vclipState {
  std::mutex mu;
  uint64_t gen = 0;                         // guarded by mu
  std::shared_ptr<vclipObject> current;     // guarded by mu
  std::shared_ptr<VirtualClipboard> board;  // guarded by mu
  vfetchFunc fetch = fetchThroughDoor;      // guarded by mu
  vdeleteFunc del = deleteThroughDoor;      // guarded by mu
};
vclipState& state() {
  static vclipState* s = new vclipState;
  return *s;
}

vfetchFunc fetcher() {
  std::lock_guard lk(state().mu);
  return state().fetch;
}

// Writes into the pipe, so that the fetch waits for the shell's reads.
class pipeWriter final : public base::Writer {
 public:
  explicit pipeWriter(std::shared_ptr<memPipe> p) : p_(std::move(p)) {}

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override { return p_->write(p); }

 private:
  std::shared_ptr<memPipe> p_;
};

}  // namespace

// --- Items and the walk -----------------------------------------------------------------------

base::Result<std::vector<vitem>> vitemsParam(std::string_view raw) {
  base::Result<Json> v = base::json::Parse(raw);
  if (!v) return Fail(v.error());
  std::vector<vitem> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return Fail(unmarshal(*v, "value of type []gui.vitem"));
  for (const Json& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return Fail(unmarshal(e, "value of type gui.vitem"));
    vitem it;
    for (const auto& [k, f] : e.items()) {
      const std::string key = base::text::ToLower(k);
      if (f.is_null()) continue;
      if (key == "path") {
        if (!f.is_string()) return Fail(unmarshal(f, "struct field vitem.path of type string"));
        it.path = f.get<std::string>();
      } else if (key == "dir") {
        if (!f.is_boolean()) return Fail(unmarshal(f, "struct field vitem.dir of type bool"));
        it.dir = f.get<bool>();
      } else if (key == "size" || key == "mtime") {
        if (!f.is_number_integer()) {
          return Fail(unmarshal(f, "struct field vitem." + key + " of type int64"));
        }
        (key == "size" ? it.size : it.mtime) = f.get<int64_t>();
      }
    }
    out.push_back(std::move(it));
  }
  return out;
}

namespace {

base::Error walkFolder(const base::Context& ctx, across::Doors& doors, const std::string& dev,
                       const std::string& far, const std::string& rel, vwalk& w) {
  std::vector<vfile>& files = w.files;
  base::Result<localfs::Listing> l = across::ListOn(ctx, doors, dev, far);
  if (!l) return l.error();
  for (const localfs::Entry& e : l->entries) {
    // A name such as "..\x" would have the shell create the file outside the paste's folder.
    if (!safeFarName(e.name) || e.name.find('\\') != std::string::npos) continue;
    if (files.size() >= vclipMax) {
      return Errorf("파일이 너무 많습니다(%d개 넘음) — 나눠서 복사해 주세요", vclipMax);
    }
    vfile f{rel + "\\" + e.name, across::JoinFar(dev, far, e.name), e.dir,
            e.size < 0 ? 0 : e.size, e.mtime};
    files.push_back(f);
    w.topOf.push_back(w.tops.size() - 1);
    if (e.dir && !e.link) {
      if (base::Error err = walkFolder(ctx, doors, dev, f.far, f.rel, w)) return err;
    }
  }
  return {};
}

}  // namespace

base::Result<vwalk> vclipWalk(const base::Context& ctx, across::Doors& doors,
                              const std::string& device, const std::vector<vitem>& items) {
  vwalk w;
  for (const vitem& it : items) {
    vfile f{across::BaseFar(device, it.path), it.path, it.dir, it.size < 0 ? 0 : it.size,
            it.mtime};
    w.files.push_back(f);
    w.tops.push_back(it.path);
    w.topOf.push_back(w.tops.size() - 1);
    if (it.dir) {
      if (base::Error err = walkFolder(ctx, doors, device, f.far, f.rel, w)) {
        return Fail(err);
      }
    }
  }
  return w;
}

// --- The pipe ---------------------------------------------------------------------------------

base::Result<size_t> memPipe::read(std::span<uint8_t> p) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return left_ > 0 || wclosed_ || rclosed_; });
  if (rclosed_) return Fail(base::kErrClosedPipe);
  if (left_ == 0) {
    if (werr_) return Fail(werr_);
    return Fail(base::kEOF);
  }
  const size_t n = std::min(p.size(), left_);
  memcpy(p.data(), data_, n);
  data_ += n;
  left_ -= n;
  cv_.notify_all();
  return n;
}

base::Error memPipe::write(std::span<const uint8_t> p) {
  std::unique_lock lk(mu_);
  if (rclosed_ || wclosed_) return base::kErrClosedPipe;
  if (p.empty()) return {};
  data_ = p.data();
  left_ = p.size();
  cv_.notify_all();
  cv_.wait(lk, [&] { return left_ == 0 || rclosed_; });
  const bool cut = left_ > 0;
  data_ = nullptr;
  left_ = 0;
  if (cut) return base::kErrClosedPipe;
  return {};
}

void memPipe::closeWrite(base::Error err) {
  std::lock_guard lk(mu_);
  wclosed_ = true;
  werr_ = std::move(err);
  cv_.notify_all();
}

void memPipe::closeRead() {
  std::lock_guard lk(mu_);
  rclosed_ = true;
  cv_.notify_all();
}

// --- Streams ----------------------------------------------------------------------------------

vStream::vStream(std::shared_ptr<vclipObject> owner, size_t index)
    : owner_(std::move(owner)), index_(index), f_(owner_->files()[index]) {}

vStream::~vStream() {
  if (cancel_) cancel_();
  if (pipe_) pipe_->closeRead();
  task_.Join();
}

vStream::readResult vStream::read(std::span<uint8_t> buf) {
  readResult r;
  if (buf.empty()) return r;
  if (failed_) {
    r.end = readEnd::fault;
    return r;
  }
  if (!pipe_) {
    pipe_ = std::make_shared<memPipe>();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    task_ = base::Go("vclip fetch", [ctx, pipe = pipe_, fetch = fetcher(), dev = owner_->dev(),
                                     f = f_] {
      pipeWriter w(pipe);
      filesrpc::Fetched got = fetch(ctx, dev, f.far, w);
      if (!got.err) {
        Logf("vclip: 읽기 끝 %s %d바이트", f.rel, got.n);
      } else if (!ctx.Err() && !base::Is(got.err, base::kErrClosedPipe)) {
        Logf("vclip: 읽기 실패 %s — %v", f.rel, got.err);
      }
      pipe->closeWrite(got.err);
    });
  }
  while (r.n < buf.size()) {
    base::Result<size_t> n = pipe_->read(buf.subspan(r.n));
    if (!n) {
      if (base::Is(n.error(), base::kEOF)) {
        r.end = readEnd::ended;
        owner_->completed(index_);
      } else {
        r.end = readEnd::fault;
        failed_ = true;
      }
      break;
    }
    r.n += *n;
  }
  pos_ += static_cast<int64_t>(r.n);
  return r;
}

base::Result<int64_t> vStream::seek(int origin, int64_t move) const {
  if ((origin == 1 && move == 0) || (origin == 0 && move == pos_)) return pos_;
  return Fail(Errorf("hr=0x%08X", stgEInvalidFunction));
}

vStream::stat vStream::statOf() const {
  return {across::BaseFar(owner_->dev(), f_.far), f_.size, fileTimeOf(f_.mtime)};
}

// --- The put's object -------------------------------------------------------------------------

vclipObject::vclipObject(made m) : m_(std::move(m)), complete_(m_.files.size(), false) {
  m_.topOf.resize(m_.files.size(), 0);
}

base::Result<std::shared_ptr<vStream>> vclipObject::contents(int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(m_.files.size()) ||
      m_.files[static_cast<size_t>(index)].dir) {
    return Fail(Errorf("hr=0x%08X", dvEFormatEtc));
  }
  return std::make_shared<vStream>(shared_from_this(), static_cast<size_t>(index));
}

void vclipObject::completed(size_t index) {
  std::lock_guard lk(mu_);
  complete_[index] = true;
}

bool vclipObject::itemRead(size_t top) const {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < m_.files.size(); ++i) {
    if (m_.topOf[i] == top && !m_.files[i].dir && !complete_[i]) return false;
  }
  return true;
}

bool vclipObject::reported(std::string_view format, std::optional<uint32_t> effect) {
  Logf("vclip: SetData %q effect=%d(%v)", format, effect.value_or(0), effect.has_value());
  if (format != "Paste Succeeded" && format != "Performed DropEffect") return false;
  if (!effect || (*effect & 2) == 0) return false;
  std::lock_guard lk(mu_);
  if (!m_.move || deleted_) return false;
  deleted_ = true;
  deletion_ = base::Go("vclip delete",
                       [self = shared_from_this(), f = std::string(format)] { self->deleteMoved(f); });
  return true;
}

void vclipObject::waitDeleted() {
  base::TaskHandle t;
  {
    std::lock_guard lk(mu_);
    t = deletion_;
  }
  t.Join();
}

void vclipObject::deleteMoved(std::string format) {
  // Only what this put listed, and of that only the items whose files were all read to the end:
  // a paste the shell did not finish leaves the rest where it was.
  std::vector<std::string> gone;
  for (size_t t = 0; t < m_.tops.size(); ++t) {
    if (itemRead(t)) gone.push_back(m_.tops[t]);
  }
  Logf("vclip: 붙여넣기 끝(%s) — 원본을 지운다 %d개 · %s", format, gone.size(), m_.dev);
  base::Error err;
  if (gone.size() < m_.tops.size()) {
    Logf("vclip: 끝까지 안 읽힌 %d개는 남긴다", m_.tops.size() - gone.size());
  }
  if (!gone.empty()) {
    vdeleteFunc del;
    {
      std::lock_guard lk(state().mu);
      del = state().del;
    }
    err = del(base::Background(), m_.dev, gone);
    if (err) Logf("vclip: 원본을 못 지웠다 — %v", err);
  }
  if (m_.push) {
    base::json::Writer w;
    w.BeginObject()
        .String("dev", m_.dev)
        .Int("n", static_cast<int64_t>(gone.size()))
        .String("err", err ? err.Message() : "")
        .EndObject();
    m_.push("vclipMoved", w.Finish().value_or("{}"));
  }
  std::shared_ptr<VirtualClipboard> board;
  {
    std::lock_guard lk(state().mu);
    if (state().gen != m_.gen) return;  // a newer put is left alone
    board = state().board;
  }
  if (board) board->withdraw(m_.gen);
}

// --- Putting ----------------------------------------------------------------------------------

void setVclipRouteForTesting(vclipRoute r) {
  std::lock_guard lk(state().mu);
  if (r.board) state().board = std::move(r.board);
  if (r.fetch) state().fetch = std::move(r.fetch);
  if (r.del) state().del = std::move(r.del);
}

uint64_t vclipGen() {
  std::lock_guard lk(state().mu);
  return state().gen;
}

base::Result<uint32_t> clipPutFar(const rpcWin& win, const std::string& device,
                                  const std::vector<vitem>& items, bool move) {
  if (items.empty()) return Fail(NewError("올릴 것이 없습니다"));
  auto [ctx, cancel] = windowBound(win, base::Background());
  across::Doors doors(daemonDialer());
  base::Result<vwalk> w = vclipWalk(ctx, doors, device, items);
  doors.Close();
  cancel();
  if (!w) return Fail(w.error());
  const size_t nfiles = w->files.size(), ntops = w->tops.size();
  std::shared_ptr<vclipObject> obj;
  std::shared_ptr<VirtualClipboard> board;
  {
    std::lock_guard lk(state().mu);
    obj = std::make_shared<vclipObject>(vclipObject::made{
        ++state().gen, device, std::move(w->tops), std::move(w->files), std::move(w->topOf), move,
        win.Push});
    state().current = obj;
    if (!state().board) state().board = desktopVirtualClipboard();
    board = state().board;
  }
  base::Result<uint32_t> seq = board->offer(obj);
  if (!seq) return Fail(seq.error());
  Logf("vclip: 올렸다 %d개(고른 것 %d) move=%v · %s", nfiles, ntops, move, device);
  return *seq;
}

rpcAnswer clipPutFarMethod(const rpcWin& win, const std::vector<std::string>& params) {
  if (params.size() < 2) return Fail(NewError("fs.clipPutFar: 기기와 줄 목록이 와야 한다"));
  base::Result<std::string> dev = stringParam(params[0]);
  if (!dev || dev->empty()) return Fail(NewError("fs.clipPutFar: 어느 기기인지가 없다"));
  base::Result<std::vector<vitem>> items = vitemsParam(params[1]);
  if (!items) return Fail(Errorf("fs.clipPutFar: 줄 목록이 아니다: %w", items.error()));
  for (const vitem& it : *items) {
    if (base::text::TrimSpace(it.path).empty()) return Fail(NewError("fs.clipPutFar: 빈 경로"));
  }
  const bool move = params.size() > 2 && boolParam(params[2]).value_or(false);
  base::Result<uint32_t> seq = clipPutFar(win, *dev, *items, move);
  if (!seq) {
    Logf("vclip: 못 올렸다 — %v", seq.error());
    return Fail(seq.error());
  }
  base::json::Writer w;
  w.BeginObject().Uint("seq", *seq).EndObject();
  return w.Finish();
}

// --- This desktop's clipboard of far files ----------------------------------------------------

namespace {

class desktopBoard final : public VirtualClipboard {
 public:
  base::Result<uint32_t> offer(std::shared_ptr<vclipObject> obj) override {
    base::Result<std::vector<std::string>> staged = stageFarPut(*obj);
    if (!staged) return Fail(staged.error());
    // A copy: the desktop's file managers tell nobody when a paste has finished, so a cut of far
    // files cannot delete them afterwards.
    return clipFilesPut(*staged, false);
  }
  void withdraw(uint64_t) override {}
};

}  // namespace

base::Result<std::vector<std::string>> stageFarPut(const vclipObject& obj) {
  base::Result<std::string> stage = stageDir();
  if (!stage) return Fail(stage.error());
  // A folder of its own per put, so that two puts of same-named files never meet.
  std::string dir = base::filepath::Join({*stage, "clip-XXXXXX"});
  if (mkdtemp(dir.data()) == nullptr) {
    return Fail(Errorf("내려 놓을 자리를 못 만들었습니다: %w", base::Errno(errno)));
  }
  across::Doors doors(daemonDialer());
  across::Job job;
  job.From = obj.dev();
  job.Paths = obj.tops();
  job.To = std::string(kLocalDevice);
  job.Dst = dir;
  across::Ran ran = across::Run(base::Background(), doors, job, nullptr);
  doors.Close();
  if (ran.err) return Fail(fsWhy(ran.err));
  std::vector<std::string> staged;
  for (const std::string& top : obj.tops()) {
    staged.push_back(base::filepath::Join({dir, across::BaseFar(obj.dev(), top)}));
  }
  return staged;
}

std::unique_ptr<VirtualClipboard> desktopVirtualClipboard() {
  return std::make_unique<desktopBoard>();
}

}  // namespace vantrel::gui
