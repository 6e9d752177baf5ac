// The engine settings of a peer connection: a plain record read by the transports built from an
// API. Every field starts at its zero value (absent, empty, false, 0), which leaves each layer's
// own default in force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "base/net/conn.h"
#include "rtc/ice/agent.h"
#include "rtc/stdnet/net.h"
#include "rtc/webrtc/dtls_enums.h"
#include "rtc/webrtc/ice_candidate.h"

struct x509_st;

namespace vantrel::webrtc {

// Gives the value each nomination carries.
using NominationValueGenerator = std::function<uint32_t()>;

struct renominationSettings {
  bool enabled = false;
  NominationValueGenerator generator;
  bool automatic = false;
  // Set only on the working copy that options edit; never stored.
  bool manual = false;
  std::optional<base::Duration> automaticInterval;  // absent: the agent's own
  std::optional<uint16_t> attributeType;            // absent: the agent's own
};

// Edits the working copy of the renomination settings.
using RenominationOption = std::function<void(renominationSettings&)>;

// Renomination asked for by hand only: automatic renomination off.
RenominationOption WithManualRenomination();

// A generator of its own counter: 1, 2, 3, ..., wrapping to 0 after 4294967295. Copies share the
// counter.
NominationValueGenerator DefaultNominationValueGenerator();

// The numbering of the agent's network types, with 0 for none.
enum class NetworkType : int {
  kUnknown = 0,
  kUDP4 = 1,
  kUDP6 = 2,
  kTCP4 = 3,
  kTCP6 = 4,
};
// The agent's network type as this enumeration: 1 to 4 keep their number; anything else gives
// kUnknown and "unknown network type: Unknown".
base::Result<NetworkType> getNetworkType(ice::NetworkType t);

class SettingEngine {
 public:
  // Turns renomination on. The options edit a copy of the current record (absent ones are
  // skipped); an interval that is present but not above zero is refused and nothing changes. A
  // copy without a generator gets the default counter; automatic renomination is on unless the
  // options asked for manual renomination, so each call decides it afresh, while a stored
  // generator stays.
  base::Error SetICERenomination(const std::vector<RenominationOption>& options = {});

  // The DTLS cipher suites by their IANA numbers, in order of preference (an empty list is
  // refused when a transport starts).
  void SetDTLSCipherSuites(std::vector<uint16_t> suites) { dtls.cipherSuites = std::move(suites); }

  // What the daemon's peer connection sets.
  void SetNet(std::shared_ptr<stdnet::Net> n) { net = std::move(n); }
  void SetRemoteIPFilter(ice::IPFilter f) { candidates.RemoteIPFilter = std::move(f); }
  void SetInterfaceFilter(ice::InterfaceFilter f) { candidates.InterfaceFilter = std::move(f); }
  void DetachDataChannels() { detach.DataChannels = true; }
  void SetSCTPRTOMax(base::Duration d) { sctp.rtoMax = d; }
  void SetSCTPRTOMin(base::Duration d) { sctp.rtoMin = d; }
  void SetSCTPMinCwnd(uint32_t bytes) { sctp.minCwnd = bytes; }
  void SetSCTPCwndCAStep(uint32_t bytes) { sctp.cwndCAStep = bytes; }
  void SetSCTPMaxReceiveBufferSize(uint32_t bytes) { sctp.maxReceiveBufferSize = bytes; }
  void SetSCTPLossTolerant(bool on) { sctp.lossTolerant = on; }
  void SetSCTPHOLDuplicate(bool on) { sctp.holDuplicate = on; }
  void SetSCTPCongestionControl(std::string name) { sctp.congestionControl = std::move(name); }
  void EnableSctpSnap(bool on) { sctp.enableSnap = on; }
  void SetRelayAcceptanceMinWait(base::Duration d) { timeout.ICERelayAcceptanceMinWait = d; }
  void SetICEMaxBindingRequests(uint16_t n) { iceMaxBindingRequests = n; }
  void SetICEMulticastDNSMode(ice::MulticastDNSMode mode) { candidates.MulticastDNSMode = mode; }

  // The receive MTU, 1500 when unset.
  size_t getReceiveMTU() const { return receiveMTU != 0 ? receiveMTU : kDefaultReceiveMTU; }
  static constexpr size_t kDefaultReceiveMTU = 1500;

  struct {
    uint16_t PortMin = 0;  // 0: unrestricted
    uint16_t PortMax = 0;
  } ephemeralUDP;

  struct {
    bool DataChannels = false;
  } detach;

  // Absent: the agent's own.
  struct {
    std::optional<base::Duration> ICEDisconnectedTimeout;
    std::optional<base::Duration> ICEFailedTimeout;
    std::optional<base::Duration> ICEKeepaliveInterval;
    std::optional<base::Duration> ICEHostAcceptanceMinWait;
    std::optional<base::Duration> ICESrflxAcceptanceMinWait;
    std::optional<base::Duration> ICEPrflxAcceptanceMinWait;
    std::optional<base::Duration> ICERelayAcceptanceMinWait;
    std::optional<base::Duration> ICESTUNGatherTimeout;
  } timeout;

