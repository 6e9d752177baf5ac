// The daemon core: the one Daemon object of a daemon process, built by Wire in a fixed order from
// the environment, the state directory and the control server, run by Serve and undone by Close.
// Every daemon-side concern keeps its state in this object; the files of this package each hold
// one concern (start-up wiring, the event fan-out, sign-in at start, the change feed, the debug
// endpoint, the serve loop, and so on).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/hook.h"
#include "base/logger.h"
#include "base/periodic.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "internal/config/config.h"
#include "internal/daemon/app/accounts.h"
#include "internal/daemon/app/exit_guard.h"
#include "internal/daemon/app/net_attach.h"
#include "internal/daemon/app/offer.h"
#include "internal/daemon/app/session.h"
#include "internal/daemon/app/signin.h"
#include "internal/daemon/app/update.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/connect/connect.h"
#include "internal/daemon/diag/diag.h"
#include "internal/daemon/diag/probe.h"
#include "internal/daemon/directory/directory.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/daemon/identity/identity.h"
#include "internal/daemon/l3/ask.h"
#include "internal/daemon/l3/dns.h"
#include "internal/daemon/l3/udp_flows.h"
#include "internal/daemon/ipc/server.h"
#include "internal/daemon/localapi/localapi.h"
#include "internal/daemon/peerstate/peerstate.h"
#include "internal/daemon/proxy/lanes.h"
#include "internal/daemon/proxy/local_proxy.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/uses.h"
#include "internal/daemon/registry/registry.h"
#include "internal/daemon/screen/joiner.h"
#include "internal/daemon/self/self.h"
#include "internal/daemon/sessreg/sessreg.h"
#include "internal/daemon/settings/settings.h"
#include "internal/daemon/state/state.h"
#include "internal/daemon/view/view.h"

namespace vantrel::signaling {
class Session;
}

namespace vantrel::l3 {
class Escapes;
}  // namespace vantrel::l3

namespace vantrel::autoconn {
class Connector;
}  // namespace vantrel::autoconn

namespace vantrel::proxy {
class UDPCarrier;
}  // namespace vantrel::proxy

namespace vantrel::app {

class peerTracker;
class diagExchanger;

template <typename Sig>
using hook = base::Hook<Sig>;

// The control server rejected the stored token while the daemon ran: the process ends with
// exit status 78.
VANTREL_SENTINEL(ErrLoginRequired, "login required");

// How the executable front starts the daemon.
struct Options {
  std::string ConfigDir;       // --config; empty: the machine's directories
  std::function<bool()> Room;  // the registry's room check; unset: always room
  std::string DeviceType;      // empty: config::kDeviceType
  std::string Name;            // --name, the host name by default
  bool LocalAPI = false;       // serve the loopback web API
  int LocalAPIPort = 0;        // 0: any free port
  std::function<void()> Stop;  // asks the process to stop; unset: no stop route
  std::function<void(const std::string& ui_url)> OnLoginNeeded;
  std::optional<proxy::ProxySpec> Proxy;
  std::string Tun;              // empty: no TUN
  std::string LogPath;          // the daemon's log file, served by the loopback web API
  std::string FakeFingerprint;  // verification runs only
  bool NoPrivateCandidates = false;
  bool ForceRelay = false;
};

// --- Helpers of the start-up steps ---------------------------------------------------------------

// The kind to register: the chosen one, or this platform's.
std::string deviceKind(std::string_view chosen);
// "EXIT", "RD", "SESS", "FILES", each only when its offer is on, in that order.
std::vector<std::string> capabilities(bool exit, bool rd, bool sessions, bool files);
// capabilities followed by "NARROW" and "WHY", which every device of this build understands.
std::vector<std::string> advertised(bool exit, bool rd, bool sessions, bool files);

// The door-server registration function over a door-server table: registers, and logs the
// outcome.
using Announce = std::function<base::Error(const sessreg::Registration&, const sessreg::Caller&)>;
Announce announceInto(std::shared_ptr<sessreg::Table> table, base::Logger log);

// The exit the daemon starts with, from the settings and the --proxy option.
struct StartingExit {
  std::string device;
  int proxy_port = 0;
  bool on = false;
  bool suspended = false;
};
StartingExit startingExit(const settings::Settings& s,
                          const std::optional<proxy::ProxySpec>& proxy_option);

// The name to register under: the first non-empty of the name given with a sign-in, the stored
// name and the configured name.
std::string registrationName(std::string_view given, std::string_view stored,
                             std::string_view configured);

// The log's note about the device name chosen at sign-in; none when no name is stored or the
// directory did not answer.
std::optional<std::string> storedNameReport(std::string_view stored_name, bool registered,
                                            bool directory_answered);

// Finds this device in the account's directory by fingerprint, setting its capabilities (when
// they differ word for word, order included) and version (when different) again, or registers
// it. Gives the device id and whether it was registered now. Only the listing and the
// registration can fail; the two updates are logged.
base::Result<Registered> ensureRegistered(const base::Context& ctx, client::Client& api,
                                          std::string_view fingerprint, std::string_view type,
                                          std::string_view name,
                                          const std::vector<std::string>& caps,
                                          std::string_view version, const base::Logger& log);

// --- The live language ---------------------------------------------------------------------------

class LiveLang {
 public:
  // The chosen code as stored (possibly empty), resolved against the catalogue.
  explicit LiveLang(std::string chosen);
  // The catalogue language in use ("en" at worst).
  i18n::Lang Get() const;
  // The code as chosen, possibly empty.
  std::string Chosen() const;
  // Resolves the code (outside the lock), then takes it; gives the language now in use.
  i18n::Lang Set(std::string chosen);

