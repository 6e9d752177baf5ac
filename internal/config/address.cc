// Checks on the control-server and STUN addresses. URLs are read by Go's rules (and with its
// error texts), which the people who write env files already know.
#include "base/format.h"
#include "base/http/header.h"
#include "base/net/addr.h"
#include "base/text.h"
#include "internal/config/config.h"

namespace vantrel::config {

std::string ErrInsecureURL::Text() const {
  return base::Sprintf(
      "refusing to use plaintext %s:// for remote host %q (%s): signaling and directory traffic "
      "must be TLS, otherwise fingerprint comparison is worthless",
      scheme, host, url);
}

bool IsLoopbackHost(std::string_view host) {
  const std::string h = base::text::ToLower(base::text::TrimSpace(host));
  if (h == "localhost") return true;
  // An IPv4-mapped loopback address is the same loopback address.
  auto ip = base::net::IP::Parse(base::text::Trim(h, "[]"));
  return ip && ip->Unmap().IsLoopback();
}

base::Error ValidateSecureURL(std::string_view raw) {
  auto url = base::http::URL::Parse(base::text::TrimSpace(raw));
  if (!url) return base::Errorf("parse url %q: %w", raw, url.error());
  if (url->scheme.empty() || url->host.empty()) {
    return base::Errorf("url %q must include a scheme and host", raw);
  }
  if (url->scheme == "https" || url->scheme == "wss") return {};
  if (url->scheme == "http" || url->scheme == "ws") {
    std::string host = url->Hostname();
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
