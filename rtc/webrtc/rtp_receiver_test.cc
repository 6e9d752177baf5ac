#include "rtc/webrtc/rtp_receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/eventually_test.h"
#include "base/io.h"
#include "rtc/webrtc/api.h"

namespace vantrel::webrtc {
namespace {

// A stream read through the chain: packets pushed by the test, kEOF once closed.
struct FakeStream {
  std::shared_ptr<base::Chan<std::vector<uint8_t>>> packets =
      base::MakeChan<std::vector<uint8_t>>(256);
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);

  std::shared_ptr<interceptor::RTPReader> Reader() const {
    return std::make_shared<interceptor::RTPReaderFunc>(
        [packets = packets, reads = reads](std::span<uint8_t> b,
                                           interceptor::Attributes&) -> base::Result<size_t> {
          reads->fetch_add(1);
          auto p = packets->Recv();
          if (!p) return base::Fail(base::kEOF);
          const size_t n = std::min(b.size(), p->size());
          std::copy_n(p->begin(), n, b.begin());
          return n;
        });
  }
  ~FakeStream() { packets->Close(); }
};

// An RTP packet: version 2, the payload type (with the marker in 0x80), sequence number, SSRC.
std::vector<uint8_t> Packet(uint8_t ptAndMarker, uint16_t seq, uint32_t ssrc,
                            std::vector<uint8_t> payload) {
  std::vector<uint8_t> p = {0x80,
                            ptAndMarker,
                            static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq),
                            0,
                            0,
                            0,
                            1,
                            static_cast<uint8_t>(ssrc >> 24),
                            static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8),
                            static_cast<uint8_t>(ssrc)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

uint16_t Seq(std::span<const uint8_t> p) { return static_cast<uint16_t>((p[2] << 8) | p[3]); }
uint32_t SSRCOf(std::span<const uint8_t> p) {
  return (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11];
}

std::shared_ptr<RTPReceiver> NewReceiver(RTPCodecType kind = RTPCodecType::kVideo) {
  // Nothing here reaches the DTLS transport: streams are handed in by the tests.
  return std::make_shared<RTPReceiver>(kind, nullptr, NewAPI());
}

RTPReceiveParameters Rids(std::initializer_list<const char*> rids) {
  RTPReceiveParameters p;
  for (const char* r : rids) p.Encodings.push_back(RTPDecodingParameters{r, 0, {}, {}});
  return p;
}

interceptor::StreamInfo Info(SSRC ssrc) {
  interceptor::StreamInfo i;
  i.SSRC = ssrc;
  return i;
}

TEST(RTPReceiverRTX, UnwrapsInPlace) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::optional<std::vector<uint8_t>> out;  // none: dropped
  };
  const std::vector<uint8_t> head = {0x80, 0x80 | 97, 0x12, 0x34, 0,    0,
                                     0,    1,         0xAA, 0xBB, 0xCC, 0xDD};
  auto with = [&](std::vector<uint8_t> h, std::vector<uint8_t> rest) {
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
  };
  // The repaired stream's header: marker kept, payload type 96, the original sequence number
  // 0x0506 and the track's SSRC 0x01020304.
  const std::vector<uint8_t> repaired = {0x80, 0x80 | 96, 0x05, 0x06, 0, 0, 0, 1, 1, 2, 3, 4};
  std::vector<uint8_t> noMarker = head;
  noMarker[1] = 97;
  std::vector<uint8_t> repairedNoMarker = repaired;
  repairedNoMarker[1] = 96;
  // One CSRC and a one-word extension: the original sequence number sits after 24 bytes.
  std::vector<uint8_t> csrcExt = head;
  csrcExt[0] = 0x80 | 0x10 | 0x01;
  const std::vector<uint8_t> csrcExtTail = {9, 9, 9, 9, 0xBE, 0xDE, 0, 1, 7, 7, 7, 7};
  std::vector<uint8_t> csrcExtRepaired = repaired;
  csrcExtRepaired[0] = csrcExt[0];
  // Padding bit with two bytes of padding: they move down with the payload.
  std::vector<uint8_t> padded = head;
  padded[0] = 0x80 | 0x20;
  std::vector<uint8_t> paddedRepaired = repaired;
  paddedRepaired[0] = padded[0];

  const std::vector<Case> cases = {
      {"two payload bytes after the sequence number", with(head, {5, 6, 0x0A, 0x0B}),
       with(repaired, {0x0A, 0x0B})},
      {"marker bit clear stays clear", with(noMarker, {5, 6, 0x0A}),
       with(repairedNoMarker, {0x0A})},
      {"only the original sequence number", with(head, {5, 6}), repaired},
      {"a single byte after the header", with(head, {5}), std::nullopt},
      {"shorter than a header", std::vector<uint8_t>(head.begin(), head.begin() + 11),
       std::nullopt},
      {"csrc and extension", with(with(csrcExt, csrcExtTail), {5, 6, 0x0A}),
       with(with(csrcExtRepaired, csrcExtTail), {0x0A})},
      {"extension header cut off", with(csrcExt, {9, 9, 9, 9, 0xBE}), std::nullopt},
      // 65,535 words of extension: a 16-bit header length wrapped back to 16 bytes.
      {"extension longer than the packet",
       with(csrcExt, {9, 9, 9, 9, 0xBE, 0xDE, 0xFF, 0xFF, 5, 6, 0x0A}), std::nullopt},
      {"padding moves down", with(padded, {5, 6, 0x0A, 0, 2}), with(paddedRepaired, {0x0A, 0, 2})},
      {"padding leaves one byte", with(padded, {5, 0, 2}), std::nullopt},
      {"padding longer than the packet", with(padded, {5, 6, 200}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = c.in;
    b.resize(1500);
    interceptor::Attributes a;
    auto n = unwrapRTX(b, c.in.size(), 96, 0x01020304, a);
    if (!c.out) {
      EXPECT_FALSE(n);
      EXPECT_TRUE(a.empty());
      continue;
    }
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.in.size() - 2);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + *n), *c.out);
    EXPECT_EQ(a["rtx_payload_type"], "97");
    EXPECT_EQ(a["rtx_sequence_number"], "4660");
    EXPECT_EQ(a["rtx_ssrc"], std::to_string(0xAABBCCDDu));
  }
}