 private:
  mutable std::shared_mutex mu_;  // guards lang_ and chosen_; a leaf
  i18n::Lang lang_;
  std::string chosen_;
};

// --- The change feed -----------------------------------------------------------------------------

// The control socket's change-feed subscribers: one wake queue each, holding at most one wake,
// so any burst of changes reaches a subscriber as one wake.
class Watchers : public std::enable_shared_from_this<Watchers> {
 public:
  // A new subscriber's queue and its cancel, which removes it (once) without closing the queue.
  ipc::Subscription Subscribe();
  // Wakes every subscriber without waiting; a pending wake absorbs this one.
  void Fire();
  size_t Len() const;

 private:
  mutable std::mutex mu_;  // guards next_ and feeds_; a leaf, held only to change or walk
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<base::Chan<bool>>> feeds_;
};

// Gives the process's free memory back to the system on every tick of `interval` at which
// `idle` says yes, until ctx ends or the returned ticks are stopped or dropped. The ticks run on
// the clock's timer pool, with no thread of their own between them. `release` does the giving
// (the real one when unset).
std::shared_ptr<base::Periodic> collectWhenIdle(const base::Context& ctx,
                                                std::function<bool()> idle,
                                                base::Duration interval, base::Clock& clock,
                                                std::function<void()> release = {});

// The debug endpoint, opened when `value` (VANTREL_PPROF) names a literal loopback address with
// a port. Refusals and failures are one "! " line each. Gives the endpoint's stop, or none.
using FlowCount = std::function<std::pair<int64_t, uint64_t>()>;
std::function<void()> startPprof(const base::Logger& log, FlowCount flows, std::string_view value);

// --- Timed steps ---------------------------------------------------------------------------------

// The record of a timed sequence: each finished step's name, count and duration, read as
// "40ms (exit 31ms · resolver 9ms)".
class Steps {
 public:
  struct Slowest {
    base::Duration took{};
    std::string what;
  };
  explicit Steps(base::Clock& clock = base::RealClock());
  // Starts the record again from now.
  void Restart();
  void add(std::string_view name, int count, base::Time since);
  void addSlowest(std::string_view name, int count, base::Time since, const Slowest& slowest);
  std::string String() const;
  base::Time Now() const { return clock_->Now(); }

 private:
  base::Clock* clock_;
  base::Time start_;
  std::vector<std::string> parts_;
};

// --- The daemon ----------------------------------------------------------------------------------

struct exitRoutes;

// Why the exit is switched.
enum exitCause : int { exitByPerson = 0, exitByGuard = 1, exitByResume = 2, exitByStart = 3 };
// The words `exit.switched_off` gives the cause; any other value takes those of exitByPerson.
std::string said(exitCause c);

class Daemon : public std::enable_shared_from_this<Daemon>, public ipc::OrgActions {
 public:
  struct Key {
   private:
    friend base::Result<std::shared_ptr<Daemon>> Wire(const base::Context&, base::Logger, Options);
    friend struct DaemonTestAccess;
    friend struct OfferTestAccess;
    friend struct ExitTestAccess;
    friend struct ServeTestAccess;
    friend struct AdmitTestAccess;
    friend struct DoorsTestAccess;
    friend struct ActionsTestAccess;
    friend struct AccountsTestAccess;
    friend struct ExitSwitchTestAccess;
    friend struct TunTestAccess;
    friend struct UpdateTestAccess;
    Key() = default;
  };
  explicit Daemon(Key) {}
  ~Daemon();

  // Set by Wire before the daemon is shared, read only afterwards.
  std::string Dir;
  settings::Settings Settings;
  std::shared_ptr<client::Client> API;
  std::shared_ptr<registry::Registry> Conns;
  std::shared_ptr<directory::Cache> Directory;
  std::shared_ptr<screen::Joiner> Model;
  event::Emit Events;
  std::shared_ptr<signaling::Session> Session;
  connect::Options Connect;
  std::shared_ptr<localapi::Server> LocalUI;  // null when the web API is off
  std::optional<proxy::ProxySpec> Proxy;
  std::string Tun;
  std::vector<std::string> Cloud;  // the control server's address, then the STUN address
  std::string LogPath;
  diag::Recorder Diag;

  // Runs until ctx ends (no error) or an error arrives on the fatal queue (that error), then
  // releases what the daemon changed in the system in timed steps and reports them.
  base::Error Serve(const base::Context& ctx);
  // Starts the signaling session when the daemon is driven without Serve.
  void Start();
  // Runs the closers, last added first: the signaling session, the control socket, the
  // tunnels, the loopback web API. Once.
  void Close();
  // "http://<address>/?token=<token>" of the loopback web API; empty when it is off.
  std::string UIURL() const;
  // Answers incoming calls until ctx ends; then no error.
  base::Error AcceptCalls(const base::Context& ctx);
  // Opens the tunnel to a device (empty: the account's only other device) through the registry.
  base::Result<std::shared_ptr<registry::Conn>> Dial(const base::Context& ctx,
                                                     const std::string& peer_id);
  // Hands a route walk's outcome to the connector once it exists.
  void routeWalked(const std::string& peer_id, registry::Outcome outcome);

  // Every change to what the screens show ends here: wakes the web API and the change feed.
  void Changed();
  ipc::Subscription Subscribe();

  // Offers an error that must end Serve; only the first one pending counts.
  void Fatal(base::Error err);

  // The release on offer, or none; the status model's `update`.
  std::shared_ptr<const screen::Update> Update() const;
  // Starts installing the offered release (update.cc): the file for `flavor` (empty: the
  // installed one) is picked and the offer set to "downloading" in one hold of the offer's lock,
  // then the run goes on by itself. Gives the version being installed, or ErrNoUpdate,
  // ErrUpdateRunning, ErrUpdateNotHere or the lack of a file for this machine.
  base::Result<std::string> StartUpdate(const base::Context& ctx, const std::string& flavor);

  const base::Logger& logger() const { return logger_; }
  std::string DeviceID() const { return who_->DeviceID(); }
  const std::string& SocketPath() const { return door_socket_; }

