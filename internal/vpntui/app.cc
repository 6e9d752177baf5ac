#include "internal/vpntui/work.h"

#include <any>
#include <chrono>
#include <mutex>
#include <variant>

#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/ipc/client.h"
#include "internal/tui/overlay.h"

namespace vantrel::vpntui {

namespace {

// The way from background tasks to the UI task. Calls may end after the UI did (a daemon call in
// flight when the person quits); by then the screen is finalised or gone, so the loop closes this
// before it returns and whatever is posted afterwards is dropped.
struct Mailbox {
  std::mutex mu;
  display::Screen* screen = nullptr;  // null once closed

  void Post(std::any v) {
    std::lock_guard lk(mu);
    if (screen != nullptr) screen->PostInterrupt(std::move(v));
  }
  void Close() {
    std::lock_guard lk(mu);
    screen = nullptr;
  }
};

using Posted = std::function<void()>;

// How long quitting waits for a stopped transfer to clean up after itself.
constexpr base::Duration kStopWait = std::chrono::seconds(5);

// A transfer under way when the person quits is stopped, and its end is waited for (a few
// seconds at most), so that it leaves no part file behind on either device. Only posted
// functions run meanwhile; keys are dropped and nothing more is drawn.
void settleCarry(App& a, display::Screen& s, const std::shared_ptr<Mailbox>& box) {
  if (!a.carry) return;
  a.carry->stop();
  auto woke = std::make_shared<base::Signal>();
  base::TaskHandle alarm = base::Go("vpntui stop wait", [box, woke] {
    if (!woke->WaitFor(kStopWait)) box->Post(std::any(Posted{}));
  });
  const auto until = std::chrono::steady_clock::now() + kStopWait;
  while (a.carry && std::chrono::steady_clock::now() < until) {
    std::optional<display::Event> ev = s.PollEvent();
    if (!ev) break;
    if (auto* in = std::get_if<display::InterruptEvent>(&*ev)) {
      if (auto* f = std::any_cast<Posted>(&in->data); f != nullptr && *f) (*f)();
    }
  }
  woke->Raise();
  alarm.JoinFor(std::chrono::seconds(1));
}

base::Error run(const base::Context& ctx, display::Screen& s, doors::Daemon& d,
                const std::string& sock, bool two) {
  std::unique_ptr<App> a = App::New(d);
  a->two = two;
  a->files = newSocketFiles(sock);
  // Calls that outlive the UI must not reach a daemon object the caller has destroyed: over the
  // socket they get one of their own.
  if (auto* on_socket = dynamic_cast<doors::Socket*>(&d)) {
    a->dShared = std::make_shared<doors::Socket>(on_socket->Path());
  }
  auto box = std::make_shared<Mailbox>();
  box->screen = &s;
  a->async = [](Posted f) { base::Go("vpntui call", std::move(f)); };
  a->post = [box](Posted f) { box->Post(std::any(std::move(f))); };

  auto [run_ctx, cancel] = base::WithCancel(ctx);
  a->Refresh(run_ctx);
  base::TaskHandle watch = base::Go("vpntui watch", [run_ctx, sock, box] {
    ipc::WatchLoop(
        run_ctx, sock, [box] { box->Post(std::any(refresh{})); }, [](const base::Error&) {});
  });

  while (!a->quit) {
    a->Draw(s);
    s.Show();
    std::optional<display::Event> ev = s.PollEvent();
    if (!ev) break;
    if (auto* k = std::get_if<display::KeyEvent>(&*ev)) {
      a->Key(*k);
    } else if (auto* in = std::get_if<display::InterruptEvent>(&*ev)) {
      if (auto* f = std::any_cast<Posted>(&in->data)) {
        if (*f) (*f)();
      } else if (std::any_cast<refresh>(&in->data) != nullptr) {
        auto [rctx, rcancel] = base::WithTimeout(run_ctx, actionTimeout, *a->clock);
        a->Refresh(rctx);
        rcancel();
      }
    } else if (std::holds_alternative<display::ResizeEvent>(*ev)) {
      s.Sync();
    }
  }
  settleCarry(*a, s, box);
  box->Close();
  cancel();
  // The feed ends with its context; it is not waited for long, so quitting stays immediate.
  watch.JoinFor(std::chrono::seconds(2));
  return {};
}

}  // namespace

std::unique_ptr<App> App::New(doors::Daemon& d) {
  auto a = std::make_unique<App>();
  a->st = tui::AppStyles();
  a->d = &d;
  a->dShared = std::shared_ptr<doors::Daemon>(&d, [](doors::Daemon*) {});
  a->sorting = colSort{"name", 1};
  a->now = [] { return base::RealClock().Now(); };
  a->async = [](Posted f) { f(); };
  a->post = [](Posted f) { f(); };
  a->fp = &a->panes[0];
  return a;
}

base::Error Run(const base::Context& ctx, display::Screen& s, doors::Daemon& d,
                const std::string& sock) {
  return run(ctx, s, d, sock, false);
}

base::Error RunFiles(const base::Context& ctx, display::Screen& s, doors::Daemon& d,
                     const std::string& sock) {
  return run(ctx, s, d, sock, true);
}

void App::Refresh(const base::Context& ctx) {
  auto got = d->Fetch(ctx);
  if (!got) {
    strip = tx("vpn.failed", {{"detail", got.error().Message()}});
    return;
  }
  snap = std::move(*got);
  googleDone();
  orgFollow();
  // A Google sign-in that ended and the organisation page's reload follow the snapshot above. The
  // first listing: the panes fill with this device's home at the first refresh that finds the
  // engine running, and the tree shows this device's places.
  if (fp->dev.empty() && files && running()) {
    const screen::Device me = self();
    pane* was = fp;
    if (two) {
      fp = &panes[1];
      showFiles(me);
      fp = &panes[0];
    }
    showFiles(me);
    fp = was;
    unfold(me);
  }
}

void App::doCall(std::function<base::Error(const base::Context&, doors::Daemon&)> f,
                 std::function<void(const base::Error&)> after) {
  // The task holds values only; the App is touched by the completion alone, on the UI task,
  // which never runs once the UI has ended.
  App* ui = this;
  async([daemon = dShared, clock = clock, post = post, f = std::move(f), after = std::move(after),
         ui] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), actionTimeout, *clock);
    base::Error err = f(ctx, *daemon);
    post([ui, err, after] {
      if (err) ui->strip = ui->tx("vpn.failed", {{"detail", err.Message()}});
      if (after) after(err);
      auto [rctx, rcancel] = base::WithTimeout(base::Background(), actionTimeout, *ui->clock);
      ui->Refresh(rctx);
      rcancel();
    });
    cancel();
  });
}

