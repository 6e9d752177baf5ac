#include "internal/tui/doors/doors.h"

#include "internal/daemon/i18n/i18n.h"
#include "internal/daemon/ipc/client.h"

namespace vantrel::doors {

using base::Error;

Error Socket::AddAccount(const base::Context& ctx, const std::string& email,
                         const std::string& password, const std::string& name) {
  return ipc::AddAccount(ctx, path_, email, password, name);
}

Error Socket::AnswerJoin(const base::Context& ctx, const std::string& request_id, bool approve) {
  return ipc::AnswerJoin(ctx, path_, request_id, approve);
}

Error Socket::ChangePassword(const base::Context& ctx, const std::string& current,
                             const std::string& password, bool end_sessions) {
  // The client wipes its copies of both passwords and of the body it sent.
  return ipc::ChangePassword(ctx, path_, current, password, end_sessions);
}

Error Socket::CloseTunnel(const base::Context& ctx, const std::string& device) {
  return ipc::Tunnel(ctx, path_, device, false);
}

base::Result<client::JoinLink> Socket::CreateJoinLink(const base::Context& ctx,
                                                      const std::string& name,
                                                      const std::string& role) {
  return ipc::CreateJoinLink(ctx, path_, name, role);
}

Error Socket::Delete(const base::Context& ctx, const std::string& device) {
  return ipc::Delete(ctx, path_, device);
}

base::Result<ipc::Snapshot> Socket::Fetch(const base::Context& ctx) {
  return ipc::Fetch(ctx, path_);
}

Error Socket::ForgetAccount(const base::Context& ctx, const std::string& email) {
  return ipc::ForgetAccount(ctx, path_, email);
}

base::Result<std::vector<client::JoinLink>> Socket::JoinLinks(const base::Context& ctx) {
  return ipc::JoinLinks(ctx, path_);
}

base::Result<client::JoinTarget> Socket::JoinOrg(const base::Context& ctx,
                                                 const std::string& link) {
  return ipc::JoinOrg(ctx, path_, link);
}

base::Result<std::vector<client::JoinRequest>> Socket::JoinRequests(const base::Context& ctx) {
  return ipc::JoinRequests(ctx, path_);
}

Error Socket::Login(const base::Context& ctx, const std::string& email,
                    const std::string& password, const std::string& name) {
  return ipc::Login(ctx, path_, email, password, name);
}

base::Result<ipc::GoogleStart> Socket::LoginGoogle(const base::Context& ctx,
                                                   const std::string& name) {
  return ipc::LoginGoogle(ctx, path_, name);
}

base::Result<client::JoinTarget> Socket::PeekJoin(const base::Context& ctx,
                                                  const std::string& link) {
  return ipc::PeekJoin(ctx, path_, link);
}

Error Socket::Rename(const base::Context& ctx, const std::string& device,
                     const std::string& name) {
  return ipc::Rename(ctx, path_, device, name);
}

Error Socket::RevokeJoinLink(const base::Context& ctx, const std::string& link_id) {
  return ipc::RevokeJoinLink(ctx, path_, link_id);
}

Error Socket::SetDiagRecord(const base::Context& ctx, bool on) {
  return ipc::SetDiagRecord(ctx, path_, on);
}

Error Socket::SetEngineOn(const base::Context& ctx, bool on) {
  return ipc::SetEngineOn(ctx, path_, on);
}

// A screen never waits for the exit to move: the daemon answers once the switch has begun, and
// the change feed tells how it ends. Turning the exit off goes the same way, with an empty name.
Error Socket::SetExit(const base::Context& ctx, const std::string& device) {
  return ipc::StartExit(ctx, path_, device);
}

Error Socket::SetKillSwitch(const base::Context& ctx, bool on) {
  return ipc::SetKillSwitch(ctx, path_, on);
}

Error Socket::SetLanguage(const base::Context& ctx, const std::string& code) {
  return ipc::SetLanguage(ctx, path_, code);
}

Error Socket::SetMyTag(const base::Context& ctx, const std::string& tag) {
  return ipc::SetMyTag(ctx, path_, tag);
}

Error Socket::SetOfferExit(const base::Context& ctx, bool on) {
  return ipc::SetOfferExit(ctx, path_, on);
}

Error Socket::SetOfferFiles(const base::Context& ctx, bool on) {
  return ipc::SetOfferFiles(ctx, path_, on);
}

Error Socket::SetOfferSessions(const base::Context& ctx, bool on) {
  return ipc::SetOfferSessions(ctx, path_, on);
}

Error Socket::StartTunnel(const base::Context& ctx, const std::string& device) {
  return ipc::StartTunnel(ctx, path_, device);
}

base::Result<std::string> Socket::StartUpdate(const base::Context& ctx,
                                              const std::string& flavor) {
  return ipc::StartUpdate(ctx, path_, flavor);
}

Error Socket::UpdateOrg(const base::Context& ctx, const std::string& name,
                        const std::string& tag) {
  return ipc::UpdateOrg(ctx, path_, name, tag);
}

Error Socket::UseAccount(const base::Context& ctx, const std::string& email) {
  return ipc::UseAccount(ctx, path_, email);
}

Error Socket::UseOrg(const base::Context& ctx, const std::string& account_id) {
  return ipc::UseOrg(ctx, path_, account_id);
}

base::Result<ipc::AddressReport> Socket::WhereWeGo(const base::Context& ctx) {
  return ipc::WhereWeGo(ctx, path_);
}

// --- Shared by both UIs ------------------------------------------------------------------------------

Error LogIn(const base::Context& ctx, Daemon& d, bool signed_out, const std::string& email,
            const std::string& password, const std::string& name) {
  if (signed_out) return d.Login(ctx, email, password, name);
  // A further account keeps this device's name in it as the server has it.
  if (Error err = d.AddAccount(ctx, email, password, "")) return err;
  return d.UseAccount(ctx, email);
}

UpdateQuestion UpdateAsk(std::string_view lang, const ipc::Snapshot& s) {
  const screen::Update u = s.model.update.value_or(screen::Update{});
  auto text = [&](std::string_view key, const i18n::Values& values) {
    return i18n::Expand(i18n::Text(lang, key), values);
  };
  UpdateQuestion out;
  out.question = text("update.q", {{"version", u.version}});
  out.notes.push_back(text("update.offer", {{"version", u.version}, {"current", u.current}}));
  out.notes.push_back(text(u.DropsKey(), {}));
  if (s.offers_exit) {
    out.notes.push_back(text("update.exit_drops", {}));
    auto users = s.offer_users.find("exit");
    if (users != s.offer_users.end() && !users->second.empty()) {
      std::string who;
      for (const std::string& name : users->second) {
        if (!who.empty()) who += ", ";
        who += name;
      }
      out.notes.push_back(text("update.exit_who", {{"who", who}}));
    }
  }
  return out;
}

std::string UpdateLine(std::string_view lang, const screen::Update& u) { return u.Line(lang); }

bool UpdatePressable(const std::optional<screen::Update>& u) { return u && u->Pressable(); }

}  // namespace vantrel::doors