// A rid track bound with one peeked packet, a primary stream and an RTX stream.
struct BoundTrack {
  std::shared_ptr<RTPReceiver> receiver = NewReceiver();
  FakeStream primary, rtx;
  std::shared_ptr<TrackRemote> track;
  static constexpr SSRC kSSRC = 1111, kRTX = 2222;

  BoundTrack() {
    receiver->configureReceive(Rids({"a"}));
    EXPECT_FALSE(receiver->startReceive(Rids({"a"})));
    RTPParameters params = receiver->getParameters();
    auto bound = receiver->receiveForRid(
        "a", params, Info(kSSRC), nullptr, primary.Reader(), nullptr, nullptr,
        {peekedPacket{Packet(96, 1, kSSRC, {0xAB}), {{"k", "v"}}}});
    EXPECT_TRUE(bound);
    if (bound) track = *bound;
  }
  ~BoundTrack() { (void)receiver->Stop(); }
};

TEST(RTPReceiverRead, PeekedFirstThenRepairThenPrimaryAndTheRepairQueueDropsFreshPackets) {
  BoundTrack f;
  ASSERT_TRUE(f.track);
  EXPECT_EQ(f.receiver->Track(), f.track);
  f.primary.packets->Send(Packet(96, 2, BoundTrack::kSSRC, {0xCD}));

  // The peeked packet comes out first although the primary stream has one waiting; its payload
  // type becomes the track's.
  std::vector<uint8_t> b(1500);
  interceptor::Attributes a;
  auto n = f.track->Read(b, a);
  ASSERT_TRUE(n);
  EXPECT_EQ(Seq(b), 1);
  EXPECT_EQ(a["k"], "v");
  EXPECT_EQ(f.track->PayloadType(), 96);
  EXPECT_EQ(f.track->Codec().MimeType, "video/VP8");

  ASSERT_FALSE(f.receiver->receiveForRtx(BoundTrack::kRTX, "a", Info(BoundTrack::kRTX), nullptr,
                                         f.rtx.Reader(), nullptr, nullptr));
  EXPECT_EQ(f.track->rtxSSRC(), BoundTrack::kRTX);
  // Sixty retransmissions before anyone reads: the queue keeps the first fifty.
  for (uint16_t i = 0; i < 60; ++i) {
    f.rtx.packets->Send(Packet(97, 500 + i, BoundTrack::kRTX,
                               {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0xEE}));
  }
  // The reader asked for a 61st packet: all sixty were handled.
  ASSERT_TRUE(base::testwait::Eventually([&] { return f.rtx.reads->load() > 60; }));
  for (uint16_t i = 0; i < kRepairQueueSize; ++i) {
    a.clear();
    n = f.track->Read(b, a);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 13u);
    EXPECT_EQ(Seq(b), i);
    EXPECT_EQ(SSRCOf(b), BoundTrack::kSSRC);
    EXPECT_EQ(b[1], 96);
    EXPECT_EQ(b[12], 0xEE);
    EXPECT_EQ(a["rtx_sequence_number"], std::to_string(500 + i));
    EXPECT_EQ(a["rtx_ssrc"], std::to_string(BoundTrack::kRTX));
  }
  // The ten that found the queue full are gone: the next packet is the primary one.
  a.clear();
  n = f.track->Read(b, a);
  ASSERT_TRUE(n);
  EXPECT_EQ(Seq(b), 2);
  EXPECT_EQ(SSRCOf(b), BoundTrack::kSSRC);
  EXPECT_FALSE(a.contains("rtx_ssrc"));
}

