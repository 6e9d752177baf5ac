// The daemon's control socket: HTTP/1.1 with JSON bodies on an AF_UNIX socket in the run
// directory, through which every local program (command line, tray, terminal UIs, door servers,
// the app window) reads the daemon's status and asks it to act. The routes a socket serves are
// those whose collaborators the caller sets in Options.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"
#include "base/sync.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/daemon/proxy/lanes.h"
#include "internal/daemon/proxy/stream.h"
#include "internal/daemon/screen/model.h"
#include "internal/daemon/sessreg/sessreg.h"

namespace vantrel::ipc {

inline constexpr mode_t kSocketMode = 0660;
inline constexpr base::Duration kHeaderTimeout = std::chrono::seconds(10);
// Connections one local user may hold on the socket at once (past them: 429), and the share of
// all of them kept for root and for the users whose door servers registered, as whom the
// desktop's own front ends run: one member of the socket's group cannot crowd the others out.
inline constexpr size_t kMaxConnsPerUser = 128;
inline constexpr size_t kReservedConns = 512;
inline constexpr size_t kBodyLimit = 65536;

// The socket in a run directory: DIR/daemon.sock.
std::string Path(std::string_view run_dir);

// The exit as GET /status reports it.
struct ExitReport {
  std::string Device;
  bool On = false;
  bool Suspended = false;
  std::string Pending;
  std::string Failed;
  bool Lost = false;
  bool KillSwitch = false;
};

// Where this machine's traffic is seen to come from, directly and through the exit.
struct AddressReport {
  std::string direct, direct_error, exit, exit_error, exit_device;
  bool exit_on = false;
  friend bool operator==(const AddressReport&, const AddressReport&) = default;
};
base::Result<std::string> EncodeAddressReport(const AddressReport& r);
base::Result<AddressReport> DecodeAddressReport(std::string_view text);

// The start of a Google sign-in in the browser.
struct GoogleStart {
  std::string url;
  std::string email;
  uint64_t flow = 0;
  friend bool operator==(const GoogleStart&, const GoogleStart&) = default;
};
base::Result<std::string> EncodeGoogleStart(const GoogleStart& g);
base::Result<GoogleStart> DecodeGoogleStart(std::string_view text);

class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  virtual base::Result<screen::Model> Snapshot(const base::Context& ctx) = 0;
};

// The write actions behind the write routes. Every operation must be safe on several tasks at
// once. Passwords are handed over in buffers the route wipes once the action has returned.
class Actions {
 public:
  virtual ~Actions() = default;
  virtual base::Error AddAccount(const base::Context& ctx, const std::string& email,
                                 const std::string& password, const std::string& name) = 0;
  // AddAccount for the caller the socket reports (its uid; none when it cannot be told), so that
  // a login held for a retry is finished only by the user who started it. The default does not
  // tell callers apart.
  virtual base::Error AddAccountFor(const base::Context& ctx, const std::string& email,
                                    const std::string& password, const std::string& name,
                                    std::optional<uid_t> caller) {
    (void)caller;
    return AddAccount(ctx, email, password, name);
  }
  virtual base::Error Delete(const base::Context& ctx, const std::string& device) = 0;
  virtual base::Error ForgetAccount(const base::Context& ctx, const std::string& email) = 0;
  virtual base::Error HurrySignaling() = 0;
  virtual base::Error Rename(const base::Context& ctx, const std::string& device,
                             const std::string& name) = 0;
  virtual base::Error SetDiagRecord(const base::Context& ctx, bool on) = 0;
  virtual base::Error SetEngineOn(const base::Context& ctx, bool on) = 0;
  // Returns when the move has ended; an empty device turns the exit off.
  virtual base::Error SetExit(const base::Context& ctx, const std::string& device) = 0;
  virtual base::Error SetKillSwitch(const base::Context& ctx, bool on) = 0;
  virtual base::Error SetLanguage(const std::string& code) = 0;
  virtual base::Error SetOfferExit(const base::Context& ctx, bool on) = 0;
  virtual base::Error SetOfferFiles(const base::Context& ctx, bool on) = 0;
  virtual base::Error SetOfferRemoteDesktop(const base::Context& ctx, bool on) = 0;
  virtual base::Error SetOfferSessions(const base::Context& ctx, bool on) = 0;
  // As SetExit, but returns once the move has started.
  virtual base::Error StartExit(const base::Context& ctx, const std::string& device) = 0;
  // Starts building a tunnel and returns without waiting.
  virtual base::Error StartTunnel(const base::Context& ctx, const std::string& device) = 0;
  // Opens a tunnel and returns when it is open, or closes it.
  virtual base::Error Tunnel(const base::Context& ctx, const std::string& device, bool on) = 0;
  virtual base::Error UseAccount(const base::Context& ctx, const std::string& email) = 0;
  virtual base::Result<AddressReport> WhereWeGo(const base::Context& ctx) = 0;
};

