// JSON that other programs of the system read and write byte for byte the same: a streaming
// writer in the caller's key order, Go's escaping and number forms, a strict reader with Go's
// error texts, raw value spans and Go's case-insensitive member matching.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantrel::base::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A syntax error, with Go's message and the byte offset at which it was found.
class SyntaxError final : public ErrorNode {
 public:
  SyntaxError(std::string msg, int64_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string Text() const override { return msg_; }
  std::string TypeName() const override { return "*json.SyntaxError"; }
  int64_t offset() const { return offset_; }

 private:
  std::string msg_;
  int64_t offset_;
};

// A value of the wrong JSON kind for what the reader wanted:
// "json: cannot unmarshal number into Go struct field .name of type string".
class UnmarshalTypeError final : public ErrorNode {
 public:
  // value is "string", "number", "number 1.5", "bool", "array" or "object"; type is the Go name
  // of the wanted type; field is the member name, empty when the value is not a member.
  UnmarshalTypeError(std::string value, std::string type, std::string field)
      : value_(std::move(value)), type_(std::move(type)), field_(std::move(field)) {}
  std::string Text() const override;
  std::string TypeName() const override { return "*json.UnmarshalTypeError"; }
  const std::string& value() const { return value_; }
  const std::string& type() const { return type_; }
  const std::string& field() const { return field_; }

 private:
  std::string value_;
  std::string type_;
  std::string field_;
};

// --- Writing ------------------------------------------------------------------------------------

// s as a JSON string literal the way Go writes it: '"' and '\\' escaped, '<' '>' '&' as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, \b \f \n \r \t by name, other
// control bytes as \u00XX, and each invalid UTF-8 byte as \ufffd.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// d as Go writes a float64: shortest round-trip digits, plain decimal unless |d| < 1e-6 or
// |d| >= 1e21 ("1e-7", "1.5e+300"), "-0" for negative zero. NaN and infinities are errors.
Result<std::string> FormatFloat(double d);

// Go's json.Indent of a valid document: each element on its own line after prefix and one
// indent per level, "{}" and "[]" for empty containers, no prefix before the first line. White
// space before the value is dropped; white space after it is kept as it is (so a document that
// ends in a newline still does).
Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent);
// Go's json.Compact: insignificant white space removed.
Result<std::string> Compact(std::string_view text);

