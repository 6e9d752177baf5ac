// The loopback web API: what the app window's page talks to. A token-guarded HTTP API on
// 127.0.0.1 serving the status model, a server-sent event stream that pushes the model whenever
// the daemon changes, and the sign-in, log, diagnosis, device and settings routes. The daemon
// core fills it step by step (login hint, login functions, the status model, the write
// collaborators) as it learns what it has.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/sync.h"
#include "internal/daemon/diag/diag.h"
#include "internal/daemon/diag/probe.h"
#include "internal/daemon/screen/joiner.h"
#include "internal/daemon/screen/model.h"

namespace vantrel::localapi {

// --- Collaborators ------------------------------------------------------------------------------

// The control server's device operations, done on the account's behalf.
class Cloud {
 public:
  virtual ~Cloud() = default;
  virtual base::Error DeleteDevice(const base::Context& ctx, std::string_view device_id) = 0;
  virtual base::Error RenameDevice(const base::Context& ctx, std::string_view device_id,
                                   std::string_view name) = 0;
  virtual base::Error Tunnel(const base::Context& ctx, std::string_view device_id, bool on) = 0;
};

// The directory cache: reads the directory again on its next use.
class Invalidator {
 public:
  virtual ~Invalidator() = default;
  virtual void Invalidate() = 0;
};

struct LanguageChoice {
  std::string code;
  std::string name;
};

// The settings as the app window shows them.
struct SettingsState {
  std::string language;
  std::vector<LanguageChoice> languages;
  std::string exit_device;
  bool exit_on = false;
  bool exit_suspended = false;
  bool exit_lost = false;
  std::string exit_pending;  // left out when empty
  bool engine_on = false;
  bool offer_exit = false;
  bool offer_remote_desktop = false;
  bool offer_sessions = false;
  bool offer_files = false;
  bool kill_switch = false;
  bool diag_record = false;
  std::string proxy_address;  // left out when empty
  std::string log;            // left out when empty

  void WriteJSON(base::json::Writer& w) const;
};

class Settings {
 public:
  virtual ~Settings() = default;
  virtual base::Error SetDiagRecord(bool on) = 0;
  virtual base::Error SetEngineOn(const base::Context& ctx, bool on) = 0;
  // An empty name switches the exit off.
  virtual base::Error SetExitDevice(std::string_view device_name) = 0;
  virtual base::Error SetKillSwitch(bool on) = 0;
  virtual base::Error SetLanguage(std::string_view code) = 0;
  virtual base::Error SetOfferExit(const base::Context& ctx, bool on) = 0;
  virtual base::Error SetOfferFiles(const base::Context& ctx, bool on) = 0;
  virtual base::Error SetOfferRemoteDesktop(const base::Context& ctx, bool on) = 0;
  virtual base::Error SetOfferSessions(const base::Context& ctx, bool on) = 0;
  virtual SettingsState View() = 0;
};

// The addresses the control server sees for this machine, directly and through the exit.
// Failures travel inside the report.
struct AddressReport {
  std::string direct;
  std::string direct_error;
  std::string exit;
  std::string exit_error;
  std::string exit_device;
  bool exit_on = false;

