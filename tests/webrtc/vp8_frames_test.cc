// The VP8 frame reassembly that the browser tests rely on, on hand-made descriptors and on
// frames cut into packets by our own payloader: extension bytes, truncation, frames that come
// whole however their packets are ordered, repeated or padded, and a loss that stays open until
// the repair arrives.
#include "tests/webrtc/vp8_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "rtc/rtp/packetizer.h"

namespace vantrel::webrtc::testutil {
namespace {

TEST(VP8DescriptorTest, ExtensionBytes) {
  struct Case {
    std::vector<uint8_t> in;
    bool start;
    uint8_t partition;
    std::optional<uint16_t> pictureID;
    std::optional<uint8_t> tl0, tid, keyIdx;
    bool sync;
    size_t size;
  };
  const Case cases[] = {
      {{0x10, 0xAA}, true, 0, {}, {}, {}, {}, false, 1},
      {{0x03, 0xAA}, false, 3, {}, {}, {}, {}, false, 1},
      // I with a 7-bit picture id.
      {{0x90, 0x80, 0x17, 0xAA}, true, 0, 0x17, {}, {}, {}, false, 3},
      // I with a 15-bit picture id.
      {{0x90, 0x80, 0x81, 0x23, 0xAA}, true, 0, 0x0123, {}, {}, {}, false, 4},
      // I, L, T and K together, N set, partition 3.
      {{0xA3, 0xF0, 0x80, 0x05, 0x42, 0xA7, 0xAA}, false, 3, 5, 0x42, 2, 7, true, 6},
      // K alone still takes the T/K byte.
      {{0x90, 0x10, 0x09, 0xAA}, true, 0, {}, {}, {}, 9, false, 3},
      // An extension byte with no bit set.
      {{0x90, 0x00, 0xAA}, true, 0, {}, {}, {}, {}, false, 2},
  };
  for (const Case& c : cases) {
    auto d = ParseVP8Descriptor(c.in);
    ASSERT_TRUE(d) << ::testing::PrintToString(c.in);
    EXPECT_EQ(d->start, c.start);
    EXPECT_EQ(d->partition, c.partition);
    EXPECT_EQ(d->pictureID, c.pictureID);
    EXPECT_EQ(d->tl0PicIdx, c.tl0);
    EXPECT_EQ(d->temporalLayer, c.tid);
    EXPECT_EQ(d->keyIdx, c.keyIdx);
    EXPECT_EQ(d->layerSync, c.sync);
    EXPECT_EQ(d->size, c.size) << ::testing::PrintToString(c.in);
  }
  const std::vector<std::vector<uint8_t>> truncated = {
      {},                        // nothing
      {0x10},                    // no payload after the descriptor
      {0x80},                    // X without its byte
      {0x90, 0x80},              // I without the picture id
      {0x90, 0x80, 0x81},        // M without the second byte
      {0x90, 0x40},              // L without TL0PICIDX
      {0x90, 0x20},              // T without its byte
      {0x90, 0xF0, 0x81, 0x01},  // I, L, T, K, ends after the picture id
  };
  for (const auto& in : truncated) {
    EXPECT_FALSE(ParseVP8Descriptor(in)) << ::testing::PrintToString(in);
  }
}

// A frame with a VP8 frame header: a key frame has the start code and its dimensions.
std::vector<uint8_t> Frame(bool key, size_t size, uint8_t fill) {
  std::vector<uint8_t> f(size, fill);
  const uint32_t firstPartition = 100;
  const uint32_t tag = (key ? 0 : 1) | 1 << 4 | firstPartition << 5;
  f[0] = tag & 0xFF;
  f[1] = (tag >> 8) & 0xFF;
  f[2] = (tag >> 16) & 0xFF;
  if (key) {
    const uint8_t header[] = {0x9d, 0x01, 0x2a, 640 & 0xFF, 640 >> 8, 480 & 0xFF, 480 >> 8};
    std::copy(std::begin(header), std::end(header), f.begin() + 3);
  }
  return f;
}

struct Stream {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<rtp::Packet> packets;
};

// Three frames, a key frame first, cut at 400 bytes with picture ids and sequence numbers that
// wrap; a padding-only packet sits between the second and the third.
Stream MakeStream() {
  Stream s;
  s.frames = {Frame(true, 2500, 0x11), Frame(false, 700, 0x22), Frame(false, 120, 0x33)};
  rtp::Packetizer packetizer(400, 96, 0x1234, std::make_shared<rtp::VP8Payloader>(true),
                             rtp::NewFixedSequencer(65530), 90000);
  for (size_t i = 0; i < s.frames.size(); ++i) {
    for (rtp::Packet& p : packetizer.Packetize(s.frames[i], 3000)) s.packets.push_back(p);
    if (i == 1) {
      rtp::Packet pad = s.packets.back();
      pad.Header.Marker = false;
      pad.Payload.clear();
      pad.PaddingSize = 200;
      pad.Header.SequenceNumber = static_cast<uint16_t>(pad.Header.SequenceNumber + 1);
      s.packets.push_back(pad);
    }
  }
  // The padding took a sequence number: the third frame's packets come after it.
  for (size_t i = s.packets.size() - 1; s.packets[i].Payload.size(); --i) {
    s.packets[i].Header.SequenceNumber =
        static_cast<uint16_t>(s.packets[i].Header.SequenceNumber + 1);
  }
  return s;
}

void ExpectFrames(const Stream& s, std::vector<VP8Frame> got) {
  std::sort(got.begin(), got.end(),
            [](const VP8Frame& a, const VP8Frame& b) { return a.firstSeq < b.firstSeq; });
  ASSERT_EQ(got.size(), s.frames.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data, s.frames[i]) << i;
    EXPECT_EQ(got[i].key, i == 0);
    EXPECT_EQ(got[i].firstPartitionSize, 100u);
    ASSERT_TRUE(got[i].pictureID);
    if (i > 0) {
      EXPECT_EQ(*got[i].pictureID, *got[i - 1].pictureID + 1);
      EXPECT_EQ(got[i].timestamp - got[i - 1].timestamp, 3000u);
    }
  }
  EXPECT_EQ(got[0].width, 640);
  EXPECT_EQ(got[0].height, 480);
  EXPECT_EQ(got[0].packets, 7u);  // 2500 bytes in 400-byte packets less their descriptors
}

TEST(VP8AssemblerTest, FramesComeWholeInAnyOrder) {
  const Stream s = MakeStream();
  ASSERT_EQ(s.packets.front().Header.SequenceNumber, 65531) << "the sequence numbers wrap";

  VP8Assembler inOrder;
  std::vector<VP8Frame> got;
  for (const rtp::Packet& p : s.packets) {
    auto fs = inOrder.Push(p);
    if (p.Header.Marker) {
      EXPECT_EQ(fs.size(), 1u) << "a frame is handed out with its last packet";
    } else {
      EXPECT_TRUE(fs.empty());
    }
    got.insert(got.end(), fs.begin(), fs.end());
  }
  ExpectFrames(s, got);
  EXPECT_EQ(inOrder.Missing(), 0u);

  // Shuffled, and every packet sent twice.
  std::vector<rtp::Packet> twice = s.packets;
  twice.insert(twice.end(), s.packets.begin(), s.packets.end());
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(twice.begin(), twice.end(), rng);
    VP8Assembler shuffled;
    got.clear();
    for (const rtp::Packet& p : twice) {
      auto fs = shuffled.Push(p);
      got.insert(got.end(), fs.begin(), fs.end());
    }
    ExpectFrames(s, got);
    EXPECT_EQ(shuffled.Duplicates(), s.packets.size());
    EXPECT_EQ(shuffled.Missing(), 0u);
    EXPECT_EQ(shuffled.Malformed(), 0u);
  }
}

