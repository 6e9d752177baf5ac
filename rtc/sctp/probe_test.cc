// Heartbeats and path change on the association core, on virtual time: the peer's HEARTBEATs
// answered, timestamp heartbeats measuring the RTT, the answer signal, and the reset and resend
// after a path change; then Heartbeat over real UDP sockets on loopback.
#include <gtest/gtest.h>

#include <future>

#include "base/clock.h"
#include "base/context.h"
#include "base/net/conn.h"
#include "rtc/sctp/association.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/crc32c.h"
#include "rtc/sctp/test_ends.h"
#include "rtc/sctp/udp_conn.h"

namespace vantrel::sctp {
namespace {

using base::Duration;
using base::Time;
using namespace std::chrono_literals;

std::vector<uint8_t> BigEndian(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return b;
}

template <typename C>
std::shared_ptr<C> WithInfo(std::vector<uint8_t> info) {
  auto c = std::make_shared<C>();
  c->params.push_back(std::make_shared<ParamHeartbeatInfo>(Bytes::Own(std::move(info))));
  return c;
}

// The HEARTBEAT ACKs of a pass, as their info bytes.
std::vector<std::vector<uint8_t>> AckInfos(const std::vector<Packet>& ps) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& p : ps) {
    for (const auto& c : p.chunks) {
      if (c->typ != ctHeartbeatAck) continue;
      auto& ack = static_cast<ChunkHeartbeatAck&>(*c);
      EXPECT_EQ(ack.params.size(), 1u);
      auto& info = static_cast<ParamHeartbeatInfo&>(*ack.params[0]).heartbeatInformation;
      out.emplace_back(info.data(), info.data() + info.size());
    }
  }
  return out;
}

// A peer's HEARTBEAT is answered at the next pass with its info unchanged; one without a
// parameter gets nothing but a warning. Before this, heartbeats were dropped and a real peer
// took the path for dead.
TEST(HeartbeatChunk, PeerHeartbeatIsEchoed) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());

  std::vector<uint8_t> info = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // odd length: padded
  ASSERT_FALSE(a.core->handleInbound(
      Bytes::Own(Single(b, WithInfo<ChunkHeartbeat>(info))), clock.Now()));
  auto out = a.Out(clock.Now());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].verificationTag, a.core->peerVerificationTag());
  EXPECT_EQ(AckInfos(out), std::vector<std::vector<uint8_t>>{info});
  EXPECT_EQ(a.core->wireCounts().ChunksHeartbeat, 1u);

  // A HEARTBEAT with an empty value (our encoder refuses to write one): built by hand.
  std::vector<uint8_t> empty = {0x13, 0x88, 0x13, 0x88, 0, 0, 0, 0, 0, 0, 0, 0, ctHeartbeat, 0, 0, 4};
  uint32_t tag = b.core->peerVerificationTag();
  for (int i = 0; i < 4; i++) empty[4 + i] = static_cast<uint8_t>(tag >> (24 - 8 * i));
  uint32_t crc = GeneratePacketChecksum(empty);
  for (int i = 0; i < 4; i++) empty[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
  ASSERT_FALSE(a.core->handleInbound(Bytes::Own(empty), clock.Now()));
  EXPECT_EQ(a.core->wireCounts().ChunksHeartbeat, 2u);
  EXPECT_TRUE(a.Out(clock.Now()).empty());
  EXPECT_TRUE(a.Logged("[a] Heartbeat without ParamHeartbeatInfo (no params)"));

  // The answer round trip between two cores leaves both quiet.
  b.core->sendActiveHeartbeatLocked(clock.Now());
  EXPECT_EQ(Pump(b, a, clock.Now()), 2);
  EXPECT_EQ(b.core->wireCounts().ChunksHeartbeatAck, 1u);
}

