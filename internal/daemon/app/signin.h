// Sign-in at start, for a daemon with no stored token: the reduced control socket that serves
// while it waits (the login door), the gate through which the door's submissions reach the wait,
// the sign-in outcome that every road (the app, the door, the browser) proves and registers
// through, and the wait for the first road that succeeds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/sync.h"
#include "internal/daemon/ipc/server.h"
#include "internal/daemon/screen/model.h"
#include "internal/daemon/state/state.h"

namespace vantrel::app {

// Proves an e-mail and password with the control server and registers this device under the
// name (the configured one when empty). The control server's refusals come back as they are.
using LoginFunc = std::function<base::Error(const base::Context& ctx, std::string_view email,
                                            std::string_view password, std::string_view name)>;
// Starts a Google sign-in for the name; the local address to open in a browser.
using GoogleStarter =
    std::function<base::Result<std::string>(const base::Context& ctx, std::string_view name)>;

// What the app and the login door show before a sign-in.
struct LoginHint {
  bool registered = false;  // the session state holds a device id
  std::string suggested;    // the configured device name
  screen::Device self;      // this device's row
  std::optional<screen::Web> web;
};

// Where the login door's submissions meet the sign-in wait. One gate lives for the whole start.
class loginGate {
 public:
  // Offers the starter to POST /login/google until the returned function withdraws it.
  std::function<void()> offerGoogle(GoogleStarter starter);
  // The offered starter's answer, or ipc::ErrNotAwaitingLogin when none is offered.
  base::Result<std::string> startGoogle(const base::Context& ctx, std::string_view name);
  // Offers `fn` to submit at once, so that a submission made the moment the door answers finds
  // it: `done` is raised by the first submission that succeeds, and `withdraw` takes the offer
  // back (a later offer stays).
  struct LoginOffer {
    std::shared_ptr<base::Signal> done;
    std::function<void()> withdraw;
  };
  LoginOffer offerLogin(LoginFunc fn);
  // Offers `fn` to submit and waits until a submission succeeds (no error) or ctx ends (its
  // error). The function is withdrawn either way.
  base::Error await(const base::Context& ctx, LoginFunc fn);
  // One submission at a time: ipc::ErrNotAwaitingLogin while no wait runs; ErrBadCredentials
  // for an empty e-mail or password (before any server call) or a refusal of the server;
  // ErrNameTaken for a name another device uses. A success ends the wait.
  base::Error submit(const base::Context& ctx, std::string_view email, std::string_view password,
                     std::string_view name);

 private:
  // Serialises submissions; taken before wait_.
  std::mutex mu_;
  // Guards the three fields below; a leaf, held only to read or write them.
  std::mutex wait_;
  LoginFunc fn_;
  std::shared_ptr<base::Signal> done_;
  std::shared_ptr<GoogleStarter> google_;
};

// The login door's status: the logged-out picture of the hint, in the live language.
class awaitingLogin final : public ipc::Snapshotter {
 public:
  awaitingLogin(LoginHint hint, std::function<std::string()> lang)
      : hint_(std::move(hint)), lang_(std::move(lang)) {}
  base::Result<screen::Model> Snapshot(const base::Context& ctx) override;

 private:
  const LoginHint hint_;
  const std::function<std::string()> lang_;  // may be absent: "en"
};

// A change feed that never fires: watchers of the door wait until they go away.
ipc::Subscription idleFeed();

// Serves a control socket with the options given (the daemon's: in its run directory, handed
// to its run group).
using ServeSocket = std::function<base::Result<ipc::StopFunc>(ipc::Options)>;

// Serves the login door: GET /status, GET /ui (only with an app address), GET /watch,
// POST /login, POST /login/google and POST /session-server, nothing else. Gives its stop; when it
// cannot be served, logs why and gives a stop that does nothing.
std::function<void()> serveLoginDoor(
    const ServeSocket& serve, std::string ui_url, std::function<std::string()> lang,
    std::function<base::Error(const sessreg::Registration&, const sessreg::Caller&)> announce,
    std::shared_ptr<loginGate> gate, const base::Logger& log, const LoginHint& hint);

// Runs every wait on a task of its own under a context derived from ctx, takes the first result
// (success or error), cancels the others and waits for all of them before it returns it.
using Wait = std::function<base::Error(const base::Context& ctx)>;
base::Error firstOf(const base::Context& ctx, std::vector<Wait> waits);

// The sentence of the browser's last page after a Google sign-in, English or Korean.
std::string googlePage(const base::Error& result, bool korean);

// What a registration at start gives.
struct Registered {
  std::string device_id;
  bool registered = false;  // created in the directory by this run
};

// The sign-in outcome of one wait: the last proof of identity that succeeded (token and
// e-mail) and the sign-in that proved and registered. Proving and registering, for every road,
// run one at a time under its mutex. A proof whose registration failed is held, and a later
// e-mail and password submission reuses it only when it carries the same e-mail (trimmed, in
// any case) and the same password: that is checked against a keyed hash made under a random key
// of this outcome's own, so the password itself is never kept. Any other submission proves
// afresh, and its success replaces the held proof. A Google sign-in always proves with its own
// code.
class signInOutcome {
 public:
  using Prove =
      std::function<base::Result<state::State>(const base::Context& ctx, std::string_view device)>;
  using Register = std::function<base::Result<Registered>(
      const base::Context& ctx, const state::State& st, std::string_view device)>;

  // `configured` is the name used when a sign-in gives none.
  static base::Result<std::shared_ptr<signInOutcome>> New(std::string configured, Register reg);

  // An e-mail and password sign-in; `prove` is called only when no held proof fits.
  base::Error withPassword(const base::Context& ctx, std::string_view email,
                           std::string_view password, std::string_view name, const Prove& prove);
  // A Google sign-in, proven by `prove` with the code it carries.
  base::Error withGoogle(const base::Context& ctx, std::string_view name, const Prove& prove);

  // The last sign-in that proved and registered, if any. It ends the outcome: every sign-in
  // after it is refused with ipc::ErrNotAwaitingLogin.
  struct Taken {
    state::State state;
    Registered reg;
  };
  std::optional<Taken> take();

 private:
  using Tag = std::array<uint8_t, 32>;
  signInOutcome(std::string configured, Register reg) : configured_(configured), reg_(reg) {}
  base::Result<Tag> tagOf(std::string_view email, std::string_view password) const;
  base::Error loginWith(const base::Context& ctx, const std::optional<Tag>& tag,
                        std::string_view name, const Prove& prove);

  const std::string configured_;
  const Register reg_;
  std::array<uint8_t, 32> key_{};  // written once by New

  // Held across a whole proof and registration; guards the fields below.
  std::mutex mu_;
  std::optional<state::State> held_;
  std::optional<Tag> held_tag_;  // absent for a proof made by Google
  std::optional<Taken> done_;
  bool closed_ = false;
};

// Makes the daemon's terminal sign-in read `in` and write `out` (standard input and output when
// not set); `in` also decides whether a terminal is there to prompt on.
void SetTerminalForTesting(int in, int out);

}  // namespace vantrel::app
