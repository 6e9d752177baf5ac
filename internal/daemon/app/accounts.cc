// A second account beside the one in use: adding it (password or Google), switching the running
// daemon to it, forgetting it, and listing the saved accounts for the screens.
#include "internal/daemon/app/accounts.h"

#include <algorithm>

#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/config/config.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/googleback/googleback.h"
#include "internal/daemon/signaling/signaling.h"

namespace vantrel::app {

bool sameEmail(std::string_view a, std::string_view b) {
  return base::text::EqualFold(base::text::TrimSpace(a), base::text::TrimSpace(b));
}

// --- Held logins and Google flows ----------------------------------------------------------------

void accountLogins::hold(std::string email, std::string token, bool google,
                         std::optional<uid_t> caller) {
  base::Time now = clock_->Now();
  std::lock_guard lk(mu_);
  email_ = std::move(email);
  token_ = std::move(token);
  google_ = google;
  caller_ = caller;
  expires_ = now + kHeldLoginFor;
}

std::string accountLogins::take(std::string_view email, std::optional<uid_t> caller) const {
  base::Time now = clock_->Now();
  std::lock_guard lk(mu_);
  // Another local user finishing this login would add the account without its password.
  if (token_.empty() || now > expires_ || caller != caller_ || !sameEmail(email_, email)) {
    return "";
  }
  return token_;
}

std::pair<std::string, std::string> accountLogins::takeGoogle(std::optional<uid_t> caller) const {
  base::Time now = clock_->Now();
  std::lock_guard lk(mu_);
  if (!google_ || token_.empty() || now > expires_ || caller != caller_) return {};
  return {email_, token_};
}

void accountLogins::drop() {
  std::lock_guard lk(mu_);
  email_.clear();
  token_.clear();
  google_ = false;
  caller_.reset();
  expires_ = {};
}

void accountLogins::dropIf(std::string_view email) {
  std::lock_guard lk(mu_);
  if (token_.empty() || !sameEmail(email_, email)) return;
  email_.clear();
  token_.clear();
  google_ = false;
  caller_.reset();
  expires_ = {};
}

uint64_t accountLogins::startFlow(base::CancelFunc cancel) {
  base::CancelFunc older;
  uint64_t n;
  {
    std::lock_guard lk(mu_);
    older = std::exchange(flow_, std::move(cancel));
    n = ++flows_;
  }
  if (older) older();
  return n;
}

bool accountLogins::ended(uint64_t flow, std::string word, std::string email) {
  std::lock_guard lk(mu_);
  if (flow != flows_) return false;
  end_ = screen::GoogleEnd{flow, std::move(word), std::move(email)};
  return true;
}

std::optional<screen::GoogleEnd> accountLogins::googleEnd() const {
  std::lock_guard lk(mu_);
  return end_;
}

std::string googleWord(const base::Error& err) {
  if (!err) return "ok";
  if (base::Is(err, ErrCurrentAccount)) return "current";
  if (client::IsNameTaken(err)) return "name_taken";
  return "google_failed";
}

// --- Adding ----------------------------------------------------------------------------------------

std::string Daemon::nameHere(const base::Context& ctx) {
  if (!Directory) return name_;
  auto d = Directory->LookupID(ctx, who_->DeviceID());
  if (d && !d->name.empty()) return d->name;
  return name_;
}

std::string Daemon::nameIn(const base::Context& ctx, client::Client& api,
                           const std::string& device_id, const std::string& given) {
  auto list = api.ListDevices(ctx);
  if (!list) return given;
  for (const client::Device& d : *list) {
    if (d.device_id == device_id && !d.name.empty()) return d.name;
  }
  return given;
}

std::shared_ptr<client::Client> Daemon::accountClient(const std::string& token) const {
  auto c = std::make_shared<client::Client>(API->base_url());
  c->token = self::Fixed(token);
  return c;
}

base::Error Daemon::keepAccount(const base::Context& ctx, client::Client& api,
                                const std::string& email, const std::string& token, bool google,
                                const std::string& name, std::optional<uid_t> caller) {
  api.token = self::Fixed(token);
  std::vector<std::string> caps;
  {
    std::lock_guard lk(offer_mu_);
    caps = advertised(offer_exit_, offer_rd_, offer_sessions_, offer_files_);
  }
  auto reg = ensureRegistered(ctx, api, identity_.fingerprint, device_type_, name, caps,
                              config::kVersion, logger_);
  if (!reg) {
    // The name is taken there: the person may retry with another name without signing in again.
    if (client::IsNameTaken(reg.error())) accounts_->hold(email, token, google, caller);
    return reg.error();
  }
  accounts_->drop();
  std::string kept = reg->registered ? name : nameIn(ctx, api, reg->device_id, name);
  state::State s;
  s.token = token;
  s.device_id = reg->device_id;
  s.email = email;
  s.device_name = kept;
  if (base::Error err = state::Stash(Dir, s)) return err;
  logger_.Infof("logged in to %s as device %s; kept beside the account in use", email,
                reg->device_id);
  Changed();
  return {};
}

base::Error Daemon::AddAccount(const base::Context& ctx, const std::string& email_in,
                               const std::string& password, const std::string& name_in,
                               std::optional<uid_t> caller) {
  std::string email(base::text::TrimSpace(email_in));
  if (email.empty()) return base::NewError("an email is required");
  if (sameEmail(email, who_->Email())) return ErrCurrentAccount;
  std::string name(base::text::TrimSpace(name_in));
  if (name.empty()) name = nameHere(ctx);
  auto api = accountClient("");
  std::string token = accounts_->take(email, caller);
  if (token.empty()) {
    if (password.empty()) return base::NewError("a password is required");
    auto t = api->Login(ctx, email, password, name);
    if (!t) return base::Errorf("login failed: %w", t.error());
    token = std::move(*t);
  }
  return keepAccount(ctx, *api, email, token, false, name, caller);
}

base::Result<ipc::GoogleStart> Daemon::AddAccountGoogle(const base::Context& ctx,
                                                        const std::string& name_in,
                                                        std::optional<uid_t> caller) {
  std::string name(base::text::TrimSpace(name_in));
  if (name.empty()) name = nameHere(ctx);
  auto api = accountClient("");
  if (auto [email, token] = accounts_->takeGoogle(caller); !token.empty()) {
    if (base::Error err = keepAccount(ctx, *api, email, token, true, name, caller)) {
      return base::Fail(err);
    }
    accounts_->drop();
    ipc::GoogleStart start;
    start.email = email;
    return start;
  }
  if (base::Error err = googleback::Offered(ctx, api->http(), api->base_url())) {
    return base::Fail(err);
  }
  auto [flow_ctx, cancel] = base::WithCancel(base::Background());
  auto added = std::make_shared<std::string>();  // written by the finish step only
  std::weak_ptr<Daemon> weak = shared_from_this();
  googleback::Finish finish = [weak, api, name, caller, added](
                                  const base::Context& fc, const std::string& code,
                                  const std::string& verifier,
                                  const std::string& redirect) -> base::Error {
    auto self = weak.lock();
    if (!self) return base::kCanceled;
    auto login = api->LoginGoogle(fc, code, verifier, redirect, name);
    if (!login) return login.error();
    if (sameEmail(login->email, self->who_->Email())) return ErrCurrentAccount;
    if (base::Error err =
            self->keepAccount(fc, *api, login->email, login->token, true, name, caller)) {
      return err;
    }
    self->accounts_->drop();
    *added = login->email;
    return {};
  };
  auto flow = googleback::Start(flow_ctx, api->base_url(), std::move(finish), googlePage);
  if (!flow) {
    cancel();
    return base::Fail(flow.error());
  }
  uint64_t n = accounts_->startFlow(cancel);
  base::Go("google account login", [weak, f = *flow, cancel, n, added] {
    std::optional<base::Error> result = f->Done()->Recv();
    base::Error err = result ? *result : base::Error(base::kCanceled);
    auto self = weak.lock();
    if (err && self) self->logger_.Infof("google account login did not finish: %v", err);
    cancel();
    f->Wait();
    if (!self) return;
    if (self->accounts_->ended(n, googleWord(err), err ? std::string() : *added)) {
      self->Changed();
    }
  });
  ipc::GoogleStart start;
  start.url = (*flow)->URL;
  start.flow = n;
  return start;
}

// --- Switching -------------------------------------------------------------------------------------

bool Daemon::hasSavedAccount(const std::string& email) {
  auto list = state::Accounts(Dir);
  if (!list) return false;
  return std::any_of(list->begin(), list->end(),
                     [&](const state::State& s) { return sameEmail(s.email, email); });
}

state::Exit Daemon::exitToKeep() const {
  std::lock_guard lk(proxy_mu_);
  return state::Exit{exit_device_, exit_on_ || exit_suspended_};
}

void Daemon::forgetAccountState() {
  if (Session) Session->EndConversations();
  if (Directory) Directory->Forget();
  if (view_) view_->Forget();
  if (forget_peers_) forget_peers_();
  accounts_->drop();
  std::lock_guard lk(orgs_.mu);
  orgs_.last.reset();
}

void Daemon::settleSwitch(base::Time until) {
  switch_settle_until_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
  base::Duration left = until - clock_->Now();
  std::weak_ptr<Daemon> weak = weak_from_this();
  auto timer = clock_->AfterFunc(left, [weak] {
    if (auto self = weak.lock()) self->Changed();
  });
  std::lock_guard lk(settle_timer_mu_);
  if (settle_timer_) settle_timer_->Stop();
  settle_timer_ = std::move(timer);
}

bool Daemon::cloudReachable(const std::function<bool()>& connected) const {
  if (connected && connected()) return true;
  int64_t until = switch_settle_until_.load();
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    clock_->Now().time_since_epoch())
                    .count();
  return now < until;
}