// A timestamp heartbeat's answer is an RTT sample for the RTO estimator, the stored smoothed
// RTT and the windowed-minimum filter; answers that are not valid past timestamps change
// nothing.
TEST(HeartbeatChunk, TimestampAnswerMeasuresRTT) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  ASSERT_EQ(a.core->srtt(), 0);

  a.core->sendActiveHeartbeatLocked(clock.Now());
  auto hb = a.Out(clock.Now());
  ASSERT_EQ(Types(hb), std::vector<ChunkType>{ctHeartbeat});
  for (auto& p : a.raw_out) ASSERT_FALSE(b.core->handleInbound(Bytes::Own(p), clock.Now()));
  clock.Advance(50ms);
  for (auto& p : b.core->gatherOutbound(clock.Now()).packets) {
    ASSERT_FALSE(a.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
  }
  EXPECT_DOUBLE_EQ(a.core->srtt(), 50);
  EXPECT_DOUBLE_EQ(a.core->rtoManager().srtt(), 50);
  EXPECT_EQ(a.core->rttFilter().min(), Duration(50ms));
  EXPECT_TRUE(a.Logged("[a] HB RTT: measured=50.000ms srtt=50.000ms rto=1000.000ms"));

  uint64_t now_ns = static_cast<uint64_t>(clock.Now().time_since_epoch().count());
  std::vector<uint8_t> magic = {'V', 'L', 'B', 'I', 'G', 'H', 'B', 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> info;
  } ignored[] = {
      {"in the future", BigEndian(now_ns + 1'000'000)},
      {"beyond int64", BigEndian(~uint64_t{0})},
      {"a big probe", magic},
      {"not 8 bytes", {0, 0, 0, 1}},
  };
  for (const auto& c : ignored) {
    ASSERT_FALSE(a.core->handleInbound(
        Bytes::Own(Single(b, WithInfo<ChunkHeartbeatAck>(c.info))), clock.Now()));
    EXPECT_DOUBLE_EQ(a.core->srtt(), 50) << c.what;
    EXPECT_EQ(a.core->rttFilter().min(), Duration(50ms)) << c.what;
  }
  EXPECT_TRUE(a.Logged("[a] HB RTT: timestamp overflows int64, ignoring"));

  // A smaller sample lowers the filter's minimum; the estimator folds it in.
  ASSERT_FALSE(a.core->handleInbound(
      Bytes::Own(Single(b, WithInfo<ChunkHeartbeatAck>(BigEndian(now_ns - 10'000'000)))),
      clock.Now()));
  EXPECT_EQ(a.core->rttFilter().min(), Duration(10ms));
  EXPECT_DOUBLE_EQ(a.core->srtt(), 0.875 * 50 + 0.125 * 10);
}

// Every HEARTBEAT ACK, whatever it carries, raises the waiting signal once and forgets it.
TEST(HeartbeatChunk, AnyAnswerRaisesTheWaitSignal) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  auto first = a.core->heartbeatAckedSignal();
  EXPECT_EQ(a.core->heartbeatAckedSignal(), first) << "concurrent callers share one signal";
  ASSERT_FALSE(a.core->handleInbound(Bytes::Own(Single(b, WithInfo<ChunkHeartbeatAck>({1}))),
                                     clock.Now()));
  EXPECT_TRUE(first->Raised());
  auto second = a.core->heartbeatAckedSignal();
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->Raised());
}

// After a path change the window and RTO start over, ssthresh is the peer's window, and every
// outstanding chunk goes out again at the next pass with T3-rtx on the reset RTO.
TEST(PathChanged, ResetsHistoryAndResendsInFlight) {
  base::VirtualClock clock;
  End a("a"), b("b");

  // Not established: nothing changes, the controller included.
  a.core->setCWND(9999);
  a.core->rtoManager().setNewRTT(30);
  a.core->pathChanged(clock.Now());
  EXPECT_EQ(a.core->cwnd(), 9999u);
  EXPECT_EQ(a.core->rtoManager().srtt(), 30);
  for (const auto& l : a.sink->Lines()) EXPECT_EQ(l.message.find("path changed"), std::string::npos);

  Establish(a, b, clock.Now());
  a.core->rtoManager().setNewRTT(30);
  a.core->setCWND(1 << 20);
  auto s = a.Open(1);
  std::vector<uint8_t> msg(3000);
  ASSERT_TRUE(s->Write(msg));
  auto sent = a.Out(clock.Now());  // lost on the way
  uint32_t tsns = 0;
  for (const auto& p : sent) {
    for (const auto& c : p.chunks) tsns += c->typ == ctPayloadData || c->typ == ctIData;
  }
  ASSERT_EQ(tsns, 3u);
  ASSERT_EQ(a.core->inflightCount(), 3u);
  clock.Advance(10ms);

  a.core->pathChanged(clock.Now());
  EXPECT_EQ(a.core->cwnd(), 4380u);  // min(4 × 1191, max(2 × 1191, 4380))
  EXPECT_EQ(a.core->ssthresh(), a.core->rwnd());
  EXPECT_EQ(a.core->rto(), 1000);
  EXPECT_EQ(a.core->rtoManager().srtt(), 0);
  EXPECT_FALSE(a.core->inFastRecovery());
  auto t3 = a.core->timer(timerT3RTX).deadline();
  ASSERT_TRUE(t3);
  EXPECT_EQ(*t3 - clock.Now(), Duration(1s));

  auto again = a.Out(clock.Now());
  uint32_t resent = 0;
  for (const auto& p : again) {
    for (const auto& c : p.chunks) resent += c->typ == ctPayloadData || c->typ == ctIData;
  }
  EXPECT_EQ(resent, 3u);
  for (auto& p : a.raw_out) ASSERT_FALSE(b.core->handleInbound(Bytes::Own(p), clock.Now()));
  clock.Advance(200ms);
  b.core->handleTimers(clock.Now());
  Pump(a, b, clock.Now());
  EXPECT_EQ(a.core->inflightCount(), 0u);
}

