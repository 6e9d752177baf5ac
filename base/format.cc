#include "base/format.h"

#include <cxxabi.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/text.h"
#include "base/time.h"

namespace vantrel::base {
namespace {

using format_internal::Arg;
using format_internal::CustomOps;
using format_internal::Kind;
using format_internal::SliceOps;

using text::kMaxRune;
using text::kRuneError;
// Index 16 holds the letter of the "0x" prefix.
constexpr std::string_view kLowerHex = "0123456789abcdefx";
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";

// UTF-8 with Go's rules, from the text helpers.

bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= kMaxRune); }

void AppendRune(std::string* out, char32_t r) { text::AppendRune(*out, r); }

size_t RuneWidthAt(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  return text::DecodeRune(s.substr(i)).size;
}

int RuneCount(std::string_view s) { return static_cast<int>(text::RuneCount(s)); }

// ---- strconv quoting.

void AppendHexByte(std::string* out, std::string_view prefix, unsigned char c) {
  out->append(prefix);
  out->push_back(kLowerHex[c >> 4]);
  out->push_back(kLowerHex[c & 0xF]);
}

void AppendEscapedRune(std::string* out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out->push_back('\\');
    AppendRune(out, r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && text::IsPrint(r)) {
      out->push_back(static_cast<char>(r));
      return;
    }
  } else if (text::IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      *out += "\\a";
      return;
    case '\b':
      *out += "\\b";
      return;
    case '\f':
      *out += "\\f";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    case '\v':
      *out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, "\\x", static_cast<unsigned char>(r));
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    *out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kLowerHex[(r >> shift) & 0xF]);
  } else {
    *out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out->push_back(kLowerHex[(r >> shift) & 0xF]);
  }
}

void AppendQuoted(std::string* out, std::string_view s, char quote, bool ascii_only) {
  out->push_back(quote);
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      AppendEscapedRune(out, c, quote, ascii_only);
      ++i;
      continue;
    }
    const text::DecodedRune d = text::DecodeRune(s.substr(i));
    if (d.size == 1) {
      AppendHexByte(out, "\\x", c);
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    i += d.size;
  }
  out->push_back(quote);
}

void AppendQuotedRune(std::string* out, char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  out->push_back('\'');
  AppendEscapedRune(out, r, '\'', ascii_only);
  out->push_back('\'');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct UnquotedChar {
  char32_t value;
  bool multibyte;
  size_t consumed;
};

// strconv.UnquoteChar: one character or escape of a quoted literal, or nullopt.
std::optional<UnquotedChar> UnquoteChar(std::string_view s, char quote) {
  if (s.empty()) return std::nullopt;
  const unsigned char c = s[0];
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) {
    return std::nullopt;
  }
  if (c >= 0x80) {
    const text::DecodedRune d = text::DecodeRune(s);
    return UnquotedChar{d.rune, true, d.size};
  }
  if (c != '\\') return UnquotedChar{c, false, 1};
  if (s.size() <= 1) return std::nullopt;
  const char e = s[1];
  switch (e) {
    case 'a':
      return UnquotedChar{'\a', false, 2};
    case 'b':
      return UnquotedChar{'\b', false, 2};
    case 'f':
      return UnquotedChar{'\f', false, 2};
    case 'n':
      return UnquotedChar{'\n', false, 2};
    case 'r':
      return UnquotedChar{'\r', false, 2};
    case 't':
      return UnquotedChar{'\t', false, 2};
    case 'v':
      return UnquotedChar{'\v', false, 2};
    case '\\':
      return UnquotedChar{'\\', false, 2};
    case '\'':
    case '"':
      if (e != quote) return std::nullopt;
      return UnquotedChar{static_cast<char32_t>(e), false, 2};
    case 'x':
    case 'u':
    case 'U': {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < 2 + n) return std::nullopt;
      char32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        const int x = Unhex(s[2 + j]);
        if (x < 0) return std::nullopt;
        v = v << 4 | static_cast<char32_t>(x);
      }
      if (e == 'x') return UnquotedChar{v, false, 2 + n};
      if (!ValidRune(v)) return std::nullopt;
      return UnquotedChar{v, true, 2 + n};
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      if (s.size() < 4) return std::nullopt;
      char32_t v = static_cast<char32_t>(e - '0');
      for (size_t j = 2; j < 4; ++j) {
        if (s[j] < '0' || s[j] > '7') return std::nullopt;
        v = v << 3 | static_cast<char32_t>(s[j] - '0');
      }
      if (v > 255) return std::nullopt;
      return UnquotedChar{v, false, 4};
    }
    default:
      return std::nullopt;
  }
}

