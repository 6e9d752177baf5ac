// STUN and TURN server URIs: "stun:host[:port]", "stuns:...", and
// "turn:host[:port][?transport=udp|tcp]", "turns:..." (RFC 7064, RFC 7065).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::stun {

VANTREL_SENTINEL(kErrSchemeType, "unknown scheme type");
VANTREL_SENTINEL(kErrSTUNQuery, "queries not supported in stun address");
VANTREL_SENTINEL(kErrInvalidQuery, "invalid query");
VANTREL_SENTINEL(kErrHost, "invalid hostname");
VANTREL_SENTINEL(kErrPort, "invalid port number");
VANTREL_SENTINEL(kErrProtoType, "invalid transport protocol type");

enum class SchemeType : int { kUnknown = 0, kSTUN = 1, kSTUNS = 2, kTURN = 3, kTURNS = 4 };
enum class ProtoType : int { kUnknown = 0, kUDP = 1, kTCP = 2 };

// "stun", "stuns", "turn", "turns"; "unknown" otherwise.
std::string_view SchemeTypeString(SchemeType s);
// "udp", "tcp"; "unknown" otherwise.
std::string_view ProtoTypeString(ProtoType p);

inline constexpr uint16_t kDefaultPort = 3478;
inline constexpr uint16_t kDefaultTLSPort = 5349;

struct URI {
  SchemeType scheme = SchemeType::kUnknown;
  std::string host;  // an IPv6 literal without its brackets
  int port = 0;
  std::string username;  // not part of the text: set from the server's credentials
  std::string password;
  ProtoType proto = ProtoType::kUnknown;  // the explicit transport; kUnknown when none is given

  // Scheme and host are case-insensitive; the host keeps the case it was written in. Without a
  // port, 3478 (5349 for stuns and turns) is filled in.
  static base::Result<URI> Parse(std::string_view text);
  // "turn:[2001:db8::1]:3478?transport=tcp"; never shows the credentials.
  std::string String() const;
  bool IsSecure() const { return scheme == SchemeType::kSTUNS || scheme == SchemeType::kTURNS; }
  friend bool operator==(const URI&, const URI&) = default;
};

}  // namespace vantrel::stun
