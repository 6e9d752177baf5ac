// Text and byte encodings as Go's standard library has them: strict Base64 and hex, and UTF-8
// helpers that treat invalid bytes the way Go does (each one decodes as U+FFFD with width 1).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base::text {

// --- Base64 -------------------------------------------------------------------------------------
// Encoders take bytes as a string_view (or a byte span) and return text; decoders are strict
// like Go's Strict encodings: a character outside the alphabet, wrong or missing padding, and
// non-zero bits after the last full byte all fail with "illegal base64 data at input byte N".
// '\r' and '\n' anywhere in the input are skipped; empty input decodes to zero bytes.

std::string Base64Encode(std::string_view data);
std::string Base64Encode(std::span<const uint8_t> data);
Result<std::string> Base64Decode(std::string_view text);

// The URL- and file-name-safe alphabet ('-' and '_'), padded.
std::string Base64URLEncode(std::string_view data);
std::string Base64URLEncode(std::span<const uint8_t> data);
Result<std::string> Base64URLDecode(std::string_view text);

// The unpadded forms (Go's RawStdEncoding, RawURLEncoding): '=' in the input is an error.
std::string Base64RawEncode(std::string_view data);
std::string Base64RawEncode(std::span<const uint8_t> data);
Result<std::string> Base64RawDecode(std::string_view text);
std::string Base64RawURLEncode(std::string_view data);
std::string Base64RawURLEncode(std::span<const uint8_t> data);
Result<std::string> Base64RawURLDecode(std::string_view text);

// --- Hex ----------------------------------------------------------------------------------------

// Lower-case hex.
std::string HexEncode(std::string_view data);
std::string HexEncode(std::span<const uint8_t> data);
// Accepts either case. Errors read "encoding/hex: invalid byte: U+0067 'g'" and
// "encoding/hex: odd length hex string" (a bad byte is reported before an odd length).
Result<std::string> HexDecode(std::string_view text);

// --- UTF-8 --------------------------------------------------------------------------------------

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t size;
};

// The first rune of s and its width in bytes. An invalid or truncated encoding, a surrogate or
// an overlong form gives {U+FFFD, 1}; empty input gives {U+FFFD, 0}.
DecodedRune DecodeRune(std::string_view s);
// The last rune of s, with the same rules.
DecodedRune DecodeLastRune(std::string_view s);

bool ValidUTF8(std::string_view s);
// Number of runes, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Appends the UTF-8 form of r; surrogates and values past U+10FFFF are written as U+FFFD.
// Returns the number of bytes written.
size_t AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);

// Replaces each run of invalid bytes with replacement (once per run), as strings.ToValidUTF8.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");

// Go's unicode.IsSpace: ASCII '\t' '\n' '\v' '\f' '\r' ' ', U+0085, U+00A0 and the other
// White_Space code points.
bool IsSpace(char32_t r);
// Go's unicode.IsPrint: categories L, M, N, P, S and the ASCII space.
bool IsPrint(char32_t r);

// Removes leading and trailing Unicode white space. The result views s.
std::string_view TrimSpace(std::string_view s);
// Remove leading and/or trailing runes that appear in cutset. The results view s.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);

// Equal under Unicode simple case folding ("Go" == "GO", "K" == "\u212A"); invalid bytes
// compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// Unicode simple lower/upper case mapping of each rune; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);

// --- HTML ---------------------------------------------------------------------------------------

// Text made safe for HTML text and quoted attribute values: & < > " ' become references (the
// quotes as &#34; and &#39;), and NUL becomes U+FFFD, as a browser would read it anyway.
std::string HtmlEscape(std::string_view s);

}  // namespace vantrel::base::text
