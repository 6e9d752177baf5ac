// Session descriptions (SDP, RFC 8866): the model, its parser and its writer. The model keeps
// every line the parser accepts, attributes as a key and an optional value in their written
// order (unknown ones included), so a description written back reads the same. The parser reads
// peer input: every number is range-checked, lines must come in the order of RFC 8866 and use
// only the characters its grammar allows, and nothing recurses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::webrtc::sdp {

// a=key or a=key:value. An empty value is written without the colon. The parser puts the text
// before the first colon in the key; a description built here may put more in the key
// ("sctp-port:5000"), which is written as it stands.
struct Attribute {
  std::string key;
  std::string value;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// o=<username> <sess-id> <sess-version> <nettype> <addrtype> <unicast-address>
struct Origin {
  std::string username;
  // Digits of any length, kept as written: a peer may send more than 64 bits' worth.
  std::string session_id;
  uint64_t session_version = 0;
  std::string network_type;
  std::string address_type;
  std::string unicast_address;

  friend bool operator==(const Origin&, const Origin&) = default;
};

// <address>[/<ttl>][/<number of addresses>]: an IP4 address may carry a TTL and then a count, an
// address of any other type only a count.
struct ConnectionAddress {
  std::string address;
  std::optional<uint8_t> ttl;
  std::optional<uint32_t> range;

  friend bool operator==(const ConnectionAddress&, const ConnectionAddress&) = default;
};

// c=<nettype> <addrtype> <connection-address>
struct ConnectionInformation {
  std::string network_type;
  std::string address_type;
  ConnectionAddress address;

  friend bool operator==(const ConnectionInformation&, const ConnectionInformation&) = default;
};

// b=<bwtype>:<bandwidth>
struct Bandwidth {
  std::string type;
  uint64_t bandwidth = 0;

  friend bool operator==(const Bandwidth&, const Bandwidth&) = default;
};

// A time in seconds, or in the unit its letter names (d, h, m, s), kept as written.
struct TypedTime {
  uint64_t value = 0;
  char unit = 0;  // 0 when written without a unit

  friend bool operator==(const TypedTime&, const TypedTime&) = default;
};

// r=<repeat interval> <active duration> <offsets from start-time>
struct RepeatTime {
  TypedTime interval;
  TypedTime duration;
  std::vector<TypedTime> offsets;  // at least one

  friend bool operator==(const RepeatTime&, const RepeatTime&) = default;
};

// One pair of z=<adjustment time> [-]<offset>.
struct TimeZone {
  uint64_t adjustment_time = 0;
  bool negative = false;
  TypedTime offset;

  friend bool operator==(const TimeZone&, const TimeZone&) = default;
};

// t=<start-time> <stop-time>, its r= lines and the z= line that follows them.
struct TimeDescription {
  uint64_t start = 0;
  uint64_t stop = 0;
  std::vector<RepeatTime> repeats;
  std::vector<TimeZone> zones;  // empty: no z= line

  friend bool operator==(const TimeDescription&, const TimeDescription&) = default;
};

// m=<media> <port>[/<number of ports>] <proto> <fmt> ...
struct MediaName {
  std::string media;
  uint16_t port = 0;
  std::optional<uint16_t> number_of_ports;
  std::vector<std::string> protos;  // the proto's tokens, written joined by "/"
  std::vector<std::string> formats;

  friend bool operator==(const MediaName&, const MediaName&) = default;
};

struct MediaDescription {
  MediaName media_name;
  std::optional<std::string> title;  // i=
  std::vector<ConnectionInformation> connections;
  std::vector<Bandwidth> bandwidths;
  std::optional<std::string> encryption_key;  // k=, obsolete but kept
  std::vector<Attribute> attributes;

  // The value of the first attribute with this key, if there is one.
  std::optional<std::string_view> Value(std::string_view key) const;
  // The first attribute with this key, or nullptr.
  const Attribute* Find(std::string_view key) const;

  friend bool operator==(const MediaDescription&, const MediaDescription&) = default;
};

struct SessionDescription {
  uint32_t version = 0;
  Origin origin;
  std::string session_name;
  std::optional<std::string> information;  // i=
  std::optional<std::string> uri;          // u=
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  std::optional<ConnectionInformation> connection;
  std::vector<Bandwidth> bandwidths;
  std::vector<TimeDescription> times;  // at least one when written
  std::optional<std::string> encryption_key;
  std::vector<Attribute> attributes;
  std::vector<MediaDescription> media;

  std::optional<std::string_view> Value(std::string_view key) const;
  const Attribute* Find(std::string_view key) const;

  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// The first attribute of a list with the given key.
const Attribute* FindAttribute(std::span<const Attribute> attributes, std::string_view key);

// A parse failure: the line it was found on (from 1) and what is wrong. Its text is
// "line N: what", or just "what" when no line is to blame.
class SyntaxError final : public base::ErrorNode {
 public:
  SyntaxError(size_t line, std::string what) : line_(line), what_(std::move(what)) {}
  std::string Text() const override;
  std::string TypeName() const override { return "*sdp.SyntaxError"; }
  size_t line() const { return line_; }

 private:
  size_t line_;
  std::string what_;
};

// Parses a description. Lines end with CRLF or a bare LF; the last one may lack its ending.
base::Result<SessionDescription> Unmarshal(std::string_view text);

// Writes a description with CRLF line endings. Fails when a field would not read back as
// written: a line break or NUL in any text, a space or nothing in a field that the line
// separates with spaces, an attribute name that is not a token, no time description.
base::Result<std::string> Marshal(const SessionDescription& d);

// The characters RFC 8866 allows in a token (attribute names, media, protos, formats).
bool IsToken(std::string_view s);

}  // namespace vantrel::webrtc::sdp
