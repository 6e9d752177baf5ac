// The ICE agent (RFC 8445) of one peer connection: local and remote candidates, the checklist
// of candidate pairs, the credentials, the connection and gathering states and the selected
// pair. Every change of agent state runs as one task on the agent's task loop; the clock's
// ticks wake the agent to send checks and keepalives; events reach the user from notifier tasks,
// never from the loop.
//
// Methods whose names start with a lower-case letter are the agent's inner steps, used by the
// rest of the package (candidate I/O, gathering, the selectors) and by tests. Those documented
// "on the loop" must run inside a task on the agent's loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task.h"
#include "rtc/ice/addr.h"
#include "rtc/ice/address_rewrite.h"
#include "rtc/ice/candidate.h"
#include "rtc/ice/enums.h"
#include "rtc/ice/mux.h"
#include "rtc/ice/notifier.h"
#include "rtc/ice/packet_buffer.h"
#include "rtc/ice/pair.h"
#include "rtc/ice/relay.h"
#include "rtc/ice/taskloop/taskloop.h"
#include "rtc/stdnet/net.h"
#include "rtc/stun/message.h"
#include "rtc/stun/uri.h"

namespace vantrel::ice {

VANTREL_SENTINEL(ErrLocalUfragInsufficientBits, "local username fragment is less than 24 bits long");
VANTREL_SENTINEL(ErrLocalPwdInsufficientBits, "local password is less than 128 bits long");
VANTREL_SENTINEL(ErrRemoteUfragEmpty, "remote ufrag is empty");
VANTREL_SENTINEL(ErrRemotePwdEmpty, "remote pwd is empty");
VANTREL_SENTINEL(ErrInvalidMulticastDNSHostName,
                 "invalid mDNS HostName, must end with .local and can only contain a single '.'");
VANTREL_SENTINEL(ErrLiteUsingNonHostCandidates, "lite agents must only use host candidates");
VANTREL_SENTINEL(ErrUselessUrlsProvided, "agent does not need URL with selected candidate types");
VANTREL_SENTINEL(ErrMulticastDNSWithNAT1To1IPMapping,
                 "mDNS gathering cannot be used with address rewrite for host candidate");
VANTREL_SENTINEL(ErrIneffectiveNAT1To1IPMappingHost,
                 "address rewrite for host candidate ineffective");
VANTREL_SENTINEL(ErrIneffectiveNAT1To1IPMappingSrflx,
                 "address rewrite for srflx candidate ineffective");
VANTREL_SENTINEL(ErrAgentOptionNotUpdatable, "option can only be set during agent construction");
VANTREL_SENTINEL(ErrInvalidNominationAttribute, "invalid nomination attribute type");
VANTREL_SENTINEL(ErrInvalidNominationValueGenerator, "nomination value generator cannot be nil");
VANTREL_SENTINEL(ErrMultipleStart, "attempted to start agent twice");
VANTREL_SENTINEL(ErrCanceledByCaller, "connecting canceled by caller");
VANTREL_SENTINEL(ErrNoCandidatePairs, "no candidate pairs available");
VANTREL_SENTINEL(ErrAddressParseFailed, "failed to parse address");
VANTREL_SENTINEL(errWriteSTUNMessageToIceConn, "failed to write STUN message to ICE connection");
VANTREL_SENTINEL(errOnlyControllingAgentCanRenominate, "only controlling agent can renominate");
VANTREL_SENTINEL(errRenominationNotEnabled, "renomination is not enabled");
VANTREL_SENTINEL(errCandidatePairNotFound, "candidate pair not found");
inline const base::Error& ErrMulticastDNSWithAddressRewrite = ErrMulticastDNSWithNAT1To1IPMapping;
inline const base::Error& ErrIneffectiveAddressRewriteHost = ErrIneffectiveNAT1To1IPMappingHost;
inline const base::Error& ErrIneffectiveAddressRewriteSrflx = ErrIneffectiveNAT1To1IPMappingSrflx;

// The most remote candidates one agent keeps, signalled and peer-reflexive together: a peer
// (or anyone holding the credentials) cannot grow the checklist without bound.
inline constexpr size_t kMaxRemoteCandidates = 256;
// How long a sent binding request waits for its answer.
inline constexpr base::Duration maxBindingRequestTimeout = std::chrono::seconds(4);

class Agent;
class Conn;

using AgentOption = std::function<Error(Agent&)>;
// A user hook on accepted binding requests: true selects the pair.
using BindingRequestHandler = std::function<bool(const stun::Message& m, const CandidatePtr& local,
                                                 const CandidatePtr& remote, CandidatePair* pair)>;
using NominationValueGenerator = std::function<uint32_t()>;

struct AgentConfig {
  std::vector<stun::URI> Urls;
  uint16_t PortMin = 0;
  uint16_t PortMax = 0;
  std::string LocalUfrag;
  std::string LocalPwd;
  ice::MulticastDNSMode MulticastDNSMode = ice::MulticastDNSMode::kUnset;
  std::string MulticastDNSHostName;
  std::optional<base::Duration> DisconnectedTimeout;
  std::optional<base::Duration> FailedTimeout;
  std::optional<base::Duration> KeepaliveInterval;
  std::optional<base::Duration> CheckInterval;
  std::vector<NetworkType> NetworkTypes;
  std::vector<NetworkType> turnTransportProtocols;
  std::vector<CandidateType> CandidateTypes;
  std::shared_ptr<base::LoggerFactory> LoggerFactory;
  std::optional<uint16_t> MaxBindingRequests;
  bool Lite = false;
  CandidateType NAT1To1IPCandidateType = CandidateType::kUnspecified;
  std::vector<std::string> NAT1To1IPs;
  std::optional<base::Duration> HostAcceptanceMinWait;
  std::optional<base::Duration> SrflxAcceptanceMinWait;
  std::optional<base::Duration> PrflxAcceptanceMinWait;
  std::optional<base::Duration> RelayAcceptanceMinWait;
  std::optional<base::Duration> STUNGatherTimeout;
  std::shared_ptr<stdnet::Net> Net;
  ice::InterfaceFilter InterfaceFilter;
  ice::IPFilter IPFilter;
  ice::IPFilter RemoteIPFilter;
  bool InsecureSkipVerify = false;
  std::shared_ptr<ice::TCPMux> TCPMux;
  std::shared_ptr<ice::UDPMux> UDPMux;
  std::shared_ptr<ice::UniversalUDPMux> UDPMuxSrflx;
  base::net::DialFunc ProxyDialer;
  bool IncludeLoopback = false;
  std::optional<uint16_t> TCPPriorityOffset;
  bool DisableActiveTCP = false;
  ice::BindingRequestHandler BindingRequestHandler;
  bool EnableUseCandidateCheckPriority = false;
  // The clock every timing rule of the agent reads (the real clock when unset).
  base::Clock* Clock = nullptr;
};

// --- Options -------------------------------------------------------------------------------------
// Every option except WithUrls fails with ErrAgentOptionNotUpdatable on a constructed agent.
AgentOption WithUrls(std::vector<stun::URI> urls);
AgentOption WithNetworkTypes(std::vector<NetworkType> types);
AgentOption WithCandidateTypes(std::vector<CandidateType> types);
AgentOption WithLocalCredentials(std::string ufrag, std::string pwd);
AgentOption WithICELite(bool lite);
AgentOption WithPortRange(uint16_t port_min, uint16_t port_max);
AgentOption WithLoggerFactory(std::shared_ptr<base::LoggerFactory> factory);
AgentOption WithInterfaceFilter(InterfaceFilter filter);
AgentOption WithIPFilter(IPFilter filter);
AgentOption WithRemoteIPFilter(IPFilter filter);
AgentOption WithNet(std::shared_ptr<stdnet::Net> net);
AgentOption WithMulticastDNSMode(MulticastDNSMode mode);
AgentOption WithMulticastDNSHostName(std::string name);
AgentOption WithTCPMux(std::shared_ptr<TCPMux> mux);
AgentOption WithUDPMux(std::shared_ptr<UDPMux> mux);
AgentOption WithProxyDialer(base::net::DialFunc dialer);
AgentOption WithBindingRequestHandler(BindingRequestHandler handler);
AgentOption WithAddressRewriteRules(std::vector<AddressRewriteRule> rules);
AgentOption WithDisconnectedTimeout(base::Duration d);
AgentOption WithFailedTimeout(base::Duration d);
AgentOption WithKeepaliveInterval(base::Duration d);
AgentOption WithHostAcceptanceMinWait(base::Duration d);
AgentOption WithSrflxAcceptanceMinWait(base::Duration d);
AgentOption WithPrflxAcceptanceMinWait(base::Duration d);
AgentOption WithRelayAcceptanceMinWait(base::Duration d);
AgentOption WithSTUNGatherTimeout(base::Duration d);
AgentOption WithMaxBindingRequests(uint16_t n);
AgentOption WithIncludeLoopback();
AgentOption WithDisableActiveTCP();
AgentOption WithEnableUseCandidateCheckPriority();
AgentOption WithRenomination(NominationValueGenerator generator);
AgentOption WithNominationAttribute(uint16_t type);
AgentOption WithAutomaticRenomination(base::Duration interval);

// --- Statistics ----------------------------------------------------------------------------------

struct CandidatePairStats {
  base::Time Timestamp;
  std::string LocalCandidateID;
  std::string RemoteCandidateID;
  CandidatePairState State = CandidatePairState::kWaiting;
  bool Nominated = false;
  uint32_t PacketsSent = 0;
  uint32_t PacketsReceived = 0;
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
  base::Time LastPacketSentTimestamp;
  base::Time LastPacketReceivedTimestamp;
  base::Time FirstRequestTimestamp;
  base::Time LastRequestTimestamp;
  base::Time FirstResponseTimestamp;
  base::Time LastResponseTimestamp;
  base::Time FirstRequestReceivedTimestamp;
  base::Time LastRequestReceivedTimestamp;
  double TotalRoundTripTime = 0;    // seconds
  double CurrentRoundTripTime = 0;  // seconds
  double AvailableOutgoingBitrate = 0;
  double AvailableIncomingBitrate = 0;
  uint32_t CircuitBreakerTriggerCount = 0;
  uint64_t RequestsReceived = 0;
  uint64_t RequestsSent = 0;
  uint64_t ResponsesReceived = 0;
  uint64_t ResponsesSent = 0;
  uint64_t RetransmissionsReceived = 0;
  uint64_t RetransmissionsSent = 0;
  uint64_t ConsentRequestsSent = 0;
  base::Time ConsentExpiredTimestamp;
};

struct CandidateStats {
  base::Time Timestamp;
  std::string ID;
  ice::NetworkType NetworkType = ice::NetworkType::kUDP4;
  std::string IP;
  int Port = 0;
  ice::CandidateType CandidateType = ice::CandidateType::kUnspecified;
  uint32_t Priority = 0;
  std::string URL;
  std::string RelayProtocol;
  bool Deleted = false;
};

// --- Selectors -----------------------------------------------------------------------------------

// Decides, for one role, which checks the agent sends, which pair it nominates and which pair
// becomes the selected pair. Used only on the agent's loop.
class pairCandidateSelector {
 public:
  virtual ~pairCandidateSelector() = default;
  virtual void Start() = 0;
  virtual void ContactCandidates() = 0;
  virtual void PingCandidate(const CandidatePtr& local, const CandidatePtr& remote) = 0;
  virtual void HandleSuccessResponse(const stun::Message& m, const CandidatePtr& local,
                                     const CandidatePtr& remote, const NetAddr& remote_addr) = 0;
  virtual void HandleBindingRequest(const stun::Message& m, const CandidatePtr& local,
                                    const CandidatePtr& remote) = 0;
};

// Regular nomination with the give-up rule, and renomination.
class controllingSelector final : public pairCandidateSelector {
 public:
  controllingSelector(Agent* agent, base::Logger log) : agent_(agent), log_(std::move(log)) {}
  void Start() override;
  void ContactCandidates() override;
  void PingCandidate(const CandidatePtr& local, const CandidatePtr& remote) override;
  void HandleSuccessResponse(const stun::Message& m, const CandidatePtr& local,
                             const CandidatePtr& remote, const NetAddr& remote_addr) override;
  void HandleBindingRequest(const stun::Message& m, const CandidatePtr& local,
                            const CandidatePtr& remote) override;