  // The exit (exit_state.cc, exit_carry.cc): a person's switch, the device setting, the kill
  // switch, and the chosen exit device's name.
  base::Error SetExitVia(const std::string& device);
  base::Error SetExitDeviceSetting(const std::string& device);
  base::Error SetKillSwitch(bool on);
  std::string ExitDevice() const;
  void SetExitDevice(const std::string& device);
  // The loopback proxy (proxy_bind.cc): its bound address ("" until bound), and whether the
  // registry holds an open tunnel to the exit device.
  std::string ProxyAddress() const;
  bool ExitCarrying(const base::Context& ctx);

  // Doors and door streams (door_dial.cc). Whether a door is offered now; a paced stream to a
  // door of another device; the sessions offer, none when the session server is not installed.
  bool offersDoor(std::string_view door) const;
  base::Result<std::shared_ptr<proxy::Stream>> openDoorStream(const base::Context& ctx,
                                                              const std::string& device_id,
                                                              const std::string& door);
  std::optional<bool> sessionsOffer() const;

  // Diagnostics (diag_exchange.cc): the recording switch, the name the records give a device,
  // and the one speed test at a time.
  base::Error SetDiagRecord(bool on);
  std::string diagPeerName(const std::string& device_id);
  base::Result<diag::ProbeResult> DiagProbe(const base::Context& ctx, const std::string& peer_id,
                                            const std::string& direction);

  // Settings, offers, the engine switch and the language (settings_surface.cc). Each setter
  // writes its setting first and changes nothing when that fails; none holds a lock while it
  // writes the file, talks to the control server or applies routes.
  bool OfferExit() const;
  bool OfferRemoteDesktop() const;
  bool OfferSessions() const;
  bool OfferFiles() const;
  base::Error SetOfferExit(const base::Context& ctx, bool on);
  base::Error SetOfferRemoteDesktop(const base::Context& ctx, bool on);
  base::Error SetOfferSessions(const base::Context& ctx, bool on);
  base::Error SetOfferFiles(const base::Context& ctx, bool on);
  base::Error SetEngineOn(const base::Context& ctx, bool on);
  base::Error SetLanguage(const std::string& code);
  // The text of a catalogue key in the live language, else English, else the key.
  std::string Text(std::string_view key) const;
  // Starts the update progress window for the step file on the console user's desktop and
  // waits up to 5 s for it to be on its way (update_window.cc).
  void showUpdateWindow(const std::string& steps_path);
  // The exit as the control socket's status reports it, read at once.
  ipc::ExitReport exitChoice() const;
  // The settings as the loopback web API shows them.
  localapi::SettingsState View() const;
  bool engineIsOn() const;
  bool engineIsOff() const;

  // The exit switch as the actions reach it: asks for the exit to move to `device` (empty: off)
  // on behalf of `who`; the queue carries exactly one outcome (exit_switch.cc). The move waits
  // for a tunnel to the device; a test may stand `exit_switch_` in for the whole switch.
  using ExitSwitch = std::function<std::shared_ptr<base::Chan<base::Error>>(
      const base::Context& ctx, const std::string& device, const std::string& who)>;
  std::shared_ptr<base::Chan<base::Error>> switchExit(const base::Context& ctx,
                                                      const std::string& device,
                                                      const std::string& who);
  // The address report of the control socket; failures travel inside it.
  ipc::AddressReport whereWeGo(const base::Context& ctx);
  // Opens the tunnel to a device: the connector's opening once Serve set it, else the registry.
  base::Error ConnectPeer(const base::Context& ctx, const std::string& peer_id);
  // Names asked where the exit is (exit_ask.cc): the addresses of `name` from the exit device's
  // "resolve" door, l3::ErrExitCannotAsk while no exit captures; and this device's own "resolve"
  // door, answered from the host's IPv4 lookup (or `lookup`) while it offers itself as an exit.
  base::Result<l3::Addrs> askExit(const base::Context& ctx, const std::string& name);
  base::Result<std::shared_ptr<base::net::Conn>> serveResolve();
  base::Result<std::shared_ptr<base::net::Conn>> serveResolveWith(l3::LookupFunc lookup);

  // The account operations the actions reach; the accounts' code fills them. An unset one
  // answers that accounts are not available in this build.
  struct AccountOps {
    // `caller` is the control-socket peer's uid, to which a held login is bound.
    std::function<base::Error(const base::Context&, const std::string& email,
                              const std::string& password, const std::string& name,
                              std::optional<uid_t> caller)>
        add;
    std::function<base::Result<ipc::GoogleStart>(const base::Context&, const std::string& name,
                                                 std::optional<uid_t> caller)>
        add_google;
    std::function<base::Error(const base::Context&, const std::string& email)> forget, use;
  };

 private:
  std::vector<std::string> offers() const;
  base::Error announceOffers(const base::Context& ctx);
  void setEngineOn(bool on);
  void engineUp(const base::Context& ctx);
  void engineDown(const base::Context& ctx);
  // The control socket's actions and the web API's write surfaces (actions.cc).
  std::shared_ptr<ipc::Actions> actionsSurface();
  std::shared_ptr<localapi::Cloud> pageWritesSurface();
  std::shared_ptr<localapi::Settings> settingsSurfaceFor();
  ExitSwitch exit_switch_;     // set before Serve; read only afterwards
  AccountOps account_ops_;     // set before the control socket serves; read only afterwards

 public:
  // Accounts (accounts.cc). A second account by password or through Google in the browser,
  // kept beside the one in use; `caller` is the control-socket peer's uid (none in process), to
  // which a login held after a refused device name is bound.
  base::Error AddAccount(const base::Context& ctx, const std::string& email,
                         const std::string& password, const std::string& name,
                         std::optional<uid_t> caller = std::nullopt);
  base::Result<ipc::GoogleStart> AddAccountGoogle(const base::Context& ctx,
                                                  const std::string& name,
                                                  std::optional<uid_t> caller = std::nullopt);
  // Makes a saved account the one in use without stopping the daemon.
  base::Error SwitchAccount(const base::Context& ctx, const std::string& email);
  // Takes this machine out of a saved account's directory, then forgets the account here.
  base::Error ForgetAccount(const base::Context& ctx, const std::string& email);
  std::vector<screen::Account> SavedAccounts() const;
  // Whether the screens show the control server reachable: `connected` says so, or an account
  // switch's settle window is still open.
  bool cloudReachable(const std::function<bool()>& connected) const;
  std::optional<screen::GoogleEnd> googleEnd() const { return accounts_->googleEnd(); }

