// The per-connection handler: the methods, their answers and error texts, and the pushes of the
// watch and listen a connection started.
#include "internal/rdhost/methods.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/json.h"

namespace vantrel::rdhost {

namespace json = base::json;

namespace {

using sessrpc::RawJSON;
using sessrpc::Value;

// The first parameter as a record; none given reads as the empty object.
base::Result<json::OrderedJson> FirstRecord(const std::vector<std::string>& params,
                                            std::string_view type) {
  if (params.empty()) return json::OrderedJson::object();
  return json::ParseRecord(params[0], type);
}

// Reads the named members of a record, stopping at the first that does not fit.
template <typename... M>
base::Error Members(const json::OrderedJson& doc, M... members) {
  for (base::Error err : {json::Get(doc, members.first, members.second)...}) {
    if (err) return err;
  }
  return {};
}

Value Raw(base::Result<std::string> text) {
  return text ? Value{RawJSON{std::move(*text)}} : Value{json::OrderedJson(nullptr)};
}

int64_t UnixNano(base::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

class ConnHandler final : public sessrpc::Handler,
                          public std::enable_shared_from_this<ConnHandler> {
 public:
  ConnHandler(std::shared_ptr<Methods> m, sessrpc::PushFunc push, bool from_door,
              std::unique_ptr<rdinput::Injector> in)
      : m_(std::move(m)), push_(std::move(push)), from_door_(from_door), in_(std::move(in)) {}

  base::Result<Value> Call(std::string_view method,
                           const std::vector<std::string>& params) override;
  void Close(std::string_view reason) override;
  void Answered() override;

  // The push function when this connection watches now; null otherwise.
  sessrpc::PushFunc PushIfWatching() {
    std::lock_guard lk(mu_);
    return sess_ ? push_ : nullptr;
  }

 private:
  base::Result<Value> Watch(const std::vector<std::string>& params);
  base::Result<Value> Stop();
  base::Result<Value> View(const std::vector<std::string>& params);
  base::Result<Value> Keyframe();
  base::Result<Value> Input(const std::vector<std::string>& params);
  base::Result<Value> Listen(const std::vector<std::string>& params);
  base::Result<Value> Unlisten();
  base::Result<Value> Probe(const std::vector<std::string>& params);
  Host& host() const { return m_->host(); }

  const std::shared_ptr<Methods> m_;
  const sessrpc::PushFunc push_;
  const bool from_door_;
  std::unique_ptr<rdinput::Injector> in_;  // used on the connection's task only
  int in_errs_ = 0;                        // likewise
  bool quit_asked_ = false;                // likewise

  std::mutex mu_;  // guards everything below
  std::shared_ptr<Session> sess_;
  uint64_t sess_gen_ = 0;
  std::shared_ptr<Listening> aud_;
  uint64_t aud_gen_ = 0;
  uint64_t next_gen_ = 0;
};

base::Result<Value> ConnHandler::Call(std::string_view method,
                                      const std::vector<std::string>& params) {
  if (method == "rd.watch") return Watch(params);
  if (method == "rd.stop") return Stop();
  if (method == "rd.view") return View(params);
  if (method == "rd.keyframe") return Keyframe();
  if (method == "rd.input") return Input(params);
  if (method == "rd.clip") {
    if (base::Error err = m_->Clip(params)) return base::Fail(err);
    return Value{};
  }
  if (method == "rd.listen") return Listen(params);
  if (method == "rd.unlisten") return Unlisten();
  if (method == "rd.probe") return Probe(params);
  if (method == "rd.clock") {
    return Value{json::OrderedJson::object({{"ns", UnixNano(host().clock().Now())}})};
  }
  if (method == "rd.quit") {
    // Another device's viewer may watch and steer, but the program is this machine's to stop.
    if (from_door_) {
      return base::Fail(base::NewError("rd.quit: not from another device"));
    }
    quit_asked_ = true;
    return Value{json::OrderedJson("bye")};
  }
  return base::Fail(base::Errorf("unknown method %q", method));
}

void ConnHandler::Answered() {
  // The program stops once "bye" has gone out.
  if (quit_asked_) m_->Quit();
}

base::Result<Value> ConnHandler::Watch(const std::vector<std::string>& params) {
  WatchParams wp;
  base::Result<json::OrderedJson> doc = FirstRecord(params, "main.watchParams");
  base::Error err = doc ? Members(*doc, std::pair{"lane", &wp.lane}, std::pair{"secs", &wp.secs},
                                  std::pair{"fps", &wp.fps}, std::pair{"kbps", &wp.kbps},
                                  std::pair{"bw", &wp.bw}, std::pair{"bh", &wp.bh},
                                  std::pair{"stamps", &wp.stamps})
                        : doc.error();
  if (err) return base::Fail(base::Errorf("rd.watch: bad params: %w", err));
  std::lock_guard lk(mu_);
  if (sess_) return base::Fail(base::NewError("rd.watch: this connection is already watching"));
  const uint64_t gen = ++next_gen_;
  std::weak_ptr<ConnHandler> weak = weak_from_this();
  sessrpc::PushFunc push = push_;
  WatchCallbacks cb;
  cb.end = [weak, gen, push](const WatchResult& r) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      if (!self->sess_ || self->sess_gen_ != gen) return;
      self->sess_.reset();
    }
    push("rd.done", Raw(MarshalWatchResult(r)));
  };
  cb.stamp = [push](const Stamp& s) { push("rd.stamp", Raw(MarshalStamp(s))); };
  cb.pointer = [push](const CursorMsg& c) { push("rd.cursor", Raw(MarshalCursor(c))); };
  cb.size = [push](const SizeMsg& s) { push("rd.size", Raw(MarshalSize(s))); };
  base::Result<std::shared_ptr<Session>> s = host().StartWatch(wp, std::move(cb));
  if (!s) return base::Fail(s.error());
  sess_ = std::move(*s);
  sess_gen_ = gen;
  return Value{json::OrderedJson::object({{"watching", true}})};
}

base::Result<Value> ConnHandler::Stop() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    s = std::exchange(sess_, nullptr);
  }
  if (!s) return base::Fail(base::NewError("rd.stop: nothing is being watched"));
  return Raw(MarshalWatchResult(s->Stop()));
}

