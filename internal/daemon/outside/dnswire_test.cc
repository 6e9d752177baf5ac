// The stub resolver's reading of answers, which come from outside: what it takes, and what it
// refuses without reading past the message or looping.
#include "internal/daemon/outside/dnswire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel::outside::dnswire {
namespace {

using base::net::IP;
using testing::ElementsAre;

// An answer to Query(id, "a.example") built record by record.
struct Msg {
  std::vector<uint8_t> b;
  explicit Msg(uint16_t id, bool truncated = false, uint8_t rcode = 0) {
    b = Query(id, "a.example");
    b[2] = static_cast<uint8_t>(0x81 | (truncated ? 0x02 : 0));  // QR, RD, TC
    b[3] = static_cast<uint8_t>(0x80 | rcode);                   // RA, the code
  }
  // A record: owner as raw bytes, type, rdata.
  Msg& Rec(std::vector<uint8_t> owner, uint16_t type, std::vector<uint8_t> data) {
    b.insert(b.end(), owner.begin(), owner.end());
    b.insert(b.end(),
             {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60,
              static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
    b.insert(b.end(), data.begin(), data.end());
    ++b[7];
    return *this;
  }
};

const std::vector<uint8_t> kQ = {0xc0, 0x0c};  // the question's name
std::vector<uint8_t> Name(std::initializer_list<std::string_view> labels) {
  std::vector<uint8_t> out;
  for (std::string_view l : labels) {
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

TEST(DNSWire, Answers) {
  // Plain, and through a CNAME whose records come out of order, in other letter case.
  Msg plain(7);
  plain.Rec(kQ, 1, {192, 0, 2, 1}).Rec(kQ, 1, {192, 0, 2, 2}).Rec(kQ, 28, std::vector<uint8_t>(16));
  base::Result<Answer> a = ReadAnswer(plain.b, 7, "A.Example.");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_THAT(a->addrs, ElementsAre(IP::V4(192, 0, 2, 1), IP::V4(192, 0, 2, 2)));

  Msg chain(7);
  chain.Rec(Name({"B", "example"}), 1, {192, 0, 2, 9})
      .Rec(kQ, 5, Name({"b", "EXAMPLE"}))
      .Rec(Name({"other", "example"}), 1, {192, 0, 2, 66});
  a = ReadAnswer(chain.b, 7, "a.example");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_THAT(a->addrs, ElementsAre(IP::V4(192, 0, 2, 9)));

  // A CNAME loop ends; it gives no address.
  Msg loop(7);
  loop.Rec(kQ, 5, Name({"b", "example"})).Rec(Name({"b", "example"}), 5, Name({"a", "example"}));
  a = ReadAnswer(loop.b, 7, "a.example");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->addrs.empty());

  // Truncated and not-found answers are reported as such, their records unread.
  Msg tc(7, true);
  a = ReadAnswer(tc.b, 7, "a.example");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->truncated);
  Msg nx(7, false, 3);
  a = ReadAnswer(nx.b, 7, "a.example");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rcode, 3);
}

TEST(DNSWire, Refusals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
  };
  Msg forward(7);
  forward.b.insert(forward.b.end(), {0xc0, 0xff});  // points ahead
  forward.b.insert(forward.b.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
  forward.b[7] = 1;
  Msg self(7);
  const size_t at = self.b.size();
  self.b.insert(self.b.end(), {0xc0, static_cast<uint8_t>(at)});  // points at itself
  self.b.insert(self.b.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
  self.b[7] = 1;
  Msg short_rdata(7);
  short_rdata.Rec(kQ, 1, {192, 0, 2, 1});
  short_rdata.b.resize(short_rdata.b.size() - 2);
  Msg extra_count(7);
  extra_count.Rec(kQ, 1, {192, 0, 2, 1});
  extra_count.b[7] = 2;
  Msg bad_cname(7);
  bad_cname.Rec(kQ, 5, {3, 'a', 'b'});
  Msg not_response(7);
  not_response.b[2] = 0x01;
  Msg header(7);
  header.b.resize(12);
  std::vector<uint8_t> other_question = Query(7, "b.example");
  other_question[2] |= 0x80;

  const Case cases[] = {
      {"a pointer ahead", forward.b},
      {"a pointer to itself", self.b},
      {"a record past the end", short_rdata.b},
      {"more records than the message holds", extra_count.b},
      {"a CNAME that does not read", bad_cname.b},
      {"not a response", not_response.b},
      {"another question", other_question},
      {"a header alone", header.b},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadAnswer(c.msg, 7, "a.example"));
  }
  EXPECT_FALSE(ReadAnswer(Msg(7).b, 8, "a.example")) << "another id";
}

TEST(DNSWire, ValidName) {
  EXPECT_TRUE(ValidName("control.example"));
  EXPECT_TRUE(ValidName("control.example."));
  EXPECT_TRUE(ValidName("_srv-x.a1.example"));
  EXPECT_TRUE(ValidName(std::string(63, 'a') + ".example"));
  for (std::string bad : {std::string(""), std::string("."), std::string("a..b"), std::string(".a"),
                          std::string("a b"), std::string("a\\.b"),
                          std::string(64, 'a') + ".example", std::string(254, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValidName(bad));
  }
}

}  // namespace
}  // namespace vantrel::outside::dnswire