// ---- strconv float formatting.

struct DecimalDigits {
  std::string d;  // significant digits, no trailing zeros; empty for zero
  int dp = 0;     // position of the decimal point relative to d
};

// Digits of |v| as the scientific form of std::to_chars gives them: shortest round-trip when
// `digits` < 0, else rounded (half to even) to that many significant digits.
DecimalDigits Digits(double v, int bit_size, int digits) {
  char buf[1100];
  std::to_chars_result res;
  v = std::fabs(v);
  if (digits < 0) {
    res = bit_size == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                         std::chars_format::scientific)
                         : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                        std::min(digits - 1, 1000));
  }
  DecimalDigits out;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.d.push_back(*p);
  }
  int exp = 0;
  if (p < res.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) return out;
  out.dp = exp + 1;
  return out;
}

void AppendExp(std::string* out, char fmt, int exp) {
  out->push_back(fmt);
  if (exp < 0) {
    out->push_back('-');
    exp = -exp;
  } else {
    out->push_back('+');
  }
  if (exp < 10) out->push_back('0');
  *out += std::to_string(exp);
}

void FmtE(std::string* out, bool neg, const DecimalDigits& d, int prec, char fmt) {
  if (neg) out->push_back('-');
  out->push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec > 0) {
    out->push_back('.');
    int i = 1;
    const int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      out->append(d.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out->push_back('0');
  }
  AppendExp(out, fmt, d.d.empty() ? 0 : d.dp - 1);
}

void FmtF(std::string* out, bool neg, const DecimalDigits& d, int prec) {
  if (neg) out->push_back('-');
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out->append(d.d, 0, m);
    for (; m < d.dp; ++m) out->push_back('0');
  } else {
    out->push_back('0');
  }
  if (prec > 0) {
    out->push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = d.dp + i - 1;
      out->push_back(j >= 0 && j < nd ? d.d[j] : '0');
    }
  }
}

struct FloatBits {
  bool neg;
  uint64_t mant;
  int exp;
  int mantbits;
};

FloatBits SplitFloat(double v, int bit_size) {
  FloatBits f{};
  int expbits, bias;
  uint64_t bits;
  if (bit_size == 32) {
    const float x = static_cast<float>(v);
    uint32_t b32;
    std::memcpy(&b32, &x, sizeof b32);
    bits = b32;
    f.mantbits = 23;
    expbits = 8;
    bias = -127;
  } else {
    std::memcpy(&bits, &v, sizeof bits);
    f.mantbits = 52;
    expbits = 11;
    bias = -1023;
  }
  f.neg = (bits >> (f.mantbits + expbits)) != 0;
  f.exp = static_cast<int>(bits >> f.mantbits) & ((1 << expbits) - 1);
  f.mant = bits & ((uint64_t{1} << f.mantbits) - 1);
  if (f.exp == 0) {
    ++f.exp;
  } else {
    f.mant |= uint64_t{1} << f.mantbits;
  }
  f.exp += bias;
  return f;
}

// %b: decimal mantissa and binary exponent, "4503599627370496p-52".
std::string FmtB(const FloatBits& f) {
  std::string out = f.neg ? "-" : "";
  out += std::to_string(f.mant);
  out.push_back('p');
  const int exp = f.exp - f.mantbits;
  if (exp >= 0) out.push_back('+');
  out += std::to_string(exp);
  return out;
}

// %x: "-0x1.yyyyp±dd".
std::string FmtX(FloatBits f, int prec, char fmt) {
  uint64_t mant = f.mant;
  int exp = f.exp;
  if (mant == 0) exp = 0;
  mant <<= 60 - f.mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const std::string_view hex = fmt == 'X' ? kUpperHex : kLowerHex;
  std::string out = f.neg ? "-" : "";
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  AppendExp(&out, fmt == 'X' ? 'P' : 'p', exp);
  return out;
}

// ---- The printer: Go's fmt.pp and fmt.fmt in one.

