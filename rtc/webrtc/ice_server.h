// One STUN or TURN server as the API user gives it: its URLs and the credentials TURN needs. The
// record holds a TURN password, so it has no text form and must never be logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rtc/stun/uri.h"
#include "rtc/webrtc/ice_enums.h"

namespace vantrel::webrtc {

struct OAuthCredential {
  std::string MACKey;
  std::string AccessToken;
  friend bool operator==(const OAuthCredential&, const OAuthCredential&) = default;
};

// A credential of any kind: a text (the password type), an OAuth credential, or another JSON
// value that a decoded document carried (which no credential type accepts).
using ICECredential = std::variant<std::string, OAuthCredential, base::json::Json>;

struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::optional<ICECredential> Credential;
  ICECredentialType CredentialType = ICECredentialType::kPassword;

  // The URLs parsed, in order, with TURN's credentials filled in; the first failure ends the call
  // with an InvalidAccessError around its cause.
  base::Result<std::vector<stun::URI>> urls() const;
  base::Error validate() const;
};

// One URL text parsed.
base::Result<stun::URI> parseURL(std::string_view url);

// Members "credential", "credentialType", "urls" (always; [] when empty), "username".
std::string MarshalJSON(const ICEServer& s);
// A JSON object; members applied before a failing one keep their values in *out.
base::Error UnmarshalJSON(std::string_view json, ICEServer* out);

}  // namespace vantrel::webrtc
