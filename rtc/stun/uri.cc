#include "rtc/stun/uri.h"

#include <cctype>
#include <charconv>

#include "base/format.h"
#include "base/net/addr.h"
#include "base/text.h"

namespace vantrel::stun {

std::string_view SchemeTypeString(SchemeType s) {
  switch (s) {
    case SchemeType::kSTUN: return "stun";
    case SchemeType::kSTUNS: return "stuns";
    case SchemeType::kTURN: return "turn";
    case SchemeType::kTURNS: return "turns";
    case SchemeType::kUnknown: break;
  }
  return "unknown";
}

std::string_view ProtoTypeString(ProtoType p) {
  switch (p) {
    case ProtoType::kUDP: return "udp";
    case ProtoType::kTCP: return "tcp";
    case ProtoType::kUnknown: break;
  }
  return "unknown";
}

namespace {

// RFC 3986 reg-name: unreserved, percent-encoded and sub-delimiter characters.
bool ValidRegName(std::string_view h) {
  if (h.empty()) return false;
  for (size_t i = 0; i < h.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(h[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    if (c == '%' && i + 2 < h.size() && std::isxdigit(static_cast<unsigned char>(h[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(h[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

base::Result<URI> URI::Parse(std::string_view text) {
  URI u;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return base::Fail(kErrSchemeType);
  const std::string scheme = base::text::ToLower(text.substr(0, colon));
  if (scheme == "stun") {
    u.scheme = SchemeType::kSTUN;
  } else if (scheme == "stuns") {
    u.scheme = SchemeType::kSTUNS;
  } else if (scheme == "turn") {
    u.scheme = SchemeType::kTURN;
  } else if (scheme == "turns") {
    u.scheme = SchemeType::kTURNS;
  } else {
    return base::Fail(kErrSchemeType);
  }
  std::string_view rest = text.substr(colon + 1);
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (u.scheme == SchemeType::kSTUN || u.scheme == SchemeType::kSTUNS) {
      return base::Fail(kErrSTUNQuery);
    }
  }

  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::Fail(kErrHost);
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail(kErrHost);
      port = after.substr(1);
      if (port.empty()) return base::Fail(kErrPort);
    }
    auto ip = base::net::IP::Parse(host);
    if (!ip || !ip->Is6() || !ip->Zone().empty()) return base::Fail(kErrHost);
  } else {
    if (const size_t c = rest.rfind(':'); c != std::string_view::npos) {
      host = rest.substr(0, c);
      port = rest.substr(c + 1);
      if (port.empty()) return base::Fail(kErrPort);
    }
    if (!ValidRegName(host)) return base::Fail(kErrHost);
  }
  u.host = std::string(host);

  if (port.empty()) {
    u.port = u.IsSecure() ? kDefaultTLSPort : kDefaultPort;
  } else {
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535 ||
        port.front() == '+' || port.front() == '-') {
      return base::Fail(kErrPort);
    }
    u.port = p;
  }

  if (!query.empty() || text.find('?') != std::string_view::npos) {
    constexpr std::string_view kKey = "transport=";
    if (query.substr(0, kKey.size()) != kKey) return base::Fail(kErrInvalidQuery);
    const std::string value = base::text::ToLower(query.substr(kKey.size()));
    if (value == "udp") {
      u.proto = ProtoType::kUDP;
    } else if (value == "tcp") {
      u.proto = ProtoType::kTCP;
    } else {
      return base::Fail(kErrProtoType);
    }
  }
  return u;
}

std::string URI::String() const {
  std::string host_text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string s = base::Sprintf("%s:%s:%d", SchemeTypeString(scheme), host_text, port);
  if (proto != ProtoType::kUnknown) {
    s += "?transport=";
    s += ProtoTypeString(proto);
  }
  return s;
}

}  // namespace vantrel::stun
