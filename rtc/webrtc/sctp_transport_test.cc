// The SCTP transport's acceptance of the channels a peer opens, against a peer that writes its
// SCTP packets by hand: streams waiting for their open message hold no thread, and the pending
// opens and open channels of one association are capped, with every stream beyond the caps
// reset.
#include "rtc/webrtc/sctp_transport.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <future>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/net/conn.h"
#include "rtc/datachannel/message.h"
#include "rtc/sctp/serial.h"
#include "rtc/sctp/test_ends.h"
#include "rtc/sctp/udp_conn.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/data_channel.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' count of live heap bytes (their allocator replaces malloc's).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vantrel::webrtc {
namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
int64_t Status(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Bytes allocated and not yet freed (what the allocator's caches and a sanitizer's quarantine
// hold besides is left out).
int64_t LiveHeap() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

// The peer: an association core of ours answers the handshake over a UDP socket; after it the
// test writes whatever DATA chunks it likes, sends them again until acknowledged, acknowledges
// what our side sends, and notes the streams our side resets. It never resets a stream itself.
class HandPeer {
 public:
  HandPeer() : core_("peer") {
    mine_ = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    theirs_ = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    to_ = *theirs_->LocalAddr().IPPort();
    (void)theirs_->SetReadBuffer(4 << 20);
    (void)mine_->SetReadBuffer(4 << 20);
  }

  // Our side's association, over the other socket.
  std::shared_ptr<sctp::Association> Connect() {
    auto conn = std::make_shared<sctp::UdpConn>(theirs_, *mine_->LocalAddr().IPPort());
    auto fa = std::async(std::launch::async,
                         [conn] { return sctp::ClientWithOptions({sctp::WithNetConn(conn)}); });
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (fa.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
      for (auto& raw : Receive(20ms)) {
        (void)core_.core->handleInbound(sctp::Bytes::Own(std::move(raw)), Now());
      }
      for (auto& p : core_.core->gatherOutbound(Now()).packets) Send(p);
    }
    auto a = fa.get();
    EXPECT_TRUE(a) << a.error().Message();
    EXPECT_EQ(core_.core->state(), sctp::established);
    next_tsn_ = core_.core->myNextTSN();
    acked_ = next_tsn_ - 1;
    their_cum_ = core_.core->payloadQueue().getcumulativeTSN();
    return a ? *a : nullptr;
  }

  // One message per stream, as a single I-DATA chunk: whole, or only its first fragment.
  void Flood(const std::vector<uint16_t>& streams, const std::vector<uint8_t>& msg, bool whole) {
    std::vector<std::vector<uint8_t>> packets;
    sctp::Packet p = Header();
    size_t size = sctp::commonHeaderSize;
    for (uint16_t si : streams) {
      auto d = std::make_shared<sctp::ChunkPayloadData>();
      d->iData = true;
      d->typ = sctp::ctIData;
      d->tsn = next_tsn_++;
      d->streamIdentifier = si;
      d->beginningFragment = true;
      d->endingFragment = whole;
      d->payloadType = datachannel::PPIDDCEP;
      d->userData = sctp::Bytes::Copy(msg);
      const size_t n = 20 + (msg.size() + 3) / 4 * 4;
      if (size + n > 1191) {
        packets.push_back(*p.Marshal(true));
        p = Header();
        size = sctp::commonHeaderSize;
      }
      p.chunks.push_back(d);
      size += n;
    }
    if (!p.chunks.empty()) packets.push_back(*p.Marshal(true));
    // A few packets at a time, each batch sent again until our side has acknowledged it.
    for (size_t i = 0; i < packets.size(); i += 16) {
      const size_t n = std::min<size_t>(16, packets.size() - i);
      for (int attempt = 0; attempt < 50 && !Acked(packets, i, n); attempt++) {
        for (size_t k = i; k < i + n; k++) Send(packets[k]);
        const auto until = std::chrono::steady_clock::now() + 300ms;
        while (!Acked(packets, i, n) && std::chrono::steady_clock::now() < until) Take(20ms);
      }
      ASSERT_TRUE(Acked(packets, i, n)) << "batch " << i << " never acknowledged";
    }
  }

  // Reads what our side sends for a while.
  void Drain(base::Duration d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) Take(20ms);
  }
  size_t Resets() const { return reset_.size(); }
  const std::set<uint16_t>& ResetStreams() const { return reset_; }
  // The stream of each DATA_CHANNEL_ACK our side sent.
  const std::set<uint16_t>& Acks() const { return acks_; }

 private:
  base::Time Now() const { return base::RealClock().Now(); }
  sctp::Packet Header() const {
    sctp::Packet p;
    p.sourcePort = p.destinationPort = sctp::defaultSCTPSrcDstPort;
    p.verificationTag = core_.core->peerVerificationTag();
    return p;
  }
  void Send(const std::vector<uint8_t>& raw) { ASSERT_FALSE(mine_->WriteTo(raw, to_)); }
  std::vector<std::vector<uint8_t>> Receive(base::Duration wait) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(9000);
    (void)mine_->SetReadDeadline(Now() + wait);
    for (;;) {
      auto r = mine_->ReadFrom(buf);
      if (!r) break;
      out.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->n));
      (void)mine_->SetReadDeadline(Now());
    }
    return out;
  }

  // Handles what our side sent: SACKs move the acknowledged point, its data is acknowledged, its
  // reset requests are noted.
  void Take(base::Duration wait) {
    bool sack = false;
    for (auto& raw : Receive(wait)) {
      sctp::Packet p;
      if (p.Unmarshal(true, sctp::Bytes::Own(std::move(raw)))) continue;
      for (const auto& c : p.chunks) {
        if (c->typ == sctp::ctSack) {
          auto* s = static_cast<sctp::ChunkSelectiveAck*>(c.get());
          if (sctp::sna32GT(s->cumulativeTSNAck, acked_)) acked_ = s->cumulativeTSNAck;
        } else if (c->typ == sctp::ctReconfig) {
          auto* r = static_cast<sctp::ChunkReconfig*>(c.get());
          for (const auto& param : {r->paramA, r->paramB}) {
            if (auto req = std::dynamic_pointer_cast<sctp::ParamOutgoingResetRequest>(param)) {
              reset_.insert(req->streamIdentifiers.begin(), req->streamIdentifiers.end());
            }
          }
        } else if (c->typ == sctp::ctIData || c->typ == sctp::ctPayloadData) {
          auto* d = static_cast<sctp::ChunkPayloadData*>(c.get());
          if (d->tsn == their_cum_ + 1) their_cum_ = d->tsn;
          if (d->payloadType == datachannel::PPIDDCEP) acks_.insert(d->streamIdentifier);
          sack = true;
        }
      }
    }
    if (sack) {
      auto s = std::make_shared<sctp::ChunkSelectiveAck>();
      s->cumulativeTSNAck = their_cum_;
      s->advertisedReceiverWindowCredit = 1 << 20;
      sctp::Packet p = Header();
      p.chunks = {s};
      Send(*p.Marshal(true));
    }
  }
  bool Acked(const std::vector<std::vector<uint8_t>>& packets, size_t i, size_t n) const {
    // The last TSN of the batch: packets are in TSN order.
    sctp::Packet p;
    if (p.Unmarshal(true, sctp::Bytes::Copy(packets[i + n - 1]))) return false;
    const uint32_t last = static_cast<sctp::ChunkPayloadData*>(p.chunks.back().get())->tsn;
    return sctp::sna32GTE(acked_, last);
  }

  sctp::End core_;
  std::shared_ptr<base::net::PacketConn> mine_, theirs_;
  base::net::AddrPort to_;
  uint32_t next_tsn_ = 0;
  uint32_t acked_ = 0;
  uint32_t their_cum_ = 0;
  std::set<uint16_t> reset_;
  std::set<uint16_t> acks_;
};