std::string App::t(std::string_view key) const {
  return i18n::Text(snap.language.empty() ? "en" : snap.language, key);
}

std::string App::tx(std::string_view key, const i18n::Values& vals) const {
  return i18n::Expand(t(key), vals);
}

void App::Draw(display::Screen& s) {
  // The other screens are boxed pages over the muted main screen; until a page is built, the
  // muted main screen stands alone.
  switch (scr) {
    case scrSettings:
      drawSettings(s);
      break;
    case scrDetail:
      drawDetail(s);
      break;
    case scrPassword:
      drawPassword(s);
      break;
    case scrLogin:
      drawLogin(s);
      break;
    case scrOrg:
      drawOrg(s);
      break;
    default:
      drawMain(s);
      if (scr != scrMain) mute(s);
  }
  if (form) {
    drawForm(s);
  } else if (modal) {
    drawModal(s);
  } else if (menu) {
    drawMenu(s);
  } else if (ask) {
    drawAsk(s);
  } else if (help) {
    drawHelp(s);
  }
  const bool boxed = scr != scrMain || form || modal || menu || ren || ask || help;
  tui::KeybarAt(s, st, filesKeys(boxed), bar.x, bar.y, bar.w);
}

std::string App::stripText() const {
  if (!strip.empty()) return strip;
  if (snap.exit_suspended && !snap.exit_device.empty()) return t("vpn.strip_lost_open");
  if (snap.exit_lost) return t("vpn.strip_lost");
  return "";
}

bool App::running() const {
  return !snap.engine_off &&
         (snap.model.auth == screen::kAuthIn || snap.model.auth == screen::kAuthOut);
}

bool App::signedOut() const { return snap.model.auth == screen::kAuthOut; }

screen::Device App::self() const {
  for (const screen::Device& dv : snap.model.devices) {
    if (dv.self) return dv;
  }
  return {};
}

std::pair<screen::Device, bool> App::device(std::string_view name) const {
  for (const screen::Device& dv : snap.model.devices) {
    if (dv.name == name) return {dv, true};
  }
  return {{}, false};
}

}  // namespace vantrel::vpntui
