// The person's organisations: the list the screens show, refreshed when the control server says
// it changed, moving this device to another organisation (or following it where the server moved
// it), and the organisation operations passed through to the control server.
#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/app/accounts.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/signaling/signaling.h"

namespace vantrel::app {

std::optional<screen::Orgs> Daemon::Orgs() const {
  std::lock_guard lk(orgs_.mu);
  if (!orgs_.last) return std::nullopt;
  return *orgs_.last;
}

void Daemon::setOrgs(std::shared_ptr<const screen::Orgs> list) {
  {
    std::lock_guard lk(orgs_.mu);
    orgs_.last = std::move(list);
  }
  Changed();
}

void Daemon::RefreshOrgs(const base::Context& ctx) {
  if (!API) return;
  std::lock_guard run(orgs_.refresh);
  auto [c, cancel] = base::WithTimeout(ctx, kOrgsRefreshLimit, *clock_);
  client::Seats seats;
  if (base::Error err = API->Seats(c, &seats)) {
    cancel();
    auto* status = base::As<client::StatusError>(err);
    if (status && status->Status == 404) {
      setOrgs(nullptr);
    } else if (!ctx.Err()) {
      // A refresh cut short by the daemon stopping is no failure worth a line.
      logger_.Warnf("organisations: %v", err);
    }
    return;
  }
  auto list = std::make_shared<screen::Orgs>();
  list->current = seats.current;
  list->tag = seats.tag;
  bool admin = false;
  for (const client::Seat& s : seats.seats) {
    list->seats.push_back({s.account_id, s.name, s.role, s.kind, s.tag});
    if (s.account_id == seats.current && s.role == "admin") admin = true;
  }
  for (const client::PendingJoin& p : seats.pending) {
    list->pending.push_back({p.account_id, p.name});
  }
  if (admin) {
    auto requests = API->JoinRequests(c);
    if (requests) {
      list->requests = static_cast<int64_t>(requests->size());
    } else if (!ctx.Err()) {
      logger_.Warnf("organisations: join requests: %v", requests.error());
    }
  }
  cancel();
  setOrgs(std::move(list));
}

void Daemon::refreshOrgs(const base::Context& ctx) { RefreshOrgs(ctx); }

void Daemon::refreshOrgsLater(const base::Context&) {
  // The request may end first; the daemon's end cuts the refresh short.
  base::Go("organisations refresh", [weak = weak_from_this(), life = life_] {
    if (auto self = weak.lock()) self->RefreshOrgs(life);
  });
}

base::Error Daemon::takeSeat(const base::Context& ctx, const std::string& account_id) {
  std::string device = who_->DeviceID();
  if (device.empty()) return base::NewError("this device is not registered yet");
  auto moved = API->SwitchSeat(ctx, account_id, device, "");
  if (!moved) return moved.error();
  auto loaded = state::Load(Dir);
  if (!loaded) return base::Errorf("read session: %w", loaded.error());
  state::State st = loaded->state;
  st.token = moved->token;
  if (base::Error err = state::Save(Dir, st)) return base::Errorf("save session: %w", err);
  who_->SetToken(moved->token);
  token_dead_->store(false);
  logger_.Infof("entered organisation %s (this device moved with it)", moved->account_id);
  std::shared_ptr<const screen::Orgs> held;
  {
    std::lock_guard lk(orgs_.mu);
    held = orgs_.last;
  }
  if (held) {
    auto next = std::make_shared<screen::Orgs>(*held);
    next->current = moved->account_id;
    next->requests = 0;
    setOrgs(std::move(next));
  }
  if (Directory) Directory->Invalidate();
  if (Session) Session->Hurry();
  Changed();
  refreshOrgsLater(ctx);
  return {};
}

base::Error Daemon::SwitchOrg(const base::Context& ctx, const std::string& account_id) {
  if (account_id.empty()) return base::NewError("which organisation");
  std::lock_guard switching(switching_account_);
  return takeSeat(ctx, account_id);
}

base::Error Daemon::followDevice(const base::Context& ctx, const std::string& token) {
  std::lock_guard switching(switching_account_);
  // Another move or switch got here first: the token in use is already a newer one.
  if (who_->Token() != token) return {};
  logger_.Infof("this device sits in another organisation than its token; following it");
  return takeSeat(ctx, "");
}

base::Result<client::ConsoleToken> Daemon::ConsoleToken(const base::Context& ctx) {
  client::ConsoleToken t;
  if (base::Error err = API->WebToken(ctx, &t)) return base::Fail(err);
  t.url = API->base_url() + "/console/";
  t.email = std::string(base::text::TrimSpace(who_->Email()));
  return t;
}

// --- Passed through ------------------------------------------------------------------------------

base::Error Daemon::AnswerJoin(const base::Context& ctx, const std::string& request_id,
                               bool approve) {
  base::Error err = API->AnswerJoin(ctx, request_id, approve);
  if (!err) refreshOrgsLater(ctx);
  return err;
}

base::Error Daemon::ChangePassword(const base::Context& ctx, const std::string& current,
                                   const std::string& password, bool end_sessions) {
  return API->ChangePassword(ctx, current, password, end_sessions);
}

base::Result<client::JoinLink> Daemon::CreateJoinLink(const base::Context& ctx,
                                                      const std::string& name,
                                                      const std::string& role) {
  auto link = API->CreateJoinLink(ctx, name, role);
  if (link && !name.empty()) refreshOrgsLater(ctx);
  return link;
}

base::Result<std::vector<client::JoinLink>> Daemon::JoinLinks(const base::Context& ctx) {
  return API->JoinLinks(ctx);
}

base::Result<client::JoinTarget> Daemon::JoinOrg(const base::Context& ctx,
                                                 const std::string& link) {
  client::JoinTarget t;
  if (base::Error err = API->Join(ctx, client::JoinCodeOf(link), &t)) return base::Fail(err);
  refreshOrgsLater(ctx);
  return t;
}

base::Result<std::vector<client::JoinRequest>> Daemon::JoinRequests(const base::Context& ctx) {
  return API->JoinRequests(ctx);
}

base::Result<client::JoinTarget> Daemon::PeekJoin(const base::Context& ctx,
                                                  const std::string& link) {
  client::JoinTarget t;
  if (base::Error err = API->PeekJoin(ctx, client::JoinCodeOf(link), &t)) {
    return base::Fail(err);
  }
  return t;
}

base::Error Daemon::RevokeJoinLink(const base::Context& ctx, const std::string& link_id) {
  return API->RevokeJoinLink(ctx, link_id);
}

base::Error Daemon::SetMyTag(const base::Context& ctx, const std::string& tag) {
  base::Error err = API->SetMyTag(ctx, tag);
  if (!err) refreshOrgsLater(ctx);
  return err;
}

base::Error Daemon::UpdateOrg(const base::Context& ctx, const std::string& name,
                              const std::string& tag) {
  base::Error err = API->UpdateOrg(ctx, name, tag);
  if (!err) refreshOrgsLater(ctx);
  return err;
}

}  // namespace vantrel::app