void Daemon::adoptExit(const std::string& device, bool on) {
  base::CancelFunc pending;
  {
    std::lock_guard lk(switch_mu_);
    ++switch_seq_;
    pending = std::exchange(switch_cancel_, nullptr);
  }
  if (pending) pending();
  std::string prev;
  bool was_on;
  {
    std::lock_guard lk(proxy_mu_);
    exit_pending_.clear();
    exit_failed_.clear();
    prev = exit_device_;
    was_on = exit_on_;
  }
  guard_->reset();
  guard_->forgetRearms();
  setExitLost(false);
  std::string word = on && !device.empty() ? "yes" : "no";
  if (was_on && !prev.empty() && word == "no") {
    event::Event e;
    e.kind = "exit.switched_off";
    e.device = prev;
    e.detail = "because the account was switched";
    event::Send(Events, e);
  }
  if (base::Error err = settings::Write(Dir, "exit_device", device)) {
    logger_.Warnf("! could not store this account's exit device (%v)", err);
  }
  if (base::Error err = settings::Write(Dir, "exit_on", word)) {
    logger_.Warnf("! could not store whether this account's exit is on (%v)", err);
  }
  SetExitDevice(device);
  setExitOn(word == "yes");
  if (base::Error err = markSuspended(false)) {
    logger_.Warnf("! could not clear the exit suspension (%v)", err);
  }
}

