// The association core driven directly: handshakes, features, T1 and T2 timers, shutdown and
// abort, all on virtual time and without threads.
#include "rtc/sctp/core.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.h"
#include "base/format.h"
#include "rtc/sctp/crc32c.h"
#include "rtc/sctp/test_ends.h"

namespace vantrel::sctp {
namespace {

using base::Error;
using namespace std::chrono_literals;

TEST(Core, CreationSizesAndWindows) {
  End a("a");
  EXPECT_EQ(a.core->maxPayloadSize(), 1160u);
  EXPECT_EQ(a.core->cwnd(), 4380u);
  EXPECT_EQ(a.core->receiveWindowTSNs(), 8448u);
  EXPECT_TRUE(a.Logged("[a] updated cwnd=4380 ssthresh=0 inflight=0 (INI)"));
  Config c;
  c.MinCwnd = 10000;
  c.MaxReceiveBufferSize = 4 << 20;
  End b("b", c);
  EXPECT_EQ(b.core->cwnd(), 10000u);
  EXPECT_EQ(b.core->receiveWindowTSNs(), 33600u);
  EXPECT_NE(a.core->myVerificationTag(), 0u);
  auto [m, ok] = std::pair{a.core->metadata(), a.core->state() == established};
  EXPECT_FALSE(ok);
  EXPECT_FALSE(m.MessageInterleavingEnabled);
}

TEST(Core, HandshakeOneSided) {
  base::VirtualClock clock;
  End a("a"), b("b");
  a.core->initClient(clock.Now());
  EXPECT_EQ(a.core->state(), cookieWait);
  Pump(a, b, clock.Now());
  EXPECT_EQ(a.core->state(), established);
  EXPECT_EQ(b.core->state(), established);
  ASSERT_EQ(a.results.size(), 1u);
  ASSERT_EQ(b.results.size(), 1u);
  EXPECT_FALSE(a.results[0]);
  EXPECT_FALSE(b.results[0]);
  EXPECT_FALSE(a.core->nextDeadline());  // T1 timers stopped
  EXPECT_EQ(a.core->maxPayloadSize(), 1156u);  // I-DATA on both ends
  AssociationMetadata m = a.core->metadata();
  EXPECT_TRUE(m.MessageInterleavingEnabled);
  EXPECT_EQ(m.PartialReliabilityMode, PartialReliabilityMode::PartialReliabilityModeIForwardTSN);
  EXPECT_EQ(a.core->peerVerificationTag(), b.core->myVerificationTag());
  EXPECT_EQ(b.core->peerVerificationTag(), a.core->myVerificationTag());
  EXPECT_TRUE(b.Logged("[b] state change: 'Closed' => 'Established'"));
}

TEST(Core, CrossingHandshakesDeliverOneResultEach) {
  base::VirtualClock clock;
  End a("a"), b("b");
  a.core->initClient(clock.Now());
  b.core->initClient(clock.Now());
  // Both INITs cross; each answers the other's in CookieWait.
  Pump(a, b, clock.Now());
  EXPECT_EQ(a.core->state(), established);
  EXPECT_EQ(b.core->state(), established);
  EXPECT_EQ(a.results.size(), 1u);
  EXPECT_EQ(b.results.size(), 1u);
  EXPECT_FALSE(a.core->nextDeadline());
  EXPECT_FALSE(b.core->nextDeadline());
  EXPECT_TRUE(a.Logged("[a] COOKIE-ACK received in state 'Established'"));
}

// A hand-made peer INIT (tag 0x1234, TSN 50) with the given extensions.
std::vector<uint8_t> PeerInit(std::vector<uint8_t> exts, std::optional<uint32_t> edmid,
                              uint16_t out_streams = 100, uint16_t in_streams = 100) {
  Packet p;
  p.sourcePort = p.destinationPort = 5000;
  auto init = std::make_shared<ChunkInit>();
  init->initiateTag = 0x1234;
  init->advertisedReceiverWindowCredit = 100000;
  init->numOutboundStreams = out_streams;
  init->numInboundStreams = in_streams;
  init->initialTSN = 50;
  if (!exts.empty()) init->params.push_back(std::make_shared<ParamSupportedExtensions>(exts));
  if (edmid) init->params.push_back(std::make_shared<ParamZeroChecksumAcceptable>(*edmid));
  p.chunks = {init};
  return *p.Marshal(true);
}

std::vector<uint8_t> EchoOf(const Packet& init_ack, uint32_t tag) {
  auto* ack = dynamic_cast<ChunkInitAck*>(init_ack.chunks.at(0).get());
  Packet p;
  p.sourcePort = p.destinationPort = 5000;
  p.verificationTag = tag;
  auto echo = std::make_shared<ChunkCookieEcho>();
  for (const auto& param : ack->params) {
    if (auto* c = dynamic_cast<ParamStateCookie*>(param.get())) echo->cookie = c->cookie;
  }
  p.chunks = {echo};
  return *p.Marshal(true);
}

// Establishes x with a hand-made peer (the INIT above, then the echo of x's cookie); x's INIT
// ACK.
Packet EstablishByHand(End& x, base::Time now) {
  EXPECT_FALSE(x.core->handleInbound(Bytes::Own(PeerInit({}, std::nullopt)), now));
  auto ack = x.Out(now);
  EXPECT_FALSE(x.core->handleInbound(Bytes::Own(EchoOf(ack.at(0), 1)), now));
  EXPECT_EQ(Types(x.Out(now)), std::vector<ChunkType>{ctCookieAck});
  EXPECT_EQ(x.core->state(), established);
  return ack.at(0);
}

// Feeds e the packet `raw` n times, then once more after a quiet spell: the lines at `level`
// whose text holds `logged` come a few at a time, and the one after the spell follows the line
// that says how many were held back (`summary`, a format of that number).
void ExpectPaced(End& e, base::VirtualClock& clock, const std::vector<uint8_t>& raw, int n,
                 base::LogLevel level, std::string_view logged, const char* summary) {
  auto count = [&] {
    int lines = 0;
    for (const auto& l : e.sink->Lines()) {
      lines += l.level == level && l.message.find(logged) != std::string::npos;
    }
    return lines;
  };
  for (int i = 0; i < n; i++) ASSERT_FALSE(e.core->handleInbound(Bytes::Copy(raw), clock.Now()));
  EXPECT_LE(count(), 5);
  EXPECT_GE(count(), 1);
  const int before = count();
  clock.Advance(10s);
  ASSERT_FALSE(e.core->handleInbound(Bytes::Copy(raw), clock.Now()));
  EXPECT_EQ(count(), before + 1);
  EXPECT_TRUE(e.Logged(base::Sprintf(summary, n - before))) << summary;
  EXPECT_EQ(e.core->state(), established);
}

TEST(Core, ExtensionNegotiation) {
  struct Case {
    std::vector<uint8_t> exts;
    std::optional<uint32_t> edmid;
    bool interleaving;
    PartialReliabilityMode mode;
    bool send_zero;
    const char* warning;
  } cases[] = {
      {{ctReconfig, ctForwardTSN}, std::nullopt, false,
       PartialReliabilityMode::PartialReliabilityModeForwardTSN, false, nullptr},
      {{ctIData}, std::nullopt, true, PartialReliabilityMode::PartialReliabilityModeNone, false,
       "[x] not using I-ForwardTSN (on init)"},
      {{ctIData, ctIForwardTSN}, 1u, true,
       PartialReliabilityMode::PartialReliabilityModeIForwardTSN, true, nullptr},
      {{}, 2u, false, PartialReliabilityMode::PartialReliabilityModeNone, false,
       "[x] not using ForwardTSN (on init)"},
  };
  for (const auto& c : cases) {
    base::VirtualClock clock;
    Config cfg;
    cfg.EnableZeroChecksum = true;
    End x("x", cfg);
    ASSERT_FALSE(x.core->handleInbound(Bytes::Own(PeerInit(c.exts, c.edmid)), clock.Now()));
    auto out = x.Out(clock.Now());
    ASSERT_EQ(Types(out), std::vector<ChunkType>{ctInitAck});
    // The INIT ACK goes without a checksum exactly when the peer accepts that.
    bool zero = x.raw_out[0][8] == 0 && x.raw_out[0][9] == 0 && x.raw_out[0][10] == 0 &&
                x.raw_out[0][11] == 0;
    EXPECT_EQ(zero, c.send_zero);
    ASSERT_FALSE(x.core->handleInbound(Bytes::Own(EchoOf(out[0], x.core->myVerificationTag())),
                                       clock.Now()));
    ASSERT_EQ(x.core->state(), established);
    AssociationMetadata m = x.core->metadata();
    EXPECT_EQ(m.MessageInterleavingEnabled, c.interleaving);
    EXPECT_EQ(m.PartialReliabilityMode, c.mode);
    EXPECT_EQ(m.ZeroChecksumSendingEnabled, c.send_zero);
    EXPECT_TRUE(m.ZeroChecksumReceivingEnabled);
    if (c.warning) {
      EXPECT_TRUE(x.Logged(c.warning)) << c.warning;
    }
    EXPECT_EQ(Types(x.Out(clock.Now())), std::vector<ChunkType>{ctCookieAck});
  }
}

TEST(Core, ZeroChecksumStillCoversInitAndCookieEcho) {
  base::VirtualClock clock;
  End x("x");
  ASSERT_FALSE(x.core->handleInbound(Bytes::Own(PeerInit({}, 1u)), clock.Now()));
  Packet p;
  p.sourcePort = p.destinationPort = 5000;
  p.chunks = {std::make_shared<ChunkSelectiveAck>()};
  auto sack_only = x.core->marshalPacket(p);
  EXPECT_EQ(Get32(sack_only->data() + 8), 0u);
  p.chunks.push_back(std::make_shared<ChunkCookieEcho>());
  auto with_echo = x.core->marshalPacket(p);
  EXPECT_NE(Get32(with_echo->data() + 8), 0u);
  uint32_t stored = uint32_t{(*with_echo)[8]} | uint32_t{(*with_echo)[9]} << 8 |
                    uint32_t{(*with_echo)[10]} << 16 | uint32_t{(*with_echo)[11]} << 24;
  EXPECT_EQ(stored, GeneratePacketChecksum(*with_echo));
}

TEST(Core, StreamCountsMirrorThePeer) {
  base::VirtualClock clock;
  End x("x");
  ASSERT_FALSE(x.core->handleInbound(Bytes::Own(PeerInit({}, std::nullopt, 20, 10)), clock.Now()));
  auto out = x.Out(clock.Now());
  auto* ack = dynamic_cast<ChunkInitAck*>(out.at(0).chunks.at(0).get());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->numOutboundStreams, 10);
  EXPECT_EQ(ack->numInboundStreams, 20);
}

TEST(Core, InitInEstablishedAndRepeatedCookieEcho) {
  base::VirtualClock clock;
  End x("x");
  ASSERT_FALSE(x.core->handleInbound(Bytes::Own(PeerInit({}, std::nullopt)), clock.Now()));
  auto ack = x.Out(clock.Now());
  auto echo = EchoOf(ack[0], 1);
  ASSERT_FALSE(x.core->handleInbound(Bytes::Copy(echo), clock.Now()));
  EXPECT_EQ(Types(x.Out(clock.Now())), std::vector<ChunkType>{ctCookieAck});
  // The peer repeats its COOKIE ECHO: answered again, with no second result.
  ASSERT_FALSE(x.core->handleInbound(Bytes::Copy(echo), clock.Now()));
  EXPECT_EQ(Types(x.Out(clock.Now())), std::vector<ChunkType>{ctCookieAck});
  EXPECT_EQ(x.results.size(), 1u);
  // Another cookie gets nothing.
  auto bad = echo;
  bad[20] ^= 0xFF;
  uint32_t sum = GeneratePacketChecksum(bad);
  for (int i = 0; i < 4; i++) bad[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
  ASSERT_FALSE(x.core->handleInbound(Bytes::Own(bad), clock.Now()));
  EXPECT_TRUE(x.Out(clock.Now()).empty());
  // An INIT now is refused without an answer.
  ASSERT_FALSE(x.core->handleInbound(Bytes::Own(PeerInit({}, std::nullopt)), clock.Now()));
  EXPECT_TRUE(x.Out(clock.Now()).empty());
  EXPECT_TRUE(x.Logged("Failed to handle chunk: todo: handle Init when in state: Established"));
}

// INITs sent by `a` at each second of virtual time until its handshake fails.
std::vector<int64_t> T1Schedule(Config cfg, Error* result) {
  base::VirtualClock clock;
  base::Time start = clock.Now();
  End a("a", cfg);
  a.core->initClient(clock.Now());
  std::vector<int64_t> sent;
  for (int i = 0; i < 20 && a.results.empty(); i++) {
    for (const auto& p : a.Out(clock.Now())) {
      if (p.chunks.at(0)->typ == ctInit) sent.push_back((clock.Now() - start) / 1s);
    }
    auto next = a.core->nextDeadline();
    if (!next) break;
    clock.AdvanceTo(*next);
    a.core->handleTimers(clock.Now());
    if (!a.results.empty()) sent.push_back(-((clock.Now() - start) / 1s));
  }
  if (!a.results.empty()) *result = a.results[0];
  return sent;
}

TEST(Core, T1InitScheduleAndFailure) {
  Error result;
  Config daemon;
  daemon.RTOMax = 2000;
  // Sent at 0 and eight times again; the failure (negative) comes at 17 s.
  EXPECT_EQ(T1Schedule(daemon, &result),
            (std::vector<int64_t>{0, 1, 3, 5, 7, 9, 11, 13, 15, -17}));
  EXPECT_TRUE(base::Is(result, ErrHandshakeInitAck));
  EXPECT_EQ(T1Schedule(Config{}, &result),
            (std::vector<int64_t>{0, 1, 3, 7, 15, 31, 63, 123, 183, -243}));
  EXPECT_EQ(result.Message(), "handshake failed (INIT ACK)");
}

TEST(Core, T1CookieFailure) {
  base::VirtualClock clock;
  Config cfg;
  cfg.RTOMax = 2000;
  End a("a", cfg), b("b");
  a.core->initClient(clock.Now());
  // b answers the INIT, but nothing of a's reaches b after that.
  ASSERT_FALSE(b.core->handleInbound(Bytes::Own(a.core->gatherOutbound(clock.Now()).packets[0]),
                                     clock.Now()));
  ASSERT_FALSE(a.core->handleInbound(Bytes::Own(b.core->gatherOutbound(clock.Now()).packets[0]),
                                     clock.Now()));
  EXPECT_EQ(a.core->state(), cookieEchoed);
  int echoes = 0;
  while (a.results.empty()) {
    for (const auto& p : a.Out(clock.Now())) echoes += p.chunks.at(0)->typ == ctCookieEcho;
    clock.AdvanceTo(*a.core->nextDeadline());
    a.core->handleTimers(clock.Now());
  }
  EXPECT_EQ(echoes, 9);
  EXPECT_TRUE(base::Is(a.results[0], ErrHandshakeCookieEcho));
  EXPECT_TRUE(a.Logged("[a] retransmission failure: T1-cookie"));
}

TEST(Core, StrayInitAckChangesNothingAndKeepsT1) {
  base::VirtualClock clock;
  End a("a"), b("b");
  a.core->initClient(clock.Now());
  ASSERT_FALSE(b.core->handleInbound(Bytes::Own(a.core->gatherOutbound(clock.Now()).packets[0]),
                                     clock.Now()));
  Packet ack;
  ASSERT_FALSE(ack.Unmarshal(false, Bytes::Own(b.core->gatherOutbound(clock.Now()).packets[0])));

  // Ports that do not mirror ours: ignored before anything is taken.
  Packet wrong = ack;
  wrong.sourcePort = 6000;
  ASSERT_FALSE(a.core->handleInbound(Bytes::Own(*wrong.Marshal(true)), clock.Now()));
  EXPECT_TRUE(a.Logged("[a] handleInitAck: port mismatch"));
  EXPECT_EQ(a.core->peerVerificationTag(), 0u);
  EXPECT_EQ(a.core->state(), cookieWait);

  // No State Cookie: refused, and the INIT goes out again when T1 expires.
  auto* chunk = dynamic_cast<ChunkInitAck*>(ack.chunks[0].get());
  auto cookieless = std::make_shared<ChunkInitAck>(*chunk);
  std::erase_if(cookieless->params, [](const auto& p) { return p->typ == stateCookie; });
  Packet nocookie = ack;
  nocookie.chunks = {cookieless};
  ASSERT_FALSE(a.core->handleInbound(Bytes::Own(*nocookie.Marshal(true)), clock.Now()));
  EXPECT_TRUE(a.Logged("Failed to handle chunk: no cookie in InitAck"));
  EXPECT_EQ(a.core->peerVerificationTag(), 0u);
  ASSERT_TRUE(a.core->timer(timerT1Init).isRunning());
  clock.AdvanceTo(*a.core->nextDeadline());
  a.core->handleTimers(clock.Now());
  EXPECT_EQ(Types(a.Out(clock.Now())), std::vector<ChunkType>{ctInit});

  // The real one then completes the handshake.
  ASSERT_FALSE(a.core->handleInbound(Bytes::Own(*ack.Marshal(true)), clock.Now()));
  EXPECT_EQ(a.core->state(), cookieEchoed);
  Pump(a, b, clock.Now());
  EXPECT_EQ(a.core->state(), established);
}

TEST(Core, PeerShutdownWithT2Resend) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  ASSERT_FALSE(a.core->handleInbound(Bytes::Own(Single(b, std::make_shared<ChunkShutdown>())),
                                     clock.Now()));
  EXPECT_EQ(a.core->state(), shutdownAckSent);
  EXPECT_EQ(Types(a.Out(clock.Now())), std::vector<ChunkType>{ctShutdownAck});
  ASSERT_TRUE(a.core->timer(timerT2Shutdown).isRunning());
  clock.Advance(1s);
  a.core->handleTimers(clock.Now());
  EXPECT_EQ(Types(a.Out(clock.Now())), std::vector<ChunkType>{ctShutdownAck});
  ASSERT_FALSE(a.core->handleInbound(
      Bytes::Own(Single(b, std::make_shared<ChunkShutdownComplete>())), clock.Now()));
  EXPECT_EQ(a.core->state(), closed);
  EXPECT_EQ(a.closes, 1);
  EXPECT_FALSE(a.core->nextDeadline());
}


TEST(Core, ShutdownRules) {
  base::VirtualClock clock;
  {
    // With data in flight: no SHUTDOWN ACK yet.
    End a("a"), b("b");
    Establish(a, b, clock.Now());
    uint8_t byte = 1;
    ASSERT_TRUE(a.Open(1)->Write({&byte, 1}));
    ASSERT_EQ(a.Out(clock.Now()).size(), 1u);  // the DATA, lost
    ASSERT_FALSE(a.core->handleInbound(Bytes::Own(Single(b, std::make_shared<ChunkShutdown>())),
                                       clock.Now()));
    EXPECT_EQ(a.core->state(), shutdownReceived);
    EXPECT_TRUE(a.Out(clock.Now()).empty());
  }
  {
    // In CookieEchoed: ignored.
    End a("a"), b("b");
    a.core->initClient(clock.Now());
    ASSERT_FALSE(b.core->handleInbound(Bytes::Own(a.core->gatherOutbound(clock.Now()).packets[0]),
                                       clock.Now()));
    ASSERT_FALSE(a.core->handleInbound(Bytes::Own(b.core->gatherOutbound(clock.Now()).packets[0]),
                                       clock.Now()));
    ASSERT_EQ(a.core->state(), cookieEchoed);
    (void)a.Out(clock.Now());
    ASSERT_FALSE(a.core->handleInbound(Bytes::Own(Single(b, std::make_shared<ChunkShutdown>())),
                                       clock.Now()));
    EXPECT_EQ(a.core->state(), cookieEchoed);
  }
  {
    // Both ends shutting down: a SHUTDOWN ACK in ShutdownAckSent is answered with SHUTDOWN
    // COMPLETE, after which the write loop ends and closes.
    End a("a"), b("b");
    Establish(a, b, clock.Now());
    ASSERT_FALSE(a.core->handleInbound(Bytes::Own(Single(b, std::make_shared<ChunkShutdown>())),
                                       clock.Now()));
    (void)a.Out(clock.Now());
    ASSERT_FALSE(a.core->handleInbound(Bytes::Own(Single(b, std::make_shared<ChunkShutdownAck>())),
                                       clock.Now()));
    EXPECT_FALSE(a.core->timer(timerT2Shutdown).isRunning());
    bool cont = true;
    EXPECT_EQ(Types(a.Out(clock.Now(), &cont)), std::vector<ChunkType>{ctShutdownComplete});
    EXPECT_FALSE(cont);
  }
}

TEST(Core, AbortSeenByPeer) {
  struct Case {
    std::string reason;
    std::string want;
  } cases[] = {
      {"bye", "[b] abort chunk, with following errors: (User Initiated Abort: bye)"},
      {"", "[b] abort chunk, with following errors: (User Initiated Abort: )"},
  };
  for (const auto& c : cases) {
    base::VirtualClock clock;
    End a("a"), b("b");
    Establish(a, b, clock.Now());
    a.core->abort(c.reason);
    bool cont = true;
    Outbound o = a.core->gatherOutbound(clock.Now());
    ASSERT_EQ(o.packets.size(), 1u);
    EXPECT_FALSE(o.cont);
    Error err = b.core->handleInbound(Bytes::Own(o.packets[0]), clock.Now());
    EXPECT_TRUE(base::Is(err, ErrChunk));
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(b.core->state(), closed);
    EXPECT_EQ(b.closes, 1);
    (void)cont;
  }
  // Two causes, back to back.
  End b("b");
  auto abort = std::make_shared<ChunkAbort>();
  auto u = std::make_shared<ErrorCauseUserInitiatedAbort>();
  u->upperLayerAbortReason = Bytes::Copy(std::string_view("x"));
  abort->errorCauses = {u, std::make_shared<ErrorCause>(outOfResource)};
  Packet p;
  p.sourcePort = p.destinationPort = 5000;
  p.verificationTag = b.core->myVerificationTag();
  p.chunks = {abort};
  Error err = b.core->handleInbound(Bytes::Own(*p.Marshal(true)), base::Time{});
  EXPECT_EQ(err.Message(),
            "[b] abort chunk, with following errors: (User Initiated Abort: x)(Out Of Resource)");
}

TEST(Core, LongAbortReasonIsCutToTheMTU) {
  for (size_t n : {1000u, 1168u, 1169u, 5000u, 70000u}) {
    End a("a");
    std::string reason(n, 'r');
    if (n > 1168) {
      reason[1167] = '\xC3';  // a two-byte character across the cut
      reason[1168] = '\xA9';
    }
    a.core->abort(reason);
    Outbound o = a.core->gatherOutbound(base::Time{});
    ASSERT_EQ(o.packets.size(), 1u) << n;
    EXPECT_LE(o.packets[0].size(), 1191u) << n;
    Packet p;
    ASSERT_FALSE(p.Unmarshal(true, Bytes::Own(o.packets[0])));
    auto* cause = dynamic_cast<ErrorCauseUserInitiatedAbort*>(
        static_cast<ChunkAbort*>(p.chunks[0].get())->errorCauses.at(0).get());
    size_t want = n > 1168 ? 1167 : n;
    EXPECT_EQ(cause->upperLayerAbortReason.size(), want) << n;
  }
}

TEST(Core, FailedCheckWithAbortFlagSendsProtocolViolation) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  ChunkIForwardTSN f;
  for (uint16_t i = 0; i < 8191; i++) f.streams.push_back({i, false, 1});
  Packet p;
  p.sourcePort = p.destinationPort = 5000;
  a.core->handleChunksStart();
  EXPECT_FALSE(a.core->handleChunk(p, std::make_shared<ChunkIForwardTSN>(f), clock.Now()));
  bool cont = true;
  auto out = a.Out(clock.Now(), &cont);
  ASSERT_EQ(Types(out), std::vector<ChunkType>{ctAbort});
  EXPECT_FALSE(cont);
  EXPECT_EQ(out[0].chunks[0]->String(),
            "ABORT\n - Protocol Violation: i-forward-tsn chunk contains too many streams: 8191 "
            "exceeds 8190");
  EXPECT_TRUE(a.Logged(
      "[a] failed validating chunk: i-forward-tsn chunk contains too many streams: 8191 exceeds "
      "8190 "));
}

