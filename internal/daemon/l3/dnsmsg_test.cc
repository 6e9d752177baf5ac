#include "internal/daemon/l3/dnsmsg.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/daemon/l3/testutil_test.h"

namespace vantrel::l3::dnsmsg {
namespace {

using dnstest::Query;
using dnstest::WireName;

std::vector<uint8_t> Header12(uint16_t qdcount) {
  Header h;
  h.id = 0x1234;
  h.questions = qdcount;
  std::vector<uint8_t> out(kHeaderLen);
  PutHeader(std::span<uint8_t, kHeaderLen>(out.data(), kHeaderLen), h);
  return out;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DNSMessage, HeaderFlagsBothWays) {
  Header h;
  h.id = 0xbeef;
  h.response = true;
  h.opcode = 5;
  h.authoritative = h.truncated = h.recursion_desired = h.recursion_available = true;
  h.zero = h.authentic_data = h.checking_disabled = true;
  h.rcode = 3;
  h.questions = 1;
  h.answers = 2;
  h.authorities = 3;
  h.additionals = 4;
  std::vector<uint8_t> wire(kHeaderLen);
  PutHeader(std::span<uint8_t, kHeaderLen>(wire.data(), kHeaderLen), h);
  EXPECT_EQ(wire, (std::vector<uint8_t>{0xbe, 0xef, 0xaf, 0xf3, 0, 1, 0, 2, 0, 3, 0, 4}));
  auto back = ParseHeader(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 0xbeef);
  EXPECT_EQ(back->opcode, 5);
  EXPECT_EQ(back->rcode, 3);
  EXPECT_TRUE(back->response && back->authoritative && back->truncated && back->recursion_desired &&
              back->recursion_available && back->zero && back->authentic_data &&
              back->checking_disabled);
  EXPECT_EQ(back->additionals, 4);
  EXPECT_FALSE(ParseHeader(std::vector<uint8_t>(11)));
}

TEST(DNSMessage, QuestionNames) {
  struct Case {
    std::string what;
    std::vector<uint8_t> msg;
    std::string name;  // empty: the question is refused
  };
  const auto qtail = std::vector<uint8_t>{0, 1, 0, 1};
  // A header whose id and flags bytes read as the name "a." at offset 0.
  std::vector<uint8_t> header_name = Header12(1);
  header_name[0] = 1;
  header_name[1] = 'a';
  header_name[2] = 0;
  std::vector<uint8_t> long_name;
  for (int i = 0; i < 4; ++i) long_name = Cat(long_name, Cat({63}, std::vector<uint8_t>(63, 'x')));
  long_name.push_back(0);  // 4 * 64 + 1 = 257 bytes
  std::vector<uint8_t> longest;
  for (int i = 0; i < 3; ++i) longest = Cat(longest, Cat({63}, std::vector<uint8_t>(63, 'x')));
  longest = Cat(longest, Cat({61}, std::vector<uint8_t>(61, 'y')));
  longest.push_back(0);  // 255 bytes

  const std::vector<Case> cases = {
      {"plain", Cat(Header12(1), Cat(WireName("Nas.vantrel.internal"), qtail)),
       "Nas.vantrel.internal."},
      {"root", Cat(Header12(1), Cat({0}, qtail)), "."},
      {"escapes",
       Cat(Header12(1), Cat({7, 'a', '.', 'b', '\\', ' ', 0xff, 0x7f, 1, 'c', 0}, qtail)),
       "a\\.b\\\\\\032\\255\\127.c."},
      {"pointer back into the header", Cat(header_name, Cat({0xc0, 0}, qtail)), "a."},
      {"longest", Cat(Header12(1), Cat(longest, qtail)), std::string(longest.size() - 1, '?')},
      {"no question counted", Cat(Header12(0), Cat(WireName("a"), qtail)), ""},
      {"pointer to itself", Cat(Header12(1), Cat({0xc0, 12}, qtail)), ""},
      {"pointer forwards", Cat(Header12(1), Cat({0xc0, 14, 1, 'a', 0}, qtail)), ""},
      {"pointer loop through a label", Cat(Header12(1), Cat({1, 'a', 0xc0, 12}, qtail)), ""},
      {"pointer cut short", Cat(Header12(1), {0xc0}), ""},
      {"label of kind 01", Cat(Header12(1), Cat({0x41, 'a', 0}, qtail)), ""},
      {"label of kind 10", Cat(Header12(1), Cat({0x81, 'a', 0}, qtail)), ""},
      {"label past the end", Cat(Header12(1), {5, 'a', 'b'}), ""},
      {"no end of name", Cat(Header12(1), {1, 'a'}), ""},
      {"longer than 255", Cat(Header12(1), Cat(long_name, qtail)), ""},
      {"type and class cut", Cat(Header12(1), Cat(WireName("a"), {0, 1, 0})), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = ParseHeader(c.msg);
    ASSERT_TRUE(h);
    auto q = ParseFirstQuestion(c.msg, *h);
    if (c.name.empty()) {
      EXPECT_FALSE(q);
      continue;
    }
    ASSERT_TRUE(q) << q.error().Message();
    if (c.what == "longest") {
      EXPECT_EQ(q->wire.size(), 255u);
    } else {
      EXPECT_EQ(q->name, c.name);
    }
    EXPECT_EQ(q->type, kTypeA);
    EXPECT_EQ(q->klass, kClassIN);
    EXPECT_EQ(q->end, c.msg.size());
  }
}

TEST(DNSMessage, ReplyPointsAnswersAtTheQuestion) {
  auto query = Query(7, true, {{"NAS.vantrel.internal", kTypeA}, {"other", kTypeA}});
  auto h = ParseHeader(query);
  auto q = ParseFirstQuestion(query, *h);
  ASSERT_TRUE(q);
  Header rh;
  rh.id = 7;
  rh.response = true;
  rh.authoritative = true;
  Reply reply(rh, *q);
  reply.AddA(*base::net::IP::Parse("198.18.0.3"), 30);
  reply.AddA(*base::net::IP::Parse("1.2.3.4"), 0x01020304);
  auto wire = std::move(reply).Finish();

  std::vector<uint8_t> want = {0, 7, 0x84, 0, 0, 1, 0, 2, 0, 0, 0, 0};
  want = Cat(want, WireName("NAS.vantrel.internal"));
  want = Cat(want, {0, 1, 0, 1});
  want = Cat(want, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 198, 18, 0, 3});
  want = Cat(want, {0xc0, 12, 0, 1, 0, 1, 1, 2, 3, 4, 0, 4, 1, 2, 3, 4});
  EXPECT_EQ(wire, want);
}

}  // namespace
}  // namespace vantrel::l3::dnsmsg
