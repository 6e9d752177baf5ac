// Sign-in at start, for a daemon with no stored token: the first of the app's login, the login
// door's and a Google sign-in in the browser, or the terminal prompt when neither the app nor a
// service manager is there.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "base/random.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/googleback/googleback.h"
#include "internal/daemon/onboard/onboard.h"

namespace vantrel::app {

namespace {

std::atomic<int> g_terminal_in{STDIN_FILENO};
std::atomic<int> g_terminal_out{STDOUT_FILENO};

// The browser flows one wait started; closed when the wait ends, so that none starts after the
// wait has collected them.
struct googleFlows {
  std::mutex mu;  // a leaf: guards the three fields below
  bool closed = false;
  std::vector<std::shared_ptr<googleback::Flow>> flows;
  std::vector<base::TaskHandle> watchers;
};

}  // namespace

void SetTerminalForTesting(int in, int out) {
  g_terminal_in = in;
  g_terminal_out = out;
}

// --- The sign-in outcome -------------------------------------------------------------------------

base::Result<std::shared_ptr<signInOutcome>> signInOutcome::New(std::string configured,
                                                                Register reg) {
  std::shared_ptr<signInOutcome> o(new signInOutcome(std::move(configured), std::move(reg)));
  if (base::Error err = base::CryptoRandom(o->key_)) {
    return base::Fail(base::Errorf("make a key for this sign-in: %w", err));
  }
  return o;
}

base::Result<signInOutcome::Tag> signInOutcome::tagOf(std::string_view email,
                                                      std::string_view password) const {
  // The address as the server compares it; a zero byte keeps the two parts apart. The password
  // goes into the MAC straight from the caller's buffer: no copy of it is made here.
  const std::string address = base::text::ToLower(base::text::TrimSpace(email));
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  Tag tag{};
  size_t n = 0;
  const uint8_t zero = 0;
  const bool ok =
      ctx != nullptr && EVP_MAC_init(ctx, key_.data(), key_.size(), params) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(address.data()), address.size()) == 1 &&
      EVP_MAC_update(ctx, &zero, 1) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(password.data()), password.size()) ==
          1 &&
      EVP_MAC_final(ctx, tag.data(), &n, tag.size()) == 1 && n == tag.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) return base::Fail(base::NewError("compute the sign-in's check value"));
  return tag;
}

base::Error signInOutcome::withPassword(const base::Context& ctx, std::string_view email,
                                        std::string_view password, std::string_view name,
                                        const Prove& prove) {
  auto tag = tagOf(email, password);
  if (!tag) return tag.error();
  return loginWith(ctx, *tag, name, prove);
}

base::Error signInOutcome::withGoogle(const base::Context& ctx, std::string_view name,
                                      const Prove& prove) {
  return loginWith(ctx, std::nullopt, name, prove);
}

base::Error signInOutcome::loginWith(const base::Context& ctx, const std::optional<Tag>& tag,
                                     std::string_view name, const Prove& prove) {
  std::lock_guard lk(mu_);
  if (closed_) return ipc::ErrNotAwaitingLogin;
  const std::string device = name.empty() ? configured_ : std::string(name);
  // A held proof stands only for the very credentials that made it.
  const bool reuse =
      held_ && tag && held_tag_ && CRYPTO_memcmp(tag->data(), held_tag_->data(), tag->size()) == 0;
  if (!reuse) {
    auto proven = prove(ctx, device);
    if (!proven) return proven.error();
    held_ = std::move(*proven);
    held_tag_ = tag;
  }
  auto reg = reg_(ctx, *held_, device);
  if (!reg) return reg.error();
  done_ = Taken{*held_, *reg};
  return {};
}

std::optional<signInOutcome::Taken> signInOutcome::take() {
  std::lock_guard lk(mu_);
  closed_ = true;
  return done_;
}

// --- Waits ---------------------------------------------------------------------------------------

base::Error firstOf(const base::Context& ctx, std::vector<Wait> waits) {
  if (waits.empty()) return {};
  auto [derived, cancel] = base::WithCancel(ctx);
  auto results = base::MakeChan<base::Error>(waits.size());
  std::vector<base::TaskHandle> tasks;
  tasks.reserve(waits.size());
  for (Wait& w : waits) {
    tasks.push_back(base::Go("sign-in wait", [w = std::move(w), c = derived, results] {
      (void)results->TrySend(w(c));
    }));
  }
  std::optional<base::Error> first = results->Recv();
  cancel();
  for (const base::TaskHandle& t : tasks) t.Join();
  return first.value_or(base::Error());
}

std::string googlePage(const base::Error& result, bool korean) {
  if (base::Is(result, ipc::ErrCurrentAccount)) {
    return korean ? "그 Google 계정은 Vantrel 에서 지금 쓰고 있는 계정입니다."
                  : "That Google account is the one Vantrel is using now.";
  }
  if (client::IsNameTaken(result)) {
    return korean ? "로그인은 되었지만 이 기기 이름을 이미 다른 기기가 쓰고 있습니다. Vantrel 에서 "
                    "이름을 바꿔 다시 해 주세요."
                  : "You are signed in, but another device already uses this name. Change the "
                    "name in Vantrel and try again.";
  }
  return googleback::DefaultPage(result, korean);
}

// --- The wait ------------------------------------------------------------------------------------