  // Organisations (orgs.cc): the last list for the screens, its refresh, and the operations of
  // the control socket, passed through to the control server.
  std::optional<screen::Orgs> Orgs() const;
  void RefreshOrgs(const base::Context& ctx);
  base::Error AnswerJoin(const base::Context& ctx, const std::string& request_id,
                         bool approve) override;
  base::Error ChangePassword(const base::Context& ctx, const std::string& current,
                             const std::string& password, bool end_sessions) override;
  base::Result<client::ConsoleToken> ConsoleToken(const base::Context& ctx) override;
  base::Result<client::JoinLink> CreateJoinLink(const base::Context& ctx, const std::string& name,
                                                const std::string& role) override;
  base::Result<std::vector<client::JoinLink>> JoinLinks(const base::Context& ctx) override;
  base::Result<client::JoinTarget> JoinOrg(const base::Context& ctx,
                                           const std::string& link) override;
  base::Result<std::vector<client::JoinRequest>> JoinRequests(const base::Context& ctx) override;
  base::Result<client::JoinTarget> PeekJoin(const base::Context& ctx,
                                            const std::string& link) override;
  base::Error RevokeJoinLink(const base::Context& ctx, const std::string& link_id) override;
  base::Error SetMyTag(const base::Context& ctx, const std::string& tag) override;
  base::Error SwitchOrg(const base::Context& ctx, const std::string& account_id) override;
  base::Error UpdateOrg(const base::Context& ctx, const std::string& name,
                        const std::string& tag) override;
  // The signaling session's 4003 callback: when `token` is still the one in use, takes the seat
  // where the control server now has this device.
  base::Error followDevice(const base::Context& ctx, const std::string& token);

 private:
  friend base::Result<std::shared_ptr<Daemon>> Wire(const base::Context&, base::Logger, Options);
  friend struct DaemonTestAccess;
  friend struct OfferTestAccess;
  friend struct ExitTestAccess;
  friend struct ServeTestAccess;
  friend struct AdmitTestAccess;
  friend struct DoorsTestAccess;
  friend struct ActionsTestAccess;
  friend class actionSurface;
  friend class settingsSurface;
  friend struct AccountsTestAccess;
  friend struct ExitSwitchTestAccess;
  friend struct UpdateTestAccess;
  struct Closer {
    std::string name;
    std::function<void()> run;
  };

  // --- Steps filled by the concerns still to come; each body says who fills it ------------------
  // The last update attempt's line for the log, and the record that decides what to reopen.
  void reportUpdateAttempt();
  void reopenAfterUpdate();
  // Name-resolution rules a stopped daemon left behind, and the daemon's own lookups. While a
  // backstop of an earlier run stands its rule stays (`names_left_`), until the backstop is
  // owned or lifted (`lifted`).
  void takeBackStaleRules(bool lifted = false);
  bool names_left_ = false;  // set at start, before any task runs
  base::Error pinOwnLookups();
  // The door servers this daemon starts itself.
  void startDoorServers();
  // The stream layer's doors of this device, its offer lookup, admission and refusal reasons.
  std::shared_ptr<proxy::Doors> remoteDoors();
  std::shared_ptr<proxy::Doors> doorsOfThisDevice();
  std::string offerOf(const proxy::Ask& ask);
  proxy::Admission admits(const base::Context& ctx, const std::string& peer_id,
                          const proxy::Ask& ask);
  bool knowsWhy(const std::string& peer_id);
  // Admission (admission.cc): the inbound streams checked again after a directory refresh, and
  // who uses which offer, by device name.
  void recheckInbound();
  std::map<std::string, std::vector<std::string>> offerUsers();
  // The loopback proxy (proxy_bind.cc): bound once with the stream opener (serveProxy, below,
  // also keeps the bind for a later exit-device change), a device by name in the router's
  // form, this device's own file page, and the target dialler that peers' streams use.
  // False when the engine is off and nothing was tried.
  bool bindProxy(const base::Context& ctx, proxy::Opener open);
  base::Result<proxy::PeerName> peerName(const base::Context& ctx, const std::string& name);
  base::Result<std::shared_ptr<base::net::Conn>> dialOwnFilePage(const base::Context& ctx,
                                                                 std::string_view address);
  // The file server's pages, only while the files offer is on: the registered server, checked,
  // told that the connection may see the pages only.
  base::Result<std::shared_ptr<base::net::Conn>> dialFilePage(const base::Context& ctx);
  proxy::DialFunc dialTarget();
  // The escapes for the tunnels' own paths and the exit route table; their releases at stop.
  void buildExitRouting();
  // What an earlier run left in the routing tables, owned or taken out (after the settings).
  void ownLeftRouting();
  // At stop: everything taken out when a person asked for the stop; under the kill switch
  // otherwise, the backstop left standing for the next run.
  void releaseExitRouting(bool asked = false);
  void forgetResolver();

  // --- The exit's state and routing (exit_state.cc) ---------------------------------------------
  std::shared_ptr<exitRoutes> newExitRoutes();
  base::Error setExitVia(const std::string& device, exitCause cause);
  bool exitInEffect() const;
  std::string exitInUse() const;
  bool exitAlreadyAt(const std::string& device) const;
  void setExitOn(bool on);
  void setExitOnAndClearSuspension();
  base::Error markSuspended(bool suspended);
  bool exitSuspendedNow() const;
  void endCarried();
  void endCarriedIfMoved(const std::string& was, const std::string& device);
  // The device's ID in the directory, matched without regard to case; empty when unknown.
  std::string exitIDNow(const std::string& device);
  // The one device of that name, letter case aside; none when the directory has no such device.
  base::Result<std::optional<client::Device>> peerNamed(const base::Context& ctx,
                                                        const std::string& name);
  base::Error applyExitRouting(const base::Context& ctx, bool on);
  base::Error layExitRouting(const base::Context& ctx, bool on);
  void settleAfterCapture();
  // For the TUN attach when the stack dies: under the kill switch, with the exit in effect, the
  // capture goes with its TUN while the backstop holds, and the exit is held lost.
  void blockExitRouting(base::Error reason = {});
  // The kill switch holds the exit: it is in effect, the kill switch is on and routes are laid
  // on a TUN.
  bool killSwitchHolds() const;
  void escapePeer(const base::net::IP& addr);
  void standDown(base::Error cause);

