// Wire codecs: CRC-32C, packets, chunks, parameters and error causes, against hand-made bytes.
#include <gtest/gtest.h>

#include <random>

#include "base/format.h"
#include "rtc/sctp/crc32c.h"
#include "rtc/sctp/packet.h"
#include "rtc/sctp/serial.h"

namespace vantrel::sctp {
namespace {

using base::Is;
using V = std::vector<uint8_t>;

// A packet with ports 5000/5000, tag 7, the given chunk bytes and a correct checksum.
V MakePacket(const V& chunks, bool checksum = true) {
  V p = {0x13, 0x88, 0x13, 0x88, 0, 0, 0, 7, 0, 0, 0, 0};
  p.insert(p.end(), chunks.begin(), chunks.end());
  if (checksum) {
    uint32_t sum = GeneratePacketChecksum(p);
    p[8] = sum & 0xFF;
    p[9] = (sum >> 8) & 0xFF;
    p[10] = (sum >> 16) & 0xFF;
    p[11] = sum >> 24;
  }
  return p;
}

base::Error Decode(const V& raw, Packet* out = nullptr, bool do_checksum = true) {
  Packet p;
  base::Error err = p.Unmarshal(do_checksum, Bytes::Copy(raw));
  if (out) *out = std::move(p);
  return err;
}

template <typename C>
base::Error DecodeChunk(const V& raw, C* c) {
  return c->Unmarshal(Bytes::Copy(raw));
}

TEST(Crc32c, CheckValueAndHardwareAgreesWithTable) {
  const std::string digits = "123456789";
  std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(digits.data()), digits.size());
  EXPECT_EQ(~Crc32cUpdate(0xFFFFFFFF, p), 0xE3069283u);
  EXPECT_EQ(~Crc32cUpdateTable(0xFFFFFFFF, p), 0xE3069283u);
  std::mt19937 rng(3);
  // Lengths around word and lane edges, and past the longest lanes (3 x 2048 bytes), where a
  // buffer is read as more than one block.
  for (size_t n : {0,   1,   7,    8,    9,    15,   16,   17,   63,   383,   384,  385,
                   767, 768, 1200, 1500, 4100, 6143, 6144, 6145, 6151, 12289, 20000}) {
    V buf(n);
    for (auto& b : buf) b = rng() & 0xFF;
    EXPECT_EQ(Crc32cUpdate(0x12345678, buf), Crc32cUpdateTable(0x12345678, buf)) << n;
  }
  // Every length a packet can have here, so every lane length and tail, from several registers
  // and every start address modulo 8.
  V buf(2048 + 8);
  for (auto& b : buf) b = rng() & 0xFF;
  for (uint32_t start : {0x00000000u, 0xFFFFFFFFu, 0x12345678u, 0x80000001u}) {
    for (size_t offset = 0; offset < 8; offset++) {
      for (size_t n = 0; n <= 2048; n++) {
        std::span<const uint8_t> part(buf.data() + offset, n);
        uint32_t want = Crc32cUpdateTable(start, part);
        ASSERT_EQ(Crc32cUpdate(start, part), want)
            << std::hex << "start " << start << std::dec << " offset " << offset << " length " << n;
      }
    }
  }
}

TEST(Packet, ChecksumIsStoredLeastSignificantByteFirstAndIgnoresItsField) {
  Packet p;
  p.sourcePort = 1;
  p.destinationPort = 2;
  p.verificationTag = 3;
  auto raw = p.Marshal(true);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 12u);
  uint32_t sum = GeneratePacketChecksum(*raw);
  EXPECT_EQ((*raw)[8], sum & 0xFF);
  EXPECT_EQ((*raw)[11], sum >> 24);
  // A 12-byte datagram with a correct checksum is a packet with no chunks.
  Packet back;
  EXPECT_FALSE(Decode(*raw, &back));
  EXPECT_EQ(back.chunks.size(), 0u);
  EXPECT_EQ(back.verificationTag, 3u);
}

TEST(Packet, DecodingFailures) {
  // DATA chunk with a 13-byte value (Length 17) needs 3 padding bytes.
  V data17 = {0, 3, 0, 17, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA};
  struct Case {
    const char* name;
    V raw;
    base::Error want;
    std::string text;
  } cases[] = {
      {"11 bytes", V(11), ErrPacketRawTooSmall,
       "raw is smaller than the minimum length for a SCTP packet: raw only 11 bytes, 12 is the "
       "minimum length"},
      {"missing last padding", MakePacket(data17), ErrParseSCTPChunkNotEnoughData,
       "unable to parse SCTP chunk, not enough data for complete header: parsed past end of "
       "buffer by 3 bytes (offset 32, length 29)"},
      {"stray bytes", MakePacket({11, 0, 0, 4, 0, 0}), ErrParseSCTPChunkNotEnoughData,
       "unable to parse SCTP chunk, not enough data for complete header: offset 16 remaining 2"},
      {"type 13", MakePacket({11, 0, 0, 4, 13, 0, 0, 4}), ErrUnmarshalUnknownChunkType,
       "failed to unmarshal, contains unknown chunk type: CWR"},
  };
  for (const auto& c : cases) {
    base::Error err = Decode(c.raw);
    EXPECT_TRUE(Is(err, c.want)) << c.name << ": " << err.Message();
    EXPECT_EQ(err.Message(), c.text) << c.name;
  }
}