  bool isNominatable(const Candidate& c) const;
  bool nominationGaveUp();
  void nominatePair(const std::shared_ptr<CandidatePair>& pair);
  // Nominates a pair that has just succeeded when nothing is nominated or selected yet and it is
  // the best pair there is, rather than at the next contact step.
  void nominateIfBest(const std::shared_ptr<CandidatePair>& pair);
  void checkForAutomaticRenomination();

  base::Time startTime;
  std::shared_ptr<CandidatePair> nominatedPair;
  uint16_t nominations = 0;

 private:
  Agent* const agent_;
  const base::Logger log_;
};

class controlledSelector final : public pairCandidateSelector {
 public:
  controlledSelector(Agent* agent, base::Logger log) : agent_(agent), log_(std::move(log)) {}
  void Start() override;
  void ContactCandidates() override;
  void PingCandidate(const CandidatePtr& local, const CandidatePtr& remote) override;
  void HandleSuccessResponse(const stun::Message& m, const CandidatePtr& local,
                             const CandidatePtr& remote, const NetAddr& remote_addr) override;
  void HandleBindingRequest(const stun::Message& m, const CandidatePtr& local,
                            const CandidatePtr& remote) override;

  bool shouldAcceptNomination(std::optional<uint32_t> value);
  bool shouldSwitchSelectedPair(const std::shared_ptr<CandidatePair>& pair,
                                const std::shared_ptr<CandidatePair>& selected,
                                std::optional<uint32_t> value) const;