  // --- The carry guard, opening the exit and the kill switch (exit_carry.cc) ---------------------
  void watchExitCarry(const proxy::Route& route, base::Error err);
  bool exitIsCarrying(const base::Context& ctx);
  void openExitThenCapture(bool byPerson);
  void exitNotMade(const std::string& device, base::Error err, bool byPerson);
  base::Error captureAtStart(const base::Context& ctx);
  bool killSwitchOn() const;
  bool setExitLost(bool lost);
  void holdExit(const std::string& device, base::Error err);
  void exitCarriedAgain();
  // The serve loop's wiring before it waits.
  void wireServe(const base::Context& ctx);

  // --- The serve loop's connector and its hooks (serve_connector.cc) -----------------------------
  using UDPOpener = std::function<base::Result<std::shared_ptr<proxy::UDPCarrier>>(
      const base::Context&, const std::string&)>;
  // Fills the connector's function fields, then the status model's, the exit questions and the
  // registry's and signaling session's hooks.
  void wireConnector(const base::Context& ctx, const std::shared_ptr<autoconn::Connector>& c);
  // The signaling session's OnConnect: the reconnect sequence.
  void onReconnect(const base::Context& ctx, const std::shared_ptr<autoconn::Connector>& c);
  // With no move armed: `repair_dead` applied, "route.dead_repaired" when it asked any.
  void repairDeadOnReconnect(const std::function<int()>& repair_dead);
  // The armed move's repair: every path asked once, after the exit routing settled.
  void repairEveryPath();
  // The exit routing's and network attach's steps of the serve loop; empty until they land.
  void wireExitTriggers(const base::Context& ctx);
  void watchNetwork(const base::Context& ctx);
  void startNetRepair(const base::Context& ctx, const std::shared_ptr<autoconn::Connector>& c);
  void serveTun(const base::Context& ctx, proxy::Opener open, UDPOpener open_udp);
  void resumeExit(const base::Context& ctx);
  // --- Resume, switch and follow (exit_resume.cc, exit_switch.cc, exit_ask.cc) ------------------
  std::pair<std::string, bool> exitWanted() const;
  bool startResuming();
  void doneResuming();
  base::Error dialExitPeer(const base::Context& ctx, const std::string& peer_id);
  void giveUpExit(const std::string& device);
  // switch_mu_ held: raises the switch number and hands back the dial to cancel, if any.
  base::CancelFunc endSwitchLocked();
  base::Error finishSwitch(uint64_t seq, const std::string& device, base::Error dialed);
  void setSwitchRow(const std::string& pending, const std::string& failed);
  base::Error dialExitDevice(const base::Context& ctx, const std::string& device);
  void followExitRename();
  std::string orgTag() const;
  bool captureLaid();
  // The exit routes' watch and tidy tasks, started once per daemon.
  void exitWatch(const base::Context& ctx);
  std::once_flag exit_watch_once_;
  void refreshOrgs(const base::Context& ctx);
  std::shared_ptr<localapi::Addresses> addressSurface();
  // Binds the local proxy over `open` (unless the engine is off: then the engine's start binds
  // it) and leaves its serving to a task; returns at once, false when the engine was off.
  bool serveProxy(const base::Context& ctx, proxy::Opener open);
  // Starts the answering of calls (once), and with startCarrying also binds the local proxy
  // when it is not bound yet: what the engine's start brings up.
  void startAnswering(const base::Context& ctx);
  void startCarrying(const base::Context& ctx);
  hook<void()> start_carrying_;  // set by Serve
  std::once_flag answering_;

  // --- The TUN attach (tun_attach.cc) -------------------------------------------------------------
  friend struct TunTestAccess;
  base::Result<std::shared_ptr<tun::Device>> makeTun(const base::Context& ctx);
  std::string registerResolver(const base::Context& ctx);
  bool runStackOn(const base::Context& ctx, const std::shared_ptr<tun::Device>& dev,
                  const std::string& name, const std::string& suffix, proxy::Opener open,
                  UDPOpener open_udp, std::function<void(base::Duration)> revive);
  void watchStack(const base::Context& ctx, const base::Signal* dead, std::function<void()> close,
                  std::function<void()> on_death);
  void reviveTun(base::Duration lived, const std::function<void()>& rebuild);
  void abandonExitRouting(const base::Context& ctx, base::Error reason);
  void reportTunWait(const tun::Retry& retry);
  proxy::Router deviceRouter();
  base::Result<std::shared_ptr<proxy::Stream>> tunOpener(const base::Context& ctx,
                                                         const proxy::Target& target,
                                                         const proxy::Opener& open);
  base::Result<l3::UDPOpened> tunUDPOpener(const base::Context& ctx, const proxy::Target& target,
                                           const UDPOpener& open_udp);
  l3::Carried carriedBy(const base::Context& ctx, const std::string& name);
  l3::Carried carriedByProbed(const base::Context& ctx, const std::string& name);
  std::shared_ptr<tunPlumbing> tun_plumbing_ = tunPlumbing::Real();
  std::shared_ptr<tunKick> tun_kick_ = std::make_shared<tunKick>();

  // --- Network change and repair (net_change.cc) --------------------------------------------------
  friend struct NetTestAccess;
 public:
  // A route or interface of the host changed: every subscriber woken, a waiting TUN kicked.
  void NetworkChanged();
  // The machine is about to sleep: rewired at once.
  void MachineSuspending();

