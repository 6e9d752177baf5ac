#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::base::text {
namespace {

using namespace std::string_literals;

std::string ErrorText(const Error& err) { return err ? err.Message() : "<nil>"; }

TEST(Base64, EncodeAllAlphabets) {
  struct Case {
    std::string in, std, url, raw, raw_url;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
      {"\0\0\0"s, "AAAA", "AAAA", "AAAA", "AAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64URLEncode(c.in), c.url);
    EXPECT_EQ(Base64RawEncode(c.in), c.raw);
    EXPECT_EQ(Base64RawURLEncode(c.in), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std).value_or("<error>"), c.in);
    EXPECT_EQ(Base64URLDecode(c.url).value_or("<error>"), c.in);
    EXPECT_EQ(Base64RawDecode(c.raw).value_or("<error>"), c.in);
    EXPECT_EQ(Base64RawURLDecode(c.raw_url).value_or("<error>"), c.in);
  }
  const uint8_t bytes[] = {0xfb, 0xff};
  EXPECT_EQ(Base64Encode(std::span<const uint8_t>(bytes)), "+/8=");
}

TEST(Base64, StrictDecodeErrors) {
  using Decoder = Result<std::string> (*)(std::string_view);
  struct Case {
    const char* name;
    Decoder decode;
    std::string in;
    std::string want;  // decoded bytes, or the error text
  };
  const Case cases[] = {
      {"one '=' where two belong", Base64Decode, "Zg=", "illegal base64 data at input byte 3"},
      {"no padding", Base64Decode, "Zg", "illegal base64 data at input byte 0"},
      {"lone char", Base64Decode, "Z", "illegal base64 data at input byte 0"},
      {"lone char after quantum", Base64Decode, "Zm9vY", "illegal base64 data at input byte 4"},
      {"padding first", Base64Decode, "=", "illegal base64 data at input byte 0"},
      {"padding second", Base64Decode, "Z===", "illegal base64 data at input byte 1"},
      {"trailing bits 1 byte", Base64Decode, "Zh==", "illegal base64 data at input byte 2"},
      {"trailing bits 2 bytes", Base64Decode, "Zm9=", "illegal base64 data at input byte 3"},
      {"bad char", Base64Decode, "Zm9v!", "illegal base64 data at input byte 4"},
      {"url char in std", Base64Decode, "-_8=", "illegal base64 data at input byte 0"},
      {"std char in url", Base64URLDecode, "+/8=", "illegal base64 data at input byte 0"},
      {"data after padding", Base64Decode, "Zg==Zg==", "illegal base64 data at input byte 4"},
      {"'=' then other", Base64Decode, "Zg=x", "illegal base64 data at input byte 2"},
      {"space", Base64Decode, "Zm 9v", "illegal base64 data at input byte 2"},
      {"padding in raw", Base64RawDecode, "Zg==", "illegal base64 data at input byte 2"},
      {"trailing bits raw", Base64RawDecode, "Zh", "illegal base64 data at input byte 0"},
      {"lone char raw", Base64RawURLDecode, "Zm9vY", "illegal base64 data at input byte 4"},
      // Line breaks are skipped anywhere, even inside the padding.
      {"newlines", Base64Decode, "Zm\r\n9v\nYg\r=\n=\n", "foob"},
      {"only newlines", Base64Decode, "\r\n", ""},
      {"empty", Base64Decode, "", ""},
      {"raw newlines", Base64RawDecode, "Zm\n8", "fo"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = c.decode(c.in);
    EXPECT_EQ(r.has_value() ? *r : ErrorText(r.error()), c.want) << c.name;
  }
}

TEST(Hex, EncodeDecodeAndGoErrors) {
  EXPECT_EQ(HexEncode("\x01\xab\xff\x00"s), "01abff00");
  const uint8_t bytes[] = {0xde, 0xad};
  EXPECT_EQ(HexEncode(std::span<const uint8_t>(bytes)), "dead");
  EXPECT_EQ(HexDecode("01ABff00").value_or("<error>"), "\x01\xab\xff\x00"s);
  EXPECT_EQ(HexDecode("").value_or("<error>"), "");

  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      // A bad byte is an earlier fault than the odd length.
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0\n", "encoding/hex: invalid byte: U+000A"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"\xff"
       "0",
       "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(HexDecode(c.in).error()), c.want) << c.in;
}

TEST(UTF8, DecodeRuneGoRules) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xc3", kRuneError, 1},
      {"\x80", kRuneError, 1},
      {"\xc0\x80", kRuneError, 1},
      {"\xc1\xbf", kRuneError, 1},
      {"\xe0\x80\x80", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},
      {"\xf4\x90\x80\x80", kRuneError, 1},
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},
      {"\xe2\x28\xa1", kRuneError, 1},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }

  struct LastCase {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const LastCase last[] = {
      {"", kRuneError, 0},
      {"a\xe2\x82\xac", 0x20AC, 3},
      {"\xe2\x82", kRuneError, 1},
      {"a\x82", kRuneError, 1},
      {"\xf0\x9f\x98\x80\x80", kRuneError, 1},
      {"xy", 'y', 1},
  };
  for (const LastCase& c : last) {
    DecodedRune d = DecodeLastRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
}

TEST(UTF8, ValidCountEncode) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("héllo, 世界 🎉"));
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  EXPECT_FALSE(ValidUTF8("\xe2\x82"));

  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("a\xffé€🎉"), 5u);
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);

  EXPECT_EQ(EncodeRune('a'), "a");
  EXPECT_EQ(EncodeRune(0xE9), "é");
  EXPECT_EQ(EncodeRune(0x10FFFF), "\xf4\x8f\xbf\xbf");
  EXPECT_EQ(EncodeRune(0xD800), "\uFFFD");
  EXPECT_EQ(EncodeRune(0x110000), "\uFFFD");
  std::string out = "x";
  EXPECT_EQ(AppendRune(out, 0x1F600), 4u);
  EXPECT_EQ(out, "x\xf0\x9f\x98\x80");
}