struct Transport {
  explicit Transport(base::VirtualClock& clock) {
    SettingEngine s;
    s.DetachDataChannels();
    s.Clock = &clock;
    sink = std::make_shared<base::MemorySink>();
    s.LoggerFactory = std::make_shared<base::LoggerFactory>(sink, base::LogLevel::kWarn);
    api = NewAPI({WithSettingEngine(s)});
    transport = api->NewSCTPTransport(nullptr);
  }
  ~Transport() {
    std::unique_lock lk(transport->lock);
    transport->dataChannels.clear();
  }
  int Logged(std::string_view part) const {
    int n = 0;
    for (const auto& l : sink->Lines()) n += l.message.find(part) != std::string::npos;
    return n;
  }
  std::shared_ptr<base::MemorySink> sink;
  std::shared_ptr<API> api;
  std::shared_ptr<SCTPTransport> transport;
};

std::vector<uint16_t> Streams(uint16_t first, size_t n) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < n; i++) out.push_back(static_cast<uint16_t>(first + 2 * i));
  return out;
}

// 20,000 streams whose open message never completes (one first fragment each): no thread per
// stream and no memory that grows with them. 128 wait; the rest are refused and reset at once,
// with a few log lines; after 30 s the waiting ones are refused as well, and the association
// holds none of them.
TEST(SCTPTransportAccept, OpensThatNeverFinishHoldNoThreadEach) {
  base::VirtualClock clock;
  HandPeer peer;
  auto ours = peer.Connect();
  ASSERT_TRUE(ours);
  Transport t(clock);
  int accepted = 0;
  t.transport->OnDataChannel([&](std::shared_ptr<DataChannel>) { accepted++; });
  t.transport->setAssociation(ours);
  base::TaskHandle loop = t.transport->startAcceptLoop(ours, {});
  peer.Drain(50ms);
  const int64_t threads = Status("Threads"), rss = Status("VmRSS"), heap = LiveHeap();

  const std::vector<uint8_t> first = {datachannel::kMessageTypeOpen, 0, 0, 0, 0, 0};
  constexpr size_t kStreams = 20000;
  peer.Flood(Streams(1, kStreams), first, false);
  const size_t refused = kStreams - SCTPTransport::kMaxPendingOpens;
  ASSERT_TRUE(Eventually([&] {
    peer.Drain(20ms);
    return peer.Resets() >= refused;
  })) << peer.Resets();
  EXPECT_EQ(peer.Resets(), refused);
  // Pooled workers (timer callbacks, tasks) come and go with the load; a thread per waiting
  // stream would add 128.
  constexpr int64_t kPooled = 16;
  EXPECT_LE(Status("Threads"), threads + kPooled);
  // What stays allocated is the waiting streams' and a few tables', not the refused ones'. RSS
  // also holds what the allocator (and a sanitizer's quarantine, up to 256 MiB by default) keeps
  // of the freed memory, which the live heap does not count.
  const int64_t heap_grown = LiveHeap() - heap, rss_grown = (Status("VmRSS") - rss) * 1024;
  std::printf("20000 streams: live heap %+lld bytes, RSS %+lld kB, threads %lld -> %lld\n",
              static_cast<long long>(heap_grown), static_cast<long long>(rss_grown / 1024),
              static_cast<long long>(threads), static_cast<long long>(Status("Threads")));
  // The live heap also counts the chunk records and slabs the association's pools keep for
  // reuse (a few MiB, more when the threads that return them lag); a stream left behind by each
  // of the 20,000 refused would be far more.
  EXPECT_LT(heap_grown, 16 << 20);
  EXPECT_LT(rss_grown, int64_t{512} << 20);
  EXPECT_EQ(ours->StreamCount(), SCTPTransport::kMaxPendingOpens);
  EXPECT_LE(t.Logged("refused"), 10);

  // The waiting ones time out.
  clock.Advance(SCTPTransport::kAcceptOpenTimeout + 1s);
  ASSERT_TRUE(Eventually([&] {
    peer.Drain(20ms);
    return peer.Resets() == kStreams;
  })) << peer.Resets();
  EXPECT_EQ(ours->StreamCount(), 0u);
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(ours->State(), sctp::established);
  EXPECT_LE(Status("Threads"), threads + kPooled);
  (void)ours->Close();
  loop.Join();
}