TEST(Packet, ZeroChecksumRules) {
  V data = {0, 3, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  V init = {1, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0x10, 0, 0, 1, 0, 1, 0, 0, 0, 1};
  V bad = MakePacket(data);
  bad[8] ^= 1;
  // Accepting zero checksums: DATA with 0 passes, INIT with 0 never does, a wrong non-zero
  // checksum never does.
  EXPECT_FALSE(Decode(MakePacket(data, false), nullptr, false));
  EXPECT_TRUE(Is(Decode(MakePacket(init, false), nullptr, false), ErrChecksumMismatch));
  EXPECT_TRUE(Is(Decode(bad, nullptr, false), ErrChecksumMismatch));
  // Not accepting them: checksum 0 fails.
  EXPECT_TRUE(Is(Decode(MakePacket(data, false), nullptr, true), ErrChecksumMismatch));
  EXPECT_FALSE(Decode(MakePacket(init), nullptr, false));
}

TEST(Packet, TextForm) {
  Packet p;
  p.sourcePort = 5000;
  p.destinationPort = 5001;
  p.verificationTag = 9;
  p.chunks.push_back(std::make_shared<ChunkCookieAck>());
  EXPECT_EQ(p.String(),
            "Packet:\n\tsourcePort: 5000\n\tdestinationPort: 5001\n\tverificationTag: 9\n\t"
            "Chunk 0:\n COOKIE-ACK");
}

// Every record survives a trip through a packet and back byte for byte.
TEST(Chunk, RoundTripEveryType) {
  std::vector<std::shared_ptr<Chunk>> chunks;
  auto data = std::make_shared<ChunkPayloadData>();
  data->tsn = 77;
  data->streamIdentifier = 3;
  data->streamSequenceNumber = 4;
  data->payloadType = PayloadTypeWebRTCBinary;
  data->beginningFragment = data->endingFragment = true;
  data->userData = Bytes::Copy(std::string_view("hello"));
  chunks.push_back(data);
  auto idata = std::make_shared<ChunkPayloadData>();
  idata->iData = true;
  idata->tsn = 78;
  idata->messageIdentifier = 0x10005;
  idata->fragmentSequenceNumber = 2;
  idata->userData = Bytes::Copy(std::string_view("xy"));
  chunks.push_back(idata);
  auto init = std::make_shared<ChunkInit>();
  init->initiateTag = 1;
  init->advertisedReceiverWindowCredit = 1500;
  init->numInboundStreams = init->numOutboundStreams = 65535;
  init->initialTSN = 9;
  init->params.push_back(std::make_shared<ParamSupportedExtensions>(V{130, 192, 64, 194}));
  init->params.push_back(std::make_shared<ParamZeroChecksumAcceptable>(1));
  chunks.push_back(init);
  auto sack = std::make_shared<ChunkSelectiveAck>();
  sack->cumulativeTSNAck = 5;
  sack->advertisedReceiverWindowCredit = 1000;
  sack->gapAckBlocks = {{2, 3}, {5, 5}};
  sack->duplicateTSN = {4, 4};
  chunks.push_back(sack);
  auto fwd = std::make_shared<ChunkForwardTSN>();
  fwd->newCumulativeTSN = 10;
  fwd->streams = {{1, 2}, {3, 4}};
  chunks.push_back(fwd);
  auto ifwd = std::make_shared<ChunkIForwardTSN>();
  ifwd->newCumulativeTSN = 11;
  ifwd->streams = {{1, true, 5}, {2, false, 6}};
  chunks.push_back(ifwd);
  auto reconfig = std::make_shared<ChunkReconfig>();
  auto req = std::make_shared<ParamOutgoingResetRequest>();
  req->reconfigRequestSequenceNumber = 1;
  req->senderLastTSN = 2;
  req->streamIdentifiers = {1, 2, 3};
  reconfig->paramA = req;
  auto resp = std::make_shared<ParamReconfigResponse>();
  resp->result = ReconfigResult::SuccessPerformed;
  reconfig->paramB = resp;
  chunks.push_back(reconfig);
  auto abort = std::make_shared<ChunkAbort>();
  auto uia = std::make_shared<ErrorCauseUserInitiatedAbort>();
  uia->upperLayerAbortReason = Bytes::Copy(std::string_view("bye"));
  abort->errorCauses.push_back(uia);
  auto pv = std::make_shared<ErrorCauseProtocolViolation>();
  pv->additionalInformation = Bytes::Copy(std::string_view("bad"));
  abort->errorCauses.push_back(pv);
  chunks.push_back(abort);
  auto echo = std::make_shared<ChunkCookieEcho>();
  echo->cookie = Bytes::Copy(std::string_view("cookie!"));
  chunks.push_back(echo);
  auto shutdown = std::make_shared<ChunkShutdown>();
  shutdown->cumulativeTSNAck = 12;
  chunks.push_back(shutdown);
  chunks.push_back(std::make_shared<ChunkShutdownAck>());
  chunks.push_back(std::make_shared<ChunkShutdownComplete>());
  chunks.push_back(std::make_shared<ChunkCookieAck>());
  auto hb = std::make_shared<ChunkHeartbeat>();
  hb->params.push_back(std::make_shared<ParamHeartbeatInfo>(Bytes::Copy(std::string_view("abc"))));
  chunks.push_back(hb);
  auto hback = std::make_shared<ChunkHeartbeatAck>();
  hback->params.push_back(std::make_shared<ParamHeartbeatInfo>(Bytes::Copy(std::string_view("a"))));
  chunks.push_back(hback);

  for (const auto& c : chunks) {
    Packet p;
    p.sourcePort = p.destinationPort = 5000;
    p.chunks = {c, std::make_shared<ChunkCookieAck>()};
    auto raw = p.Marshal(true);
    ASSERT_TRUE(raw) << c->String();
    ASSERT_EQ(raw->size() % 4, 0u);
    Packet back;
    ASSERT_FALSE(Decode(*raw, &back)) << Decode(*raw).Message();
    ASSERT_EQ(back.chunks.size(), 2u);
    EXPECT_EQ(back.chunks[0]->typ, c->typ);
    auto again = back.chunks[0]->Marshal();
    auto first = c->Marshal();
    ASSERT_TRUE(again && first);
    EXPECT_EQ(*again, *first) << c->String();
  }
}

// A SACK is written in place at the end of whatever the buffer holds: its bytes against a
// hand-made packet, behind a chunk of odd length (padded), with neither list and with both.
TEST(Chunk, SelectiveAckBytes) {
  Packet p;
  p.sourcePort = 5000;
  p.destinationPort = 5000;
  p.verificationTag = 7;
  auto data = std::make_shared<ChunkPayloadData>();
  data->beginningFragment = data->endingFragment = true;
  data->tsn = 1;
  data->streamIdentifier = 2;
  data->streamSequenceNumber = 3;
  data->payloadType = PayloadTypeWebRTCString;
  data->userData = Bytes::Copy(std::string_view("x"));
  auto plain = std::make_shared<ChunkSelectiveAck>();
  plain->cumulativeTSNAck = 0x01020304;
  plain->advertisedReceiverWindowCredit = 0x00400000;
  auto full = std::make_shared<ChunkSelectiveAck>();
  full->cumulativeTSNAck = 0xFFFFFFFE;
  full->advertisedReceiverWindowCredit = 1500;
  full->gapAckBlocks = {{2, 3}, {0x0102, 0xFFFF}};
  full->duplicateTSN = {0xA0B0C0D0};
  p.chunks = {data, plain, full};
  auto raw = p.Marshal(true);
  ASSERT_TRUE(raw);
  const V want = MakePacket({
      0, 3, 0, 17, 0, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0, 51, 'x', 0, 0, 0,  // DATA, padded
      3, 0, 0, 16, 1, 2, 3, 4, 0, 0x40, 0, 0, 0, 0, 0, 0,       // SACK, no gaps, no duplicates
      3, 0, 0, 28, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0x05, 0xDC,    // SACK: cumulative TSN, window,
      0, 2, 0, 1, 0, 2, 0, 3, 0x01, 0x02, 0xFF, 0xFF,           // two gaps and one duplicate
      0xA0, 0xB0, 0xC0, 0xD0});
  EXPECT_EQ(*raw, want);
  // Appended to a word already held, the packet starts where it ends.
  V out = {9, 9, 9, 9};
  ASSERT_FALSE(p.MarshalTo(true, out));
  EXPECT_EQ(V(out.begin() + 4, out.end()), want);
  EXPECT_EQ(V(out.begin(), out.begin() + 4), (V{9, 9, 9, 9}));
}

TEST(Chunk, HeaderLengthAndPadding) {
  ChunkCookieAck c;
  // Length 3 asks for 65535 bytes of value.
  base::Error err = DecodeChunk(V{11, 0, 0, 3}, &c);
  EXPECT_EQ(err.Message(),
            "not enough data left in SCTP packet to satisfy requested length: remain 0 req 65535 ");
  EXPECT_FALSE(DecodeChunk(V{11, 0, 0, 4, 0, 0, 0}, &c));
  err = DecodeChunk(V{11, 0, 0, 4, 0, 5, 0}, &c);
  EXPECT_EQ(err.Message(), "chunk padding is non-zero at offset: 5 ");
  err = DecodeChunk(V{11, 0, 0, 4, 1, 0, 2}, &c);
  EXPECT_EQ(err.Message(), "chunk padding is non-zero at offset: 6 ");
  // Four or more following bytes belong to another chunk and are not looked at.
  EXPECT_FALSE(DecodeChunk(V{11, 0, 0, 4, 9, 9, 9, 9}, &c));
  EXPECT_EQ(DecodeChunk(V{11, 0, 0}, &c).Message(),
            "raw is too small for a SCTP chunk: raw only 3 bytes, 4 is the minimum length");
  EXPECT_EQ(DecodeChunk(V{7, 0, 0, 4}, &c).Message(),
            "ChunkType is not of type COOKIEACK: actually is SHUTDOWN");
}

TEST(Chunk, PayloadData) {
  ChunkPayloadData d;
  V v11 = {0, 3, 0, 15, 0, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0};
  EXPECT_TRUE(Is(DecodeChunk(v11, &d), ErrChunkPayloadSmall));
  V v12 = {0, 3, 0, 16, 0, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0, 51};
  ASSERT_FALSE(DecodeChunk(v12, &d));
  EXPECT_TRUE(d.userData.empty());
  EXPECT_TRUE(d.beginningFragment && d.endingFragment && !d.unordered);
  EXPECT_EQ(d.payloadType, PayloadTypeWebRTCString);

  // I-DATA with B: the word after the MID is the PPI; without B it is the FSN.
  V ib = {64, 0x02, 0, 21, 0, 0, 0, 9, 0, 1, 0, 0, 0, 1, 0, 7, 0, 0, 0, 53, 'z'};
  ASSERT_FALSE(DecodeChunk(ib, &d));
  EXPECT_TRUE(d.iData);
  EXPECT_EQ(d.payloadType, 53u);
  EXPECT_EQ(d.fragmentSequenceNumber, 0u);
  EXPECT_EQ(d.streamSequenceNumber, 7);
  ib[1] = 0;
  ASSERT_FALSE(DecodeChunk(ib, &d));
  EXPECT_EQ(d.payloadType, 0u);
  EXPECT_EQ(d.fragmentSequenceNumber, 53u);
  EXPECT_EQ(d.String(), "I-DATA\ntsn=9 mid=65543 fsn=53");

  // Type 64 with iData false still encodes as I-DATA.
  ChunkPayloadData e;
  e.typ = ctIData;
  auto raw = e.Marshal();
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)[0], ctIData);
  EXPECT_EQ(raw->size(), 20u);
  EXPECT_EQ(DecodeChunk(V{3, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &d).Message(),
            "unhandled chunk type: unsupported payload data chunk type 3");
}

