#include "base/json.h"
#include "base/json_scan.h"

#include <locale.h>
#include <stdlib.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "base/text.h"

namespace vantrel::base::json {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";
constexpr size_t kMaxNestingDepth = 10000;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// --- Scanner ------------------------------------------------------------------------------------
// A byte-at-a-time state machine that accepts exactly the documents Go accepts and reports
// Go's error texts at the same offsets. Each step returns what the byte was to the grammar.

enum ScanOp : uint8_t {
  kScanContinue,
  kScanBeginLiteral,
  kScanBeginObject,
  kScanObjectKey,
  kScanObjectValue,
  kScanEndObject,
  kScanBeginArray,
  kScanArrayValue,
  kScanEndArray,
  kScanSkipSpace,
  kScanEnd,
  kScanError,
};

enum class St : uint8_t {
  kBeginValueOrEmpty,
  kBeginValue,
  kBeginStringOrEmpty,
  kBeginString,
  kEndValue,
  kEndTop,
  kInString,
  kInStringEsc,
  kInStringEscU,
  kInStringEscU1,
  kInStringEscU12,
  kInStringEscU123,
  kNeg,
  k1,
  k0,
  kDot,
  kDot0,
  kE,
  kESign,
  kE0,
  kT,
  kTr,
  kTru,
  kF,
  kFa,
  kFal,
  kFals,
  kN,
  kNu,
  kNul,
  kError,
};

enum ParseState : uint8_t { kParseObjectKey, kParseObjectValue, kParseArrayValue };

// How an offending byte appears in an error: Go quotes it as the rune of the same value.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        text::AppendRune(s, c);
      }
  }
  s += '\'';
  return s;
}

