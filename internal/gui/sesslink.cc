#include "internal/gui/sesslink.h"

#include <atomic>
#include <map>

#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "internal/daemon/ipc/door.h"
#include "internal/daemon/proxy/status.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/log.h"

namespace vantrel::gui {

namespace {

using base::Error;

// The methods the page calls on a device's session server, its device first; the last three
// are typed input, sent in the order the page called them.
constexpr std::string_view kSessDoors[] = {
    "sess.open",    "sess.watch",      "sess.resize", "sess.close",      "sess.list",
    "sess.mcp",     "sess.mcpset",     "sess.scrollback", "sess.clearbuf", "sess.pan",
    "sess.layout",  "sess.mouse",      "sess.rename", "sess.history",    "sess.key",
    "sess.keypress", "sess.paste"};
constexpr std::string_view kOrderedDoors[] = {"sess.key", "sess.keypress", "sess.paste"};

constexpr std::string_view kComebackText = "20s";

std::atomic<base::Clock*> testClock{nullptr};
base::Clock& linkClock() {
  base::Clock* c = testClock.load(std::memory_order_acquire);
  return c != nullptr ? *c : base::RealClock();
}

// The tasks of the links, counted so that a test can wait for them to end.
std::atomic<int> tasksRunning{0};
void goCounted(std::string name, std::function<void()> fn) {
  tasksRunning.fetch_add(1);
  base::Go(std::move(name), [fn = std::move(fn)] {
    fn();
    tasksRunning.fetch_sub(1);
  });
}

struct winCtx {
  linkPush push;
  std::shared_ptr<base::Signal> done;
};

std::mutex linkMu;
std::map<linkKey, std::shared_ptr<sessLink>>& links() {
  static auto* m = new std::map<linkKey, std::shared_ptr<sessLink>>();  // guarded by linkMu
  return *m;
}
std::mutex winMu;
std::map<uint64_t, winCtx>& wins() {
  static auto* m = new std::map<uint64_t, winCtx>();  // guarded by winMu
  return *m;
}

std::optional<winCtx> winOf(uint64_t win) {
  std::lock_guard lk(winMu);
  auto it = wins().find(win);
  if (it == wins().end() || it->second.done->Raised()) return std::nullopt;
  return it->second;
}

// Removes the link from the table when it is still the one entered under its key.
void forget(const linkKey& key, const std::shared_ptr<sessLink>& link) {
  std::lock_guard lk(linkMu);
  auto it = links().find(key);
  if (it != links().end() && it->second == link) links().erase(it);
}

// Waits for whichever comes first of the signals and, when given, a time on the links' clock:
// the index of the one that came (the time's is the last).
int waitAny(std::initializer_list<const base::Signal*> signals,
            std::optional<base::Duration> limit) {
  std::vector<base::SelectCase> cases;
  for (const base::Signal* s : signals) cases.push_back(base::OnSignal(*s));
  std::shared_ptr<base::Timer> timer;
  if (limit) {
    timer = linkClock().NewTimer(*limit);
    cases.push_back(base::OnRecv(timer->C()));
  }
  const int i = base::Select(std::span<const base::SelectCase>(cases));
  if (timer) timer->Stop();
  return i;
}

}  // namespace

std::string sessLinkJSON(const sessLinkUp& e) {
  base::json::Writer w;
  w.BeginObject().Bool("up", e.Up).OmitEmptyString("why", e.Why).OmitEmptyBool("again", e.Again);
  w.EndObject();
  return w.Finish().value_or("{}");
}

bool pagePush(std::string_view name) {
  return name == "sess" || name == "sessInfo" || name == "sessGone" || name == "sessClip";
}

sessLink::sessLink(linkKey key, linkPush push, std::shared_ptr<base::Signal> done, bool local)
    : key_(std::move(key)), push_(std::move(push)), done_(std::move(done)), local_(local) {}

void sessLink::event(const sessLinkUp& e) {
  // A window that has ended has no page left to tell.
  if (done_->Raised()) return;
  push_("sessLink", sessLinkJSON(e), key_.dev);
}

bool sessLink::set(std::shared_ptr<sessrpc::Client> cli) {
  std::shared_ptr<base::Signal> up;
  {
    std::lock_guard lk(mu_);
    if (done_->Raised()) {
      (void)cli->Close();
      return false;
    }
    cli_ = std::move(cli);
    logged_ = false;
    everUp_ = true;
    up = up_;
  }
  up->Raise();
  return true;
}

void sessLink::clear() {
  std::shared_ptr<sessrpc::Client> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(cli_);
    cli_.reset();
    up_ = std::make_shared<base::Signal>();
  }
  if (old) (void)old->Close();
}