V InitBytes(uint8_t type, uint8_t flags, const V& params, uint32_t arwnd = 1500) {
  V v = {type, flags, 0, 0, 0, 0, 0, 1,
         static_cast<uint8_t>(arwnd >> 24), static_cast<uint8_t>(arwnd >> 16),
         static_cast<uint8_t>(arwnd >> 8), static_cast<uint8_t>(arwnd), 0, 1, 0, 1, 0, 0, 0, 5};
  v.insert(v.end(), params.begin(), params.end());
  v[3] = static_cast<uint8_t>(v.size());
  return v;
}

TEST(Chunk, InitDecodingAndChecks) {
  ChunkInit init;
  V short_init = {1, 0, 0, 19, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0};
  EXPECT_EQ(DecodeChunk(short_init, &init).Message(),
            "chunk Value isn't long enough for mandatory parameters exp: 16 actual: 15");
  EXPECT_EQ(DecodeChunk(InitBytes(1, 1, {}), &init).Message(),
            "ChunkType of type INIT flags must be all 0");

  // A 4-byte Forward-TSN-Supported last parameter decodes; stray bytes after it are ignored.
  ASSERT_FALSE(DecodeChunk(InitBytes(1, 0, {0xC0, 0, 0, 4, 1, 2}), &init));
  ASSERT_EQ(init.params.size(), 1u);
  EXPECT_EQ(init.params[0]->typ, forwardTSNSupp);

  struct Case {
    V param;
    uint32_t arwnd;
    base::Error want;  // from Check; empty for none
  } cases[] = {
      {{0x00, 0x2A, 0, 4}, 1500, ErrInitUnknownParam},  // stop
      {{0x40, 0x2A, 0, 4}, 1500, ErrInitUnknownParam},  // stop and report
      {{0x80, 0x2A, 0, 4}, 1500, {}},                   // skip
      {{0xC0, 0x2A, 0, 4}, 1500, {}},                   // skip and report
      // Standard parameters that mean nothing over one datagram path pass; a malformed one is
      // as unknown as an undefined type; a host name is refused, as RFC 9260 has it.
      {{0, 5, 0, 8, 10, 0, 0, 1}, 1500, {}},
      {{0, 12, 0, 6, 0, 5}, 1500, {}},
      {{0, 9, 0, 8, 0, 0, 0, 1}, 1500, {}},
      {{0, 5, 0, 6, 10, 0}, 1500, ErrInitUnknownParam},
      {{0, 11, 0, 7, 'h', 'o', 0}, 1500, ErrInitHostNameAddress},
      {{}, 1499, ErrInitAdvertisedReceiver1500},
      {{}, 1500, {}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(DecodeChunk(InitBytes(1, 0, c.param, c.arwnd), &init));
    CheckResult r = init.Check();
    EXPECT_EQ(r.err, c.want) << r.err.Message();
    EXPECT_EQ(r.abort, static_cast<bool>(c.want));
    // INIT ACK ignores unknown parameters.
    ChunkInitAck ack;
    ASSERT_FALSE(DecodeChunk(InitBytes(2, 0, c.param, c.arwnd), &ack));
    EXPECT_EQ(static_cast<bool>(ack.Check().err), c.arwnd < 1500);
  }
}

TEST(Chunk, ValueChecksOfTheOtherTypes) {
  ChunkSelectiveAck sack;
  EXPECT_TRUE(Is(DecodeChunk(V{3, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0}, &sack),
                 ErrSackSizeNotMatchPredicted));
  EXPECT_EQ(DecodeChunk(V{3, 0, 0, 8, 0, 0, 0, 1}, &sack).Message(),
            "SACK Chunk size is not large enough to contain header: 4 remaining, needs 12 bytes");
  ChunkShutdown sd;
  EXPECT_TRUE(Is(DecodeChunk(V{7, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 1}, &sd), ErrInvalidChunkSize));
  ChunkForwardTSN fwd;
  base::Error err = DecodeChunk(V{192, 0, 0, 10, 0, 0, 0, 1, 0, 1, 0, 0}, &fwd);
  EXPECT_TRUE(Is(err, ErrMarshalStreamFailed));
  EXPECT_EQ(err.Message(), "failed to marshal stream: chunk too short");
  ChunkIForwardTSN ifwd;
  err = DecodeChunk(V{194, 0, 0, 15, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}, &ifwd);
  EXPECT_TRUE(Is(err, ErrMarshalStreamFailed));
  EXPECT_TRUE(Is(err, errIForwardTSNChunkInvalidLength));
  ChunkReconfig rc;
  V reconfig = {130, 0, 0, 21, 0, 13, 0, 16, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 0, 0, 0};
  err = DecodeChunk(reconfig, &rc);
  EXPECT_TRUE(Is(err, ErrChunkParseParamTypeFailed));
  EXPECT_EQ(err.Message(), "failed to parse param type: packet too short");
  ChunkError ec;
  err = DecodeChunk(V{9, 0, 0, 8, 0, 13, 0, 3}, &ec);
  EXPECT_TRUE(Is(err, ErrBuildErrorChunkFailed));
  EXPECT_EQ(err.Message(),
            "failed build Error Chunk: unable to unmarshal Protocol Violation error: invalid SCTP "
            "chunk");
  EXPECT_EQ(DecodeChunk(V{6, 0, 0, 4}, &ec).Message(),
            "ChunkType is not of type ctError, actually is ABORT");
}

TEST(Chunk, ErrorThenDataDecodeApart) {
  V chunks = {9, 0, 0, 8, 0, 1, 0, 4, 0, 3, 0, 17, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'q', 0, 0, 0};
  Packet p;
  ASSERT_FALSE(Decode(MakePacket(chunks), &p));
  ASSERT_EQ(p.chunks.size(), 2u);
  auto* e = dynamic_cast<ChunkError*>(p.chunks[0].get());
  ASSERT_TRUE(e);
  ASSERT_EQ(e->errorCauses.size(), 1u);
  EXPECT_EQ(e->String(), "ERROR\n - Invalid Stream Identifier");
  EXPECT_EQ(dynamic_cast<ChunkPayloadData*>(p.chunks[1].get())->userData.text(), "q");
}

TEST(Chunk, AbortEncodingResetsFlagsAndCarriesReason) {
  ChunkAbort a;
  a.flags = 1;
  auto c = std::make_shared<ErrorCauseUserInitiatedAbort>();
  c->upperLayerAbortReason = Bytes::Copy(std::string_view("abc"));
  a.errorCauses.push_back(c);
  auto raw = a.Marshal();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (V{6, 0, 0, 11, 0, 0x0C, 0, 7, 'a', 'b', 'c'}));
}

