#include "internal/gui/rd.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/cliptext/cliptext.h"
#include "internal/daemon/ipc/door.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/log.h"
#include "internal/gui/sesslink.h"
#include "internal/rdwire/rdwire.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::gui {
namespace {

std::atomic<base::Clock*> testClock{nullptr};
base::Clock& rdClock() {
  base::Clock* c = testClock.load();
  return c != nullptr ? *c : base::RealClock();
}

std::mutex dialMu;
rdDialFunc& dialHook() {
  static auto* f = new rdDialFunc();  // guarded by dialMu
  return *f;
}
base::Result<rdDialed> rdDial(const base::Context& ctx, const std::string& dev) {
  rdDialFunc f;
  {
    std::lock_guard lk(dialMu);
    f = dialHook();
  }
  return f ? f(ctx, dev) : rdDialDaemon(ctx, dev);
}

// The payload as the JSON writer writes it again: what reaches the page's script is always one
// checked, compacted value, whatever the host sent.
std::optional<std::string> reencode(std::string_view raw) {
  base::json::Writer w;
  w.Raw(raw);
  base::Result<std::string> out = w.Finish();
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::string stateJSON(std::string_view state, std::string_view why, std::string_view err) {
  base::json::Writer w;
  w.BeginObject().String("state", state).OmitEmptyString("why", why).OmitEmptyString("err", err);
  w.EndObject();
  return w.Finish().value_or("{}");
}

// The message of a host's result record: Err, else SendErr.
std::string resultMessage(std::string_view payload) {
  base::Result<base::json::OrderedJson> doc = base::json::ParseRecord(payload, "rdhost.Result");
  if (!doc) return "";
  std::string err, send;
  (void)base::json::Get(*doc, "Err", &err);
  (void)base::json::Get(*doc, "SendErr", &send);
  return err.empty() ? send : err;
}

class rdView;
std::mutex rdMu;
// The page closed the view while it was being opened.
VANTREL_SENTINEL(errClosedWhileOpening, "rd.open: 여는 사이에 닫혔다");

std::map<linkKey, std::shared_ptr<rdView>>& rdViews() {
  static auto* m = new std::map<linkKey, std::shared_ptr<rdView>>();  // guarded by rdMu
  return *m;
}

std::shared_ptr<cliptext::Watcher> rdClipWatcher();
void rdClipLocalCopy(const std::string& text);

class rdView : public std::enable_shared_from_this<rdView> {
 public:
  rdView(linkKey k, linkPush push) : k(std::move(k)), push_(std::move(push)) {}

  const linkKey k;
  base::Signal ready;
  base::Error err;  // written once before ready is raised
  base::Signal closed;
  std::atomic<bool> fresh{false};

  // Every event of the view names its device. A record of our own is the JSON writer's output
  // already and goes as it is: scanning a frame's Base64 text once more would double the
  // receive task's work per byte.
  void push(const std::string& name, const std::string& record) { push_(name, record, k.dev); }
  // A host's payload is written again by the JSON writer (checked and compacted) first.
  void pushHost(const std::string& name, std::string_view payload) {
    std::optional<std::string> p = reencode(payload);
    if (!p) {
      Logf("⚠ rd: %s 의 %s 를 JSON 으로 못 읽어 버린다", k.dev, name);
      return;
    }
    push_(name, *p, k.dev);
  }
  void pushState(std::string_view why, std::string_view err) {
    push("rdState", stateJSON("end", why, err));
  }

  base::Error connect(const std::shared_ptr<base::Signal>& done);
  rpcAnswer open(int64_t fps, int64_t kbps, int64_t bw, int64_t bh);
  rpcAnswer listen(int64_t kbps);
  void unlisten();
  void askKey();
  void stop();
  void stopWatch();
  void shutIfIdle();
  void shut();
  std::shared_ptr<sessrpc::Client> client() {
    std::lock_guard lk(mu_);
    return c_;
  }
  bool sendClip(const std::string& text);
  void clipOnUp();
  void clipIn(std::string_view payload);

 private:
  void receive(std::shared_ptr<base::net::Conn> lane);
  void pushes(std::shared_ptr<sessrpc::Client> c);
  // Under mu_: the link and the flag's value, the flag cleared; with byUs, the view is ending by
  // this side's decision and wants no sound either.
  std::pair<std::shared_ptr<sessrpc::Client>, bool> take(bool& flag, bool byUs);
  // Calls a method without parameters and waits at most rdStopWait for its answer.
  static void callWithin(const std::shared_ptr<sessrpc::Client>& c, const std::string& method);

  const linkPush push_;
  std::once_flag once_;
  std::mutex mu_;
  std::shared_ptr<sessrpc::Client> c_;        // guarded by mu_
  std::shared_ptr<base::net::Conn> lane_;     // guarded by mu_
  std::string tok_;                           // guarded by mu_
  bool watching_ = false;                     // guarded by mu_
  bool listening_ = false;                    // guarded by mu_
  bool byUs_ = false;                         // guarded by mu_
  std::optional<base::Time> lastAsk_;         // guarded by mu_
  bool clipUp_ = false;                       // guarded by mu_
  std::array<int64_t, 4> opts_{};             // guarded by mu_: fps, kbps, bw, bh of the watch
  int64_t listenKbps_ = 0;                    // guarded by mu_
};

base::Error rdView::connect(const std::shared_ptr<base::Signal>& done) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Go("rd view window", [self = shared_from_this(), done, cancel = cancel] {
    const int i = base::Select({base::OnSignal(self->closed), base::OnSignal(*done)});
    if (i == 1) self->stop();
    cancel();
  });
  base::Result<rdDialed> d = rdDial(ctx, k.dev);
  if (!d) return base::Errorf("rd.open: %w", d.error());
  std::shared_ptr<sessrpc::Client> c(sessrpc::NewClient(d->door));
  {
    std::lock_guard lk(mu_);
    c_ = c;
    lane_ = d->lane;
    tok_ = d->tok;
  }
  if (closed.Raised()) {
    (void)c->Close();
    (void)d->lane->Close();
    return errClosedWhileOpening;
  }
  base::Go("rd view pushes", [self = shared_from_this(), c] { self->pushes(c); });
  base::Go("rd view lane", [self = shared_from_this(), lane = d->lane] { self->receive(lane); });
  return {};
}

rpcAnswer rdView::open(int64_t fps, int64_t kbps, int64_t bw, int64_t bh) {
  std::shared_ptr<sessrpc::Client> c;
  std::string tok;
  {
    std::lock_guard lk(mu_);
    if (watching_) return std::string(R"({"watching":true})");
    watching_ = true;
    opts_ = {fps, kbps, bw, bh};
    c = c_;
    tok = tok_;
  }
  fresh.store(true);
  base::json::Writer w;
  w.BeginObject().String("lane", tok).Int("fps", fps).Int("kbps", kbps).Int("bw", bw).Int("bh", bh);
  w.EndObject();
  base::Result<std::string> arg = w.Finish();
  base::Result<std::string> ans = c ? c->Call("rd.watch", {arg.value_or("{}")})
                                    : base::Result<std::string>(base::Fail(base::NewError(
                                          "the link to the session server is gone")));
  if (!ans) {
    base::Error e = base::Errorf("rd.open: %w", ans.error());
    {
      std::lock_guard lk(mu_);
      watching_ = false;
    }
    pushState(rdwire::WhyEnded(e.Message()), e.Message());
    shutIfIdle();
    return base::Fail(e);
  }
  Logf("rd: %s 보기 시작 — lane=%s.. fps=%d kbps=%d", k.dev, tok.substr(0, 8), fps, kbps);
  push("rdState", stateJSON("up", "", ""));
  base::Go("rd clip hand-over", [self = shared_from_this()] { self->clipOnUp(); });
  return std::string(R"({"watching":true})");
}

rpcAnswer rdView::listen(int64_t kbps) {
  std::shared_ptr<sessrpc::Client> c;
  std::string tok;
  {
    std::lock_guard lk(mu_);
    if (listening_) return std::string(R"({"listening":true})");
    listening_ = true;
    listenKbps_ = kbps;
    c = c_;
    tok = tok_;
  }
  base::json::Writer w;
  w.BeginObject().String("lane", tok).Int("kbps", kbps).EndObject();
  base::Result<std::string> arg = w.Finish();
  base::Result<std::string> ans = c ? c->Call("rd.listen", {arg.value_or("{}")})
                                    : base::Result<std::string>(base::Fail(base::NewError(
                                          "the link to the session server is gone")));
  if (!ans) {
    {
      std::lock_guard lk(mu_);
      listening_ = false;
    }
    shutIfIdle();
    return base::Fail(base::Errorf("rd.listen: %w", ans.error()));
  }
  Logf("rd: %s 소리 시작 — lane=%s.. kbps=%d", k.dev, tok.substr(0, 8), kbps);
  return std::string(R"({"listening":true})");
}

std::pair<std::shared_ptr<sessrpc::Client>, bool> rdView::take(bool& flag, bool byUs) {
  std::lock_guard lk(mu_);
  const bool was = flag;
  flag = false;
  if (byUs) {
    byUs_ = true;
    listening_ = false;
  }
  return {c_, was};
}

void rdView::unlisten() {
  auto [c, was] = take(listening_, false);
  if (was && c) {
    callWithin(c, "rd.unlisten");
    Logf("rd: %s 소리 멈춤", k.dev);
  }
  shutIfIdle();
}

void rdView::receive(std::shared_ptr<base::net::Conn> lane) {
  std::vector<uint8_t> buf(ipc::kMaxLaneFrame);
  rdwire::Gate gate;
  std::optional<uint32_t> last;
  std::optional<base::Time> lastAt;
  int gapLogs = 0, pushed = 0;
  for (;;) {
    base::Result<std::span<uint8_t>> f = ipc::ReadLaneFrame(*lane, buf);
    if (!f) break;
    uint32_t aseq = 0;
    std::span<const uint8_t> unit;
    if (rdwire::ParseAudio(*f, &aseq, &unit)) {
      base::json::Writer w;
      w.BeginObject()
          .Uint("seq", aseq)
          .String("data", base::text::Base64Encode(std::string_view(
                              reinterpret_cast<const char*>(unit.data()), unit.size())))
          .EndObject();
      push("rdAudio", w.Finish().value_or("{}"));
      continue;
    }
    if (fresh.exchange(false)) {
      gate = rdwire::Gate();
      last.reset();
      lastAt.reset();
    }
    rdwire::Gate::Result r = gate.Add(*f);
    if (!r.frame) continue;
    const base::Time now = rdClock().Now();
    if (lastAt && last && now - *lastAt > rdGapLog && gapLogs < rdGapLogMax) {
      ++gapLogs;
      Logf("rd: %s 장 사이 %dms — seq %d→%d key=%v 깨진 장 %d 늦은 조각 %d", k.dev,
           std::chrono::duration_cast<std::chrono::milliseconds>(now - *lastAt).count(), *last,
           r.frame->Seq, r.frame->Key, gate.Asm.Broken, gate.Asm.Stale);
    }
    lastAt = now;
    if (r.ok) {
      ++pushed;
      const std::vector<uint8_t>& d = r.frame->Data;
      base::json::Writer w;
      w.BeginObject()
          .Uint("seq", r.frame->Seq)
          .Bool("key", r.frame->Key)
          .Int("at", base::UnixMilli(rdClock().Now()))
          .Uint("view", r.frame->View)
          .String("data", base::text::Base64Encode(std::string_view(
                              reinterpret_cast<const char*>(d.data()), d.size())))
          .EndObject();
      push("rdFrame", w.Finish().value_or("{}"));
    } else {
      askKey();
    }
    last = r.frame->Seq;
  }
  Logf("rd: %s 받기 끝 — 붙은 장 %d · 민 장 %d · 깨진 장 %d · 늦은 조각 %d", k.dev,
       gate.Asm.Complete, pushed, gate.Asm.Broken, gate.Asm.Stale);
}

void rdView::pushes(std::shared_ptr<sessrpc::Client> c) {
  std::shared_ptr<base::Chan<sessrpc::Push>> q = c->Pushes();
  while (std::optional<sessrpc::Push> p = q->Recv()) {
    if (p->name == "rd.cursor") {
      pushHost("rdCursor", p->payload);
    } else if (p->name == "rd.size") {
      pushHost("rdSize", p->payload);
    } else if (p->name == "rd.clip") {
      clipIn(p->payload);
    } else if (p->name == "rd.audio") {
      pushHost("rdAudioFmt", p->payload);
    } else if (p->name == "rd.done") {
      const std::string msg = resultMessage(p->payload);
      Logf("rd: %s 판이 스스로 멈췄다 — %s", k.dev, msg);
      {
        std::lock_guard lk(mu_);
        watching_ = false;
      }
      const std::string_view why = rdwire::WhyEnded(msg);
      if (rdwire::Restartable(why)) {
        // A watch that ran out its time is started again at once, from a clean gate.
        std::array<int64_t, 4> o;
        {
          std::lock_guard lk(mu_);
          o = opts_;
        }
        base::Go("rd watch again", [self = shared_from_this(), o] {
          (void)self->open(o[0], o[1], o[2], o[3]);
        });
        continue;
      }
      pushState(why, msg);
      shutIfIdle();
    } else if (p->name == "rd.audiodone") {
      const std::string msg = resultMessage(p->payload);
      Logf("rd: %s 소리가 스스로 멈췄다 — %s", k.dev, msg);
      {
        std::lock_guard lk(mu_);
        listening_ = false;
      }
      if (rdwire::Restartable(rdwire::WhyEnded(msg))) {
        int64_t kbps = 0;
        {
          std::lock_guard lk(mu_);
          kbps = listenKbps_;
        }
        base::Go("rd listen again", [self = shared_from_this(), kbps] {
          rpcAnswer a = self->listen(kbps);
          if (!a) self->push("rdAudioEnd", stateJSON("end", rdwire::kWhyError, a.error().Message()));
        });
        continue;
      }
      push("rdAudioEnd", stateJSON("end", rdwire::kWhyError, msg));
      shutIfIdle();
    }
  }
  bool byUs = false, listening = false;
  {
    std::lock_guard lk(mu_);
    byUs = byUs_;
    listening = listening_;
  }
  if (!byUs) {
    const std::string why = c->Why();
    Logf("rd: %s 문이 닫혔다 — %s", k.dev, why);
    pushState("lost", why);
    if (listening) push("rdAudioEnd", stateJSON("end", "lost", why));
  }
  shut();
}

void rdView::askKey() {
  std::shared_ptr<sessrpc::Client> c;
  {
    std::lock_guard lk(mu_);
    const base::Time now = rdClock().Now();
    if (!c_ || (lastAsk_ && now - *lastAsk_ < rdKeyRetry)) return;
    lastAsk_ = now;
    c = c_;
  }
  base::Go("rd keyframe ask", [c] { (void)c->Call("rd.keyframe"); });
}

void rdView::callWithin(const std::shared_ptr<sessrpc::Client>& c, const std::string& method) {
  auto answered = std::make_shared<base::Signal>();
  base::Go("rd " + method, [c, method, answered] {
    (void)c->Call(method);
    answered->Raise();
  });
  std::shared_ptr<base::Timer> t = rdClock().NewTimer(rdStopWait);
  (void)base::Select({base::OnSignal(*answered), base::OnRecv(t->C())});
  t->Stop();
}

void rdView::stop() {
  auto [c, watching] = take(watching_, true);
  if (c && watching) callWithin(c, "rd.stop");
  shut();
}

void rdView::stopWatch() {
  auto [c, watching] = take(watching_, false);
  if (c && watching) callWithin(c, "rd.stop");
}

void rdView::shutIfIdle() {
  bool idle = false;
  {
    std::lock_guard lk(mu_);
    idle = !watching_ && !listening_;
    if (idle) byUs_ = true;
  }
  if (idle) shut();
}

void rdView::shut() {
  std::call_once(once_, [this] {
    closed.Raise();
    std::shared_ptr<sessrpc::Client> c;
    std::shared_ptr<base::net::Conn> lane;
    {
      std::lock_guard lk(mu_);
      c = c_;
      lane = lane_;
    }
    if (c) (void)c->Close();
    if (lane) (void)lane->Close();
    std::lock_guard lk(rdMu);
    auto it = rdViews().find(k);
    if (it != rdViews().end() && it->second.get() == this) rdViews().erase(it);
  });
}

// --- Clipboard text ------------------------------------------------------------------------------

bool rdView::sendClip(const std::string& text) {
  if (closed.Raised()) return false;
  std::shared_ptr<sessrpc::Client> c;
  bool up = false;
  {
    std::lock_guard lk(mu_);
    c = c_;
    up = clipUp_;
  }
  if (!c || !up) return false;
  base::Result<std::string> msg = cliptext::MarshalMsg({text});
  if (!msg) return false;
  return !c->Post("rd.clip", {*msg});
}

void rdView::clipOnUp() {
  std::shared_ptr<cliptext::Watcher> w = rdClipWatcher();
  {
    std::lock_guard lk(mu_);
    clipUp_ = true;
  }
  if (!w) return;
  base::Result<std::string> text = w->Read();
  if (text && !text->empty() && text->size() <= cliptext::MaxBytes && sendClip(*text)) {
    Logf("rd clip: %s 판이 섰다 — 이쪽 글자 %d바이트를 보냈다", k.dev, text->size());
  }
}

void rdView::clipIn(std::string_view payload) {
  base::Result<cliptext::Msg> m = cliptext::ParseMsg(payload);
  if (!m || m->Text.size() > cliptext::MaxBytes) return;
  std::shared_ptr<cliptext::Watcher> w = rdClipWatcher();
  if (!w) return;
  base::Error err = w->Write(m->Text);
  Logf("rd clip: %s 저쪽 복사 %d바이트 → 이쪽 클립보드 err=%v", k.dev, m->Text.size(), err);
}

struct clipState {
  std::mutex mu;
  bool tried = false;                          // guarded by mu
  std::string display;                         // guarded by mu
  std::shared_ptr<cliptext::Watcher> watcher;  // guarded by mu
};
clipState& clipS() {
  static auto* s = new clipState();
  return *s;
}

std::shared_ptr<cliptext::Watcher> rdClipWatcher() {
  clipState& s = clipS();
  std::lock_guard lk(s.mu);
  if (!s.tried) {
    s.tried = true;
    auto w = cliptext::Watcher::Start(rdClipLocalCopy, s.display);
    if (!w) {
      Logf("rd clip: 클립보드 알림을 못 켰다 — %v", w.error());
    } else {
      s.watcher = *w;
    }
  }
  return s.watcher;
}

void rdClipLocalCopy(const std::string& text) {
  if (text.size() > cliptext::MaxBytes) {
    Logf("rd clip: 복사한 글자 %d바이트가 천장(%d)을 넘어 안 보낸다", text.size(),
         cliptext::MaxBytes);
    return;
  }
  std::vector<std::shared_ptr<rdView>> views;
  {
    std::lock_guard lk(rdMu);
    for (auto& [key, v] : rdViews()) views.push_back(v);
  }
  int sent = 0;
  for (auto& v : views) sent += v->sendClip(text) ? 1 : 0;
  if (sent > 0) Logf("rd clip: 이쪽 복사 %d바이트 → 판 %d개", text.size(), sent);
}

// --- The grab ------------------------------------------------------------------------------------

std::mutex clipMu;
struct grabState {
  rdGrabOps ops;
  screenRect clipRect;
  uint64_t clipOwner = 0;
};
grabState& grab() {
  static auto* g = new grabState();  // guarded by clipMu
  return *g;
}

// --- The methods ---------------------------------------------------------------------------------

base::Result<std::string> rdDev(std::string_view method, const std::vector<std::string>& p) {
  if (p.empty()) return base::Fail(base::Errorf("%s: 어느 기기인지가 없다", method));
  base::Result<std::string> dev = stringParam(p[0]);
  if (!dev || dev->empty()) {
    return base::Fail(base::Errorf("%s: 기기가 문자열이 아니거나 비었다", method));
  }
  if (*dev == kLocalDevice) {
    return base::Fail(base::Errorf("%s: 이 기계의 화면은 여기서 안 연다", method));
  }
  return dev;
}

std::shared_ptr<rdView> rdViewOf(uint64_t win, const std::string& dev) {
  std::lock_guard lk(rdMu);
  auto it = rdViews().find(linkKey{win, dev});
  if (it == rdViews().end() || it->second->closed.Raised()) return nullptr;
  return it->second;
}

base::Result<std::shared_ptr<rdView>> rdConnect(const rpcWin& win, const std::string& dev) {
  std::optional<winHooks> w = windowOf(win.Handle);
  if (!w) return base::Fail(base::NewError("rd: 이 창의 창구를 모른다"));
  const linkKey key{win.Handle, dev};
  std::shared_ptr<rdView> v;
  {
    std::unique_lock lk(rdMu);
    auto it = rdViews().find(key);
    if (it != rdViews().end() && !it->second->closed.Raised()) {
      v = it->second;
      lk.unlock();
      v->ready.Wait();
      if (v->err) return base::Fail(v->err);
      return v;
    }
    v = std::make_shared<rdView>(key, w->push);
    rdViews()[key] = v;
  }
  v->err = v->connect(w->done);
  v->ready.Raise();
  if (v->err) {
    v->stop();
    return base::Fail(v->err);
  }
  return v;
}

// The options of a call: its second parameter decoded over the defaults; what does not decode
// leaves them.
void readInt(const std::vector<std::string>& p, std::string_view key, int64_t* out) {
  if (p.size() < 2) return;
  base::Result<base::json::OrderedJson> doc = base::json::ParseRecord(p[1], "gui.rdOpts");
  if (!doc) return;
  int64_t v = *out;
  if (!base::json::Get(*doc, key, &v)) *out = v;
}

rpcAnswer rdOpen(const rpcWin& win, const std::vector<std::string>& p) {
  base::Result<std::string> dev = rdDev("rd.open", p);
  if (!dev) return base::Fail(dev.error());
  int64_t fps = 30, kbps = 8000, bw = 0, bh = 0;
  // A second parameter that does not decode as a whole leaves every default.
  if (p.size() >= 2) {
    base::Result<base::json::OrderedJson> doc = base::json::ParseRecord(p[1], "gui.rdOpenOpts");
    if (doc) {
      int64_t f = fps, k = kbps, w = bw, h = bh;
      if (!base::json::Get(*doc, "fps", &f) && !base::json::Get(*doc, "kbps", &k) &&
          !base::json::Get(*doc, "bw", &w) && !base::json::Get(*doc, "bh", &h)) {
        fps = f, kbps = k, bw = w, bh = h;
      }
    }
  }
  base::Result<std::shared_ptr<rdView>> v = rdConnect(win, *dev);
  if (!v) {
    base::Error e = base::Errorf("rd.open: %w", v.error());
    // A view the page closed meanwhile is not told of: the page has let it go, and the end
    // would reach the view it opened since for the same device.
    if (base::Is(v.error(), errClosedWhileOpening)) return base::Fail(e);
    if (std::optional<winHooks> w = windowOf(win.Handle)) {
      w->push("rdState", stateJSON("end", rdwire::WhyEnded(e.Message()), e.Message()), *dev);
    }
    return base::Fail(e);
  }
  return (*v)->open(fps, kbps, bw, bh);
}

rpcAnswer rdClose(const rpcWin& win, const std::vector<std::string>& p) {
  base::Result<std::string> dev = rdDev("rd.close", p);
  if (!dev) return base::Fail(dev.error());
  if (std::shared_ptr<rdView> v = rdViewOf(win.Handle, *dev)) {
    v->stopWatch();
    v->shutIfIdle();
  }
  return std::string("null");
}

rpcAnswer rdKeyframe(const rpcWin& win, const std::vector<std::string>& p) {
  base::Result<std::string> dev = rdDev("rd.keyframe", p);
  if (!dev) return base::Fail(dev.error());
  std::shared_ptr<rdView> v = rdViewOf(win.Handle, *dev);
  if (!v) return base::Fail(base::NewError("rd.keyframe: 보고 있는 판이 없다"));
  v->askKey();
  return std::string("null");
}

// rd.view and rd.input: the page's object goes to the host as it came, without waiting.
rpcHandler forward(std::string method, std::string missing) {
  return [method, missing](const rpcWin& win, const std::vector<std::string>& p) -> rpcAnswer {
    base::Result<std::string> dev = rdDev(method, p);
    if (!dev) return base::Fail(dev.error());
    if (p.size() < 2) return base::Fail(base::NewError(missing));
    std::shared_ptr<rdView> v = rdViewOf(win.Handle, *dev);
    std::shared_ptr<sessrpc::Client> c = v ? v->client() : nullptr;
    if (!c) return std::string("null");
    if (base::Error err = c->Post(method, {p[1]})) return base::Fail(err);
    return std::string("null");
  };
}

rpcAnswer rdGrab(const rpcWin& win, const std::vector<std::string>& p) {
  base::Result<std::string> dev = rdDev("rd.grab", p);
  if (!dev) return base::Fail(dev.error());
  std::optional<rdRect> r;
  if (p.size() >= 2 && p[1] != "null") {
    base::Result<base::json::OrderedJson> doc = base::json::ParseRecord(p[1], "gui.rdRect");
    base::Error err = doc ? base::Error() : doc.error();
    rdRect q;
    for (auto [key, out] : {std::pair{"x", &q.X}, std::pair{"y", &q.Y}, std::pair{"w", &q.W},
                            std::pair{"h", &q.H}, std::pair{"cw", &q.CW}}) {
      if (!err) err = base::json::Get(*doc, key, out);
    }
    if (err) return base::Fail(base::Errorf("rd.grab: 사각형을 못 읽었다: %w", err));
    r = q;
  }
  std::function<void(std::function<void()>)> run;
  {
    std::lock_guard lk(clipMu);
    run = grab().ops.onWindowThread;
  }
  std::string fault;
  if (run) {
    run([&] { fault = rdClip(win.Handle, r); });
  } else {
    fault = rdClip(win.Handle, r);
  }
  if (!fault.empty()) {
    Logf("⚠ rd: 마우스 가두기 실패 — %s", fault);
    return base::Fail(base::NewError("rd.grab: " + fault));
  }
  if (r) {
    Logf("rd: 마우스를 가뒀다 — CSS %gx%g @ %g,%g", r->W, r->H, r->X, r->Y);
  } else {
    Logf("rd: 마우스를 풀었다");
  }
  return std::string("null");
}

rpcAnswer rdListen(const rpcWin& win, const std::vector<std::string>& p) {
  base::Result<std::string> dev = rdDev("rd.listen", p);
  if (!dev) return base::Fail(dev.error());
  int64_t kbps = 128;
  readInt(p, "kbps", &kbps);
  base::Result<std::shared_ptr<rdView>> v = rdConnect(win, *dev);
  if (!v) return base::Fail(base::Errorf("rd.listen: %w", v.error()));
  return (*v)->listen(kbps);
}

rpcAnswer rdUnlisten(const rpcWin& win, const std::vector<std::string>& p) {
  base::Result<std::string> dev = rdDev("rd.unlisten", p);
  if (!dev) return base::Fail(dev.error());
  if (std::shared_ptr<rdView> v = rdViewOf(win.Handle, *dev)) v->unlisten();
  return std::string("null");
}

}  // namespace