void sessLink::noteDown(const Error& err) {
  bool ever = false;
  {
    std::lock_guard lk(mu_);
    lastErr_ = err;
    if (logged_) return;
    logged_ = true;
    ever = everUp_;
  }
  if (ever) {
    Logf("session: 죽은 뒤로 다시 못 붙는다 — %v", err);
    event({.Up = false, .Why = "died"});
  } else {
    Logf("session: 아직 못 붙었다 — %v", err);
    event({.Up = false, .Why = "noserver"});
  }
}

bool sessLink::pause(std::optional<base::Duration> redial, std::optional<base::Time>& comeback,
                     base::Duration& step) {
  if (comeback && linkClock().Now() < *comeback) {
    const base::Duration d = step;
    step = std::min(step * 2, kComebackMost);
    return waitAny({done_.get()}, d) != 0;
  }
  if (redial) return waitAny({done_.get()}, *redial) != 0;
  return false;
}

void sessLink::run(const std::string& desc, std::optional<base::Duration> redial,
                   const linkDial& dial) {
  std::optional<base::Time> comeback;
  base::Duration step = kComebackFirst;
  while (!done_->Raised()) {
    base::Result<std::shared_ptr<sessrpc::Client>> cli = dial();
    if (!cli) {
      if (!comeback || linkClock().Now() >= *comeback) {
        if (comeback) {
          Logf("session: 저쪽이 %s 안에 안 돌아왔다 — 사람을 기다린다 (%s · %v)", kComebackText, desc,
               cli.error());
          comeback.reset();
          event({.Up = false, .Why = "lost"});
        }
        // A link that dials once leaves the table before the page hears of its failure.
        if (!redial && !comeback) forget(key_, shared_from_this());
        noteDown(cli.error());
      }
      if (!pause(redial, comeback, step)) break;
      continue;
    }
    std::shared_ptr<sessrpc::Client> c = std::move(*cli);
    if (!set(c)) break;
    Logf("session: 붙었다 — %s", desc);
    const bool again = comeback.has_value();
    comeback.reset();
    step = kComebackFirst;
    event({.Up = true, .Why = "", .Again = again});
    const std::shared_ptr<base::Chan<sessrpc::Push>> pushes = c->Pushes();
    while (std::optional<sessrpc::Push> p = pushes->Recv()) {
      if (p->name == kRestartingPush) {
        comeback = linkClock().Now() + kComeback;
        continue;
      }
      if (!pagePush(p->name)) {
        Logf("session: %s 의 세션 서버가 보낸 모르는 밀어주기 %q 를 버렸다", key_.dev, p->name);
        continue;
      }
      push_(p->name, p->payload, key_.dev);
    }
    clear();
    const std::string why = c->Why();
    c.reset();
    // The window's end closed the connection: nothing to redial for or to report.
    if (done_->Raised()) break;
    if (comeback) {
      Logf("session: 끊겼다 — 저쪽이 곧 돌아온다고 했다, %s 안에서 다시 붙는다 (%s · %s)", kComebackText,
           desc, why);
    } else if (redial) {
      Logf("session: 끊겼다 — 다시 붙는다 (%s · %s)", desc, why);
      event({.Up = false, .Why = "died"});
    } else {
      Logf("session: 끊겼다 — 다시 안 붙는다 (%s · %s · 사람이 다시 연다)", desc, why);
      // Out of the table before the page hears: the call that the event prompts starts a new
      // link rather than finding this one on its way out.
      forget(key_, shared_from_this());
      event({.Up = false, .Why = "lost"});
    }
    if (!pause(redial, comeback, step)) break;
  }
  forget(key_, shared_from_this());
  gaveUp_->Raise();
}

base::Result<std::shared_ptr<sessrpc::Client>> sessLink::client() {
  std::shared_ptr<base::Signal> up;
  {
    std::lock_guard lk(mu_);
    if (cli_) return cli_;
    up = up_;
  }
  const std::optional<base::Duration> limit =
      local_ ? std::optional<base::Duration>(kLocalWait) : std::nullopt;
  if (waitAny({up.get(), gaveUp_.get(), done_.get()}, limit) == 0) {
    std::lock_guard lk(mu_);
    if (cli_) return cli_;
  }
  // A closing window also stops its link: the closing is the reason, whichever woke first.
  if (done_->Raised()) return base::Fail(errWindowClosing);
  return base::Fail(downReason());
}