// After a T3-rtx timeout the path is probed every 2 smoothed RTTs (100-500 ms) with a timestamp
// heartbeat and an MTU-sized one; the timestamp's answer resends all in flight at once, the big
// probe's answer is only counted.
TEST(T3Probe, ScheduleProbesAndWakeUp) {
  struct Period {
    double srtt;
    Duration want;
  } periods[] = {{0, 100ms}, {30, 100ms}, {120, 240ms}, {400, 500ms}};
  for (const auto& c : periods) {
    SCOPED_TRACE(c.srtt);
    base::VirtualClock clock;
    End a("a"), b("b");
    Establish(a, b, clock.Now());
    auto s = a.Open(1);
    uint8_t x[100] = {};
    ASSERT_TRUE(s->Write(x));
    (void)a.Out(clock.Now());  // lost
    a.core->setSRTT(c.srtt);
    Time t3 = *a.core->timer(timerT3RTX).deadline();
    clock.AdvanceTo(t3);
    a.core->handleTimers(clock.Now());
    ASSERT_TRUE(a.core->t3Probing());
    EXPECT_EQ(*a.core->t3ProbeTimer().deadline() - clock.Now(), c.want);
    (void)a.Out(clock.Now());  // the retransmission, lost too
    if (c.srtt != 0) continue;

    // The probe: a timestamp heartbeat, then a big one filling the MTU to within 3 bytes.
    clock.Advance(c.want);
    a.core->handleTimers(clock.Now());
    auto probes = a.Out(clock.Now());
    ASSERT_EQ(Types(probes), (std::vector<ChunkType>{ctHeartbeat, ctHeartbeat}));
    EXPECT_EQ(a.raw_out[1].size(), 1188u);
    auto& big = static_cast<ParamHeartbeatInfo&>(
                    *static_cast<ChunkHeartbeat&>(*probes[1].chunks[0]).params[0])
                    .heartbeatInformation;
    EXPECT_EQ(big.size(), 1168u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data()), 8),
              std::string("VLBIGHB\0", 8));
    EXPECT_EQ(a.core->wireCounts().ProbeSent, 1u);
    EXPECT_EQ(a.core->wireCounts().ProbeBigSent, 1u);

    // The peer answers both: the in-flight chunk goes again now, T3 restarts on the RTO.
    for (auto& p : a.raw_out) ASSERT_FALSE(b.core->handleInbound(Bytes::Own(p), clock.Now()));
    clock.Advance(20ms);
    for (auto& p : b.core->gatherOutbound(clock.Now()).packets) {
      ASSERT_FALSE(a.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
    }
    auto w = a.core->wireCounts();
    EXPECT_EQ(w.ProbeAcked, 1u);
    EXPECT_EQ(w.ProbeWoke, 1u);
    EXPECT_EQ(w.ProbeBigAcked, 1u);
    EXPECT_FALSE(a.core->t3Probing());
    EXPECT_FALSE(a.core->t3ProbeTimer().isRunning());
    EXPECT_EQ(*a.core->timer(timerT3RTX).deadline() - clock.Now(),
              Duration(static_cast<int64_t>(a.core->rto() * 1e6)));
    uint32_t resent = 0;
    for (const auto& p : a.Out(clock.Now())) {
      for (const auto& ch : p.chunks) resent += ch->typ == ctPayloadData || ch->typ == ctIData;
    }
    EXPECT_EQ(resent, 1u);
  }
}

// Two associations over loopback UDP: Heartbeat learns that the peer answers; after the
// association has ended it reports so at once.
TEST(Heartbeat, AnsweredOverLoopbackThenNotEstablished) {
  auto pa = base::net::ListenPacket("udp4", "127.0.0.1:0");
  auto pb = base::net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(pa && pb);
  auto ca = std::make_shared<UdpConn>(*pa, *base::net::AddrPort::Parse((*pb)->LocalAddr().text));
  auto cb = std::make_shared<UdpConn>(*pb, *base::net::AddrPort::Parse((*pa)->LocalAddr().text));
  auto opts = [](std::shared_ptr<base::net::Conn> c, std::string name) {
    Config named;
    named.Name = std::move(name);
    return std::vector<ClientOption>{WithNetConn(std::move(c)), named};
  };
  auto fa = std::async(std::launch::async, [&] { return ClientWithOptions(opts(ca, "a")); });
  auto b = ClientWithOptions(opts(cb, "b"));
  auto a = fa.get();
  ASSERT_TRUE(a && b);

  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  auto rtt = (*a)->Heartbeat(ctx);
  ASSERT_TRUE(rtt) << rtt.error().Message();
  EXPECT_LT(*rtt, Duration(20s));
  EXPECT_GT((*a)->SRTT(), 0);
  cancel();

  (*a)->Abort("");
  auto after = (*a)->Heartbeat(base::Context());
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrHeartbeatNotEstablished));
  (void)(*b)->Close();
}

}  // namespace
}  // namespace vantrel::sctp
