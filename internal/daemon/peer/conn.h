// The daemon's connection to one peer device: one WebRTC peer connection under the daemon's
// rules. It refuses to exist without the peer's expected fingerprint, tunes the stack, keeps ICE
// off other overlays' interfaces and off paths back into this machine, turns the stack's telling
// log lines into events and learns the peer's public addresses.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/hook.h"
#include "base/net/addr.h"
#include "base/periodic.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/identity/identity.h"
#include "internal/daemon/peer/addresses.h"
#include "internal/daemon/peer/exchange.h"
#include "internal/daemon/peer/exclusion.h"
#include "internal/daemon/peer/offer_clock.h"
#include "internal/daemon/peer/route.h"
#include "internal/protocol/protocol.h"
#include "rtc/stdnet/net.h"
#include "rtc/webrtc/certificate.h"
#include "rtc/webrtc/data_channel.h"
#include "rtc/webrtc/ice_server.h"
#include "rtc/webrtc/ice_transport.h"
#include "rtc/webrtc/peer_connection.h"
#include "rtc/webrtc/setting_engine.h"

namespace vantrel::diag {
class Recorder;
class Body;
struct Head;
struct ProbeResult;
}  // namespace vantrel::diag

namespace vantrel::peer {

struct diagAttempt;

// Told when the route died after having been up.
class RouteWatcher {
 public:
  virtual ~RouteWatcher() = default;
  virtual void RouteLost() = 0;
};

struct Config {
  identity::Identity Identity;
  std::string STUNURL;                           // empty: no STUN server
  std::optional<webrtc::ICEServer> RelayServer;  // none: no relay
  std::function<std::optional<webrtc::ICEServer>(const base::Context&)> FreshRelay;
  bool ForceRelay = false;                     // relay candidates only
  std::string ExpectedFingerprint;             // required
  std::shared_ptr<stdnet::Net> Net;            // none: this machine's interfaces
  std::vector<std::string> ExcludeInterfaces;  // name patterns ICE leaves out
  std::string OwnInterface;                    // this device's TUN, empty without one
  std::function<std::vector<std::string>()> InterfacesInUse;  // when set, gather only on these
  bool Renominate = false;
  // Negative: no wait; zero: relayAcceptanceWait; positive: used as it is.
  base::Duration RelayWait{};
  uint16_t MaxBindingRequests = 0;  // 0: the ICE default
  std::string SelfID;
  std::string PeerID;
  bool DropPrivateRemoteCandidates = false;
  std::function<void(const base::net::IP&)> OnRemoteReflexive;   // called in line
  std::function<void(const base::net::IP&)> OnRemoteDiscovered;  // called on a task of its own
  std::function<void()> OnPathSettled;
  std::function<void(const std::string& peerID)> OnRouteDead;
  std::function<void(const std::string& peerID)> OnRouteAlive;
  std::function<void(const std::string& peerID, Outcome)> OnRouteWalked;
  std::function<base::Error(const protocol::Envelope&)> Send;  // required
  std::function<protocol::Verdict(const base::Context&)> Ask;
  std::function<protocol::Floor(const base::Context&)> ClaimRepair;
  event::Emit Events;
  std::shared_ptr<diag::Recorder> Diag;
  std::function<std::string()> PeerName;
  base::Clock* Clock = nullptr;  // the route walk's and the offer clock's time; none: real time
};

inline constexpr base::Duration sctpRTOMax = std::chrono::seconds(2);
inline constexpr base::Duration relayAcceptanceWait = std::chrono::seconds(4);
// The DTLS suites offered, in order of preference.
inline constexpr std::array<uint16_t, 8> dtlsCipherSuites = {0xCCA9, 0xCCA8, 0xC02B, 0xC02F,
                                                             0xC00A, 0xC014, 0xC02C, 0xC030};

// The relay acceptance wait for a configured value; none for a negative one.
std::optional<base::Duration> relayWaitFor(base::Duration configured);

// This device's certificate for a new connection: the one the identity holds parsed while it is
// the identity's DER, else the DER parsed now. Parsing it (OpenSSL 3 decodes the public key
// through its decoder framework) took about 0.6 ms of each connection's start.
base::Result<webrtc::X509Certificate> ownCertificate(const identity::Identity& id);
// The SCTP settings of the process environment, read now.
void applySCTPEnvironment(webrtc::SettingEngine& se);
// The told names that this machine lists (all of them when its interfaces could not be read).
std::vector<std::string> InterfacesToUse(const std::vector<std::string>& told,
                                         const base::Result<std::vector<stdnet::Interface>>& have);

// Whether ICE may gather on the interface `name`: never on one that matches an exclusion pattern;
// when `inUse` is set, only on the names it tells that this machine lists, unless none of them
// is listed (then nothing is narrowed). The machine's interfaces and `inUse` are read anew on
// every call, so that the narrowing follows the current routes.
bool keepInterface(const std::string& name, const std::vector<std::string>& patterns,
                   const std::function<std::vector<std::string>()>& inUse,
                   const stdnet::Platform& platform);
// keepInterface as the stack's interface filter; none without patterns and without `inUse`.
ice::InterfaceFilter interfaceFilter(std::vector<std::string> patterns,
                                     std::function<std::vector<std::string>()> inUse,
                                     stdnet::Platform platform = stdnet::SystemPlatform());
// The remote-address filter with private (10/8, 172.16/12, 192.168/16, fc00::/7) and loopback
// addresses refused before `next` is asked about the rest.
ice::IPFilter refusePrivate(ice::IPFilter next);

// Lets calls through until it is shut; shutting waits for those under way.
class callGate {
 public:
  class Pass {
   public:
    explicit Pass(callGate& g);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return open_; }

