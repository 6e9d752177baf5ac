#include "internal/sesshost/host.h"

#include <charconv>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "internal/doorbuild/doorbuild.h"
#include "internal/gui/sess/log.h"
#include "internal/sesshost/conn.h"
#include "internal/sesshost/jobs.h"

namespace vantrel::sesshost {

namespace {

using sess::internal::Log;

struct Entry {
  Conn::Body body;
  bool guest;  // the guest socket serves it too
};

const std::unordered_map<std::string_view, Entry>& Table() {
  static const auto* table = new std::unordered_map<std::string_view, Entry>{
      {"sess.open", {&Conn::Open, false}},
      {"sess.watch", {&Conn::Watch, true}},
      {"sess.pan", {&Conn::Pan, true}},
      {"sess.scrollback", {&Conn::Scrollback, true}},
      {"sess.list", {&Conn::List, true}},
      {"sess.build", {&Conn::Build, true}},
      {"sess.raw", {&Conn::Raw, false}},
      {"sess.key", {&Conn::Key, false}},
      {"sess.keypress", {&Conn::KeyPress, false}},
      {"sess.mouse", {&Conn::Mouse, false}},
      {"sess.paste", {&Conn::Paste, false}},
      {"sess.clearbuf", {&Conn::ClearBuf, false}},
      {"sess.rename", {&Conn::Rename, false}},
      {"sess.resize", {&Conn::Resize, false}},
      {"sess.close", {&Conn::CloseSess, false}},
      {"sess.layout", {&Conn::Layout, false}},
      {"sess.share", {&Conn::Share, false}},
      {"sess.quit", {&Conn::Quit, false}},
      {"sess.reexec", {&Conn::Reexec, false}},
      {"sess.screen", {&Conn::Screen, false}},
      {"sess.input", {&Conn::Input, false}},
      {"sess.exec", {&Conn::Exec, false}},
      {"sess.spawn", {&Conn::Spawn, false}},
      {"sess.watchjob", {&Conn::WatchJob, false}},
      {"sess.history", {&Conn::History, false}},
      {"sess.mcp", {&Conn::Mcp, false}},
      {"sess.mcpset", {&Conn::McpSet, false}},
  };
  return *table;
}

}  // namespace

// --- The cursor hold
// -------------------------------------------------------------------------------

std::optional<base::Time> CursorPin::Apply(sess::Frame& f, base::Time now) {
  if (f.cur_v) {
    *this = CursorPin{
        .has = true, .x = f.cur_x, .y = f.cur_y, .cols = f.cols, .rows = f.rows, .alt = f.alt};
    return std::nullopt;
  }
  if (!has || gave_up || f.cols != cols || f.rows != rows || f.alt != alt) return std::nullopt;
  if (!since) since = now;
  if (now - *since < kCursorHold) {
    f.cur_v = true;
    f.cur_x = x;
    f.cur_y = y;
    return *since + kCursorHold;
  }
  gave_up = true;
  return std::nullopt;
}

int64_t SeqOf(std::string_view sid) {
  if (!sid.empty() && sid.front() == 's') sid.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(sid.data(), sid.data() + sid.size(), n);
  if (ec != std::errc() || end != sid.data() + sid.size() || sid.empty()) return 0;
  return n;
}

// --- The host ------------------------------------------------------------------------------------

std::shared_ptr<Host> Host::NewWith(std::shared_ptr<sess::Manager> m, Deps deps) {
  return std::make_shared<Host>(Private{}, std::move(m), std::move(deps));
}

Host::Host(Private, std::shared_ptr<sess::Manager> m, Deps deps)
    : clock_(deps.clock != nullptr ? *deps.clock : base::RealClock()),
      build_(std::move(deps.build)),
      m_(std::move(m)),
      jobs_(Jobs::New(clock_, deps.hold_awake ? std::move(deps.hold_awake) : LogindAwake())) {}

Host::~Host() { jobs_->Stop(); }

void Host::Stop() {
  jobs_->Stop();
  std::vector<base::TaskHandle> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (const base::TaskHandle& t : tasks) t.Join();
}

void Host::Spawn(std::string name, std::function<void()> fn) {
  base::TaskHandle t = base::Go(std::move(name), std::move(fn));
  std::lock_guard lk(tasks_mu_);
  std::erase_if(tasks_, [](const base::TaskHandle& h) { return h.Finished(); });
  tasks_.push_back(std::move(t));
}

std::shared_ptr<sessrpc::Handler> Host::NewHandler(sessrpc::PushFunc push) {
  return Attach(std::move(push), false);
}

std::shared_ptr<sessrpc::Handler> Host::NewGuestHandler(sessrpc::PushFunc push) {
  return Attach(std::move(push), true);
}

std::shared_ptr<sessrpc::Handler> Host::Attach(sessrpc::PushFunc push, bool guest) {
  auto c = std::make_shared<Conn>(shared_from_this(), std::move(push), guest, Manager()->Changes());
  {
    std::lock_guard lk(conns_mu_);
    conns_.insert(c);
  }
  c->StartChangePump();
  Log(guest ? "sesshost: a guest window attached (watch only)" : "sesshost: a window attached");
  return c;
}

void Host::Detach(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(conns_mu_);
  conns_.erase(c);
}

void Host::CloseAll() { Manager()->CloseAll(); }

void Host::Adopt(std::shared_ptr<sess::Manager> m) { m_.store(std::move(m)); }

int Host::SayRestarting() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(conns_mu_);
    conns.assign(conns_.begin(), conns_.end());
  }
  // Side by side, so that one window that does not read holds up no other; whatever is still
  // waiting at the bound ends when the sockets close.
  std::vector<base::TaskHandle> pushes;
  pushes.reserve(conns.size());
  for (const auto& c : conns) {
    pushes.push_back(base::Go("sess restarting push", [c] {
      c->Push("sess.restarting", base::json::OrderedJson::object());
    }));
  }
  // A push still waiting at the bound is joined at the stop.
  {
    std::lock_guard lk(tasks_mu_);
    tasks_.insert(tasks_.end(), pushes.begin(), pushes.end());
  }
  const base::Time until = base::RealClock().Now() + kRestartingWait;
  for (const auto& t : pushes) {
    const base::Duration left = until - base::RealClock().Now();
    if (!t.JoinFor(left > base::Duration::zero() ? left : base::Duration::zero())) {
      Log("sesshost: a window did not take the restart notice in time");
    }
  }
  return static_cast<int>(conns.size());
}

