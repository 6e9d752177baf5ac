#include "base/format.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/local_zone_test.h"
#include "base/text.h"
#include "base/time.h"

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

// One row: what Sprintf produced and what Go prints for the same format and arguments.
struct Case {
  std::string got;
  std::string_view want;
};

void Check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "row " << i;
  }
}

TEST(Sprintf, Integers) {
  Check({
      {Sprintf("%d", 12345), "12345"},
      {Sprintf("%v", -12345), "-12345"},
      {Sprintf("%d", int8_t{-128}), "-128"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%x", std::numeric_limits<int64_t>::min()), "-8000000000000000"},
      {Sprintf("%x", 0), "0"},
      {Sprintf("%#x", 0), "0x0"},
      {Sprintf("%x", 0x12abcdef), "12abcdef"},
      {Sprintf("%X", 0x12abcdef), "12ABCDEF"},
      {Sprintf("%#x", 255), "0xff"},
      {Sprintf("%#X", 255), "0XFF"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%X", ~uint32_t{0}), "FFFFFFFF"},
      {Sprintf("%08X", 0x1F), "0000001F"},
      {Sprintf("%08X", 0x80004005u), "80004005"},
      {Sprintf("%#08x", 255), "0x000000ff"},
      {Sprintf("%04x", 0xab), "00ab"},
      {Sprintf("%04X", 0xffff), "FFFF"},
      {Sprintf("%02x", 7), "07"},
      {Sprintf("%b", 7), "111"},
      {Sprintf("%#b", 7), "0b111"},
      {Sprintf("%.20b", 7), "00000000000000000111"},
      {Sprintf("%o", 01234), "1234"},
      {Sprintf("%#o", 01234), "01234"},
      {Sprintf("%O", 01234), "0o1234"},
      {Sprintf("%10d", 12345), "     12345"},
      {Sprintf("%10d", -12345), "    -12345"},
      {Sprintf("%+10d", 12345), "    +12345"},
      {Sprintf("%-10d", 12345), "12345     "},
      {Sprintf("%010d", 12345), "0000012345"},
      {Sprintf("%010d", -12345), "-000012345"},
      {Sprintf("%-010d", 12345), "12345     "},
      {Sprintf("%03d", 7), "007"},
      {Sprintf("%12d", 1048576), "     1048576"},
      {Sprintf("%20.8d", 1234), "            00001234"},
      {Sprintf("%020.8d", -1234), "           -00001234"},
      {Sprintf("%-20.8d", -1234), "-00001234           "},
      {Sprintf("%-#20.8x", 0x1234abc), "0x01234abc          "},
      {Sprintf("%.0d", 0), ""},
      {Sprintf("%5.0d", 0), "     "},
      {Sprintf("%+d", 0), "+0"},
      {Sprintf("% d", 12345), " 12345"},
      {Sprintf("% d", -12345), "-12345"},
      {Sprintf("%+d", -12345), "-12345"},
      // %+v is struct-field syntax, not a sign.
      {Sprintf("%+v", 5), "5"},
      {Sprintf("%#v", 255u), "0xff"},
      // char is a byte, char32_t a rune.
      {Sprintf("%v", 'A'), "65"},
      {Sprintf("%c", 'A'), "A"},
      {Sprintf("%v", U'日'), "26085"},
      {Sprintf("%c", U'日'), "日"},
      {Sprintf("%c", 0xe4), "ä"},
      {Sprintf("%3c", U'⌘'), "  ⌘"},
      {Sprintf("%-3c", U'⌘'), "⌘  "},
      {Sprintf("%c", uint64_t{0x100000000}), "\uFFFD"},
      {Sprintf("%c", 0xD800), "\uFFFD"},
      {Sprintf("%q", U'x'), "'x'"},
      {Sprintf("%q", 0), R"('\x00')"},
      {Sprintf("%q", U'\n'), R"('\n')"},
      {Sprintf("%q", U'\''), R"('\'')"},
      {Sprintf("%q", U'"'), R"('"')"},
      {Sprintf("%q", 0x7f), R"('\x7f')"},
      {Sprintf("%q", 0xa0), R"('\u00a0')"},
      {Sprintf("%q", 0xe4), "'ä'"},
      {Sprintf("%+q", 0xe4), R"('\u00e4')"},
      {Sprintf("%+q", 0xc2345), R"('\U000c2345')"},
      {Sprintf("%q", int64_t{0x7FFFFFFF}), "'\uFFFD'"},
      {Sprintf("%U", 0x1), "U+0001"},
      {Sprintf("%U", U'⌘'), "U+2318"},
      {Sprintf("%U", 0x12345), "U+12345"},
      {Sprintf("%.8U", 0x2), "U+00000002"},
      {Sprintf("%10.6U", 0xABC), "  U+000ABC"},
      {Sprintf("%-10.6U", 0xABC), "U+000ABC  "},
      {Sprintf("%#U", U'\n'), "U+000A"},
      {Sprintf("%#U", U'x'), "U+0078 'x'"},
      {Sprintf("%#.2U", U'⌘'), "U+2318 '⌘'"},
  });
}

TEST(Sprintf, BoolsAndStrings) {
  const std::string s = "abc";
  const std::string_view sv = "xyz";
  const char* cstr = "hi";
  char buf[8] = "buf";
  Check({
      {Sprintf("%t", true), "true"},
      {Sprintf("%v", false), "false"},
      {Sprintf("%6t", true), "  true"},
      {Sprintf("%s", s), "abc"},
      {Sprintf("%v", sv), "xyz"},
      {Sprintf("%s", cstr), "hi"},
      {Sprintf("%s", buf), "buf"},
      {Sprintf("%s", "literal"), "literal"},
      {Sprintf("%5s", "abc"), "  abc"},
      {Sprintf("%-5s|", "abc"), "abc  |"},
      {Sprintf("%05s", "abc"), "00abc"},
      {Sprintf("%12s", "kB"), "          kB"},
      {Sprintf("%-8s|", "ok"), "ok      |"},
      {Sprintf("%-20s|", "name"), "name                |"},
      // Width and precision count runes, not bytes.
      {Sprintf("%2s", "☺"), " ☺"},
      {Sprintf("%-4s|", "日本"), "日本  |"},
      {Sprintf("%.5s", "abcdefghijklmnopqrstuvwxyz"), "abcde"},
      {Sprintf("%.0s", "日本語日本語"), ""},
      {Sprintf("%.5s", "日本語日本語"), "日本語日本"},
      {Sprintf("%.3s",
               "ab\xff"
               "cd"),
       "ab\xff"},
      {Sprintf("%.120s", std::string(200, 'x')), std::string(120, 'x')},
      {Sprintf("%.120s", "short"), "short"},
      {Sprintf("%.80s", std::string(100, 'y')), std::string(80, 'y')},
      {Sprintf("%x", "xyz"), "78797a"},
      {Sprintf("%X", "xyz"), "78797A"},
      {Sprintf("% x", "xyz"), "78 79 7a"},
      {Sprintf("%#x", "xyz"), "0x78797a"},
      {Sprintf("%# x", "xyz"), "0x78 0x79 0x7a"},
      {Sprintf("%# X", "xyz"), "0X78 0X79 0X7A"},
      {Sprintf("%x", "\xff\xf0\x0f\xff"), "fff00fff"},
      {Sprintf("%x", ""), ""},
      {Sprintf("%8x", ""), "        "},
      {Sprintf("%.1x", "日本語"), "e6"},
      {Sprintf("%10x", "ab"), "      6162"},
      {Sprintf("%-10x|", "ab"), "6162      |"},
      {Sprintf("%#v", "a\"b"), R"("a\"b")"},
      {Sprintf("%-*s|", 6, "ab"), "ab    |"},
      {Sprintf("  %-*s  %s", 8, "--help", "shows this"), "  --help    shows this"},
  });
}

TEST(Sprintf, Quoting) {
  Check({
      {Sprintf("%q", ""), R"("")"},
      {Sprintf("%#q", ""), "``"},
      {Sprintf("%q", "\""), R"("\"")"},
      {Sprintf("%#q", "\""), "`\"`"},
      {Sprintf("%q", "`"), "\"`\""},
      {Sprintf("%#q", "`"), "\"`\""},
      {Sprintf("%q", "\n"), R"("\n")"},
      {Sprintf("%#q", "\n"), R"("\n")"},
      {Sprintf("%q", R"(\n)"), R"("\\n")"},
      {Sprintf("%#q", R"(\n)"), R"(`\n`)"},
      {Sprintf("%q", "abc"), R"("abc")"},
      {Sprintf("%#q", "abc"), "`abc`"},
      {Sprintf("%q", "\a\b\f\n\r\t\v\"\\"), R"("\a\b\f\n\r\t\v\"\\")"},
      {Sprintf("%+q", "\a\b\f\n\r\t\v\"\\"), R"("\a\b\f\n\r\t\v\"\\")"},
      {Sprintf("%q", std::string("a\0b\x1b[0m", 7)), R"("a\x00b\x1b[0m")"},
      {Sprintf("%q", "\x7f"), R"("\x7f")"},
      {Sprintf("%q", "日本語"), R"("日本語")"},
      {Sprintf("%+q", "日本語"), R"("\u65e5\u672c\u8a9e")"},
      {Sprintf("%#q", "日本語"), "`日本語`"},
      {Sprintf("%#+q", "日本語"), "`日本語`"},
      {Sprintf("%q", "☺"), R"("☺")"},
      {Sprintf("% q", "☺"), R"("☺")"},
      {Sprintf("%+q", "☺"), R"("\u263a")"},
      {Sprintf("%+q", "\U0001F600 ok"), R"("\U0001f600 ok")"},
      {Sprintf("%10q", "⌘"), R"(       "⌘")"},
      {Sprintf("%+10q", "⌘"), R"(  "\u2318")"},
      {Sprintf("%-10q", "⌘"), R"("⌘"       )"},
      {Sprintf("%+-10q", "⌘"), R"("\u2318"  )"},
      {Sprintf("%010q", "⌘"), R"(0000000"⌘")"},
      {Sprintf("%#8q", "\n"), R"(    "\n")"},
      {Sprintf("%#-8q", "\t"), "`\t`     "},
      {Sprintf("%#+-8q", "\b"), R"("\b"    )"},
      // Invalid UTF-8 is escaped byte by byte; a rune past U+10FFFF is a bad encoding too.
      {Sprintf("%q",
               "abc\xff"
               "def"),
       R"("abc\xffdef")"},
      {Sprintf("%+q",
               "abc\xff"
               "def"),
       R"("abc\xffdef")"},
      {Sprintf("%#q",
               "abc\xff"
               "def"),
       R"("abc\xffdef")"},
      {Sprintf("%q", "\xed\xa0\x80"), R"("\xed\xa0\x80")"},
      {Sprintf("%q", "\xc0\xaf"), R"("\xc0\xaf")"},
      {Sprintf("%q", "\xe2\x8c"), R"("\xe2\x8c")"},
      {Sprintf("%q", "\U0010ffff"), R"("\U0010ffff")"},
      {Sprintf("%#q", "\U0010ffff"), "`\U0010ffff`"},
      // Non-printable runes: format characters, separators other than ' ', private use.
      {Sprintf("%q", "a\u200bb"), R"("a\u200bb")"},
      {Sprintf("%q", "\u00ad"), R"("\u00ad")"},
      {Sprintf("%q", "\u2028"), R"("\u2028")"},
      {Sprintf("%q", "\u3000"), R"("\u3000")"},
      {Sprintf("%q", "\ue000"), R"("\ue000")"},
      {Sprintf("%q", "\ufeff"), R"("\ufeff")"},
      {Sprintf("%#q", "\ufeff"), R"("\ufeff")"},
      {Sprintf("%q", "\u0378"), R"("\u0378")"},
      {Sprintf("%q", "\U000e0001"), R"("\U000e0001")"},
      // Printable non-ASCII: marks, symbols, Hangul.
      {Sprintf("%q", "e\u0301"), "\"e\u0301\""},
      {Sprintf("%q", "경로"), R"("경로")"},
      {Sprintf("%+q", "경로"), R"("\uacbd\ub85c")"},
      {Sprintf("%q", "µ€"), R"("µ€")"},
      {Sprintf("%.5q", "abcdefghijklmnopqrstuvwxyz"), R"("abcde")"},
      {Sprintf("%.3q", "日本語日本語"), R"("日本語")"},
      {Sprintf("%10.1q", "日本語日本語"), R"(       "日")"},
  });
}

TEST(Sprintf, Floats) {
  const double pos_inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Check({
      // %v: shortest digits, in exponent form below 1e-4 and from 1e+06 up.
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 1.0 / 3), "0.3333333333333333"},
      {Sprintf("%v", 2.0 / 3), "0.6666666666666666"},
      {Sprintf("%v", float{0.1f}), "0.1"},
      {Sprintf("%v", float{1.0f / 3}), "0.33333334"},
      {Sprintf("%v", 100000.0), "100000"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 1e100), "1e+100"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 5e-324), "5e-324"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", 1e23), "1e+23"},
      {Sprintf("%+v", 1.5), "1.5"},
      {Sprintf("%g", 1234.5678e3), "1.2345678e+06"},
      {Sprintf("%g", float{1234.5678e3f}), "1.2345678e+06"},
      {Sprintf("%g", 1234.5678e-8), "1.2345678e-05"},
      {Sprintf("%g", -7.0), "-7"},
      {Sprintf("%g", -1e-9), "-1e-09"},
      {Sprintf("%g", float{-1e-9f}), "-1e-09"},
      {Sprintf("%g", 1.23456789e3), "1234.56789"},
      {Sprintf("%g", 1.23456789e-3), "0.00123456789"},
      {Sprintf("%g", 1.23456789e20), "1.23456789e+20"},
      {Sprintf("%gx%g", 1280.0, 720.5), "1280x720.5"},
      {Sprintf("%G", 1234.5678e3), "1.2345678E+06"},
      {Sprintf("%G", -1e-9), "-1E-09"},
      {Sprintf("%.3g", 1234.5678), "1.23e+03"},
      {Sprintf("%.3g", 0.0001234), "0.000123"},
      {Sprintf("%.3g", 100.0), "100"},
      {Sprintf("%.3g", 1000.0), "1e+03"},
      {Sprintf("%.3g", 1.0), "1"},
      {Sprintf("%.3g", 2.0 / 3), "0.667"},
      {Sprintf("%.3g", 9.9999), "10"},
      {Sprintf("%.0g", 1234.0), "1e+03"},
      {Sprintf("%.3v", 1234.5678), "1.23e+03"},
      {Sprintf("%e", 1.0), "1.000000e+00"},
      {Sprintf("%e", 1234.5678e3), "1.234568e+06"},
      {Sprintf("%e", 1234.5678e-8), "1.234568e-05"},
      {Sprintf("%e", -7.0), "-7.000000e+00"},
      {Sprintf("%e", 0.0), "0.000000e+00"},
      {Sprintf("%e", 1e100), "1.000000e+100"},
      {Sprintf("%E", 1234.5678e3), "1.234568E+06"},
      {Sprintf("%f", 1234.5678e3), "1234567.800000"},
      {Sprintf("%f", 1234.5678e-8), "0.000012"},
      {Sprintf("%f", -7.0), "-7.000000"},
      {Sprintf("%f", -1e-9), "-0.000000"},
      {Sprintf("%F", 3.5), "3.500000"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%.1f", 2.25), "2.2"},
      {Sprintf("%.1f", 0.05), "0.1"},
      {Sprintf("%.0f", 0.5), "0"},
      {Sprintf("%.0f", 2.5), "2"},
      {Sprintf("%.0f", 3.5), "4"},
      {Sprintf("%.0f", 1536.0), "1536"},
      {Sprintf("%.2f", 0.125), "0.12"},
      {Sprintf("%.2f", 0.375), "0.38"},
      {Sprintf("%.3f", 1.0005), "1.000"},
      {Sprintf("%.3f", float{0.1f}), "0.100"},
      {Sprintf("%.1f MB", 1536.0 / 1024), "1.5 MB"},
      {Sprintf("%.2f", 1e20), "100000000000000000000.00"},
      {Sprintf("%20.4e", 1.2345e3), "          1.2345e+03"},
      {Sprintf("%20e", 1.2345e-3), "        1.234500e-03"},
      {Sprintf("%20f", 1.23456789e3), "         1234.567890"},
      {Sprintf("%20f", 12345678901.23456789), "  12345678901.234568"},
      {Sprintf("%-20f|", 1.23456789e3), "1234.567890         |"},
      {Sprintf("%20.8f", 1.23456789e-3), "          0.00123457"},
      {Sprintf("%+.3e", 0.0), "+0.000e+00"},
      {Sprintf("%+.3e", 1.0), "+1.000e+00"},
      {Sprintf("%+.3f", -1.0), "-1.000"},
      {Sprintf("%+07.2f", 1.0), "+001.00"},
      {Sprintf("%+07.2f", -1.0), "-001.00"},
      {Sprintf("%07.2f", 1.0), "0001.00"},
      {Sprintf("%-07.2f|", 1.0), "1.00   |"},
      {Sprintf("%+-07.2f|", -1.0), "-1.00  |"},
      {Sprintf("%+10.2f", 1.0), "     +1.00"},
      {Sprintf("% .3E", -1.0), "-1.000E+00"},
      {Sprintf("% .3e", 1.0), " 1.000e+00"},
      {Sprintf("%+.3g", 0.0), "+0"},
      {Sprintf("% .3g", 1.0), " 1"},
      {Sprintf("%#g", 1.1), "1.10000"},
      {Sprintf("%#g", 123456.0), "123456."},
      {Sprintf("%#g", 1234567.0), "1.234567e+06"},
      {Sprintf("%#g", 1000000.0), "1.00000e+06"},
      {Sprintf("%#.0f", 1.0), "1."},
      {Sprintf("%#.0e", 1.0), "1.e+00"},
      {Sprintf("%#.0g", 1.0), "1."},
      {Sprintf("%#.4g", 1.0), "1.000"},
      {Sprintf("%#.4g", 100000.0), "1.000e+05"},
      {Sprintf("%#.4g", 0.0), "0.000"},
      {Sprintf("%#.4g", 0.012), "0.01200"},
      {Sprintf("%#.4f", 123.0), "123.0000"},
      {Sprintf("%#9.4g", 1.0), "    1.000"},
      {Sprintf("%b", 1.0), "4503599627370496p-52"},
      {Sprintf("%b", float{1.0f}), "8388608p-23"},
      {Sprintf("%x", 1.0), "0x1p+00"},
      {Sprintf("%X", -10.0), "-0X1.4P+03"},
      {Sprintf("%.3x", 1.0 / 3), "0x1.555p-02"},
      {Sprintf("%+.3x", 0.0), "+0x0.000p+00"},
      {Sprintf("%f", pos_inf), "+Inf"},
      {Sprintf("%v", -pos_inf), "-Inf"},
      {Sprintf("%v", nan), "NaN"},
      {Sprintf("% f", nan), " NaN"},
      {Sprintf("%20f", pos_inf), "                +Inf"},
      {Sprintf("% 20F", pos_inf), "                 Inf"},
      {Sprintf("% +20E", nan), "                +NaN"},
      {Sprintf("%+020e", pos_inf), "                +Inf"},
      {Sprintf("%-020E|", nan), "NaN                 |"},
  });
}

TEST(Sprintf, ByteSequences) {
  const std::vector<uint8_t> bytes = {1, 2, 0xab};
  const std::array<uint8_t, 3> arr = {'x', 'y', 'z'};
  const std::vector<uint8_t> text(std::begin("abc"), std::end("abc") - 1);
  const std::span<const uint8_t> span(bytes);
  const std::vector<uint8_t> empty;
  Check({
      {Sprintf("%v", bytes), "[1 2 171]"},
      {Sprintf("%d", bytes), "[1 2 171]"},
      {Sprintf("%x", bytes), "0102ab"},
      {Sprintf("%X", bytes), "0102AB"},
      {Sprintf("% x", bytes), "01 02 ab"},
      {Sprintf("%# x", span), "0x01 0x02 0xab"},
      {Sprintf("%.2x", bytes), "0102"},
      {Sprintf("%s", text), "abc"},
      {Sprintf("%q", text), R"("abc")"},
      {Sprintf("%5s", text), "  abc"},
      {Sprintf("%s", arr), "xyz"},
      {Sprintf("%v", arr), "[120 121 122]"},
      {Sprintf("%c", arr), "[x y z]"},
      {Sprintf("%03d", bytes), "[001 002 171]"},
      {Sprintf("%#v", bytes), "[]byte{0x1, 0x2, 0xab}"},
      {Sprintf("%t", bytes), "[%!t(uint8=1) %!t(uint8=2) %!t(uint8=171)]"},
      {Sprintf("%v", empty), "[]"},
      {Sprintf("%x", empty), ""},
      {Sprintf("%T", bytes), "[]uint8"},
      {Sprintf("%T", arr), "[3]uint8"},
  });
}

TEST(Sprintf, Vectors) {
  const std::vector<int> ints = {1, 2, 3};
  const std::vector<std::string> strs = {"a", "b c"};
  const std::vector<Duration> durs = {1500ms, 2min};
  const std::array<double, 2> dbls = {0.5, 1e6};
  const std::vector<bool> bools = {true, false};
  Check({
      {Sprintf("%v", ints), "[1 2 3]"},
      {Sprintf("%d", ints), "[1 2 3]"},
      {Sprintf("%3v", ints), "[  1   2   3]"},
      {Sprintf("%x", std::vector<int>{255, 16}), "[ff 10]"},
      {Sprintf("%v", strs), "[a b c]"},
      {Sprintf("%q", strs), R"(["a" "b c"])"},
      {Sprintf("%x", strs), "[61 622063]"},
      {Sprintf("%d", strs), "[%!d(string=a) %!d(string=b c)]"},
      {Sprintf("%v", durs), "[1.5s 2m0s]"},
      {Sprintf("%v", dbls), "[0.5 1e+06]"},
      {Sprintf("%v", bools), "[true false]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%T", ints), "[]int"},
      {Sprintf("%T", strs), "[]string"},
      {Sprintf("%T", dbls), "[2]float64"},
  });
}

TEST(Sprintf, GoErrorForms) {
  Check({
      {Sprintf("%d", "hi"), "%!d(string=hi)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%x", true), "%!x(bool=true)"},
      {Sprintf("%s", 1.5), "%!s(float64=1.5)"},
      {Sprintf("%d", 2.5f), "%!d(float32=2.5)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%z", int64_t{7}), "%!z(int64=7)"},
      {Sprintf("%z", uint8_t{7}), "%!z(uint8=7)"},
      {Sprintf("%+z", 1), "%!z(int=+1)"},
      {Sprintf("%ž", 1), "%!ž(int=1)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("abc %"), "abc %!(NOVERB)"},
      {Sprintf("%-", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("hi", 3), "hi%!(EXTRA int=3)"},
      {Sprintf("%d", 1, 3, "x"), "1%!(EXTRA int=3, string=x)"},
      {Sprintf("x", nullptr), "x%!(EXTRA <nil>)"},
      {Sprintf("x", 1500ms), "x%!(EXTRA time.Duration=1.5s)"},
      {Sprintf("x", NewError("boom")), "x%!(EXTRA *errors.errorString=boom)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%5%"), "%"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%.-3d", 42), "%!-(int=42)3d"},
      {Sprintf("%2147483648d", 42), "%!(NOVERB)%!(EXTRA int=42)"},
      {Sprintf("%s", nullptr), "%!s(<nil>)"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%10v|", nullptr), "     <nil>|"},
      {Sprintf("%T", nullptr), "<nil>"},
      {Sprintf("%p", 5), "%!p(int=5)"},
      {Sprintf("%p", "s"), "%!p(string=s)"},
  });
}

TEST(Sprintf, StarAndIndex) {
  Check({
      {Sprintf("%*d", 4, 42), "  42"},
      {Sprintf("%-*d|", 4, 42), "42  |"},
      {Sprintf("%*d|", -4, 42), "42  |"},
      {Sprintf("%.*d", 4, 42), "0042"},
      {Sprintf("%*.*d", 8, 4, 42), "    0042"},
      {Sprintf("%0*d", 4, 42), "0042"},
      {Sprintf("%*d", uint8_t{4}, 42), "  42"},
      {Sprintf("%*d", int64_t{4}, 42), "  42"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%*d", "hi", 42), "%!(BADWIDTH)42"},
      {Sprintf("%*d", 10000000, 42), "%!(BADWIDTH)42"},
      {Sprintf("%.*d", "hi", 42), "%!(BADPREC)42"},
      {Sprintf("%.*d", -1, 42), "%!(BADPREC)42"},
      {Sprintf("%*d", 4), "%!d(MISSING)"},
      {Sprintf("%[1]d", 1), "1"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[2]d %[1]d %d", 1, 2), "2 1 2"},
      {Sprintf("%d %d %d %#[1]o %#o %#o", 11, 12, 13), "11 12 13 013 014 015"},
      {Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)"},
      {Sprintf("%[0]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[x]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[2]*[1]d", 12, 5), "   12"},
      {Sprintf("%[3]*.[2]*[1]f", 12.0, 2, 6), " 12.00"},
      // Reordered arguments do not report extras.
      {Sprintf("%[1]d", 1, 2), "1"},
  });
}

struct Endpoint {
  std::string name;
  int port;
  std::string String() const { return name + ":" + std::to_string(port); }
};

struct Record {
  static constexpr std::string_view kGoTypeName = "directory.Record";
  std::string name;
  int port;
};

std::string GoFormat(const Record& r, bool plus) {
  return plus ? Sprintf("{Name:%s Port:%d}", r.name, r.port) : Sprintf("{%s %d}", r.name, r.port);
}

// Both: the record form for %v/%+v, the short text for %s and %q.
struct Lane {
  int id;
  std::string String() const { return "lane-" + std::to_string(id); }
};

std::string GoFormat(const Lane& l, bool plus) {
  return plus ? Sprintf("{ID:%d}", l.id) : Sprintf("{%d}", l.id);
}

enum class Mode : uint8_t { kIdle = 0, kRunning = 3 };

std::string GoFormat(Mode m, bool) { return m == Mode::kIdle ? "idle" : "running"; }

enum class Bare : int16_t { kA = -2 };

TEST(Sprintf, UserTypes) {
  const Endpoint ep{"relay", 3478};
  const Record rec{"x", 3};
  const Lane lane{7};
  const Endpoint* null_ep = nullptr;
  Check({
      {Sprintf("%v", ep), "relay:3478"},
      {Sprintf("%+v", ep), "relay:3478"},
      {Sprintf("%s", ep), "relay:3478"},
      {Sprintf("%q", ep), R"("relay:3478")"},
      {Sprintf("%x", ep), "72656c61793a33343738"},
      {Sprintf("%14v|", ep), "    relay:3478|"},
      {Sprintf("%.5s", ep), "relay"},
      {Sprintf("%d", ep), "%!d(vantrel::base::(anonymous namespace)::Endpoint=relay:3478)"},
      {Sprintf("%v", &ep), "relay:3478"},
      {Sprintf("%v", null_ep), "<nil>"},
      {Sprintf("%s", null_ep), "<nil>"},
      {Sprintf("%v", rec), "{x 3}"},
      {Sprintf("%+v", rec), "{Name:x Port:3}"},
      {Sprintf("%s", rec), "{x 3}"},
      {Sprintf("%T", rec), "directory.Record"},
      {Sprintf("%T", &rec), "*directory.Record"},
      {Sprintf("%v", lane), "{7}"},
      {Sprintf("%+v", lane), "{ID:7}"},
      {Sprintf("%s", lane), "lane-7"},
      {Sprintf("%q", lane), R"("lane-7")"},
      {Sprintf("%v", std::vector<Endpoint>{ep, {"b", 1}}), "[relay:3478 b:1]"},
      {Sprintf("%v", Mode::kRunning), "running"},
      {Sprintf("%s", Mode::kIdle), "idle"},
      {Sprintf("%d", Mode::kRunning), "3"},
      {Sprintf("setting mode %T(%v) to %v", Mode::kRunning, Mode::kRunning, Mode::kIdle),
       "setting mode vantrel::base::(anonymous namespace)::Mode(running) to idle"},
      {Sprintf("%v", Bare::kA), "-2"},
      {Sprintf("%x", Bare::kA), "-2"},
  });
}

TEST(Sprintf, AppendsInPlace) {
  std::string line = "[sess] ";
  AppendSprintf(&line, "dropped a frame (%d queued)", 12);
  AppendSprintf(&line, " - %s", "slow");
  EXPECT_EQ(line, "[sess] dropped a frame (12 queued) - slow");
}

TEST(Sprintf, TypeNames) {
  Check({
      {Sprintf("%T", 1), "int"},
      {Sprintf("%T", 1u), "uint"},
      {Sprintf("%T", int64_t{1}), "int64"},
      {Sprintf("%T", uint64_t{1}), "uint64"},
      {Sprintf("%T", int16_t{1}), "int16"},
      {Sprintf("%T", uint16_t{1}), "uint16"},
      {Sprintf("%T", uint32_t{1}), "uint"},
      {Sprintf("%T", int8_t{1}), "int8"},
      {Sprintf("%T", uint8_t{1}), "uint8"},
      {Sprintf("%T", 'c'), "uint8"},
      {Sprintf("%T", U'c'), "int32"},
      {Sprintf("%T", true), "bool"},
      {Sprintf("%T", 1.5), "float64"},
      {Sprintf("%T", 1.5f), "float32"},
      {Sprintf("%T", "s"), "string"},
      {Sprintf("%T", std::string("s")), "string"},
      {Sprintf("%T", 1s), "time.Duration"},
      {Sprintf("%T", Time{}), "time.Time"},
      {Sprintf("%T", NewError("x")), "*errors.errorString"},
      {Sprintf("%T", Error()), "<nil>"},
      {Sprintf("%T", static_cast<const int*>(nullptr)), "*int"},
      {Sprintf("%T", static_cast<const void*>(nullptr)), "unsafe.Pointer"},
      {Sprintf("%10T|", 1), "       int|"},
      {Sprintf("%.2T", "s"), "st"},
  });
}

TEST(Sprintf, Pointers) {
  const int* p = reinterpret_cast<const int*>(uintptr_t{0x1234});
  const int* null_p = nullptr;
  Check({
      {Sprintf("%p", p), "0x1234"},
      {Sprintf("%v", p), "0x1234"},
      {Sprintf("%#p", p), "1234"},
      {Sprintf("%x", p), "1234"},
      {Sprintf("%d", p), "4660"},
      {Sprintf("%v", null_p), "<nil>"},
      {Sprintf("%p", null_p), "0x0"},
      {Sprintf("%s", p), "%!s(*int=0x1234)"},
      {Sprintf("%#v", p), "(*int)(0x1234)"},
  });
  int x = 0;
  EXPECT_EQ(Sprintf("%p", &x), Sprintf("0x%x", reinterpret_cast<uintptr_t>(&x)));
}

TEST(Sprintf, Durations) {
  Check({
      {Sprintf("%v", 1h + 5s), "1h0m5s"},
      {Sprintf("%s", 1500ms), "1.5s"},
      {Sprintf("%v", std::chrono::seconds(90)), "1m30s"},
      {Sprintf("%v", std::chrono::microseconds(15)), "15µs"},
      {Sprintf("within %v", 30s), "within 30s"},
      {Sprintf("%d", 1s), "1000000000"},
      {Sprintf("%d", 250ms), "250000000"},
      {Sprintf("%q", 2min + 30s), R"("2m30s")"},
      {Sprintf("%10v|", 250ms), "     250ms|"},
      {Sprintf("%-8v|", 0s), "0s      |"},
      {Sprintf("%x", 1s), "3173"},
      {Sprintf("%z", 1s), "%!z(time.Duration=1000000000)"},
      {Sprintf("%t", 1s), "%!t(time.Duration=1000000000)"},
  });
}

TEST_F(LocalZoneTest, TimeVerbs) {
  SetZone("MST7");
  const Time t =
      Time(std::chrono::sys_days(std::chrono::year(2006) / 1 / 2)) + 22h + 4min + 5s + 999999999ns;
  EXPECT_EQ(Sprintf("%v", t), "2006-01-02 15:04:05.999999999 -0700 MST");
  EXPECT_EQ(Sprintf("%s", t), "2006-01-02 15:04:05.999999999 -0700 MST");
  EXPECT_EQ(Sprintf("%q", t), R"("2006-01-02 15:04:05.999999999 -0700 MST")");
  EXPECT_EQ(Sprintf("%T", t), "time.Time");
}

TEST(Sprintf, Errors) {
  const Error err = NewError("boom");
  const Error nil;
  Check({
      {Sprintf("%v", err), "boom"},
      {Sprintf("%s", err), "boom"},
      {Sprintf("%q", err), R"("boom")"},
      {Sprintf("%x", err), "626f6f6d"},
      {Sprintf("%8v|", err), "    boom|"},
      {Sprintf("%w", err), "boom"},
      {Sprintf("%+v", err), "boom"},
      {Sprintf("%d", err), "%!d(*errors.errorString=boom)"},
      {Sprintf("%v", nil), "<nil>"},
      {Sprintf("%s", nil), "%!s(<nil>)"},
      {Sprintf("%w", nil), "%!w(<nil>)"},
      {Sprintf("%w", 3), "%!w(int=3)"},
      {Sprintf("%w", "x"), "%!w(string=x)"},
      {Sprintf("%v", std::vector<Error>{err, nil}), "[boom <nil>]"},
  });
}

VANTREL_SENTINEL(kErrA, "a failed");
VANTREL_SENTINEL(kErrB, "b failed");

TEST(Errorf, WrapsEachErrorUnderW) {
  const Error plain = Errorf("port %d is outside 1-65535", 70000);
  EXPECT_EQ(plain.Message(), "port 70000 is outside 1-65535");
  EXPECT_TRUE(Unwrap(plain).ok());
  EXPECT_TRUE(plain.node()->Unwrap().empty());
  EXPECT_EQ(Sprintf("%T", plain), "*errors.errorString");

  // %v of an error copies its text but wraps nothing.
  const Error by_v = Errorf("ask %s: %v", "relay", kErrA);
  EXPECT_EQ(by_v.Message(), "ask relay: a failed");
  EXPECT_FALSE(Is(by_v, kErrA));

  const Error one = Errorf("directory lookup: %w", kErrA);
  EXPECT_EQ(one.Message(), "directory lookup: a failed");
  EXPECT_EQ(Unwrap(one), kErrA);
  EXPECT_TRUE(Is(one, kErrA));
  EXPECT_EQ(Sprintf("%T", one), "*fmt.wrapError");

  const Error two = Errorf("%w: %w", kErrA, kErrB);
  EXPECT_EQ(two.Message(), "a failed: b failed");
  ASSERT_EQ(two.node()->Unwrap().size(), 2u);
  EXPECT_EQ(two.node()->Unwrap()[0], kErrA);
  EXPECT_EQ(two.node()->Unwrap()[1], kErrB);
  EXPECT_TRUE(Is(two, kErrB));
  EXPECT_TRUE(Unwrap(two).ok());  // several causes: errors.Unwrap gives nil

  const Error reordered = Errorf("%[2]w then %[1]w", kErrA, kErrB);
  EXPECT_EQ(reordered.Message(), "b failed then a failed");
  ASSERT_EQ(reordered.node()->Unwrap().size(), 2u);
  EXPECT_EQ(reordered.node()->Unwrap()[0], kErrA);

  // Chains: the wrapped error's own causes stay reachable.
  const Error outer = Errorf("login failed: %w", one);
  EXPECT_EQ(outer.Message(), "login failed: directory lookup: a failed");
  EXPECT_TRUE(Is(outer, kErrA));
}

TEST(Errorf, BadWrapOperands) {
  const Error nil_cause = Errorf("read state: %w", Error());
  EXPECT_EQ(nil_cause.Message(), "read state: %!w(<nil>)");
  EXPECT_TRUE(nil_cause.node()->Unwrap().empty());
  // One %w is a single wrap whatever its operand; several are a list, even when only one
  // error remains in it, and errors.Unwrap does not open a list.
  EXPECT_EQ(Sprintf("%T", nil_cause), "*fmt.wrapError");
  const Error one_left = Errorf("%w then %w", kErrA, Error());
  EXPECT_EQ(Sprintf("%T", one_left), "*fmt.wrapErrors");
  ASSERT_EQ(one_left.node()->Unwrap().size(), 1u);
  EXPECT_TRUE(Is(one_left, kErrA));
  EXPECT_TRUE(Unwrap(one_left).ok());
  const Error same_twice = Errorf("%[1]w, again %[1]w", kErrA);
  EXPECT_EQ(same_twice.Message(), "a failed, again a failed");
  EXPECT_EQ(Sprintf("%T", same_twice), "*fmt.wrapErrors");
  ASSERT_EQ(same_twice.node()->Unwrap().size(), 1u);
  EXPECT_TRUE(Unwrap(same_twice).ok());

  const Error not_error = Errorf("%d 개까지 갔습니다 — %w", 3, 4);
  EXPECT_EQ(not_error.Message(), "3 개까지 갔습니다 — %!w(int=4)");
  EXPECT_TRUE(not_error.node()->Unwrap().empty());
  EXPECT_EQ(Sprintf("%T", not_error), "*fmt.wrapError");

  const Error missing = Errorf("decode %s: %w", "status");
  EXPECT_EQ(missing.Message(), "decode status: %!w(MISSING)");
  EXPECT_TRUE(missing.node()->Unwrap().empty());

  const Error no_args = Errorf("plain text");
  EXPECT_EQ(no_args.Message(), "plain text");
}

TEST(Sprintf, SystemMessageForms) {
  const Error cause = NewError("connection refused");
  Check({
      {Sprintf("rdcap: %s failed hr=0x%08X", "Present", 0x887A0026u),
       "rdcap: Present failed hr=0x887A0026"},
      {Sprintf("window message: %s (hwnd=%#x)", "WM_CLOSE", 0x1a2b),
       "window message: WM_CLOSE (hwnd=0x1a2b)"},
      {Sprintf("no device named %q on this account", "office-pc"),
       "no device named \"office-pc\" on this account"},
      {Sprintf("SendInput took %d of %d: %v", 1, 2, cause),
       "SendInput took 1 of 2: connection refused"},
      {Sprintf("%s did not answer within %v", "daemon", 30s), "daemon did not answer within 30s"},
      {Sprintf("%s(%s:%d)", "dial", "10.0.0.1", 443), "dial(10.0.0.1:443)"},
      {Sprintf("rgb:%04x/%04x/%04x", 0xffff, 0x8080, 0), "rgb:ffff/8080/0000"},
      {Sprintf("%12d  %s  %s", 4096, "2024-01-01", "a.txt"), "        4096  2024-01-01  a.txt"},
      {Sprintf("%.1f %cB", 1.5, 'k'), "1.5 kB"},
      {Sprintf("WM_ENDSESSION ending=%t lParam=%#x (%s)", true, 0x80000000u, "logoff"),
       "WM_ENDSESSION ending=true lParam=0x80000000 (logoff)"},
      {Sprintf("invalid ice-char token: %c", U'é'), "invalid ice-char token: é"},
      {Sprintf("rwnd=%d srtt=%.0fms ids=%d/%d/%d", 65536, 12.6, 1, 2, 3),
       "rwnd=65536 srtt=13ms ids=1/2/3"},
      {Sprintf("(%d + u×%.3g, %d + v×%.3g)", 10, 1.25, 20, 0.3333333),
       "(10 + u×1.25, 20 + v×0.333)"},
      {Sprintf("view=%+q session=%+q", "a\tb", "é"), R"(view="a\tb" session="\u00e9")"},
      {Sprintf("got new track: %+v", Record{"video", 96}), "got new track: {Name:video Port:96}"},
      {Sprintf("[%s] Heartbeat without ParamHeartbeatInfo (got %T)", "assoc", 1.5),
       "[assoc] Heartbeat without ParamHeartbeatInfo (got float64)"},
      {Sprintf("%w expected(%x) actual(%x)", cause, std::vector<uint8_t>{0xde, 0xad},
               std::vector<uint8_t>{0xbe, 0xef}),
       "connection refused expected(dead) actual(beef)"},
      {Sprintf("%#v failed to convert to ICE: %s", "host", "bad"),
       "\"host\" failed to convert to ICE: bad"},
      {Sprintf("usage: %s (ssh substitutes %%h and %%p)", "vlcom"),
       "usage: vlcom (ssh substitutes %h and %p)"},
  });
}

TEST(Quote, Strconv) {
  struct Row {
    std::string_view in;
    std::string_view quote;
    std::string_view ascii;
  };
  const Row rows[] = {
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")", R"("\\")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")", R"("abc\xffdef")"},
      {"\u263a", R"("☺")", R"("\u263a")"},
      {"\U0010ffff", R"("\U0010ffff")", R"("\U0010ffff")"},
      {"\x04", R"("\x04")", R"("\x04")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")", R"("!\u00a0!\u2000!\u3000!")"},
      {"\x7f", R"("\x7f")", R"("\x7f")"},
      {"\u0e01", R"("ก")", R"("\u0e01")"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Quote(r.in), r.quote) << r.in;
    EXPECT_EQ(QuoteToASCII(r.in), r.ascii) << r.in;
    auto back = Unquote(r.quote);
    ASSERT_TRUE(back.has_value()) << r.quote;
    // Invalid UTF-8 round-trips byte for byte through \xNN.
    EXPECT_EQ(*back, r.in);
  }
  EXPECT_EQ(QuoteRune(U'☺'), "'☺'");
  EXPECT_EQ(QuoteRuneToASCII(U'☺'), R"('\u263a')");
  EXPECT_EQ(QuoteRune(U'\''), R"('\'')");
  EXPECT_EQ(QuoteRune(U'"'), R"('"')");
  EXPECT_EQ(QuoteRune(0x110000), "'\uFFFD'");
  EXPECT_EQ(QuoteRune(0xD800), "'\uFFFD'");
}

TEST(Quote, CanBackquote) {
  struct Row {
    std::string_view in;
    bool ok;
  };
  const Row rows[] = {
      {"abc", true},     {"a\tb", true},     {"☺", true},     {"", true},
      {"a\nb", false},   {"a`b", false},     {"\x7f", false}, {"\xff", false},
      {"\ufeff", false}, {"\x1b[0m", false}, {"\\n", true},   {"\u2028", true},
  };
  for (const Row& r : rows) EXPECT_EQ(CanBackquote(r.in), r.ok) << Quote(r.in);
}

TEST(Quote, Unquote) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  const Row good[] = {
      {R"("")", ""},
      {R"("a")", "a"},
      {R"("abc")", "abc"},
      {R"("☺")", "☺"},
      {R"("hello world")", "hello world"},
      {R"("\xFF")", "\xFF"},
      {R"("\377")", "\377"},
      {R"("\u1234")", "\u1234"},
      {R"("\U00010111")", "\U00010111"},
      {R"("\U0001011111")", "\U0001011111"},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("'")", "'"},
      {"'a'", "a"},
      {"'☹'", "☹"},
      {R"('\a')", "\a"},
      {R"('\x10')", "\x10"},
      {R"('\377')", "\377"},
      {R"('\u1234')", "\u1234"},
      {R"('\'')", "'"},
      {"'\"'", "\""},
      {"``", ""},
      {"`a`", "a"},
      {"`\\n`", "\\n"},
      {"`\n`", "\n"},
      {"`a\r\nb`", "a\nb"},
      {"\"\xff\\n\"", "\uFFFD\n"},
      {"''", ""},  // strconv takes an empty rune literal as an empty text
  };
  for (const Row& r : good) {
    auto got = Unquote(r.in);
    ASSERT_TRUE(got.has_value()) << r.in;
    EXPECT_EQ(*got, r.out) << r.in;
  }
  const std::string_view bad[] = {
      "",
      "\"",
      "\"a",
      "\"'",
      "b\"",
      "\"\\\"",
      "\"\\9\"",
      "\"\\19\"",
      "\"\\129\"",
      "'\\'",
      "'\\9'",
      "'\\19'",
      "'\\129'",
      "'ab'",
      "\"\\x1\"",
      "\"\\z\"",
      "`",
      "`xxx",
      "``x\r",
      "`\"",
      "\"\\'\"",
      "'\\\"'",
      "\"\n\"",
      "\"\\n\n\"",
      "'\n'",
      "\"\\uD800\"",
      "x\"abc\"",
      "\"abc\"x",
      "'\\U00110000'",
  };
  for (std::string_view in : bad) {
    auto got = Unquote(in);
    ASSERT_FALSE(got.has_value()) << Quote(in);
    EXPECT_EQ(got.error(), kErrSyntax);
  }
}

TEST(Quote, IsPrintFollowsUnicodeCategories) {
  struct Row {
    char32_t r;
    bool print;
  };
  const Row rows[] = {
      {U' ', true},      {U'~', true},      {0x7F, false},   {0x85, false},   {0xA0, false},
      {0xA1, true},      {0xAD, false},     {0x301, true},   {0x20AC, true},  {0x2000, false},
      {0x200B, false},   {0x2028, false},   {0x3000, false}, {0xAC00, true},  {0xD800, false},
      {0xE000, false},   {0xFEFF, false},   {0xFFFD, true},  {0x1F600, true}, {0xE0001, false},
      {0x10FFFF, false}, {0x110000, false}, {0x0378, false},
  };
  for (const Row& r : rows) EXPECT_EQ(text::IsPrint(r.r), r.print) << std::hex << uint32_t{r.r};
}

TEST(FormatFloat, Strconv) {
  Check({
      {FormatFloat(1.5, 'e', -1, 64), "1.5e+00"},
      {FormatFloat(1.5, 'f', -1, 64), "1.5"},
      {FormatFloat(1e21, 'f', -1, 64), "1000000000000000000000"},
      {FormatFloat(0.000001, 'g', -1, 64), "1e-06"},
      {FormatFloat(0.1, 'g', -1, 32), "0.1"},
      {FormatFloat(16777216.0, 'g', -1, 32), "1.6777216e+07"},
      {FormatFloat(1.0, 'e', 0, 64), "1e+00"},
      {FormatFloat(123456789.0, 'g', 12, 64), "123456789"},
      {FormatFloat(-0.0, 'e', 2, 64), "-0.00e+00"},
      {FormatFloat(std::numeric_limits<double>::max(), 'g', -1, 64), "1.7976931348623157e+308"},
  });
}

}  // namespace
}  // namespace vantrel::base