// Builds one JSON document in the caller's order. Commas and colons are automatic; misuse (a
// value in an object without a key, an unbalanced End, a second top-level value) and
// unencodable values (NaN, infinities, invalid raw text) are recorded, and the first such error
// is what Finish returns. Calls after an error are ignored.
//
//   Writer w;
//   w.BeginObject().String("name", name).OmitEmptyString("dns", dns).Int("port", port);
//   w.Key("peers").BeginArray();  ...  w.EndArray().EndObject();
//   Result<std::string> text = w.Finish();
class Writer {
 public:
  Writer() = default;
  // Output laid out as Go's json.MarshalIndent(v, prefix, indent) lays it out.
  Writer(std::string prefix, std::string indent);

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);

  Writer& String(std::string_view v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Float(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Already-encoded JSON (Go's json.RawMessage). Like Go, the text is checked and compacted,
  // with '<' '>' '&' and U+2028/U+2029 escaped; text written by Go or by this writer comes
  // through byte for byte. Empty text writes null, as a nil RawMessage does.
  Writer& Raw(std::string_view encoded);
  // One whole value that a Writer finished before (compact, valid and escaped as this writer
  // escapes), appended as it stands without being checked again: for a value written once and
  // sent in many documents. Anything else here yields a broken document.
  Writer& Prewritten(std::string_view encoded);
  // Room for a document of about n bytes, so that a large one grows without copying.
  void Reserve(size_t n) { out_.reserve(n); }
  // The bytes written so far.
  size_t Size() const { return out_.size(); }
  // A whole value; object members in the value's own order.
  Writer& Value(const Json& v);
  Writer& Value(const OrderedJson& v);

  // Key and value in one call.
  Writer& String(std::string_view key, std::string_view v) { return Key(key).String(v); }
  Writer& Int(std::string_view key, int64_t v) { return Key(key).Int(v); }
  Writer& Uint(std::string_view key, uint64_t v) { return Key(key).Uint(v); }
  Writer& Float(std::string_view key, double v) { return Key(key).Float(v); }
  Writer& Bool(std::string_view key, bool v) { return Key(key).Bool(v); }
  Writer& Raw(std::string_view key, std::string_view encoded) { return Key(key).Raw(encoded); }
  // A list of texts, written as [] when empty (never null).
  Writer& Strings(std::string_view key, const std::vector<std::string>& list) {
    Key(key).BeginArray();
    for (const std::string& s : list) String(s);
    return EndArray();
  }

  // Go's omitempty: the member is written only when the value is not the zero value
  // ("", 0, false; empty or "null" raw text).
  Writer& OmitEmptyString(std::string_view key, std::string_view v) {
    return v.empty() ? *this : String(key, v);
  }
  Writer& OmitEmptyInt(std::string_view key, int64_t v) { return v == 0 ? *this : Int(key, v); }
  Writer& OmitEmptyUint(std::string_view key, uint64_t v) { return v == 0 ? *this : Uint(key, v); }
  Writer& OmitEmptyFloat(std::string_view key, double v) { return v == 0 ? *this : Float(key, v); }
  Writer& OmitEmptyBool(std::string_view key, bool v) { return v ? Bool(key, v) : *this; }
  Writer& OmitEmptyRaw(std::string_view key, std::string_view encoded) {
    return (encoded.empty() || encoded == "null") ? *this : Raw(key, encoded);
  }

  // Records an error of the caller's own (for example a value it could not encode).
  void SetError(Error err);
  const Error& error() const { return err_; }

  // The finished document, or the first error. The writer is left empty.
  Result<std::string> Finish();

 private:
  struct Frame {
    bool object;
    bool empty = true;
    bool after_key = false;
  };
  bool BeforeValue();
  void Fault(std::string what);

  std::string out_;
  std::vector<Frame> stack_;
  bool done_ = false;
  bool indent_ = false;
  std::string prefix_;
  std::string indent_unit_;
  Error err_;
};

// Go's json.Marshal of a decoded value: Json objects come out with keys in byte order (as Go
// sorts map keys), OrderedJson objects in insertion order. Binary values are written as padded
// Base64 strings, as Go writes []byte.
Result<std::string> Marshal(const Json& v);
Result<std::string> Marshal(const OrderedJson& v);
Result<std::string> MarshalIndent(const Json& v, std::string_view prefix, std::string_view indent);
Result<std::string> MarshalIndent(const OrderedJson& v, std::string_view prefix,
                                  std::string_view indent);

// --- Reading ------------------------------------------------------------------------------------

// True when text is exactly one JSON value, with optional surrounding white space.
bool Valid(std::string_view text);
// The syntax error Go would report for text, or success.
Error Check(std::string_view text);

// Strict parsing as Go's json.Unmarshal: one value, no comments, no trailing data, no raw
// control characters in strings, nesting at most 10000 deep. Invalid UTF-8 inside strings and
// lone surrogate escapes become U+FFFD. Integers that fit int64 or uint64 are kept exactly;
// numbers with a fraction or exponent, and larger integers, become doubles (a number beyond the
// double range is an error, as in Go). Where a name repeats in an object, the last one wins.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);

// The first JSON value of text, as a streaming decoder (Go's json.Decoder) reads one: white space
// before it is skipped and whatever follows it is left unread, whether or not it is JSON. The
// span runs from the start of text to the value's end. Nothing but white space is kEOF; a value
// that text ends inside is kErrUnexpectedEOF; a syntax error inside the value is a SyntaxError.
Result<std::string_view> FirstValue(std::string_view text);

// The member of object that Go's decoder would store in a struct field named key: the members
// whose names equal key exactly or under Go's case folding match, and, since Go assigns each
// match in turn, the last one in the object's order is the one returned. Parse with
// ParseOrdered when that order must be the document's. nullptr when there is no match or when
// object is not an object.
const Json* Member(const Json& object, std::string_view key);
const OrderedJson* Member(const OrderedJson& object, std::string_view key);

// The kind of a value as Go's UnmarshalTypeError names it: "string", "number", "bool", "array"
// or "object".
std::string KindName(const Json& v);
std::string KindName(const OrderedJson& v);

// Typed reads of a member, as Go decodes it into a struct field. An absent or null member
// leaves *out untouched and is not an error; where several members match, the last one that is
// not null is read. A member of the wrong kind, or a number that does not fit the type, is an
// UnmarshalTypeError naming key.
Error Get(const Json& object, std::string_view key, std::string* out);
Error Get(const Json& object, std::string_view key, bool* out);
Error Get(const Json& object, std::string_view key, int64_t* out);
Error Get(const Json& object, std::string_view key, int32_t* out);
Error Get(const Json& object, std::string_view key, uint64_t* out);
Error Get(const Json& object, std::string_view key, uint32_t* out);
Error Get(const Json& object, std::string_view key, uint16_t* out);
Error Get(const Json& object, std::string_view key, uint8_t* out);
Error Get(const Json& object, std::string_view key, double* out);
Error Get(const OrderedJson& object, std::string_view key, std::string* out);
Error Get(const OrderedJson& object, std::string_view key, bool* out);
Error Get(const OrderedJson& object, std::string_view key, int64_t* out);
Error Get(const OrderedJson& object, std::string_view key, int32_t* out);
Error Get(const OrderedJson& object, std::string_view key, uint64_t* out);
Error Get(const OrderedJson& object, std::string_view key, uint32_t* out);
Error Get(const OrderedJson& object, std::string_view key, uint16_t* out);
Error Get(const OrderedJson& object, std::string_view key, uint8_t* out);
Error Get(const OrderedJson& object, std::string_view key, double* out);
// A document to decode into a record named `type` (Go's name, for the error): an object, or
// null, which reads as the empty object (a record left untouched); anything else is an
// UnmarshalTypeError.
Result<OrderedJson> ParseRecord(std::string_view text, std::string_view type);

// A list of texts: an array replaces *out whole (a null element reads as ""); an element that is
// not a text is an UnmarshalTypeError naming key.
Error Get(const Json& object, std::string_view key, std::vector<std::string>* out);
Error Get(const OrderedJson& object, std::string_view key, std::vector<std::string>* out);

// Go's json.RawMessage: the members of an object document with their decoded names and the
// exact bytes of each value (white space around it trimmed), in document order, repeats kept.
// The whole text is checked first. A null document gives no members; any other non-object is
// an UnmarshalTypeError.
Result<std::vector<std::pair<std::string, std::string_view>>> RawMembers(
    std::string_view object_text);
// The same for the elements of an array document.
Result<std::vector<std::string_view>> RawElements(std::string_view array_text);

}  // namespace vantrel::base::json