bool IsHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  ScanOp Feed(unsigned char c) {
    ++bytes_;
    return Step(state_, c);
  }

  // Called at the end of input: a number or literal still open is ended as if by a space,
  // which is where Go's texts for "1." or "tru" come from.
  ScanOp Eof() {
    if (err_) return kScanError;
    if (end_top_) return kScanEnd;
    Step(state_, ' ');
    if (end_top_) return kScanEnd;
    if (!err_) err_ = MakeError<SyntaxError>("unexpected end of JSON input", bytes_);
    return kScanError;
  }

  const Error& err() const { return err_; }
  // The top-level value is complete.
  bool ended_top() const { return end_top_; }

  // Inside a string, ordinary bytes change nothing but the offset; callers skip runs of them.
  bool in_string() const { return state_ == St::kInString; }
  // Inside a string, passes over the ordinary bytes from text[i]; gives where they end.
  size_t SkipPlainRun(std::string_view text, size_t i) {
    size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) >= 0x20 &&
           text[run] != '"' && text[run] != '\\') {
      ++run;
    }
    bytes_ += static_cast<int64_t>(run - i);
    return run;
  }
  // Takes back the count of a byte that only ended the value before it.
  void Unfeed() { --bytes_; }
  int64_t bytes() const { return bytes_; }

 private:
  ScanOp Fault(unsigned char c, std::string_view context) {
    state_ = St::kError;
    if (!err_) {
      err_ = MakeError<SyntaxError>(
          "invalid character " + QuoteChar(c) + " " + std::string(context), bytes_);
    }
    return kScanError;
  }

  ScanOp Push(unsigned char c, ParseState ps, ScanOp success) {
    parse_.push_back(ps);
    if (parse_.size() <= kMaxNestingDepth) return success;
    return Fault(c, "exceeded max depth");
  }

  void Pop() {
    parse_.pop_back();
    if (parse_.empty()) {
      state_ = St::kEndTop;
      end_top_ = true;
    } else {
      state_ = St::kEndValue;
    }
  }

  ScanOp Literal(unsigned char c, unsigned char want, St next, std::string_view context) {
    if (c == want) {
      state_ = next;
      return kScanContinue;
    }
    return Fault(c, context);
  }

  ScanOp Step(St st, unsigned char c) {
    switch (st) {
      case St::kBeginValueOrEmpty:
        if (IsSpace(c)) return kScanSkipSpace;
        if (c == ']') return Step(St::kEndValue, c);
        return Step(St::kBeginValue, c);
      case St::kBeginValue:
        if (IsSpace(c)) return kScanSkipSpace;
        switch (c) {
          case '{':
            state_ = St::kBeginStringOrEmpty;
            return Push(c, kParseObjectKey, kScanBeginObject);
          case '[':
            state_ = St::kBeginValueOrEmpty;
            return Push(c, kParseArrayValue, kScanBeginArray);
          case '"':
            state_ = St::kInString;
            return kScanBeginLiteral;
          case '-':
            state_ = St::kNeg;
            return kScanBeginLiteral;
          case '0':
            state_ = St::k0;
            return kScanBeginLiteral;
          case 't':
            state_ = St::kT;
            return kScanBeginLiteral;
          case 'f':
            state_ = St::kF;
            return kScanBeginLiteral;
          case 'n':
            state_ = St::kN;
            return kScanBeginLiteral;
          default:
            break;
        }
        if (c >= '1' && c <= '9') {
          state_ = St::k1;
          return kScanBeginLiteral;
        }
        return Fault(c, "looking for beginning of value");
      case St::kBeginStringOrEmpty:
        if (IsSpace(c)) return kScanSkipSpace;
        if (c == '}') {
          parse_.back() = kParseObjectValue;
          return Step(St::kEndValue, c);
        }
        return Step(St::kBeginString, c);
      case St::kBeginString:
        if (IsSpace(c)) return kScanSkipSpace;
        if (c == '"') {
          state_ = St::kInString;
          return kScanBeginLiteral;
        }
        return Fault(c, "looking for beginning of object key string");
      case St::kEndValue: {
        if (parse_.empty()) {
          state_ = St::kEndTop;
          end_top_ = true;
          return Step(St::kEndTop, c);
        }
        if (IsSpace(c)) {
          state_ = St::kEndValue;
          return kScanSkipSpace;
        }
        switch (parse_.back()) {
          case kParseObjectKey:
            if (c == ':') {
              parse_.back() = kParseObjectValue;
              state_ = St::kBeginValue;
              return kScanObjectKey;
            }
            return Fault(c, "after object key");
          case kParseObjectValue:
            if (c == ',') {
              parse_.back() = kParseObjectKey;
              state_ = St::kBeginString;
              return kScanObjectValue;
            }
            if (c == '}') {
              Pop();
              return kScanEndObject;
            }
            return Fault(c, "after object key:value pair");
          case kParseArrayValue:
            if (c == ',') {
              state_ = St::kBeginValue;
              return kScanArrayValue;
            }
            if (c == ']') {
              Pop();
              return kScanEndArray;
            }
            return Fault(c, "after array element");
        }
        return Fault(c, "");
      }
      case St::kEndTop:
        if (!IsSpace(c)) Fault(c, "after top-level value");
        return kScanEnd;
      case St::kInString:
        if (c == '"') {
          state_ = St::kEndValue;
          return kScanContinue;
        }
        if (c == '\\') {
          state_ = St::kInStringEsc;
          return kScanContinue;
        }
        if (c < 0x20) return Fault(c, "in string literal");
        return kScanContinue;
      case St::kInStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            state_ = St::kInString;
            return kScanContinue;
          case 'u':
            state_ = St::kInStringEscU;
            return kScanContinue;
          default:
            return Fault(c, "in string escape code");
        }
      case St::kInStringEscU:
      case St::kInStringEscU1:
      case St::kInStringEscU12:
      case St::kInStringEscU123:
        if (!IsHexDigit(c)) return Fault(c, "in \\u hexadecimal character escape");
        state_ =
            st == St::kInStringEscU123 ? St::kInString : static_cast<St>(static_cast<int>(st) + 1);
        return kScanContinue;
      case St::kNeg:
        if (c == '0') {
          state_ = St::k0;
          return kScanContinue;
        }
        if (c >= '1' && c <= '9') {
          state_ = St::k1;
          return kScanContinue;
        }
        return Fault(c, "in numeric literal");
      case St::k1:
        if (IsDigit(c)) {
          state_ = St::k1;
          return kScanContinue;
        }
        return Step(St::k0, c);
      case St::k0:
        if (c == '.') {
          state_ = St::kDot;
          return kScanContinue;
        }
        if (c == 'e' || c == 'E') {
          state_ = St::kE;
          return kScanContinue;
        }
        return Step(St::kEndValue, c);
      case St::kDot:
        if (IsDigit(c)) {
          state_ = St::kDot0;
          return kScanContinue;
        }
        return Fault(c, "after decimal point in numeric literal");
      case St::kDot0:
        if (IsDigit(c)) return kScanContinue;
        if (c == 'e' || c == 'E') {
          state_ = St::kE;
          return kScanContinue;
        }
        return Step(St::kEndValue, c);
      case St::kE:
        if (c == '+' || c == '-') {
          state_ = St::kESign;
          return kScanContinue;
        }
        return Step(St::kESign, c);
      case St::kESign:
        if (IsDigit(c)) {
          state_ = St::kE0;
          return kScanContinue;
        }
        return Fault(c, "in exponent of numeric literal");
      case St::kE0:
        if (IsDigit(c)) return kScanContinue;
        return Step(St::kEndValue, c);
      case St::kT:
        return Literal(c, 'r', St::kTr, "in literal true (expecting 'r')");
      case St::kTr:
        return Literal(c, 'u', St::kTru, "in literal true (expecting 'u')");
      case St::kTru:
        return Literal(c, 'e', St::kEndValue, "in literal true (expecting 'e')");
      case St::kF:
        return Literal(c, 'a', St::kFa, "in literal false (expecting 'a')");
      case St::kFa:
        return Literal(c, 'l', St::kFal, "in literal false (expecting 'l')");
      case St::kFal:
        return Literal(c, 's', St::kFals, "in literal false (expecting 's')");
      case St::kFals:
        return Literal(c, 'e', St::kEndValue, "in literal false (expecting 'e')");
      case St::kN:
        return Literal(c, 'u', St::kNu, "in literal null (expecting 'u')");
      case St::kNu:
        return Literal(c, 'l', St::kNul, "in literal null (expecting 'l')");
      case St::kNul:
        return Literal(c, 'l', St::kEndValue, "in literal null (expecting 'l')");
      case St::kError:
        return kScanError;
    }
    return kScanError;
  }

  St state_ = St::kBeginValue;
  std::vector<uint8_t> parse_;
  int64_t bytes_ = 0;
  bool end_top_ = false;
  Error err_;
};

