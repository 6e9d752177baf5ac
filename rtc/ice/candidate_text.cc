// The candidate line of RFC 8839 §5.1, both ways.
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "rtc/ice/candidate.h"

namespace vantrel::ice {

VANTREL_SENTINEL(errParseFoundation, "failed to parse foundation");
VANTREL_SENTINEL(errAttributeTooShortICECandidate, "attribute not long enough to be ICE candidate");
VANTREL_SENTINEL(errParseComponent, "failed to parse component");
VANTREL_SENTINEL(errParsePriority, "failed to parse priority");
VANTREL_SENTINEL(errParsePort, "failed to parse port");
VANTREL_SENTINEL(errParseRelatedAddr, "failed to parse related addresses");

namespace {

std::string removeZoneIDFromAddress(std::string_view a) {
  return std::string(a.substr(0, a.find('%')));
}

struct Token {
  std::string text;
  size_t next = 0;
};

// Reads runes up to the next space (or the end). `accept` judges each rune; `limit` (0 for
// none) is the most characters a token may have.
Result<Token> ReadToken(std::string_view line, size_t pos, size_t limit,
                        bool (*accept)(char32_t), const char* bad_format) {
  Token t;
  size_t count = 0;
  size_t i = pos;
  while (i < line.size()) {
    const auto r = base::text::DecodeRune(line.substr(i));
    if (r.rune == U' ') return Token{std::string(line.substr(pos, i - pos)), i + 1};
    if (limit != 0 && count == limit) {
      return base::Fail(base::Errorf("token too long: %s expected 1x%d",
                                     std::string(line.substr(pos, i - pos)), limit));
    }
    if (!accept(r.rune)) return base::Fail(base::Errorf(bad_format, r.rune));
    i += r.size;
    ++count;
  }
  return Token{std::string(line.substr(pos)), line.size()};
}

bool IceChar(char32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '+' ||
         r == '/';
}
bool Digit(char32_t r) { return r >= '0' && r <= '9'; }
bool ByteStringChar(char32_t r) { return r != 0 && r != '\n' && r != '\r' && r <= 0xFF; }
bool AnyChar(char32_t) { return true; }

Result<Token> readCandidateCharToken(std::string_view line, size_t pos, size_t limit) {
  return ReadToken(line, pos, limit, IceChar, "invalid ice-char token: %c");
}

struct DigitToken {
  uint64_t value = 0;
  size_t next = 0;
};

Result<DigitToken> readCandidateDigitToken(std::string_view line, size_t pos, size_t limit) {
  auto t = ReadToken(line, pos, limit, Digit, "invalid digit token: %c");
  if (!t) return base::Fail(t.error());
  uint64_t v = 0;
  for (char c : t->text) v = v * 10 + static_cast<uint64_t>(c - '0');
  return DigitToken{v, t->next};
}

Result<DigitToken> readCandidatePort(std::string_view line, size_t pos) {
  auto d = readCandidateDigitToken(line, pos, 5);
  if (!d) return d;
  if (d->value > 65535) return base::Fail(base::Errorf("invalid RFC 4566 port %d", d->value));
  return d;
}

Result<Token> readCandidateByteString(std::string_view line, size_t pos) {
  return ReadToken(line, pos, 0, ByteStringChar, "invalid byte-string character: %c");
}

Result<Token> readAny(std::string_view line, size_t pos) {
  return ReadToken(line, pos, 0, AnyChar, "%c");
}

struct Related {
  std::string address;
  int port = 0;
  bool present = false;
  size_t next = 0;
};

Result<Related> tryReadRelativeAddrs(std::string_view line, size_t pos) {
  auto key = readAny(line, pos);
  if (!key || key->text != "raddr") return Related{"", 0, false, pos};
  if (key->next >= line.size()) {
    return base::Fail(base::Errorf("%w: expected raddr value in %s", errParseRelatedAddr, line));
  }
  auto addr = readAny(line, key->next);
  if (addr->next >= line.size()) {
    return base::Fail(base::Errorf("%w: expected rport in %s", errParseRelatedAddr, line));
  }
  auto rport = readAny(line, addr->next);
  if (rport->text != "rport") {
    return base::Fail(base::Errorf("%w: expected rport in %s", errParseRelatedAddr, line));
  }
  if (rport->next >= line.size()) {
    return base::Fail(base::Errorf("%w: expected rport value in %s", errParseRelatedAddr, line));
  }
  auto port = readCandidatePort(line, rport->next);
  if (!port) return base::Fail(base::Errorf("%w: %v", errParseRelatedAddr, port.error()));
  return Related{addr->text, static_cast<int>(port->value), true, port->next};
}

struct Extensions {
  std::vector<CandidateExtension> list;
  std::string tcp_type;
  bool has_tcp_type = false;
};

Result<Extensions> unmarshalCandidateExtensions(std::string_view rest) {
  Extensions out;
  if (rest.empty()) return out;
  if (rest.front() == ' ') {
    return base::Fail(base::Errorf("%w: unexpected space %s", errParseExtension, rest));
  }
  size_t pos = 0;
  while (pos < rest.size()) {
    auto key = readCandidateByteString(rest, pos);
    if (!key) return base::Fail(base::Errorf("%w: failed to read key %v", errParseExtension, key.error()));
    pos = key->next;
    std::string value;
    if (pos < rest.size()) {
      auto v = readCandidateByteString(rest, pos);
      if (!v) {
        return base::Fail(base::Errorf("%w: failed to read value %v", errParseExtension, v.error()));
      }
      value = v->text;
      pos = v->next;
    }
    if (key->text == "tcptype") {
      out.tcp_type = value;
      out.has_tcp_type = true;
      continue;
    }
    out.list.push_back({key->text, value});
  }
  return out;
}

}  // namespace

std::string Candidate::Marshal() const {
  const std::string foundation = Foundation();
  std::string out = base::Sprintf("%s %d %s %d %s %d typ %s", foundation == " " ? "" : foundation,
                                  component_, NetworkShort(network_type_), Priority(),
                                  removeZoneIDFromAddress(address_), port_,
                                  ice::String(candidate_type_));
  if (related_ && !related_->address.empty() && related_->port != 0) {
    out += base::Sprintf(" raddr %s rport %d", related_->address, related_->port);
  }
  const auto ext = Extensions();
  if (!ext.empty()) {
    for (const auto& e : ext) out += " " + e.key + " " + e.value;
  }
  return out;
}

Result<CandidatePtr> UnmarshalCandidate(std::string_view raw) {
  constexpr std::string_view kPrefix = "candidate:";
  if (raw.size() >= kPrefix.size() && raw.substr(0, kPrefix.size()) == kPrefix) {
    raw.remove_prefix(kPrefix.size());
  }
  const std::string line(raw);
  auto too_short = [&](const char* what) {
    return base::Fail(base::Errorf("%w: expected %s in %s", errAttributeTooShortICECandidate,
                                   std::string(what), line));
  };

  auto foundation = readCandidateCharToken(line, 0, 32);
  if (!foundation) {
    return base::Fail(base::Errorf("%w: %v in %s", errParseFoundation, foundation.error(), line));
  }
  if (foundation->next >= line.size()) return too_short("component");
  auto component = readCandidateDigitToken(line, foundation->next, 5);
  if (!component) {
    return base::Fail(base::Errorf("%w: %v in %s", errParseComponent, component.error(), line));
  }
  if (component->next >= line.size()) return too_short("transport");
  auto transport = readAny(line, component->next);
  if (transport->next >= line.size()) return too_short("priority");
  auto priority = readCandidateDigitToken(line, transport->next, 10);
  if (!priority) {
    return base::Fail(base::Errorf("%w: %v in %s", errParsePriority, priority.error(), line));
  }
  if (priority->next >= line.size()) return too_short("address");
  auto address = readAny(line, priority->next);
  const std::string addr = removeZoneIDFromAddress(address->text);
  if (address->next >= line.size()) return too_short("port");
  auto port = readCandidatePort(line, address->next);
  if (!port) return base::Fail(base::Errorf("%w: %v in %s", errParsePort, port.error(), line));
  Token typ_kw{"", line.size()};
  if (port->next < line.size()) typ_kw = *readAny(line, port->next);
  if (typ_kw.text != "typ") {
    return base::Fail(base::Errorf("%w (%s)", ErrUnknownCandidateTyp, typ_kw.text));
  }
  if (typ_kw.next >= line.size()) return too_short("candidate type");
  auto typ = readAny(line, typ_kw.next);
  auto related = tryReadRelativeAddrs(line, typ->next);
  if (!related) return base::Fail(related.error());
  auto ext = unmarshalCandidateExtensions(std::string_view(line).substr(related->next));
  if (!ext) return base::Fail(base::Errorf("%w: %v", errParseExtension, ext.error()));
  TCPType tcp_type = TCPType::kUnspecified;
  if (ext->has_tcp_type) {
    tcp_type = NewTCPType(ext->tcp_type);
    if (tcp_type == TCPType::kUnspecified) {
      return base::Fail(base::Errorf("%w: invalid or unsupported TCPtype %s", errParseTCPType,
                                     ext->tcp_type));
    }
  }

  const auto comp = static_cast<uint16_t>(component->value);
  const auto prio = static_cast<uint32_t>(priority->value);
  const int p = static_cast<int>(port->value);
  const std::string found = foundation->text.empty() ? " " : foundation->text;
  CandidatePtr c;
  if (typ->text == "host") {
    auto h = NewCandidateHost({"", transport->text, addr, p, comp, prio, found, tcp_type, false});
    if (!h) return base::Fail(h.error());
    c = *h;
  } else if (typ->text == "srflx") {
    auto s = NewCandidateServerReflexive(
        {"", transport->text, addr, p, comp, prio, found, related->address, related->port});
    if (!s) return base::Fail(s.error());
    c = *s;
  } else if (typ->text == "prflx") {
    auto s = NewCandidatePeerReflexive(
        {"", transport->text, addr, p, comp, prio, found, related->address, related->port});
    if (!s) return base::Fail(s.error());
    c = *s;
  } else if (typ->text == "relay") {
    auto r = NewCandidateRelay(
        {"", transport->text, addr, p, comp, prio, found, related->address, related->port, "", {}});
    if (!r) return base::Fail(r.error());
    c = *r;
  } else {
    return base::Fail(base::Errorf("%w (%s)", ErrUnknownCandidateTyp, typ->text));
  }
  for (auto& e : ext->list) c->appendParsedExtension(std::move(e));
  // An empty key can only be written after another pair. It leads the written extensions only
  // where the line's "tcptype" in front of it was dropped (a candidate of another kind than host),
  // and that line could not be read back.
  if (auto written = c->Extensions(); !written.empty() && written.front().key.empty()) {
    return base::Fail(base::Errorf("%w: key is empty", errParseExtension));
  }
  return c;
}

}  // namespace vantrel::ice
