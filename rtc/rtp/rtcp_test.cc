#include "rtc/rtp/rtcp.h"

#include <gtest/gtest.h>

namespace vantrel::rtp::rtcp {
namespace {

template <typename T>
std::shared_ptr<T> Only(std::span<const uint8_t> raw) {
  auto parts = Unmarshal(raw);
  EXPECT_TRUE(parts) << (parts ? "" : parts.error().Message());
  if (!parts || parts->size() != 1) return nullptr;
  return std::dynamic_pointer_cast<T>((*parts)[0]);
}

TEST(RTCP, CompoundReportSdesAndByeRoundTrip) {
  auto sr = std::make_shared<SenderReport>();
  sr->SSRC = 0x902F9E2E;
  sr->NTPTime = 0xDA8BD1FCDDDDA05A;
  sr->RTPTime = 0xAAF4EDD5;
  sr->PacketCount = 1;
  sr->OctetCount = 2;
  sr->Reports = {{0xBC5E9A40, 0x10, 0x000123, 0x46E1, 273, 0x9F36432, 150137}};
  auto rr = std::make_shared<ReceiverReport>();
  rr->SSRC = 0x11;
  auto sdes = std::make_shared<SourceDescription>();
  sdes->Chunks = {{0x10000000, {{SDESCNAME, "abc"}}},  // 4+2+3+1 = 10 -> 12 bytes
                  {0x20000000, {{SDESCNAME, "wxyz"}, {SDESNote, ""}}}};
  auto bye = std::make_shared<Goodbye>();
  bye->Sources = {0x902F9E2E};
  bye->Reason = "FOO";
  auto raw = Marshal({sr, rr, sdes, bye});
  ASSERT_TRUE(raw);
  // Report header: V=2, RC=1, PT=200, length 12 words less one.
  EXPECT_EQ((*raw)[0], 0x81);
  EXPECT_EQ((*raw)[1], 200);
  EXPECT_EQ((*raw)[3], 12);
  auto parts = Unmarshal(*raw);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 4u);
  auto sr2 = std::dynamic_pointer_cast<SenderReport>((*parts)[0]);
  ASSERT_TRUE(sr2);
  EXPECT_EQ(sr2->NTPTime, sr->NTPTime);
  EXPECT_EQ(sr2->Reports, sr->Reports);
  EXPECT_EQ(std::dynamic_pointer_cast<ReceiverReport>((*parts)[1])->SSRC, 0x11u);
  auto sdes2 = std::dynamic_pointer_cast<SourceDescription>((*parts)[2]);
  ASSERT_TRUE(sdes2);
  EXPECT_EQ(sdes2->Chunks, sdes->Chunks);
  auto bye2 = std::dynamic_pointer_cast<Goodbye>((*parts)[3]);
  ASSERT_TRUE(bye2);
  EXPECT_EQ(bye2->Reason, "FOO");
  EXPECT_EQ(bye2->DestinationSSRC(), bye->Sources);
}

TEST(RTCP, FeedbackMessagesOnTheWire) {
  // Generic NACK (RFC 4585 6.2.1): PT 205 FMT 1, sender, media, PID 0xAAAA BLP 0x5555.
  const std::vector<uint8_t> nack = {0x81, 205, 0, 3, 0,    0,    0,    1,
                                     0,    0,   0, 2, 0xAA, 0xAA, 0x55, 0x55};
  auto n = Only<TransportLayerNack>(nack);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->MediaSSRC, 2u);
  ASSERT_EQ(n->Nacks.size(), 1u);
  EXPECT_EQ(n->Nacks[0].PacketList(), (std::vector<uint16_t>{0xAAAA, 0xAAAB, 0xAAAD, 0xAAAF, 0xAAB1,
                                                             0xAAB3, 0xAAB5, 0xAAB7, 0xAAB9}));
  EXPECT_EQ(*n->Marshal(), nack);
  // PLI (RFC 4585 6.3.1): PT 206 FMT 1, no FCI.
  const std::vector<uint8_t> pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
  auto p = Only<PictureLossIndication>(pli);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->Marshal(), pli);
  // FIR (RFC 5104 4.3.1): PT 206 FMT 4, FCI of SSRC and command sequence number.
  const std::vector<uint8_t> fir = {0x84, 206, 0, 4, 0, 0, 0,  1, 0, 0,
                                    0,    0,   0, 0, 0, 7, 42, 0, 0, 0};
  auto f = Only<FullIntraRequest>(fir);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->FIR, (std::vector<FIREntry>{{7, 42}}));
  EXPECT_EQ(*f->Marshal(), fir);
  // REMB: 18-bit mantissa, 6-bit exponent.
  ReceiverEstimatedMaximumBitrate remb;
  remb.SenderSSRC = 1;
  remb.Bitrate = 8927168;
  remb.SSRCs = {0x1215D8A0};
  auto rraw = remb.Marshal();
  ASSERT_TRUE(rraw);
  auto r = Only<ReceiverEstimatedMaximumBitrate>(*rraw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Bitrate, 8927168);  // 139487 x 2^6
  EXPECT_EQ((*rraw)[17], 6 << 2 | 139487 >> 16);
  EXPECT_EQ(r->SSRCs, remb.SSRCs);
}

