// The SDP writer: the lines in RFC 8866's order, CRLF after each. Every field is checked against
// the same grammar the parser applies, so a model that a program built wrongly (a line break in
// a value, a space in a field) fails here instead of producing text that reads otherwise.

#include <charconv>

#include "base/format.h"
#include "rtc/webrtc/sdp/grammar.h"
#include "rtc/webrtc/sdp/sdp.h"

namespace vantrel::webrtc::sdp {
namespace {

using grammar::IsNonWS;
using grammar::IsText;
using grammar::IsToken;

class Writer {
 public:
  base::Result<std::string> Run(const SessionDescription& d);

 private:
  void Number(uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
  }
  void Fail(std::string what) {
    if (!err_) err_ = base::NewError("sdp: " + what);
  }
  void Line(char type) {
    out_ += type;
    out_ += '=';
  }
  void End() { out_ += "\r\n"; }
  // A field separated from others by spaces.
  void Field(std::string_view s, std::string_view what, bool token) {
    if (token ? !IsToken(s) : !IsNonWS(s)) Fail(base::Sprintf("invalid %s %q", what, s));
    out_ += s;
  }
  void TextLine(char type, std::string_view s) {
    if (!IsText(s)) Fail(base::Sprintf("a line break or NUL in the %c= line", type));
    Line(type);
    out_ += s;
    End();
  }
  void TypedTime(const sdp::TypedTime& t) {
    Number(t.value);
    if (t.unit != 0) {
      if (t.unit != 'd' && t.unit != 'h' && t.unit != 'm' && t.unit != 's') {
        Fail("invalid time unit");
      }
      out_ += t.unit;
    }
  }
  void Connection(const ConnectionInformation& c);
  void Bandwidths(const std::vector<Bandwidth>& bs);
  void Attributes(const std::vector<Attribute>& as);

