#include "rtc/rtp/packetizer.h"

#include <gtest/gtest.h>

#include <numeric>

namespace vantrel::rtp {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(Packetizer, NumbersTimesAndMarksPackets) {
  auto seq = NewFixedSequencer(65534);
  Packetizer p(12 + 10, 111, 0xABCD, std::make_shared<G711Payloader>(), seq, 8000);
  p.SetInitialTimestamp(1000);
  auto first = p.Packetize(Bytes(25), 160);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].Header.SequenceNumber, 65535);
  EXPECT_EQ(first[1].Header.SequenceNumber, 0);  // wraps
  EXPECT_EQ(seq->RollOverCount(), 1u);
  for (const auto& pk : first) {
    EXPECT_EQ(pk.Header.Timestamp, 1000u);
    EXPECT_EQ(pk.Header.PayloadType, 111);
    EXPECT_EQ(pk.Header.SSRC, 0xABCDu);
    EXPECT_LE(pk.Marshal().size(), 22u);
  }
  EXPECT_FALSE(first[0].Header.Marker);
  EXPECT_TRUE(first[2].Header.Marker);
  EXPECT_EQ(first[2].Payload.size(), 5u);
  p.SkipSamples(160);
  auto next = p.Packetize(Bytes(4), 160);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].Header.Timestamp, 1320u);
  EXPECT_TRUE(p.Packetize({}, 160).empty());
}

TEST(Packetizer, RandomSequencerStartsBelowHalfRange) {
  for (int i = 0; i < 200; ++i) {
    const uint16_t first = NewRandomSequencer()->NextSequenceNumber();
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 32767);
  }
}

TEST(Payloaders, AudioFramesWhole) {
  OpusPayloader opus;
  auto frame = Bytes(1500);
  auto out = opus.Payload(100, frame);  // Opus frames are never split
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], frame);
  EXPECT_TRUE(opus.Payload(100, {}).empty());
  G722Payloader g722;
  EXPECT_EQ(g722.Payload(100, Bytes(250)).size(), 3u);
}

TEST(Payloaders, VP8Descriptor) {
  struct Case {
    const char* name;
    bool picture_id;
    int frames_before;  // frames sent first, moving the picture id on
    size_t mtu;
    size_t frame;
    std::vector<std::vector<uint8_t>> headers;  // expected descriptor of each packet
  };
  const Case cases[] = {
      {"plain, split in two", false, 0, 6, 8, {{0x10}, {0x00}}},
      {"7-bit picture id", true, 5, 10, 7, {{0x90, 0x80, 5}}},
      {"15-bit picture id", true, 200, 10, 12, {{0x90, 0x80, 0x80, 200}, {0x80, 0x80, 0x80, 200}}},
  };
  for (const auto& c : cases) {
    VP8Payloader vp8(c.picture_id);
    for (int i = 0; i < c.frames_before; ++i) (void)vp8.Payload(1000, Bytes(1));
    auto out = vp8.Payload(c.mtu, Bytes(c.frame, 0xA0));
    ASSERT_EQ(out.size(), c.headers.size()) << c.name;
    size_t body = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      const auto& h = c.headers[i];
      ASSERT_GE(out[i].size(), h.size()) << c.name;
      EXPECT_LE(out[i].size(), c.mtu) << c.name;
      EXPECT_EQ(std::vector<uint8_t>(out[i].begin(), out[i].begin() + h.size()), h) << c.name;
      body += out[i].size() - h.size();
    }
    EXPECT_EQ(body, c.frame) << c.name;
  }
}

TEST(Payloaders, VP9DescriptorMarksKeyFramesAndEdges) {
  VP9Payloader vp9(0x7FFF);
  // Profile 0 key frame: frame_marker 10, profile 00, show_existing 0, frame_type 0.
  std::vector<uint8_t> key = Bytes(10);
  key[0] = 0x80;
  auto out = vp9.Payload(7, key);  // 4 bytes of frame per packet
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0][0], 0x80 | 0x08);  // I, B
  EXPECT_EQ(out[1][0], 0x80);         // I
  EXPECT_EQ(out[2][0], 0x80 | 0x04);  // I, E
  EXPECT_EQ(out[0][1], 0xFF);         // M + picture id 0x7FFF
  EXPECT_EQ(out[0][2], 0xFF);
  std::vector<uint8_t> inter = {0x84, 1, 2};  // frame_type 1
  out = vp9.Payload(100, inter);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 0x80 | 0x40 | 0x08 | 0x04);  // I, P, B, E
  EXPECT_EQ(out[0][1], 0x80);                       // picture id wrapped to 0
  EXPECT_EQ(out[0][2], 0x00);
}

