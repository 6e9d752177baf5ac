// Randomised round trips and agreement checks across the kit's text forms and parsers: what one
// side writes the other must read back, and no input, however broken, may crash a parser. The
// seed is fixed so a failure repeats.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace vantrel::base {
namespace {

constexpr int kRounds = 20000;

// Short byte strings weighted towards the bytes that matter to quoting and UTF-8: ASCII controls,
// quotes, backslashes, continuation and lead bytes.
std::string RandomBytes(std::mt19937_64& rng) {
  static constexpr unsigned char kInteresting[] = {0x00, 0x07, '\n', '\t', 0x1F, '"',  '\\', '\'',
                                                   '`',  '<',  '&',  0x7F, 0x80, 0xBF, 0xC0, 0xC2,
                                                   0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::string s;
  size_t n = rng() % 12;
  for (size_t i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0:
        s += static_cast<char>(kInteresting[rng() % sizeof(kInteresting)]);
        break;
      case 1:
        s += static_cast<char>(rng() % 256);
        break;
      case 2:
        text::AppendRune(s, static_cast<char32_t>(rng() % 0x110000));
        break;
      default:
        s += static_cast<char>('a' + rng() % 26);
        break;
    }
  }
  return s;
}

// What Go's encoders make of s: every byte of an invalid sequence becomes U+FFFD.
std::string ReplaceEachInvalidByte(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    text::DecodedRune d = text::DecodeRune(s);
    if (d.rune == text::kRuneError && d.size == 1) {
      out += "\uFFFD";
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

TEST(RoundTrip, QuotedTextReadsBackExactly) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < kRounds; ++i) {
    const std::string s = RandomBytes(rng);
    const std::string q = Quote(s);
    ASSERT_EQ(Sprintf("%q", s), q);
    auto back = Unquote(q);
    ASSERT_TRUE(back.has_value()) << q;
    ASSERT_EQ(*back, s) << q;
    auto ascii = Unquote(QuoteToASCII(s));
    ASSERT_TRUE(ascii.has_value()) << QuoteToASCII(s);
    ASSERT_EQ(*ascii, s);
    for (unsigned char c : QuoteToASCII(s)) ASSERT_LT(c, 0x80) << QuoteToASCII(s);
    // Broken input never crashes the reader.
    (void)Unquote(s);
  }
}

TEST(RoundTrip, JsonStringsReadBackAsGoDecodesThem) {
  std::mt19937_64 rng(2);
  for (int i = 0; i < kRounds; ++i) {
    const std::string s = RandomBytes(rng);
    const std::string q = json::Quote(s);
    auto parsed = json::Parse(q);
    ASSERT_TRUE(parsed.has_value()) << q << ": " << parsed.error().Message();
    ASSERT_TRUE(parsed->is_string());
    ASSERT_EQ(parsed->get<std::string>(), ReplaceEachInvalidByte(s)) << q;
    // The writer's output is plain printable ASCII apart from valid multi-byte UTF-8.
    ASSERT_TRUE(text::ValidUTF8(q));
  }
}

TEST(RoundTrip, JsonFloatsReadBackToTheSameDouble) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < kRounds; ++i) {
    double d;
    if (i % 2) {
      d = std::bit_cast<double>(rng());
      if (!std::isfinite(d)) continue;
    } else {
      // Human-sized numbers, where the plain and exponent forms meet.
      d = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) /
          std::pow(10.0, static_cast<int>(rng() % 30) - 8);
    }
    auto text = json::FormatFloat(d);
    ASSERT_TRUE(text.has_value());
    auto back = json::Parse(*text);
    ASSERT_TRUE(back.has_value()) << *text;
    ASSERT_TRUE(back->is_number()) << *text;
    ASSERT_EQ(back->get<double>(), d) << *text;
    ASSERT_EQ(std::strtod(Sprintf("%v", d).c_str(), nullptr), d) << Sprintf("%v", d);
  }
}

