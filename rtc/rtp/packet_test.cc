#include "rtc/rtp/packet.h"

#include <gtest/gtest.h>

namespace vantrel::rtp {
namespace {

TEST(RTPPacket, ReadsAndWritesOneByteExtensions) {
  // V=2 X=1 CC=0, M=1 PT=96, seq 0x1234, ts, SSRC, then an RFC 8285 one-byte block holding
  // id 1 (1 byte), a padding byte, id 2 (2 bytes), then padding to the word boundary.
  const std::vector<uint8_t> raw = {0x90, 0xE0, 0x12, 0x34, 0x00, 0x00, 0x00, 0x10,
                                    0xDE, 0xAD, 0xBE, 0xEF,  // fixed
                                    0xBE, 0xDE, 0x00, 0x02,  // profile, 2 words
                                    0x10, 0xAA, 0x00, 0x21, 0xBB, 0xCC, 0x00, 0x00,  // elements
                                    0x01, 0x02, 0x03};                               // payload
  Packet p;
  ASSERT_FALSE(p.Unmarshal(raw));
  EXPECT_TRUE(p.Header.Marker);
  EXPECT_EQ(p.Header.PayloadType, 96);
  EXPECT_EQ(p.Header.SequenceNumber, 0x1234);
  EXPECT_EQ(p.Header.Timestamp, 16u);
  EXPECT_EQ(p.Header.SSRC, 0xDEADBEEF);
  EXPECT_EQ(p.Header.GetExtensionIDs(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(
      std::vector<uint8_t>(p.Header.GetExtension(2)->begin(), p.Header.GetExtension(2)->end()),
      (std::vector<uint8_t>{0xBB, 0xCC}));
  EXPECT_FALSE(p.Header.GetExtension(3));
  EXPECT_EQ(p.Payload, (std::vector<uint8_t>{1, 2, 3}));
  // Written back without the inner padding byte: same elements, same payload.
  Packet again;
  ASSERT_FALSE(again.Unmarshal(p.Marshal()));
  EXPECT_EQ(again, p);
}

TEST(RTPPacket, TwoByteExtensionsCarryLargeIdsAndEmptyPayloads) {
  Header h;
  ASSERT_FALSE(h.SetExtension(20, std::vector<uint8_t>{9, 9, 9}));  // id > 14: two-byte form
  EXPECT_EQ(h.ExtensionProfile, kExtensionProfileTwoByte);
  ASSERT_FALSE(h.SetExtension(5, {}));  // an empty element only the two-byte form can carry
  ASSERT_FALSE(h.SetExtension(20, std::vector<uint8_t>{7}));  // replaces
  Packet p{h, {0xAB}};
  const auto raw = p.Marshal();
  // 12 fixed + 4 block header + (2+1)+(2+0) = 5 bytes padded to 8, then the payload.
  ASSERT_EQ(raw.size(), 12u + 4 + 8 + 1);
  EXPECT_EQ(raw[12], 0x10);
  EXPECT_EQ(raw[13], 0x00);
  Packet back;
  ASSERT_FALSE(back.Unmarshal(raw));
  EXPECT_EQ(back.Header.Extensions, (std::vector<Extension>{{20, {7}}, {5, {}}}));
  EXPECT_EQ(back.Payload, p.Payload);
}

TEST(RTPPacket, ExtensionLimitsOfEachForm) {
  Header one;
  ASSERT_FALSE(one.SetExtension(1, std::vector<uint8_t>{1}));
  EXPECT_EQ(one.SetExtension(15, std::vector<uint8_t>{1}), errRFC8285OneByteHeaderIDRange);
  EXPECT_EQ(one.SetExtension(2, std::vector<uint8_t>(17)), errRFC8285OneByteHeaderSize);
  Header two;
  ASSERT_FALSE(two.SetExtension(1, std::vector<uint8_t>(17)));
  EXPECT_EQ(two.ExtensionProfile, kExtensionProfileTwoByte);
  EXPECT_EQ(two.SetExtension(2, std::vector<uint8_t>(256)), errRFC8285TwoByteHeaderSize);
  EXPECT_FALSE(two.DelExtension(1));
  EXPECT_TRUE(two.DelExtension(1));
  Header none;
  EXPECT_EQ(none.DelExtension(1), errHeaderExtensionsNotEnabled);
}

TEST(RTPPacket, OtherProfilesAndIdFifteenStopParsing) {
  // A block of an application-specific profile is kept whole as id 0.
  std::vector<uint8_t> raw = {0x90, 0x60, 0,    1,    0,    0,    0, 1, 0, 0,
                              0,    2,    0x12, 0x34, 0x00, 0x01, 1, 2, 3, 4};
  Packet p;
  ASSERT_FALSE(p.Unmarshal(raw));
  EXPECT_EQ(p.Header.Extensions, (std::vector<Extension>{{0, {1, 2, 3, 4}}}));
  EXPECT_EQ(p.Marshal(), raw);
  // One-byte id 15 ends the block: what follows inside it is not read.
  raw = {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0x00, 0x01, 0x10, 0x01, 0xF0, 0x11};
  ASSERT_FALSE(p.Unmarshal(raw));
  EXPECT_EQ(p.Header.GetExtensionIDs(), (std::vector<uint8_t>{1}));
}

TEST(RTPPacket, PaddingAndCSRCs) {
  // P=1 CC=2; the payload is followed by three bytes of padding, the last one counting them.
  const std::vector<uint8_t> raw = {0xA2, 0x00, 0,   7, 0, 0, 0,   9,    0,    0, 0, 1, 0,
                                    0,    0,    0xA, 0, 0, 0, 0xB, 0x55, 0x66, 0, 0, 3};
  Packet p;
  ASSERT_FALSE(p.Unmarshal(raw));
  EXPECT_EQ(p.Header.CSRC, (std::vector<uint32_t>{0xA, 0xB}));
  EXPECT_EQ(p.Payload, (std::vector<uint8_t>{0x55, 0x66}));
  EXPECT_EQ(p.PaddingSize, 3);
  EXPECT_EQ(p.Marshal(), raw);
  // The header's own padding size is what a writer of header and payload uses.
  Header h = p.Header;
  h.PaddingSize = 4;
  EXPECT_EQ(MarshalPacket(h, p.Payload).size(), 20u + 2 + 4);
  // A padding bit with no padding to count is written without the bit.
  h.PaddingSize = 0;
  EXPECT_EQ(MarshalPacket(h, p.Payload)[0], 0x82);
}

TEST(RTPPacket, RejectsMalformedInput) {
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    base::Error want;
  };
  const std::vector<uint8_t> fixed = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  auto with = [&](std::vector<uint8_t> head, std::vector<uint8_t> tail) {
    std::vector<uint8_t> v = fixed;
    std::copy(head.begin(), head.end(), v.begin());
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const Case cases[] = {
      {"short", {0x80, 0, 0}, errHeaderSizeInsufficient},
      {"version 1", with({0x40}, {}), errBadVersion},
      {"csrc past end", with({0x81}, {0, 0}), errHeaderSizeInsufficient},
      {"extension header past end", with({0x90}, {0xBE, 0xDE}),
       errHeaderSizeInsufficientForExtension},
      {"extension words past end", with({0x90}, {0xBE, 0xDE, 0, 2, 0x10, 1, 0, 0}),
       errHeaderSizeInsufficientForExtension},
      {"element past block", with({0x90}, {0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3}),
       errHeaderSizeInsufficientForExtension},
      {"two-byte length past block", with({0x90}, {0x10, 0x00, 0, 1, 1, 5, 0, 0}),
       errHeaderSizeInsufficientForExtension},
      {"padding zero", with({0xA0}, {1, 0}), errBadPadding},
      {"padding past payload", with({0xA0}, {1, 9}), errBadPadding},
      {"padding bit, nothing after header", with({0xA0}, {}), errBadPadding},
  };
  for (const auto& c : cases) {
    Packet p;
    EXPECT_EQ(p.Unmarshal(c.raw), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::rtp
