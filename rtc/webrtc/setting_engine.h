// The engine settings of a peer connection: a plain record read by the transports built from an
// API. Every field starts at its zero value. So far: the renomination setting, the agent's flag
// options and what the DTLS transport and its SRTP sessions read; the rest arrive with the parts
// that read them.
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
#include "rtc/webrtc/dtls_enums.h"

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

  renominationSettings renomination;
  struct {
    bool IncludeLoopbackCandidate = false;
  } candidates;
  bool iceDisableActiveTCP = false;
  bool iceUseCandidateCheckPriority = false;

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

  // The role a side that answers takes when the offer left it open; kUnknown: by ICE role.
  DTLSRole answeringDTLSRole = DTLSRole::kUnknown;
  // SRTP protection profiles by RFC 5764 number; empty means 8, 7, 1.
  std::vector<uint16_t> srtpProtectionProfiles;
  std::shared_ptr<base::LoggerFactory> LoggerFactory;
  // The clock of the DTLS transport's timers (the real clock when unset; tests give a virtual
  // one).
  base::Clock* Clock = nullptr;
};

}  // namespace vantrel::webrtc
