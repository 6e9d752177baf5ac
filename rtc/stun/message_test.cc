#include "rtc/stun/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/text.h"
#include "rtc/stun/attributes.h"

namespace vantrel::stun {
namespace {

using base::net::AddrPort;
using base::net::IP;

// The RFC 5769 vectors: blocks of "key: value" lines separated by blank lines.
std::vector<std::map<std::string, std::string>> LoadVectors() {
  std::ifstream in(VANTREL_STUN_TESTDATA "/rfc5769.txt");
  std::vector<std::map<std::string, std::string>> out;
  std::map<std::string, std::string> cur;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    const size_t c = line.find(": ");
    if (c != std::string::npos) cur[line.substr(0, c)] = line.substr(c + 2);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
  auto s = base::text::HexDecode(hex);
  EXPECT_TRUE(s.has_value());
  return std::vector<uint8_t>(s->begin(), s->end());
}

TEST(STUNVectors, DecodeAndCheckEveryVector) {
  auto vectors = LoadVectors();
  ASSERT_EQ(vectors.size(), 4u);
  for (auto& v : vectors) {
    SCOPED_TRACE(v["name"]);
    const auto raw = Bytes(v["hex"]);
    Message m;
    ASSERT_FALSE(m.Decode(raw));
    EXPECT_EQ(std::vector<uint8_t>(m.Raw().begin(), m.Raw().end()), raw);

    MessageIntegrity key;
    if (v.count("realm")) {
      // The username is UTF-8 as written after its description in parentheses.
      std::string user = v["username"].substr(0, v["username"].find(" ("));
      std::string pass = v["password"].substr(0, v["password"].find(" ("));
      key = MessageIntegrity::LongTerm(user, v["realm"], pass);
      TextAttribute u = Username("");
      ASSERT_FALSE(u.GetFrom(m));
      EXPECT_EQ(u.text, user);
      TextAttribute n = Nonce("");
      ASSERT_FALSE(n.GetFrom(m));
      EXPECT_EQ(n.text, v["nonce"]);
      EXPECT_TRUE(base::Is(FingerprintAttr::Check(m), kErrAttributeNotFound));
    } else {
      key = MessageIntegrity::ShortTerm(v["password"]);
      EXPECT_FALSE(FingerprintAttr::Check(m));
      TextAttribute s = Software("");
      ASSERT_FALSE(s.GetFrom(m));
      EXPECT_EQ(base::text::TrimRight(s.text, " "), v["software"]);
    }
    EXPECT_FALSE(key.Check(m));
    if (v.count("xor-mapped-address")) {
      XORMappedAddress xa;
      ASSERT_FALSE(xa.GetFrom(m));
      EXPECT_EQ(xa.addr.String(), v["xor-mapped-address"]);
      EXPECT_EQ(m.Type(), kBindingSuccess);
    } else {
      EXPECT_EQ(m.Type(), kBindingRequest);
    }
    if (v.count("priority")) {
      auto p = m.Get(attr::kPriority);
      ASSERT_TRUE(p);
      EXPECT_EQ(base::text::HexEncode(*p), v["priority"].substr(2));
      auto c = m.Get(attr::kIceControlled);
      ASSERT_TRUE(c);
      EXPECT_EQ(base::text::HexEncode(*c), v["ice-controlled"].substr(2));
    }

    // One flipped bit in the covered part fails both checks; a wrong key fails the integrity.
    auto bad = raw;
    bad[kHeaderSize + 5] ^= 1;
    Message mb;
    ASSERT_FALSE(mb.Decode(bad));
    EXPECT_TRUE(base::Is(key.Check(mb), kErrIntegrityMismatch));
    if (!v.count("realm")) {
      EXPECT_TRUE(base::Is(FingerprintAttr::Check(mb), kErrFingerprintMismatch));
    }
    EXPECT_TRUE(base::Is(MessageIntegrity::ShortTerm("wrong").Check(m), kErrIntegrityMismatch));
  }
}

// Building the sample responses from their parts gives the vectors byte for byte (the
// SOFTWARE value's padding in the vectors is spaces, so the value is written with them).
TEST(STUNVectors, BuildResponsesByteForByte) {
  auto vectors = LoadVectors();
  for (size_t i : {1u, 2u}) {
    auto& v = vectors[i];
    SCOPED_TRACE(v["name"]);
    const auto raw = Bytes(v["hex"]);
    TransactionID id;
    std::copy(raw.begin() + 8, raw.begin() + 20, id.begin());
    Message m;
    ASSERT_FALSE(Build(m, kBindingSuccess, id, Software(v["software"])));
    // Our padding is zeros; put the vector's space in its place.
    std::vector<uint8_t> out(m.Raw().begin(), m.Raw().end());
    out[kHeaderSize + kAttributeHeaderSize + v["software"].size()] = ' ';
    ASSERT_FALSE(m.Decode(out));
    auto ap = AddrPort::Parse(v["xor-mapped-address"]);
    ASSERT_TRUE(ap);
    ASSERT_FALSE(XORMappedAddress{*ap}.AddTo(m));
    ASSERT_FALSE(MessageIntegrity::ShortTerm(v["password"]).AddTo(m));
    ASSERT_FALSE(kFingerprint.AddTo(m));
    EXPECT_EQ(base::text::HexEncode(m.Raw()), v["hex"]);
  }
}

TEST(STUNMessage, TypeInterleavesClassBits) {
  struct Case {
    MessageType t;
    uint16_t v;
  } cases[] = {
      {kBindingRequest, 0x0001},
      {kBindingSuccess, 0x0101},
      {kBindingError, 0x0111},
      {{Method::kBinding, Class::kIndication}, 0x0011},
      {{Method::kAllocate, Class::kRequest}, 0x0003},
      {{Method::kAllocate, Class::kErrorResponse}, 0x0113},
      {{Method::kSend, Class::kIndication}, 0x0016},
      {{Method::kData, Class::kIndication}, 0x0017},
      {{Method::kConnectionAttempt, Class::kIndication}, 0x001c},
      {{static_cast<Method>(0xFFF), Class::kErrorResponse}, 0x3FFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Value(), c.v) << c.t.String();
    EXPECT_EQ(MessageType::FromValue(c.v), c.t) << c.v;
  }
  EXPECT_EQ(kBindingSuccess.String(), "Binding success response");
}

TEST(STUNMessage, DecodeRejectsMalformedInput) {
  Message ok;
  ASSERT_FALSE(Build(ok, kBindingRequest, kTransactionID, Username("a:b")));
  const std::vector<uint8_t> good(ok.Raw().begin(), ok.Raw().end());

  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    Error want;
  };
  auto with = [&](size_t i, uint8_t b) {
    auto d = good;
    d[i] = b;
    return d;
  };
  auto truncated = good;
  truncated.pop_back();
  Case cases[] = {
      {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 19),
       kErrUnexpectedHeaderEOF},
      {"top bits set", with(0, 0x80), kErrNotSTUN},
      {"cookie", with(4, 0x22), kErrBadMagicCookie},
      {"length not a multiple of 4", with(3, 5), kErrBadLength},
      {"shorter than its length", truncated, kErrUnexpectedEOF},
      // The attribute claims 200 bytes inside an 8-byte body.
      {"attribute past the end", with(kHeaderSize + 3, 200), kErrAttributeEOF},
  };
  for (const auto& c : cases) {
    Message m;
    EXPECT_TRUE(base::Is(m.Decode(c.data), c.want)) << c.name;
    EXPECT_TRUE(m.Attributes().empty()) << c.name;
  }
  // Trailing bytes after the message are not part of it.
  auto longer = good;
  longer.push_back(0xAA);
  Message m;
  ASSERT_FALSE(m.Decode(longer));
  EXPECT_EQ(m.Raw().size(), good.size());
}