TEST(Core, PacketValidationDropsWhole) {
  End x("x");
  auto init = PeerInit({}, std::nullopt);
  std::vector<uint8_t> bundled = init;
  bundled.insert(bundled.end(), {11, 0, 0, 4});
  std::vector<uint8_t> tagged = init;
  tagged[7] = 1;
  std::vector<uint8_t> no_src = init;
  no_src[0] = no_src[1] = 0;
  std::vector<uint8_t> no_dst = init;
  no_dst[2] = no_dst[3] = 0;
  struct Case {
    std::vector<uint8_t> raw;
    std::string log;
  } cases[] = {
      {bundled, "[x] failed validating packet init chunk must not be bundled with any other chunk"},
      {tagged, "[x] failed validating packet init chunk expects a verification tag of 0 on the "
               "packet when out-of-the-blue"},
      {no_src, "[x] failed validating packet sctp packet must not have a source port of 0"},
      {no_dst, "[x] failed validating packet sctp packet must not have a destination port of 0"},
      {std::vector<uint8_t>(11), "[x] unable to parse SCTP packet raw is smaller than the minimum "
                                 "length for a SCTP packet: raw only 11 bytes, 12 is the minimum "
                                 "length"},
  };
  for (auto& c : cases) {
    // The checksum is fixed so that only the rule under test fails.
    if (c.raw.size() >= 12) {
      uint32_t sum = GeneratePacketChecksum(c.raw);
      for (int i = 0; i < 4; i++) c.raw[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
    }
    EXPECT_FALSE(x.core->handleInbound(Bytes::Own(c.raw), base::Time{}));
    EXPECT_TRUE(x.Logged(c.log)) << c.log;
    EXPECT_TRUE(x.Out(base::Time{}).empty());
  }
  EXPECT_EQ(x.core->stats().nPacketsReceived.load(), 0u);
}

TEST(Core, OutOfBandStart) {
  End a("a");
  ChunkInit local, remote;
  local.initiateTag = 5;
  local.numInboundStreams = local.numOutboundStreams = 65535;
  local.params.push_back(std::make_shared<ParamSupportedExtensions>(
      std::vector<uint8_t>{ctReconfig, ctForwardTSN, ctIData, ctIForwardTSN}));
  remote = local;
  remote.initiateTag = 9;
  remote.advertisedReceiverWindowCredit = 50000;
  remote.numOutboundStreams = 7;
  ASSERT_FALSE(a.core->initWithOutOfBandTokens(local, remote));
  EXPECT_EQ(a.core->state(), established);
  EXPECT_EQ(a.core->peerVerificationTag(), 9u);
  EXPECT_EQ(a.core->myMaxNumInboundStreams(), 7);
  EXPECT_EQ(a.core->rwnd(), 50000u);
  EXPECT_EQ(a.core->ssthresh(), 50000u);
  EXPECT_TRUE(a.core->metadata().MessageInterleavingEnabled);
  EXPECT_TRUE(a.Out(base::Time{}).empty());
  EXPECT_TRUE(a.Logged("[a] use interleaving (on init)"));
}

TEST(Rto, EstimatorAndBackoff) {
  RtoManager m(1000, 60000);
  EXPECT_EQ(m.setNewRTT(100), 100);
  EXPECT_EQ(m.getRTO(), 1000);
  EXPECT_EQ(m.setNewRTT(200), 112.5);
  RtoManager low(200, 60000);
  low.setNewRTT(100);
  EXPECT_EQ(low.getRTO(), 300);
  low.setNewRTT(200);
  EXPECT_EQ(low.getRTO(), 362.5);
  EXPECT_EQ(calculateNextTimeout(1000, 3, 60000), 8000);
  EXPECT_EQ(calculateNextTimeout(1000, 31, 5000), 5000);
  EXPECT_EQ(calculateNextTimeout(1000, 2, 2000), 2000);
}

// The whole packet of one chunk with the given verification tag and T bit.
std::vector<uint8_t> Tagged(std::shared_ptr<Chunk> c, uint32_t tag, bool t_bit) {
  Packet p;
  p.sourcePort = p.destinationPort = 5000;
  p.verificationTag = tag;
  p.chunks = {std::move(c)};
  std::vector<uint8_t> raw = *p.Marshal(false);
  if (t_bit) raw[13] |= 1;
  uint32_t sum = GeneratePacketChecksum(raw);
  for (int i = 0; i < 4; i++) raw[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
  return raw;
}

// A packet must carry our tag (RFC 9260 8.5); an ABORT or SHUTDOWN COMPLETE may instead carry
// the peer's own tag with the T bit set (8.5.1). Anything else is dropped unseen: no abort, no
// answer, no data taken.
TEST(Core, VerificationTagRules) {
  enum class Want { kDropped, kTaken };
  struct Case {
    const char* what;
    ChunkType type;
    enum { kOurs, kPeers, kOther } tag;
    bool t_bit;
    Want want;
  } cases[] = {
      {"ABORT with our tag", ctAbort, Case::kOurs, false, Want::kTaken},
      {"ABORT with another tag", ctAbort, Case::kOther, false, Want::kDropped},
      {"ABORT reflecting the peer's tag", ctAbort, Case::kPeers, true, Want::kTaken},
      {"ABORT with the T bit but our tag", ctAbort, Case::kOurs, true, Want::kDropped},
      {"ABORT with the peer's tag, no T bit", ctAbort, Case::kPeers, false, Want::kDropped},
      {"ABORT with the T bit and another tag", ctAbort, Case::kOther, true, Want::kDropped},
      {"SHUTDOWN with another tag", ctShutdown, Case::kOther, false, Want::kDropped},
      {"SHUTDOWN with our tag", ctShutdown, Case::kOurs, false, Want::kTaken},
      {"DATA with another tag", ctIData, Case::kOther, false, Want::kDropped},
      {"DATA with our tag", ctIData, Case::kOurs, false, Want::kTaken},
      {"HEARTBEAT with another tag", ctHeartbeat, Case::kOther, false, Want::kDropped},
  };
  for (const Case& c : cases) {
    base::VirtualClock clock;
    End a("a"), b("b");
    Establish(a, b, clock.Now());
    (void)a.Out(clock.Now());
    const uint32_t tag = c.tag == Case::kOurs    ? a.core->myVerificationTag()
                         : c.tag == Case::kPeers ? a.core->peerVerificationTag()
                                                 : a.core->myVerificationTag() ^ 0x5a5a;
    std::shared_ptr<Chunk> chunk;
    if (c.type == ctAbort) chunk = std::make_shared<ChunkAbort>();
    if (c.type == ctShutdown) chunk = std::make_shared<ChunkShutdown>();
    if (c.type == ctHeartbeat) {
      auto hb = std::make_shared<ChunkHeartbeat>();
      auto info = std::make_shared<ParamHeartbeatInfo>();
      info->heartbeatInformation = Bytes::Copy(std::string_view("ping"));
      hb->params = {info};
      chunk = hb;
    }
    if (c.type == ctIData) {
      auto d = std::make_shared<ChunkPayloadData>();
      d->iData = true;
      d->typ = ctIData;
      d->tsn = a.core->payloadQueue().getcumulativeTSN() + 1;
      d->streamIdentifier = 1;
      d->beginningFragment = d->endingFragment = true;
      d->userData = Bytes::Copy(std::string_view("x"));
      chunk = d;
    }
    const uint64_t bad_before = a.core->wireCounts().BadPackets;
    Error err = a.core->handleInbound(Bytes::Own(Tagged(chunk, tag, c.t_bit)), clock.Now());
    if (c.want == Want::kDropped) {
      EXPECT_FALSE(err) << c.what;
      EXPECT_EQ(a.core->wireCounts().BadPackets, bad_before + 1) << c.what;
      EXPECT_EQ(a.core->state(), established) << c.what;
      EXPECT_EQ(a.closes, 0) << c.what;
      EXPECT_TRUE(a.Out(clock.Now()).empty()) << c.what << ": answered a dropped packet";
      EXPECT_TRUE(a.accepted.empty()) << c.what;
    } else {
      EXPECT_EQ(a.core->wireCounts().BadPackets, bad_before) << c.what;
      if (c.type == ctAbort) { EXPECT_EQ(a.core->state(), closed) << c.what; }
      if (c.type == ctShutdown) { EXPECT_EQ(a.core->state(), shutdownAckSent) << c.what; }
      if (c.type == ctIData) { EXPECT_EQ(a.accepted.size(), 1u) << c.what; }
    }
  }
}

// A packet led by a COOKIE ECHO is exempt from the tag check only when its cookie is the one this
// end gave: with another cookie the whole packet is discarded, so that nothing bundled behind it
// (an ABORT, a SHUTDOWN, DATA) is acted on under a tag that is not ours. With our own cookie the
// COOKIE ECHO is answered and what follows it is taken.
TEST(Core, ABogusCookieEchoDiscardsItsWholePacket) {
  auto idata = [](uint32_t tsn) {
    auto d = std::make_shared<ChunkPayloadData>();
    d->tsn = tsn;
    d->streamIdentifier = 1;
    d->beginningFragment = d->endingFragment = true;
    d->userData = Bytes::Copy(std::string_view("x"));
    return d;
  };
  struct Case {
    const char* what;
    std::function<std::shared_ptr<Chunk>()> behind;
  } cases[] = {
      {"ABORT", [] { return std::make_shared<ChunkAbort>(); }},
      {"SHUTDOWN", [] { return std::make_shared<ChunkShutdown>(); }},
      {"DATA", [&] { return idata(50); }},
  };
  for (const Case& c : cases) {
    for (bool ours : {false, true}) {
      base::VirtualClock clock;
      End x("x");
      const Packet ack = EstablishByHand(x, clock.Now());

      Packet p;
      p.sourcePort = p.destinationPort = 5000;
      p.verificationTag = 0xbad7a9;
      auto echo = std::make_shared<ChunkCookieEcho>();
      for (const auto& param : static_cast<ChunkInitAck&>(*ack.chunks.at(0)).params) {
        if (auto* cookie = dynamic_cast<ParamStateCookie*>(param.get())) {
          std::vector<uint8_t> bytes(cookie->cookie.span().begin(), cookie->cookie.span().end());
          if (!ours) bytes[0] ^= 0xFF;
          echo->cookie = Bytes::Own(std::move(bytes));
        }
      }
      p.chunks = {echo, c.behind()};
      const uint64_t bad_before = x.core->wireCounts().BadPackets;
      Error err = x.core->handleInbound(Bytes::Own(*p.Marshal(true)), clock.Now());
      std::vector<ChunkType> answered = Types(x.Out(clock.Now()));
      if (!ours) {
        EXPECT_FALSE(err) << c.what << ": " << err.Message();
        EXPECT_EQ(x.core->wireCounts().BadPackets, bad_before + 1) << c.what;
        EXPECT_EQ(x.core->state(), established) << c.what;
        EXPECT_EQ(x.closes, 0) << c.what;
        EXPECT_TRUE(answered.empty()) << c.what << ": answered " << answered.size() << " chunks";
        EXPECT_TRUE(x.accepted.empty()) << c.what;
      } else {
        EXPECT_EQ(x.core->wireCounts().BadPackets, bad_before) << c.what;
        ASSERT_FALSE(answered.empty()) << c.what;
        EXPECT_EQ(answered[0], ctCookieAck) << c.what;
        EXPECT_EQ(static_cast<bool>(err), std::string_view(c.what) == "ABORT") << c.what;
        const std::string_view what = c.what;
        if (what == "ABORT") {
          EXPECT_EQ(x.core->state(), closed);
        } else if (what == "SHUTDOWN") {
          EXPECT_EQ(x.core->state(), shutdownAckSent);
        } else {
          EXPECT_EQ(x.accepted.size(), 1u);
        }
      }
    }
  }
}

// Chunks whose handler fails (here INITs on an established association, which need no tag) are
// logged a few at a time however many come, and the next line after a quiet spell says how many
// went unlogged.
TEST(Core, ChunkFailuresAreLoggedAtAPace) {
  base::VirtualClock clock;
  End x("x");
  EstablishByHand(x, clock.Now());
  ExpectPaced(x, clock, PeerInit({}, std::nullopt), 5000, base::LogLevel::kError,
              "Failed to handle chunk", "[x] %d more chunk failures went unlogged");
}

// SHUTDOWN COMPLETE ends an association in ShutdownAckSent with our tag, or with the peer's
// tag and the T bit; otherwise it is dropped and SHUTDOWN ACK keeps being sent.
TEST(Core, ShutdownCompleteTagRules) {
  struct Case {
    bool peers_tag, t_bit, ends;
  } cases[] = {
      {false, false, true}, {true, true, true}, {true, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    base::VirtualClock clock;
    End a("a"), b("b");
    Establish(a, b, clock.Now());
    ASSERT_FALSE(a.core->handleInbound(Bytes::Own(Single(b, std::make_shared<ChunkShutdown>())),
                                       clock.Now()));
    ASSERT_EQ(Types(a.Out(clock.Now())), std::vector<ChunkType>{ctShutdownAck});
    const uint32_t tag = c.peers_tag ? a.core->peerVerificationTag() : a.core->myVerificationTag();
    ASSERT_FALSE(a.core->handleInbound(
        Bytes::Own(Tagged(std::make_shared<ChunkShutdownComplete>(), tag, c.t_bit)), clock.Now()));
    EXPECT_EQ(a.core->state(), c.ends ? closed : shutdownAckSent)
        << "peer's tag " << c.peers_tag << ", T bit " << c.t_bit;
    EXPECT_EQ(a.core->endedGracefully(), c.ends);
  }
}

// A DATA or I-DATA chunk without user data is answered with an ABORT whose No User Data cause
// names its TSN (RFC 9260 6.2); nothing of it reaches a stream.
TEST(Core, EmptyDataAbortsWithNoUserData) {
  for (bool idata : {false, true}) {
    base::VirtualClock clock;
    Config c;
    c.enableInterleaving = idata;
    c.enableInterleavingSet = true;
    End a("a", c), b("b", c);
    Establish(a, b, clock.Now());
    auto d = std::make_shared<ChunkPayloadData>();
    d->iData = idata;
    if (idata) d->typ = ctIData;
    d->tsn = a.core->payloadQueue().getcumulativeTSN() + 1;
    d->streamIdentifier = 3;
    d->beginningFragment = d->endingFragment = true;
    ASSERT_FALSE(a.core->handleInbound(Bytes::Own(Single(b, d)), clock.Now()));
    bool cont = true;
    auto out = a.Out(clock.Now(), &cont);
    ASSERT_EQ(Types(out), std::vector<ChunkType>{ctAbort}) << "I-DATA " << idata;
    EXPECT_FALSE(cont);
    auto* abort = static_cast<ChunkAbort*>(out[0].chunks[0].get());
    ASSERT_EQ(abort->errorCauses.size(), 1u);
    EXPECT_EQ(abort->errorCauses[0]->errorCauseCode(), noUserData);
    std::vector<uint8_t> tsn;
    Put32(tsn, d->tsn);
    EXPECT_EQ(std::vector<uint8_t>(abort->errorCauses[0]->raw.span().begin(),
                                   abort->errorCauses[0]->raw.span().end()),
              tsn);
    EXPECT_EQ(out[0].chunks[0]->String(), "ABORT\n - No User Data");
    EXPECT_TRUE(a.accepted.empty());
    // The peer sees why.
    Error err = b.core->handleInbound(Bytes::Own(a.raw_out[0]), clock.Now());
    EXPECT_EQ(err.Message(), "[b] abort chunk, with following errors: (No User Data)");
  }
}

// A peer can send any number of packets that do not decode (here each holds a chunk of a type
// whose top bits say stop and discard): they are all counted, but logged a few at a time, and
// the next line after a quiet spell says how many went unlogged.
TEST(Core, BadPacketWarningsArePaced) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  Packet p;
  p.sourcePort = p.destinationPort = 5000;
  p.verificationTag = a.core->myVerificationTag();
  std::vector<uint8_t> raw = *p.Marshal(false);
  raw.insert(raw.end(), {0x3F, 0, 0, 4});
  uint32_t sum = GeneratePacketChecksum(raw);
  for (int i = 0; i < 4; i++) raw[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
  ExpectPaced(a, clock, raw, 8000, base::LogLevel::kWarn, "unable to parse SCTP packet",
              "[a] %d more bad packets were dropped unlogged");
  EXPECT_EQ(a.core->wireCounts().BadPackets, 8001u);
}

// Pumps packets and runs both ends' timers (the delayed SACK among them) until nothing moves.
void Settle(End& a, End& b, base::VirtualClock& clock) {
  for (int i = 0; i < 20; i++) {
    Pump(a, b, clock.Now());
    clock.Advance(200ms);
    a.core->handleTimers(clock.Now());
    b.core->handleTimers(clock.Now());
  }
}

// Our graceful end (RFC 9260 9.2): data already queued goes out and is acknowledged before the
// SHUTDOWN; no new data is taken; the peer's SHUTDOWN ACK is answered with SHUTDOWN COMPLETE,
// which ends both ends.
TEST(Core, GracefulShutdown) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  auto s = a.Open(1);
  const std::vector<uint8_t> msg(3000, 7);
  ASSERT_TRUE(s->Write(msg));
  ASSERT_FALSE(a.core->shutdown(clock.Now()));
  EXPECT_EQ(a.core->state(), shutdownPending);
  EXPECT_FALSE(s->Write(msg)) << "no new data once the shutdown began";
  // The queued data first, the SHUTDOWN only once it is acknowledged.
  auto first = a.Out(clock.Now());
  auto types = Types(first);
  EXPECT_EQ(std::count(types.begin(), types.end(), ctShutdown), 0);
  EXPECT_GT(std::count(types.begin(), types.end(), ctIData), 0);
  for (auto& raw : a.raw_out) ASSERT_FALSE(b.core->handleInbound(Bytes::Own(raw), clock.Now()));
  Settle(a, b, clock);
  EXPECT_TRUE(a.core->endedGracefully());
  EXPECT_TRUE(b.core->endedGracefully());
  EXPECT_EQ(b.core->state(), closed);
  EXPECT_EQ(b.closes, 1);
  ASSERT_EQ(b.accepted.size(), 1u);
  std::vector<uint8_t> buf(4000);
  auto r = b.accepted[0]->ReadSCTP(buf);
  EXPECT_EQ(r.n, msg.size());
  EXPECT_TRUE(a.Logged("[a] state change: 'Established' => 'ShutdownPending'"));
  EXPECT_TRUE(a.Logged("[a] state change: 'ShutdownPending' => 'ShutdownSent'"));

  // Not established: refused.
  End c("c");
  EXPECT_TRUE(base::Is(c.core->shutdown(clock.Now()), ErrShutdownNotEstablished));
}

// The SHUTDOWN is sent again on T2, with backoff, until answered; DATA that still reaches its
// sender is answered with another SHUTDOWN at once; SHUTDOWNs that cross are both answered with
// SHUTDOWN ACK, and each end then completes.
TEST(Core, ShutdownSentRules) {
  {
    base::VirtualClock clock;
    End a("a"), b("b");
    Establish(a, b, clock.Now());
    ASSERT_FALSE(a.core->shutdown(clock.Now()));
    EXPECT_EQ(a.core->state(), shutdownSent);
    auto out = a.Out(clock.Now());
    ASSERT_EQ(Types(out), std::vector<ChunkType>{ctShutdown});  // lost
    EXPECT_EQ(static_cast<ChunkShutdown*>(out[0].chunks[0].get())->cumulativeTSNAck,
              a.core->payloadQueue().getcumulativeTSN());
    EXPECT_TRUE(a.Out(clock.Now()).empty());
    clock.Advance(1s);
    a.core->handleTimers(clock.Now());
    EXPECT_EQ(Types(a.Out(clock.Now())), std::vector<ChunkType>{ctShutdown});
    clock.Advance(1s);
    a.core->handleTimers(clock.Now());
    EXPECT_TRUE(a.Out(clock.Now()).empty()) << "T2 backs off";
    // The peer's data, sent before it saw the SHUTDOWN.
    auto d = std::make_shared<ChunkPayloadData>();
    d->iData = true;
    d->typ = ctIData;
    d->tsn = a.core->payloadQueue().getcumulativeTSN() + 1;
    d->streamIdentifier = 2;
    d->beginningFragment = d->endingFragment = true;
    d->userData = Bytes::Copy(std::string_view("late"));
    ASSERT_FALSE(a.core->handleInbound(Bytes::Own(Single(b, d)), clock.Now()));
    auto again = a.Out(clock.Now());
    auto types = Types(again);
    ASSERT_EQ(std::count(types.begin(), types.end(), ctShutdown), 1);
    for (const auto& p : again) {
      for (const auto& c : p.chunks) {
        if (c->typ == ctShutdown) {
          EXPECT_EQ(static_cast<ChunkShutdown*>(c.get())->cumulativeTSNAck, d->tsn);
        }
      }
    }
    EXPECT_EQ(a.accepted.size(), 1u) << "data still taken while shutting down";
    for (auto& raw : a.raw_out) (void)b.core->handleInbound(Bytes::Own(raw), clock.Now());
    Settle(a, b, clock);
    EXPECT_TRUE(a.core->endedGracefully());
    EXPECT_EQ(b.core->state(), closed);
  }
  {
    base::VirtualClock clock;
    End a("a"), b("b");
    Establish(a, b, clock.Now());
    ASSERT_FALSE(a.core->shutdown(clock.Now()));
    ASSERT_FALSE(b.core->shutdown(clock.Now()));
    auto sa = a.core->gatherOutbound(clock.Now()).packets;
    auto sb = b.core->gatherOutbound(clock.Now()).packets;
    for (auto& p : sa) ASSERT_FALSE(b.core->handleInbound(Bytes::Own(p), clock.Now()));
    for (auto& p : sb) ASSERT_FALSE(a.core->handleInbound(Bytes::Own(p), clock.Now()));
    EXPECT_EQ(a.core->state(), shutdownAckSent);
    EXPECT_EQ(b.core->state(), shutdownAckSent);
    bool cont_a = true, cont_b = true;
    EXPECT_EQ(Types(a.Out(clock.Now(), &cont_a)), std::vector<ChunkType>{ctShutdownAck});
    auto acks_a = a.raw_out;
    EXPECT_EQ(Types(b.Out(clock.Now(), &cont_b)), std::vector<ChunkType>{ctShutdownAck});
    auto acks_b = b.raw_out;
    for (auto& p : acks_a) ASSERT_FALSE(b.core->handleInbound(Bytes::Own(p), clock.Now()));
    for (auto& p : acks_b) ASSERT_FALSE(a.core->handleInbound(Bytes::Own(p), clock.Now()));
    EXPECT_EQ(Types(a.Out(clock.Now(), &cont_a)), std::vector<ChunkType>{ctShutdownComplete});
    EXPECT_FALSE(cont_a);
    EXPECT_EQ(Types(b.Out(clock.Now(), &cont_b)), std::vector<ChunkType>{ctShutdownComplete});
    EXPECT_FALSE(cont_b);
    EXPECT_TRUE(a.core->endedGracefully());
    EXPECT_TRUE(b.core->endedGracefully());
  }
}

}  // namespace
}  // namespace vantrel::sctp