std::string TypeName(const Arg& a) {
  switch (a.kind) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kUint:
      return std::string(format_internal::IntTypeName(a.int_name));
    case Kind::kFloat32:
      return "float32";
    case Kind::kFloat64:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kByteArray:
      return "[" + std::to_string(a.s.size) + "]uint8";
    case Kind::kPointer:
      return a.p.type_name();
    case Kind::kError:
      return a.err->node()->TypeName();
    case Kind::kDuration:
      return "time.Duration";
    case Kind::kTime:
      return "time.Time";
    case Kind::kCustom:
      return static_cast<const CustomOps*>(a.c.ops)->type_name();
    case Kind::kSlice:
      return static_cast<const SliceOps*>(a.c.ops)->type_name();
  }
  return "?";
}

constexpr int kTooLarge = 1000000;

bool TooLarge(int64_t x) { return x > kTooLarge || x < -kTooLarge; }

// The width or precision given by a '*' argument, when it is an integer of sane size.
bool IntFromArg(const Arg* args, size_t n, size_t* arg_num, int* out) {
  *out = 0;
  if (*arg_num >= n) return false;
  const Arg& a = args[(*arg_num)++];
  int64_t v;
  if (a.kind == Kind::kInt || a.kind == Kind::kDuration) {
    v = a.i;
  } else if (a.kind == Kind::kUint && a.u <= static_cast<uint64_t>(INT64_MAX)) {
    v = static_cast<int64_t>(a.u);
  } else {
    return false;
  }
  if (TooLarge(v)) return false;
  *out = static_cast<int>(v);
  return true;
}

struct ParsedNum {
  int num = 0;
  bool is_num = false;
  size_t next;
};

ParsedNum ParseNum(std::string_view s, size_t start, size_t end) {
  ParsedNum p;
  p.next = start;
  if (start >= end) {
    p.next = end;
    return p;
  }
  for (; p.next < end && s[p.next] >= '0' && s[p.next] <= '9'; ++p.next) {
    if (TooLarge(p.num)) return ParsedNum{0, false, end};
    p.num = p.num * 10 + (s[p.next] - '0');
    p.is_num = true;
  }
  return p;
}

struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;
  bool sharp_v = false;
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

class Printer {
 public:
  explicit Printer(std::string* out) : buf_(*out) {}

  void DoPrintf(std::string_view format, const Arg* args, size_t n);

  const std::vector<size_t>& wrapped() const { return wrapped_; }
  bool reordered() const { return reordered_; }

 private:
  void PrintArg(const Arg& arg, char32_t verb);
  void PrintValue(const Arg& arg, char32_t verb, int depth);
  bool HandleMethods(const Arg& arg, char32_t verb);
  void PrintPlainText(const Arg& arg);
  void PrintSlice(const Arg& arg, char32_t verb, int depth);
  void BadVerb(char32_t verb);
  void ArgNumber(size_t* arg_num, std::string_view format, size_t* i, size_t n, bool* found);

  void FmtBool(bool v, char32_t verb);
  void FmtInteger(uint64_t v, bool is_signed, char32_t verb);
  void FmtFloat(double v, int size, char32_t verb);
  void FmtString(std::string_view v, char32_t verb);
  void FmtBytes(std::string_view v, char32_t verb, const Arg& arg);
  void FmtPointer(const Arg& arg, char32_t verb);
  void Fmt0x64(uint64_t v, bool leading0x);

  void WritePadding(int n);
  void Pad(std::string_view s);
  std::string_view TruncateString(std::string_view s) const;
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits);
  void FmtUnicode(uint64_t u);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtS(std::string_view s);
  void FmtSbx(std::string_view s, std::string_view digits);
  void FmtQ(std::string_view s);
  void FmtFloatBase(double v, int size, char32_t verb, int prec);

  std::string& buf_;
  Flags f_;
  Arg arg_;
  bool erroring_ = false;
  bool good_arg_num_ = true;
  bool reordered_ = false;
  std::vector<size_t> wrapped_;
};

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  const int width = f_.wid - RuneCount(s);
  if (!f_.minus) {
    WritePadding(width);
    buf_.append(s);
  } else {
    buf_.append(s);
    WritePadding(width);
  }
}

std::string_view Printer::TruncateString(std::string_view s) const {
  if (f_.prec_present) {
    int n = f_.prec;
    for (size_t i = 0; i < s.size(); i += RuneWidthAt(s, i)) {
      if (--n < 0) return s.substr(0, i);
    }
  }
  return s;
}

void Printer::FmtS(std::string_view s) { Pad(TruncateString(s)); }