  std::optional<uint32_t> lastNomination;

 private:
  Agent* const agent_;
  const base::Logger log_;
};

// ICE lite: answers through the wrapped selector; a lite controlled agent sends no checks.
class liteSelector final : public pairCandidateSelector {
 public:
  liteSelector(Agent* agent, std::unique_ptr<pairCandidateSelector> s)
      : wrapped(std::move(s)), agent_(agent) {}
  void Start() override { wrapped->Start(); }
  void ContactCandidates() override;
  void PingCandidate(const CandidatePtr& local, const CandidatePtr& remote) override {
    wrapped->PingCandidate(local, remote);
  }
  void HandleSuccessResponse(const stun::Message& m, const CandidatePtr& local,
                             const CandidatePtr& remote, const NetAddr& remote_addr) override {
    wrapped->HandleSuccessResponse(m, local, remote, remote_addr);
  }
  void HandleBindingRequest(const stun::Message& m, const CandidatePtr& local,
                            const CandidatePtr& remote) override {
    wrapped->HandleBindingRequest(m, local, remote);
  }
  std::unique_ptr<pairCandidateSelector> wrapped;

 private:
  Agent* const agent_;
};

// One binding request waiting for its answer.
struct bindingRequest {
  base::Time timestamp;
  stun::TransactionID transactionID{};
  NetAddr destination;
  bool isUseCandidate = false;
  std::optional<uint32_t> nominationValue;
};

// --- The agent -----------------------------------------------------------------------------------

class Agent final : public CandidateAgent, public std::enable_shared_from_this<Agent> {
 public:
  // An all-default configuration with the options: what the ICE gatherer builds.
  static Result<std::shared_ptr<Agent>> NewAgentWithOptions(const std::vector<AgentOption>& opts);
  static Result<std::shared_ptr<Agent>> newAgentFromConfig(const AgentConfig& config,
                                                           const std::vector<AgentOption>& opts);
  ~Agent() override;