base::Result<Value> ConnHandler::View(const std::vector<std::string>& params) {
  if (params.empty()) return base::Fail(base::NewError("rd.view: bad params"));
  int64_t x = 0, y = 0, sc = 0;
  uint8_t g = 0;
  base::Result<json::OrderedJson> doc = json::ParseRecord(params[0], "main.viewParams");
  if (!doc || Members(*doc, std::pair{"x", &x}, std::pair{"y", &y}, std::pair{"s", &sc},
                      std::pair{"g", &g})) {
    return base::Fail(base::NewError("rd.view: bad params"));
  }
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    s = sess_;
  }
  if (!s) return base::Fail(base::NewError("rd.view: nothing is being watched"));
  rdcap::View v;
  v.X = static_cast<int>(x);
  v.Y = static_cast<int>(y);
  v.S = static_cast<int>(sc);
  v.Gen = static_cast<uint8_t>(g & 127);
  s->SetView(v);
  return Value{};
}

base::Result<Value> ConnHandler::Keyframe() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    s = sess_;
  }
  if (!s) return base::Fail(base::NewError("rd.keyframe: nothing is being watched"));
  s->Keyframe();
  return Value{json::OrderedJson::object({{"asked", true}})};
}

base::Result<Value> ConnHandler::Input(const std::vector<std::string>& params) {
  if (params.empty()) return base::Fail(base::NewError("rd.input: bad params"));
  base::Result<rdinput::Batch> b = rdinput::ParseBatch(params[0]);
  if (!b) return base::Fail(base::NewError("rd.input: bad params"));
  auto [res, err] = in_->Apply(*b);
  if ((err || res.Skipped > 0) && in_errs_ < inputLogMax) {
    ++in_errs_;
    host().Logf("input: events=%d sent=%d skipped=%d err=%v", b->Ev.size(), res.Sent, res.Skipped,
                err);
  }
  if (err) return base::Fail(err);
  return Value{};
}

base::Result<Value> ConnHandler::Listen(const std::vector<std::string>& params) {
  ListenParams lp;
  base::Result<json::OrderedJson> doc = FirstRecord(params, "main.listenParams");
  base::Error err =
      doc ? Members(*doc, std::pair{"lane", &lp.lane}, std::pair{"kbps", &lp.kbps}) : doc.error();
  if (err) return base::Fail(base::Errorf("rd.listen: bad params: %w", err));
  std::lock_guard lk(mu_);
  if (aud_) return base::Fail(base::NewError("rd.listen: this connection is already listening"));
  const uint64_t gen = ++next_gen_;
  std::weak_ptr<ConnHandler> weak = weak_from_this();
  sessrpc::PushFunc push = push_;
  ListenCallbacks cb;
  cb.format = [push](const rdcap::AudioFormat& f) {
    push("rd.audio", Raw(rdcap::MarshalAudioFormat(f)));
  };
  cb.end = [weak, gen, push](const ListenResult& r) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      if (!self->aud_ || self->aud_gen_ != gen) return;
      self->aud_.reset();
    }
    push("rd.audiodone", Raw(MarshalListenResult(r)));
  };
  base::Result<std::shared_ptr<Listening>> l = host().StartListen(lp, std::move(cb));
  if (!l) return base::Fail(l.error());
  aud_ = std::move(*l);
  aud_gen_ = gen;
  return Value{json::OrderedJson::object({{"listening", true}})};
}

