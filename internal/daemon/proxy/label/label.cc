#include "internal/daemon/proxy/label/label.h"

#include <charconv>
#include <limits>

#include "base/format.h"
#include "base/net/addr.h"

namespace vantrel::proxy {
namespace {

base::Error CheckDoor(std::string_view name) {
  if (name.empty()) return base::NewError("channel label asks for a door with no name");
  if (name.size() > kMaxDoorName) {
    return base::Errorf("door name is %d bytes; refusing anything over %d", name.size(),
                        kMaxDoorName);
  }
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return base::Errorf("door name %q has a character that no door of ours has", name);
    }
  }
  return {};
}

}  // namespace

// A decimal integer with an optional sign, as a program's ordinary integer parsing takes it.
base::Result<int> ParsePort(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return base::Fail(base::Errorf("port %q is not a number", text));
  }
  if (negative) value = -value;
  if (value < 1 || value > 65535) {
    return base::Fail(base::Errorf("port %d is outside 1-65535", value));
  }
  return static_cast<int>(value);
}

base::Result<Target> ParseHostPort(std::string_view text) {
  auto split = base::net::SplitHostPort(text);
  if (!split) return base::Fail(base::Errorf("%q is not host:port: %w", text, split.error()));
  if (split->first.empty()) return base::Fail(base::Errorf("%q has no host", text));
  auto port = ParsePort(split->second);
  if (!port) return base::Fail(base::Errorf("%q: %w", text, port.error()));
  return Target{std::move(split->first), *port};
}

std::string Target::String() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string Target::Label() const { return std::string(kTCPPrefix) + String(); }

std::string DoorLabel(std::string_view door) { return std::string(kDoorPrefix).append(door); }

bool IsForwardLabel(std::string_view label) {
  return label.starts_with(kTCPPrefix) || label.starts_with(kDoorPrefix) || label == kUDPLabel;
}

bool ValidLaneToken(std::string_view text) {
  if (text.size() != kLaneTokenLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<Ask> ParseLabel(std::string_view label) {
  if (label.size() > kMaxLabel) {
    return base::Fail(base::Errorf("channel label is %d bytes; refusing anything over %d",
                                   label.size(), kMaxLabel));
  }
  if (label.starts_with(kDoorPrefix)) {
    std::string_view rest = label.substr(kDoorPrefix.size());
    std::string_view door = rest;
    std::string_view lane;
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      door = rest.substr(0, slash);
      lane = rest.substr(slash + 1);
    }
    if (base::Error err = CheckDoor(door)) return base::Fail(err);
    if (slash != std::string_view::npos && !ValidLaneToken(lane)) {
      return base::Fail(
          base::Errorf("door %q carries a lane token that cannot be one of ours", door));
    }
    Ask ask;
    ask.door = door;
    ask.lane = lane;
    return ask;
  }
  if (label.starts_with(kTCPPrefix)) {
    auto target = ParseHostPort(label.substr(kTCPPrefix.size()));
    if (!target) return base::Fail(target.error());
    Ask ask;
    ask.target = std::move(*target);
    return ask;
  }
  return base::Fail(base::Errorf("channel label %q names neither an address nor a door", label));
}

}  // namespace vantrel::proxy