TEST(RTPReceiverRead, PeekHandsThePacketOutAgain) {
  BoundTrack f;
  ASSERT_TRUE(f.track);
  std::vector<uint8_t> b(1500);
  interceptor::Attributes a;
  ASSERT_TRUE(f.track->Read(b, a));  // the packet bound with the stream
  f.primary.packets->Send(Packet(96, 7, BoundTrack::kSSRC, {1, 2, 3}));
  auto n = f.track->peek(b, a);
  ASSERT_TRUE(n);
  EXPECT_EQ(Seq(b), 7);
  std::fill(b.begin(), b.end(), 0);
  auto again = f.track->Read(b, a);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *n);
  EXPECT_EQ(Seq(b), 7);
  // A buffer shorter than the packet takes its start.
  f.primary.packets->Send(Packet(96, 8, BoundTrack::kSSRC, {1, 2, 3}));
  ASSERT_TRUE(f.track->peek(b, a));
  std::vector<uint8_t> small(4);
  auto cut = f.track->Read(small, a);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, 4u);
  EXPECT_EQ(Seq(small), 8);
}

TEST(RTPReceiverRead, PayloadTypeFollowsThePackets) {
  BoundTrack f;
  ASSERT_TRUE(f.track);
  std::vector<uint8_t> b(1500);
  interceptor::Attributes a;
  ASSERT_TRUE(f.track->Read(b, a));
  ASSERT_EQ(f.track->Codec().MimeType, "video/VP8");

  // Payload type 98 is VP9 in the default engine: the track switches.
  f.primary.packets->Send(Packet(98, 2, BoundTrack::kSSRC, {1}));
  ASSERT_TRUE(f.track->Read(b, a));
  EXPECT_EQ(f.track->PayloadType(), 98);
  EXPECT_EQ(f.track->Codec().MimeType, "video/VP9");

  // An unknown payload type fails that read and changes nothing.
  f.primary.packets->Send(Packet(50, 3, BoundTrack::kSSRC, {1}));
  auto n = f.track->Read(b, a);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrCodecNotFound));
  EXPECT_EQ(f.track->PayloadType(), 98);
  EXPECT_EQ(f.track->Codec().MimeType, "video/VP9");

  EXPECT_TRUE(base::Is(f.track->checkAndUpdateTrack(std::vector<uint8_t>{0x80}), errRTPTooShort));
}