base::Result<Value> ConnHandler::Unlisten() {
  std::shared_ptr<Listening> l;
  {
    std::lock_guard lk(mu_);
    l = std::exchange(aud_, nullptr);
  }
  if (!l) return base::Fail(base::NewError("rd.unlisten: nothing is being listened to"));
  return Raw(MarshalListenResult(l->Stop()));
}

base::Result<Value> ConnHandler::Probe(const std::vector<std::string>& params) {
  int64_t secs = 5, fps = 0, kbps = 0;
  base::Result<json::OrderedJson> doc = FirstRecord(params, "main.probeParams");
  base::Error err = doc ? Members(*doc, std::pair{"secs", &secs}, std::pair{"fps", &fps},
                                  std::pair{"kbps", &kbps})
                        : doc.error();
  if (err) return base::Fail(base::Errorf("rd.probe: bad params: %w", err));
  secs = std::clamp<int64_t>(secs, 1, probeMaxSecs);
  fps = std::clamp<int64_t>(fps, 0, kMaxFPS);
  kbps = std::clamp<int64_t>(kbps, 0, kMaxKbps);
  host().Logf("probe: start secs=%d fps=%d kbps=%d", secs, fps, kbps);
  rdcap::Options o;
  o.FPS = static_cast<int>(fps);
  o.Kbps = static_cast<int>(kbps);
  auto [ctx, cancel] =
      base::WithTimeout(base::Background(), std::chrono::seconds(secs), host().clock());
  auto [st, run_err] = host().options().screen->Run(ctx, o, nullptr);
  cancel();
  host().Logf(
      "probe: done %dx%d encoder=%q fed=%d encoded=%d key=%d bytes=%d cores=%.3f "
      "lat=%.1f/%.1fms err=%v",
      st.Width, st.Height, st.Encoder, st.Fed, st.Encoded, st.Keyframes, st.Bytes, st.Cores,
      st.LatAvgMs, st.LatMaxMs, run_err);
  if (run_err) return base::Fail(run_err);
  json::Writer w;
  w.BeginObject();
  rdcap::WriteStats(w, st);
  w.EndObject();
  return Raw(w.Finish());
}

void ConnHandler::Close(std::string_view reason) {
  m_->RemoveViewer(this);
  std::shared_ptr<Session> s;
  std::shared_ptr<Listening> l;
  {
    std::lock_guard lk(mu_);
    s = std::exchange(sess_, nullptr);
    l = std::exchange(aud_, nullptr);
  }
  if (s) (void)s->Stop();
  if (l) (void)l->Stop();
  auto [released, err] = in_->Release();
  if (released > 0 || err) {
    host().Logf("input: released %d held keys/buttons as the client left (err=%v)", released,
                err);
  }
  host().Logf("a client detached - %s", reason);
}

// --- Methods ------------------------------------------------------------------------------------

std::shared_ptr<Methods> Methods::New(MethodsOptions o) {
  return std::shared_ptr<Methods>(new Methods(std::move(o)));
}

std::shared_ptr<sessrpc::Handler> Methods::NewHandler(sessrpc::PushFunc push, bool from_door) {
  std::unique_ptr<rdinput::Injector> in =
      o_.new_injector ? o_.new_injector() : std::make_unique<rdinput::Injector>();
  auto h = std::make_shared<ConnHandler>(shared_from_this(), std::move(push), from_door,
                                         std::move(in));
  AddViewer(h.get());
  return h;
}

void Methods::Quit() {
  std::call_once(ask_once_, [this] { asked_.Raise(); });
}

void Methods::AddViewer(ConnHandler* h) {
  std::lock_guard lk(viewers_mu_);
  viewers_.insert(h);
}

void Methods::RemoveViewer(ConnHandler* h) {
  std::lock_guard lk(viewers_mu_);
  viewers_.erase(h);
}

std::vector<sessrpc::PushFunc> Methods::Watching() {
  std::vector<sessrpc::PushFunc> to;
  std::lock_guard lk(viewers_mu_);
  for (ConnHandler* h : viewers_) {
    if (sessrpc::PushFunc push = h->PushIfWatching()) to.push_back(std::move(push));
  }
  return to;
}

PeerKind JudgePeer(const std::optional<base::net::PeerCred>& cred, uid_t self,
                   const std::optional<DaemonPeer>& daemon) {
  if (!cred) return PeerKind::kRefused;
  if (cred->uid == self) {
    return daemon && daemon->pid != 0 && cred->pid == daemon->pid ? PeerKind::kDoor
                                                                   : PeerKind::kLocal;
  }
  if (cred->uid == 0 || (daemon && cred->uid == daemon->uid)) return PeerKind::kDoor;
  return PeerKind::kRefused;
}

}  // namespace vantrel::rdhost