  void WriteJSON(base::json::Writer& w) const;
};

class Addresses {
 public:
  virtual ~Addresses() = default;
  virtual AddressReport Check(const base::Context& ctx) = 0;
};

// The diagnostic recorder's reads.
class DiagSource {
 public:
  virtual ~DiagSource() = default;
  virtual bool On() = 0;
  virtual diag::Selection Records(std::string_view peer, int64_t since) = 0;
  virtual diag::Selection RecordsTail(std::string_view peer, int64_t since, int64_t most) = 0;
  virtual std::vector<diag::Point> Ring(std::string_view peer) = 0;
  virtual std::vector<std::string> RingPeers() = 0;
};

// The recorder itself as a DiagSource.
std::shared_ptr<DiagSource> RecorderSource(diag::Recorder recorder);

// Runs one speed test with a peer ("down" or "up").
class DiagProber {
 public:
  virtual ~DiagProber() = default;
  virtual base::Result<diag::ProbeResult> DiagProbe(const base::Context& ctx, std::string_view peer,
                                                    std::string_view dir) = 0;
};

// Signs in with an e-mail and password and registers this device under the name (the configured
// one when empty). The control server's errors come back as they are.
using LoginFunc = std::function<base::Error(const base::Context& ctx, std::string_view email,
                                            std::string_view password, std::string_view name)>;
// Starts a Google sign-in; the address to open in a browser.
using GoogleStartFunc =
    std::function<base::Result<std::string>(const base::Context& ctx, std::string_view name)>;

// --- Server -------------------------------------------------------------------------------------

// Bounds of each event stream's queues: state snapshots (the oldest dropped when full) and
// diagnosis samples (the newest dropped when full).
inline constexpr size_t kStateQueue = 4;
inline constexpr size_t kDiagQueue = 32;
// Event streams open at once; beyond, GET /v1/events answers 503 "too many event streams".
// Streams hold no thread: they are written without waiting, and the process's connection
// watcher tells when a slow reader has made room or a client has gone.
inline constexpr size_t kMaxEventStreams = 256;
// Connections one local user may hold at once (past them: 429), and the share of all of them
// kept for root and for the users that have shown the token: any local user can reach the port,
// and none may crowd the app window out.
inline constexpr size_t kMaxConnsPerUser = 128;
inline constexpr size_t kReservedConns = 512;
// How long the publish task lets a burst of changes settle before it sends one snapshot.
inline constexpr base::Duration kSettle = std::chrono::milliseconds(200);
// The most of the log file the log route sends: its tail.
inline constexpr int64_t kLogTail = 16 << 20;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // A server with a fresh access token. `lang` gives the daemon's current language (absent:
  // "en"). The settle time runs on `clock`, which must outlive the server.
  static base::Result<std::shared_ptr<Server>> New(base::Logger logger,
                                                   std::function<std::string()> lang,
                                                   base::Clock& clock = base::RealClock());
  ~Server();

  // Listens on 127.0.0.1:port (0: any free port) and serves until ctx ends. Gives the bound
  // address and a function that closes the server at once (open streams included).
  base::Result<std::pair<std::string, std::function<void()>>> Serve(const base::Context& ctx,
                                                                    int port);
  // "http://<address>/?token=<token>": how a local client learns where to go and with what.
  std::string URL() const;
  // The same with the token cut to its first characters, for log lines.
  std::string LogURL() const;
  // Wakes the publish task; never blocks. Changes between two passes collapse into one.
  void Changed();
  // The status model once the daemon is logged in.
  void Attach(std::shared_ptr<const screen::Joiner> joiner);
  // The logged-out picture.
  void LoginHint(bool registered, std::string suggested_name, std::optional<screen::Web> web,
                 screen::Device self);
  // The write collaborators, attached together; any may be null.
  void Writable(std::shared_ptr<Cloud> cloud, std::shared_ptr<Invalidator> directory,
                std::shared_ptr<Settings> settings, std::shared_ptr<Addresses> addresses);
  // The daemon's log file (the previous one is path + ".1"); called before Serve.
  void SetLogPath(std::string path);

  // Offers `login` to POST /v1/login and waits until one login through it succeeds (no error) or
  // ctx ends (its error). The function is withdrawn either way.
  base::Error AwaitLogin(const base::Context& ctx, LoginFunc login);
  // Offers `start` to POST /v1/login/google; the returned function withdraws it.
  std::function<void()> OfferGoogle(GoogleStartFunc start);
  void SetDiag(std::shared_ptr<DiagSource> source);
  void SetDiagProber(std::shared_ptr<DiagProber> prober);
  // Hands one sample to every diagnosis subscriber without waiting; a full queue misses it.
  void PushDiag(std::string_view peer, const diag::Point& point);

 private:
  friend struct ServerTestAccess;
  // One open event stream (in events.cc).
  struct EventStream;
  using StreamPtr = std::shared_ptr<EventStream>;

  Server(base::Logger logger, std::string token, std::function<std::string()> lang,
         base::Clock& clock);

  void Routes(base::http::ServeMux& mux);
  base::http::Handler Guard(base::http::Handler handler) const;
  bool HostOK(const base::http::Request& r) const;
  bool OriginOK(const base::http::Request& r) const;
  bool Authorised(const base::http::Request& r) const;
  // Whether a user has shown the token on a connection of theirs.
  bool HoldsToken(uint32_t uid) const;

