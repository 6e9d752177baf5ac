#include "base/http/header.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace vantrel::base::http {

using namespace text;

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendPercent(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) {
        return Fail(Errorf("invalid URL escape %s", Quote(s.substr(i, 3))));
      }
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail(Errorf("invalid URL escape %s", Quote(s.substr(i, 3))));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Set(std::string name, std::string value) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (EqualFold(it->first, name)) {
      it->second = std::move(value);
      auto rest = std::remove_if(it + 1, fields_.end(),
                                 [&](const Field& f) { return EqualFold(f.first, name); });
      fields_.erase(rest, fields_.end());
      return;
    }
  }
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Header::Field& f) { return EqualFold(f.first, name); });
}

Values Values::Parse(std::string_view query) {
  Values v;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto uk = QueryUnescape(k);
    auto uv = QueryUnescape(val);
    v.Add(uk ? *uk : std::string(k), uv ? *uv : std::string(val));
  }
  return v;
}

void Values::Add(std::string key, std::string value) {
  fields_.emplace_back(std::move(key), std::move(value));
}

void Values::Set(std::string key, std::string value) {
  std::erase_if(fields_, [&](const Field& f) { return f.first == key; });
  fields_.emplace_back(std::move(key), std::move(value));
}

std::string Values::Get(std::string_view key) const {
  for (const auto& f : fields_) {
    if (f.first == key) return f.second;
  }
  return "";
}

bool Values::Has(std::string_view key) const {
  for (const auto& f : fields_) {
    if (f.first == key) return true;
  }
  return false;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& f : fields_) {
    if (!out.empty()) out += '&';
    out += QueryEscape(f.first);
    out += '=';
    out += QueryEscape(f.second);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
        c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

namespace {

// Escapes a whole path: like PathEscape but keeping "/".
std::string EscapePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out += PathEscape(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Whether a path as written may go on a request line as it is (Go's validEncoded): a space or a
// control byte there would break the line, so such paths are sent escaped instead.
bool ValidEncodedPath(std::string_view raw) {
  for (unsigned char c : raw) {
    if (std::isalnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:@[]%/", c) != nullptr)) continue;
    return false;
  }
  return true;
}

Error SetPath(URL& u, std::string_view raw) {
  auto p = PathUnescape(raw);
  if (!p) return p.error();
  u.path = std::move(*p);
  u.raw_path = EscapePath(u.path) == raw || !ValidEncodedPath(raw) ? "" : std::string(raw);
  return {};
}

}  // namespace

namespace {

enum class EscapeMode { kHost, kUserPassword, kFragment };

bool HostCharAllowed(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::strchr("-_.~!$&'()*+,;=:[]<>\"", c) != nullptr;
}

// Unescapes the parts of a URL other than path and query, with Go's checks: a host may carry
// only escapes of non-ASCII bytes (and "%25" before a zone) and none of the characters that
// cannot stand in a host name.
Result<std::string> UnescapePart(std::string_view s, EscapeMode mode) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        return Fail(Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      if (mode == EscapeMode::kHost && HexVal(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      out += static_cast<char>(HexVal(s[i + 1]) << 4 | HexVal(s[i + 2]));
      i += 2;
      continue;
    }
    if (mode == EscapeMode::kHost && static_cast<unsigned char>(c) < 0x80 && !HostCharAllowed(c)) {
      return Fail(Errorf("invalid character %q in host name", s.substr(i, 1)));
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

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(NewError("missing ']' in host"));
    if (std::string_view port = host.substr(close + 1); !ValidOptionalPort(port)) {
      return Fail(Errorf("invalid port %q after host", port));
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (std::string_view port = host.substr(colon); !ValidOptionalPort(port)) {
      return Fail(Errorf("invalid port %q after host", port));
    }
  }
  return UnescapePart(host, EscapeMode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr) return false;
  }
  return true;
}

// Everything of Go's url.Parse but the fragment.
Result<URL> ParseBeforeFragment(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(NewError("net/url: invalid control character in URL"));
    }
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, '+', '-' or '.', ended by ':'.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(NewError("missing protocol scheme"));
      u.scheme = ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) {
      // An opaque URL ("mailto:x", or "localhost:80" read as scheme "localhost").
      u.opaque = std::string(rest);
      return u;
    }
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail(NewError("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    const size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return Fail(host.error());
    if (at != std::string_view::npos) {
      // User information is checked as Go checks it, then never used.
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fail(NewError("net/url: invalid userinfo"));
      if (auto user = UnescapePart(userinfo, EscapeMode::kUserPassword); !user) {
        return Fail(user.error());
      }
    }
    u.host = std::move(*host);
  }
  if (Error err = SetPath(u, rest)) return Fail(err);
  return u;
}

}  // namespace

// Go's url.Parse; failures read `parse "<url>": <reason>`.
Result<URL> URL::Parse(std::string_view text) {
  std::string_view before_fragment = text;
  std::string_view fragment;
  if (const size_t hash = text.find('#'); hash != std::string_view::npos) {
    before_fragment = text.substr(0, hash);
    fragment = text.substr(hash + 1);
  }
  auto u = ParseBeforeFragment(before_fragment);
  if (!u) return Fail(Errorf("parse %q: %w", before_fragment, u.error()));
  auto frag = UnescapePart(fragment, EscapeMode::kFragment);
  if (!frag) return Fail(Errorf("parse %q: %w", text, frag.error()));
  u->fragment = std::move(*frag);
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with("[")) {
    size_t close = h.find(']');
    return std::string(h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (h.starts_with("[")) start = h.find(']');
  size_t colon = h.find(':', start == std::string_view::npos ? 0 : start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::RequestURI() const {
  std::string out = raw_path.empty() ? EscapePath(path) : raw_path;
  if (out.empty()) out = "/";
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty()) {
      out += "//";
      out += host;
    }
    std::string p = raw_path.empty() ? EscapePath(path) : raw_path;
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += fragment;
  }
  return out;
}

Result<URL> URL::ResolveReference(std::string_view ref) const {
  auto r = Parse(ref);
  if (!r) return r;
  if (!r->scheme.empty()) return r;
  URL out = *r;
  out.scheme = scheme;
  if (!r->host.empty()) return out;
  out.host = host;
  if (r->path.empty() && r->raw_path.empty()) {
    out.path = path;
    out.raw_path = raw_path;
    if (r->raw_query.empty()) out.raw_query = raw_query;
    return out;
  }
  if (!r->path.starts_with("/")) {
    std::string base = path;
    size_t slash = base.rfind('/');
    base = slash == std::string::npos ? "/" : base.substr(0, slash + 1);
    out.path = base + r->path;
    out.raw_path.clear();
  }
  // Removes "." and ".." segments.
  std::vector<std::string> segs;
  std::string_view p = out.path;
  bool trailing = p.ends_with("/") || p.ends_with("/.") || p.ends_with("/..");
  size_t start = 1;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash - start);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (seg != "." && !seg.empty()) {
      segs.emplace_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string joined;
  for (const auto& s : segs) joined += "/" + s;
  if (joined.empty() || trailing) joined += "/";
  out.path = joined;
  out.raw_path.clear();
  return out;
}

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i + 1;
  }
  return 0;
}

VANTREL_SENTINEL(kErrBadDate, "bad date");
VANTREL_SENTINEL(kErrDateOutOfRange, "time out of range");

Result<Time> MakeTime(int year, int month, int day, int hh, int mm, int ss) {
  using namespace std::chrono;
  if (month < 1 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) {
    return Fail(kErrBadDate);
  }
  year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!ymd.ok()) return Fail(kErrBadDate);
  // A Time holds only about 1678 to 2262, and the four-digit years reach 0000 to 9999.
  const int64_t secs =
      int64_t{sys_days(ymd).time_since_epoch().count()} * 86400 + hh * 3600 + mm * 60 + ss;
  int64_t ns;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns)) return Fail(kErrDateOutOfRange);
  return Time(nanoseconds(ns));
}