// Valid documents with one random edit: the scanner and the parser must agree on validity, and
// raw spans of a valid object must each be valid JSON on their own.
TEST(RoundTrip, ScannerAndParserAgreeOnEditedDocuments) {
  const std::string seeds[] = {
      R"({"kind":"offer","to":"dev-1","payload":{"sdp":"v=0\r\n","n":[1,2.5,-3e-7]},"ok":true})",
      R"([{"a":null},{"b":"\u003c\"x\"\\"},[],{},"",0,-0.0,1e21])",
      R"({"name":"nas","addrs":["100.64.0.2","fd7a::2"],"relay":false,"rtt_ms":12.75})",
  };
  static constexpr char kAlphabet[] = "{}[]\":,\\ntrufalse0123456789.-+eE \t\r\n\x01\x80";
  std::mt19937_64 rng(4);
  for (int i = 0; i < kRounds; ++i) {
    std::string doc = seeds[rng() % std::size(seeds)];
    size_t pos = rng() % (doc.size() + 1);
    switch (rng() % 3) {
      case 0:
        doc.insert(pos, 1, kAlphabet[rng() % (sizeof(kAlphabet) - 1)]);
        break;
      case 1:
        if (pos < doc.size()) doc.erase(pos, 1 + rng() % 3);
        break;
      default:
        if (pos < doc.size()) doc[pos] = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
        break;
    }
    const bool valid = json::Valid(doc);
    auto parsed = json::Parse(doc);
    ASSERT_EQ(!json::Check(doc), valid) << doc;
    if (valid && !parsed.has_value()) {
      // Well-formed but out of a double's range ("1e621"), as Go's decoder refuses it too.
      ASSERT_NE(As<json::UnmarshalTypeError>(parsed.error()), nullptr) << doc;
      continue;
    }
    ASSERT_EQ(parsed.has_value(), valid) << doc;
    auto members = json::RawMembers(doc);
    auto elements = json::RawElements(doc);
    if (!valid) {
      ASSERT_FALSE(members.has_value()) << doc;
      ASSERT_FALSE(elements.has_value()) << doc;
      continue;
    }
    ASSERT_EQ(members.has_value(), parsed->is_object() || parsed->is_null()) << doc;
    if (members.has_value()) {
      for (const auto& [name, raw] : *members) {
        ASSERT_TRUE(json::Valid(raw)) << doc << " member " << name;
      }
    }
    if (elements.has_value()) {
      for (std::string_view raw : *elements) ASSERT_TRUE(json::Valid(raw)) << doc;
    }
    auto again = json::Marshal(*parsed);
    ASSERT_TRUE(again.has_value()) << doc;
    auto reparsed = json::Parse(*again);
    ASSERT_TRUE(reparsed.has_value()) << *again;
    ASSERT_EQ(*reparsed, *parsed) << *again;
  }
}

TEST(RoundTrip, DurationsAndTimes) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < kRounds; ++i) {
    // Every magnitude, from nanoseconds to the int64 limits.
    int64_t ns = static_cast<int64_t>(rng() >> (rng() % 64));
    if (rng() % 2) ns = -ns;
    if (i == 0) ns = std::numeric_limits<int64_t>::min();
    const Duration d(ns);
    const std::string text = FormatDuration(d);
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Message();
    ASSERT_EQ(back->count(), ns) << text;
    ASSERT_EQ(Sprintf("%v", d), text);

    // Times between 1970 and 2200, at nanosecond precision.
    const Time t{Duration(static_cast<int64_t>(rng() % 7'258'118'400'000'000'000ULL))};
    auto parsed = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(parsed.has_value()) << FormatRFC3339Nano(t);
    ASSERT_EQ(*parsed, t) << FormatRFC3339Nano(t);

    // Broken input never crashes the parsers.
    const std::string junk = RandomBytes(rng);
    (void)ParseDuration(junk);
    (void)ParseRFC3339(junk);
  }
}

TEST(RoundTrip, Base64AndHex) {
  std::mt19937_64 rng(6);
  for (int i = 0; i < kRounds; ++i) {
    const std::string s = RandomBytes(rng);
    ASSERT_EQ(text::Base64Decode(text::Base64Encode(s)).value(), s);
    ASSERT_EQ(text::Base64URLDecode(text::Base64URLEncode(s)).value(), s);
    ASSERT_EQ(text::Base64RawDecode(text::Base64RawEncode(s)).value(), s);
    ASSERT_EQ(text::Base64RawURLDecode(text::Base64RawURLEncode(s)).value(), s);
    ASSERT_EQ(text::HexDecode(text::HexEncode(s)).value(), s);
    ASSERT_EQ(Sprintf("%x", s), text::HexEncode(s));
    // Decoders either fail or give bytes that encode back to the same text.
    const std::string junk = RandomBytes(rng);
    if (auto b = text::Base64Decode(junk); b.has_value()) {
      std::string without_newlines = junk;
      std::erase_if(without_newlines, [](char c) { return c == '\r' || c == '\n'; });
      ASSERT_EQ(text::Base64Encode(*b), without_newlines);
    }
    if (auto h = text::HexDecode(junk); h.has_value()) {
      ASSERT_EQ(text::HexEncode(*h), text::ToLower(junk));
    }
  }
}

}  // namespace
}  // namespace vantrel::base
