// The client side of the control socket: one call per route, each on a connection of its own,
// with the answer's status code turned back into the error kind the daemon chose it by.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/daemon/ipc/server.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/sessreg/sessreg.h"

namespace vantrel::ipc {

inline constexpr base::Duration kActionTimeout = std::chrono::seconds(120);
inline constexpr base::Duration kStatusTimeout = std::chrono::seconds(10);
inline constexpr base::Duration watchRetry = std::chrono::seconds(2);
inline constexpr base::Duration kGonePoll = std::chrono::milliseconds(200);

// The common call behind every write: `body` (already JSON) is sent with its Content-Type when
// given; `into` receives the answer's body of a success.
base::Error ask(const base::Context& ctx, const std::string& path, std::string_view method,
                std::string_view route, const std::optional<std::string>& body,
                const std::function<base::Error(std::string_view)>& into);
base::Error command(const base::Context& ctx, const std::string& path, std::string_view method,
                    std::string_view route, const std::optional<std::string>& body);
// As ask, with a passed-through control-server refusal returned as an OrgRefusal.
base::Error askOrg(const base::Context& ctx, const std::string& path, std::string_view method,
                   std::string_view route, const std::optional<std::string>& body,
                   const std::function<base::Error(std::string_view)>& into);
// A dial or exchange failure as a kind: not running, not permitted, or "ask PATH: cause".
base::Error classify(const std::string& path, const base::Error& err);

base::Result<Snapshot> Fetch(const base::Context& ctx, const std::string& path);
// Calls changed once for each byte of the change feed until it ends; nothing once ctx has.
base::Error Watch(const base::Context& ctx, const std::string& path,
                  const std::function<void()>& changed);
// Watches again and again until ctx ends, calling changed before each watch and report for each
// outcome that differs from the one before. Waits between watches run on `clock`.
void WatchLoop(const base::Context& ctx, const std::string& path,
               const std::function<void()>& changed,
               const std::function<void(const base::Error&)>& report,
               base::Clock& clock = base::RealClock());
bool sameFailure(const base::Error& a, const base::Error& b);
// Returns once no daemon answers at path (polling on `clock`).
base::Error WaitGone(const base::Context& ctx, const std::string& path,
                     base::Clock& clock = base::RealClock());
// Asks the daemon to stop; one that is not running counts as stopped.
base::Error Stop(const base::Context& ctx, const std::string& path);

// One per route.
base::Error Login(const base::Context& ctx, const std::string& path, std::string email,
                  std::string password, const std::string& name);
base::Result<GoogleStart> LoginGoogle(const base::Context& ctx, const std::string& path,
                                      const std::string& name);
base::Error AddAccount(const base::Context& ctx, const std::string& path, std::string email,
                       std::string password, const std::string& name);
base::Error UseAccount(const base::Context& ctx, const std::string& path,
                       const std::string& email);
base::Error ForgetAccount(const base::Context& ctx, const std::string& path,
                          const std::string& email);
base::Error Tunnel(const base::Context& ctx, const std::string& path, const std::string& device,
                   bool on);
base::Error StartTunnel(const base::Context& ctx, const std::string& path,
                        const std::string& device);
base::Error Rename(const base::Context& ctx, const std::string& path, const std::string& device,
                   const std::string& name);
base::Error Delete(const base::Context& ctx, const std::string& path, const std::string& device);
base::Error SetExit(const base::Context& ctx, const std::string& path, const std::string& device);
base::Error StartExit(const base::Context& ctx, const std::string& path,
                      const std::string& device);
base::Error SetKillSwitch(const base::Context& ctx, const std::string& path, bool on);
base::Error SetOfferExit(const base::Context& ctx, const std::string& path, bool on);
base::Error SetOfferSessions(const base::Context& ctx, const std::string& path, bool on);
base::Error SetOfferFiles(const base::Context& ctx, const std::string& path, bool on);
base::Error SetOfferRemoteDesktop(const base::Context& ctx, const std::string& path, bool on);
base::Error SetDiagRecord(const base::Context& ctx, const std::string& path, bool on);
base::Error SetEngineOn(const base::Context& ctx, const std::string& path, bool on);
base::Error SetLanguage(const base::Context& ctx, const std::string& path,
                        const std::string& code);
base::Error HurrySignaling(const base::Context& ctx, const std::string& path);
base::Result<AddressReport> WhereWeGo(const base::Context& ctx, const std::string& path);
// A refusal matches sessreg::ErrUnknownDoor (404) or sessreg::ErrNotYours (403) and carries the
// daemon's words.
base::Error RegisterSessionServer(const base::Context& ctx, const std::string& path,
                                  const sessreg::Registration& reg);
base::Result<std::string> StartUpdate(const base::Context& ctx, const std::string& path,
                                      const std::string& flavor);
base::Result<std::string> UIURL(const base::Context& ctx, const std::string& path);

base::Error UseOrg(const base::Context& ctx, const std::string& path,
                   const std::string& account_id);
base::Result<client::JoinTarget> PeekJoin(const base::Context& ctx, const std::string& path,
                                          const std::string& link);
base::Result<client::JoinTarget> JoinOrg(const base::Context& ctx, const std::string& path,
                                         const std::string& link);
base::Result<std::vector<client::JoinRequest>> JoinRequests(const base::Context& ctx,
                                                            const std::string& path);
base::Error AnswerJoin(const base::Context& ctx, const std::string& path,
                       const std::string& request_id, bool approve);
base::Result<std::vector<client::JoinLink>> JoinLinks(const base::Context& ctx,
                                                      const std::string& path);
base::Result<client::JoinLink> CreateJoinLink(const base::Context& ctx, const std::string& path,
                                              const std::string& name, const std::string& role);
base::Error RevokeJoinLink(const base::Context& ctx, const std::string& path,
                           const std::string& link_id);
base::Error SetMyTag(const base::Context& ctx, const std::string& path, const std::string& tag);
base::Error ChangePassword(const base::Context& ctx, const std::string& path,
                           std::string current, std::string password, bool end_sessions);
base::Error UpdateOrg(const base::Context& ctx, const std::string& path, const std::string& name,
                      const std::string& tag);
base::Result<client::ConsoleToken> ConsoleToken(const base::Context& ctx,
                                                const std::string& path);

}  // namespace vantrel::ipc