base::Result<Daemon::signedInAt> Daemon::acquireToken(const base::Context& parent) {
  // The wait's own context: the browser flows run under it and end with it.
  auto [ctx, cancel] = base::WithCancel(parent);
  struct Cancel {
    base::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel_at_end{cancel};

  // 1. The outcome and the login every e-mail road calls. The functions handed out reach the
  // daemon only through a checked weak pointer: a door handler may still hold one as start-up
  // fails.
  std::weak_ptr<Daemon> weak = weak_from_this();
  auto outcome = signInOutcome::New(name_,
                                    [weak](const base::Context& c, const state::State& st,
                                           std::string_view device) -> base::Result<Registered> {
                                      auto d = weak.lock();
                                      if (!d) return base::Fail(ipc::ErrNotAwaitingLogin);
                                      Registered reg;
                                      if (base::Error err = d->registerWith(c, st, device, &reg))
                                        return base::Fail(err);
                                      return reg;
                                    });
  if (!outcome) return base::Fail(outcome.error());
  std::shared_ptr<client::Client> api = API;
  const std::string dir = Dir;
  LoginFunc login = [o = *outcome, api, dir](const base::Context& c, std::string_view email,
                                             std::string_view password, std::string_view name) {
    return o->withPassword(c, email, password, name,
                           [&](const base::Context& pc, std::string_view device) {
                             return onboard::Login(pc, *api, email, password, dir, device);
                           });
  };

  // 2. The Google starter; its flows and their watchers end with the wait.
  auto google_done = std::make_shared<base::Signal>();
  auto flows = std::make_shared<googleFlows>();
  GoogleStarter google = [ctx = ctx, o = *outcome, api, dir, google_done, flows, log = logger_](
                             const base::Context& c,
                             std::string_view name) -> base::Result<std::string> {
    if (base::Error err = googleback::Offered(c, api->http(), api->base_url())) {
      return base::Fail(err);
    }
    googleback::Finish finish = [o, api, dir, given = std::string(name)](
                                    const base::Context& fc, const std::string& code,
                                    const std::string& verifier, const std::string& redirect) {
      return o->withGoogle(fc, given, [&](const base::Context& pc, std::string_view device) {
        return onboard::LoginGoogle(pc, *api, code, verifier, redirect, dir, device);
      });
    };
    std::lock_guard lk(flows->mu);
    if (flows->closed) return base::Fail(ipc::ErrNotAwaitingLogin);
    auto flow = googleback::Start(ctx, api->base_url(), std::move(finish), googlePage);
    if (!flow) return base::Fail(flow.error());
    flows->flows.push_back(*flow);
    flows->watchers.push_back(base::Go("google sign-in watch", [f = *flow, ctx, google_done, log] {
      std::optional<base::Error> result = f->Done()->Recv();
      if (!result) return;
      if (*result) {
        // A flow the end of the wait cut short is no news.
        if (!ctx.Err()) log.Infof("google login did not finish: %v", *result);
        return;
      }
      google_done->Raise();
    }));
    return (*flow)->URL;
  };

  // 3. Offered to the door for as long as the wait runs, and to the app when it runs.
  std::vector<std::function<void()>> withdraw = {gate_->offerGoogle(google)};
  auto google_wait = [google_done](const base::Context& c) -> base::Error {
    base::Select({base::OnSignal(*google_done), base::OnDone(c)});
    if (google_done->Raised()) return {};
    return c.Err();
  };
  // The door's login is offered before the wait's tasks start (below, where the door is
  // waited on), so that a submission made the moment the door answers is taken.
  auto door_wait = [this, login, &withdraw]() {
    loginGate::LoginOffer offer = gate_->offerLogin(login);
    withdraw.push_back(offer.withdraw);
    return [done = offer.done](const base::Context& c) -> base::Error {
      base::Select({base::OnSignal(*done), base::OnDone(c)});
      if (done->Raised()) return {};
      return c.Err();
    };
  };

  base::Error err;
  std::optional<Registered> terminal_reg;
  state::State terminal_state;
  const int in = g_terminal_in, out = g_terminal_out;
  if (LocalUI) {
    auto door = door_wait();
    // 4. The app: its address goes to the front end, never to the log.
    logger_.Infof("no stored token; waiting for a login through the app");
    if (on_login_needed_) on_login_needed_(LocalUI->URL());
    withdraw.push_back(LocalUI->OfferGoogle(google));
    err = firstOf(
        ctx, {[ui = LocalUI, login](const base::Context& c) { return ui->AwaitLogin(c, login); },
              door, google_wait});
  } else if (!isatty(in)) {
    auto door = door_wait();
    // 5. No one to prompt: the door or the browser.
    logger_.Infof("no stored token; waiting for a login — run '%s config' (or 'sudo %s login')",
                  config::kProduct, config::kProduct);
    err = firstOf(ctx, {door, google_wait});
  } else {
    // 6. A terminal.
    logger_.Infof("no stored token; logging in on this terminal");
    onboard::TerminalPrompter prompter(in, out);
    auto st = onboard::Run(ctx, *API, prompter, Dir, name_);
    if (!st) {
      err = st.error();
    } else {
      Registered reg;
      err = registerWith(ctx, *st, "", &reg);
      terminal_state = std::move(*st);
      terminal_reg = reg;
    }
  }

  // Nothing of the wait outlives it: the offers go, then the browser flows and their watchers.
  for (auto& w : withdraw) w();
  std::vector<std::shared_ptr<googleback::Flow>> started;
  std::vector<base::TaskHandle> watchers;
  {
    std::lock_guard lk(flows->mu);
    flows->closed = true;
    started.swap(flows->flows);
    watchers.swap(flows->watchers);
  }
  cancel();
  for (const auto& f : started) f->Wait();
  for (const auto& w : watchers) w.Join();
  std::optional<signInOutcome::Taken> taken = (*outcome)->take();

  // 7.
  if (err) return base::Fail(err);
  if (terminal_reg) return signedInAt{std::move(terminal_state), *terminal_reg};
  if (!taken) return base::Fail(base::NewError("the sign-in wait ended without a sign-in"));
  return signedInAt{std::move(taken->state), taken->reg};
}

}  // namespace vantrel::app