TEST(UTF8, ToValidReplacesRunsOnce) {
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\xc3"
                        "c",
                        "?"),
            "a?b?c");
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b",
                        ""),
            "ab");
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80z"), "\uFFFDz");
  EXPECT_EQ(ToValidUTF8("ok \uFFFD kept"), "ok \uFFFD kept");
  EXPECT_EQ(ToValidUTF8(""), "");
}

TEST(UTF8, SpaceAndPrint) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'a', U'\u200b', U'\ufeff', U'\u180e', U'\0'}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'a', U' ', U'~', U'é', U'\u0301', U'\u00a9', U'日', U'\U0001F600'}) {
    EXPECT_TRUE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'\t', U'\x7f', U'\u0085', U'\u00a0', U'\u00ad', U'\u2028', U'\u3000',
                     U'\ue000', U'\u0378', char32_t{0x110000}}) {
    EXPECT_FALSE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
}

TEST(UTF8, Trim) {
  EXPECT_EQ(TrimSpace(" \t\n\u00a0\u3000 x y \u2029\r\n\u0085"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace("\u200bx"), "\u200bx");

  EXPECT_EQ(Trim("xxhixyx", "xy"), "hi");
  EXPECT_EQ(TrimLeft("xxhixyx", "xy"), "hixyx");
  EXPECT_EQ(TrimRight("xxhixyx", "xy"), "xxhi");
  EXPECT_EQ(Trim("¡¡hola!!", "!¡"), "hola");
  EXPECT_EQ(Trim("xyx", "xy"), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
  // An invalid byte in s matches U+FFFD (or an invalid byte) in the cutset.
  EXPECT_EQ(Trim("\xff"
                 "a\xfe",
                 "\uFFFD"),
            "a");
}

TEST(UTF8, CaseFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Go", "GO", true},         {"", "", true},         {"a", "ab", false},
      {"abc", "abd", false},      {"k", "\u212a", true},  {"K", "\u212a", true},
      {"s", "\u017f", true},      {"σ", "ς", true},       {"Σ", "ς", true},
      {"ß", "ẞ", true},           {"ß", "ss", false},     {"Straße", "STRASSE", false},
      {"ǅ", "ǆ", true},           {"ǅ", "Ǆ", true},       {"θ", "ϑ", true},
      {"\u13a0", "\uab70", true}, {"i", "İ", false},      {"ı", "I", false},
      {"ÉTAT", "état", true},     {"\xff", "\xfe", true}, {"\xff", "\uFFFD", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }

  EXPECT_EQ(ToLower("ÀÉÎ ABC ǅ"), "àéî abc ǆ");
  EXPECT_EQ(ToUpper("straße ǆ"), "STRAßE Ǆ");
  EXPECT_EQ(ToLower("a\xff"), "a\uFFFD");
  EXPECT_EQ(ToUpper(""), "");
  EXPECT_EQ(ToLowerRune(0x212A), U'k');
  EXPECT_EQ(ToUpperRune(0x17F), U'S');
}

TEST(Html, EscapeTextAndAttributes) {
  struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain ü", "plain ü"},
      {"<script>a && b</script>", "&lt;script&gt;a &amp;&amp; b&lt;/script&gt;"},
      {"\"x\" onload='y'", "&#34;x&#34; onload=&#39;y&#39;"},
      {"&amp;", "&amp;amp;"},
      {std::string_view("a\0b", 3), "a\uFFFDb"},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantrel::base::text