   private:
    callGate& gate_;
    bool open_ = false;
  };
  // Refuses every later call and returns once no call is under way. Never from inside a call.
  void shut();

 private:
  std::mutex mu_;
  std::condition_variable drained_;
  int inFlight_ = 0;   // guarded by mu_
  bool shut_ = false;  // guarded by mu_
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  struct Key {};
  Conn(Key) {}
  ~Conn();

  static base::Result<std::shared_ptr<Conn>> New(const Config& cfg);

  // Ends the connection at once; the peer connection closes on a task of its own, after which
  // TornDown is raised. Always none.
  base::Error Close();

  struct StatePair {
    webrtc::ICEConnectionState ice;
    webrtc::PeerConnectionState pc;
  };
  StatePair States() const;
  bool EverConnected() const { return everConnected_.load(); }
  // Whether the route was ever lost after having been up.
  bool RouteLostSeen() const { return routeLost_.load(); }
  const base::Signal& Closed() const { return *closed_; }
  const base::Signal& TornDown() const { return *tornDown_; }
  // After the close: waits at most `limit` until the records the end calls for have been
  // written (the sampler's close of an open episode among them, which comes after the tunnel
  // record); false when they are not written by then.
  bool DiagSettled(base::Duration limit);
  // The same signals, held apart from the connection: the teardown outlives it.
  std::shared_ptr<const base::Signal> ClosedSignal() const { return closed_; }
  std::shared_ptr<const base::Signal> TornDownSignal() const { return tornDown_; }
  // Runs fn once, on a task of its own, when the connection is marked closed (at once if it
  // is): how an owner follows the close without a task of its own waiting for it.
  void OnClosed(std::function<void()> fn);
  std::shared_ptr<webrtc::DataChannel> DataChannel() const;
  std::shared_ptr<webrtc::PeerConnection> PeerConnection() const { return pc_; }
  // The answering side waits here for the peer's primary data channel.
  std::shared_ptr<base::Chan<std::shared_ptr<webrtc::DataChannel>>> Answer() const {
    return primaryOpened_;
  }
  // Runs fn once the peer's primary channel has opened and waits in Answer() (at once if it has),
  // on the thread that opened it: an owner takes it from there without a task waiting for it.
  // On the dialling side it never runs.
  void OnAnswer(std::function<void()> fn);
  bool Repairing() const;
  bool Reconnecting() const;
  bool RouteIsDead() const;
  bool RouteIsUsable() const;
  bool Diverted() const { return diverted_.load(); }
  bool DroppedForWayOut() const { return divertedDrop_.load(); }