Error sessLink::downReason() {
  if (local_) return base::NewError("세션 서버에 못 붙었습니다 — vantrel-sess 가 도는지 보십시오");
  Error last;
  bool ever = false;
  {
    std::lock_guard lk(mu_);
    last = lastErr_;
    ever = everUp_;
  }
  if (last && base::Is(last, proxy::ErrNotAdmitted)) {
    return base::NewError("그 기기에 들어갈 허락이 없습니다 — 그 기기 주인이나 관리자가 줄 수 있습니다");
  }
  if (last && base::Is(last, proxy::ErrDoorNotOffered)) {
    return base::NewError("그 기기가 세션을 내주지 않습니다 — 그쪽 설정에서 켜야 합니다");
  }
  if (last && (base::Is(last, proxy::ErrDoorNotUpYet) || base::Is(last, proxy::ErrDoorLost))) {
    return errNoSessServer;
  }
  if (ever) return base::NewError("그 기기와의 연결이 끊겼습니다 — 기기 줄을 다시 누르십시오");
  if (!last) return base::NewError("그 기기에 붙는 중입니다 — 잠시 뒤 다시 해 보십시오");
  return base::Errorf("그 기기에 못 붙었습니다: %w", last);
}

rpcAnswer sessLink::call(std::string_view method, const std::vector<std::string>& params) {
  base::Result<std::shared_ptr<sessrpc::Client>> cli = client();
  if (!cli) {
    if (base::Is(cli.error(), errNoSessServer)) {
      // A device whose session server is not running simply has no sessions.
      if (method == "sess.list") return std::string("[]");
      return base::Fail(cli.error());
    }
    return base::Fail(base::Errorf("%s: %w", method, cli.error()));
  }
  base::Result<std::string> answer = (*cli)->Call(method, params);
  if (!answer) return base::Fail(answer.error());
  if (answer->empty()) return std::string("null");
  return std::move(*answer);
}

std::shared_ptr<sessLink> startLink(const linkKey& key, linkPush push,
                                    std::shared_ptr<base::Signal> done, const std::string& desc,
                                    std::optional<base::Duration> redial, linkDial dial) {
  auto link = std::make_shared<sessLink>(key, std::move(push), done, key.dev == kLocalDevice);
  {
    std::lock_guard lk(linkMu);
    auto it = links().find(key);
    if (it != links().end() && !it->second->done()->Raised()) return it->second;
    links()[key] = link;
  }
  goCounted("gui session link end", [key, link, done] {
    done->Wait();
    forget(key, link);
    link->clear();
  });
  goCounted("gui session link", [link, desc, redial, dial = std::move(dial)] {
    link->run(desc, redial, dial);
  });
  return link;
}

void startSessionLink(uint64_t win, linkPush push, std::shared_ptr<base::Signal> done) {
  base::Result<std::string> path = sessrpc::SocketPath("");
  if (!path) {
    Logf("session: 소켓 자리를 못 구했다: %v", path.error());
    return;
  }
  {
    std::lock_guard lk(winMu);
    wins()[win] = winCtx{push, done};
  }
  goCounted("gui window links", [win, done] {
    done->Wait();
    std::lock_guard lk(winMu);
    auto it = wins().find(win);
    if (it != wins().end() && it->second.done == done) wins().erase(it);
  });
  startLink({win, std::string(kLocalDevice)}, std::move(push), std::move(done), *path, kLocalRedial,
            [p = *path]() -> base::Result<std::shared_ptr<sessrpc::Client>> {
              base::Result<std::unique_ptr<sessrpc::Client>> c = sessrpc::Dial(p);
              if (!c) return base::Fail(c.error());
              return std::shared_ptr<sessrpc::Client>(std::move(*c));
            });
}

std::optional<winHooks> windowOf(uint64_t win) {
  std::optional<winCtx> w = winOf(win);
  if (!w) return std::nullopt;
  return winHooks{w->push, w->done};
}

void registerWindowForTesting(uint64_t win, linkPush push, std::shared_ptr<base::Signal> done) {
  std::lock_guard lk(winMu);
  wins()[win] = winCtx{std::move(push), std::move(done)};
}

