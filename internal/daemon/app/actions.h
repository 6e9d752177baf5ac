// The control socket's write actions as the daemon carries them out, and the error rules they
// share with the web API's device writes.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/ipc/server.h"

namespace vantrel::app {

class Daemon;

// The account asked for is the one in use.
VANTREL_SENTINEL(ErrCurrentAccount, "that account is the one in use");

// A control-server refusal becomes a plain error carrying the server's own sentence (its JSON
// "error" member, else its body, else the status line); any other error stays as it is.
base::Error cloudSentence(base::Error err);

// The account operations whose errors the control socket turns into status codes.
enum class AccountCall { add, google, forget, use };
// Wraps the error in the control socket's kind ("<kind>: <cause>") by the call's rules, first
// match winning; anything else is returned unchanged.
base::Error accountError(AccountCall call, base::Error err);

// The control socket's actions. Holds the daemon weakly: the socket's server outlives no daemon.
class actionSurface final : public ipc::Actions {
 public:
  explicit actionSurface(std::weak_ptr<Daemon> d) : d_(std::move(d)) {}

  base::Error AddAccount(const base::Context& ctx, const std::string& email,
                         const std::string& password, const std::string& name) override;
  base::Error AddAccountFor(const base::Context& ctx, const std::string& email,
                            const std::string& password, const std::string& name,
                            std::optional<uid_t> caller) override;
  base::Error Delete(const base::Context& ctx, const std::string& device) override;
  base::Error ForgetAccount(const base::Context& ctx, const std::string& email) override;
  base::Error HurrySignaling() override;
  base::Error Rename(const base::Context& ctx, const std::string& device,
                     const std::string& name) override;
  base::Error SetDiagRecord(const base::Context& ctx, bool on) override;
  base::Error SetEngineOn(const base::Context& ctx, bool on) override;
  base::Error SetExit(const base::Context& ctx, const std::string& device) override;
  base::Error SetKillSwitch(const base::Context& ctx, bool on) override;
  base::Error SetLanguage(const std::string& code) override;
  base::Error SetOfferExit(const base::Context& ctx, bool on) override;
  base::Error SetOfferFiles(const base::Context& ctx, bool on) override;
  base::Error SetOfferRemoteDesktop(const base::Context& ctx, bool on) override;
  base::Error SetOfferSessions(const base::Context& ctx, bool on) override;
  base::Error StartExit(const base::Context& ctx, const std::string& device) override;
  base::Error StartTunnel(const base::Context& ctx, const std::string& device) override;
  base::Error Tunnel(const base::Context& ctx, const std::string& device, bool on) override;
  base::Error UseAccount(const base::Context& ctx, const std::string& email) override;
  base::Result<ipc::AddressReport> WhereWeGo(const base::Context& ctx) override;

  // The control socket's Google sign-in while the daemon runs; `caller` as for AddAccountFor.
  base::Result<ipc::GoogleStart> AddAccountGoogle(const base::Context& ctx,
                                                  const std::string& name,
                                                  std::optional<uid_t> caller);
  // The by-id forms the web API's page uses.
  base::Error DeleteByID(const base::Context& ctx, const std::string& id);
  base::Error TunnelByID(const base::Context& ctx, const std::string& id, bool on);

 private:
  // The one device of the account with that name (trimmed, letter case aside).
  static base::Result<client::Device> named(const base::Context& ctx, Daemon& d,
                                            const std::string& name);
  // The directory's entry of exactly that id.
  static base::Result<client::Device> directoryEntry(const base::Context& ctx, Daemon& d,
                                                     const std::string& id);
  base::Error exitTo(const base::Context& ctx, const std::string& device, bool wait,
                     const std::string& who);
  base::Error tunnel(const base::Context& ctx, const std::string& device, bool on, bool detach);

  std::weak_ptr<Daemon> d_;
};

}  // namespace vantrel::app
