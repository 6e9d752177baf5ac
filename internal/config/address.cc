// Checks on the control-server and STUN addresses. The URL reader follows the rules (and the
// error texts) of Go's net/url, which the people who write env files already know.
#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"
#include "base/text.h"
#include "internal/config/config.h"

namespace vantrel::config {
namespace {

struct URL {
  std::string scheme;  // lower-cased
  std::string host;    // with port and brackets, unescaped
};

enum class Mode { kHost, kPath, kUserPassword, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that a host may carry literally; the rest (space, '{', '|', ...) are refused.
bool HostCharAllowed(char c) {
  if (IsAlnum(c)) return true;
  return std::strchr("-_.~!$&'()*+,;=:[]<>\"", c) != nullptr;
}

base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return base::Fail(base::Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      // In a host only escapes of non-ASCII bytes (and "%25" for a zone) are meaningful.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return base::Fail(base::Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && !HostCharAllowed(c)) {
      return base::Fail(base::Errorf("invalid character %q in host name", s.substr(i, 1)));
    }
    out += c;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail(base::NewError("missing ']' in host"));
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return base::Fail(base::Errorf("invalid port %q after host", port));
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return base::Fail(base::Errorf("invalid port %q after host", port));
    }
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    if (std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr) return false;
  }
  return true;
}

base::Result<URL> ParseRest(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Fail(base::NewError("net/url: invalid control character in URL"));
    }
  }
  URL url;
  std::string_view rest = raw;
  if (raw == "*") return url;

  // Scheme: a letter, then letters, digits, '+', '-' or '.', ended by ':'.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail(base::NewError("missing protocol scheme"));
      url.scheme = base::text::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

  if (rest.size() >= 1 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest.front() != '/') {
    if (!url.scheme.empty()) return url;  // opaque: "mailto:x", "localhost:80"
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return base::Fail(base::NewError("first path segment in URL cannot contain colon"));
    }
  }

  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    const size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return base::Fail(host.error());
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) {
        return base::Fail(base::NewError("net/url: invalid userinfo"));
      }
      auto user = Unescape(userinfo, Mode::kUserPassword);
      if (!user) return base::Fail(user.error());
    }
    url.host = std::move(*host);
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return base::Fail(path.error());
  return url;
}

// url.Parse: failures read `parse "<url>": <reason>`.
base::Result<URL> ParseURL(std::string_view raw) {
  std::string_view before_fragment = raw;
  std::string_view fragment;
  const size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    before_fragment = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
  }
  auto url = ParseRest(before_fragment);
  if (!url) return base::Fail(base::Errorf("parse %q: %w", before_fragment, url.error()));
  if (auto frag = Unescape(fragment, Mode::kFragment); !frag) {
    return base::Fail(base::Errorf("parse %q: %w", raw, frag.error()));
  }
  return url;
}

// The host without its port and brackets, as url.URL.Hostname gives it.
std::string Hostname(std::string_view host) {
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

}  // namespace

std::string ErrInsecureURL::Text() const {
  return base::Sprintf(
      "refusing to use plaintext %s:// for remote host %q (%s): signaling and directory traffic "
      "must be TLS, otherwise fingerprint comparison is worthless",
      scheme, host, url);
}

bool IsLoopbackHost(std::string_view host) {
  const std::string h = base::text::ToLower(base::text::TrimSpace(host));
  if (h == "localhost") return true;
  const std::string bare(base::text::Trim(h, "[]"));
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address is the same loopback address.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

base::Error ValidateSecureURL(std::string_view raw) {
  auto url = ParseURL(base::text::TrimSpace(raw));
  if (!url) return base::Errorf("parse url %q: %w", raw, url.error());
  if (url->scheme.empty() || url->host.empty()) {
    return base::Errorf("url %q must include a scheme and host", raw);
  }
  if (url->scheme == "https" || url->scheme == "wss") return {};
  if (url->scheme == "http" || url->scheme == "ws") {
    std::string host = Hostname(url->host);
    if (IsLoopbackHost(host)) return {};
    return base::MakeError<ErrInsecureURL>(std::string(raw), url->scheme, std::move(host));
  }
  return base::Errorf("url %q uses unsupported scheme %q; expected https or wss", raw, url->scheme);
}

base::Error ValidateSTUNURL(std::string_view raw) {
  std::string_view text = base::text::TrimSpace(raw);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) {
    return base::Errorf("stun url %q must look like stun:host:port", raw);
  }
  std::string_view scheme = text.substr(0, colon);
  if (!base::text::EqualFold(scheme, "stun") && !base::text::EqualFold(scheme, "stuns")) {
    return base::Errorf("stun url %q must use the stun: or stuns: scheme", raw);
  }
  return {};
}

}  // namespace vantrel::config