  // New local credentials (random when empty); candidates, pairs and the remote credentials go.
  Error Restart(std::string ufrag, std::string pwd);
  Error UpdateOptions(const std::vector<AgentOption>& opts);
  // ErrAgentOptionNotUpdatable once construction has ended: what every option but WithUrls
  // checks first.
  Error checkNotConstructed() const;
  // Aborts every started candidate's I/O, stops the loop and closes the notifiers. Always
  // succeeds; closing again only waits. GracefulClose also waits for queued handlers.
  Error Close();
  Error GracefulClose();

  // --- Candidates and credentials ---
  Error AddRemoteCandidate(const CandidatePtr& c);
  Error addCandidate(const base::Context& ctx, const CandidatePtr& c,
                     std::shared_ptr<base::net::PacketConn> conn);
  Result<std::vector<CandidatePtr>> GetLocalCandidates();
  Result<std::vector<CandidatePtr>> GetRemoteCandidates();
  Error SetRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  Result<std::pair<std::string, std::string>> GetLocalUserCredentials();
  Result<std::pair<std::string, std::string>> GetRemoteUserCredentials();
  GatheringState GetGatheringState();
  Error setGatheringState(GatheringState s);

  // --- Gathering ---
  // Starts gathering the local candidates in the background, once per restart: fails with
  // ErrMultipleGatherAttempted unless the gathering state is New, with ErrNoOnCandidateHandler
  // without a candidate handler, and with ErrClosed on a closed agent.
  Error GatherCandidates();
  // The gathering task, and one pass of every configured gatherer (returns when all ended).
  void gatherCandidates(const base::Context& ctx, const std::shared_ptr<base::Signal>& done);
  void gatherCandidatesInternal(const base::Context& ctx);
  void gatherServerReflexiveCandidates(const base::Context& ctx,
                                       std::vector<base::TaskHandle>& tasks);
  void gatherCandidatesLocal(const base::Context& ctx, const std::vector<NetworkType>& types);
  Error gatherCandidatesLocalUDPMux(const base::Context& ctx);
  // The candidate addresses of a local address after the host rewrite rules, and whether the
  // local address is kept at all.
  std::pair<std::vector<base::net::IP>, bool> applyHostAddressRewrite(
      const base::net::IP& local, std::vector<base::net::IP> list, const std::string& iface);
  std::pair<std::vector<base::net::IP>, bool> applyHostRewriteForUDPMux(
      std::vector<base::net::IP> list, const base::net::AddrPort& listen);
  void gatherCandidatesSrflx(const base::Context& ctx, const std::vector<stun::URI>& urls,
                             const std::vector<NetworkType>& types);
  void gatherCandidatesSrflxUDPMux(const base::Context& ctx, const std::vector<stun::URI>& urls,
                                   const std::vector<NetworkType>& types);
  void gatherCandidatesSrflxMapped(const base::Context& ctx,
                                   const std::vector<NetworkType>& types);
  // The external IPs for server-reflexive candidates of a local IP, and whether to make any.
  std::pair<std::vector<base::net::IP>, bool> resolveSrflxAddresses(const base::net::IP& local,
                                                                    const std::string& iface);
  void gatherCandidatesRelay(const base::Context& ctx, const std::vector<stun::URI>& urls);
  void addRelayCandidates(const base::Context& ctx, const relayEndpoint& ep);
  // Fails when the candidate could not be made or added; *closed tells whether its close ran
  // the endpoint's onClose by then.
  Error createRelayCandidate(const base::Context& ctx, const base::net::IP& ip,
                             std::function<Error()> on_close, const relayEndpoint& ep,
                             bool* closed);
  // The candidate IPs of an allocation after the relay rewrite rules, and whether to make any.
  std::pair<std::vector<base::net::IP>, bool> resolveRelayAddresses(const relayEndpoint& ep);
  // The TURN client constructor the relay workers use (defaultTurnClient unless a test sets
  // another); set before gathering starts.
  void setTurnClientFactory(turnClientFactory f) { turn_client_factory_ = std::move(f); }
  void startNetworkMonitoring(const base::Context& ctx);
  bool detectNetworkChanges();
  // Test hooks for the continual mode, which nothing in the system selects.
  void setContinualGathering(ContinualGatheringPolicy p, base::Duration interval) {
    continual_gathering_policy_ = p;
    network_monitor_interval_ = interval;
  }

  // --- Events and statistics ---
  void OnConnectionStateChange(std::function<void(ConnectionState)> f);
  void OnCandidate(std::function<void(const CandidatePtr&)> f);
  void OnSelectedCandidatePairChange(std::function<void(const CandidatePtr&, const CandidatePtr&)> f);
  std::vector<CandidatePairStats> GetCandidatePairsStats();
  std::pair<CandidatePairStats, bool> GetSelectedCandidatePairStats();
  std::vector<CandidateStats> GetLocalCandidatesStats();
  std::vector<CandidateStats> GetRemoteCandidatesStats();

  // --- The connection ---
  Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const std::string& remote_ufrag,
                                     const std::string& remote_pwd);
  Result<std::shared_ptr<Conn>> Accept(const base::Context& ctx, const std::string& remote_ufrag,
                                       const std::string& remote_pwd);
  Result<std::shared_ptr<Conn>> StartDial(const std::string& remote_ufrag,
                                          const std::string& remote_pwd);
  Result<std::shared_ptr<Conn>> StartAccept(const std::string& remote_ufrag,
                                            const std::string& remote_pwd);
  Error AwaitConnect(const base::Context& ctx);
  std::shared_ptr<CandidatePair> getSelectedPair() const { return selected_pair_.load(); }

