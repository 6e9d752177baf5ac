// The SDP parser: one pass over the lines, a stage counter for the order RFC 8866 gives them,
// and a small reader per line type. Values are views into the text until they are stored.

#include <vector>

#include "base/format.h"
#include "rtc/webrtc/sdp/grammar.h"
#include "rtc/webrtc/sdp/sdp.h"

namespace vantrel::webrtc::sdp {
namespace {

using grammar::IsNonWS;
using grammar::IsText;
using grammar::IsToken;
using grammar::ParseDecimal;

// Where the parser stands in the session part; a line may only move it forward (or stay, for
// the lines that repeat).
enum SessionStage : int {
  kNone = -1,
  kVersion = 0,
  kOrigin,
  kName,
  kInfo,
  kURI,
  kEmail,
  kPhone,
  kConnection,
  kBandwidth,
  kTiming,
  kRepeat,
  kZone,
  kKey,
  kAttribute,
};

// The same for one media section.
enum MediaStage : int {
  kMedia = 0,
  kMediaInfo,
  kMediaConnection,
  kMediaBandwidth,
  kMediaKey,
  kMediaAttribute,
};

std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t sp = s.find(' ', start);
    if (sp == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  base::Result<SessionDescription> Run();

 private:
  base::Error Fail(std::string what) const {
    return base::MakeError<SyntaxError>(line_no_, std::move(what));
  }
  base::Error Session(char type, std::string_view value);
  base::Error Media(char type, std::string_view value);

  base::Result<uint64_t> Number64(std::string_view field, std::string_view what) const {
    if (auto v = ParseDecimal<uint64_t>(field)) return *v;
    return base::Fail(Fail(base::Sprintf("invalid %s %q", what, field)));
  }
  base::Result<Origin> ReadOrigin(std::string_view value) const;
  base::Result<ConnectionInformation> ReadConnection(std::string_view value) const;
  base::Result<Bandwidth> ReadBandwidth(std::string_view value) const;
  base::Result<TypedTime> ReadTypedTime(std::string_view field) const;
  base::Result<TimeDescription> ReadTiming(std::string_view value) const;
  base::Result<RepeatTime> ReadRepeat(std::string_view value) const;
  base::Result<std::vector<TimeZone>> ReadZones(std::string_view value) const;
  base::Result<MediaName> ReadMediaName(std::string_view value) const;
  base::Result<Attribute> ReadAttribute(std::string_view value) const;

  std::string_view text_;
  size_t line_no_ = 0;
  int stage_ = kNone;
  int media_stage_ = kMedia;
  SessionDescription d_;
};

base::Result<SessionDescription> Parser::Run() {
  size_t pos = 0;
  while (pos < text_.size()) {
    size_t nl = text_.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text_.substr(pos);
      pos = text_.size();
    } else {
      line = text_.substr(pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    ++line_no_;
    if (line.empty()) return base::Fail(Fail("empty line"));
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return base::Fail(Fail(base::Sprintf("%q is not a type=value line", line)));
    }
    std::string_view value = line.substr(2);
    if (!IsText(value)) return base::Fail(Fail("a CR or NUL inside the line"));
    base::Error err = d_.media.empty() && line[0] != 'm' ? Session(line[0], value)
                                                          : Media(line[0], value);
    if (err) return base::Fail(err);
  }
  line_no_ = 0;
  if (stage_ == kNone) return base::Fail(Fail("empty description"));
  if (stage_ < kOrigin) return base::Fail(Fail("no o= line"));
  if (stage_ < kName) return base::Fail(Fail("no s= line"));
  if (stage_ < kTiming) return base::Fail(Fail("no t= line"));
  return std::move(d_);
}

base::Error Parser::Session(char type, std::string_view value) {
  // The stages after which each line may come; most lines may follow any earlier optional one.
  auto order = [&](int lo, int hi, int next) -> base::Error {
    if (stage_ < lo || stage_ > hi) {
      if (stage_ == kNone && type != 'v') return Fail("the description must begin with v=");
      return Fail(base::Sprintf("%c= line out of order", type));
    }
    stage_ = next;
    return {};
  };
  base::Error err;
  switch (type) {
    case 'v': {
      if ((err = order(kNone, kNone, kVersion))) return err;
      auto v = ParseDecimal<uint32_t>(value);
      if (!v) return Fail(base::Sprintf("invalid version %q", value));
      d_.version = *v;
      return {};
    }
    case 'o': {
      if ((err = order(kVersion, kVersion, kOrigin))) return err;
      auto o = ReadOrigin(value);
      if (!o) return o.error();
      d_.origin = std::move(*o);
      return {};
    }
    case 's':
      if ((err = order(kOrigin, kOrigin, kName))) return err;
      d_.session_name = std::string(value);
      return {};
    case 'i':
      if ((err = order(kName, kName, kInfo))) return err;
      d_.information = std::string(value);
      return {};
    case 'u':
      if ((err = order(kName, kInfo, kURI))) return err;
      d_.uri = std::string(value);
      return {};
    case 'e':
      if ((err = order(kName, kEmail, kEmail))) return err;
      d_.emails.emplace_back(value);
      return {};
    case 'p':
      if ((err = order(kName, kPhone, kPhone))) return err;
      d_.phones.emplace_back(value);
      return {};
    case 'c': {
      if ((err = order(kName, kPhone, kConnection))) return err;
      auto c = ReadConnection(value);
      if (!c) return c.error();
      d_.connection = std::move(*c);
      return {};
    }
    case 'b': {
      if ((err = order(kName, kBandwidth, kBandwidth))) return err;
      auto b = ReadBandwidth(value);
      if (!b) return b.error();
      d_.bandwidths.push_back(std::move(*b));
      return {};
    }
    case 't': {
      if ((err = order(kName, kZone, kTiming))) return err;
      auto t = ReadTiming(value);
      if (!t) return t.error();
      d_.times.push_back(std::move(*t));
      return {};
    }
    case 'r': {
      if ((err = order(kTiming, kRepeat, kRepeat))) return err;
      auto r = ReadRepeat(value);
      if (!r) return r.error();
      d_.times.back().repeats.push_back(std::move(*r));
      return {};
    }
    case 'z': {
      if ((err = order(kTiming, kRepeat, kZone))) return err;
      auto z = ReadZones(value);
      if (!z) return z.error();
      d_.times.back().zones = std::move(*z);
      return {};
    }
    case 'k':
      if ((err = order(kTiming, kZone, kKey))) return err;
      d_.encryption_key = std::string(value);
      return {};
    case 'a': {
      if ((err = order(kTiming, kAttribute, kAttribute))) return err;
      auto a = ReadAttribute(value);
      if (!a) return a.error();
      d_.attributes.push_back(std::move(*a));
      return {};
    }
    default:
      return Fail(base::Sprintf("unknown line type %q", std::string(1, type)));
  }
}

base::Error Parser::Media(char type, std::string_view value) {
  auto order = [&](int lo, int hi, int next) -> base::Error {
    if (media_stage_ < lo || media_stage_ > hi) {
      return Fail(base::Sprintf("%c= line out of order in a media section", type));
    }
    media_stage_ = next;
    return {};
  };
  base::Error err;
  switch (type) {
    case 'm': {
      if (stage_ < kTiming) {
        if (stage_ == kNone) return Fail("the description must begin with v=");
        return Fail("m= line before the session's t= line");
      }
      auto m = ReadMediaName(value);
      if (!m) return m.error();
      d_.media.emplace_back().media_name = std::move(*m);
      media_stage_ = kMedia;
      return {};
    }
    case 'i':
      if ((err = order(kMedia, kMedia, kMediaInfo))) return err;
      d_.media.back().title = std::string(value);
      return {};
    case 'c': {
      if ((err = order(kMedia, kMediaConnection, kMediaConnection))) return err;
      auto c = ReadConnection(value);
      if (!c) return c.error();
      d_.media.back().connections.push_back(std::move(*c));
      return {};
    }
    case 'b': {
      if ((err = order(kMedia, kMediaBandwidth, kMediaBandwidth))) return err;
      auto b = ReadBandwidth(value);
      if (!b) return b.error();
      d_.media.back().bandwidths.push_back(std::move(*b));
      return {};
    }
    case 'k':
      if ((err = order(kMedia, kMediaBandwidth, kMediaKey))) return err;
      d_.media.back().encryption_key = std::string(value);
      return {};
    case 'a': {
      if ((err = order(kMedia, kMediaAttribute, kMediaAttribute))) return err;
      auto a = ReadAttribute(value);
      if (!a) return a.error();
      d_.media.back().attributes.push_back(std::move(*a));
      return {};
    }
    case 'v':
    case 'o':
    case 's':
    case 'u':
    case 'e':
    case 'p':
    case 't':
    case 'r':
    case 'z':
      return Fail(base::Sprintf("%c= line inside a media section", type));
    default:
      return Fail(base::Sprintf("unknown line type %q", std::string(1, type)));
  }
}

base::Result<Origin> Parser::ReadOrigin(std::string_view value) const {
  auto f = SplitSpaces(value);
  if (f.size() != 6) return base::Fail(Fail("o= needs 6 fields separated by single spaces"));
  for (std::string_view field : f) {
    if (!IsNonWS(field)) return base::Fail(Fail(base::Sprintf("invalid o= field %q", field)));
  }
  Origin o;
  o.username = std::string(f[0]);
  if (!grammar::IsDigits(f[1])) {
    return base::Fail(Fail(base::Sprintf("invalid session id %q", f[1])));
  }
  auto version = Number64(f[2], "session version");
  if (!version) return base::Fail(version.error());
  o.session_id = std::string(f[1]);
  o.session_version = *version;
  o.network_type = std::string(f[3]);
  o.address_type = std::string(f[4]);
  o.unicast_address = std::string(f[5]);
  return o;
}

base::Result<ConnectionInformation> Parser::ReadConnection(std::string_view value) const {
  auto f = SplitSpaces(value);
  if (f.size() != 3) return base::Fail(Fail("c= needs 3 fields separated by single spaces"));
  if (!IsToken(f[0]) || !IsToken(f[1])) {
    return base::Fail(Fail(base::Sprintf("invalid c= type %q %q", f[0], f[1])));
  }
  ConnectionInformation c;
  c.network_type = std::string(f[0]);
  c.address_type = std::string(f[1]);
  std::string_view rest = f[2];
  std::string_view parts[3];
  size_t n = 0;
  while (true) {
    size_t slash = rest.find('/');
    if (n == 3) return base::Fail(Fail(base::Sprintf("invalid connection address %q", f[2])));
    parts[n++] = rest.substr(0, slash);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (!IsNonWS(parts[0])) {
    return base::Fail(Fail(base::Sprintf("invalid connection address %q", f[2])));
  }
  c.address.address = std::string(parts[0]);
  const bool ip4 = c.address_type == "IP4";
  if (n == 3 && !ip4) {
    return base::Fail(Fail(base::Sprintf("invalid connection address %q", f[2])));
  }
  if (n >= 2) {
    if (ip4) {
      auto ttl = ParseDecimal<uint8_t>(parts[1]);
      if (!ttl) return base::Fail(Fail(base::Sprintf("invalid TTL %q", parts[1])));
      c.address.ttl = *ttl;
    }
    std::string_view range = ip4 ? (n == 3 ? parts[2] : std::string_view()) : parts[1];
    if (!ip4 || n == 3) {
      auto r = ParseDecimal<uint32_t>(range);
      if (!r) return base::Fail(Fail(base::Sprintf("invalid number of addresses %q", range)));
      c.address.range = *r;
    }
  }
  return c;
}

base::Result<Bandwidth> Parser::ReadBandwidth(std::string_view value) const {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos || !IsToken(value.substr(0, colon))) {
    return base::Fail(Fail(base::Sprintf("invalid b= line %q", value)));
  }
  auto bw = Number64(value.substr(colon + 1), "bandwidth");
  if (!bw) return base::Fail(bw.error());
  return Bandwidth{std::string(value.substr(0, colon)), *bw};
}

base::Result<TypedTime> Parser::ReadTypedTime(std::string_view field) const {
  TypedTime t;
  if (!field.empty()) {
    char last = field.back();
    if (last == 'd' || last == 'h' || last == 'm' || last == 's') {
      t.unit = last;
      field.remove_suffix(1);
    }
  }
  auto v = Number64(field, "time");
  if (!v) return base::Fail(v.error());
  t.value = *v;
  return t;
}

base::Result<TimeDescription> Parser::ReadTiming(std::string_view value) const {
  auto f = SplitSpaces(value);
  if (f.size() != 2) return base::Fail(Fail("t= needs 2 fields separated by a single space"));
  auto start = Number64(f[0], "start time");
  if (!start) return base::Fail(start.error());
  auto stop = Number64(f[1], "stop time");
  if (!stop) return base::Fail(stop.error());
  TimeDescription t;
  t.start = *start;
  t.stop = *stop;
  return t;
}

base::Result<RepeatTime> Parser::ReadRepeat(std::string_view value) const {
  auto f = SplitSpaces(value);
  if (f.size() < 3) return base::Fail(Fail("r= needs at least 3 fields"));
  RepeatTime r;
  for (size_t i = 0; i < f.size(); ++i) {
    auto t = ReadTypedTime(f[i]);
    if (!t) return base::Fail(t.error());
    if (i == 0) {
      r.interval = *t;
    } else if (i == 1) {
      r.duration = *t;
    } else {
      r.offsets.push_back(*t);
    }
  }
  return r;
}

base::Result<std::vector<TimeZone>> Parser::ReadZones(std::string_view value) const {
  auto f = SplitSpaces(value);
  if (f.size() % 2 != 0) return base::Fail(Fail("z= needs pairs of time and offset"));
  std::vector<TimeZone> zones;
  for (size_t i = 0; i < f.size(); i += 2) {
    TimeZone z;
    auto at = Number64(f[i], "adjustment time");
    if (!at) return base::Fail(at.error());
    z.adjustment_time = *at;
    std::string_view offset = f[i + 1];
    if (!offset.empty() && offset.front() == '-') {
      z.negative = true;
      offset.remove_prefix(1);
    }
    auto t = ReadTypedTime(offset);
    if (!t) return base::Fail(t.error());
    z.offset = *t;
    zones.push_back(z);
  }
  return zones;
}

base::Result<MediaName> Parser::ReadMediaName(std::string_view value) const {
  auto f = SplitSpaces(value);
  if (f.size() < 4) return base::Fail(Fail("m= needs media, port, proto and a format"));
  MediaName m;
  if (!IsToken(f[0])) return base::Fail(Fail(base::Sprintf("invalid media %q", f[0])));
  m.media = std::string(f[0]);
  std::string_view port = f[1];
  if (size_t slash = port.find('/'); slash != std::string_view::npos) {
    auto count = ParseDecimal<uint16_t>(port.substr(slash + 1));
    if (!count) return base::Fail(Fail(base::Sprintf("invalid number of ports in %q", f[1])));
    m.number_of_ports = *count;
    port = port.substr(0, slash);
  }
  auto p = ParseDecimal<uint16_t>(port);
  if (!p) return base::Fail(Fail(base::Sprintf("invalid port %q", f[1])));
  m.port = *p;
  std::string_view proto = f[2];
  while (true) {
    size_t slash = proto.find('/');
    std::string_view token = proto.substr(0, slash);
    if (!IsToken(token)) return base::Fail(Fail(base::Sprintf("invalid proto %q", f[2])));
    m.protos.emplace_back(token);
    if (slash == std::string_view::npos) break;
    proto = proto.substr(slash + 1);
  }
  for (size_t i = 3; i < f.size(); ++i) {
    if (!IsToken(f[i])) return base::Fail(Fail(base::Sprintf("invalid format %q", f[i])));
    m.formats.emplace_back(f[i]);
  }
  return m;
}

base::Result<Attribute> Parser::ReadAttribute(std::string_view value) const {
  size_t colon = value.find(':');
  std::string_view key = value.substr(0, colon);
  if (!IsToken(key)) return base::Fail(Fail(base::Sprintf("invalid attribute name %q", key)));
  Attribute a;
  a.key = std::string(key);
  if (colon != std::string_view::npos) a.value = std::string(value.substr(colon + 1));
  return a;
}

}  // namespace

std::string SyntaxError::Text() const {
  if (line_ == 0) return what_;
  return base::Sprintf("line %d: %s", line_, what_);
}

base::Result<SessionDescription> Unmarshal(std::string_view text) { return Parser(text).Run(); }

}  // namespace vantrel::webrtc::sdp