// A browser probes with retransmissions of what it just sent, which can come before the first
// packet of the stream itself: they take the payload type that their codec's "apt" names (97
// repairs 96 in the default engine), not the 0 of a track that has read nothing yet, and one
// read first sets the track's codec.
TEST(RTPReceiverRead, RepairBeforeTheFirstPacketTakesThePrimaryPayloadType) {
  for (bool peeked : {true, false}) {
    SCOPED_TRACE(peeked ? "after a peeked packet" : "first of all");
    auto receiver = NewReceiver();
    FakeStream primary, rtx;
    receiver->configureReceive(Rids({"a"}));
    ASSERT_FALSE(receiver->startReceive(Rids({"a"})));
    std::vector<peekedPacket> first;
    if (peeked) first.push_back({Packet(96, 1, BoundTrack::kSSRC, {0xAB}), {}});
    auto track = receiver->receiveForRid("a", receiver->getParameters(), Info(BoundTrack::kSSRC),
                                         nullptr, primary.Reader(), nullptr, nullptr, first);
    ASSERT_TRUE(track);
    ASSERT_FALSE(receiver->receiveForRtx(BoundTrack::kRTX, "a", Info(BoundTrack::kRTX), nullptr,
                                         rtx.Reader(), nullptr, nullptr));
    rtx.packets->Send(Packet(0x80 | 97, 700, BoundTrack::kRTX, {0x00, 0x09, 0xEE}));
    ASSERT_TRUE(base::testwait::Eventually([&] { return rtx.reads->load() > 1; }));
    ASSERT_EQ((*track)->PayloadType(), 0);

    std::vector<uint8_t> b(1500);
    interceptor::Attributes a;
    if (peeked) { ASSERT_TRUE((*track)->Read(b, a)); }
    auto n = (*track)->Read(b, a);
    ASSERT_TRUE(n);
    EXPECT_EQ(b[1], 0x80 | 96);
    EXPECT_EQ(Seq(b), 9);
    EXPECT_EQ(a["rtx_payload_type"], "97");
    EXPECT_EQ((*track)->PayloadType(), 96);
    EXPECT_EQ((*track)->Codec().MimeType, "video/VP8");
    (void)receiver->Stop();
  }
}

TEST(RTPReceiverLifecycle, StopEndsReadsAndBindings) {
  BoundTrack f;
  ASSERT_TRUE(f.track);
  // A second peeked packet is left when the receiver stops.
  std::vector<uint8_t> b(1500);
  interceptor::Attributes a;
  f.primary.packets->Send(Packet(96, 2, BoundTrack::kSSRC, {1}));
  ASSERT_TRUE(f.track->peek(b, a));
  ASSERT_TRUE(f.track->peek(b, a));

  EXPECT_FALSE(f.receiver->Stop());
  EXPECT_FALSE(f.receiver->Stop());
  EXPECT_TRUE(f.receiver->stopped());
  for (int i = 0; i < 2; ++i) {
    auto n = f.track->Read(b, a);
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), base::kEOF));
  }
  auto rid = f.receiver->receiveForRid("a", {}, Info(5), nullptr, nullptr, nullptr, nullptr, {});
  ASSERT_FALSE(rid);
  EXPECT_TRUE(base::Is(rid.error(), base::kEOF));
  EXPECT_TRUE(base::Is(
      f.receiver->receiveForRtx(6, "a", Info(6), nullptr, nullptr, nullptr, nullptr), base::kEOF));
  EXPECT_FALSE(f.receiver->readRTX(*f.track));
}