// Valid open messages, far more than the cap: channels open up to the cap, each acknowledged; every
// stream beyond it is refused and reset. A channel its user closes no longer counts, and makes room
// for another.
TEST(SCTPTransportAccept, OpenChannelsAreCapped) {
  base::VirtualClock clock;
  HandPeer peer;
  auto ours = peer.Connect();
  ASSERT_TRUE(ours);
  Transport t(clock);
  std::mutex mu;
  std::vector<std::shared_ptr<datachannel::ReadWriteCloser>> held;
  t.transport->OnDataChannel([&](std::shared_ptr<DataChannel> dc) {
    dc->OnOpen([&, weak = std::weak_ptr<DataChannel>(dc)] {
      auto s = weak.lock()->Detach();
      ASSERT_TRUE(s);
      std::lock_guard lk(mu);
      held.push_back(*s);
    });
  });
  t.transport->setAssociation(ours);
  base::TaskHandle loop = t.transport->startAcceptLoop(ours, {});
  peer.Drain(50ms);
  const int64_t threads = Status("Threads");

  const std::vector<uint8_t> open = *datachannel::Marshal(
      datachannel::ChannelOpen{datachannel::ChannelTypeReliable, 0, 0, "fwd", ""});
  constexpr size_t kStreams = 5000;
  peer.Flood(Streams(1, kStreams), open, true);
  const size_t cap = SCTPTransport::kMaxOpenChannels;
  auto count = [&] {
    std::lock_guard lk(mu);
    return held.size();
  };
  ASSERT_TRUE(Eventually([&] {
    peer.Drain(20ms);
    return peer.Resets() >= kStreams - cap && count() == cap && peer.Acks().size() == cap;
  })) << peer.Resets()
      << " resets, " << count() << " channels, " << peer.Acks().size() << " acks";
  EXPECT_EQ(peer.Resets(), kStreams - cap);
  for (uint16_t si : peer.Acks()) EXPECT_FALSE(peer.ResetStreams().contains(si)) << si;
  ASSERT_TRUE(Eventually([&] { return Status("Threads") <= threads + 2; })) << Status("Threads");
  EXPECT_EQ(ours->StreamCount(), cap);

  // The user closes 100 channels (their streams are reset): 100 new opens are taken, the one
  // after them is refused.
  const size_t resets = peer.Resets();
  {
    std::lock_guard lk(mu);
    for (size_t i = 0; i < 100; i++) ASSERT_FALSE(held[i]->Close());
  }
  peer.Flood(Streams(50001, 101), open, true);
  ASSERT_TRUE(Eventually([&] {
    peer.Drain(20ms);
    return count() == cap + 100 && peer.Resets() == resets + 100 + 1;
  })) << count()
      << " channels, " << peer.Resets() - resets << " more resets";
  EXPECT_TRUE(peer.ResetStreams().contains(50001 + 2 * 100));
  EXPECT_FALSE(peer.ResetStreams().contains(50001 + 2 * 99));
  (void)ours->Close();
  loop.Join();
}

}  // namespace
}  // namespace vantrel::webrtc