namespace vantrel::app {

namespace {

VANTREL_SENTINEL(ErrDaemonGone, "the daemon has stopped");

// The organisation operations as the control socket holds them: through a weak pointer, so the
// socket's routes keep no daemon alive.
class orgSurface final : public ipc::OrgActions {
 public:
  explicit orgSurface(std::weak_ptr<Daemon> d) : d_(std::move(d)) {}

  base::Error AnswerJoin(const base::Context& ctx, const std::string& id, bool approve) override {
    auto d = d_.lock();
    return d ? d->AnswerJoin(ctx, id, approve) : ErrDaemonGone;
  }
  base::Error ChangePassword(const base::Context& ctx, const std::string& current,
                             const std::string& password, bool end_sessions) override {
    auto d = d_.lock();
    return d ? d->ChangePassword(ctx, current, password, end_sessions) : ErrDaemonGone;
  }
  base::Result<client::ConsoleToken> ConsoleToken(const base::Context& ctx) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrDaemonGone);
    return d->ConsoleToken(ctx);
  }
  base::Result<client::JoinLink> CreateJoinLink(const base::Context& ctx, const std::string& name,
                                                const std::string& role) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrDaemonGone);
    return d->CreateJoinLink(ctx, name, role);
  }
  base::Result<std::vector<client::JoinLink>> JoinLinks(const base::Context& ctx) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrDaemonGone);
    return d->JoinLinks(ctx);
  }
  base::Result<client::JoinTarget> JoinOrg(const base::Context& ctx,
                                           const std::string& link) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrDaemonGone);
    return d->JoinOrg(ctx, link);
  }
  base::Result<std::vector<client::JoinRequest>> JoinRequests(const base::Context& ctx) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrDaemonGone);
    return d->JoinRequests(ctx);
  }
  base::Result<client::JoinTarget> PeekJoin(const base::Context& ctx,
                                            const std::string& link) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrDaemonGone);
    return d->PeekJoin(ctx, link);
  }
  base::Error RevokeJoinLink(const base::Context& ctx, const std::string& id) override {
    auto d = d_.lock();
    return d ? d->RevokeJoinLink(ctx, id) : ErrDaemonGone;
  }
  base::Error SetMyTag(const base::Context& ctx, const std::string& tag) override {
    auto d = d_.lock();
    return d ? d->SetMyTag(ctx, tag) : ErrDaemonGone;
  }
  base::Error SwitchOrg(const base::Context& ctx, const std::string& account_id) override {
    auto d = d_.lock();
    return d ? d->SwitchOrg(ctx, account_id) : ErrDaemonGone;
  }
  base::Error UpdateOrg(const base::Context& ctx, const std::string& name,
                        const std::string& tag) override {
    auto d = d_.lock();
    return d ? d->UpdateOrg(ctx, name, tag) : ErrDaemonGone;
  }

 private:
  std::weak_ptr<Daemon> d_;
};

}  // namespace

