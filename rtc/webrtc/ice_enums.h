// The ICE enumerations of the WebRTC API, with their text and JSON forms. A value outside a
// table reads as "unknown"; parsing an unknown text gives the zero value unless it says
// otherwise.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::webrtc {

enum class ICERole : int { kUnknown = 0, kControlling = 1, kControlled = 2 };
std::string_view String(ICERole r);
std::string MarshalText(ICERole r);
// Exactly "controlling" or "controlled"; anything else gives kUnknown, without an error.
ICERole UnmarshalICERole(std::string_view text);

// No unknown member: 0 is the password type.
enum class ICECredentialType : int { kPassword = 0, kOauth = 1 };
std::string_view String(ICECredentialType t);
// The text as a JSON string ("unknown" outside the table).
std::string MarshalJSON(ICECredentialType t);
// A JSON string "password" or "oauth" (case counts); any other string fails with
// "invalid ICECredentialType: (%s)" and leaves *out as it was.
base::Error UnmarshalJSON(std::string_view json, ICECredentialType* out);

// No unknown member: 0 is "all".
enum class ICETransportPolicy : int { kAll = 0, kRelay = 1, kNoHost = 2 };
std::string_view String(ICETransportPolicy p);
std::string MarshalJSON(ICETransportPolicy p);
// "relay" and "nohost" give their members; every other string gives kAll without an error.
base::Error UnmarshalJSON(std::string_view json, ICETransportPolicy* out);

enum class ICEGathererState : int {
  kUnknown = 0,
  kNew = 1,
  kGathering = 2,
  kComplete = 3,
  kClosed = 4,
};
std::string_view String(ICEGathererState s);

// Numbered as the agent's connection state, so agent states are copied across unchanged.
enum class ICETransportState : int {
  kUnknown = 0,
  kNew = 1,
  kChecking = 2,
  kConnected = 3,
  kCompleted = 4,
  kFailed = 5,
  kDisconnected = 6,
  kClosed = 7,
};
std::string_view String(ICETransportState s);
std::string MarshalText(ICETransportState s);
// Exactly one of the seven texts; anything else gives kUnknown, without an error.
ICETransportState UnmarshalICETransportState(std::string_view text);

// The peer connection's view: 5 and 6 are the other way round from ICETransportState's.
enum class ICEConnectionState : int {
  kUnknown = 0,
  kNew = 1,
  kChecking = 2,
  kConnected = 3,
  kCompleted = 4,
  kDisconnected = 5,
  kFailed = 6,
  kClosed = 7,
};
std::string_view String(ICEConnectionState s);

}  // namespace vantrel::webrtc