TEST(Payloaders, H264SingleStapAAndFuA) {
  H264Payloader h264;
  const std::vector<uint8_t> stream = {0, 0, 0, 1,    0x09, 0xF0,  // access unit delimiter: dropped
                                       0, 0, 0, 1,    0x67, 0x42, 0x00, 0x1F,  // SPS
                                       0, 0, 1, 0x68, 0xCE, 0x3C,  // PPS (3-byte start code)
                                       0, 0, 0, 1,    0x65, 1,    2,    3,
                                       4, 5, 6, 7,    8,    9,    10,  // IDR slice, 11 bytes
                                       0, 0, 1, 0x41, 0xAA};           // small non-IDR slice
  auto out = h264.Payload(10, stream);
  const std::vector<std::vector<uint8_t>> want = {
      // STAP-A (RFC 6184 5.7.1): NRI of the units, type 24, then 16-bit sizes.
      {0x78, 0, 4, 0x67, 0x42, 0x00, 0x1F, 0, 3, 0x68, 0xCE, 0x3C},
      // FU-A (5.8): indicator NRI|28, header S|type then E|type; 10 body bytes in 8 + 2.
      {0x7C, 0x85, 1, 2, 3, 4, 5, 6, 7, 8},
      {0x7C, 0x45, 9, 10},
      {0x41, 0xAA},
  };
  // The STAP-A is 12 bytes, more than the limit of 10: sent as two single units instead.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], (std::vector<uint8_t>{0x67, 0x42, 0x00, 0x1F}));
  EXPECT_EQ(out[1], (std::vector<uint8_t>{0x68, 0xCE, 0x3C}));
  EXPECT_EQ(out[2], want[1]);
  EXPECT_EQ(out[3], want[2]);
  EXPECT_EQ(out[4], want[3]);
  // With room for it, SPS and PPS travel together in the STAP-A.
  out = h264.Payload(1200, stream);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], want[0]);
  EXPECT_EQ(out[2], want[3]);
}

TEST(Payloaders, H265Fragments) {
  H265Payloader h265;
  // An IDR_W_RADL unit (type 19): header 0x26 0x01, then 6 body bytes.
  const std::vector<uint8_t> stream = {0, 0, 0, 1, 0x26, 0x01, 1, 2, 3, 4, 5, 6};
  auto out = h265.Payload(6, stream);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (std::vector<uint8_t>{0x62, 0x01, 0x80 | 19, 1, 2, 3}));
  EXPECT_EQ(out[1], (std::vector<uint8_t>{0x62, 0x01, 0x40 | 19, 4, 5, 6}));
}

TEST(Payloaders, AV1AggregationHeader) {
  AV1Payloader av1;
  // Temporal delimiter (dropped), sequence header (type 1, 3 bytes), frame (type 6, 10 bytes),
  // each with its size field, which the payload leaves out.
  const std::vector<uint8_t> tu = {0x12, 0x00,                    // temporal delimiter
                                   0x0A, 0x03, 0xA1, 0xA2, 0xA3,  // sequence header
                                   0x32, 0x0A, 1,    2,    3,    4, 5, 6, 7, 8, 9, 10};
  auto out = av1.Payload(12, tu);
  ASSERT_EQ(out.size(), 2u);
  // N (a new coded video sequence) and Y (the last element goes on); the sequence header whole,
  // then the first five bytes of the frame OBU, each behind its LEB128 length.
  EXPECT_EQ(out[0], (std::vector<uint8_t>{0x48, 4, 0x08, 0xA1, 0xA2, 0xA3, 5, 0x30, 1, 2, 3, 4}));
  // Z (the first element continues the last one) and the rest of the frame.
  EXPECT_EQ(out[1], (std::vector<uint8_t>{0x80, 6, 5, 6, 7, 8, 9, 10}));
  // A broken size field gives nothing rather than a misread.
  EXPECT_TRUE(av1.Payload(1200, std::vector<uint8_t>{0x32, 0x7F, 1}).empty());
}

}  // namespace
}  // namespace vantrel::rtp
