#include "base/text.h"

#include <utf8proc.h>

#include <array>
#include <string>

namespace vantrel::base::text {
namespace {

// --- Base64 -------------------------------------------------------------------------------------

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Base64Encoding {
  std::string_view alphabet;
  bool padded;
  std::array<uint8_t, 256> decode_map;

  constexpr Base64Encoding(std::string_view a, bool p) : alphabet(a), padded(p), decode_map() {
    for (auto& v : decode_map) v = 0xFF;
    for (size_t i = 0; i < a.size(); ++i) decode_map[static_cast<uint8_t>(a[i])] = i;
  }
};

constexpr Base64Encoding kStd(kStdAlphabet, true);
constexpr Base64Encoding kURL(kURLAlphabet, true);
constexpr Base64Encoding kRawStd(kStdAlphabet, false);
constexpr Base64Encoding kRawURL(kURLAlphabet, false);

std::string Encode64(const Base64Encoding& enc, const uint8_t* src, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8 | src[i + 2];
    out += enc.alphabet[v >> 18 & 0x3F];
    out += enc.alphabet[v >> 12 & 0x3F];
    out += enc.alphabet[v >> 6 & 0x3F];
    out += enc.alphabet[v & 0x3F];
  }
  size_t rest = n - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{src[i]} << 16;
  if (rest == 2) v |= uint32_t{src[i + 1]} << 8;
  out += enc.alphabet[v >> 18 & 0x3F];
  out += enc.alphabet[v >> 12 & 0x3F];
  if (rest == 2) {
    out += enc.alphabet[v >> 6 & 0x3F];
    if (enc.padded) out += '=';
  } else if (enc.padded) {
    out += "==";
  }
  return out;
}

Error CorruptInput(size_t offset) {
  return NewError("illegal base64 data at input byte " + std::to_string(offset));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes one quantum of up to four characters starting at *si, appending its bytes to out.
// Mirrors Go's strict decoder, including where it reports each kind of fault.
Error DecodeQuantum(const Base64Encoding& enc, std::string_view src, size_t* si, std::string& out,
                    bool* done) {
  std::array<uint8_t, 4> dbuf{};
  size_t dlen = 4;
  size_t pos = *si;
  Error err;
  for (size_t j = 0; j < 4; ++j) {
    if (pos == src.size()) {
      if (j == 0) {
        *done = true;
        *si = pos;
        return {};
      }
      if (j == 1 || enc.padded) return CorruptInput(pos - j);
      dlen = j;
      break;
    }
    char in = src[pos++];
    uint8_t v = enc.decode_map[static_cast<uint8_t>(in)];
    if (v != 0xFF) {
      dbuf[j] = v;
      continue;
    }
    if (IsNewline(in)) {
      --j;
      continue;
    }
    if (!enc.padded || in != '=') return CorruptInput(pos - 1);
    if (j < 2) return CorruptInput(pos - 1);
    if (j == 2) {
      // A second '=' must follow the first.
      while (pos < src.size() && IsNewline(src[pos])) ++pos;
      if (pos == src.size()) return CorruptInput(src.size());
      if (src[pos] != '=') return CorruptInput(pos - 1);
      ++pos;
    }
    while (pos < src.size() && IsNewline(src[pos])) ++pos;
    if (pos < src.size()) err = CorruptInput(pos);
    dlen = j;
    *done = true;
    break;
  }
  uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 |
                 uint32_t{dbuf[3]};
  uint8_t b0 = val >> 16, b1 = val >> 8, b2 = val;
  // Strict decoding: the bits below the last whole byte must be zero.
  if (dlen == 3 && b2 != 0) return CorruptInput(pos - 1);
  if (dlen == 2 && (b1 != 0 || b2 != 0)) return CorruptInput(pos - 2);
  out += static_cast<char>(b0);
  if (dlen >= 3) out += static_cast<char>(b1);
  if (dlen == 4) out += static_cast<char>(b2);
  *si = pos;
  return err;
}

Result<std::string> Decode64(const Base64Encoding& enc, std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  bool done = false;
  while (si < src.size() && !done) {
    if (Error err = DecodeQuantum(enc, src, &si, out, &done)) return Fail(err);
  }
  return out;
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// --- Runes --------------------------------------------------------------------------------------

// Unicode simple case folding maps every member of a case orbit to one representative.
char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  // Only a Turkic mapping exists for U+0130, so it is alone in its orbit.
  if (r == 0x130 || r > kMaxRune) return r;
  const utf8proc_property_t* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(r));
  if (prop->casefold_seqindex == UINT16_MAX) return r;
  utf8proc_int32_t buf[4];
  utf8proc_ssize_t n =
      utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), buf, 4, UTF8PROC_CASEFOLD, nullptr);
  if (n == 1) return static_cast<char32_t>(buf[0]);
  // A multi-rune full folding: the simple folding, where one exists, is the lower case.
  return ToLowerRune(r);
}

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out += static_cast<char>(map(c));
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    AppendRune(out, map(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

struct RuneSet {
  std::u32string runes;
  bool Contains(char32_t r) const { return runes.find(r) != std::u32string::npos; }
};

RuneSet MakeRuneSet(std::string_view cutset) {
  RuneSet set;
  while (!cutset.empty()) {
    DecodedRune d = DecodeRune(cutset);
    set.runes += d.rune;
    cutset.remove_prefix(d.size);
  }
  return set;
}

std::string_view TrimLeftFunc(std::string_view s, auto pred) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!pred(d.rune)) break;
    s.remove_prefix(d.size);
  }
  return s;
}