  std::optional<screen::Model> Snapshot(const base::Context& ctx) const;
  base::Result<std::string> StateBlob(const screen::Model& m) const;
  // The publisher holds no thread: the first change not yet sent arms a settle timer, and when it
  // fires a pass sends the state to every stream. Passes never overlap: a change during one
  // arms the next once it is over. It ends with ctx, or for good with StopPublishing, which
  // disarms the timer and waits for a pass under way (it reads the daemon's screens, which may
  // not outlive the server's shutdown).
  void StartPublishing(const base::Context& ctx);
  void ArmPublishLocked();
  void PublishPass();
  void StopPublishing();
  // Adds a stream (held by its caller, who pumps it first); false once shut down or full, with
  // the answer's status and text.
  bool Subscribe(const StreamPtr& s, int* status, std::string* refusal);
  // Ends a stream: it leaves the set, its watch ends and its connection closes. Once only.
  void Unsubscribe(const StreamPtr& s);
  // Sends what the stream has queued, without waiting; its caller holds it (busy).
  void Pump(const StreamPtr& s);
  bool HasSubscribers() const;
  void Broadcast(const std::string& blob);
  // Queues one formatted event on every stream (the diagnosis ones only, for a sample) and sends
  // on those that were idle.
  void Enqueue(const std::shared_ptr<const std::string>& chunk, bool diag);
  void Shutdown();

  void HandleState(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleEvents(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleLogin(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGoogle(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleLog(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRings(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRecords(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleProbe(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRename(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDelete(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleTunnel(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetSettings(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePatchSettings(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleAddresses(base::http::ResponseWriter& w, base::http::Request& r);

  // A collaborator as attached now, read under the server lock.
  template <typename T>
  std::shared_ptr<T> Attached(const std::shared_ptr<T>& field) const {
    std::lock_guard lk(mu_);
    return field;
  }
  void WriteJSON(base::http::ResponseWriter& w, std::string_view body) const;
  void WriteCloudError(base::http::ResponseWriter& w, const base::Error& err) const;
  void DeviceWriteDone(bool invalidate);

  // Log lines never carry the token whole.
  std::string Scrub(std::string text) const;
  template <typename... A>
  void Log(std::string_view format, const A&... args) const {
    logger_.Errorf(format, Scrub(base::Sprintf("%v", args))...);
  }

  const base::Logger logger_;
  const std::string token_;
  const std::function<std::string()> lang_;
  base::Clock& clock_;
  enum class Publishing { kIdle, kArmed, kRunning, kRunningChanged };
  std::mutex publish_mu_;
  Publishing publishing_ = Publishing::kIdle;   // guarded by publish_mu_
  std::optional<base::Context> publish_ctx_;    // guarded by publish_mu_: once started
  std::shared_ptr<base::Timer> publish_timer_;  // guarded by publish_mu_: while armed
  bool publish_stopped_ = false;                // guarded by publish_mu_
  std::condition_variable publish_cv_;          // a pass's end, for StopPublishing

  mutable std::mutex mu_;  // the server lock: never held while a snapshot is built or a write runs
  std::string addr_;       // guarded by mu_
  std::string port_;       // guarded by mu_: addr_'s port
  std::string log_path_;   // guarded by mu_
  std::vector<StreamPtr> streams_;                // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
  std::shared_ptr<Cloud> cloud_;                  // guarded by mu_
  std::shared_ptr<Invalidator> directory_;        // guarded by mu_
  std::shared_ptr<Settings> settings_;            // guarded by mu_
  std::shared_ptr<Addresses> addresses_;          // guarded by mu_
  std::shared_ptr<DiagSource> rings_;             // guarded by mu_
  std::shared_ptr<DiagProber> prober_;            // guarded by mu_
  std::shared_ptr<const screen::Joiner> joiner_;  // guarded by mu_
  bool registered_ = false;                       // guarded by mu_
  std::string suggested_name_;                    // guarded by mu_
  screen::Device self_;                           // guarded by mu_
  std::optional<screen::Web> web_;                // guarded by mu_
  LoginFunc login_;                               // guarded by mu_
  std::shared_ptr<GoogleStartFunc> google_;       // guarded by mu_
  std::shared_ptr<base::Signal> done_;            // guarded by mu_

  // Lets one POST /v1/login run at a time; taken before mu_, never while holding it.
  std::mutex login_mu_;

  // The users that have shown the token (a leaf lock).
  mutable std::mutex holders_mu_;
  mutable std::set<uint32_t> holders_;  // guarded by holders_mu_

  std::shared_ptr<base::http::Server> http_;  // set once by Serve
};

}  // namespace vantrel::localapi
