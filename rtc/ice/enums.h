// The ICE enumerations with their text forms, and the related address of a candidate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::ice {

using base::Error;
using base::Result;

VANTREL_SENTINEL(ErrUnknownType, "Unknown");
VANTREL_SENTINEL(errUnknownRole, "unknown role");

enum class CandidateType : uint8_t {
  kUnspecified = 0,
  kHost = 1,
  kServerReflexive = 2,
  kPeerReflexive = 3,
  kRelay = 4,
};
std::string_view String(CandidateType t);  // "host", ...; "Unknown candidate type"
// The preference of RFC 8445 §5.1.2.2: host 126, prflx 110, srflx 100, relay and others 0.
uint16_t Preference(CandidateType t);

enum class NetworkType : int {
  kUDP4 = 1,
  kUDP6 = 2,
  kTCP4 = 3,
  kTCP6 = 4,
};
std::string_view String(NetworkType t);  // "udp4", ...; "Unknown"
// The transport word of a candidate line: "udp", "tcp", "Unknown".
std::string_view NetworkShort(NetworkType t);
inline bool IsUDP(NetworkType t) { return t == NetworkType::kUDP4 || t == NetworkType::kUDP6; }
inline bool IsTCP(NetworkType t) { return t == NetworkType::kTCP4 || t == NetworkType::kTCP6; }
inline bool IsIPv4(NetworkType t) { return t == NetworkType::kUDP4 || t == NetworkType::kTCP4; }
inline bool IsIPv6(NetworkType t) { return t == NetworkType::kUDP6 || t == NetworkType::kTCP6; }

enum class TCPType : int {
  kUnspecified = 0,
  kActive = 1,
  kPassive = 2,
  kSimultaneousOpen = 3,
};
std::string_view String(TCPType t);  // "", "active", "passive", "so"; "Unknown"
// "active", "passive", "so" (after lower-casing); kUnspecified otherwise.
TCPType NewTCPType(std::string_view text);

enum class CandidatePairState : int {
  kWaiting = 1,
  kInProgress = 2,
  kFailed = 3,
  kSucceeded = 4,
};
std::string_view String(CandidatePairState s);

enum class ConnectionState : int {
  kUnknown = 0,
  kNew = 1,
  kChecking = 2,
  kConnected = 3,
  kCompleted = 4,
  kFailed = 5,
  kDisconnected = 6,
  kClosed = 7,
};
std::string_view String(ConnectionState s);

enum class GatheringState : int {
  kUnknown = 0,
  kNew = 1,
  kGathering = 2,
  kComplete = 3,
};
std::string_view String(GatheringState s);

enum class ContinualGatheringPolicy : int {
  kGatherOnce = 0,
  kGatherContinually = 1,
};
std::string_view String(ContinualGatheringPolicy p);

enum class Role : int {
  kControlling = 0,
  kControlled = 1,
};
std::string_view String(Role r);
std::string MarshalText(Role r);
// Exactly "controlling" or "controlled"; otherwise "unknown role" and the text in quotes.
Result<Role> UnmarshalRole(std::string_view text);

struct CandidateRelatedAddress {
  std::string address;
  int port = 0;
  // " related %s:%d"
  std::string String() const;
  friend bool operator==(const CandidateRelatedAddress&, const CandidateRelatedAddress&) = default;
};

}  // namespace vantrel::ice