TEST(VP8AssemblerTest, ALossHoldsItsFrameUntilRepaired) {
  const Stream s = MakeStream();
  const size_t lost = 3;  // inside the key frame
  VP8Assembler a;
  std::vector<VP8Frame> got;
  for (size_t i = 0; i < s.packets.size(); ++i) {
    if (i == lost) continue;
    auto fs = a.Push(s.packets[i]);
    got.insert(got.end(), fs.begin(), fs.end());
  }
  ASSERT_EQ(got.size(), 2u) << "the later frames do not wait for the broken one";
  EXPECT_FALSE(got[0].key);
  EXPECT_EQ(a.Missing(), 1u);
  auto repaired = a.Push(s.packets[lost]);
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_TRUE(repaired[0].key);
  EXPECT_EQ(repaired[0].data, s.frames[0]);
  EXPECT_EQ(a.Missing(), 0u);

  // A packet with a broken descriptor is counted and otherwise ignored.
  rtp::Packet bad = s.packets.back();
  bad.Header.SequenceNumber = static_cast<uint16_t>(bad.Header.SequenceNumber + 1);
  bad.Payload = {0x80};
  EXPECT_TRUE(a.Push(bad).empty());
  EXPECT_EQ(a.Malformed(), 1u);
}

}  // namespace
}  // namespace vantrel::webrtc::testutil
