#include "base/net/addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/format.h"

namespace vantrel::base::net {
namespace {

Error ParseAddrError(std::string_view in, std::string_view msg) {
  return Errorf("ParseAddr(%q): %s", in, msg);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Interface names and indexes for IPv6 zones, cached: each look-up is a socket and an ioctl, and
// a link-local datagram needs one each way. An entry is trusted for kZoneCacheLife, so a renamed
// or replaced interface is seen again within that time.
constexpr auto kZoneCacheLife = std::chrono::seconds(30);

class ZoneCache {
 public:
  std::string Name(unsigned index) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu_);
      auto it = names_.find(index);
      if (it != names_.end() && now - it->second.at < kZoneCacheLife) return it->second.name;
    }
    char buf[IF_NAMESIZE];
    std::string name = if_indextoname(index, buf) != nullptr ? buf : std::to_string(index);
    std::lock_guard lk(mu_);
    if (names_.size() >= kMaxEntries) names_.clear();
    names_[index] = {name, now};
    return name;
  }

  // 0 when no interface has that name.
  unsigned Index(const std::string& name) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu_);
      auto it = indexes_.find(name);
      if (it != indexes_.end() && now - it->second.at < kZoneCacheLife) return it->second.index;
    }
    const unsigned index = if_nametoindex(name.c_str());
    std::lock_guard lk(mu_);
    if (indexes_.size() >= kMaxEntries) indexes_.clear();
    indexes_[name] = {index, now};
    return index;
  }

 private:
  // Outside text names zones, so the cache cannot be allowed to grow without end.
  static constexpr size_t kMaxEntries = 256;
  struct NameEntry {
    std::string name;
    std::chrono::steady_clock::time_point at;
  };
  struct IndexEntry {
    unsigned index;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  std::unordered_map<unsigned, NameEntry> names_;     // guarded by mu_
  std::unordered_map<std::string, IndexEntry> indexes_;  // guarded by mu_
};

ZoneCache& Zones() {
  static ZoneCache* cache = new ZoneCache;
  return *cache;
}

// Four decimal fields of 0..255, no leading zeros, nothing else (Go's parseIPv4Fields).
Result<std::array<uint8_t, 4>> Parse4(std::string_view s, std::string_view in) {
  std::array<uint8_t, 4> out{};
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c)) {
      if (digits == 1 && val == 0) {
        return Fail(ParseAddrError(in, "IPv4 field has octet with leading zero"));
      }
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return Fail(ParseAddrError(in, "IPv4 field has value >255"));
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return Fail(ParseAddrError(in, "IPv4 field must have at least one digit"));
      }
      if (pos == 3) return Fail(ParseAddrError(in, "IPv4 address too long"));
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return Fail(ParseAddrError(in, "unexpected character"));
    }
  }
  if (pos < 3 || digits == 0) return Fail(ParseAddrError(in, "IPv4 address too short"));
  out[3] = static_cast<uint8_t>(val);
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<IP> Parse6(std::string_view s, std::string_view in) {
  std::string zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(ParseAddrError(in, "zone must be a non-empty string"));
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of "::", if any
  int i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IP::V6(ip, zone);
  }
  while (i < 16) {
    uint32_t acc = 0;
    size_t off = 0;
    for (; off < s.size(); ++off) {
      int h = HexVal(s[off]);
      if (h < 0) break;
      if (off > 3) return Fail(ParseAddrError(in, "each group must have 4 or less digits"));
      acc = (acc << 4) | static_cast<uint32_t>(h);
    }
    if (off == 0) {
      return Fail(ParseAddrError(in, "each colon-separated field must have at least one digit"));
    }
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return Fail(ParseAddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address"));
      }
      if (i + 4 > 16) {
        return Fail(ParseAddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address"));
      }
      auto v4 = Parse4(s, in);
      if (!v4) return Fail(v4.error());
      std::copy(v4->begin(), v4->end(), ip.begin() + i);
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(ParseAddrError(in, "unexpected character, want colon"));
    if (s.size() == 1) return Fail(ParseAddrError(in, "colon must be followed by more characters"));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(ParseAddrError(in, "multiple :: in address"));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return Fail(ParseAddrError(in, "trailing garbage after address"));
  if (i < 16) {
    if (ellipsis < 0) return Fail(ParseAddrError(in, "address string too short"));
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return Fail(ParseAddrError(in, "the :: must expand to at least one field of zeros"));
  }
  return IP::V6(ip, zone);
}

// Strict decimal port 0..65535 (Go's ParseUint(port, 10, 16)).
bool ParsePort(std::string_view s, uint16_t* out) {
  if (s.empty()) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4({a, b, c, d}); }

IP IP::V4(std::array<uint8_t, 4> b) {
  IP ip;
  ip.bytes_[10] = 0xff;
  ip.bytes_[11] = 0xff;
  std::copy(b.begin(), b.end(), ip.bytes_.begin() + 12);
  ip.bits_ = 32;
  return ip;
}

IP IP::V6(std::array<uint8_t, 16> b, std::string zone) {
  IP ip;
  ip.bytes_ = b;
  ip.bits_ = 128;
  ip.zone_ = std::move(zone);
  return ip;
}

Result<IP> IP::Parse(std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '.': {
        auto b = Parse4(text, text);
        if (!b) return Fail(b.error());
        return V4(*b);
      }
      case ':':
        return Parse6(text, text);
      case '%':
        return Fail(ParseAddrError(text, "missing IPv6 address"));
      default:
        break;
    }
  }
  return Fail(ParseAddrError(text, "unable to parse IP"));
}

