// fs.transfer and the table of running transfers: the method's checks and routing, a transfer
// within this machine with its questions, one with another device through the transfer engine,
// and the stops and answers the page sends.
#include <map>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/files.h"
#include "internal/gui/log.h"
#include "internal/localfs/localfs.h"

namespace vantrel::gui {

namespace {

using base::Errorf;
using base::Fail;
using base::NewError;
using Params = std::vector<std::string>;
using xferKey = std::pair<uint64_t, int64_t>;  // window, id

// The process's running transfers. mu is never held while calling into a transfer.
struct xferTable {
  std::mutex mu;
  std::map<xferKey, base::CancelFunc> on;
  std::map<xferKey, std::shared_ptr<across::Pusher>> ask;
};

xferTable& table() {
  static xferTable* t = new xferTable;
  return *t;
}

// The Pusher of a transfer: its events go to the calling window when the window takes events.
std::shared_ptr<across::Pusher> pusherOf(const rpcWin& win, int64_t id, const std::string& dev,
                                         const std::string& dst) {
  across::Pusher::PushFunc push;
  if (win.Push) {
    push = [push = win.Push](const across::Progress& p) { push("xfer", across::ToJson(p)); };
  }
  return across::NewPusher(std::move(push), id, dev, dst);
}

rpcAnswer fsTransferLocal(const rpcWin& win, int64_t id, const Params& paths,
                          const std::string& dst, bool move) {
  auto [ctx, cancel] = windowBound(win, base::Background());
  base::Result<xferHandle> x = xferStart(win.Handle, id, ctx);
  if (!x) {
    cancel();
    return Fail(x.error());
  }
  askFunc ask;
  if (win.Push) {
    std::shared_ptr<across::Pusher> p = pusherOf(win, id, std::string(kLocalDevice), dst);
    xferAsks(win.Handle, id, p);
    ask = [p, ctx = x->ctx](const across::Clash& clash) -> base::Result<std::string> {
      base::Result<across::Choice> got = p->Ask(ctx, clash);
      if (!got && ctx.Err()) return Fail(errCut);
      return got;
    };
  }
  base::Result<transferDone> done = fsTransferOwned(win.Handle, paths, dst, move, std::move(ask));
  x->release();
  cancel();
  if (!done) return Fail(done.error());
  return ToJson(*done);
}

}  // namespace

base::Result<xferHandle> xferStart(uint64_t window, int64_t id, const base::Context& parent) {
  xferTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  const xferKey key{window, id};
  if (t.on.contains(key)) return Fail(Errorf("이미 도는 전송 번호다: %d", id));
  auto [ctx, cancel] = base::WithCancel(parent);
  t.on[key] = cancel;
  auto released = std::make_shared<std::once_flag>();
  return xferHandle{ctx, [key, cancel, released] {
                      std::call_once(*released, [&] {
                        {
                          xferTable& t = table();
                          std::lock_guard<std::mutex> lock(t.mu);
                          t.on.erase(key);
                          t.ask.erase(key);
                        }
                        cancel();
                      });
                    }};
}

void xferAsks(uint64_t window, int64_t id, std::shared_ptr<across::Pusher> pusher) {
  xferTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.ask[{window, id}] = std::move(pusher);
}

bool xferAnswer(uint64_t window, int64_t id, const std::string& choice) {
  std::shared_ptr<across::Pusher> p;
  {
    xferTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.ask.find({window, id});
    if (it != t.ask.end()) p = it->second;
  }
  return across::Answer(p.get(), choice);
}

bool xferStop(uint64_t window, int64_t id) {
  base::CancelFunc cancel;
  {
    xferTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.on.find({window, id});
    if (it == t.on.end()) return false;
    cancel = it->second;
  }
  cancel();
  return true;
}

int xferCount() {
  xferTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  return static_cast<int>(t.on.size());
}

rpcAnswer fsTransferAcross(const rpcWin& win, int64_t id, const std::string& from,
                           const Params& paths, const std::string& to, const std::string& dst,
                           bool move) {
  auto [ctx, cancel] = windowBound(win, base::Background());
  base::Result<xferHandle> x = xferStart(win.Handle, id, ctx);
  if (!x) {
    cancel();
    return Fail(x.error());
  }
  across::Doors doors([](const std::string& device) -> base::Result<filesrpc::DialFunc> {
    base::Result<std::string> sock = sockPath();
    if (!sock) return Fail(sock.error());
    return fsDoor(*sock, device);
  });
  std::shared_ptr<across::Pusher> p = pusherOf(win, id, to, dst);
  xferAsks(win.Handle, id, p);
  across::Job job{.From = from, .Paths = paths, .To = to, .Dst = dst, .Move = move,
                  .TempDir = "", .Ask = static_cast<bool>(win.Push)};
  across::Ran ran = across::Run(x->ctx, doors, job, p.get());
  doors.Close();
  x->release();
  cancel();
  if (ran.err) return Fail(ran.err);
  base::json::Writer w;
  w.BeginObject().Int("n", ran.files).Bool("move", move).EndObject();
  return w.Finish();
}

rpcAnswer fsTransferMethod(const rpcWin& win, const Params& params) {
  if (params.size() < 4) return Fail(NewError("fs.transfer: 무엇을 어디로 옮길지가 없다"));
  base::Result<std::string> from = stringParam(params[0]);
  if (!from) return Fail(Errorf("fs.transfer: 보내는 기기가 문자열이 아니다: %w", from.error()));
  base::Result<std::string> to = stringParam(params[2]);
  if (!to) return Fail(Errorf("fs.transfer: 받는 기기가 문자열이 아니다: %w", to.error()));
  if (from->empty() || to->empty()) return Fail(NewError("fs.transfer: 어느 기기인지가 없다"));
  base::Result<std::vector<std::string>> paths = stringsParam(params[1]);
  if (!paths) return Fail(Errorf("fs.transfer: 경로 목록을 못 읽었다: %w", paths.error()));
  base::Result<std::string> dst = stringParam(params[3]);
  if (!dst) return Fail(Errorf("fs.transfer: 받는 자리가 문자열이 아니다: %w", dst.error()));
  const bool move = params.size() > 4 && boolParam(params[4]).value_or(false);
  const std::string base = params.size() > 5 ? stringParam(params[5]).value_or("") : "";
  const int64_t id = params.size() > 6 ? intParam(params[6]).value_or(0) : 0;
  std::string dest = *dst;
  if (!base.empty() && *to == kLocalDevice) {
    if (base::Result<std::string> r = localfs::ResolveDir(dest, base)) {
      // A typed "name/" still means a folder that must exist, not a new name.
      if (!dest.empty() && (dest.back() == '/' || dest.back() == '\\') && r->back() != '/') {
        *r += '/';
      }
      dest = *r;
    }
  }
  if (*from == kLocalDevice && *to == kLocalDevice) {
    return fsTransferLocal(win, id, *paths, dest, move);
  }
  return fsTransferAcross(win, id, *from, *paths, *to, dest, move);
}

rpcAnswer fsXferStopMethod(const rpcWin& win, const Params& params) {
  if (params.empty()) return Fail(NewError("fs.xfer.stop: 어느 전송인지가 없다"));
  base::Result<int64_t> id = intParam(params[0]);
  if (!id) return Fail(Errorf("fs.xfer.stop: 번호가 수가 아니다: %w", id.error()));
  base::json::Writer w;
  w.BeginObject().Bool("on", xferStop(win.Handle, *id)).EndObject();
  return w.Finish();
}

rpcAnswer fsXferAnswerMethod(const rpcWin& win, const Params& params) {
  if (params.size() < 2) return Fail(NewError("fs.xfer.answer: 번호와 답이 필요하다"));
  base::Result<int64_t> id = intParam(params[0]);
  if (!id) return Fail(Errorf("fs.xfer.answer: 번호가 수가 아니다: %w", id.error()));
  base::Result<std::string> choice = stringParam(params[1]);
  if (!choice) return Fail(Errorf("fs.xfer.answer: 답이 문자열이 아니다: %w", choice.error()));
  base::json::Writer w;
  w.BeginObject().Bool("on", xferAnswer(win.Handle, *id, *choice)).EndObject();
  return w.Finish();
}

}  // namespace vantrel::gui