void Host::SetLetter(LetterFn fn) {
  jobs_->SetLetter(fn);
  std::lock_guard lk(letter_mu_);
  letter_ = std::move(fn);
}

Host::LetterFn Host::Letter() const {
  std::lock_guard lk(letter_mu_);
  return letter_;
}

std::string Host::Build() const { return build_ ? build_() : doorbuild::Stamp(); }

// --- One window ----------------------------------------------------------------------------------

Conn::Conn(std::shared_ptr<Host> h, sessrpc::PushFunc push, bool guest,
           sess::Manager::Subscription sub)
    : h_(std::move(h)), push_(std::move(push)), guest_(guest), sub_(std::move(sub)) {
  std::tie(ctx_, cancel_) = base::WithCancelCause(base::Background());
}

base::Result<sessrpc::Value> Conn::Call(std::string_view method, const Params& params) {
  const auto& table = Table();
  auto it = table.find(method);
  if (guest_) {
    if (it == table.end() || !it->second.guest) return base::Fail(kErrGuest);
    return (this->*(it->second.body))(params);
  }
  if (it == table.end()) {
    return base::Fail(base::Errorf("세션 서버가 모르는 문이다: %s", method));
  }
  return (this->*(it->second.body))(params);
}

void Conn::Answered() {
  if (quit_after_answer_) h_->AskQuit();
}

void Conn::Interrupt() { cancel_(kErrLinkClosing); }

void Conn::Close(std::string_view reason) {
  cancel_(kErrLinkClosing);
  h_->Detach(shared_from_this());
  StopWatch();
  if (sub_.cancel) sub_.cancel();
  gone_.Raise();
  Log("sesshost: a window detached — %s", reason);
}

void Conn::StopWatch() {
  std::map<std::string, Watched, std::less<>> views;
  {
    std::lock_guard lk(mu_);
    views.swap(views_);
  }
  for (auto& [sid, w] : views) {
    w.stop->Raise();
    w.v->Close();
  }
}

std::shared_ptr<sess::View> Conn::ViewOf(const std::string& sid) {
  std::lock_guard lk(mu_);
  auto it = views_.find(sid);
  return it == views_.end() ? nullptr : it->second.v;
}

void Conn::StartChangePump() {
  h_->Spawn("sess changes", [self = shared_from_this()] { self->ChangePump(); });
}