Error CheckValid(std::string_view text) {
  Scanner scan;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (scan.in_string()) {
      i = scan.SkipPlainRun(text, i);
      if (i == n) break;
      c = static_cast<unsigned char>(text[i]);
    }
    if (scan.Feed(c) == kScanError) return scan.err();
  }
  if (scan.Eof() == kScanError) return scan.err();
  return {};
}

// Go's compaction; with escape, '<' '>' '&' and U+2028/U+2029 are escaped as Marshal does for
// raw values.
Error AppendCompact(std::string& dst, std::string_view src, bool escape) {
  size_t orig = dst.size();
  Scanner scan;
  size_t start = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    auto c = static_cast<unsigned char>(src[i]);
    if (escape && (c == '<' || c == '>' || c == '&')) {
      dst.append(src.substr(start, i - start));
      dst += "\\u00";
      dst += kHex[c >> 4];
      dst += kHex[c & 0xF];
      start = i + 1;
    }
    if (escape && c == 0xE2 && i + 2 < src.size() &&
        static_cast<unsigned char>(src[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(src[i + 2]) & ~1) == 0xA8) {
      dst.append(src.substr(start, i - start));
      dst += "\\u202";
      dst += kHex[static_cast<unsigned char>(src[i + 2]) & 0xF];
      start = i + 3;
    }
    ScanOp op = scan.Feed(c);
    if (op >= kScanSkipSpace) {
      if (op == kScanError) break;
      if (start < i) dst.append(src.substr(start, i - start));
      start = i + 1;
    }
  }
  if (scan.Eof() == kScanError) {
    dst.resize(orig);
    return scan.err();
  }
  if (start < src.size()) dst.append(src.substr(start));
  return {};
}

void AppendNewline(std::string& dst, std::string_view prefix, std::string_view indent, int depth) {
  dst += '\n';
  dst += prefix;
  for (int i = 0; i < depth; ++i) dst += indent;
}

// Lays out text, already checked, as Go's Indent does.
void AppendIndented(std::string& dst, std::string_view src, std::string_view prefix,
                    std::string_view indent) {
  bool need_indent = false;
  bool in_string = false;
  int depth = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (in_string) {
      dst += c;
      if (c == '\\') {
        dst += src[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(static_cast<unsigned char>(c))) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      AppendNewline(dst, prefix, indent, depth);
    }
    switch (c) {
      case '{':
      case '[':
        // Held back so that empty containers come out as {} and [].
        need_indent = true;
        dst += c;
        break;
      case ',':
        dst += c;
        AppendNewline(dst, prefix, indent, depth);
        break;
      case ':':
        dst += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          AppendNewline(dst, prefix, indent, depth);
        }
        dst += c;
        break;
      case '"':
        in_string = true;
        dst += c;
        break;
      default:
        dst += c;
    }
  }
}

// --- Values out ---------------------------------------------------------------------------------

Error UnsupportedFloat(double d) {
  std::string_view what = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return NewError("json: unsupported value: " + std::string(what));
}

Error AppendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) return UnsupportedFloat(d);
  // Go's encoder: plain decimal with the shortest round-trip digits, exponent form only for very
  // small or very large magnitudes, and "e-07" cleaned up to "e-7".
  const double abs = std::fabs(d);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  std::string s = base::FormatFloat(d, exponent ? 'e' : 'f', -1, 64);
  const size_t n = s.size();
  if (exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0')
    s.erase(n - 2, 1);
  out += s;
  return {};
}

template <typename T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

template <typename J>
Error AppendScalar(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return {};
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    case nlohmann::json::value_t::number_integer:
      AppendInteger(out, v.template get<int64_t>());
      return {};
    case nlohmann::json::value_t::number_unsigned:
      AppendInteger(out, v.template get<uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float:
      return AppendFloat(out, v.template get<double>());
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      return {};
    case nlohmann::json::value_t::binary: {
      const auto& bin = v.get_binary();
      out += '"';
      out += text::Base64Encode(std::span<const uint8_t>(bin.data(), bin.size()));
      out += '"';
      return {};
    }
    default:
      return NewError("json: unsupported value: discarded");
  }
}