TEST(STUNAttributes, AddressesRoundTrip) {
  for (const char* text : {"192.0.2.1:32853", "[2001:db8::1]:1", "0.0.0.0:0", "[::ffff:10.0.0.1]:9"}) {
    SCOPED_TRACE(text);
    auto a = AddrPort::Parse(text);
    ASSERT_TRUE(a);
    Message m;
    ASSERT_FALSE(Build(m, kBindingSuccess, kTransactionID, XORMappedAddress{*a},
                       MappedAddress{*a}));
    Message d;
    ASSERT_FALSE(d.Decode(m.Raw()));
    XORMappedAddress x;
    MappedAddress p;
    ASSERT_FALSE(x.GetFrom(d));
    ASSERT_FALSE(p.GetFrom(d));
    // A mapped IPv4 address goes on the wire as IPv4.
    AddrPort want(a->Addr().Unmap(), a->Port());
    EXPECT_EQ(x.addr, want);
    EXPECT_EQ(p.addr, want);
  }
  Message m;
  ASSERT_FALSE(Build(m, kBindingSuccess, kTransactionID));
  XORMappedAddress x;
  EXPECT_TRUE(base::Is(x.GetFrom(m), kErrAttributeNotFound));
  const uint8_t bad_family[] = {0, 3, 0, 1, 1, 2, 3, 4};
  ASSERT_FALSE(m.Add(attr::kXorMappedAddress, bad_family));
  EXPECT_TRUE(base::Is(x.GetFrom(m), kErrBadAddressFamily));
  Message m2;
  const uint8_t short_v4[] = {0, 1, 0, 1, 1, 2, 3};
  ASSERT_FALSE(m2.Add(attr::kXorMappedAddress, short_v4));
  EXPECT_TRUE(base::Is(x.GetFrom(m2), kErrAttributeSizeInvalid));
}

