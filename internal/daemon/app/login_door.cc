// The login door: while no token is stored, the control socket's path serves only what the tray,
// the command line and the app need to learn that a sign-in is needed and to submit one, and the
// registration of door servers.
#include "base/format.h"
#include "internal/daemon/app/signin.h"

namespace vantrel::app {

std::function<void()> loginGate::offerGoogle(GoogleStarter starter) {
  auto offered = std::make_shared<GoogleStarter>(std::move(starter));
  {
    std::lock_guard lk(wait_);
    google_ = offered;
  }
  return [this, offered] {
    std::lock_guard lk(wait_);
    // A later offer stays.
    if (google_ == offered) google_.reset();
  };
}

base::Result<std::string> loginGate::startGoogle(const base::Context& ctx, std::string_view name) {
  std::shared_ptr<GoogleStarter> starter;
  {
    std::lock_guard lk(wait_);
    starter = google_;
  }
  if (!starter) return base::Fail(ipc::ErrNotAwaitingLogin);
  return (*starter)(ctx, name);
}

loginGate::LoginOffer loginGate::offerLogin(LoginFunc fn) {
  auto done = std::make_shared<base::Signal>();
  {
    std::lock_guard lk(wait_);
    fn_ = std::move(fn);
    done_ = done;
  }
  return LoginOffer{done, [this, done] {
                      std::lock_guard lk(wait_);
                      if (done_ == done) fn_ = nullptr;
                    }};
}

base::Error loginGate::await(const base::Context& ctx, LoginFunc fn) {
  LoginOffer offer = offerLogin(std::move(fn));
  base::Select({base::OnSignal(*offer.done), base::OnDone(ctx)});
  offer.withdraw();
  if (offer.done->Raised()) return {};
  return ctx.Err();
}

base::Error loginGate::submit(const base::Context& ctx, std::string_view email,
                              std::string_view password, std::string_view name) {
  std::lock_guard one_at_a_time(mu_);
  LoginFunc fn;
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard lk(wait_);
    fn = fn_;
    done = done_;
  }
  if (!fn) return ipc::ErrNotAwaitingLogin;
  if (email.empty() || password.empty()) {
    return base::Errorf("%w: email and password are required", ipc::ErrBadCredentials);
  }
  if (base::Error err = fn(ctx, email, password, name)) {
    if (base::Is(err, client::ErrUnauthorized)) {
      return base::Errorf("%w: %v", ipc::ErrBadCredentials, err);
    }
    if (client::IsNameTaken(err)) return base::Errorf("%w: %v", ipc::ErrNameTaken, err);
    return err;
  }
  done->Raise();
  return {};
}

base::Result<screen::Model> awaitingLogin::Snapshot(const base::Context&) {
  screen::Model m =
      screen::LoggedOut(hint_.registered, hint_.suggested, lang_ ? lang_() : "en", hint_.self);
  m.web = hint_.web;
  return m;
}

ipc::Subscription idleFeed() {
  return ipc::Subscription{nullptr, [] {}};
}

std::function<void()> serveLoginDoor(
    const ServeSocket& serve, std::string ui_url, std::function<std::string()> lang,
    std::function<base::Error(const sessreg::Registration&, const sessreg::Caller&)> announce,
    std::shared_ptr<loginGate> gate, const base::Logger& log, const LoginHint& hint) {
  ipc::Options o;
  o.snap = std::make_shared<awaitingLogin>(hint, lang);
  o.lang = lang ? lang : [] { return std::string("en"); };
  if (!ui_url.empty()) o.ui_url = [ui_url] { return ui_url; };
  o.subscribe = idleFeed;
  o.login = [gate](const base::Context& ctx, const std::string& email, const std::string& password,
                   const std::string& name) { return gate->submit(ctx, email, password, name); };
  // Signing this machine in binds nothing to the caller: no login is held for a retry.
  o.login_google = [gate](const base::Context& ctx, const std::string& name,
                          std::optional<uid_t>) -> base::Result<ipc::GoogleStart> {
    auto url = gate->startGoogle(ctx, name);
    if (!url) return base::Fail(url.error());
    ipc::GoogleStart start;
    start.url = std::move(*url);
    return start;
  };
  o.register_session_server = std::move(announce);
  auto stop = serve(std::move(o));
  if (!stop) {
    log.Warnf("! login door unavailable, so nothing will say a login is needed: %v", stop.error());
    return [] {};
  }
  return [stop = *stop] { (void)stop(); };
}

}  // namespace vantrel::app