TEST(Chunk, IForwardTSNLimitsAndNormalising) {
  ChunkIForwardTSN c;
  for (uint16_t i = 0; i < 8190; i++) c.streams.push_back({i, false, 1});
  auto raw = c.Marshal();
  ASSERT_TRUE(raw);
  EXPECT_EQ(Get16(raw->data() + 2), 65528);
  c.streams.push_back({8190, false, 1});
  c.streams.push_back({0, false, 2});  // normalises away
  EXPECT_EQ(c.Marshal().error().Message(),
            "i-forward-tsn chunk contains too many streams: 8191 exceeds 8190");

  auto n = NormalizeIForwardTSNStreams({{1, false, 10}, {1, false, 4}, {1, true, 2}});
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].messageIdentifier, 10u);
  EXPECT_TRUE(n[1].unordered);
  n = NormalizeIForwardTSNStreams({{1, false, 4294967290u}, {1, false, 5}});
  EXPECT_EQ(n[0].messageIdentifier, 5u);
  n = NormalizeIForwardTSNStreams({{1, false, 1}, {1, false, 1u + (1u << 31)}});
  EXPECT_EQ(n[0].messageIdentifier, 1u);
}

TEST(Chunk, TextForms) {
  EXPECT_EQ(ChunkTypeString(12), "Unknown ChunkType: 12");
  EXPECT_EQ(ChunkTypeString(13), "CWR");
  ChunkSelectiveAck s;
  s.cumulativeTSNAck = 1;
  s.advertisedReceiverWindowCredit = 2;
  s.duplicateTSN = {3, 4};
  s.gapAckBlocks = {{1, 2}};
  EXPECT_EQ(s.String(), "SACK cumTsnAck=1 arwnd=2 dupTsn=[3 4]\n gap ack: 1 - 2");
  ChunkIForwardTSN f;
  f.newCumulativeTSN = 3;
  f.streams = {{1, true, 2}};
  EXPECT_EQ(f.String(), "New Cumulative TSN: 3\n - si=1 mid=2 unordered=true\n");
  EXPECT_EQ(PayloadProtocolIdentifierString(0), "Unknown Payload Protocol Identifier: 0");
}