 private:
  void watchSuspend(const base::Context& ctx);
  void watchResume(const base::Context& ctx);
  void watchStandby(const base::Context& ctx);
  std::pair<std::string, base::Error> networkNow();
  std::string wayOutTerm();
  std::string wayOutTermOf(const std::optional<base::net::IP>& addr, bool diverted, bool ok);
  int rewireAfterMove();
  bool hurrySignalingIfDown();
  std::shared_ptr<netChange> net_ = std::make_shared<netChange>();
  // The host's watchers; tests stand in their own.
  std::function<base::Result<std::shared_ptr<base::Chan<outside::Notice>>>(const base::Context&)>
      network_window_ = outside::WatchRoutes, suspend_window_ = outside::WatchSuspend;
  std::function<base::Result<std::shared_ptr<base::Chan<std::string>>>(const base::Context&)>
      resume_window_ = outside::WatchResume;
  std::function<base::Result<std::shared_ptr<base::Chan<outside::Standby>>>(const base::Context&)>
      standby_window_ = outside::WatchStandby;
  // This machine's way out to the STUN server: its address, diverted, ok.
  std::function<std::tuple<std::optional<base::net::IP>, bool, bool>()> way_out_;

  // --- The DNS carry probe and own lookups (dns_probe.cc, own_lookups.cc) -------------------------
  base::Result<l3::Addrs> resolveDeclined(const base::Context& ctx, const std::string& name);
  std::vector<std::string> interfacesInUse();
  std::vector<std::string> wayOutInterfaceLocked();
  std::shared_ptr<dnsProbe> dnsprobe_ = std::make_shared<dnsProbe>();
  activeIfaces active_ifaces_;
  // The interface that carries the way out, unless an excluded one; tests stand in their own.
  std::function<std::optional<std::string>()> way_out_interface_;
  // The daemon's own lookups: the pinned outside resolver once pinOwnLookups pinned them, else
  // the process's resolver.
  l3::LookupFunc own_lookup_;
  // Tests stand in their own way out and outside resolver for pinOwnLookups.
  std::function<base::Result<std::string>(const std::string&)> pin_way_;
  std::function<std::shared_ptr<outside::StubResolver>(const std::string&)> pin_resolver_;
  base::Result<std::shared_ptr<base::http::Client>> throughTheExit();

 public:
  // The where-we-go report: the public address the control server sees, directly and through
  // the exit by way of the local proxy. Never fails: failures are text in the report.
  localapi::AddressReport CheckAddresses(const base::Context& ctx);

 private:

  // --- Tunnel timing, claims and route repair (tunnel_timing.cc) ----------------------------------
 public:
  // Runs `dial`, timed, and reports "tunnel.opened" (with the health line) or
  // "tunnel.open_failed"; gives the dial's error unchanged.
  base::Error timeTunnel(const base::Context& ctx, const std::string& peer_id,
                         const std::function<base::Error(const base::Context&)>& dial);
  // Closes the tunnel to the peer, timed, reports "tunnel.closed" and wakes the watchers.
  void DisconnectPeer(const std::string& peer_id);

 private:
  // The health line of the peer's tunnel; empty without one or without a sample.
  std::string tunnelHealth(const std::string& peer_id);
  // Ties the registry's tunnel notices and the session's claims together, once.
  void wireTunnelClaims(const base::Context& ctx, const std::shared_ptr<autoconn::Connector>& c);
  // The registry's unanswered-request hook: repairs the route and says what became of it.
  base::Error unanswered(const base::Context& ctx, const std::shared_ptr<autoconn::Connector>& c,
                         const std::string& peer_id);
  std::pair<registry::Outcome, base::Error> repairRouteNow(const base::Context& ctx,
                                                           const std::string& peer_id);
  std::pair<registry::Outcome, base::Error> repairRouteForRequest(const base::Context& ctx,
                                                                  const std::string& peer_id);
  // The peer connections' route and path notices, handed on without waiting.
  void routeDied(const std::string& peer_id);
  void routeAlive(const std::string& peer_id);
  void pathSettled();
  // The account's directory printed at start.
  void printDirectory(const base::Context& ctx);
  // The signaling session with its callbacks.
  void makeSession(const base::Context& ctx);
  // Everything a tunnel attempt needs.
  void fillConnectOptions(const config::DaemonEnv& env, const Options& opts);

  // --- The update offer --------------------------------------------------------------------------
  // The signaling session's callback for "release" payloads: takeRelease with this build's
  // version and the built-in key.
  void onRelease(std::string_view payload);
  // Judges a notice (outside every lock), replaces the offer and its manifest, logs the
  // judgement and signals a change when the offer changed.
  void takeRelease(std::string_view payload, std::string_view running,
                   const VerifyRelease& verify);
  updateState update_;
  // The update run (update.cc): download and check, the attempt record, the installer; every
  // failure ends in "failed" with its text. Holds no lock but inside setUpdateState.
  void runUpdate(const base::Context& ctx, const std::string& base_url,
                 std::shared_ptr<base::http::Transport> transport, const release::File& file,
                 const std::string& version, const std::string& reopen, const installFunc& install);
  // Publishes a copy of the offer with the state and reason, if the offer is still `version`.
  void setUpdateState(const std::string& version, const std::string& state,
                      const std::string& reason);
  // The same under update_.mu, held by the caller; whether it published.
  bool restateLocked(const std::string& version, const std::string& state,
                     const std::string& reason);
  base::TaskHandle update_run_;            // the last run started; guarded by update_.mu
  bool update_running_ = false;            // a run is under way; guarded by update_.mu
  std::optional<attempt> last_attempt_;    // the attempt reported at start, for the reopening

