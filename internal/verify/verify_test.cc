#include "internal/verify/verify.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::verify {
namespace {

// `count` bytes (mixed digits and letters) in the forms a fingerprint is written.
std::string Pairs(bool upper, std::string_view sep, int count = 32) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += sep;
    char buf[3];
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", (i * 37 + 5) & 0xFF);
    out += buf;
  }
  return out;
}

TEST(FingerprintMatchesTest, AcceptsTheUsualWritings) {
  const std::string upper = Pairs(true, ":");
  struct Case {
    std::string expected, actual;
  };
  Case same[] = {
      {"sha-256 " + Pairs(false, ":"), Pairs(true, "")},
      {"SHA-256 " + upper, upper},
      {"  " + upper + "\n", Pairs(false, "")},
      {"Sha-256    " + Pairs(false, "::"), upper},
  };
  for (const Case& c : same) {
    EXPECT_FALSE(FingerprintMatches(c.expected, c.actual)) << c.expected << " / " << c.actual;
  }
}

TEST(FingerprintMatchesTest, RefusesWhatItCannotRead) {
  const std::string good = Pairs(true, ":");
  struct Case {
    std::string expected, actual, want;
  };
  Case cases[] = {
      {"", good, "directory fingerprint: is empty"},
      {"  \t", good, "directory fingerprint: is empty"},
      {good, "", "peer fingerprint: is empty"},
      {"sha-1 " + Pairs(true, ":", 20), good,
       "directory fingerprint: unsupported algorithm \"sha-1\"; identity is SHA-256 of the "
       "certificate"},
      {"sha-256\t" + good, good, "directory fingerprint: is not hexadecimal"},
      {good + "G", good, "directory fingerprint: is not hexadecimal"},
      {good + "A", good, "directory fingerprint: is not hexadecimal"},
      {Pairs(true, ":", 31), good, "directory fingerprint: is 31 bytes, want 32"},
      {good, Pairs(true, ":", 33), "peer fingerprint: is 33 bytes, want 32"},
  };
  for (const Case& c : cases) {
    base::Error err = FingerprintMatches(c.expected, c.actual);
    ASSERT_TRUE(err) << c.expected;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(base::Is(err, ErrMismatch));
  }
}

TEST(FingerprintMatchesTest, MismatchNamesBothDigests) {
  std::string a = Pairs(true, ":");
  std::string b = a;
  b.back() = b.back() == 'F' ? 'E' : 'F';
  base::Error err = FingerprintMatches(Pairs(false, ""), b);
  ASSERT_TRUE(base::Is(err, ErrMismatch));
  EXPECT_EQ(err.Message(),
            "fingerprint mismatch: directory says " + a + ", tunnel peer presented " + b);
}

TEST(FormatTest, UpperCasePairs) {
  uint8_t bytes[] = {0x00, 0xab, 0x7f};
  EXPECT_EQ(format(bytes), "00:AB:7F");
  EXPECT_EQ(format({}), "");
}

}  // namespace
}  // namespace vantrel::verify