bool Digits(std::string_view s, int* out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool ParseClock(std::string_view s, int* hh, int* mm, int* ss) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && Digits(s.substr(0, 2), hh) &&
         Digits(s.substr(3, 2), mm) && Digits(s.substr(6, 2), ss);
}

}  // namespace

std::string FormatHTTPDate(Time t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t.Sys());
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{secs - days};
  weekday wd{days};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

Result<Time> ParseHTTPDate(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time %s: not an HTTP date", Quote(s))); };
  auto made = [&](Result<Time> t) -> Result<Time> {
    if (t) return t;
    if (Is(t.error(), kErrDateOutOfRange)) {
      return Fail(Errorf("parsing time %s: time out of range", Quote(s)));
    }
    return bad();
  };
  int day, year, hh, mm, ss;
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (s.size() == 29 && s[3] == ',' && s.ends_with(" GMT")) {
    if (!Digits(s.substr(5, 2), &day) || !Digits(s.substr(12, 4), &year)) return bad();
    int month = MonthIndex(s.substr(8, 3));
    if (!month || !ParseClock(s.substr(17, 8), &hh, &mm, &ss)) return bad();
    return made(MakeTime(year, month, day, hh, mm, ss));
  }
  // "Monday, 02-Jan-06 15:04:05 GMT"
  if (size_t comma = s.find(", "); comma != std::string_view::npos && s.ends_with(" GMT")) {
    bool known = false;
    for (const char* d : kLongDays) known = known || s.substr(0, comma) == d;
    std::string_view rest = s.substr(comma + 2);
    if (!known || rest.size() != 22 || rest[2] != '-' || rest[6] != '-') return bad();
    if (!Digits(rest.substr(0, 2), &day) || !Digits(rest.substr(7, 2), &year)) return bad();
    year += year < 70 ? 2000 : 1900;
    int month = MonthIndex(rest.substr(3, 3));
    if (!month || !ParseClock(rest.substr(10, 8), &hh, &mm, &ss)) return bad();
    return made(MakeTime(year, month, day, hh, mm, ss));
  }
  // "Mon Jan  2 15:04:05 2006"
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ') {
    int month = MonthIndex(s.substr(4, 3));
    std::string_view d = s.substr(8, 2);
    if (d[0] == ' ') d = d.substr(1);
    if (!month || !Digits(d, &day) || !ParseClock(s.substr(11, 8), &hh, &mm, &ss) ||
        !Digits(s.substr(20, 4), &year)) {
      return bad();
    }
    return made(MakeTime(year, month, day, hh, mm, ss));
  }
  return bad();
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
}

}  // namespace vantrel::base::http