std::string_view TrimRightFunc(std::string_view s, auto pred) {
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!pred(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode64(kStd, Bytes(data), data.size()); }
std::string Base64Encode(std::span<const uint8_t> data) {
  return Encode64(kStd, data.data(), data.size());
}
Result<std::string> Base64Decode(std::string_view text) { return Decode64(kStd, text); }

std::string Base64URLEncode(std::string_view data) {
  return Encode64(kURL, Bytes(data), data.size());
}
std::string Base64URLEncode(std::span<const uint8_t> data) {
  return Encode64(kURL, data.data(), data.size());
}
Result<std::string> Base64URLDecode(std::string_view text) { return Decode64(kURL, text); }

std::string Base64RawEncode(std::string_view data) {
  return Encode64(kRawStd, Bytes(data), data.size());
}
std::string Base64RawEncode(std::span<const uint8_t> data) {
  return Encode64(kRawStd, data.data(), data.size());
}
Result<std::string> Base64RawDecode(std::string_view text) { return Decode64(kRawStd, text); }

std::string Base64RawURLEncode(std::string_view data) {
  return Encode64(kRawURL, Bytes(data), data.size());
}
std::string Base64RawURLEncode(std::span<const uint8_t> data) {
  return Encode64(kRawURL, data.data(), data.size());
}
Result<std::string> Base64RawURLDecode(std::string_view text) { return Decode64(kRawURL, text); }

// --- Hex ----------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string HexEncodeBytes(const uint8_t* src, size_t n) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[src[i] >> 4];
    out[2 * i + 1] = kHexDigits[src[i] & 0xF];
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexByte(char c) {
  // Go formats the byte with %#U: the code point, then the character itself when printable.
  auto r = static_cast<char32_t>(static_cast<unsigned char>(c));
  static constexpr std::string_view kUpper = "0123456789ABCDEF";
  std::string text = "encoding/hex: invalid byte: U+00";
  text += kUpper[r >> 4];
  text += kUpper[r & 0xF];
  if (IsPrint(r)) {
    text += " '";
    AppendRune(text, r);
    text += '\'';
  }
  return NewError(std::move(text));
}

}  // namespace

std::string HexEncode(std::string_view data) { return HexEncodeBytes(Bytes(data), data.size()); }
std::string HexEncode(std::span<const uint8_t> data) {
  return HexEncodeBytes(data.data(), data.size());
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    int a = HexValue(text[j - 1]);
    int b = HexValue(text[j]);
    if (a < 0) return Fail(InvalidHexByte(text[j - 1]));
    if (b < 0) return Fail(InvalidHexByte(text[j]));
    out += static_cast<char>(a << 4 | b);
  }
  if (text.size() % 2 == 1) {
    if (HexValue(text[j - 1]) < 0) return Fail(InvalidHexByte(text[j - 1]));
    return Fail(NewError("encoding/hex: odd length hex string"));
  }
  return out;
}

// --- UTF-8 --------------------------------------------------------------------------------------

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  // The valid range of the second byte narrows for E0, ED, F0 and F4 to exclude overlong
  // forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  r = r << 6 | (b1 & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return {kRuneError, 1};
    r = r << 6 | (b & 0x3F);
  }
  return {r, need};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) {
    return {static_cast<char32_t>(static_cast<unsigned char>(s[start])), 1};
  }
  // Back up to the nearest byte that can start a rune, at most four bytes from the end.
  size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = DecodeRune(s.substr(start));
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<unsigned char>(s[0]) < 0x80 ? 1 : DecodeRune(s).size);
    ++n;
  }
  return n;
}

size_t AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
    return 1;
  }
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out += static_cast<char>(0xF0 | r >> 18);
  out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
  out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
  out += static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      out += s[0];
      s.remove_prefix(1);
      in_invalid = false;
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.size == 1) {
      if (!in_invalid) out += replacement;
      in_invalid = true;
    } else {
      out += s.substr(0, d.size);
      in_invalid = false;
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftFunc(s, IsSpace);
  return TrimRightFunc(s, IsSpace);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  RuneSet set = MakeRuneSet(cutset);
  auto in_set = [&](char32_t r) { return set.Contains(r); };
  return TrimRightFunc(TrimLeftFunc(s, in_set), in_set);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  RuneSet set = MakeRuneSet(cutset);
  return TrimLeftFunc(s, [&](char32_t r) { return set.Contains(r); });
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  RuneSet set = MakeRuneSet(cutset);
  return TrimRightFunc(s, [&](char32_t r) { return set.Contains(r); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRune(a);
    DecodedRune rb = DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.rune != rb.rune && FoldRune(ra.rune) != FoldRune(rb.rune)) return false;
  }
  return a.empty() && b.empty();
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // utf8proc maps U+00DF to U+1E9E; Unicode's simple mapping (and Go) leave it alone.
  if (r > kMaxRune || r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vantrel::base::text
