#include "internal/daemon/peer/addresses.h"

#include <algorithm>

#include "base/text.h"

namespace vantrel::peer {

const base::net::Prefix sharedSpace(base::net::IP::V4(100, 64, 0, 0), 10);
const base::net::Prefix benchmarkSpace(base::net::IP::V4(198, 18, 0, 0), 15);

bool reflexiveSet::add(const base::net::IP& a) {
  std::lock_guard lock(mu_);
  if (std::ranges::find(addrs_, a) != addrs_.end()) return false;
  addrs_.push_back(a);
  return true;
}

bool reflexiveSet::has(const base::net::IP& a) const {
  std::lock_guard lock(mu_);
  return std::ranges::find(addrs_, a) != addrs_.end();
}

void reflexiveSet::reset() {
  std::lock_guard lock(mu_);
  addrs_.clear();
}

std::vector<base::net::IP> reflexiveSet::list() const {
  std::lock_guard lock(mu_);
  return addrs_;
}

bool publicV4(const base::net::IP& a) {
  if (!a.Is4()) return false;
  return !(a.IsPrivate() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsUnspecified() ||
           a.IsMulticast() || sharedSpace.Contains(a) || benchmarkSpace.Contains(a));
}

std::string iceGeneration(std::string_view sdp) {
  std::string out;
  size_t start = 0;
  while (start <= sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = base::text::TrimSpace(sdp.substr(start, end - start));
    if (line.starts_with("a=ice-ufrag:") || line.starts_with("a=ice-pwd:")) {
      out.append(line);
      out.push_back('\n');
    }
    start = end + 1;
  }
  return out;
}

}  // namespace vantrel::peer