base::Result<rdDialed> rdDialDaemon(const base::Context& ctx, const std::string& dev) {
  base::Result<std::string> path = sockPath();
  if (!path) return base::Fail(path.error());
  base::Result<ipc::LaneIn> lane = ipc::OpenLaneIn(ctx, *path);
  if (!lane) return base::Fail(base::Errorf("차선을 못 열었다: %w", lane.error()));
  auto door = ipc::OpenDoor(ctx, *path, dev, "rd/" + lane->token);
  if (!door) {
    (void)lane->conn->Close();
    return base::Fail(door.error());
  }
  return rdDialed{lane->conn, lane->token, *door};
}

std::string rdClip(uint64_t win, const std::optional<rdRect>& r) {
  std::lock_guard lk(clipMu);
  grabState& g = grab();
  if (!r) {
    if (g.clipOwner != 0 && g.ops.release) g.ops.release(g.clipOwner);
    g.clipOwner = 0;
    return "";
  }
  std::optional<clientArea> area;
  if (win != 0 && g.ops.area) area = g.ops.area(win);
  const cssPlace place =
      cssToScreen(win != 0 && area ? &*area : nullptr, inkOrder{"", r->X, r->Y, r->W, r->H, r->CW});
  if (!place.err.empty()) return place.err;
  if (!g.ops.confine) return "이 창 층은 마우스를 가두지 못한다";
  // A new grab takes the place of the process's grab, whichever window held it; a failed one
  // leaves it as it was.
  std::string fault = g.ops.confine(win, place.rect);
  if (!fault.empty()) return fault;
  g.clipRect = place.rect;
  g.clipOwner = win;
  return "";
}