  // Moves the connection to the pair of the two candidates (controlling agents, with
  // renomination enabled); the switch happens when the peer answers.
  Error RenominateCandidate(const CandidatePtr& local, const CandidatePtr& remote);
  // Sends one more check on each pair that has not succeeded and has no relay end. Once a pair is
  // selected nothing checks the others, so a direct path that failed while a relay was chosen
  // would never be found when it opens later; a pair that answers succeeds, and the selection
  // stays until a renomination moves it.
  Error CheckDirectPairsAgain();

  bool isControlling() const { return is_controlling_.load(); }

  // --- CandidateAgent ---
  const std::shared_ptr<taskloop::Loop>& TaskLoop() const override { return loop_; }
  const base::Logger& Log() const override { return log_; }
  uint8_t TCPPriorityOffset() const override { return static_cast<uint8_t>(tcp_priority_offset_); }
  void RegisterStartedCandidate(const std::shared_ptr<Candidate>& c) override;
  void UnregisterStartedCandidate(const Candidate* c) override;
  void HandleInbound(stun::Message& m, const std::shared_ptr<Candidate>& local,
                     const NetAddr& src) override {
    handleInbound(m, local, src);
  }
  std::shared_ptr<Candidate> ValidateNonSTUNTraffic(const std::shared_ptr<Candidate>& local,
                                                    const NetAddr& src) override;
  Result<size_t> WriteToBuffer(std::span<const uint8_t> p) override;
  Result<size_t> WriteBatchToBuffer(std::span<const std::span<const uint8_t>> pkts) override;

  // Who takes the data packets in place of the receive queue: called on the receiving
  // candidate's task (several candidates may call at once), it must not block.
  using PacketHandler = std::function<void(std::span<const std::span<const uint8_t>>)>;
  // Hands every data packet to fn as its batch arrives, first those already queued; the
  // connection's reads then see nothing more. Null goes back to queueing. Closing the agent
  // drops the handler.
  void SetPacketHandler(PacketHandler fn);
  std::shared_ptr<CandidatePair> SelectedPair() const override { return selected_pair_.load(); }
  base::Clock& GetClock() const override { return *clock_; }

  // --- Inner steps (on the loop unless noted) ---
  bool addRemoteCandidate(const CandidatePtr& c);
  CandidatePtr findRemoteCandidate(NetworkType t, const NetAddr& addr);
  void removeUfragFromMux();
  void deleteAllCandidates();
  std::shared_ptr<CandidatePair> addPair(const CandidatePtr& local, const CandidatePtr& remote);
  std::shared_ptr<CandidatePair> findPair(const CandidatePtr& local, const CandidatePtr& remote);
  std::shared_ptr<CandidatePair> getBestAvailableCandidatePair();
  std::shared_ptr<CandidatePair> getBestValidCandidatePair();
  // Not on the loop: starts the checks once per agent.
  Error startConnectivityChecks(bool is_controlling, const std::string& remote_ufrag,
                                const std::string& remote_pwd);
  // The loop's part of the start, without the ticks: what tests drive by hand.
  void beginChecks(bool is_controlling, const std::string& remote_ufrag,
                   const std::string& remote_pwd);
  // One contact step: what each tick runs.
  void contactStep();
  // How long the next tick waits after a contact step that left `last_seen`. Any task.
  base::Duration checkTaskInterval(ConnectionState last_seen) const;
  ConnectionState lastSeenState() const { return last_seen_state_.load(); }
  void updateConnectionState(ConnectionState s);
  ConnectionState connectionState() const { return connection_state_.load(); }
  void setSelectedPair(const std::shared_ptr<CandidatePair>& p);
  void pingAllCandidates();
  void checkKeepalive();
  bool validateSelectedPair();
  void keepAliveCandidatesForRenomination();
  void setSelector();
  pairCandidateSelector* getSelector() const;

  void sendBindingRequest(const stun::Message& m, const CandidatePtr& local,
                          const CandidatePtr& remote);
  void sendBindingSuccess(const stun::Message& m, const CandidatePtr& local,
                          const CandidatePtr& remote);
  void sendSTUN(const stun::Message& m, const CandidatePtr& local, const CandidatePtr& remote);
  void invalidatePendingBindingRequests(base::Time t);
  std::optional<std::pair<bindingRequest, base::Duration>> handleInboundBindingSuccess(
      const stun::TransactionID& id);
  void handleInbound(const stun::Message& m, const CandidatePtr& local, const NetAddr& src);
  std::pair<CandidatePtr, bool> handleInboundRequest(CandidatePtr remote, const CandidatePtr& local,
                                                     const NetAddr& src, const stun::Message& m);
  bool handleInboundResponse(const CandidatePtr& remote, const CandidatePtr& local,
                             const NetAddr& src, const stun::Message& m);
  void handleRoleConflict(const stun::Message& m, const CandidatePtr& local,
                          const CandidatePtr& remote, uint64_t remote_tiebreaker);
  void handleBindingRequestWithCustomHandler(const stun::Message& m, const CandidatePtr& local,
                                             const CandidatePtr& remote,
                                             const std::shared_ptr<CandidatePair>& pair);