TEST(Heartbeat, DecodingRules) {
  ChunkHeartbeat hb;
  ASSERT_FALSE(DecodeChunk(V{4, 0, 0, 4}, &hb));
  EXPECT_TRUE(hb.params.empty());
  struct Case {
    V raw;
    std::string text;
  } cases[] = {
      {{4, 0, 0, 6, 0, 1, 0, 0}, "heartbeat is not long enough to contain Heartbeat Info: 2"},
      {{4, 0, 0, 8, 0, 7, 0, 4},
       "heartbeat should only have HEARTBEAT param: instead have State Cookie"},
      {{4, 0, 0, 8, 0, 1, 0, 2},
       "failed to parse param type: param self reported length is shorter than header length: "
       "param self reported length (2) shorter than header length (4)"},
      {{4, 0, 0, 12, 0, 1, 0, 5, 'a', 0, 0, 1},
       "heartbeat has non-zero trailing bytes after last parameter"},
      {{5, 0, 0, 4}, "ChunkType is not of type HEARTBEAT: actually is HEARTBEAT-ACK"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeChunk(c.raw, &hb).Message(), c.text);
  // Two parameters: only the first is kept... and the second must then be zero bytes.
  EXPECT_TRUE(Is(DecodeChunk(V{4, 0, 0, 16, 0, 1, 0, 5, 'a', 0, 0, 0, 0, 1, 0, 4}, &hb),
                 ErrHeartbeatExtraNonZero));
  ASSERT_FALSE(DecodeChunk(V{4, 0, 0, 12, 0, 1, 0, 5, 'a', 0, 0, 0}, &hb));
  ASSERT_EQ(hb.params.size(), 1u);
  ChunkHeartbeatAck ack;
  EXPECT_EQ(DecodeChunk(V{4, 0, 0, 4}, &ack).Message(),
            "chunk type is not of type HEARTBEAT ACK HEARTBEAT");
  EXPECT_EQ(DecodeChunk(V{5, 0, 0, 8, 0, 1, 0, 9}, &ack).Message(),
            "heartbeat Ack must have one param: param self reported length is longer than header "
            "length: param length (4) shorter than its self reported length (9)");
  EXPECT_TRUE(Is(ChunkHeartbeat().Marshal().error(), ErrHeartbeatMarshalNoInfo));
}

TEST(Param, HeaderAndRecordRules) {
  struct Case {
    ParamType type;
    V raw;
    std::string text;  // empty: decodes
  } cases[] = {
      {stateCookie, {0, 7, 0, 3}, "param self reported length is shorter than header length: "
                                  "param self reported length (3) shorter than header length (4)"},
      {stateCookie, {0, 7, 0, 12, 1, 2, 3, 4},
       "param self reported length is longer than header length: param length (8) shorter than "
       "its self reported length (12)"},
      {42, {0, 42, 0, 4}, "unhandled ParamType: Unknown ParamType: 42"},
      {18, {0, 18, 0, 4}, "unhandled ParamType: Add Incoming Streams Request Parameter"},
      // The address parameters of other stacks' INITs, and their length rules.
      {ipV4Addr, {0, 5, 0, 8, 192, 0, 2, 1}, ""},
      {ipV4Addr, {0, 5, 0, 7, 192, 0, 2},
       "parameter value of the wrong length for its type: IPv4 IP (3 bytes)"},
      {ipV6Addr, {0, 6, 0, 20, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""},
      {ipV6Addr, {0, 6, 0, 8, 192, 0, 2, 1},
       "parameter value of the wrong length for its type: IPv6 IP (4 bytes)"},
      {cookiePreservative, {0, 9, 0, 8, 0, 0, 0x27, 0x10}, ""},
      {cookiePreservative, {0, 9, 0, 6, 0, 0},
       "parameter value of the wrong length for its type: Cookie Preservative (2 bytes)"},
      {hostNameAddr, {0, 11, 0, 8, 'h', 'o', 0, 0}, ""},
      {supportedAddrTypes, {0, 12, 0, 8, 0, 5, 0, 6}, ""},
      {supportedAddrTypes, {0, 12, 0, 7, 0, 5, 0},
       "parameter value of the wrong length for its type: Supported IP Types (3 bytes)"},
      {ecnCapable, {0x80, 0, 0, 6, 1, 2}, ""},
      {forwardTSNSupp, {0xC0, 0, 0, 5, 1}, ""},
      {outSSNResetReq, {0, 13, 0, 17, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9}, ""},
      {outSSNResetReq, {0, 13, 0, 15, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0},
       "outgoing SSN reset request parameter too short"},
      {reconfigResp, {0, 16, 0, 20, 0, 0, 0, 1, 0, 0, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9}, ""},
      {reconfigResp, {0, 16, 0, 11, 0, 0, 0, 1, 0, 0, 0}, "reconfig response parameter too short"},
      {zeroChecksumAcceptable, {0x80, 1, 0, 6, 0, 0}, "zero checksum parameter too short"},
      {reqHMACAlgo, {0x80, 4, 0, 8, 0, 1, 0, 3}, ""},
      {reqHMACAlgo, {0x80, 4, 0, 8, 0, 1, 0, 2}, "invalid algorithm type: HMAC Reserved (0x02)"},
      {reqHMACAlgo, {0x80, 4, 0, 7, 0, 1, 0}, "invalid chunk length"},
      {reqHMACAlgo, {0x80, 4, 0, 6, 0, 7}, "invalid algorithm type: Unknown HMAC Algorithm type: 7"},
  };
  for (const auto& c : cases) {
    auto p = BuildParam(c.type, Bytes::Copy(c.raw));
    if (c.text.empty()) {
      EXPECT_TRUE(p) << ParamTypeString(c.type) << ": " << p.error().Message();
    } else {
      ASSERT_FALSE(p) << ParamTypeString(c.type);
      EXPECT_EQ(p.error().Message(), c.text);
    }
  }
  auto req = BuildParam(outSSNResetReq, Bytes::Copy(V{0, 13, 0, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0,
                                                      0, 3, 0, 9}));
  ASSERT_TRUE(req);
  EXPECT_EQ(dynamic_cast<ParamOutgoingResetRequest*>(req->get())->streamIdentifiers,
            std::vector<uint16_t>{9});
  Param h;
  ASSERT_FALSE(h.UnmarshalHeader(Bytes::Copy(V{0x40, 1, 0, 4})));
  EXPECT_EQ(h.unrecognizedAction, paramHeaderUnrecognizedActionStopAndReport);
  ASSERT_FALSE(h.UnmarshalHeader(Bytes::Copy(V{0xC1, 0x23, 0, 4})));
  EXPECT_EQ(h.unrecognizedAction, paramHeaderUnrecognizedActionSkipAndReport);
  auto ext = BuildParam(supportedExt, Bytes::Copy(V{0x80, 8, 0, 6, 0x82, 0xC0}));
  ASSERT_TRUE(ext);
  EXPECT_EQ(dynamic_cast<ParamSupportedExtensions*>(ext->get())->ChunkTypes,
            (V{ctReconfig, ctForwardTSN}));

  // The records of the address parameters encode what they decoded.
  for (const V& raw : {V{0, 5, 0, 8, 192, 0, 2, 1}, V{0, 9, 0, 8, 0, 0, 0x27, 0x10},
                       V{0, 11, 0, 7, 'h', 'o', 0}, V{0, 12, 0, 8, 0, 5, 0, 6},
                       V{0, 6, 0, 20, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}) {
    auto p = BuildParam(Get16(raw.data()), Bytes::Copy(raw));
    ASSERT_TRUE(p) << p.error().Message();
    auto back = (*p)->Marshal();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, raw) << ParamTypeString((*p)->typ);
  }
  auto host = BuildParam(hostNameAddr, Bytes::Copy(V{0, 11, 0, 12, 'a', '.', 'b', 0, 0, 0, 0, 0}));
  ASSERT_TRUE(host);
  EXPECT_EQ(dynamic_cast<ParamHostNameAddress*>(host->get())->hostName, "a.b");
}

TEST(Param, EncodingAndTextForms) {
  auto cookie = NewRandomStateCookie();
  ASSERT_TRUE(cookie);
  auto raw = (*cookie)->Marshal();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 36u);
  EXPECT_EQ(Get16(raw->data()), 7);
  EXPECT_EQ(Get16(raw->data() + 2), 36);
  ParamOutgoingResetRequest req;
  req.streamIdentifiers = {1, 2, 3};
  EXPECT_EQ(Get16(req.Marshal()->data() + 2), 22);
  // Built for sending: Length shows as 0.
  ParamZeroChecksumAcceptable z(1);
  EXPECT_EQ(z.String(),
            "Zero Checksum Acceptable (0): 00000000  00 00 00 01                                 "
            "      |....|\n");
  EXPECT_EQ(HexDump(V{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o',
                      'p', 0x7F}),
            "00000000  61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  |abcdefghijklmnop|\n"
            "00000010  7f                                                |.|\n");
  EXPECT_EQ(ReconfigResultString(static_cast<ReconfigResult>(9)), "Unknown reconfigResult: 9");
  // Decoded: the bytes received, also those the record ignores (the optional TSN fields of a
  // response, the value of ECN Capable).
  auto resp = BuildParam(reconfigResp, Bytes::Copy(V{0, 16, 0, 20, 0, 0, 0, 1, 0, 0, 0, 1, 9, 9,
                                                     9, 9, 9, 9, 9, 9}));
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->String(),
            "Re-configuration Response Parameter (20): 00000000  00 00 00 01 00 00 00 01  09 09 09 "
            "09 09 09 09 09  |................|\n");
  auto ecn = BuildParam(ecnCapable, Bytes::Copy(V{0x80, 0, 0, 6, 'h', 'i'}));
  ASSERT_TRUE(ecn);
  EXPECT_EQ((*ecn)->String(),
            "ECN Capable (6): 00000000  68 69                                             |hi|\n");
}