  renominationSettings renomination;

  struct {
    bool ICELite = false;
    std::vector<NetworkType> ICENetworkTypes;  // empty: udp4 and udp6
    ice::InterfaceFilter InterfaceFilter;      // absent: no filter
    ice::IPFilter IPFilter;
    ice::IPFilter RemoteIPFilter;
    std::vector<std::string> NAT1To1IPs;
    ICECandidateType NAT1To1IPCandidateType = ICECandidateType::kUnknown;
    std::vector<ice::AddressRewriteRule> addressRewriteRules;
    ice::MulticastDNSMode MulticastDNSMode = ice::MulticastDNSMode::kUnset;
    std::string MulticastDNSHostName;
    std::string UsernameFragment;  // empty: random
    std::string Password;
    bool IncludeLoopbackCandidate = false;
  } candidates;

  // Replay protection is always on. Only the SRTP window can be set: OpenSSL keeps DTLS's at 64
  // records and libsrtp SRTCP's at 128 packets, and neither can be turned off.
  struct {
    // The SRTP receive replay window in packets (64 to 32767); absent: libsrtp's own (128).
    std::optional<uint32_t> SRTP;
  } replayProtection;

  struct {
    bool insecureSkipHelloVerify = false;
    // Off: the peer's certificate chain is not checked; its fingerprint decides.
    bool disableInsecureSkipVerify = false;
    // The first retransmission of a handshake flight; 0 means the DTLS layer's own (1 s).
    base::Duration retransmissionInterval{};
    // Key exchange groups by IANA number; empty for the DTLS layer's own.
    std::vector<uint16_t> ellipticCurves;
    std::function<std::pair<base::Context, base::CancelFunc>()> connectContextMaker;
    // 0 requests the extended master secret, 1 requires it, 2 refuses it.
    int extendedMasterSecret = 0;
    // 0 no client certificate, 1 request one, 2 require any (absent: 2), 3 verify one if
    // given, 4 require and verify one.
    std::optional<int> clientAuth;
    // Trusted roots for client and server chains, checked only when chains are.
    std::vector<std::shared_ptr<x509_st>> clientCAs;
    std::vector<std::shared_ptr<x509_st>> rootCAs;
    // Receives the connection's secrets in the NSS key log format, for a packet analyser.
    std::function<void(std::string_view line)> keyLogWriter;
    std::optional<std::vector<uint16_t>> cipherSuites;
    // Application protocols (ALPN).
    std::vector<std::string> supportedProtocols;
  } dtls;

  struct {
    uint32_t maxReceiveBufferSize = 0;
    uint32_t maxMessageSize = 0;  // 0: 1073741823 for the data channels' reads
    bool enableZeroChecksum = false;
    bool enableSnap = false;
    base::Duration rtoMax{};
    uint32_t minCwnd = 0;
    uint32_t fastRtxWnd = 0;
    uint32_t cwndCAStep = 0;
    bool lossTolerant = false;
    base::Duration rtoMin{};
    std::string congestionControl;
    bool holDuplicate = false;
  } sctp;

  // The role a side that answers takes when the offer left it open; kUnknown: by ICE role.
  DTLSRole answeringDTLSRole = DTLSRole::kUnknown;
  // The peer's certificate is always checked against the description's fingerprint: there is no
  // setting that turns the check off.
  // When set, the end of the DTLS connection does not close the peer connection.
  bool disableCloseByDTLS = false;
  // SRTP protection profiles by RFC 5764 number; empty means 8, 7, 1.
  std::vector<uint16_t> srtpProtectionProfiles;
  bool dataChannelBlockWrite = false;
  bool ignoreRidPauseForRecv = false;
  bool sdpMediaLevelFingerprints = false;
  // Lets a stream no description declared be matched to a section while the remote description
  // is only a provisional answer. Never set here.
  bool handleUndeclaredSSRCWithoutAnswer = false;

  // Absent: the system network.
  std::shared_ptr<stdnet::Net> net;
  std::shared_ptr<base::LoggerFactory> LoggerFactory;
  std::shared_ptr<ice::TCPMux> iceTCPMux;
  std::shared_ptr<ice::UDPMux> iceUDPMux;
  base::net::DialFunc iceProxyDialer;
  bool iceDisableActiveTCP = false;
  bool iceUseCandidateCheckPriority = false;
  ice::BindingRequestHandler iceBindingRequestHandler;
  std::optional<uint16_t> iceMaxBindingRequests;
  size_t receiveMTU = 0;

  bool disableMediaEngineCopy = false;
  bool disableMediaEngineMultipleCodecs = false;

  // The clock of the transports' timers (the real clock when unset; tests give a virtual one).
  base::Clock* Clock = nullptr;
};

}  // namespace vantrel::webrtc