  // The peer's public addresses: those announced or met, then the nominated pair's reflexive
  // remote address when it is not among them.
  std::vector<base::net::IP> Reflexives();
  std::optional<base::net::IP> RemoteReflexive();

  // What the exchange of signaling calls: a remote candidate line, and a remote description
  // before it is applied.
  void announceReflexive(std::string_view candidate);
  void takeRemoteGeneration(std::string_view sdp);
  // The remote-address filter's report of an address the loop guard kept.
  void heardFrom(std::span<const uint8_t> raw);

  loopGuard& loop() { return *loop_; }

  // ---- Route walk and repair (route.cc), offer clock (offer_clock.cc) ----
  // The first route of a connection this device dials: one attempt of `negotiate`.
  std::pair<Outcome, base::Error> BuildRoute(
      const base::Context& ctx, std::function<base::Error(const base::Context&)> negotiate);
  // This machine moved: repairs on a task of its own once restarts are armed. Empty why: "this
  // machine moved".
  void RepairPathNow(const std::string& why);
  // A request over the tunnel found no reaction; ctx bounds the repair.
  std::pair<Outcome, base::Error> RepairRouteForRequest(const base::Context& ctx);
  // After the first negotiation succeeded; never undone.
  void ArmRestart();
  // Sends an ICE restart offer, the description before its candidates.
  base::Error RestartICE();
  // For a connection that once connected: marks it dropped for a diverted way out and closes it.
  bool DropDiverted();

  // What the signaling exchange calls: an answer was applied; a repair must not start (ICE came
  // back, the peer's offer was taken up, the connection ended); an offer is about to be answered.
  void answerArrived();
  void cancelPathRepair();
  void relistInterfaces();

 private:
  friend struct routeTestAccess;

  std::shared_ptr<offerClock> startOfferClock(std::string first);
  void bindRouteExchange();
  std::pair<Outcome, base::Error> negotiateRoute(const base::Context& ctx, bool netChanged,
                                                 base::Duration waited, bool request);
  std::pair<Outcome, base::Error> walkOrJoin(const base::Context& ctx, const walkJob& job);
  // The walk to join, or none when this caller leads.
  std::shared_ptr<base::Signal> leadWalk(bool move);
  void endWalk(Outcome outcome, base::Error err);
  std::pair<Outcome, base::Error> walkResult() const;
  std::shared_ptr<base::Signal> moveBooked() const;
  void markMoveDue();
  void moveLed();
  std::pair<Outcome, base::Error> walk(const base::Context& ctx, const walkJob& job);
  base::Error stalled(int attempt, const walkJob& job, base::Error cause);
  void waitBeforeRetry(const base::Context& ctx, int attempt, const walkJob& job);
  std::optional<Outcome> takeFloor(const base::Context& ctx);
  void reportSteps(const walkSteps& steps, Outcome outcome) const;
  void reportWalkAfterWalk(const walkJob& job) const;
  std::pair<bool, bool> interfacesCarry(const base::net::IP& want);
  struct lookResult {
    std::optional<base::net::IP> wayOut;
    bool carried = true;  // an ICE interface holds the way out (or it is unknown)
    lookSplit took;
  };
  lookResult refreshInterfacesTimed();
  std::optional<std::pair<Outcome, base::Error>> wayOutGate();
  base::Error negotiateOnce(const base::Context& ctx);
  std::shared_ptr<base::Signal> armAnswer();
  base::Error awaitAnswer(const base::Context& ctx, const std::shared_ptr<base::Signal>& answered);
  base::Error clearPendingOffer(const base::Context& ctx);
  base::Error awaitWayOut(const base::Context& ctx,
                          const std::shared_ptr<const base::Signal>& gathering);
  void repairPath();
  // Waits d on the clock, or less when the connection or the context ends first.
  void waitOn(const base::Context& ctx, base::Duration d);
  webrtc::SignalingState signalingNow() const;