TEST(STUNAttributes, ErrorCodeAndUnknownAttributes) {
  Message m;
  ASSERT_FALSE(Build(m, kBindingError, kTransactionID,
                     ErrorCodeAttribute{code::kRoleConflict, std::string(ErrorReason(487))},
                     UnknownAttributes{{0x0031, 0x0032, 0x0033}}));
  Message d;
  ASSERT_FALSE(d.Decode(m.Raw()));
  ErrorCodeAttribute e;
  ASSERT_FALSE(e.GetFrom(d));
  EXPECT_EQ(e.String(), "487: Role Conflict");
  UnknownAttributes u;
  ASSERT_FALSE(u.GetFrom(d));
  EXPECT_THAT(u.types, testing::ElementsAre(0x0031, 0x0032, 0x0033));
  const uint16_t known[] = {attr::kErrorCode};
  EXPECT_THAT(UnknownRequired(d, known), testing::ElementsAre(attr::kUnknownAttributes));
  Message bad;
  EXPECT_TRUE((ErrorCodeAttribute{299, "x"}.AddTo(bad)));
  EXPECT_TRUE((ErrorCodeAttribute{700, "x"}.AddTo(bad)));
}

TEST(STUNAttributes, IntegritySHA256AndTextLimits) {
  Message m;
  MessageIntegritySHA256 key{{'k', 'e', 'y'}};
  ASSERT_FALSE(Build(m, kBindingRequest, kTransactionID, Username("u"), key, kFingerprint));
  Message d;
  ASSERT_FALSE(d.Decode(m.Raw()));
  EXPECT_FALSE(key.Check(d));
  EXPECT_FALSE(FingerprintAttr::Check(d));
  EXPECT_TRUE(base::Is(MessageIntegritySHA256{{'x'}}.Check(d), kErrIntegrityMismatch));
  EXPECT_TRUE(base::Is(MessageIntegrity::ShortTerm("key").Check(d), kErrAttributeNotFound));

  Message t;
  EXPECT_TRUE(base::Is(Username(std::string(514, 'a')).AddTo(t), kErrAttributeSizeOverflow));
  EXPECT_FALSE(Username(std::string(513, 'a')).AddTo(t));
  // A message can not grow past the 16-bit length field.
  std::vector<uint8_t> big(60000);
  ASSERT_FALSE(t.Add(0x8888, big));
  EXPECT_TRUE(base::Is(t.Add(0x8888, big), kErrAttributeSizeOverflow));
}

TEST(STUNAttributes, SetterMessageCopiesTransactionID) {
  Message req;
  ASSERT_FALSE(Build(req, kBindingRequest, kTransactionID));
  Message resp;
  ASSERT_FALSE(Build(resp, kBindingSuccess, req));
  EXPECT_EQ(resp.ID(), req.ID());
  Message other;
  ASSERT_FALSE(Build(other, kBindingRequest, kTransactionID));
  EXPECT_NE(other.ID(), req.ID());
  EXPECT_TRUE(IsMessage(req.Raw()));
  EXPECT_FALSE(IsMessage(req.Raw().first(19)));
}

}  // namespace
}  // namespace vantrel::stun