void Printer::FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb,
                             std::string_view digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = ~u + 1;

  char small[80];
  std::unique_ptr<char[]> big;
  char* buf = small;
  size_t len = sizeof small;
  if (f_.wid_present || f_.prec_present) {
    // Room for the digits and a sign with "0x", "0o" or "0b".
    const size_t width = 8 + static_cast<size_t>(f_.wid) + static_cast<size_t>(f_.prec);
    if (width > len) {
      big = std::make_unique<char[]>(width);
      buf = big.get();
      len = width;
    }
  }

  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {
      const bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;
  }

  size_t i = len;
  const unsigned ubase = static_cast<unsigned>(base);
  while (u >= ubase) {
    buf[--i] = digits[u % ubase];
    u /= ubase;
  }
  buf[--i] = digits[u];
  while (i > 0 && prec > static_cast<int>(len - i)) buf[--i] = '0';

  if (f_.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
      default:
        break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f_.plus) {
    buf[--i] = '+';
  } else if (f_.space) {
    buf[--i] = ' ';
  }

  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(std::string_view(buf + i, len - i));
  f_.zero = old_zero;
}

void Printer::FmtUnicode(uint64_t u) {
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string tail;
  if (f_.sharp && u <= kMaxRune && text::IsPrint(static_cast<char32_t>(u))) {
    tail = " '";
    AppendRune(&tail, static_cast<char32_t>(u));
    tail.push_back('\'');
  }
  std::string hex;
  while (u >= 16) {
    hex.push_back(kUpperHex[u & 0xF]);
    --prec;
    u >>= 4;
  }
  hex.push_back(kUpperHex[u]);
  --prec;
  for (; prec > 0; --prec) hex.push_back('0');
  hex += "+U";
  std::reverse(hex.begin(), hex.end());
  hex += tail;
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(hex);
  f_.zero = old_zero;
}

void Printer::FmtC(uint64_t c) {
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendRune(&s, r);
  Pad(s);
}

void Printer::FmtQc(uint64_t c) {
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendQuotedRune(&s, r, f_.plus);
  Pad(s);
}

void Printer::FmtSbx(std::string_view s, std::string_view digits) {
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    const unsigned char c = s[i];
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtQ(std::string_view s) {
  s = TruncateString(s);
  if (f_.sharp && CanBackquote(s)) {
    std::string q = "`";
    q.append(s);
    q.push_back('`');
    Pad(q);
    return;
  }
  std::string q;
  AppendQuoted(&q, s, '"', f_.plus);
  Pad(q);
}

void Printer::FmtFloatBase(double v, int size, char32_t verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  std::string num = FormatFloat(v, static_cast<char>(verb), prec, size);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec == -1 ? 6 : prec;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    const bool hex = verb == 'x' || verb == 'X';
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || (!hex && (c == 'e' || c == 'E'))) {
        tail = num.substr(i);
        num.resize(i);
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;
      num.push_back('.');
    }
    for (; digits > 0; --digits) num.push_back('0');
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::Fmt0x64(uint64_t v, bool leading0x) {
  const bool sharp = f_.sharp;
  f_.sharp = leading0x;
  FmtIntegerBase(v, 16, false, 'v', kLowerHex);
  f_.sharp = sharp;
}

void Printer::FmtBool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb(verb);
  }
}

void Printer::FmtInteger(uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtIntegerBase(v, 10, is_signed, verb, kLowerHex);
      }
      break;
    case 'd':
      FmtIntegerBase(v, 10, is_signed, verb, kLowerHex);
      break;
    case 'b':
      FmtIntegerBase(v, 2, is_signed, verb, kLowerHex);
      break;
    case 'o':
    case 'O':
      FmtIntegerBase(v, 8, is_signed, verb, kLowerHex);
      break;
    case 'x':
      FmtIntegerBase(v, 16, is_signed, verb, kLowerHex);
      break;
    case 'X':
      FmtIntegerBase(v, 16, is_signed, verb, kUpperHex);
      break;
    case 'c':
      FmtC(v);
      break;
    case 'q':
      FmtQc(v);
      break;
    case 'U':
      FmtUnicode(v);
      break;
    default:
      BadVerb(verb);
      break;
  }
}

void Printer::FmtFloat(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v':
      FmtFloatBase(v, size, 'g', -1);
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloatBase(v, size, verb, -1);
      break;
    case 'f':
    case 'e':
    case 'E':
      FmtFloatBase(v, size, verb, 6);
      break;
    case 'F':
      FmtFloatBase(v, size, 'f', 6);
      break;
    default:
      BadVerb(verb);
      break;
  }
}