bool IP::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IP IP::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(As4());
}

IP IP::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  IP ip = *this;
  ip.zone_ = std::move(zone);
  return ip;
}

std::array<uint8_t, 4> IP::As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

bool IP::IsLoopback() const {
  IP ip = Unmap();
  if (ip.Is4()) return ip.bytes_[12] == 127;
  if (ip.Is6()) {
    for (int i = 0; i < 15; ++i) {
      if (ip.bytes_[i] != 0) return false;
    }
    return ip.bytes_[15] == 1;
  }
  return false;
}

bool IP::IsUnspecified() const {
  if (!zone_.empty()) return false;
  if (Is4()) return As4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  if (Is6()) return bytes_ == std::array<uint8_t, 16>{};
  return false;
}

bool IP::IsPrivate() const {
  IP ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) {
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  if (ip.Is6()) return (b[0] & 0xfe) == 0xfc;
  return false;
}

bool IP::IsLinkLocalUnicast() const {
  IP ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) return b[12] == 169 && b[13] == 254;
  if (ip.Is6()) return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return false;
}

bool IP::IsMulticast() const {
  IP ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) return (b[12] & 0xf0) == 0xe0;
  if (ip.Is6()) return b[0] == 0xff;
  return false;
}

bool IP::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  IP ip = Unmap();
  if (ip.Is4() && (ip.IsUnspecified() || ip.As4() == std::array<uint8_t, 4>{255, 255, 255, 255})) {
    return false;
  }
  if (ip.Is6() && ip.bytes_ == std::array<uint8_t, 16>{}) return false;
  return !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

std::string IP::String() const {
  if (!IsValid()) return "invalid IP";
  auto dotted = [](const uint8_t* b) { return Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]); };
  if (Is4()) return dotted(bytes_.data() + 12);
  std::string out;
  if (Is4In6()) {
    out.append("::ffff:").append(dotted(bytes_.data() + 12));
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i)
      g[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    // The longest run of two or more zero groups becomes "::"; the first wins a tie.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    char buf[8];
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      snprintf(buf, sizeof buf, "%x", g[i]);
      out += buf;
    }
  }
  if (!zone_.empty()) out.append("%").append(zone_);
  return out;
}

std::strong_ordering operator<=>(const IP& a, const IP& b) {
  if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Errorf("invalid AddrPort %q: not an ip:port", text));
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty()) return Fail(Errorf("invalid AddrPort %q: no port", text));
  bool bracketed = false;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') {
      return Fail(Errorf("invalid AddrPort %q: missing ]", text));
    }
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  uint16_t port = 0;
  if (!ParsePort(port_text, &port)) {
    return Fail(Errorf("invalid AddrPort %q: invalid port %q", text, port_text));
  }
  auto ip = IP::Parse(host);
  if (!ip) return Fail(Errorf("invalid AddrPort %q: %w", text, ip.error()));
  if (bracketed && ip->Is4()) {
    return Fail(
        Errorf("invalid AddrPort %q: square brackets can only be used with IPv6 addresses", text));
  }
  if (!bracketed && ip->Is6()) {
    return Fail(
        Errorf("invalid AddrPort %q: IPv6 addresses must be surrounded by square brackets", text));
  }
  return AddrPort(*ip, port);
}

std::string ZoneName(unsigned index) { return Zones().Name(index); }