TEST(ErrorCause, Formats) {
  ErrorCauseUserInitiatedAbort u;
  u.upperLayerAbortReason = Bytes::Copy(std::string_view("abc"));
  EXPECT_EQ(*u.Marshal(), (V{0, 12, 0, 7, 'a', 'b', 'c'}));
  EXPECT_EQ(u.String(), "User Initiated Abort: abc");
  auto pv = BuildErrorCause(Bytes::Copy(V{0, 13, 0, 3}));
  ASSERT_FALSE(pv);
  EXPECT_TRUE(Is(pv.error(), ErrProtocolViolationUnmarshal));
  auto unknown = BuildErrorCause(Bytes::Copy(V{0, 42, 0, 5, 1}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)->String(), "Unknown CauseCode: 42");
  EXPECT_TRUE(Is(BuildErrorCause(Bytes::Copy(V{0, 1, 0, 9})).error(), ErrInvalidSCTPChunk));
}

TEST(Serial, HalfSpaceIsNeitherBefore) {
  EXPECT_TRUE(sna32LT(0xFFFFFFFF, 1));
  EXPECT_TRUE(sna32GT(1, 0xFFFFFFFF));
  EXPECT_FALSE(sna32LT(0, 1u << 31));
  EXPECT_FALSE(sna32LT(1u << 31, 0));
  EXPECT_TRUE(sna32GT(0, 1u << 31));
  EXPECT_TRUE(sna32GT(1u << 31, 0));
  EXPECT_TRUE(sna32LTE(5, 5) && sna32GTE(5, 5));
  EXPECT_TRUE(sna16LT(0xFFFF, 0));
  EXPECT_FALSE(sna16LT(0, 0x8000));
  EXPECT_TRUE(sna16GT(0, 0x8000) && sna16LTE(3, 3));
}

}  // namespace
}  // namespace vantrel::sctp