void Printer::FmtString(std::string_view v, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(v);
      } else {
        FmtS(v);
      }
      break;
    case 's':
      FmtS(v);
      break;
    case 'x':
      FmtSbx(v, kLowerHex);
      break;
    case 'X':
      FmtSbx(v, kUpperHex);
      break;
    case 'q':
      FmtQ(v);
      break;
    default:
      BadVerb(verb);
      break;
  }
}

void Printer::FmtBytes(std::string_view v, char32_t verb, const Arg& arg) {
  const auto byte_arg = [](unsigned char c) {
    Arg a;
    a.kind = Kind::kUint;
    a.int_name = format_internal::IntName::kUint8;
    a.u = c;
    return a;
  };
  switch (verb) {
    case 'v':
    case 'd':
      if (f_.sharp_v) {
        buf_ += arg.kind == Kind::kBytes ? "[]byte" : TypeName(arg);
        buf_.push_back('{');
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) buf_ += ", ";
          Fmt0x64(static_cast<unsigned char>(v[i]), true);
        }
        buf_.push_back('}');
      } else {
        buf_.push_back('[');
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) buf_.push_back(' ');
          FmtIntegerBase(static_cast<unsigned char>(v[i]), 10, false, verb, kLowerHex);
        }
        buf_.push_back(']');
      }
      break;
    case 's':
    case 'x':
    case 'X':
    case 'q':
      // Bytes print as text does under these verbs.
      FmtString(v, verb);
      break;
    default:
      buf_.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) buf_.push_back(' ');
        PrintValue(byte_arg(static_cast<unsigned char>(v[i])), verb, 1);
      }
      buf_.push_back(']');
      break;
  }
}

void Printer::FmtPointer(const Arg& arg, char32_t verb) {
  uint64_t u;
  switch (arg.kind) {
    case Kind::kPointer:
      u = reinterpret_cast<uintptr_t>(arg.p.ptr);
      break;
    case Kind::kError:
      u = reinterpret_cast<uintptr_t>(arg.err->node());
      break;
    case Kind::kSlice:
      u = reinterpret_cast<uintptr_t>(static_cast<const SliceOps*>(arg.c.ops)->data(arg.c.obj));
      break;
    case Kind::kCustom:
      if (static_cast<const CustomOps*>(arg.c.ops)->is_pointer) {
        u = reinterpret_cast<uintptr_t>(arg.c.obj);
        break;
      }
      [[fallthrough]];
    default:
      BadVerb(verb);
      return;
  }
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        buf_ += "(" + TypeName(arg) + ")(";
        if (u == 0) {
          buf_ += "nil";
        } else {
          Fmt0x64(u, true);
        }
        buf_.push_back(')');
      } else if (u == 0) {
        Pad("<nil>");
      } else {
        Fmt0x64(u, !f_.sharp);
      }
      break;
    case 'p':
      Fmt0x64(u, !f_.sharp);
      break;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      FmtInteger(u, false, verb);
      break;
    default:
      BadVerb(verb);
      break;
  }
}

void Printer::BadVerb(char32_t verb) {
  erroring_ = true;
  buf_ += "%!";
  AppendRune(&buf_, verb);
  buf_.push_back('(');
  if (arg_.kind != Kind::kNil) {
    const Arg a = arg_;
    buf_ += TypeName(a);
    buf_.push_back('=');
    PrintArg(a, 'v');
  } else {
    buf_ += "<nil>";
  }
  buf_.push_back(')');
  erroring_ = false;
}

void Printer::PrintArg(const Arg& arg, char32_t verb) {
  arg_ = arg;
  if (arg.kind == Kind::kNil) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb);
    }
    return;
  }
  if (verb == 'T') {
    FmtS(TypeName(arg));
    return;
  }
  if (verb == 'p') {
    FmtPointer(arg, 'p');
    return;
  }
  PrintValue(arg, verb, 0);
}

// The text of a value that has one (an error, a time, a Stringer), for %v while printing a
// bad verb, where Go would not call its methods but show its fields.
void Printer::PrintPlainText(const Arg& arg) {
  switch (arg.kind) {
    case Kind::kError:
      FmtS(arg.err->Message());
      return;
    case Kind::kTime:
      FmtS(FormatTimeDefault(Time(Duration(arg.i))));
      return;
    case Kind::kCustom: {
      const auto* ops = static_cast<const CustomOps*>(arg.c.ops);
      if (arg.c.obj == nullptr) {
        Pad("<nil>");
      } else if (ops->go_format) {
        Pad(ops->go_format(arg.c.obj, f_.plus_v));
      } else if (ops->string) {
        FmtS(ops->string(arg.c.obj));
      }
      return;
    }
    default:
      return;
  }
}

