#include "rtc/mdns/message.h"

#include <gtest/gtest.h>

namespace vantrel::mdns {
namespace {

std::vector<uint8_t> Name(std::string_view n) {
  std::vector<uint8_t> out;
  while (!n.empty()) {
    size_t dot = n.find('.');
    std::string_view l = n.substr(0, dot);
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
    if (dot == std::string_view::npos) break;
    n.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

std::vector<uint8_t> Header(uint16_t qd, uint16_t an, uint16_t flags = 0) {
  return {0x12, 0x34, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 0,
          static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an), 0, 0, 0, 0};
}

void Append(std::vector<uint8_t>& to, std::initializer_list<uint8_t> b) { to.insert(to.end(), b); }
void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& b) {
  to.insert(to.end(), b.begin(), b.end());
}

TEST(MessageTest, RoundTripAndCompressedNames) {
  Message m;
  m.id = 7;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back({"Host.local", kTypeA, kClassIN | kClassTopBit});
  m.answers.push_back(AddressRecord("host.local", base::net::IP::V4(192, 0, 2, 9), 120, true));
  m.answers.push_back(AddressRecord("host.local", *base::net::IP::Parse("fe80::1"), 120, false));
  auto raw = Marshal(m);
  ASSERT_TRUE(raw);
  auto back = Parse(*raw);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->answers[0].Address()->String(), "192.0.2.9");
  EXPECT_EQ(back->answers[1].Address()->String(), "fe80::1");
  EXPECT_EQ(back->answers[0].klass, kClassIN | kClassTopBit);

  // An answer whose name points back at the question's, as responders write them.
  std::vector<uint8_t> b = Header(1, 1, kFlagResponse);
  Append(b, Name("abc.local"));
  Append(b, {0, 1, 0, 1, 0xC0, 12, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, 1});
  auto p = Parse(b);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->answers.size(), 1u);
  EXPECT_EQ(p->answers[0].name, "abc.local");
  EXPECT_EQ(p->answers[0].Address()->String(), "10.0.0.1");
}

TEST(MessageTest, MalformedInputIsRefused) {
  std::vector<uint8_t> loop = Header(1, 0);
  Append(loop, {0xC0, 12, 0, 1, 0, 1});  // a pointer to itself
  std::vector<uint8_t> forward = Header(1, 0);
  Append(forward, {0xC0, 14, 0, 1, 0, 1, 0});  // a pointer ahead
  std::vector<uint8_t> cut_label = Header(1, 0);
  Append(cut_label, {5, 'a', 'b'});
  std::vector<uint8_t> long_name = Header(1, 0);
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  Append(long_name, {0, 0, 1, 0, 1});
  std::vector<uint8_t> big_count = Header(200, 0);
  Append(big_count, Name("a.local"));
  Append(big_count, {0, 1, 0, 1});
  std::vector<uint8_t> cut_rdata = Header(0, 1);
  Append(cut_rdata, Name("a.local"));
  Append(cut_rdata, {0, 1, 0, 1, 0, 0, 0, 1, 0, 40, 1, 2});
  std::vector<uint8_t> label_type = Header(1, 0);
  Append(label_type, {0x40, 0, 1, 0, 1});
  struct Case {
    const char* what;
    std::vector<uint8_t> b;
  } cases[] = {
      {"short header", {0, 1, 2}},
      {"self pointer", loop},
      {"forward pointer", forward},
      {"label past the end", cut_label},
      {"name over 255 bytes", long_name},
      {"more questions than bytes", big_count},
      {"record data past the end", cut_rdata},
      {"reserved label type", label_type},
  };
  for (const Case& c : cases) {
    auto m = Parse(c.b);
    ASSERT_FALSE(m) << c.what;
    EXPECT_TRUE(base::Is(m.error(), ErrMalformed)) << c.what;
  }
}

TEST(MessageTest, Names) {
  EXPECT_TRUE(ValidName("0b9b4c0e-5ad8-4f09-a9a5-3a3c2a6f9d10.local"));
  EXPECT_TRUE(ValidName("host.local."));
  EXPECT_FALSE(ValidName(""));
  EXPECT_FALSE(ValidName("a..local"));
  EXPECT_FALSE(ValidName(std::string(64, 'a') + ".local"));
  EXPECT_TRUE(NameEqual("HOST.Local", "host.local."));
  EXPECT_FALSE(NameEqual("host.local", "host.locals"));
  Message bad;
  bad.questions.push_back({"a..b", kTypeA, kClassIN});
  EXPECT_FALSE(Marshal(bad));
}

// A dot or backslash inside a label is a byte of that label: the text escapes it, so the name
// neither matches the name of separate labels nor changes when written back.
TEST(MessageTest, DotsAndBackslashesInsideLabels) {
  struct Case {
    std::vector<std::string> labels;
    std::string text;
  };
  const Case cases[] = {
      {{"host.local"}, "host\\.local"},
      {{"host", "local."}, "host.local\\."},
      {{"a\\b", "local"}, "a\\\\b.local"},
      {{"a\\", "local"}, "a\\\\.local"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = Header(1, 0);
    for (const std::string& l : c.labels) {
      b.push_back(static_cast<uint8_t>(l.size()));
      b.insert(b.end(), l.begin(), l.end());
    }
    Append(b, {0, 0, kTypeA, 0, kClassIN});
    auto m = Parse(b);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->questions[0].name, c.text);
    EXPECT_FALSE(NameEqual(m->questions[0].name, "host.local"));
    EXPECT_TRUE(ValidName(c.text));
    auto raw = Marshal(*m);
    ASSERT_TRUE(raw) << c.text;
    EXPECT_EQ(*raw, b) << c.text;
  }
  EXPECT_TRUE(NameEqual("host.local\\.", "HOST.LOCAL\\."));
  EXPECT_FALSE(NameEqual("host.local\\.", "host.local"));
  EXPECT_FALSE(ValidName("a\\b.local"));  // an escape of nothing a label can hold
  EXPECT_FALSE(ValidName("local\\"));
}

}  // namespace
}  // namespace vantrel::mdns