// The organisation actions; their records are the control server's.
class OrgActions {
 public:
  virtual ~OrgActions() = default;
  virtual base::Error AnswerJoin(const base::Context& ctx, const std::string& request_id,
                                 bool approve) = 0;
  virtual base::Error ChangePassword(const base::Context& ctx, const std::string& current,
                                     const std::string& password, bool end_sessions) = 0;
  virtual base::Result<client::ConsoleToken> ConsoleToken(const base::Context& ctx) = 0;
  virtual base::Result<client::JoinLink> CreateJoinLink(const base::Context& ctx,
                                                        const std::string& name,
                                                        const std::string& role) = 0;
  virtual base::Result<std::vector<client::JoinLink>> JoinLinks(const base::Context& ctx) = 0;
  virtual base::Result<client::JoinTarget> JoinOrg(const base::Context& ctx,
                                                   const std::string& link) = 0;
  virtual base::Result<std::vector<client::JoinRequest>> JoinRequests(
      const base::Context& ctx) = 0;
  virtual base::Result<client::JoinTarget> PeekJoin(const base::Context& ctx,
                                                    const std::string& link) = 0;
  virtual base::Error RevokeJoinLink(const base::Context& ctx, const std::string& link_id) = 0;
  virtual base::Error SetMyTag(const base::Context& ctx, const std::string& tag) = 0;
  virtual base::Error SwitchOrg(const base::Context& ctx, const std::string& account_id) = 0;
  virtual base::Error UpdateOrg(const base::Context& ctx, const std::string& name,
                                const std::string& tag) = 0;
};

// One subscription to the change feed: a queue of wakes (at most one pending) and its end.
struct Subscription {
  std::shared_ptr<base::Chan<bool>> wakes;
  std::function<void()> cancel;
};

// Where each answer comes from. A route group is served only when its collaborator is set;
// snap and lang are required. Every function must be safe on several tasks at once.
struct Options {
  std::shared_ptr<Snapshotter> snap;
  std::function<std::string()> lang;
  std::function<std::string()> proxy;
  std::function<bool()> offering;
  std::function<bool()> offering_files;
  std::function<std::map<std::string, std::vector<std::string>>()> offer_users;
  std::function<std::optional<bool>()> offering_sessions;
  std::function<std::optional<std::string>()> local_user;
  std::function<ExitReport()> exit;
  std::function<bool()> engine_off;
  std::function<std::string()> share_home;
  std::function<bool()> diag_record;
  // The running build's version for the status; empty: not reported.
  std::string version;
  std::shared_ptr<Actions> actions;
  std::function<std::string()> ui_url;
  std::function<Subscription()> subscribe;
  std::function<void()> stop;
  // The caller is the process that sent the registration, as the socket reports it.
  std::function<base::Error(const sessreg::Registration&, const sessreg::Caller&)>
      register_session_server;
  // The password buffer is wiped once the call returns.
  std::function<base::Error(const base::Context& ctx, const std::string& email,
                            const std::string& password, const std::string& name)>
      login;
  // `caller` is the uid the socket reports for the requester (none when it cannot be told), to
  // which a sign-in held for a retry is bound.
  std::function<base::Result<GoogleStart>(const base::Context& ctx, const std::string& name,
                                          std::optional<uid_t> caller)>
      login_google;
  std::function<base::Result<std::shared_ptr<proxy::Stream>>(
      const base::Context& ctx, const std::string& device, const std::string& door)>
      open_door;
  std::shared_ptr<proxy::Lanes> lanes;
  std::shared_ptr<OrgActions> orgs;
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& flavor)>
      update;
};

