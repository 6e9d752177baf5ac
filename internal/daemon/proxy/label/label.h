// What a forward stream asks for: the label of its data channel is the whole request. This is
// the one grammar of those labels, of the target a TCP stream names and of the parsed request.
//
//   "tcp1:" host ":" port        a TCP connection the serving device makes to the target
//   "door1:" door                a connection to a door (a named local service)
//   "door1:" door "/" lane       the same with a datagram lane back to the opener
//   "udp1:"                      the per-peer datagram channel
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::proxy {

inline constexpr size_t kMaxLabel = 255;
inline constexpr size_t kMaxDoorName = 40;
inline constexpr size_t kLaneTokenLength = 32;

inline constexpr std::string_view kTCPPrefix = "tcp1:";
inline constexpr std::string_view kDoorPrefix = "door1:";
inline constexpr std::string_view kUDPLabel = "udp1:";

// A TCP or UDP endpoint as the serving device sees it.
struct Target {
  std::string host;
  int port = 0;

  // Host, ':' and the port; a host holding ':' (an IPv6 literal) goes in square brackets.
  std::string String() const;
  // "tcp1:" and the text form.
  std::string Label() const;

  friend bool operator==(const Target&, const Target&) = default;
};

// What an incoming stream asks for: a target (tcp1:) or a door with an optional lane (door1:).
struct Ask {
  proxy::Target target;
  std::string door;
  std::string lane;

  friend bool operator==(const Ask&, const Ask&) = default;
};

// "door1:" and the argument, which may already carry "/" and a lane token.
std::string DoorLabel(std::string_view door);

// Whether the label is one of the forward forms: it begins with "tcp1:" or "door1:", or is
// exactly "udp1:".
bool IsForwardLabel(std::string_view label);

// The request of a tcp1: or door1: label; anything else, "udp1:" included, is an error.
base::Result<Ask> ParseLabel(std::string_view label);

// A port as labels carry it: a decimal number in 1 to 65535 ("port %q is not a number", "port %d
// is outside 1-65535").
base::Result<int> ParsePort(std::string_view text);
// "host:port" (an IPv6 host in square brackets) with a non-empty host and such a port.
base::Result<Target> ParseHostPort(std::string_view text);

// Exactly 32 characters of 0-9 and a-f.
bool ValidLaneToken(std::string_view text);

}  // namespace vantrel::proxy