  routeExchange ex_;
  hostLookup lookup_;  // none: the system's resolver
  mutable std::mutex restartMu_;
  bool restartArmed_ = false;                  // guarded by restartMu_
  std::string repairWhy_;                      // guarded by restartMu_
  std::shared_ptr<base::Timer> restartTimer_;  // guarded by restartMu_
  base::Duration repairWait_{};                // guarded by restartMu_
  std::mutex answerMu_;
  std::shared_ptr<base::Signal> answered_;  // guarded by answerMu_
  // Guarded by walkMu_: the last walk through the one-walk gate, and a due move repair.
  Outcome walkOutcome_{};
  base::Error walkErr_;
  std::optional<base::Time> walkEndedAt_;
  std::shared_ptr<base::Signal> moveDue_;
  // ---- end of route walk and offer clock ----
 public:
  // ---- Signaling exchange, path verdict, relay hold, flap demotion and manual renomination ----
  using PrimaryChan = std::shared_ptr<base::Chan<std::shared_ptr<webrtc::DataChannel>>>;
  // The dialling side: makes the primary data channel with this label, then the offer, and sends
  // the offer before any of its candidates. The channel receives the primary channel when it opens.
  base::Result<PrimaryChan> Offer(const std::string& label);
  // One envelope of the peer: "offer", "answer" or "candidate".
  base::Error Handle(const protocol::Envelope& e);
  // Checks the certificate the peer presented in the DTLS handshake against the expected one.
  base::Error VerifyPeer();
  // Whether the selected pair runs over a relay.
  bool OnRelay();
  void WatchRoute(std::shared_ptr<RouteWatcher> w);
  // Where the peer's forward data channels go; those that came earlier are replayed in order.
  void OnForwardChannel(std::function<void(std::shared_ptr<webrtc::DataChannel>)> handler);

  // What the route walk and repairs use of the exchange.
  base::Error sendDescription(std::string_view kind, const webrtc::SessionDescription& d,
                              bool restart);
  base::Error sendDescriptionFirst(std::string_view kind, const webrtc::SessionDescription& d,
                                   bool restart);
  void holdCandidates();
  void dropHeldCandidates();
  void sendCandidate(protocol::Envelope e);
  void beginGather();
  // Raised when the current pass's gathering ends; already raised between passes.
  std::shared_ptr<const base::Signal> gathering();
  gatherRun gatherSoFar();
  void flushCandidates();
  void refreshRelay();
  // Logs the selected pair and its verdict once per pair; false while the statistics name none.
  bool logSelectedPair();
  void reportPathLater();
  // Forgets the last reported pair, so that the next one is reported even when it is the same.
  void forgetSelectedPair() { lastPair_.store(std::make_shared<const std::string>()); }
  // Lets a relay path selected later start manual renomination again.
  void clearManualRenomination() { manualRenomTried_.store(false); }
  std::optional<webrtc::ICECandidatePairStats> selectedPairStats();
  std::shared_ptr<webrtc::ICETransport> iceTransport() const;
  std::string baseOf(std::string_view ip, int port);

  // Inner steps, reachable by the package's tests.
  void onLocalCandidate(const webrtc::ICECandidate* c);
  void trickle(webrtc::ICECandidateType type, protocol::Envelope e);
  void newRelayPass();
  void endRelayPass();
  void relayHoldEnded(uint64_t pass, std::string_view why);
  void onICEState(webrtc::ICEConnectionState s);
  // True when the disconnect started a move off a flapping path.
  bool noteDisconnected(base::Time now);
  // True when this call started the renomination task.
  bool startManualRenomination();
  base::Clock& clock() const { return cfg_.Clock ? *cfg_.Clock : base::RealClock(); }