  // --- Start-up internals ------------------------------------------------------------------------
  // Registers with the stored token or, without one (or with one the server refuses), serves
  // the login door and waits for a sign-in first.
  struct SignedIn {
    std::string device_id;
    bool registered = false;
    state::State state;
  };
  base::Result<SignedIn> registerOrSignIn(const base::Context& ctx, state::State st, bool has_token,
                                          const std::string& run_dir, Announce announce);
  // Puts the state's token in use and finds or registers this device under the name given
  // (else the stored one, else the configured one).
  base::Error registerWith(const base::Context& ctx, const state::State& st,
                           std::string_view given_name, Registered* out);
  // The wait for the first sign-in, registered: the state it stored and the registration.
  struct signedInAt {
    state::State state;
    Registered reg;
  };
  base::Result<signedInAt> acquireToken(const base::Context& ctx);
  // Opens a control socket in the run directory with the options given, handed to the run
  // group on the machine.
  base::Result<ipc::StopFunc> openControlSocket(const std::string& run_dir, ipc::Options o);
  // Serves the full control socket; false when it could not be served.
  bool serveControlSocket(const std::string& run_dir, Announce announce);
  ipc::Options controlSocketOptions(Announce announce);
  // The control socket's stop request: the exit routing released, then the process stopped.
  void stopAfterRelease();
  // Releases what the daemon changed in the system, timed, and reports the steps.
  void teardown(Steps& steps);

  // --- Accounts and organisations (accounts.cc, orgs.cc) -----------------------------------------
  std::shared_ptr<client::Client> accountClient(const std::string& token) const;
  base::Error keepAccount(const base::Context& ctx, client::Client& api, const std::string& email,
                          const std::string& token, bool google, const std::string& name,
                          std::optional<uid_t> caller);
  std::string nameHere(const base::Context& ctx);
  std::string nameIn(const base::Context& ctx, client::Client& api, const std::string& device_id,
                     const std::string& given);
  bool hasSavedAccount(const std::string& email);
  state::Exit exitToKeep() const;
  void forgetAccountState();
  void adoptExit(const std::string& device, bool on);
  void settleSwitch(base::Time until);
  bool engineOnNow() const;
  void bringEngineUp(const base::Context& ctx);
  base::Error takeSeat(const base::Context& ctx, const std::string& account_id);
  void setOrgs(std::shared_ptr<const screen::Orgs> list);
  // RefreshOrgs on a task of its own that outlives the request, not the daemon: it runs under
  // the daemon's life.
  void refreshOrgsLater(const base::Context& ctx);
  // The control socket's organisation operations, holding the daemon weakly; the status model's
  // accounts, Google, organisations and reachability sources; the signaling session's seats,
  // join-request and moved-device callbacks.
  std::shared_ptr<ipc::OrgActions> orgActions();
  void hookAccounts();
  void hookOrgSession(const base::Context& ctx);
  std::shared_ptr<accountLogins> accounts_ = std::make_shared<accountLogins>();
  orgState orgs_;
  std::mutex settle_timer_mu_;  // guards settle_timer_; a leaf
  std::shared_ptr<base::Timer> settle_timer_;

  // The daemon's life (Wire's context): what outlives a request ends with it. liveUntil keeps
  // it and, once it ends, stops the capture's settle timer.
  void liveUntil(const base::Context& life);
  base::Context life_;

  base::Logger logger_;
  base::Clock* clock_ = &base::RealClock();
  std::string name_;
  std::string device_type_;
  std::string config_dir_;
  std::string share_home_;
  std::string stored_name_;  // the session's name as loaded at start
  LoginHint login_hint_;     // what the app and the login door show before a sign-in
  std::shared_ptr<loginGate> gate_ = std::make_shared<loginGate>();
  identity::Identity identity_;
  std::shared_ptr<self::Holder> who_ = std::make_shared<self::Holder>();
  std::shared_ptr<view::View> view_;
  std::shared_ptr<std::atomic<bool>> token_dead_ = std::make_shared<std::atomic<bool>>(false);
  bool ask_peer_to_dial_ = false;
  bool narrow_ice_ = true;
  std::function<void()> stop_;                               // the options' Stop
  std::function<void(const std::string&)> on_login_needed_;  // the options' OnLoginNeeded

  // Lock order, outermost first: switching_account_, switch_mu_, the exit route table's own
  // mutex, proxy_mu_. A lock may be taken while one higher in the list is held, never the other
  // way round. Every other lock of the daemon is a leaf: released before its holder calls
  // anything that takes a lock, and never held across a call into another package, a sink or a
  // callback.
  // 1st, outermost: held across a whole account switch, organisation switch or device follow;
  // under it exit_settle_mu_ and the organisations' state mutex may be taken too.
  std::mutex switching_account_;
  // 2nd: after switching_account_, before the exit route table's mutex and proxy_mu_. Guards
  // switch_seq_ and switch_cancel_.
  std::mutex switch_mu_;
  uint64_t switch_seq_ = 0;
  // 4th, innermost (the exit route table's own mutex is 3rd): guards the eleven fields below,
  // held only for short reads and writes, never across a call into another package.
  mutable std::mutex proxy_mu_;
  std::string proxy_addr_;
  int proxy_port_ = 0;
  std::string exit_device_;
  bool exit_on_ = false;
  bool exit_suspended_ = false;
  std::string exit_pending_;
  std::string exit_failed_;
  bool kill_switch_ = false;
  bool exit_lost_ = false;
  bool engine_off_ = false;
  std::function<void()> proxy_start_;
  // Held across one bind's check and listen, so that two binds never both serve; before
  // proxy_mu_, taken by nothing that holds another daemon lock.
  std::mutex bind_mu_;
  mutable std::mutex offer_mu_;  // guards the four offers; a leaf
  bool offer_exit_ = false;
  bool offer_rd_ = false;
  bool offer_sessions_ = false;
  bool offer_files_ = false;
  std::mutex resume_mu_;  // guards resuming_; a leaf
  bool resuming_ = false;
  std::mutex exit_settle_mu_;  // guards exit_settle_; a leaf