  std::string out_;
  base::Error err_;
};

void Writer::Connection(const ConnectionInformation& c) {
  Line('c');
  Field(c.network_type, "network type", true);
  out_ += ' ';
  Field(c.address_type, "address type", true);
  out_ += ' ';
  if (c.address.address.find('/') != std::string::npos) Fail("a slash in the connection address");
  Field(c.address.address, "connection address", false);
  const bool ip4 = c.address_type == "IP4";
  // What the parser reads after a slash depends on the address type, so only these forms
  // read back: IP4 address/ttl[/count], any other type address[/count].
  if (c.address.ttl) {
    if (!ip4) Fail("a TTL on an address that is not IP4");
    out_ += '/';
    Number(*c.address.ttl);
  }
  if (c.address.range) {
    if (ip4 && !c.address.ttl) Fail("an IP4 address count without a TTL");
    out_ += '/';
    Number(*c.address.range);
  }
  End();
}

void Writer::Bandwidths(const std::vector<Bandwidth>& bs) {
  for (const Bandwidth& b : bs) {
    Line('b');
    Field(b.type, "bandwidth type", true);
    out_ += ':';
    Number(b.bandwidth);
    End();
  }
}

void Writer::Attributes(const std::vector<Attribute>& as) {
  for (const Attribute& a : as) {
    // A key may carry its own colon and value ("sctp-port:5000", "msid:s t"), as descriptions
    // are built; what reads back is the name before the first colon, which must be a token.
    std::string_view key = a.key;
    std::string_view name = key.substr(0, key.find(':'));
    if (!IsToken(name)) Fail(base::Sprintf("invalid attribute name %q", name));
    if (!IsText(key) || !IsText(a.value)) {
      Fail(base::Sprintf("a line break or NUL in attribute %q", name));
    }
    Line('a');
    out_ += key;
    if (!a.value.empty()) {
      out_ += ':';
      out_ += a.value;
    }
    End();
  }
}

base::Result<std::string> Writer::Run(const SessionDescription& d) {
  out_.reserve(1024);
  Line('v');
  Number(d.version);
  End();

  Line('o');
  Field(d.origin.username, "user name", false);
  out_ += ' ';
  if (!grammar::IsDigits(d.origin.session_id)) {
    Fail(base::Sprintf("invalid session id %q", d.origin.session_id));
  }
  out_ += d.origin.session_id;
  out_ += ' ';
  Number(d.origin.session_version);
  out_ += ' ';
  Field(d.origin.network_type, "network type", false);
  out_ += ' ';
  Field(d.origin.address_type, "address type", false);
  out_ += ' ';
  Field(d.origin.unicast_address, "origin address", false);
  End();

  TextLine('s', d.session_name);
  if (d.information) TextLine('i', *d.information);
  if (d.uri) TextLine('u', *d.uri);
  for (const std::string& e : d.emails) TextLine('e', e);
  for (const std::string& p : d.phones) TextLine('p', p);
  if (d.connection) Connection(*d.connection);
  Bandwidths(d.bandwidths);

  if (d.times.empty()) Fail("no time description");
  for (const TimeDescription& t : d.times) {
    Line('t');
    Number(t.start);
    out_ += ' ';
    Number(t.stop);
    End();
    for (const RepeatTime& r : t.repeats) {
      if (r.offsets.empty()) Fail("a repeat time without offsets");
      Line('r');
      TypedTime(r.interval);
      out_ += ' ';
      TypedTime(r.duration);
      for (const sdp::TypedTime& o : r.offsets) {
        out_ += ' ';
        TypedTime(o);
      }
      End();
    }
    if (!t.zones.empty()) {
      Line('z');
      for (size_t i = 0; i < t.zones.size(); ++i) {
        if (i) out_ += ' ';
        Number(t.zones[i].adjustment_time);
        out_ += ' ';
        if (t.zones[i].negative) out_ += '-';
        TypedTime(t.zones[i].offset);
      }
      End();
    }
  }
  if (d.encryption_key) TextLine('k', *d.encryption_key);
  Attributes(d.attributes);

  for (const MediaDescription& m : d.media) {
    Line('m');
    Field(m.media_name.media, "media", true);
    out_ += ' ';
    Number(m.media_name.port);
    if (m.media_name.number_of_ports) {
      out_ += '/';
      Number(*m.media_name.number_of_ports);
    }
    out_ += ' ';
    if (m.media_name.protos.empty()) Fail("a media line without a proto");
    for (size_t i = 0; i < m.media_name.protos.size(); ++i) {
      if (i) out_ += '/';
      Field(m.media_name.protos[i], "proto", true);
    }
    if (m.media_name.formats.empty()) Fail("a media line without a format");
    for (const std::string& f : m.media_name.formats) {
      out_ += ' ';
      Field(f, "format", true);
    }
    End();
    if (m.title) TextLine('i', *m.title);
    for (const ConnectionInformation& c : m.connections) Connection(c);
    Bandwidths(m.bandwidths);
    if (m.encryption_key) TextLine('k', *m.encryption_key);
    Attributes(m.attributes);
  }
  if (err_) return base::Fail(err_);
  return std::move(out_);
}

}  // namespace

const Attribute* FindAttribute(std::span<const Attribute> attributes, std::string_view key) {
  for (const Attribute& a : attributes) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

const Attribute* MediaDescription::Find(std::string_view key) const {
  return FindAttribute(attributes, key);
}

std::optional<std::string_view> MediaDescription::Value(std::string_view key) const {
  if (const Attribute* a = Find(key)) return a->value;
  return std::nullopt;
}

const Attribute* SessionDescription::Find(std::string_view key) const {
  return FindAttribute(attributes, key);
}

std::optional<std::string_view> SessionDescription::Value(std::string_view key) const {
  if (const Attribute* a = Find(key)) return a->value;
  return std::nullopt;
}

bool IsToken(std::string_view s) { return grammar::IsToken(s); }

base::Result<std::string> Marshal(const SessionDescription& d) { return Writer().Run(d); }

}  // namespace vantrel::webrtc::sdp