bool Printer::HandleMethods(const Arg& arg, char32_t verb) {
  if (erroring_) return false;
  if (verb == 'w') {
    if (arg.kind != Kind::kError) {
      BadVerb(verb);
      return true;
    }
    verb = 'v';
  }
  if (f_.sharp_v && arg.kind == Kind::kDuration) return false;
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q':
      break;
    default:
      return false;
  }
  switch (arg.kind) {
    case Kind::kError:
      FmtString(arg.err->Message(), verb);
      return true;
    case Kind::kDuration:
      FmtString(FormatDuration(Duration(arg.i)), verb);
      return true;
    case Kind::kTime:
      FmtString(FormatTimeDefault(Time(Duration(arg.i))), verb);
      return true;
    case Kind::kCustom: {
      const auto* ops = static_cast<const CustomOps*>(arg.c.ops);
      if (ops->is_pointer && arg.c.obj == nullptr) {
        Pad("<nil>");
        return true;
      }
      if (ops->go_format && (verb == 'v' || !ops->string)) {
        const std::string text = ops->go_format(arg.c.obj, verb == 'v' && f_.plus_v);
        if (verb == 'v') {
          Pad(text);
        } else {
          FmtString(text, verb);
        }
        return true;
      }
      if (ops->string) {
        FmtString(ops->string(arg.c.obj), verb);
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

void Printer::PrintSlice(const Arg& arg, char32_t verb, int depth) {
  const auto* ops = static_cast<const SliceOps*>(arg.c.ops);
  const size_t n = ops->size(arg.c.obj);
  if (f_.sharp_v) {
    buf_ += ops->type_name();
    buf_.push_back('{');
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) buf_ += ", ";
      PrintValue(ops->at(arg.c.obj, i), verb, depth + 1);
    }
    buf_.push_back('}');
    return;
  }
  buf_.push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) buf_.push_back(' ');
    PrintValue(ops->at(arg.c.obj, i), verb, depth + 1);
  }
  buf_.push_back(']');
}

void Printer::PrintValue(const Arg& arg, char32_t verb, int depth) {
  if (depth > 0) {
    arg_ = arg;
    if (arg.kind == Kind::kNil) {
      buf_ += "<nil>";
      return;
    }
  }
  switch (arg.kind) {
    case Kind::kNil:
      Pad("<nil>");
      break;
    case Kind::kBool:
      FmtBool(arg.b, verb);
      break;
    case Kind::kInt:
      FmtInteger(static_cast<uint64_t>(arg.i), true, verb);
      break;
    case Kind::kUint:
      FmtInteger(arg.u, false, verb);
      break;
    case Kind::kFloat32:
      FmtFloat(arg.f, 32, verb);
      break;
    case Kind::kFloat64:
      FmtFloat(arg.f, 64, verb);
      break;
    case Kind::kString:
      FmtString(std::string_view(arg.s.data, arg.s.size), verb);
      break;
    case Kind::kBytes:
    case Kind::kByteArray:
      FmtBytes(std::string_view(arg.s.data, arg.s.size), verb, arg);
      break;
    case Kind::kPointer:
      FmtPointer(arg, verb);
      break;
    case Kind::kDuration:
      if (!HandleMethods(arg, verb)) FmtInteger(static_cast<uint64_t>(arg.i), true, verb);
      break;
    case Kind::kError:
    case Kind::kTime:
    case Kind::kCustom: {
      if (HandleMethods(arg, verb)) break;
      const auto* ops =
          arg.kind == Kind::kCustom ? static_cast<const CustomOps*>(arg.c.ops) : nullptr;
      if (ops && ops->bits && arg.c.obj) {
        FmtInteger(ops->bits(arg.c.obj), ops->is_signed, verb);
      } else if (verb == 'v') {
        PrintPlainText(arg);
      } else {
        BadVerb(verb);
      }
      break;
    }
    case Kind::kSlice:
      PrintSlice(arg, verb, depth);
      break;
  }
}

