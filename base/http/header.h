// HTTP's plain value types: header fields, query values, URLs with their escaping, HTTP dates and
// status texts. Nothing here touches a connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vantrel::base::http {

// Header fields in the order they were added; names compare case-insensitively and keep the case
// they were written with.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  // The first value of the name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Query values (Go's url.Values), in the order they appear.
class Values {
 public:
  using Field = std::pair<std::string, std::string>;

  // Parses "a=1&b=2"; malformed escapes are kept as written rather than failing the whole query.
  static Values Parse(std::string_view query);
  void Add(std::string key, std::string value);
  void Set(std::string key, std::string value);
  // The first value of the key, or "".
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // "a=1&b=x+y" in the order added.
  std::string Encode() const;

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// Form encoding of one query value: a space becomes "+", everything outside A-Z a-z 0-9 - _ . ~
// becomes %XX.
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Escaping for one path segment ("/" escaped too) and unescaping of a path ("+" stays).
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// An absolute URL ("http://host:port/path?query#fragment") or a request target ("/path?query").
struct URL {
  std::string scheme;    // lower case: "http", "https", "ws", "wss"; empty for a bare target
  std::string host;      // "example.com", "example.com:8080", "[::1]:80"
  std::string path;      // unescaped
  std::string raw_path;  // the path as written, when it differs from the escaped `path`
  std::string raw_query;
  std::string fragment;
  std::string opaque;  // what follows the scheme when no "/" does ("mailto:x" → "x")

  // Go's url.Parse, with its checks and error texts.
  static Result<URL> Parse(std::string_view text);
  // The host without port and without brackets.
  std::string Hostname() const;
  // The port as written, or "" when none is.
  std::string Port() const;
  // The path (escaped) and query as sent on the request line: "/a%20b?x=1"; "/" for none.
  std::string RequestURI() const;
  Values Query() const { return Values::Parse(raw_query); }
  std::string String() const;
  // Resolves a reference (a Location header) against this URL.
  Result<URL> ResolveReference(std::string_view ref) const;
};

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(Time t);
// Accepts the fixed date form above, RFC 850 and asctime, as HTTP/1.1 requires.
Result<Time> ParseHTTPDate(std::string_view text);

// "Not Found" for 404; "" for codes without a standard text.
std::string_view StatusText(int code);

// Methods and status codes used across the kit.
inline constexpr std::string_view kMethodGet = "GET";
inline constexpr std::string_view kMethodHead = "HEAD";
inline constexpr std::string_view kMethodPost = "POST";
inline constexpr std::string_view kMethodPut = "PUT";
inline constexpr std::string_view kMethodPatch = "PATCH";
inline constexpr std::string_view kMethodDelete = "DELETE";

}  // namespace vantrel::base::http