 private:
  // Sends ch on `to` when it opens, for as long as someone holds `to`; then runs `then`.
  static void sendWhenOpen(const std::shared_ptr<webrtc::DataChannel>& ch, const PrimaryChan& to,
                           std::function<void()> then = nullptr);
  void answerOpened();
  base::Error addRemoteCandidate(const remoteCandidate& r);
  bool holdForGeneration(const remoteCandidate& r);
  std::optional<webrtc::SessionDescription> answerAgain(std::string_view offerSDP);
  void emitRemoteFirst(const remoteCandidate& r);
  void reportRemote(const remoteCandidate& r);
  void endGather();
  void releaseRelays(std::vector<protocol::Envelope> held, base::Time since, std::string_view why);
  void onSelectedPairChange();
  void reportPathChange();
  void tellSCTPPathChanged();
  void routeForward(const std::shared_ptr<webrtc::DataChannel>& ch);
  void streamStep(std::string_view step, const std::shared_ptr<webrtc::DataChannel>& ch);
  std::shared_ptr<RouteWatcher> routeWatcher();
  std::string failureKind() const;
  void manualRenominateOnce();
  bool tryManualRenomination();
  void moveOffFlappingPath();
  void reportManualRenomination(std::string detail, const base::Error& err);
  void emitWithErr(std::string kind, std::string detail, base::Error err) const;

  std::mutex outMu_;
  bool outHolding_ = false;                   // guarded by outMu_
  std::vector<protocol::Envelope> outQueue_;  // guarded by outMu_
  relayHold relayHold_;
  // Guarded by mu_.
  std::function<void(std::shared_ptr<webrtc::DataChannel>)> onForward_;
  std::vector<remoteCandidate> pendingCandidates_;
  int heldAhead_ = 0;
  size_t droppedPending_ = 0;  // remote candidates dropped at the cap since the last release
  std::vector<std::string> appliedUfrags_;
  std::string staleSaid_;
  std::string answeredOffer_;
  std::map<std::string, std::string> candidateBase_;
  // Lock order: mu_, then the peer connection's own lock.
  std::mutex gatherMu_;
  gatherRun gather_;                          // guarded by gatherMu_
  std::shared_ptr<base::Signal> gatherDone_;  // guarded by gatherMu_
  std::mutex routeMu_;
  std::shared_ptr<RouteWatcher> route_;  // guarded by routeMu_
  std::atomic<bool> manualRenomTried_{false};
  std::atomic<int64_t> lastDisconnect_{0};  // Unix nanoseconds; 0 for none
  base::AtomicSharedPtr<const std::string> lastPair_{std::make_shared<const std::string>()};
  // ---- end of the exchange block ----

 private:
  void markClosed();
  void onConnectionState(webrtc::PeerConnectionState s);
  void onDataChannel(const std::shared_ptr<webrtc::DataChannel>& ch);
  void emit(std::string kind, std::string detail = {}) const;

  std::shared_ptr<webrtc::PeerConnection> pc_;
  Config cfg_;
  std::shared_ptr<callGate> gate_ = std::make_shared<callGate>();
  std::shared_ptr<loopGuard> loop_;
  reflexiveSet remotePublic_;
  std::shared_ptr<base::Signal> closed_ = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> tornDown_ = std::make_shared<base::Signal>();
  base::OnceHooks closedHooks_;  // each run on a task of its own
  // Path reports under way: the teardown lets them finish first, so the path a connection took
  // is logged even when it closes at once.
  std::shared_ptr<base::WaitGroup> pathReports_ = std::make_shared<base::WaitGroup>();
  std::once_flag teardownOnce_;

  mutable std::mutex mu_;
  std::shared_ptr<webrtc::DataChannel> dc_;                           // guarded by mu_
  bool offered_ = false;                                              // guarded by mu_
  std::vector<std::shared_ptr<webrtc::DataChannel>> pendingForward_;  // guarded by mu_
  std::string remoteGen_;                                             // guarded by mu_
  std::shared_ptr<base::Chan<std::shared_ptr<webrtc::DataChannel>>> primaryOpened_ =
      base::MakeChan<std::shared_ptr<webrtc::DataChannel>>(1);
  base::OnceHooks onAnswer_;

  ice::InterfaceFilter keepInterface_;
  std::shared_ptr<stdnet::Net> netw_;
  std::atomic<bool> diverted_{false};
  std::atomic<bool> divertedDrop_{false};
  mutable std::mutex walkMu_;
  std::shared_ptr<base::Signal> walkDone_;  // guarded by walkMu_; set while a walk runs
  std::atomic<bool> everConnected_{false};
  std::atomic<bool> routeLost_{false};
  std::atomic<int32_t> iceState_{0};

