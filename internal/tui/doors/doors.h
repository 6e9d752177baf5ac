// What both terminal UIs ask of the daemon, as one interface: the status snapshot and every
// change a screen can ask for. Socket sends each operation as one request on a connection of its
// own to the daemon's control socket; tests give the pages a recording fake instead
// (doors_testing.h). Beside it, what both UIs word alike: signing in, and the update question.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/ipc/server.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/screen/model.h"

namespace vantrel::doors {

// The daemon as the terminal UIs see it. Every operation takes the caller's context first (the
// UIs give each call a limit of its own); the operations are in alphabetical order.
class Daemon {
 public:
  virtual ~Daemon() = default;

  virtual base::Error AddAccount(const base::Context& ctx, const std::string& email,
                                 const std::string& password, const std::string& name) = 0;
  virtual base::Error AnswerJoin(const base::Context& ctx, const std::string& request_id,
                                 bool approve) = 0;
  virtual base::Error ChangePassword(const base::Context& ctx, const std::string& current,
                                     const std::string& password, bool end_sessions) = 0;
  virtual base::Error CloseTunnel(const base::Context& ctx, const std::string& device) = 0;
  virtual base::Result<client::JoinLink> CreateJoinLink(const base::Context& ctx,
                                                        const std::string& name,
                                                        const std::string& role) = 0;
  virtual base::Error Delete(const base::Context& ctx, const std::string& device) = 0;
  virtual base::Result<ipc::Snapshot> Fetch(const base::Context& ctx) = 0;
  virtual base::Error ForgetAccount(const base::Context& ctx, const std::string& email) = 0;
  virtual base::Result<std::vector<client::JoinLink>> JoinLinks(const base::Context& ctx) = 0;
  virtual base::Result<client::JoinTarget> JoinOrg(const base::Context& ctx,
                                                   const std::string& link) = 0;
  virtual base::Result<std::vector<client::JoinRequest>> JoinRequests(
      const base::Context& ctx) = 0;
  virtual base::Error Login(const base::Context& ctx, const std::string& email,
                            const std::string& password, const std::string& name) = 0;
  virtual base::Result<ipc::GoogleStart> LoginGoogle(const base::Context& ctx,
                                                     const std::string& name) = 0;
  virtual base::Result<client::JoinTarget> PeekJoin(const base::Context& ctx,
                                                    const std::string& link) = 0;
  virtual base::Error Rename(const base::Context& ctx, const std::string& device,
                             const std::string& name) = 0;
  virtual base::Error RevokeJoinLink(const base::Context& ctx, const std::string& link_id) = 0;
  virtual base::Error SetDiagRecord(const base::Context& ctx, bool on) = 0;
  virtual base::Error SetEngineOn(const base::Context& ctx, bool on) = 0;
  // An empty device turns the exit off.
  virtual base::Error SetExit(const base::Context& ctx, const std::string& device) = 0;
  virtual base::Error SetKillSwitch(const base::Context& ctx, bool on) = 0;
  virtual base::Error SetLanguage(const base::Context& ctx, const std::string& code) = 0;
  virtual base::Error SetMyTag(const base::Context& ctx, const std::string& tag) = 0;
  virtual base::Error SetOfferExit(const base::Context& ctx, bool on) = 0;
  virtual base::Error SetOfferFiles(const base::Context& ctx, bool on) = 0;
  virtual base::Error SetOfferSessions(const base::Context& ctx, bool on) = 0;
  virtual base::Error StartTunnel(const base::Context& ctx, const std::string& device) = 0;
  // The version whose install began.
  virtual base::Result<std::string> StartUpdate(const base::Context& ctx,
                                                const std::string& flavor) = 0;
  virtual base::Error UpdateOrg(const base::Context& ctx, const std::string& name,
                                const std::string& tag) = 0;
  virtual base::Error UseAccount(const base::Context& ctx, const std::string& email) = 0;
  virtual base::Error UseOrg(const base::Context& ctx, const std::string& account_id) = 0;
  virtual base::Result<ipc::AddressReport> WhereWeGo(const base::Context& ctx) = 0;
};

// The daemon behind its control socket. It holds the socket's path and nothing else: every call
// opens a connection of its own, so calls may run on any task at once. The control socket
// client's errors come back unchanged.
class Socket final : public Daemon {
 public:
  explicit Socket(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  base::Error AddAccount(const base::Context& ctx, const std::string& email,
                         const std::string& password, const std::string& name) override;
  base::Error AnswerJoin(const base::Context& ctx, const std::string& request_id,
                         bool approve) override;
  base::Error ChangePassword(const base::Context& ctx, const std::string& current,
                             const std::string& password, bool end_sessions) override;
  base::Error CloseTunnel(const base::Context& ctx, const std::string& device) override;
  base::Result<client::JoinLink> CreateJoinLink(const base::Context& ctx, const std::string& name,
                                                const std::string& role) override;
  base::Error Delete(const base::Context& ctx, const std::string& device) override;
  base::Result<ipc::Snapshot> Fetch(const base::Context& ctx) override;
  base::Error ForgetAccount(const base::Context& ctx, const std::string& email) override;
  base::Result<std::vector<client::JoinLink>> JoinLinks(const base::Context& ctx) override;
  base::Result<client::JoinTarget> JoinOrg(const base::Context& ctx,
                                           const std::string& link) override;
  base::Result<std::vector<client::JoinRequest>> JoinRequests(const base::Context& ctx) override;
  base::Error Login(const base::Context& ctx, const std::string& email,
                    const std::string& password, const std::string& name) override;
  base::Result<ipc::GoogleStart> LoginGoogle(const base::Context& ctx,
                                             const std::string& name) override;
  base::Result<client::JoinTarget> PeekJoin(const base::Context& ctx,
                                            const std::string& link) override;
  base::Error Rename(const base::Context& ctx, const std::string& device,
                     const std::string& name) override;
  base::Error RevokeJoinLink(const base::Context& ctx, const std::string& link_id) override;
  base::Error SetDiagRecord(const base::Context& ctx, bool on) override;
  base::Error SetEngineOn(const base::Context& ctx, bool on) override;
  base::Error SetExit(const base::Context& ctx, const std::string& device) override;
  base::Error SetKillSwitch(const base::Context& ctx, bool on) override;
  base::Error SetLanguage(const base::Context& ctx, const std::string& code) override;
  base::Error SetMyTag(const base::Context& ctx, const std::string& tag) override;
  base::Error SetOfferExit(const base::Context& ctx, bool on) override;
  base::Error SetOfferFiles(const base::Context& ctx, bool on) override;
  base::Error SetOfferSessions(const base::Context& ctx, bool on) override;
  base::Error StartTunnel(const base::Context& ctx, const std::string& device) override;
  base::Result<std::string> StartUpdate(const base::Context& ctx,
                                        const std::string& flavor) override;
  base::Error UpdateOrg(const base::Context& ctx, const std::string& name,
                        const std::string& tag) override;
  base::Error UseAccount(const base::Context& ctx, const std::string& email) override;
  base::Error UseOrg(const base::Context& ctx, const std::string& account_id) override;
  base::Result<ipc::AddressReport> WhereWeGo(const base::Context& ctx) override;

 private:
  std::string path_;
};

// Signs in: the first sign-in when signed out (the device name goes with it); otherwise the
// account is added beside the one in use, without a name, and then taken into use. The first
// error is the result, and no call follows it.
base::Error LogIn(const base::Context& ctx, Daemon& d, bool signed_out, const std::string& email,
                  const std::string& password, const std::string& name);

// The question asked before an update is installed, and its note lines (2 to 4), in lang.
struct UpdateQuestion {
  std::string question;
  std::vector<std::string> notes;
};
// Worded from the snapshot's update offer, which callers ask about only while UpdatePressable
// holds; an absent offer words an empty one.
UpdateQuestion UpdateAsk(std::string_view lang, const ipc::Snapshot& s);
// The one-line state of a present offer.
std::string UpdateLine(std::string_view lang, const screen::Update& u);
// An install may be started now: an offer is present, can be installed and is not under way.
bool UpdatePressable(const std::optional<screen::Update>& u);

}  // namespace vantrel::doors