TEST(RTPReceiverLifecycle, StopEndsAReadWaitingForTheStart) {
  auto r = NewReceiver();
  r->configureReceive(Rids({"q"}));
  auto track = r->Track();
  ASSERT_TRUE(track);
  base::Result<size_t> got = size_t{0};
  std::thread reader([&] {
    std::vector<uint8_t> b(100);
    interceptor::Attributes a;
    got = track->Read(b, a);
  });
  EXPECT_FALSE(r->Stop());
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kEOF));
}

TEST(RTPReceiverLifecycle, ConfigureAndStartRefusals) {
  auto r = NewReceiver();
  r->configureReceive(Rids({"h", "l"}));
  // Two tracks: no single track, both in order.
  EXPECT_EQ(r->Track(), nullptr);
  auto tracks = r->Tracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0]->RID(), "h");
  EXPECT_EQ(tracks[1]->RID(), "l");
  EXPECT_EQ(tracks[0]->Kind(), RTPCodecType::kVideo);

  // An encoding by SSRC that no track carries.
  RTPReceiveParameters bySSRC;
  bySSRC.Encodings.push_back(RTPDecodingParameters{"", 4242, {}, {}});
  base::Error err = r->startReceive(bySSRC);
  EXPECT_TRUE(base::Is(err, errRTPReceiverWithSSRCTrackStreamNotFound));
  EXPECT_EQ(err.Message(), "unable to find stream for Track with SSRC: 4242");
  EXPECT_FALSE(r->haveReceived());

  EXPECT_FALSE(r->startReceive(Rids({"h", "l"})));
  EXPECT_TRUE(r->haveReceived());
  err = r->startReceive(Rids({"h", "l"}));
  EXPECT_TRUE(base::Is(err, errRTPReceiverReceiveAlreadyCalled));
  EXPECT_EQ(err.Message(), "Receive has already been called");

  // Binding by rid: an unknown rid, and an RTX stream for a rid of a receiver of two tracks.
  auto missing = r->receiveForRid("x", {}, Info(1), nullptr, nullptr, nullptr, nullptr, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no trackStreams found for RID: x");
  EXPECT_EQ(r->receiveForRtx(9, "x", Info(9), nullptr, nullptr, nullptr, nullptr).Message(),
            "no trackStreams found for RID: ssrc(9) rsid(x)");
  FakeStream rtx;
  ASSERT_FALSE(r->receiveForRtx(9, "l", Info(9), nullptr, rtx.Reader(), nullptr, nullptr));
  EXPECT_EQ(tracks[1]->rtxSSRC(), 9u);
  EXPECT_EQ(tracks[0]->rtxSSRC(), 0u);
  EXPECT_FALSE(r->Stop());
}

class FakeGetter final : public interceptor::StatsGetter {
 public:
  std::optional<interceptor::StreamStats> Get(uint32_t ssrc) const override {
    if (ssrc != 77) return std::nullopt;
    interceptor::StreamStats s;
    s.PacketsReceived = (uint64_t{1} << 32) + 3;
    s.BytesReceived = 9000;
    s.NACKsSent = 4;
    return s;
  }
};

class FakePlayout final : public AudioPlayoutStatsProvider {
 public:
  explicit FakePlayout(std::optional<AudioPlayoutStats> s) : s_(std::move(s)) {}
  base::Error AddTrack(const std::shared_ptr<TrackRemote>&) override { return {}; }
  void RemoveTrack(const std::shared_ptr<TrackRemote>&) override {}
  std::optional<AudioPlayoutStats> Snapshot(base::Time) override { return s_; }