void Printer::ArgNumber(size_t* arg_num, std::string_view format, size_t* i, size_t n,
                        bool* found) {
  *found = false;
  if (*i >= format.size() || format[*i] != '[') return;
  reordered_ = true;
  const std::string_view rest = format.substr(*i);
  // "[n]": one-based index; anything else is a bad index.
  size_t wid = 1;
  bool ok = false;
  int index = 0;
  if (rest.size() >= 3) {
    for (size_t j = 1; j < rest.size(); ++j) {
      if (rest[j] == ']') {
        const ParsedNum p = ParseNum(rest, 1, j);
        wid = j + 1;
        if (p.is_num && p.next == j) {
          ok = true;
          index = p.num - 1;
        }
        break;
      }
    }
  }
  if (ok && index >= 0 && static_cast<size_t>(index) < n) {
    *arg_num = static_cast<size_t>(index);
    *i += wid;
    *found = true;
    return;
  }
  good_arg_num_ = false;
  *i += wid;
  *found = ok;
}

void Printer::DoPrintf(std::string_view format, const Arg* args, size_t n) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    const size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) buf_.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags{};
    bool simple_done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // The common case: flags then a lower-case verb, no width, precision or index.
        if (c >= 'a' && c <= 'z' && arg_num < n) {
          if (c == 'w') wrapped_.push_back(arg_num);
          if (c == 'v' || c == 'w') {
            f_.sharp_v = f_.sharp;
            f_.sharp = false;
            f_.plus_v = f_.plus;
            f_.plus = false;
          }
          PrintArg(args[arg_num], static_cast<char32_t>(c));
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    ArgNumber(&arg_num, format, &i, n, &after_index);

    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, n, &arg_num, &f_.wid);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      const ParsedNum p = ParseNum(format, i, end);
      f_.wid = p.num;
      f_.wid_present = p.is_num;
      i = p.next;
      if (after_index && f_.wid_present) good_arg_num_ = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;
      ArgNumber(&arg_num, format, &i, n, &after_index);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, n, &arg_num, &f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        const ParsedNum p = ParseNum(format, i, end);
        f_.prec = p.num;
        f_.prec_present = true;  // "%.d" means precision 0
        i = p.next;
      }
    }

    if (!after_index) ArgNumber(&arg_num, format, &i, n, &after_index);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      const text::DecodedRune d = text::DecodeRune(format.substr(i));
      verb = d.rune;
      size = d.size;
    }
    i += size;

    if (verb == '%') {
      buf_.push_back('%');
    } else if (!good_arg_num_) {
      buf_ += "%!";
      AppendRune(&buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= n) {
      buf_ += "%!";
      AppendRune(&buf_, verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'w') wrapped_.push_back(arg_num);
      if (verb == 'v' || verb == 'w') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args[arg_num], verb);
      ++arg_num;
    }
  }

  if (!reordered_ && arg_num < n) {
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < n; ++k) {
      if (k > arg_num) buf_ += ", ";
      if (args[k].kind == Kind::kNil) {
        buf_ += "<nil>";
      } else {
        buf_ += TypeName(args[k]);
        buf_.push_back('=');
        PrintArg(args[k], 'v');
      }
    }
    buf_.push_back(')');
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(&out, s, '"', false);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(&out, s, '"', true);
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out;
  AppendQuotedRune(&out, r, false);
  return out;
}

std::string QuoteRuneToASCII(char32_t r) {
  std::string out;
  AppendQuotedRune(&out, r, true);
  return out;
}

bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const text::DecodedRune d = text::DecodeRune(s.substr(i));
    i += d.size;
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;  // an invisible byte order mark
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

