// The signaling session's lifecycle: made at start with its callbacks, one run task started and
// stopped under the session lock, and the daemon's answer to the way a run ended.
#include "internal/daemon/app/session.h"

#include <algorithm>

#include "internal/daemon/app/daemon.h"
#include "internal/daemon/signaling/signaling.h"

namespace vantrel::app {

void sessionEnded(const sessionEffects& fx, const base::Error& err) {
  if (!err) return;
  if (base::Is(err, signaling::ErrEvicted)) {
    fx.log.Infof(
        "this device was removed from the directory; not reconnecting. Start it again to rejoin "
        "the account as a new device");
    return;
  }
  if (base::Is(err, signaling::ErrReplaced)) {
    fx.log.Infof(
        "another daemon connected with this device's identity; not reconnecting. Two daemons "
        "sharing one --config directory is the usual cause — give each its own directory so "
        "each registers as its own device");
    return;
  }
  if (base::Is(err, client::ErrUnauthorized)) {
    if (fx.token_dead) fx.token_dead->store(true);
    if (fx.wake_ui) fx.wake_ui();
    fx.log.Infof("the stored token was rejected; stopping. Start again to log in");
    if (fx.fatal) fx.fatal(ErrLoginRequired);
    return;
  }
  fx.log.Infof("signaling stopped: %v", err);
}

std::shared_ptr<sessionRunner> sessionRunner::New(base::Context life, RunFunc run, EndFunc ended) {
  return std::shared_ptr<sessionRunner>(
      new sessionRunner(std::move(life), std::move(run), std::move(ended)));
}

void sessionRunner::start() {
  std::lock_guard lk(mu_);
  if (cancel_) return;
  auto [ctx, cancel] = base::WithCancel(life_);
  cancel_ = cancel;
  const uint64_t gen = ++gen_;
  std::erase_if(tasks_, [](const base::TaskHandle& t) { return t.Finished(); });
  // Starting the task under the lock keeps join from missing it; the task itself takes the lock
  // only after its run.
  tasks_.push_back(base::Go("signaling run", [self = shared_from_this(), ctx = ctx, gen] {
    base::Error err = self->run_(ctx);
    {
      std::lock_guard lk(self->mu_);
      if (self->gen_ == gen) self->cancel_ = nullptr;
    }
    if (self->ended_) self->ended_(err);
  }));
}

void sessionRunner::stop() {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel.swap(cancel_);
  }
  if (cancel) cancel();
}

bool sessionRunner::running() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(cancel_);
}

void sessionRunner::join() {
  std::vector<base::TaskHandle> tasks;
  {
    std::lock_guard lk(mu_);
    tasks = tasks_;
  }
  for (const base::TaskHandle& t : tasks) t.Join();
}

void Daemon::makeSession(const base::Context& ctx) {
  Session = signaling::Session::New(API, self::DeviceIDOf(who_), Events);
  Session->Policy = Settings.Signaling();
  // A notice that the directory changed wakes every screen, even when the list turns out the
  // same.
  Session->OnDirectoryChanged = [dir = Directory, ui = LocalUI, watch = watch_] {
    dir->Invalidate();
    if (ui) ui->Changed();
    watch->Fire();
  };
  session_cell_->store(Session);
  hookOrgSession(ctx);

  sessionEffects fx;
  fx.token_dead = token_dead_;
  if (LocalUI) fx.wake_ui = [ui = LocalUI] { ui->Changed(); };
  fx.log = logger_;
  fx.fatal = [fatal = fatal_](base::Error err) { (void)fatal->TrySend(std::move(err)); };
  auto runner = sessionRunner::New(
      ctx, [s = Session](const base::Context& c) { return s->Run(c); },
      [fx](const base::Error& err) { sessionEnded(fx, err); });
  start_session_ = [runner] { runner->start(); };
  stop_session_ = [runner] { runner->stop(); };
  // The last closer, so the first that Close runs; nothing of the session runs after it.
  closers_.push_back({"signaling", [runner] {
                        runner->stop();
                        runner->join();
                      }});
}

}  // namespace vantrel::app
