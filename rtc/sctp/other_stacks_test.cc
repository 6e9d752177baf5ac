// The association beside other SCTP stacks: INITs recorded from another implementation's client,
// and chunk types this end does not know, handled as their top bits ask (RFC 9260 3.2).
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/text.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/crc32c.h"
#include "rtc/sctp/test_ends.h"

namespace vantrel::sctp {
namespace {

using V = std::vector<uint8_t>;

V Hex(std::string_view text) {
  auto s = base::text::HexDecode(text);
  EXPECT_TRUE(s);
  return V(s->begin(), s->end());
}

// Two INITs recorded from another stack's client over UDP, as the first datagram it sent (SCTP
// ports 58111 and 63639 to 5000). The first lists Adaptation Layer Indication, ECN, Forward TSN,
// Supported Extensions, Random, HMAC algorithms, Chunk List and Supported Address Types; the
// second, from a client bound to every address, adds two IPv4 Address parameters.
const char* kRecordedInits[] = {
    "e2ff138800000000e16f929d0100006a646959c000020000000a0800849dc6a5c00600080000000080000004c0"
    "00000480080009c00fc18082000000800200247f88ebfc2a85f49adcf7259fe36877a19e0e77da11bd70406af7"
    "fc1933f5314b80040006000100008003000680c10000000c000600050000",
    "f89713880000000030516cbd0100007c3281e0fd00020000000a0800a212916fc00600080000000080000004c0"
    "00000480080009c00fc1808200000080020024d156a942059b8e6c46540048389e1b105c65219897090313851b"
    "fef94cd0c05f80040006000100008003000680c10000000c00060005000000050008c0000202000500087f0000"
    "01",
};

TEST(OtherStacks, RecordedInitsAreAnsweredAndTheHandshakeCompletes) {
  for (const char* hex : kRecordedInits) {
    SCOPED_TRACE(hex);
    End b("b");
    V init = Hex(hex);
    Packet theirs;
    ASSERT_FALSE(theirs.Unmarshal(true, Bytes::Copy(init)));
    auto* their_init = dynamic_cast<ChunkInit*>(theirs.chunks.at(0).get());
    ASSERT_NE(their_init, nullptr);
    // Only Adaptation Layer Indication stays unknown, and its type says skip.
    ASSERT_EQ(their_init->unrecognizedParams.size(), 1u);
    EXPECT_EQ(their_init->unrecognizedParams[0].typ, adaptLayerInd);

    ASSERT_FALSE(b.core->handleInbound(Bytes::Copy(init), b.clock.Now()));
    auto out = b.Out(b.clock.Now());
    ASSERT_EQ(Types(out), std::vector<ChunkType>{ctInitAck});
    EXPECT_EQ(out[0].verificationTag, their_init->initiateTag);
    EXPECT_EQ(out[0].sourcePort, theirs.destinationPort);
    EXPECT_EQ(out[0].destinationPort, theirs.sourcePort);
    auto* ack = dynamic_cast<ChunkInitAck*>(out[0].chunks[0].get());
    std::shared_ptr<ParamStateCookie> cookie;
    for (const auto& p : ack->params) {
      if (auto c = std::dynamic_pointer_cast<ParamStateCookie>(p)) cookie = c;
    }
    ASSERT_TRUE(cookie);

    // Their COOKIE ECHO, as their stack would send it, establishes the association.
    auto echo = std::make_shared<ChunkCookieEcho>();
    echo->cookie = cookie->cookie;
    Packet p;
    p.sourcePort = theirs.sourcePort;
    p.destinationPort = theirs.destinationPort;
    p.verificationTag = ack->initiateTag;
    p.chunks = {echo};
    ASSERT_FALSE(b.core->handleInbound(Bytes::Own(*p.Marshal(true)), b.clock.Now()));
    EXPECT_EQ(b.core->state(), established);
    EXPECT_EQ(Types(b.Out(b.clock.Now())), std::vector<ChunkType>{ctCookieAck});
  }
}

// A chunk header and value as they go on the wire, padded.
V RawChunk(ChunkType t, V value) {
  V c = {t, 0x5A};
  Put16(c, static_cast<uint16_t>(4 + value.size()));
  Append(c, value);
  PadTo4(c);
  return c;
}

TEST(OtherStacks, UnknownChunksAreHandledByTheirTopBits) {
  struct Case {
    const char* name;
    std::vector<V> unknown;  // put in front of a DATA chunk
    bool delivered;          // the DATA chunk is taken
    std::vector<V> reported; // the chunks an ERROR carries back
  } cases[] = {
      {"PAD (skip)", {RawChunk(0x84, V(20, 0))}, true, {}},
      {"skip", {RawChunk(0xB0, {1, 2, 3})}, true, {}},
      {"skip and report", {RawChunk(0xC5, {7})}, true, {RawChunk(0xC5, {7})}},
      {"two reports, one ERROR",
       {RawChunk(0xC5, {7}), RawChunk(0x84, {}), RawChunk(0xFE, {1, 2, 3, 4, 5})},
       true,
       {RawChunk(0xC5, {7}), RawChunk(0xFE, {1, 2, 3, 4, 5})}},
      {"stop and report", {RawChunk(0x45, {1})}, false, {}},
      {"stop", {RawChunk(0x0D, {})}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::VirtualClock clock;
    End a("a"), b("b");
    Establish(a, b, clock.Now());
    auto s = a.Open(1);
    uint8_t msg[100] = {};
    ASSERT_TRUE(s->Write(msg));
    auto sent = a.core->gatherOutbound(clock.Now());
    ASSERT_EQ(sent.packets.size(), 1u);
    // Rebuild the DATA packet with the unknown chunks in front of the DATA chunk.
    V& raw = sent.packets[0];
    V pkt(raw.begin(), raw.begin() + 12);
    for (const V& u : c.unknown) Append(pkt, u);
    pkt.insert(pkt.end(), raw.begin() + 12, raw.end());
    pkt[8] = pkt[9] = pkt[10] = pkt[11] = 0;
    uint32_t sum = GeneratePacketChecksum(pkt);
    for (int i = 0; i < 4; i++) pkt[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
    Packet check;
    bool decodes = !check.Unmarshal(true, Bytes::Copy(pkt));
    EXPECT_EQ(decodes, c.delivered);

    uint32_t cum = b.core->payloadQueue().getcumulativeTSN();
    ASSERT_FALSE(b.core->handleInbound(Bytes::Copy(pkt), clock.Now()));
    EXPECT_EQ(b.core->payloadQueue().getcumulativeTSN(), c.delivered ? cum + 1 : cum);

    // The reports go out at once; the acknowledgement follows the usual delayed-ack rule.
    std::vector<V> reported;
    for (const auto& p : b.Out(clock.Now())) {
      for (const auto& ch : p.chunks) {
        ASSERT_EQ(ch->typ, ctError);
        for (const auto& cause : static_cast<ChunkError&>(*ch).errorCauses) {
          auto* u = dynamic_cast<ErrorCauseUnrecognizedChunkType*>(cause.get());
          ASSERT_NE(u, nullptr);
          reported.emplace_back(u->unrecognizedChunk.span().begin(),
                                u->unrecognizedChunk.span().end());
        }
      }
    }
    EXPECT_EQ(reported, c.reported);
    clock.Advance(std::chrono::milliseconds(200));
    b.core->handleTimers(clock.Now());
    auto later = b.Out(clock.Now());
    EXPECT_EQ(Types(later), c.delivered ? std::vector<ChunkType>{ctSack} : std::vector<ChunkType>{});
    if (c.delivered && !later.empty()) {
      EXPECT_EQ(static_cast<ChunkSelectiveAck&>(*later[0].chunks[0]).cumulativeTSNAck, cum + 1);
    }
  }
}

}  // namespace
}  // namespace vantrel::sctp