// Writes v without recursion: parsed documents may nest 10000 deep.
template <typename J>
Error AppendValue(std::string& out, const J& root) {
  struct Open {
    typename J::const_iterator it;
    typename J::const_iterator end;
    bool object;
    bool first;
  };
  std::vector<Open> open;
  const J* v = &root;
  while (v != nullptr) {
    if (v->is_object() || v->is_array()) {
      bool object = v->is_object();
      out += object ? '{' : '[';
      open.push_back({v->cbegin(), v->cend(), object, true});
    } else if (Error err = AppendScalar(out, *v)) {
      return err;
    }
    v = nullptr;
    while (!open.empty()) {
      Open& top = open.back();
      if (top.it == top.end) {
        out += top.object ? '}' : ']';
        open.pop_back();
        continue;
      }
      if (!top.first) out += ',';
      top.first = false;
      if (top.object) {
        AppendQuoted(out, top.it.key());
        out += ':';
      }
      v = &*top.it;
      ++top.it;
      break;
    }
  }
  return {};
}

template <typename J>
Result<std::string> MarshalValue(const J& v) {
  std::string out;
  if (Error err = AppendValue(out, v)) return Fail(err);
  return out;
}

template <typename J>
Result<std::string> MarshalIndentValue(const J& v, std::string_view prefix,
                                       std::string_view indent) {
  std::string compact;
  if (Error err = AppendValue(compact, v)) return Fail(err);
  std::string out;
  out.reserve(compact.size() * 2);
  AppendIndented(out, compact, prefix, indent);
  return out;
}

// --- Values in ----------------------------------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A \uXXXX escape at s[i], or -1.
int32_t GetU4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t r = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHexDigit(static_cast<unsigned char>(s[k]))) return -1;
    r = r << 4 | HexValue(s[k]);
  }
  return r;
}

// Decodes the body of a checked string literal (without its quotes), as Go unquotes it.
void DecodeString(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      char e = s[i + 1];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = GetU4(s, i);
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            int32_t r2 = GetU4(s, i);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
              i += 6;
            } else {
              r = text::kRuneError;
            }
          }
          text::AppendRune(out, r);
          continue;
        }
        default:  // '"', '\\', '/'
          out += e;
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    text::DecodedRune d = text::DecodeRune(s.substr(i));
    if (d.size == 1) {
      out += "\uFFFD";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
}