  Error renominateOnLoop(const CandidatePtr& local, const CandidatePtr& remote);
  Error sendNominationRequest(const std::shared_ptr<CandidatePair>& pair, uint32_t value);
  double evaluateCandidatePairQuality(const CandidatePair* pair) const;
  bool shouldRenominate(const std::shared_ptr<CandidatePair>& current,
                        const std::shared_ptr<CandidatePair>& candidate) const;
  std::shared_ptr<CandidatePair> findBestCandidatePair();

  // The checklist, for tests and statistics (on the loop).
  const std::vector<std::shared_ptr<CandidatePair>>& checklist() const { return checklist_; }
  size_t pendingBindingRequestCount() const { return pending_binding_requests_.size(); }

  // --- Settings the rest of the package reads (fixed after construction unless noted) ---
  const std::string& localUfrag() const { return local_ufrag_; }   // on the loop
  const std::string& localPwd() const { return local_pwd_; }       // on the loop
  const std::string& remoteUfrag() const { return remote_ufrag_; } // on the loop
  const std::string& remotePwd() const { return remote_pwd_; }     // on the loop
  uint64_t tieBreaker() const { return tie_breaker_; }
  bool lite() const { return lite_; }
  uint16_t maxBindingRequests() const { return max_binding_requests_; }
  base::Duration acceptanceMinWait(CandidateType t, bool* known) const;
  bool enableUseCandidateCheckPriority() const { return enable_use_candidate_check_priority_; }
  bool enableRenomination() const { return enable_renomination_; }
  bool automaticRenomination() const { return automatic_renomination_; }
  base::Duration renominationInterval() const { return renomination_interval_; }
  uint16_t nominationAttribute() const { return nomination_attribute_; }
  base::Time lastRenominationTime;  // on the loop
  base::Duration disconnectedTimeout() const { return disconnected_timeout_; }
  base::Duration failedTimeout() const { return failed_timeout_; }
  base::Duration keepaliveInterval() const { return keepalive_interval_; }
  base::Duration checkInterval() const { return check_interval_; }
  const std::vector<NetworkType>& networkTypes() const { return network_types_; }
  const std::vector<CandidateType>& candidateTypes() const { return candidate_types_; }
  std::vector<stun::URI> urls() const;
  const std::vector<AddressRewriteRule>& addressRewriteRules() const { return address_rewrite_rules_; }
  const std::shared_ptr<const addressRewriteMapper>& rewriteMapper() const {
    return address_rewrite_mapper_;
  }
  MulticastDNSMode mDNSMode() const { return mdns_mode_; }
  // The multicast-DNS connection; null when the mode is disabled or after close.
  std::shared_ptr<mdns::Conn> mdnsConn() const;
  const std::string& mDNSName() const { return mdns_name_; }
  base::Duration stunGatherTimeout() const { return stun_gather_timeout_; }
  const std::shared_ptr<stdnet::Net>& net() const { return net_; }
  const std::shared_ptr<base::Signal>& startedSignal() const { return started_ch_; }

 private:
  friend AgentOption WithUrls(std::vector<stun::URI> urls);
  friend AgentOption WithNetworkTypes(std::vector<NetworkType> types);
  friend AgentOption WithCandidateTypes(std::vector<CandidateType> types);
  friend AgentOption WithLocalCredentials(std::string ufrag, std::string pwd);
  friend AgentOption WithICELite(bool lite);
  friend AgentOption WithPortRange(uint16_t port_min, uint16_t port_max);
  friend AgentOption WithLoggerFactory(std::shared_ptr<base::LoggerFactory> factory);
  friend AgentOption WithInterfaceFilter(InterfaceFilter filter);
  friend AgentOption WithIPFilter(IPFilter filter);
  friend AgentOption WithRemoteIPFilter(IPFilter filter);
  friend AgentOption WithNet(std::shared_ptr<stdnet::Net> net);
  friend AgentOption WithMulticastDNSMode(MulticastDNSMode mode);
  friend AgentOption WithMulticastDNSHostName(std::string name);
  friend AgentOption WithTCPMux(std::shared_ptr<TCPMux> mux);
  friend AgentOption WithUDPMux(std::shared_ptr<UDPMux> mux);
  friend AgentOption WithProxyDialer(base::net::DialFunc dialer);
  friend AgentOption WithBindingRequestHandler(BindingRequestHandler handler);
  friend AgentOption WithAddressRewriteRules(std::vector<AddressRewriteRule> rules);
  friend AgentOption WithDisconnectedTimeout(base::Duration d);
  friend AgentOption WithFailedTimeout(base::Duration d);
  friend AgentOption WithKeepaliveInterval(base::Duration d);
  friend AgentOption WithHostAcceptanceMinWait(base::Duration d);
  friend AgentOption WithSrflxAcceptanceMinWait(base::Duration d);
  friend AgentOption WithPrflxAcceptanceMinWait(base::Duration d);
  friend AgentOption WithRelayAcceptanceMinWait(base::Duration d);
  friend AgentOption WithSTUNGatherTimeout(base::Duration d);
  friend AgentOption WithMaxBindingRequests(uint16_t n);
  friend AgentOption WithIncludeLoopback();
  friend AgentOption WithDisableActiveTCP();
  friend AgentOption WithEnableUseCandidateCheckPriority();
  friend AgentOption WithRenomination(NominationValueGenerator generator);
  friend AgentOption WithNominationAttribute(uint16_t type);
  friend AgentOption WithAutomaticRenomination(base::Duration interval);
  friend class Conn;