 private:
  std::optional<AudioPlayoutStats> s_;
};

TEST(RTPReceiverStats, InboundEntriesAndTheirWrap) {
  auto sink = std::make_shared<base::MemorySink>();
  const base::Logger log("RTPReceiver", sink, base::LogLevel::kTrace);
  struct Case {
    int64_t lost;
    int32_t want;
    bool warned;
  };
  for (const Case& c : std::vector<Case>{{-5, -5, false},
                                         {2147483647, 2147483647, false},
                                         {2147483648, -2147483647 - 1, true},
                                         {-2147483649LL, 2147483647, true},
                                         {(int64_t{1} << 32) + 7, 7, true}}) {
    sink->Clear();
    EXPECT_EQ(inboundPacketsLost(c.lost, log), c.want) << c.lost;
    EXPECT_EQ(sink->Lines().size(), c.warned ? 1u : 0u) << c.lost;
  }
  sink->Clear();
  EXPECT_EQ(inboundPacketsReceived(4294967295u, log), 4294967295u);
  EXPECT_TRUE(sink->Lines().empty());
  EXPECT_EQ(inboundPacketsReceived(uint64_t{4294967296} + 2, log), 2u);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(sink->Lines()[0].message,
            "Inbound PacketsReceived exceeds uint32 and will wrap: 4294967298");

  // A receiver of two tracks: one with counters in the getter, one without.
  auto r = NewReceiver(RTPCodecType::kAudio);
  RTPReceiveParameters p;
  p.Encodings = {RTPDecodingParameters{"", 77, {}, {}}, RTPDecodingParameters{"", 78, {}, {}}};
  r->configureReceive(p);
  auto none = std::make_shared<statsReportCollector>();
  r->collectStats(none, nullptr);
  EXPECT_TRUE(none->Ready().empty());

  // The first audio track has two playout providers: one with a snapshot of its own id, one
  // whose snapshot takes every default; a third has none.
  AudioPlayoutStats named;
  named.ID = "own";
  named.TotalSamplesCount = 480;
  r->Tracks()[0]->addAudioPlayoutStatsProvider(std::make_shared<FakePlayout>(named));
  r->Tracks()[0]->addAudioPlayoutStatsProvider(std::make_shared<FakePlayout>(AudioPlayoutStats{}));
  r->Tracks()[0]->addAudioPlayoutStatsProvider(std::make_shared<FakePlayout>(std::nullopt));

  auto collector = std::make_shared<statsReportCollector>();
  r->collectStats(collector, std::make_shared<FakeGetter>());
  StatsReport report = collector->Ready();
  ASSERT_EQ(report.size(), 4u);
  auto own = std::dynamic_pointer_cast<const AudioPlayoutStats>(report["own"]);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->TotalSamplesCount, 480u);
  EXPECT_EQ(own->Type, "media-playout");
  auto filled = std::dynamic_pointer_cast<const AudioPlayoutStats>(report["media-playout-77"]);
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->Kind, "audio");
  EXPECT_GT(filled->Timestamp, 0);
  auto in = std::dynamic_pointer_cast<const InboundRTPStreamStats>(report["inbound-rtp-77"]);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Type, "inbound-rtp");
  EXPECT_EQ(in->Kind, "audio");
  EXPECT_EQ(in->TransportID, "iceTransport");
  EXPECT_EQ(in->SSRC, 77u);
  EXPECT_EQ(in->PacketsReceived, 3u);
  EXPECT_EQ(in->BytesReceived, 9000u);
  EXPECT_EQ(in->NACKCount, 4u);
  EXPECT_GT(in->Timestamp, 0);
  auto bare = std::dynamic_pointer_cast<const InboundRTPStreamStats>(report["inbound-rtp-78"]);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->PacketsReceived, 0u);
  EXPECT_EQ(bare->Timestamp, in->Timestamp);
}

}  // namespace
}  // namespace vantrel::webrtc
