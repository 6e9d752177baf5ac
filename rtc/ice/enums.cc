#include "rtc/ice/enums.h"

#include "base/format.h"
#include "base/text.h"

namespace vantrel::ice {

std::string_view String(CandidateType t) {
  switch (t) {
    case CandidateType::kHost: return "host";
    case CandidateType::kServerReflexive: return "srflx";
    case CandidateType::kPeerReflexive: return "prflx";
    case CandidateType::kRelay: return "relay";
    case CandidateType::kUnspecified: break;
  }
  return "Unknown candidate type";
}

uint16_t Preference(CandidateType t) {
  switch (t) {
    case CandidateType::kHost: return 126;
    case CandidateType::kPeerReflexive: return 110;
    case CandidateType::kServerReflexive: return 100;
    default: return 0;
  }
}

std::string_view String(NetworkType t) {
  switch (t) {
    case NetworkType::kUDP4: return "udp4";
    case NetworkType::kUDP6: return "udp6";
    case NetworkType::kTCP4: return "tcp4";
    case NetworkType::kTCP6: return "tcp6";
  }
  return "Unknown";
}

std::string_view NetworkShort(NetworkType t) {
  if (IsUDP(t)) return "udp";
  if (IsTCP(t)) return "tcp";
  return "Unknown";
}

std::string_view String(TCPType t) {
  switch (t) {
    case TCPType::kUnspecified: return "";
    case TCPType::kActive: return "active";
    case TCPType::kPassive: return "passive";
    case TCPType::kSimultaneousOpen: return "so";
  }
  return "Unknown";
}

TCPType NewTCPType(std::string_view text) {
  const std::string s = base::text::ToLower(text);
  if (s == "active") return TCPType::kActive;
  if (s == "passive") return TCPType::kPassive;
  if (s == "so") return TCPType::kSimultaneousOpen;
  return TCPType::kUnspecified;
}

std::string_view String(CandidatePairState s) {
  switch (s) {
    case CandidatePairState::kWaiting: return "waiting";
    case CandidatePairState::kInProgress: return "in-progress";
    case CandidatePairState::kFailed: return "failed";
    case CandidatePairState::kSucceeded: return "succeeded";
  }
  return "Unknown candidate pair state";
}

std::string_view String(ConnectionState s) {
  switch (s) {
    case ConnectionState::kNew: return "New";
    case ConnectionState::kChecking: return "Checking";
    case ConnectionState::kConnected: return "Connected";
    case ConnectionState::kCompleted: return "Completed";
    case ConnectionState::kFailed: return "Failed";
    case ConnectionState::kDisconnected: return "Disconnected";
    case ConnectionState::kClosed: return "Closed";
    case ConnectionState::kUnknown: break;
  }
  return "Invalid";
}

std::string_view String(GatheringState s) {
  switch (s) {
    case GatheringState::kNew: return "new";
    case GatheringState::kGathering: return "gathering";
    case GatheringState::kComplete: return "complete";
    case GatheringState::kUnknown: break;
  }
  return "Unknown";
}

std::string_view String(ContinualGatheringPolicy p) {
  switch (p) {
    case ContinualGatheringPolicy::kGatherOnce: return "gather_once";
    case ContinualGatheringPolicy::kGatherContinually: return "gather_continually";
  }
  return "unknown";
}

std::string_view String(Role r) {
  switch (r) {
    case Role::kControlling: return "controlling";
    case Role::kControlled: return "controlled";
  }
  return "unknown";
}

std::string MarshalText(Role r) { return std::string(String(r)); }

Result<Role> UnmarshalRole(std::string_view text) {
  if (text == "controlling") return Role::kControlling;
  if (text == "controlled") return Role::kControlled;
  return base::Fail(base::Errorf("%w %q", errUnknownRole, text));
}

std::string CandidateRelatedAddress::String() const {
  return base::Sprintf(" related %s:%d", address, port);
}

}  // namespace vantrel::ice