// Stops the server and then the listener; gives the server's close error. Requests being
// answered get up to kStopGrace to finish (change feeds end at once); what is left is cut.
using StopFunc = std::function<base::Error()>;
inline constexpr base::Duration kStopGrace = std::chrono::seconds(1);

// Opens the socket at path (replacing a stale one) and serves the routes opts enables until
// the returned function runs. The socket file never exists with a mode wider than 0660.
base::Result<StopFunc> Serve(const std::string& path, Options opts);

// The socket at the path still accepts connections: another daemon serves it.
VANTREL_SENTINEL(ErrSocketLive, "another daemon is serving this control socket");
// How long a socket left at the path has to accept a connection to count as live.
inline constexpr base::Duration kLiveLimit = std::chrono::milliseconds(500);

// Clears what a crashed daemon left at path: a socket nobody accepts on (ErrSocketLive when
// something accepts within kLiveLimit) or an empty regular file. Never a directory, never a
// non-empty file, and a symbolic link is judged as itself, not followed.
base::Error removeStale(const std::string& path);

// --- Request bodies ------------------------------------------------------------------------------

// One key of a request record and where its value goes.
struct Field {
  std::string_view key;
  std::variant<std::string*, bool*> out;
};

// Reads one JSON object into the fields: white space, one document, white space. An empty body,
// anything but white space after the document (a second document would otherwise pass for the
// first alone), a key the record lacks, a value of the wrong kind or a broken document fail with
// the decoder's description. `type` names the record in those texts.
base::Error DecodeFields(std::string_view body, std::string_view type, std::span<const Field> fields);

// Reads the request's body and decodes it as DecodeFields does; on failure answers 400 "bad
// request: " and the fault, and returns false. A body longer than kBodyLimit is refused whole
// with 413 "request body too large": cut at the limit, its first document could pass for all of
// it. With `raw`, the body read is left there (so a caller holding secrets can wipe it).
bool decode(base::http::ResponseWriter& w, base::http::Request& r, std::string_view type,
            std::span<const Field> fields, std::string* raw = nullptr);

// Overwrites a buffer that held a secret, then empties it.
void Wipe(std::string& s);

// --- Answers --------------------------------------------------------------------------------------

void writeText(base::http::ResponseWriter& w, int status, std::string_view message);
void writeJSON(base::http::ResponseWriter& w, int status, std::string_view document);
// 204 without a body, or 500 with the error's text.
void report(base::http::ResponseWriter& w, const base::Error& err);

// The lane and door routes, registered by Serve when their collaborators are set.
void doorRoutes(base::http::ServeMux& mux, const std::shared_ptr<const Options>& o);
void laneRoutes(base::http::ServeMux& mux, const std::shared_ptr<const Options>& o);
// The 17 write routes, POST /session-server, the login routes, the organisation routes and
// POST /update.
void writeRoutes(base::http::ServeMux& mux, const std::shared_ptr<const Options>& o);
// The users whose door servers have registered since the socket was served.
class FrontEndUsers {
 public:
  void Add(uid_t uid);
  bool Has(uid_t uid) const;

 private:
  mutable std::mutex mu_;
  std::set<uid_t> uids_;  // guarded by mu_
};
// POST /session-server; the users whose registrations succeed go into `front` when given.
void sessionServerRoute(base::http::ServeMux& mux, const std::shared_ptr<const Options>& o,
                        const std::shared_ptr<FrontEndUsers>& front = nullptr);
void loginRoutes(base::http::ServeMux& mux, const std::shared_ptr<const Options>& o);
void orgRoutes(base::http::ServeMux& mux, const std::shared_ptr<const Options>& o);
void updateRoute(base::http::ServeMux& mux, const std::shared_ptr<const Options>& o);

}  // namespace vantrel::ipc