// The end of the string literal whose opening quote is at s[i] (one past its closing quote).
size_t SkipString(std::string_view s, size_t i) {
  ++i;
  while (s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

// The end of the checked value starting at s[i].
size_t SkipValue(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (true) {
      c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i;
      }
    }
  }
  while (i < s.size() && !IsSpace(static_cast<unsigned char>(s[i])) && s[i] != ',' && s[i] != '}' &&
         s[i] != ']') {
    ++i;
  }
  return i;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

template <typename J>
Result<J> NumberValue(std::string_view lit) {
  bool is_float = lit.find_first_of(".eE") != std::string_view::npos;
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();
  if (!is_float) {
    if (lit[0] == '-') {
      int64_t v;
      if (std::from_chars(first, last, v).ec == std::errc()) return J(v);
    } else {
      uint64_t v;
      if (std::from_chars(first, last, v).ec == std::errc()) return J(v);
    }
  }
  double d;
  auto res = std::from_chars(first, last, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow, which Go rejects, from underflow, which it rounds to zero.
    std::string copy(lit);
    d = strtod_l(copy.c_str(), nullptr, CLocale());
    if (std::isinf(d)) {
      return Fail(MakeError<UnmarshalTypeError>("number " + copy, "float64", ""));
    }
  }
  return J(d);
}

template <typename J>
Result<J> ScalarValue(std::string_view s, size_t* i, std::string& scratch) {
  char c = s[*i];
  if (c == '"') {
    size_t end = SkipString(s, *i);
    DecodeString(s.substr(*i + 1, end - *i - 2), scratch);
    *i = end;
    return J(scratch);
  }
  if (c == 't') {
    *i += 4;
    return J(true);
  }
  if (c == 'f') {
    *i += 5;
    return J(false);
  }
  if (c == 'n') {
    *i += 4;
    return J(nullptr);
  }
  size_t end = SkipValue(s, *i);
  std::string_view lit = s.substr(*i, end - *i);
  *i = end;
  return NumberValue<J>(lit);
}

// Builds the value of a checked document without recursion, so deep nesting cannot exhaust
// the stack.
// The slot for member `key` of a new or open object. An ordered object looks its names up in a
// vector, which made documents with many members quadratic to build: names seen so far are kept in
// a hash index beside it (one per open object), so each member is placed in constant time. A
// repeated name keeps its first place and takes the last value, as before.
template <typename J>
J* MemberSlot(J* object, const std::string& key,
              std::vector<std::unordered_map<std::string, size_t>>& indexes) {
  if constexpr (std::is_same_v<J, OrderedJson>) {
    auto& members =
        static_cast<typename J::object_t::Container&>(object->template get_ref<typename J::object_t&>());
    auto [it, fresh] = indexes.back().try_emplace(key, members.size());
    if (fresh) {
      members.emplace_back(key, J());
      return &members.back().second;
    }
    return &members[it->second].second;
  } else {
    return &(*object)[key];
  }
}

template <typename J>
Result<J> Build(std::string_view s) {
  J root;
  std::vector<J*> open;
  // Parallel to open: the member names of each open object (empty for arrays).
  std::vector<std::unordered_map<std::string, size_t>> indexes;
  J* slot = &root;
  std::string scratch;
  size_t i = SkipSpace(s, 0);
  while (true) {
    // Fill *slot with the value at s[i].
    char c = s[i];
    bool complete = true;
    if (c == '{' || c == '[') {
      *slot = c == '{' ? J::object() : J::array();
      i = SkipSpace(s, i + 1);
      if (s[i] == '}' || s[i] == ']') {
        ++i;
      } else {
        open.push_back(slot);
        indexes.emplace_back();
        if (c == '{') {
          size_t end = SkipString(s, i);
          DecodeString(s.substr(i + 1, end - i - 2), scratch);
          i = SkipSpace(s, SkipSpace(s, end) + 1);
          slot = MemberSlot(slot, scratch, indexes);
        } else {
          slot = &slot->emplace_back();
        }
        complete = false;
      }
    } else {
      Result<J> v = ScalarValue<J>(s, &i, scratch);
      if (!v) return Fail(v.error());
      *slot = std::move(*v);
    }
    if (!complete) continue;
    // Climb out of finished containers until one has another element to fill.
    while (!open.empty()) {
      i = SkipSpace(s, i);
      char sep = s[i++];
      if (sep == ',') {
        J* top = open.back();
        i = SkipSpace(s, i);
        if (top->is_object()) {
          size_t end = SkipString(s, i);
          DecodeString(s.substr(i + 1, end - i - 2), scratch);
          i = SkipSpace(s, SkipSpace(s, end) + 1);
          slot = MemberSlot(top, scratch, indexes);
        } else {
          slot = &top->emplace_back();
        }
        break;
      }
      open.pop_back();
      indexes.pop_back();
    }
    if (open.empty()) return root;
  }
}

template <typename J>
Result<J> ParseAs(std::string_view text) {
  if (Error err = CheckValid(text)) return Fail(err);
  try {
    return Build<J>(text);
  } catch (const std::exception& e) {
    return Fail(NewError(std::string("json: ") + e.what()));
  }
}

// --- Members ------------------------------------------------------------------------------------

// Go's decoder matches member names to field names after mapping each rune to the upper case
// of its lower case.
char32_t FoldNameRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  return text::ToUpperRune(text::ToLowerRune(r));
}

bool FoldedEqual(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    text::DecodedRune ra = text::DecodeRune(a);
    text::DecodedRune rb = text::DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.rune != rb.rune && FoldNameRune(ra.rune) != FoldNameRune(rb.rune)) return false;
  }
  return a.empty() && b.empty();
}

// With skip_null, a null match is passed over: Go's decoder leaves a string, number or bool field
// as an earlier match set it when a later one is null.
template <typename J>
const J* FindMember(const J& object, std::string_view key, bool skip_null = false) {
  if (!object.is_object()) return nullptr;
  const J* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    if (skip_null && it.value().is_null()) continue;
    if (name == key || FoldedEqual(name, key)) found = &it.value();
  }
  return found;
}

template <typename J>
std::string KindNameOf(const J& v) {
  if (v.is_string() || v.is_binary()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  return "object";
}

Error TypeError(std::string value, std::string_view type, std::string_view key) {
  return MakeError<UnmarshalTypeError>(std::move(value), std::string(type), std::string(key));
}

template <typename T>
constexpr std::string_view GoTypeName() {
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  return "";
}

template <typename J>
Error GetString(const J& object, std::string_view key, std::string* out) {
  const J* m = FindMember(object, key, /*skip_null=*/true);
  if (m == nullptr) return {};
  if (!m->is_string()) return TypeError(KindName(*m), "string", key);
  *out = m->template get_ref<const std::string&>();
  return {};
}

template <typename J>
Error GetBool(const J& object, std::string_view key, bool* out) {
  const J* m = FindMember(object, key, /*skip_null=*/true);
  if (m == nullptr) return {};
  if (!m->is_boolean()) return TypeError(KindName(*m), "bool", key);
  *out = m->template get<bool>();
  return {};
}

template <typename J>
Error GetDouble(const J& object, std::string_view key, double* out) {
  const J* m = FindMember(object, key, /*skip_null=*/true);
  if (m == nullptr) return {};
  if (!m->is_number()) return TypeError(KindName(*m), "float64", key);
  *out = m->template get<double>();
  return {};
}

template <typename J, typename T>
Error GetInteger(const J& object, std::string_view key, T* out) {
  const J* m = FindMember(object, key, /*skip_null=*/true);
  if (m == nullptr) return {};
  constexpr std::string_view type = GoTypeName<T>();
  if (!m->is_number()) return TypeError(KindName(*m), type, key);
  if (m->is_number_float()) {
    std::string lit;
    if (AppendFloat(lit, m->template get<double>())) lit = "?";
    return TypeError("number " + lit, type, key);
  }
  if (m->is_number_unsigned()) {
    uint64_t v = m->template get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return TypeError("number " + std::to_string(v), type, key);
    }
    *out = static_cast<T>(v);
    return {};
  }
  int64_t v = m->template get<int64_t>();
  bool fits;
  if constexpr (std::is_signed_v<T>) {
    fits = v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
  } else {
    fits = v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max();
  }
  if (!fits) return TypeError("number " + std::to_string(v), type, key);
  *out = static_cast<T>(v);
  return {};
}