 public:
  // ---- Diagnostic records (conn_diag.cc, records.cc) and the sampler (sampler.cc) ----
  // The association's T3 timeouts and fast retransmissions; zeros without an SCTP transport.
  std::pair<uint64_t, uint64_t> DiagRetransmits();
  // Writes a probe's result as an active "cap" record, with the retransmissions it added over
  // the counts DiagRetransmits gave before it. Synchronous; nothing while recording is off.
  void DiagActive(const diag::ProbeResult& r, uint64_t t3Before, uint64_t fastBefore);

 private:
  friend struct diagTestAccess;
  friend class connSamplerSource;
  struct diagSignState {
    std::string layer;  // "ice_disconnected" or "ice_failed"; empty: no trouble seen
    base::Time at{};
  };
  diag::Recorder recorder() const;
  bool diagOn() const;
  void diagBegin();
  void diagLocal(const webrtc::ICECandidate& c);
  void diagRemote(const remoteCandidate& r);
  void diagEnd(std::string_view end);
  void diagSwitch();
  void diagNoteState(webrtc::ICEConnectionState s);
  void diagDeath(std::string_view cause);
  void diagFinish();
  void diagWrite(diag::Head head, const diag::Body& body);
  // Queues a record for the connection's writer task: records are written in the order queued.
  void diagWriteLater(diag::Head head, std::shared_ptr<const diag::Body> body);
  void diagDrain();
  std::pair<std::string, std::string> diagRoleAndID();
  std::string diagWhy(std::string_view role);
  std::optional<std::pair<diag::Head, std::shared_ptr<const diag::Body>>> diagSnapshot(
      std::string_view end);
  std::pair<diag::Head, std::shared_ptr<const diag::Body>> diagDeathRecord(
      std::string_view cause);
  void diagSample(std::shared_ptr<diagAttempt> att);
  // Starts the sampler's ticks (on the clock's timer pool); diagStopSampler ends them, once.
  void diagStartSampler();
  void diagStopSampler();
  void diagPathTakenLocked(const std::string& att, const std::string& path);

  mutable std::mutex diagMu_;
  std::shared_ptr<diagAttempt> diagAtt_;  // guarded by diagMu_
  int diagEnding_ = 0;  // guarded by diagMu_; attempts taken whose outcome is not yet noted
  std::string diagTun_;                   // guarded by diagMu_
  std::string diagLastPair_;              // guarded by diagMu_
  diagSignState diagSign_;                // guarded by diagMu_
  std::vector<std::string> diagAtts_;     // guarded by diagMu_
  std::vector<std::string> diagPaths_;    // guarded by diagMu_
  uint64_t diagPeakTx_ = 0, diagPeakRx_ = 0;  // guarded by diagMu_
  uint64_t diagSent_ = 0, diagRecv_ = 0;      // guarded by diagMu_
  std::atomic<bool> diagClosingHere_{false};
  std::atomic<bool> diagFinished_{false};
  bool diagOver_ = false;  // guarded by diagMu_; the end records are decided, no switch follows
  // Lock order: diagMu_, then diagWriteMu_.
  std::mutex diagWriteMu_;
  std::deque<std::function<void(Conn&)>> diagQueue_;  // guarded by diagWriteMu_; writes of records
  bool diagDraining_ = false;  // guarded by diagWriteMu_; the writer task runs
  base::Time diagBorn_;
  std::mutex diagSamplerMu_;
  std::shared_ptr<base::Periodic> diagSampler_;  // guarded by diagSamplerMu_
  bool diagSamplerStopped_ = false;             // guarded by diagSamplerMu_
  bool diagSamplerStarted_ = false;             // guarded by diagSamplerMu_
  // Raised once a started sampler has closed its last episode.
  std::shared_ptr<base::Signal> diagSamplerEnded_ = std::make_shared<base::Signal>();
  // ---- end of the diagnostics block ----
};

}  // namespace vantrel::peer