void Conn::ChangePump() {
  for (;;) {
    std::optional<sess::Change> ch;
    const int i = base::Select({base::OnSignal(gone_), base::OnRecv(sub_.changes, ch)});
    if (i == 0 || !ch) return;
    base::json::Writer w;
    if (ch->gone) {
      w.BeginObject().String("sid", ch->sid).EndObject();
      push_("sessGone", sessrpc::RawJSON{w.Finish().value_or("{}")});
      continue;
    }
    std::shared_ptr<sess::Session> s = h_->Manager()->Get(ch->sid);
    if (!s) continue;
    if (guest_ && !s->GuestOK()) {
      w.BeginObject().String("sid", ch->sid).EndObject();
      push_("sessGone", sessrpc::RawJSON{w.Finish().value_or("{}")});
      continue;
    }
    w.BeginObject().Key("i");
    sess::WriteInfo(w, s->Info());
    w.EndObject();
    if (auto text = w.Finish()) push_("sessInfo", sessrpc::RawJSON{std::move(*text)});
  }
}

std::string SnapOf(const std::string& sid, sess::View& v, CursorPin* pin, base::Time now,
                   std::optional<base::Time>* deadline) {
  const sess::Info info = v.Session()->Info();
  sess::Frame f = v.Frame();
  if (pin != nullptr) {
    std::optional<base::Time> d = pin->Apply(f, now);
    if (deadline != nullptr) *deadline = d;
  }
  base::json::Writer w;
  w.BeginObject().String("sid", sid).Key("i");
  sess::WriteInfo(w, info);
  w.Key("f");
  sess::WriteFrame(w, f);
  w.EndObject();
  return w.Finish().value_or("{}");
}

void Conn::PushFrame(const std::string& sid, const std::shared_ptr<sess::View>& v) {
  push_("sess", sessrpc::RawJSON{SnapOf(sid, *v)});
}

void Conn::FramePump(const std::string& sid, const std::shared_ptr<sess::View>& v,
                     const std::shared_ptr<base::Signal>& stop) {
  base::Clock& clock = h_->Clock();
  const std::shared_ptr<sess::Session> s = v->Session();
  const std::shared_ptr<sess::Eye> notify = v->Notify();
  CursorPin pin;
  std::shared_ptr<base::Timer> wake;
  auto disarm = [&] {
    if (wake) wake->Stop();
    wake.reset();
  };
  for (;;) {
    std::vector<base::SelectCase> cases = {base::OnSignal(*stop), base::OnSignal(gone_),
                                           base::OnSignal(s->Dead()), base::OnSignal(v->Gone()),
                                           base::OnRecv(notify)};
    if (wake) cases.push_back(base::OnRecv(wake->C()));
    const int i = base::Select(std::span<const base::SelectCase>(cases));
    if (i == 0 || i == 1) break;
    if (i == 2) {
      PushFrame(sid, v);
      break;
    }
    if (i == 3) {
      {
        std::lock_guard lk(mu_);
        auto it = views_.find(sid);
        if (it != views_.end() && it->second.v == v) views_.erase(it);
      }
      v->Close();
      base::json::Writer w;
      w.BeginObject().String("sid", sid).EndObject();
      push_("sessGone", sessrpc::RawJSON{w.Finish().value_or("{}")});
      break;
    }
    if (i == 5) wake.reset();
    // The floor: changes arriving meanwhile fold into this snapshot.
    std::shared_ptr<base::Timer> floor = clock.NewTimer(kFrameFloor);
    const int j =
        base::Select({base::OnSignal(*stop), base::OnSignal(gone_), base::OnRecv(floor->C())});
    floor->Stop();
    if (j != 2) break;
    std::optional<base::Time> deadline;
    std::string snap = SnapOf(sid, *v, &pin, clock.Now(), &deadline);
    disarm();
    if (deadline) wake = clock.NewTimer(*deadline - clock.Now());
    push_("sess", sessrpc::RawJSON{std::move(snap)});
    if (std::optional<sess::Clip> clip = v->TakeClip()) {
      base::json::Writer w;
      w.BeginObject().String("sid", sid).Int("n", clip->n).String("t", clip->t).EndObject();
      push_("sessClip", sessrpc::RawJSON{w.Finish().value_or("{}")});
    }
  }
  disarm();
}

base::Result<sessrpc::Value> Conn::Build(const Params&) {
  return sessrpc::Value{base::json::OrderedJson(h_->Build())};
}

base::Result<sessrpc::Value> Conn::Quit(const Params&) {
  quit_after_answer_ = true;
  return sessrpc::Value{base::json::OrderedJson{{"stopping", true}}};
}

}  // namespace vantrel::sesshost
