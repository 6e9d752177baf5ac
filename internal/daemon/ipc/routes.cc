// The route table: each route's body, the action it calls and the status codes of its answers.
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "internal/daemon/googleback/googleback.h"
#include "internal/daemon/ipc/server.h"

namespace vantrel::ipc {

using base::Error;
using base::http::Request;
using base::http::ResponseWriter;

namespace {

using Route = std::function<void(ResponseWriter&, Request&)>;

// A route that reads one {"on": bool} body and calls fn.
Route onRoute(std::shared_ptr<const Options> o,
              Error (Actions::*fn)(const base::Context&, bool)) {
  return [o, fn](ResponseWriter& w, Request& r) {
    bool on = false;
    Field f[] = {{"on", &on}};
    if (!decode(w, r, "offerExitRequest", f)) return;
    report(w, ((*o->actions).*fn)(r.ctx, on));
  };
}

// The status of an account or login route's failure, by the first kind it matches.
int statusByKind(const Error& err, std::initializer_list<std::pair<Error, int>> kinds) {
  for (const auto& [kind, status] : kinds) {
    if (base::Is(err, kind)) return status;
  }
  return 500;
}

void answerKind(ResponseWriter& w, const Error& err,
                std::initializer_list<std::pair<Error, int>> kinds) {
  if (!err) {
    w.WriteHeader(204);
    return;
  }
  writeText(w, statusByKind(err, kinds), err.Message());
}

}  // namespace

void writeRoutes(base::http::ServeMux& mux, const std::shared_ptr<const Options>& o) {
  mux.Handle("POST /exit", [o](ResponseWriter& w, Request& r) {
    std::string device;
    bool detach = false;
    Field f[] = {{"device", &device}, {"detach", &detach}};
    if (!decode(w, r, "exitRequest", f)) return;
    // Turning the exit off always waits for its end.
    if (detach && !device.empty()) {
      report(w, o->actions->StartExit(r.ctx, device));
    } else {
      report(w, o->actions->SetExit(r.ctx, device));
    }
  });
  mux.Handle("POST /kill-switch", onRoute(o, &Actions::SetKillSwitch));
  mux.Handle("POST /offer-exit", onRoute(o, &Actions::SetOfferExit));
  mux.Handle("POST /offer-sessions", onRoute(o, &Actions::SetOfferSessions));
  mux.Handle("POST /offer-files", onRoute(o, &Actions::SetOfferFiles));
  mux.Handle("POST /offer-remote-desktop", onRoute(o, &Actions::SetOfferRemoteDesktop));
  mux.Handle("POST /diag-record", onRoute(o, &Actions::SetDiagRecord));
  mux.Handle("POST /engine", [o](ResponseWriter& w, Request& r) {
    bool on = false;
    Field f[] = {{"on", &on}};
    if (!decode(w, r, "engineRequest", f)) return;
    report(w, o->actions->SetEngineOn(r.ctx, on));
  });
  mux.Handle("POST /tunnel", [o](ResponseWriter& w, Request& r) {
    std::string device;
    bool on = false, detach = false;
    Field f[] = {{"device", &device}, {"on", &on}, {"detach", &detach}};
    if (!decode(w, r, "tunnelRequest", f)) return;
    if (on && detach) {
      report(w, o->actions->StartTunnel(r.ctx, device));
    } else {
      report(w, o->actions->Tunnel(r.ctx, device, on));
    }
  });
  mux.Handle("PATCH /devices", [o](ResponseWriter& w, Request& r) {
    std::string device, name;
    Field f[] = {{"device", &device}, {"name", &name}};
    if (!decode(w, r, "renameRequest", f)) return;
    report(w, o->actions->Rename(r.ctx, device, name));
  });
  mux.Handle("DELETE /devices", [o](ResponseWriter& w, Request& r) {
    std::string device;
    Field f[] = {{"device", &device}};
    if (!decode(w, r, "deleteRequest", f)) return;
    report(w, o->actions->Delete(r.ctx, device));
  });
  mux.Handle("POST /accounts", [o](ResponseWriter& w, Request& r) {
    std::string email, password, name, raw;
    Field f[] = {{"email", &email}, {"password", &password}, {"name", &name}};
    bool ok = decode(w, r, "accountRequest", f, &raw);
    Wipe(raw);
    if (!ok) return;
    std::optional<uid_t> caller;
    if (r.peer) caller = r.peer->uid;
    Error err = o->actions->AddAccountFor(r.ctx, email, password, name, caller);
    Wipe(password);
    answerKind(w, err,
               {{ErrBadCredentials, 401}, {ErrNameTaken, 409}, {ErrCurrentAccount, 422}});
  });
  mux.Handle("POST /accounts/use", [o](ResponseWriter& w, Request& r) {
    std::string email;
    Field f[] = {{"email", &email}};
    if (!decode(w, r, "useAccountRequest", f)) return;
    answerKind(w, o->actions->UseAccount(r.ctx, email),
               {{ErrCurrentAccount, 422}, {ErrNoSuchAccount, 410}});
  });
  mux.Handle("DELETE /accounts", [o](ResponseWriter& w, Request& r) {
    std::string email;
    Field f[] = {{"email", &email}};
    if (!decode(w, r, "useAccountRequest", f)) return;
    answerKind(w, o->actions->ForgetAccount(r.ctx, email),
               {{ErrCurrentAccount, 422}, {ErrNoSuchAccount, 410}});
  });
  mux.Handle("POST /language", [o](ResponseWriter& w, Request& r) {
    std::string code;
    Field f[] = {{"code", &code}};
    if (!decode(w, r, "languageRequest", f)) return;
    report(w, o->actions->SetLanguage(code));
  });
  mux.Handle("POST /signaling/hurry", [o](ResponseWriter& w, Request& r) {
    if (!decode(w, r, "hurryRequest", {})) return;
    report(w, o->actions->HurrySignaling());
  });
  mux.Handle("GET /whereami", [o](ResponseWriter& w, Request& r) {
    auto rep = o->actions->WhereWeGo(r.ctx);
    if (!rep) {
      writeText(w, 503, rep.error().Message());
      return;
    }
    auto text = EncodeAddressReport(*rep);
    if (!text) {
      writeText(w, 503, text.error().Message());
      return;
    }
    writeJSON(w, 200, *text);
  });
}

void FrontEndUsers::Add(uid_t uid) {
  std::lock_guard lk(mu_);
  uids_.insert(uid);
}

bool FrontEndUsers::Has(uid_t uid) const {
  std::lock_guard lk(mu_);
  return uids_.contains(uid);
}

void sessionServerRoute(base::http::ServeMux& mux, const std::shared_ptr<const Options>& o,
                        const std::shared_ptr<FrontEndUsers>& front) {
  mux.Handle("POST /session-server", [o, front](ResponseWriter& w, Request& r) {
    sessreg::Registration reg;
    Field f[] = {{"door", &reg.door}, {"address", &reg.address}, {"user", &reg.user}};
    if (!decode(w, r, "Registration", f)) return;
    // Who registers is what the socket says, never what the body claims.
    if (!r.peer) {
      writeText(w, 500, "the caller of this registration cannot be told");
      return;
    }
    // A refusal is the caller's to mend: the door is unknown, the socket unusable, or the socket
    // or the door another user's.
    base::Error err = o->register_session_server(reg, sessreg::Caller{r.peer->uid, r.peer->pid});
    if (!err && front) front->Add(r.peer->uid);
    answerKind(w, err,
               {{sessreg::ErrUnknownDoor, 404},
                {sessreg::ErrNotYours, 403},
                {sessreg::ErrBadAddress, 400}});
  });
}

void loginRoutes(base::http::ServeMux& mux, const std::shared_ptr<const Options>& o) {
  if (o->login_google) {
    mux.Handle("POST /login/google", [o](ResponseWriter& w, Request& r) {
      std::string email, password, name, raw;
      Field f[] = {{"email", &email}, {"password", &password}, {"name", &name}};
      bool ok = decode(w, r, "accountRequest", f, &raw);
      Wipe(raw);
      Wipe(password);
      if (!ok) return;
      std::optional<uid_t> caller;
      if (r.peer) caller = r.peer->uid;
      auto start = o->login_google(r.ctx, name, caller);
      if (!start) {
        const Error& err = start.error();
        int status = 500;
        if (base::Is(err, googleback::ErrNotOffered)) {
          status = 501;
        } else if (base::Is(err, ErrNameTaken)) {
          status = 409;
        }
        writeText(w, status, err.Message());
        return;
      }
      auto text = EncodeGoogleStart(*start);
      if (!text) {
        writeText(w, 500, text.error().Message());
        return;
      }
      writeJSON(w, 200, *text);
    });
  }
  if (o->login) {
    mux.Handle("POST /login", [o](ResponseWriter& w, Request& r) {
      std::string email, password, name, raw;
      Field f[] = {{"email", &email}, {"password", &password}, {"name", &name}};
      bool ok = decode(w, r, "accountRequest", f, &raw);
      Wipe(raw);
      if (!ok) return;
      Error err = o->login(r.ctx, email, password, name);
      Wipe(password);
      answerKind(w, err, {{ErrBadCredentials, 401}, {ErrNameTaken, 409}});
    });
  }
}

namespace {

// The common ending of the organisation routes: a control-server refusal passes through as a
// 422 with its status and words; any other failure is the daemon's own, a 500.
void orgAnswer(ResponseWriter& w, const base::Result<std::string>& body, const Error& err) {
  if (err) {
    if (const auto* se = base::As<client::StatusError>(err)) {
      base::json::Writer j;
      j.BeginObject().Int("status", se->Status).String("error", se->Message()).EndObject();
      writeJSON(w, 422, j.Finish().value_or("{}"));
      return;
    }
    writeText(w, 500, err.Message());
    return;
  }
  if (!body) {
    writeText(w, 500, body.error().Message());
    return;
  }
  if (body->empty()) {
    w.WriteHeader(204);
    return;
  }
  writeJSON(w, 200, *body);
}

void orgDone(ResponseWriter& w, const Error& err) { orgAnswer(w, std::string(), err); }

template <typename T, typename Enc>
void orgResult(ResponseWriter& w, const base::Result<T>& res, Enc encode) {
  if (!res) {
    orgAnswer(w, std::string(), res.error());
    return;
  }
  orgAnswer(w, encode(*res), {});
}

base::Result<std::string> encodeLinks(const std::vector<client::JoinLink>& links) {
  std::string out = "[";
  for (size_t i = 0; i < links.size(); i++) {
    auto one = client::EncodeJoinLink(links[i]);
    if (!one) return one;
    if (i) out += ",";
    out += *one;
  }
  return out + "]";
}

}  // namespace

void orgRoutes(base::http::ServeMux& mux, const std::shared_ptr<const Options>& o) {
  mux.Handle("POST /orgs/use", [o](ResponseWriter& w, Request& r) {
    std::string id;
    Field f[] = {{"account_id", &id}};
    if (!decode(w, r, "orgUseRequest", f)) return;
    orgDone(w, o->orgs->SwitchOrg(r.ctx, id));
  });
  mux.Handle("POST /orgs/peek", [o](ResponseWriter& w, Request& r) {
    std::string link;
    Field f[] = {{"link", &link}};
    if (!decode(w, r, "orgLinkRequest", f)) return;
    orgResult(w, o->orgs->PeekJoin(r.ctx, link), client::EncodeJoinTarget);
  });
  mux.Handle("POST /orgs/join", [o](ResponseWriter& w, Request& r) {
    std::string link;
    Field f[] = {{"link", &link}};
    if (!decode(w, r, "orgLinkRequest", f)) return;
    orgResult(w, o->orgs->JoinOrg(r.ctx, link), client::EncodeJoinTarget);
  });
  mux.Handle("GET /orgs/requests", [o](ResponseWriter& w, Request& r) {
    orgResult(w, o->orgs->JoinRequests(r.ctx), client::EncodeJoinRequests);
  });
  mux.Handle("POST /orgs/requests", [o](ResponseWriter& w, Request& r) {
    std::string id;
    bool approve = false;
    Field f[] = {{"request_id", &id}, {"approve", &approve}};
    if (!decode(w, r, "orgAnswerRequest", f)) return;
    orgDone(w, o->orgs->AnswerJoin(r.ctx, id, approve));
  });
  mux.Handle("GET /orgs/links", [o](ResponseWriter& w, Request& r) {
    orgResult(w, o->orgs->JoinLinks(r.ctx), encodeLinks);
  });
  mux.Handle("POST /orgs/links", [o](ResponseWriter& w, Request& r) {
    std::string name, role;
    Field f[] = {{"name", &name}, {"role", &role}};
    if (!decode(w, r, "orgNewLinkRequest", f)) return;
    orgResult(w, o->orgs->CreateJoinLink(r.ctx, name, role), client::EncodeJoinLink);
  });
  mux.Handle("DELETE /orgs/links", [o](ResponseWriter& w, Request& r) {
    std::string id;
    Field f[] = {{"link_id", &id}};
    if (!decode(w, r, "orgRevokeRequest", f)) return;
    orgDone(w, o->orgs->RevokeJoinLink(r.ctx, id));
  });
  mux.Handle("PATCH /orgs/me", [o](ResponseWriter& w, Request& r) {
    std::string tag;
    Field f[] = {{"tag", &tag}};
    if (!decode(w, r, "orgTagRequest", f)) return;
    orgDone(w, o->orgs->SetMyTag(r.ctx, tag));
  });
  mux.Handle("POST /orgs/me/password", [o](ResponseWriter& w, Request& r) {
    std::string current, password, raw;
    bool end = false;
    Field f[] = {{"current_password", &current}, {"password", &password}, {"end_sessions", &end}};
    bool ok = decode(w, r, "orgPasswordRequest", f, &raw);
    Wipe(raw);
    if (!ok) return;
    Error err = o->orgs->ChangePassword(r.ctx, current, password, end);
    Wipe(current);
    Wipe(password);
    orgDone(w, err);
  });
  mux.Handle("PATCH /orgs/current", [o](ResponseWriter& w, Request& r) {
    std::string name, tag;
    Field f[] = {{"name", &name}, {"tag", &tag}};
    if (!decode(w, r, "orgUpdateRequest", f)) return;
    orgDone(w, o->orgs->UpdateOrg(r.ctx, name, tag));
  });
  mux.Handle("POST /orgs/console", [o](ResponseWriter& w, Request& r) {
    orgResult(w, o->orgs->ConsoleToken(r.ctx), client::EncodeConsoleToken);
  });
}

void updateRoute(base::http::ServeMux& mux, const std::shared_ptr<const Options>& o) {
  mux.Handle("POST /update", [o](ResponseWriter& w, Request& r) {
    std::string flavor;
    Field f[] = {{"flavor", &flavor}};
    if (!decode(w, r, "updateRequest", f)) return;
    auto version = o->update(r.ctx, flavor);
    if (!version) {
      writeText(w, 409, version.error().Message());
      return;
    }
    base::json::Writer j;
    j.BeginObject().String("version", *version).EndObject();
    writeJSON(w, 202, j.Finish().value_or("{}"));
  });
}

}  // namespace vantrel::ipc