  Agent() = default;
  static Result<std::shared_ptr<Agent>> createAgentBase(const AgentConfig& config);
  Error newAgentWithConfig(const AgentConfig& config, const std::vector<AgentOption>& opts);
  Error appendAddressRewriteRules(const std::vector<AddressRewriteRule>& rules);
  Error close(bool graceful);
  void closingStep();
  void abortStartedCandidateIO();
  void closeMulticastConn();
  // The contact steps after the start: a tick of the clock, or a forced contact, asks for one
  // (requestStep); runContactSteps runs it and whatever was forced meanwhile, then arms the next
  // tick. may_wait: whether this thread may wait for the loop's turn.
  void requestStep(bool forced);
  void runContactSteps(bool may_wait);
  Result<std::shared_ptr<Conn>> startConnect(bool is_controlling, const std::string& remote_ufrag,
                                             const std::string& remote_pwd);
  void forceContact();
  std::vector<CandidateStats> getCandidatesStats(bool local);
  void srflxWorker(const base::Context& ctx, const std::string& network, const stun::URI& url,
                   const base::net::AddrPort& local);
  void srflxMuxWorker(const base::Context& ctx, const std::string& network, const stun::URI& url,
                      const base::net::AddrPort& listen);
  void srflxMappedWorker(const base::Context& ctx, const std::string& network,
                         const std::vector<ifaceAddr>& addrs);
  // One allocation: connects to the URL's server from `bind`, allocates and adds its candidates.
  void relayWorker(const base::Context& ctx, const stun::URI& url, const std::string& network,
                   const std::string& bind, const std::vector<ifaceAddr>& addrs);
  // Adds a candidate made here with its connection, closing both when the add fails.
  void addGatheredCandidate(const base::Context& ctx, const CandidatePtr& c,
                            const std::shared_ptr<base::net::PacketConn>& conn,
                            std::string_view failure_format);

  // Peer-reflexive replacement.
  void replaceRedundantPeerReflexiveCandidates(std::vector<CandidatePtr>& list,
                                               const CandidatePtr& c);
  void replaceRemoteInPairs(const CandidatePtr& old_remote, const CandidatePtr& new_remote);
  void addRemotePassiveTCPCandidate(const CandidatePtr& remote);
  void resolveAndAddMulticastCandidate(const std::shared_ptr<CandidateHost>& c);
  bool shouldAcceptRemoteCandidate(const CandidatePtr& c);
  size_t remoteCandidateCount() const;

  std::shared_ptr<taskloop::Loop> loop_;
  std::mutex started_candidates_mu_;  // guards started_candidates_; held only to copy or edit
  std::vector<std::shared_ptr<Candidate>> started_candidates_;
  bool constructed_ = false;

  struct Handlers {
    base::AtomicSharedPtr<const std::function<void(ConnectionState)>> state;
    base::AtomicSharedPtr<const std::function<void(const CandidatePtr&)>> candidate;
    base::AtomicSharedPtr<const std::function<void(const CandidatePtr&, const CandidatePtr&)>>
        pair;
  };
  std::shared_ptr<Handlers> handlers_ = std::make_shared<Handlers>();