Result<std::string> Unquote(std::string_view in) {
  if (in.size() < 2) return Fail(kErrSyntax);
  const char quote = in[0];
  const size_t close = in.find(quote, 1);
  if (close == std::string_view::npos) return Fail(kErrSyntax);
  const size_t end = close + 1;  // just past the first closing quote, unless escapes move it

  if (quote == '`') {
    if (end != in.size()) return Fail(kErrSyntax);
    std::string out;
    for (size_t i = 1; i + 1 < end; ++i) {
      if (in[i] != '\r') out.push_back(in[i]);  // raw literals drop carriage returns
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return Fail(kErrSyntax);

  const std::string_view first = in.substr(0, end);
  if (first.find('\\') == std::string_view::npos && first.find('\n') == std::string_view::npos) {
    const std::string_view body = in.substr(1, end - 2);
    bool valid;
    if (quote == '"') {
      valid = true;
      for (size_t i = 0; i < body.size();) {
        const text::DecodedRune d = text::DecodeRune(body.substr(i));
        if (d.size == 1 && d.rune == kRuneError) {
          valid = false;
          break;
        }
        i += d.size;
      }
    } else {
      const text::DecodedRune d = text::DecodeRune(body);
      valid = 2 + d.size == end && (d.rune != kRuneError || d.size != 1);
    }
    if (valid) {
      if (end != in.size()) return Fail(kErrSyntax);
      return std::string(body);
    }
  }

  std::string out;
  size_t i = 1;
  while (i < in.size() && in[i] != quote) {
    const auto c = UnquoteChar(in.substr(i), quote);
    if (in[i] == '\n' || !c) return Fail(kErrSyntax);
    i += c->consumed;
    if (c->value < 0x80 || !c->multibyte) {
      out.push_back(static_cast<char>(c->value));
    } else {
      AppendRune(&out, c->value);
    }
    if (quote == '\'') break;
  }
  if (!(i < in.size() && in[i] == quote)) return Fail(kErrSyntax);
  if (i + 1 != in.size()) return Fail(kErrSyntax);
  return out;
}

std::string FormatFloat(double v, char fmt, int prec, int bit_size) {
  if (bit_size == 32) v = static_cast<float>(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (fmt == 'b') return FmtB(SplitFloat(v, bit_size));
  if (fmt == 'x' || fmt == 'X') return FmtX(SplitFloat(v, bit_size), prec, fmt);
  const bool neg = std::signbit(v);
  std::string out;
  if (fmt == 'f' && prec >= 0) {
    // Exact decimal expansion, rounded half to even, as strconv does it.
    std::string buf(static_cast<size_t>(prec) + 330, '\0');
    const auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
    buf.resize(static_cast<size_t>(res.ptr - buf.data()));
    return buf;
  }
  const bool shortest = prec < 0;
  DecimalDigits d;
  if (shortest) {
    d = Digits(v, bit_size, -1);
    const int nd = static_cast<int>(d.d.size());
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(nd - 1, 0);
        break;
      case 'f':
        prec = std::max(nd - d.dp, 0);
        break;
      case 'g':
      case 'G':
        prec = nd;
        break;
      default:
        break;
    }
  } else {
    switch (fmt) {
      case 'e':
      case 'E':
        d = Digits(v, bit_size, prec + 1);
        break;
      case 'g':
      case 'G':
        if (prec == 0) prec = 1;
        d = Digits(v, bit_size, prec);
        break;
      default:
        return std::string("%") + fmt;
    }
  }
  const int nd = static_cast<int>(d.d.size());
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(&out, neg, d, prec, fmt);
      break;
    case 'f':
      FmtF(&out, neg, d, prec);
      break;
    case 'g':
    case 'G': {
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      if (shortest) eprec = 6;
      const int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        FmtE(&out, neg, d, prec - 1, fmt == 'g' ? 'e' : 'E');
      } else {
        if (prec > d.dp) prec = nd;
        FmtF(&out, neg, d, std::max(prec - d.dp, 0));
      }
      break;
    }
    default:
      return std::string("%") + fmt;
  }
  return out;
}

namespace format_internal {

std::string_view IntTypeName(IntName n) {
  static constexpr std::string_view kNames[] = {"int",  "int8",  "int16",  "int32",  "int64",
                                                "uint", "uint8", "uint16", "uint32", "uint64"};
  return kNames[static_cast<size_t>(n)];
}

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void Format(std::string* out, std::string_view format, const Arg* args, size_t n) {
  out->reserve(out->size() + format.size() + 16 * n);
  Printer p(out);
  p.DoPrintf(format, args, n);
}

Error FormatError(std::string_view format, const Arg* args, size_t n) {
  std::string text;
  Printer p(&text);
  p.DoPrintf(format, args, n);
  std::vector<size_t> wrapped = p.wrapped();
  if (wrapped.empty()) return NewError(std::move(text));
  if (p.reordered()) std::sort(wrapped.begin(), wrapped.end());
  // One %w makes a single wrap even of nil or of a non-error; several make a list, and a nil
  // entry (which Wrap drops) keeps it one when only a single operand is left.
  std::vector<Error> causes;
  for (size_t k = 0; k < wrapped.size(); ++k) {
    if (k > 0 && wrapped[k] == wrapped[k - 1]) continue;
    const Arg& a = args[wrapped[k]];
    causes.push_back(a.kind == Kind::kError ? *a.err : Error());
  }
  if (wrapped.size() > 1 && causes.size() == 1) causes.emplace_back();
  return Wrap(std::move(text), std::move(causes));
}

}  // namespace format_internal
}  // namespace vantrel::base