Result<AddrPort> AddrPort::FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return Fail(NewError("no socket address"));
  if (sa->sa_family == AF_INET) {
    sockaddr_in sin;
    memcpy(&sin, sa, sizeof sin);
    std::array<uint8_t, 4> b;
    memcpy(b.data(), &sin.sin_addr, 4);
    return AddrPort(IP::V4(b), ntohs(sin.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    memcpy(&sin6, sa, sizeof sin6);
    std::array<uint8_t, 16> b;
    memcpy(b.data(), &sin6.sin6_addr, 16);
    std::string zone;
    if (sin6.sin6_scope_id != 0) zone = ZoneName(sin6.sin6_scope_id);
    return AddrPort(IP::V6(b, std::move(zone)), ntohs(sin6.sin6_port));
  }
  return Fail(Errorf("unsupported address family %d", static_cast<int>(sa->sa_family)));
}

std::string AddrPort::String() const {
  if (!IsValid()) return "invalid AddrPort";
  std::string out;
  if (ip_.Is4()) {
    out = ip_.String();
  } else {
    out.append("[").append(ip_.String()).append("]");
  }
  return out.append(":").append(std::to_string(port_));
}

unsigned AddrPort::ToSockaddr(sockaddr_storage* out) const {
  memset(out, 0, sizeof *out);
  if (ip_.Is4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port_);
    auto b = ip_.As4();
    memcpy(&sin.sin_addr, b.data(), 4);
    memcpy(out, &sin, sizeof sin);
    return sizeof sin;
  }
  if (ip_.Is6()) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port_);
    memcpy(&sin6.sin6_addr, ip_.Bytes16().data(), 16);
    if (!ip_.Zone().empty()) {
      unsigned index = Zones().Index(ip_.Zone());
      if (index == 0) {
        // A numeric zone names the interface by its index.
        uint32_t v = 0;
        bool numeric = true;
        for (char c : ip_.Zone()) {
          if (!IsDigit(c) || v > 0xfffffff) {
            numeric = false;
            break;
          }
          v = v * 10 + static_cast<uint32_t>(c - '0');
        }
        if (numeric) index = v;
      }
      sin6.sin6_scope_id = index;
    }
    memcpy(out, &sin6, sizeof sin6);
    return sizeof sin6;
  }
  return 0;
}

std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
  if (auto c = a.ip_ <=> b.ip_; c != 0) return c;
  return a.port_ <=> b.port_;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return Fail(Errorf("netip.ParsePrefix(%q): no '/'", text));
  }
  std::string_view addr_text = text.substr(0, slash);
  std::string_view bits_text = text.substr(slash + 1);
  auto ip = IP::Parse(addr_text);
  if (!ip) return Fail(Errorf("netip.ParsePrefix(%q): %w", text, ip.error()));
  if (!ip->Zone().empty()) {
    return Fail(Errorf("netip.ParsePrefix(%q): IPv6 zones cannot be present in a prefix", text));
  }
  // Decimal without sign or leading zeros, at most the address's length.
  bool ok =
      !bits_text.empty() && bits_text.size() <= 3 && !(bits_text.size() > 1 && bits_text[0] == '0');
  int bits = 0;
  for (size_t i = 0; ok && i < bits_text.size(); ++i) {
    // Only the three digits the check above lets through are summed: a longer run would
    // overflow.
    if (!IsDigit(bits_text[i])) {
      ok = false;
      break;
    }
    bits = bits * 10 + (bits_text[i] - '0');
  }
  if (!ok) return Fail(Errorf("netip.ParsePrefix(%q): bad bits after slash: %q", text, bits_text));
  if (bits > ip->BitLen()) {
    return Fail(Errorf("netip.ParsePrefix(%q): prefix length out of range", text));
  }
  return Prefix(*ip, bits);
}

bool Prefix::IsValid() const { return ip_.IsValid() && bits_ >= 0 && bits_ <= ip_.BitLen(); }

namespace {

// The address with every bit past `bits` cleared; bits count from the family's first bit.
std::array<uint8_t, 16> MaskBytes(const IP& ip, int bits) {
  std::array<uint8_t, 16> b = ip.Bytes16();
  int start = ip.Is4() ? 12 : 0;
  for (int i = start; i < 16; ++i) {
    int bit = (i - start) * 8;
    if (bit >= bits) {
      b[i] = 0;
    } else if (bits - bit < 8) {
      b[i] &= static_cast<uint8_t>(0xff << (8 - (bits - bit)));
    }
  }
  return b;
}

}  // namespace

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  auto b = MaskBytes(ip_, bits_);
  IP ip = ip_.Is4() ? IP::V4({b[12], b[13], b[14], b[15]}) : IP::V6(b);
  return Prefix(ip, bits_);
}

bool Prefix::Contains(const IP& ip) const {
  if (!IsValid() || !ip.Zone().empty() || ip.BitLen() != ip_.BitLen()) return false;
  return MaskBytes(ip, bits_) == MaskBytes(ip_, bits_);
}

bool Prefix::Overlaps(const Prefix& other) const {
  if (!IsValid() || !other.IsValid() || ip_.BitLen() != other.ip_.BitLen()) return false;
  int bits = std::min(bits_, other.bits_);
  return MaskBytes(ip_, bits) == MaskBytes(other.ip_, bits);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return ip_.String().append("/").append(std::to_string(bits_));
}

std::string ClientKey(const IP& ip) {
  if (!ip.IsValid()) return "";
  const IP plain = ip.Unmap();
  if (plain.Is4()) return plain.String();
  return Prefix(plain, 64).Masked().String();
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address %s: %s", hostport, why)); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return std::string("[").append(host).append("]:").append(port);
  }
  return std::string(host).append(":").append(port);
}

}  // namespace vantrel::base::net