Error NotA(std::string_view text, size_t i, std::string_view type) {
  std::string kind;
  switch (text[i]) {
    case '{':
      kind = "object";
      break;
    case '[':
      kind = "array";
      break;
    case '"':
      kind = "string";
      break;
    case 't':
    case 'f':
      kind = "bool";
      break;
    default:
      kind = "number";
  }
  return TypeError(std::move(kind), type, "");
}

}  // namespace

std::string KindName(const Json& v) { return KindNameOf(v); }
std::string KindName(const OrderedJson& v) { return KindNameOf(v); }

std::string UnmarshalTypeError::Text() const {
  if (field_.empty()) return "json: cannot unmarshal " + value_ + " into Go value of type " + type_;
  return "json: cannot unmarshal " + value_ + " into Go struct field ." + field_ + " of type " +
         type_;
}

// --- Writing ------------------------------------------------------------------------------------

namespace {

// The ASCII bytes written as they are: printable, and none of '"' '\\' '<' '>' '&'.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlainByte[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(c);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    text::DecodedRune d = text::DecodeRune(s.substr(i));
    if (d.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

Result<std::string> FormatFloat(double d) {
  std::string out;
  if (Error err = AppendFloat(out, d)) return Fail(err);
  return out;
}

Result<std::string> Indent(std::string_view text, std::string_view prefix,
                           std::string_view indent) {
  if (Error err = CheckValid(text)) return Fail(err);
  // No value ends in white space, so the white space at the end is all after the value, and Go
  // copies it through.
  size_t end = text.size();
  while (end > 0 && IsSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out;
  out.reserve(text.size() * 2);
  AppendIndented(out, text.substr(0, end), prefix, indent);
  out.append(text.substr(end));
  return out;
}

Result<std::string> Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (Error err = AppendCompact(out, text, false)) return Fail(err);
  return out;
}

Writer::Writer(std::string prefix, std::string indent)
    : indent_(true), prefix_(std::move(prefix)), indent_unit_(std::move(indent)) {}

void Writer::Fault(std::string what) {
  if (!err_) err_ = NewError("json: writer: " + what);
}

void Writer::SetError(Error err) {
  if (!err_) err_ = std::move(err);
}

bool Writer::BeforeValue() {
  if (err_) return false;
  if (stack_.empty()) {
    if (done_) {
      Fault("more than one top-level value");
      return false;
    }
    return true;
  }
  Frame& top = stack_.back();
  if (top.object) {
    if (!top.after_key) {
      Fault("object member without a key");
      return false;
    }
    top.after_key = false;
    return true;
  }
  if (!top.empty) out_ += ',';
  top.empty = false;
  return true;
}

Writer& Writer::BeginObject() {
  if (BeforeValue()) {
    out_ += '{';
    stack_.push_back({.object = true});
  }
  return *this;
}

Writer& Writer::BeginArray() {
  if (BeforeValue()) {
    out_ += '[';
    stack_.push_back({.object = false});
  }
  return *this;
}

Writer& Writer::EndObject() {
  if (err_) return *this;
  if (stack_.empty() || !stack_.back().object || stack_.back().after_key) {
    Fault("EndObject without a matching BeginObject or with a key but no value");
    return *this;
  }
  out_ += '}';
  stack_.pop_back();
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::EndArray() {
  if (err_) return *this;
  if (stack_.empty() || stack_.back().object) {
    Fault("EndArray without a matching BeginArray");
    return *this;
  }
  out_ += ']';
  stack_.pop_back();
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  if (err_) return *this;
  if (stack_.empty() || !stack_.back().object || stack_.back().after_key) {
    Fault("Key outside an object or after another key");
    return *this;
  }
  Frame& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  top.after_key = true;
  AppendQuoted(out_, name);
  out_ += ':';
  return *this;
}

Writer& Writer::String(std::string_view v) {
  if (BeforeValue()) {
    AppendQuoted(out_, v);
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

Writer& Writer::Int(int64_t v) {
  if (BeforeValue()) {
    AppendInteger(out_, v);
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  if (BeforeValue()) {
    AppendInteger(out_, v);
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

Writer& Writer::Float(double v) {
  if (BeforeValue()) {
    if (Error err = AppendFloat(out_, v)) SetError(std::move(err));
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  if (BeforeValue()) {
    out_ += v ? "true" : "false";
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

Writer& Writer::Null() {
  if (BeforeValue()) {
    out_ += "null";
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

Writer& Writer::Raw(std::string_view encoded) {
  if (encoded.empty()) return Null();
  if (BeforeValue()) {
    if (Error err = AppendCompact(out_, encoded, true)) {
      SetError(
          NewError("json: error calling MarshalJSON for type json.RawMessage: " + err.Message()));
    }
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

Writer& Writer::Prewritten(std::string_view encoded) {
  if (BeforeValue()) {
    out_ += encoded;
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

Writer& Writer::Value(const Json& v) {
  if (BeforeValue()) {
    if (Error err = AppendValue(out_, v)) SetError(std::move(err));
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

Writer& Writer::Value(const OrderedJson& v) {
  if (BeforeValue()) {
    if (Error err = AppendValue(out_, v)) SetError(std::move(err));
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

Result<std::string> Writer::Finish() {
  Error err = std::move(err_);
  if (!err && !stack_.empty()) {
    err = NewError("json: writer: document has an unclosed object or array");
  }
  if (!err && !done_) err = NewError("json: writer: no value written");
  std::string out = std::move(out_);
  out_.clear();
  stack_.clear();
  done_ = false;
  err_ = Error();
  if (err) return Fail(err);
  if (!indent_) return out;
  std::string laid_out;
  laid_out.reserve(out.size() * 2);
  AppendIndented(laid_out, out, prefix_, indent_unit_);
  return laid_out;
}

Result<std::string> Marshal(const Json& v) { return MarshalValue(v); }
Result<std::string> Marshal(const OrderedJson& v) { return MarshalValue(v); }
Result<std::string> MarshalIndent(const Json& v, std::string_view prefix, std::string_view indent) {
  return MarshalIndentValue(v, prefix, indent);
}
Result<std::string> MarshalIndent(const OrderedJson& v, std::string_view prefix,
                                  std::string_view indent) {
  return MarshalIndentValue(v, prefix, indent);
}

// --- Reading ------------------------------------------------------------------------------------

bool Valid(std::string_view text) { return !CheckValid(text); }
Error Check(std::string_view text) { return CheckValid(text); }

Result<std::string_view> FirstValue(std::string_view text) {
  Scanner scan;
  bool begun = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (scan.Feed(c)) {
      case kScanEnd:
        // A number or literal is known to have ended only at the byte after it.
        return text.substr(0, i);
      case kScanEndObject:
      case kScanEndArray:
        if (scan.ended_top()) return text.substr(0, i + 1);
        break;
      case kScanError:
        return Fail(scan.err());
      default:
        break;
    }
    if (!IsSpace(c)) begun = true;
  }
  if (!begun) return Fail(kEOF);
  if (scan.Eof() == kScanEnd) return text;
  return Fail(kErrUnexpectedEOF);
}

struct ValueScanner::Impl {
  Scanner scan;
  bool begun = false;  // a byte other than white space was scanned
};

ValueScanner::ValueScanner() : impl_(std::make_unique<Impl>()) {}
ValueScanner::~ValueScanner() = default;
ValueScanner::ValueScanner(ValueScanner&&) noexcept = default;
ValueScanner& ValueScanner::operator=(ValueScanner&&) noexcept = default;

void ValueScanner::Reset() { *impl_ = Impl(); }

int64_t ValueScanner::scanned() const { return impl_->scan.bytes(); }

Result<std::optional<size_t>> ValueScanner::Feed(std::string_view more) {
  Scanner& scan = impl_->scan;
  if (scan.err()) return Fail(scan.err());
  const size_t n = more.size();
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(more[i]);
    if (scan.in_string()) {
      i = scan.SkipPlainRun(more, i);
      if (i == n) break;
      c = static_cast<unsigned char>(more[i]);
    }
    switch (scan.Feed(c)) {
      case kScanEnd:
        // The byte after a number or literal ends it and is not part of it.
        scan.Unfeed();
        return std::optional<size_t>(i);
      case kScanEndObject:
      case kScanEndArray:
        if (scan.ended_top()) return std::optional<size_t>(i + 1);
        break;
      case kScanError:
        return Fail(scan.err());
      default:
        break;
    }
    if (!IsSpace(c)) impl_->begun = true;
  }
  return std::optional<size_t>();
}

Error ValueScanner::End() {
  Scanner& scan = impl_->scan;
  if (scan.err()) return scan.err();
  if (!impl_->begun) return kEOF;
  if (scan.Eof() == kScanEnd) return {};
  return kErrUnexpectedEOF;
}

Result<Json> Parse(std::string_view text) { return ParseAs<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseAs<OrderedJson>(text); }

const Json* Member(const Json& object, std::string_view key) { return FindMember(object, key); }
const OrderedJson* Member(const OrderedJson& object, std::string_view key) {
  return FindMember(object, key);
}

Error Get(const Json& o, std::string_view k, std::string* out) { return GetString(o, k, out); }
Error Get(const Json& o, std::string_view k, bool* out) { return GetBool(o, k, out); }
Error Get(const Json& o, std::string_view k, int64_t* out) { return GetInteger(o, k, out); }
Error Get(const Json& o, std::string_view k, int32_t* out) { return GetInteger(o, k, out); }
Error Get(const Json& o, std::string_view k, uint64_t* out) { return GetInteger(o, k, out); }
Error Get(const Json& o, std::string_view k, uint32_t* out) { return GetInteger(o, k, out); }
Error Get(const Json& o, std::string_view k, uint16_t* out) { return GetInteger(o, k, out); }
Error Get(const Json& o, std::string_view k, uint8_t* out) { return GetInteger(o, k, out); }
Error Get(const Json& o, std::string_view k, double* out) { return GetDouble(o, k, out); }
Error Get(const OrderedJson& o, std::string_view k, std::string* out) {
  return GetString(o, k, out);
}
Error Get(const OrderedJson& o, std::string_view k, bool* out) { return GetBool(o, k, out); }
Error Get(const OrderedJson& o, std::string_view k, int64_t* out) { return GetInteger(o, k, out); }
Error Get(const OrderedJson& o, std::string_view k, int32_t* out) { return GetInteger(o, k, out); }
Error Get(const OrderedJson& o, std::string_view k, uint64_t* out) { return GetInteger(o, k, out); }
Error Get(const OrderedJson& o, std::string_view k, uint32_t* out) { return GetInteger(o, k, out); }
Error Get(const OrderedJson& o, std::string_view k, uint16_t* out) { return GetInteger(o, k, out); }
Error Get(const OrderedJson& o, std::string_view k, uint8_t* out) { return GetInteger(o, k, out); }
Error Get(const OrderedJson& o, std::string_view k, double* out) { return GetDouble(o, k, out); }

namespace {
template <typename J>
Error GetStrings(const J& object, std::string_view key, std::vector<std::string>* out) {
  const J* m = FindMember(object, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_array()) return TypeError(KindName(*m), "[]string", key);
  std::vector<std::string> list;
  list.reserve(m->size());
  for (const J& e : *m) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (!e.is_string()) {
      return TypeError(KindName(e), "string", key);
    } else {
      list.push_back(e.template get_ref<const std::string&>());
    }
  }
  *out = std::move(list);
  return {};
}
}  // namespace

Result<OrderedJson> ParseRecord(std::string_view text, std::string_view type) {
  Result<OrderedJson> doc = ParseOrdered(text);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return OrderedJson::object();
  if (!doc->is_object()) return Fail(TypeError(KindName(*doc), type, ""));
  return doc;
}

Error Get(const Json& o, std::string_view k, std::vector<std::string>* out) {
  return GetStrings(o, k, out);
}
Error Get(const OrderedJson& o, std::string_view k, std::vector<std::string>* out) {
  return GetStrings(o, k, out);
}

Result<std::vector<std::pair<std::string, std::string_view>>> RawMembers(
    std::string_view object_text) {
  if (Error err = CheckValid(object_text)) return Fail(err);
  std::vector<std::pair<std::string, std::string_view>> members;
  std::string_view s = object_text;
  size_t i = SkipSpace(s, 0);
  if (s[i] == 'n') return members;
  if (s[i] != '{') return Fail(NotA(s, i, "map[string]json.RawMessage"));
  i = SkipSpace(s, i + 1);
  if (s[i] == '}') return members;
  while (true) {
    size_t end = SkipString(s, i);
    std::string name;
    DecodeString(s.substr(i + 1, end - i - 2), name);
    i = SkipSpace(s, SkipSpace(s, end) + 1);
    end = SkipValue(s, i);
    members.emplace_back(std::move(name), s.substr(i, end - i));
    i = SkipSpace(s, end);
    if (s[i] == '}') return members;
    i = SkipSpace(s, i + 1);
  }
}

Result<std::vector<std::string_view>> RawElements(std::string_view array_text) {
  if (Error err = CheckValid(array_text)) return Fail(err);
  std::vector<std::string_view> elements;
  std::string_view s = array_text;
  size_t i = SkipSpace(s, 0);
  if (s[i] == 'n') return elements;
  if (s[i] != '[') return Fail(NotA(s, i, "[]json.RawMessage"));
  i = SkipSpace(s, i + 1);
  if (s[i] == ']') return elements;
  while (true) {
    size_t end = SkipValue(s, i);
    elements.push_back(s.substr(i, end - i));
    i = SkipSpace(s, end);
    if (s[i] == ']') return elements;
    i = SkipSpace(s, i + 1);
  }
}

}  // namespace vantrel::base::json