TEST(RTCP, NackPairsCoverRunsAndWrap) {
  const std::vector<uint16_t> seqs = {65534, 65535, 0, 16, 17, 40};
  auto pairs = NackPairsFromSequenceNumbers(seqs);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].PacketID, 65534);
  EXPECT_EQ(pairs[0].PacketList(), (std::vector<uint16_t>{65534, 65535, 0}));
  EXPECT_EQ(pairs[1].PacketList(), (std::vector<uint16_t>{16, 17}));
  EXPECT_EQ(pairs[2].PacketList(), (std::vector<uint16_t>{40}));
}

TEST(RTCP, TransportWideFeedbackRoundTrip) {
  TransportLayerCC cc;
  cc.SenderSSRC = 1;
  cc.MediaSSRC = 2;
  cc.BaseSequenceNumber = 100;
  cc.PacketStatusCount = 20;
  cc.ReferenceTime = -2;
  cc.FbPktCount = 3;
  // A run of 5 small deltas, one 2-bit vector chunk (small, lost, large, small, lost x3), a
  // one-bit vector of 14 symbols of which 8 count.
  cc.PacketChunks = {
      {.RunLength = true, .Symbol = TWCCReceivedSmallDelta, .RunLengthCount = 5, .Symbols = {}},
      {.TwoBitSymbols = true, .Symbols = {1, 0, 2, 1, 0, 0, 0}},
      {.Symbols = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
  };
  cc.RecvDeltas = {250, 0, 63750, 500, 1000, 750, -250000, 1250, 2500, 0};
  auto raw = cc.Marshal();
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->size() % 4, 0u);
  EXPECT_EQ((*raw)[0], 0x80 | 0x20 | 15);  // padded, FMT 15
  auto back = Only<TransportLayerCC>(*raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ReferenceTime, -2);
  EXPECT_EQ(back->PacketChunks, cc.PacketChunks);
  EXPECT_EQ(back->RecvDeltas, cc.RecvDeltas);
  EXPECT_EQ(back->Statuses().size(), 20u);
  // A small-delta symbol cannot carry a negative delta.
  cc.RecvDeltas[0] = -250;
  EXPECT_FALSE(cc.Marshal());
}

TEST(RTCP, UnknownPartsAreKeptAndBadOnesRefused) {
  // An application-defined packet (PT 204) passes through as raw bytes.
  const std::vector<uint8_t> app = {0x80, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'};
  auto raw = Only<RawPacket>(app);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Bytes, app);

  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    base::Error want;
  };
  const Case cases[] = {
      {"empty", {}, errEmptyCompound},
      {"short header", {0x80, 201}, errPacketTooShort},
      {"version", {0x40, 201, 0, 1, 0, 0, 0, 1}, errBadVersion},
      {"length past end", {0x80, 201, 0, 5, 0, 0, 0, 1}, errPacketTooShort},
      {"report past end", {0x81, 201, 0, 1, 0, 0, 0, 1}, errPacketTooShort},
      {"padding too long", {0xA0, 201, 0, 1, 0, 0, 0, 9}, errBadPadding},
      {"nack fci not whole", {0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}, {}},
      {"sdes item past end", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 0}, errPacketTooShort},
      {"twcc deltas missing",
       {0x8F, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0x20, 0x01, 0, 0},
       errPacketTooShort},
  };
  for (const auto& c : cases) {
    auto got = Unmarshal(c.raw);
    if (!c.want) {
      EXPECT_TRUE(got) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::rtp::rtcp