std::shared_ptr<sessLink> startRemoteLink(uint64_t win, const std::string& dev, linkPush push,
                                          std::shared_ptr<base::Signal> done) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  goCounted("gui remote link end", [done, cancel = cancel] {
    done->Wait();
    cancel();
  });
  return startLink({win, dev}, std::move(push), done, dev, std::nullopt,
                   [ctx = ctx, dev]() -> base::Result<std::shared_ptr<sessrpc::Client>> {
                     base::Result<std::string> path = sockPath();
                     if (!path) {
                       return base::Fail(base::Errorf("소켓 자리를 못 찾았다: %w", path.error()));
                     }
                     auto conn = ipc::OpenDoor(ctx, *path, dev, "sess");
                     if (!conn) return base::Fail(conn.error());
                     return std::shared_ptr<sessrpc::Client>(sessrpc::NewClient(*conn));
                   });
}

base::Result<std::shared_ptr<sessLink>> linkFor(uint64_t win, const std::string& dev) {
  {
    std::lock_guard lk(linkMu);
    auto it = links().find(linkKey{win, dev});
    if (it != links().end() && !it->second->done()->Raised()) return it->second;
  }
  if (dev == kLocalDevice) return base::Fail(base::NewError("이 창은 세션 서버에 붙어 있지 않다"));
  std::optional<winCtx> w = winOf(win);
  if (!w) return base::Fail(base::NewError("이 창의 창구를 모른다 — 원격 링크를 못 세운다"));
  return startRemoteLink(win, dev, w->push, w->done);
}

base::Result<std::shared_ptr<sessLink>> linkOfCall(std::string_view method,
                                                   const std::vector<std::string>& params,
                                                   const rpcWin& win) {
  if (params.empty()) return base::Fail(base::Errorf("%s: 어느 기기인지가 없다", method));
  base::Result<std::string> dev = stringParam(params[0]);
  if (!dev) return base::Fail(base::Errorf("%s: 기기가 문자열이 아니다: %w", method, dev.error()));
  if (dev->empty()) return base::Fail(base::Errorf("%s: 기기가 비었다", method));
  base::Result<std::shared_ptr<sessLink>> link = linkFor(win.Handle, *dev);
  if (!link) return base::Fail(base::Errorf("%s: %w", method, link.error()));
  return link;
}

methodArea sessMethods() {
  methodArea m;
  for (std::string_view name : kSessDoors) {
    m.emplace_back(std::string(name),
                   [method = std::string(name)](const rpcWin& win,
                                                const std::vector<std::string>& p) -> rpcAnswer {
                     base::Result<std::shared_ptr<sessLink>> link = linkOfCall(method, p, win);
                     if (!link) return base::Fail(link.error());
                     return (*link)->call(method, std::vector<std::string>(p.begin() + 1, p.end()));
                   });
  }
  return m;
}

std::vector<std::pair<std::string, startHandler>> sessOrderedMethods() {
  std::vector<std::pair<std::string, startHandler>> m;
  for (std::string_view name : kOrderedDoors) {
    m.emplace_back(
        std::string(name),
        [method = std::string(name)](const rpcWin& win,
                                     const std::vector<std::string>& p) -> base::Result<waitFunc> {
          base::Result<std::shared_ptr<sessLink>> link = linkOfCall(method, p, win);
          if (!link) return base::Fail(link.error());
          base::Result<std::shared_ptr<sessrpc::Client>> cli = (*link)->client();
          if (!cli) return base::Fail(base::Errorf("%s: %w", method, cli.error()));
          base::Result<sessrpc::Client::Wait> wait =
              (*cli)->Start(method, std::vector<std::string>(p.begin() + 1, p.end()));
          if (!wait) return base::Fail(wait.error());
          // The client is held until the answer comes, so that the wait outlives a redial.
          return waitFunc([wait = std::move(*wait), cli = *cli]() -> rpcAnswer {
            base::Result<std::string> answer = wait();
            if (!answer) return base::Fail(answer.error());
            if (answer->empty()) return std::string("null");
            return std::move(*answer);
          });
        });
  }
  return m;
}

int linkTasksForTesting() { return tasksRunning.load(); }

void setLinkClockForTesting(base::Clock* clock) {
  testClock.store(clock, std::memory_order_release);
}

}  // namespace vantrel::gui