bool Daemon::engineOnNow() const {
  std::lock_guard lk(proxy_mu_);
  return !engine_off_;
}

void Daemon::bringEngineUp(const base::Context& ctx) {
  if (start_session_) start_session_();
  if (exitInEffect()) (void)applyExitRouting(ctx, true);
}

base::Error Daemon::SwitchAccount(const base::Context& ctx, const std::string& email_in) {
  std::lock_guard switching(switching_account_);
  std::string email(base::text::TrimSpace(email_in));
  if (sameEmail(email, who_->Email())) return ErrCurrentAccount;
  if (!hasSavedAccount(email)) return state::ErrNoAccount;

  base::Time start = clock_->Now();
  state::Aside aside;
  aside.exit = exitToKeep();
  {
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1), *clock_);
    aside.device_name = nameHere(c);
    cancel();
  }
  bool engine_on = engineOnNow();
  if (engine_on) {
    settleSwitch(start + kSwitchSettle);
    (void)applyExitRouting(ctx, false);
    endCarried();
  }
  if (Conns) {
    for (const std::string& peer : Conns->Peers()) Conns->Close(peer);
  }
  if (engine_on && stop_session_) stop_session_();
  forgetAccountState();

  auto next = state::Swap(Dir, email, aside);
  if (!next) {
    if (engine_on) bringEngineUp(ctx);
    Changed();
    return next.error();
  }
  who_->Set(self::Identity{next->device_id, next->token, next->email});
  token_dead_->store(false);
  adoptExit(next->exit.device, next->exit.on);
  if (engine_on) bringEngineUp(ctx);
  Changed();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - start);
  logger_.Infof("switched to %s as device %s in %s (the daemon kept running)", next->email,
                next->device_id, base::FormatDuration(took));
  return {};
}

// --- Forgetting and listing --------------------------------------------------------------------------

base::Error Daemon::ForgetAccount(const base::Context& ctx, const std::string& email_in) {
  std::string email(base::text::TrimSpace(email_in));
  if (sameEmail(email, who_->Email())) return ErrCurrentAccount;
  auto list = state::Accounts(Dir);
  if (!list) return state::ErrNoAccount;
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const state::State& s) { return sameEmail(s.email, email); });
  if (it == list->end()) return state::ErrNoAccount;
  const state::State saved = *it;
  if (!saved.device_id.empty()) {
    auto api = accountClient(saved.token);
    if (base::Error err = api->DeleteDevice(ctx, saved.device_id)) {
      auto* status = base::As<client::StatusError>(err);
      if (base::Is(err, client::ErrUnauthorized)) {
        logger_.Warnf(
            "! %s no longer accepts this machine's token, so device %s may stay in its list as "
            "offline; forgetting it here",
            saved.email, saved.device_id);
      } else if (!status || status->Status != 404) {
        return base::Errorf("could not take this machine out of %s (nothing was forgotten): %w",
                            saved.email, err);
      }
    }
  }
  if (base::Error err = state::Forget(Dir, saved.email)) return err;
  accounts_->dropIf(saved.email);
  logger_.Infof("forgot %s on this machine (device %s taken out of that account)", saved.email,
                saved.device_id);
  Changed();
  return {};
}

std::vector<screen::Account> Daemon::SavedAccounts() const {
  auto list = state::Accounts(Dir);
  if (!list) {
    logger_.Warnf("! could not list the saved accounts (%v)", list.error());
    return {};
  }
  std::vector<screen::Account> out;
  out.reserve(list->size());
  for (const state::State& s : *list) {
    if (!base::text::TrimSpace(s.email).empty()) out.push_back({s.email, s.device_name});
  }
  return out;
}

}  // namespace vantrel::app