void rdUnclipFor(uint64_t win) {
  std::lock_guard lk(clipMu);
  grabState& g = grab();
  if (win == 0 || win != g.clipOwner) return;
  if (g.ops.release) g.ops.release(win);
  g.clipOwner = 0;
}

void setGrabOps(rdGrabOps ops) {
  std::lock_guard lk(clipMu);
  grab().ops = std::move(ops);
}

methodArea rdMethods() {
  return {
      {"rd.open", rdOpen},
      {"rd.close", rdClose},
      {"rd.keyframe", rdKeyframe},
      {"rd.view", forward("rd.view", "rd.view: 영역이 없다")},
      {"rd.input", forward("rd.input", "rd.input: 묶음이 없다")},
      {"rd.grab", rdGrab},
      {"rd.listen", rdListen},
      {"rd.unlisten", rdUnlisten},
  };
}

void setRdDialForTesting(rdDialFunc dial) {
  std::lock_guard lk(dialMu);
  dialHook() = std::move(dial);
}
void setRdClockForTesting(base::Clock* clock) { testClock.store(clock); }
int rdViewsForTesting() {
  std::lock_guard lk(rdMu);
  return static_cast<int>(rdViews().size());
}
void resetClipWatcherForTesting(std::string display) {
  std::shared_ptr<cliptext::Watcher> old;
  {
    clipState& s = clipS();
    std::lock_guard lk(s.mu);
    old = std::move(s.watcher);
    s.watcher.reset();
    s.tried = false;
    s.display = std::move(display);
  }
  if (old) old->Close();
}

}  // namespace vantrel::gui