  std::shared_ptr<base::Signal> on_connected_ = std::make_shared<base::Signal>();
  uint64_t tie_breaker_ = 0;
  bool lite_ = false;
  std::atomic<ConnectionState> connection_state_{ConnectionState::kNew};
  GatheringState gathering_state_ = GatheringState::kNew;  // on the loop
  MulticastDNSMode mdns_mode_ = MulticastDNSMode::kQueryOnly;
  mutable std::mutex mdns_mu_;  // guards mdns_conn_, which close takes away
  std::shared_ptr<mdns::Conn> mdns_conn_;
  std::string mdns_name_;
  std::mutex have_started_mu_;  // serialises the start of checks
  std::shared_ptr<base::Signal> started_ch_ = std::make_shared<base::Signal>();
  std::atomic<bool> is_controlling_{false};
  uint16_t max_binding_requests_ = 7;
  base::Duration host_acceptance_min_wait_{};
  base::Duration srflx_acceptance_min_wait_{};
  base::Duration prflx_acceptance_min_wait_{};
  base::Duration relay_acceptance_min_wait_{};
  base::Duration stun_gather_timeout_{};
  uint16_t tcp_priority_offset_ = 27;
  bool disable_active_tcp_ = false;
  uint16_t port_min_ = 0;
  uint16_t port_max_ = 0;
  std::vector<CandidateType> candidate_types_;
  base::Duration disconnected_timeout_{};
  base::Duration failed_timeout_{};
  base::Duration keepalive_interval_{};
  base::Duration check_interval_{};
  std::string local_ufrag_, local_pwd_;    // on the loop
  std::string remote_ufrag_, remote_pwd_;  // on the loop
  std::map<NetworkType, std::vector<CandidatePtr>> local_candidates_;   // on the loop
  std::map<NetworkType, std::vector<CandidatePtr>> remote_candidates_;  // on the loop
  std::vector<std::shared_ptr<CandidatePair>> checklist_;               // on the loop
  uint64_t next_pair_id_ = 0;                                           // on the loop
  std::unordered_map<uint64_t, std::shared_ptr<CandidatePair>> pairs_by_id_;  // on the loop
  mutable std::shared_mutex selector_lock_;  // guards selector_; never held while it runs
  std::unique_ptr<pairCandidateSelector> selector_;
  base::AtomicSharedPtr<CandidatePair> selected_pair_;
  mutable std::mutex urls_mu_;  // guards urls_, which WithUrls may replace on a running agent
  std::vector<stun::URI> urls_;
  std::vector<NetworkType> network_types_;
  std::vector<NetworkType> turn_transport_protocols_;
  std::vector<AddressRewriteRule> address_rewrite_rules_;
  std::shared_ptr<PacketBuffer> buf_;
  // Guards packet_handler_, and with it the switch from queueing to handing over, so that no
  // packet is queued after the handler took the queue.
  std::mutex packet_handler_mu_;
  std::shared_ptr<const PacketHandler> packet_handler_;   // guarded by packet_handler_mu_
  std::vector<bindingRequest> pending_binding_requests_;  // on the loop, oldest first
  std::shared_ptr<const addressRewriteMapper> address_rewrite_mapper_;
  BindingRequestHandler user_binding_request_handler_;
  std::function<void()> gather_candidate_cancel_ = [] {};
  std::shared_ptr<base::Signal> gather_candidate_done_;
  std::shared_ptr<handlerNotifier<ConnectionState>> connection_state_notifier_;
  std::shared_ptr<handlerNotifier<CandidatePtr>> candidate_notifier_;
  std::shared_ptr<handlerNotifier<std::shared_ptr<CandidatePair>>> selected_candidate_pair_notifier_;
  std::shared_ptr<base::LoggerFactory> logger_factory_;
  base::Logger log_;
  std::shared_ptr<stdnet::Net> net_;
  std::shared_ptr<TCPMux> tcp_mux_;
  std::shared_ptr<UDPMux> udp_mux_;
  std::shared_ptr<UniversalUDPMux> udp_mux_srflx_;
  InterfaceFilter interface_filter_;
  IPFilter ip_filter_;
  IPFilter remote_ip_filter_;
  bool include_loopback_ = false;
  bool insecure_skip_verify_ = false;
  base::net::DialFunc proxy_dialer_;
  turnClientFactory turn_client_factory_ = defaultTurnClient;
  bool enable_use_candidate_check_priority_ = false;
  bool enable_renomination_ = false;
  NominationValueGenerator nomination_value_generator_;
  uint16_t nomination_attribute_ = 0xC001;
  ContinualGatheringPolicy continual_gathering_policy_ = ContinualGatheringPolicy::kGatherOnce;
  base::Duration network_monitor_interval_ = std::chrono::seconds(2);
  std::map<std::string, base::net::IP> last_known_interfaces_;
  bool automatic_renomination_ = false;
  base::Duration renomination_interval_ = std::chrono::seconds(3);
  base::Clock* clock_ = &base::RealClock();
  // The checks between the start and the close hold no thread: a timer on the clock asks for
  // each step, which runs on the timer's thread when the loop is free and else on a pooled
  // thread that waits for its turn; a forced contact replaces the pending tick.
  struct checkSteps {
    std::mutex mu;
    std::condition_variable idle;   // `running` went false
    std::shared_ptr<base::Timer> timer;  // guarded by mu
    bool started = false;           // guarded by mu
    bool forced = false;            // guarded by mu: a contact forced while a step ran
    bool running = false;           // guarded by mu: a step is asked for or under way
    bool closed = false;            // guarded by mu
  };
  checkSteps checks_;

  // The ticks' own record: the state seen after the last contact step, and when the agent
  // entered Checking. Written on the loop; the state is also read when a tick is armed.
  std::atomic<ConnectionState> last_seen_state_{ConnectionState::kUnknown};
  base::Time checking_start_;
};

// The agent's packet connection over the selected pair.
class Conn final {
 public:
  explicit Conn(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}

  Result<size_t> Read(std::span<uint8_t> p);
  // Waits as Read does, then takes every queued packet msgs has room for (see
  // PacketBuffer::ReadBatch); the addresses are left alone.
  Result<size_t> ReadBatch(std::span<base::net::PacketConn::Message> msgs);
  Result<size_t> Write(std::span<const uint8_t> p);
  // Every packet, in order, as one datagram each over the selected pair, in one batch (one
  // system call where the socket can); the bytes sent. Errors as Write's.
  Result<size_t> WriteBatch(std::span<const std::span<const uint8_t>> pkts);
  // Closes the agent.
  Error Close();
  // The selected pair's local or remote address; nullopt without a selected pair.
  std::optional<NetAddr> LocalAddr() const;
  std::optional<NetAddr> RemoteAddr() const;
  Error SetDeadline(base::Time t);
  Error SetReadDeadline(base::Time t);
  Error SetWriteDeadline(base::Time t);
  // Data packets go to fn as they arrive rather than to reads (see Agent::SetPacketHandler),
  // still counted as received.
  void SetPacketHandler(Agent::PacketHandler fn);
  uint64_t BytesReceived() const { return bytes_received_->load(); }
  uint64_t BytesSent() const { return bytes_sent_.load(); }
  const std::shared_ptr<Agent>& agent() const { return agent_; }

 private:
  // Shared with the packet handler, which may outlive the connection.
  const std::shared_ptr<std::atomic<uint64_t>> bytes_received_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<uint64_t> bytes_sent_{0};
  std::shared_ptr<Agent> agent_;
};

// The quality score that automatic renomination ranks succeeded pairs by.
double pairQualityScore(const CandidatePair* pair, base::Time now);

}  // namespace vantrel::ice