std::shared_ptr<ipc::OrgActions> Daemon::orgActions() {
  return std::make_shared<orgSurface>(weak_from_this());
}

void Daemon::hookAccounts() {
  std::weak_ptr<Daemon> weak = weak_from_this();
  if (Model) {
    Model->accounts = [weak] {
      auto d = weak.lock();
      return d ? d->SavedAccounts() : std::vector<screen::Account>{};
    };
    Model->google = [weak]() -> std::optional<screen::GoogleEnd> {
      auto d = weak.lock();
      return d ? d->googleEnd() : std::nullopt;
    };
    Model->orgs = [weak]() -> std::optional<screen::Orgs> {
      auto d = weak.lock();
      return d ? d->Orgs() : std::nullopt;
    };
    Model->cloud_reachable = [weak] {
      auto d = weak.lock();
      if (!d) return false;
      return d->cloudReachable([cell = d->session_cell_] {
        auto session = cell->load();
        return session && session->Connected();
      });
    };
  }
}

void Daemon::hookOrgSession(const base::Context& ctx) {
  if (!Session) return;
  std::weak_ptr<Daemon> weak = weak_from_this();
  auto refresh = [weak, ctx] {
    if (auto d = weak.lock()) d->refreshOrgsLater(ctx);
  };
  Session->OnSeatsChanged = refresh;
  Session->OnJoinRequested = refresh;
  Session->OnMoved = [weak](const base::Context& c, const std::string& token) -> base::Error {
    auto d = weak.lock();
    if (!d) return {};
    return d->followDevice(c, token);
  };
}

}  // namespace vantrel::app
