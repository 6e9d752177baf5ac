// The relayed connection's packet paths on a bound channel. Outbound: WriteTo as ChannelData
// (permission and binding lookups, framing, the send to the TURN server) beside the reference, a
// bare WriteTo of the same payload on a plain UDP socket to the same receiver. Inbound: the
// client's dispatch of one ChannelData message (header check, channel lookup, copy into the
// receive queue) and the relayed connection's ReadFrom, beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>

#include "base/logger.h"
#include "base/net/conn.h"
#include "rtc/turn/client.h"
#include "rtc/turn/udp_conn.h"

namespace {

namespace base = vantrel::base;
namespace turn = vantrel::turn;

const auto kPeer = *base::net::AddrPort::Parse("192.0.2.1:5000");

// A client whose "server" is a socket nobody reads (loopback drops what its buffer cannot hold),
// with a relayed connection on which kPeer is permitted and bound to channel 0x4000.
struct Relay {
  std::shared_ptr<base::net::PacketConn> sink = *base::net::ListenPacket("udp4", "127.0.0.1:0");
  std::shared_ptr<base::net::PacketConn> conn = *base::net::ListenPacket("udp4", "127.0.0.1:0");
  std::shared_ptr<turn::Client> client;
  std::shared_ptr<turn::UDPConn> relayed;

  Relay() {
    auto factory = std::make_shared<base::LoggerFactory>(std::make_shared<base::MemorySink>(),
                                                         base::LogLevel::kOff);
    turn::ClientConfig c;
    c.TURNServerAddr = sink->LocalAddr().text;
    c.Conn = conn;
    c.LoggerFactory = factory;
    client = *turn::Client::NewClient(c);
    turn::AllocationConfig ac;
    ac.Client = client;
    ac.RelayedAddr = *base::net::AddrPort::Parse("203.0.113.10:50000");
    ac.ServerAddr = *client->TURNServerAddr();
    ac.Lifetime = std::chrono::seconds(600);
    ac.Log = factory->NewLogger("turnc");
    relayed = turn::UDPConn::NewUDPConn(ac);
    client->setRelayedUDPConn(relayed);
    relayed->allocation().permMap().findOrInsert(kPeer)->setState(
        turn::permState::permStatePermitted);
    relayed->bindings()
        .create(kPeer, base::RealClock().Now())
        ->setState(turn::bindingState::bindingStateReady);
  }
  ~Relay() {
    (void)relayed->Close();
    client->Close();
    (void)conn->Close();
    (void)sink->Close();
  }
};

void BM_RelayedWriteChannelData(benchmark::State& state) {
  Relay r;
  const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 7);
  for (auto _ : state) {
    if (r.relayed->WriteTo(payload, kPeer)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_RelayedWriteChannelData)->Arg(100)->Arg(1200);

void BM_ReferenceBareWriteTo(benchmark::State& state) {
  Relay r;
  const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 7);
  const auto to = *r.sink->LocalAddr().IPPort();
  for (auto _ : state) {
    if (r.conn->WriteTo(payload, to)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ReferenceBareWriteTo)->Arg(100)->Arg(1200);

void BM_RelayedInboundChannelData(benchmark::State& state) {
  Relay r;
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> msg(4 + n, 7);
  msg[0] = 0x40;
  msg[1] = 0x00;
  msg[2] = static_cast<uint8_t>(n >> 8);
  msg[3] = static_cast<uint8_t>(n);
  const auto from = *r.client->TURNServerAddr();
  std::vector<uint8_t> buf(1500);
  for (auto _ : state) {
    if (!r.client->HandleInbound(msg, from)) state.SkipWithError("not handled");
    auto p = r.relayed->ReadFrom(buf);
    if (!p) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_RelayedInboundChannelData)->Arg(100)->Arg(1200);

void BM_ReferenceCopy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> msg(4 + n, 7);
  std::vector<uint8_t> buf(1500);
  for (auto _ : state) {
    std::memcpy(buf.data(), msg.data() + 4, n);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ReferenceCopy)->Arg(100)->Arg(1200);

}  // namespace