  std::shared_ptr<base::Timer> exit_settle_;  // guarded by exit_settle_mu_
  base::CancelFunc switch_cancel_;            // guarded by switch_mu_
  struct {
    std::mutex mu;        // a leaf
    std::string refused;  // old name, a zero byte, new name
  } exit_follow_;
  std::atomic<int64_t> switch_settle_until_{0};
  std::atomic<bool> path_repair_armed_{false}, move_repair_owed_{false};
  std::atomic<bool> way_out_diverted_{false}, way_out_answered_{false};
  std::shared_ptr<proxy::Carried> carried_ = std::make_shared<proxy::Carried>();
  // The exit route table (its own mutex is the 3rd of the lock order) and the escape names its
  // resolver answers; built by buildExitRouting. The carry guard's mutex is a leaf.
  std::shared_ptr<exitRoutes> exit_;
  std::shared_ptr<l3::Escapes> escapes_;
  std::shared_ptr<exitGuard> guard_ = std::make_shared<exitGuard>();

  // The connector's operations, set by Serve; the control socket's actions and the registry's
  // and session's notices may read them earlier, so each is a hook with its own lock (a leaf),
  // and code that may run before Serve checks them first.
  hook<void(const std::string&)> file_way_out_diverted_;
  hook<base::Error(const base::Context&, const std::string&)> open_tunnel_, close_tunnel_;
  hook<void(const std::string&)> on_route_dead_, on_route_alive_;
  hook<bool(const std::string&)> exit_rebuilding_, exit_unreachable_;
  std::function<base::Result<std::shared_ptr<proxy::Stream>>(
      const base::Context&, const std::string&, const std::string&)>
      open_door_;  // under open_door_mu_: the control socket may ask before Serve sets it
  mutable std::mutex open_door_mu_;  // a leaf
  hook<void(const std::string&, registry::Outcome)> on_route_walked_;
  hook<void(const std::string&, peerstate::Trigger)> on_call_;
  hook<int(const base::Context&)> woke_up_, net_settled_;
  hook<void()> forget_peers_;

  // The door servers of this machine.
  std::string door_user_;
  Announce door_announce_;
  std::string door_socket_;
  std::shared_ptr<sessreg::Table> door_table_;
  std::shared_ptr<proxy::Lanes> lanes_;
  std::shared_ptr<proxy::Uses> uses_;
  std::shared_ptr<proxy::Inbound> inbound_;

  std::shared_ptr<LiveLang> lang_;
  std::shared_ptr<Watchers> watch_ = std::make_shared<Watchers>();
  std::shared_ptr<base::Chan<base::Error>> fatal_ = base::MakeChan<base::Error>(1);
  hook<void()> start_session_, stop_session_;  // set by Serve's session step
  // The session as readers that may run before it exists (the status model) reach it.
  std::shared_ptr<base::AtomicSharedPtr<signaling::Session>> session_cell_ =
      std::make_shared<base::AtomicSharedPtr<signaling::Session>>();
  // The peer connections built for tunnel attempts; Close waits for their teardown.
  std::shared_ptr<peerTracker> peers_;
  // The diagnostics exchange, made at start; it acts once it holds the daemon.
  std::shared_ptr<diagExchanger> exchanger_;
  // Filled by Wire only; run once by Close.
  std::vector<Closer> closers_;
  std::shared_ptr<base::Periodic> idle_release_;  // the idle memory release's ticks
  std::once_flag closed_;
  // The fan-out as the control-server client reaches it.
  std::shared_ptr<base::AtomicSharedPtr<const event::Emit>> events_cell_;
  // How many sinks the fan-out calls, for the wiring's own checks.
  size_t sinks_ = 0;
};

// Builds the daemon. On error no daemon is returned, and every closer added so far has run,
// last first. ctx is the daemon's life: the loopback web API and the idle memory release end
// with it; the control socket ends only when its closer runs.
base::Result<std::shared_ptr<Daemon>> Wire(const base::Context& ctx, base::Logger logger,
                                           Options opts);

// --- Pieces of the wiring, exposed for their tests -----------------------------------------------

// The event sinks of the fan-out, in the order they are called; absent ones are skipped.
struct Sinks {
  event::Emit log;         // the folded log
  event::Emit view;        // the activity view
  event::Emit diag_host;   // the recorder's host records
  event::Emit diag_choke;  // the recorder's choke records
  event::Emit exchange;    // the diagnostics exchange trigger
  event::Emit ui;          // the web API's wake-up; only with the web API
  event::Emit watch;       // the change feed's wake-up
  event::Emit directory;   // directory invalidation on "conn.ended"
  std::vector<event::Emit> Present() const;
};
// Sink 1: English lines through `print`, the nine noisy kinds folded over kLogFoldWindow of
// `clock`.
event::Emit foldedLog(event::LinePrinter print, base::Clock& clock);
// Sink 5, the diagnostics exchange trigger; with no exchanger it drops every event.
event::Emit exchangeTrigger(std::shared_ptr<diagExchanger> x = nullptr);
// The speed test of the daemon as the loopback web API runs it.
std::shared_ptr<localapi::DiagProber> daemonProber(std::weak_ptr<Daemon> d);
// Sink 8 over a directory cache.
event::Emit invalidateOnEnd(std::shared_ptr<directory::Cache> dir);

// The run directory of the control socket, made when missing: with --config the caller's
// (0700); the machine's /run/vantrel is 0750 with the group `vantrel` when that group exists.
// A directory that is a symbolic link, writable by every user or owned by another user is
// refused. Gives the group the socket is to be handed to, if any.
inline constexpr std::string_view kRunGroup = "vantrel";
base::Result<std::optional<gid_t>> prepareRunDir(const std::string& dir, bool machine,
                                                 std::optional<gid_t> group);
// The group named kRunGroup, when this machine has it.
std::optional<gid_t> runGroup();
// Answers runGroup from `lookup` instead of the machine's groups; an empty one restores them.
void SetRunGroupForTesting(std::function<std::optional<gid_t>()> lookup);

}  // namespace vantrel::app
