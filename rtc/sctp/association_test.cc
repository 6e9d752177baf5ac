// Associations run by their loops over real UDP sockets on loopback: the handshake both ways,
// abort seen by the peer, close, the out-of-band start, T1 exhaustion on a virtual clock, and the
// SACK a read sends when it opens a full window; and the UDP connection they run over, whose
// batches keep each packet its own datagram.
#include "rtc/sctp/association.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "rtc/sctp/udp_conn.h"

namespace vantrel::sctp {
namespace {

using namespace std::chrono_literals;
using base::net::AddrPort;

// Two UDP sockets on loopback, each connected to the other.
struct UdpPair {
  UdpPair() {
    auto a = base::net::ListenPacket("udp4", "127.0.0.1:0");
    auto b = base::net::ListenPacket("udp4", "127.0.0.1:0");
    EXPECT_TRUE(a && b);
    pa = *a;
    pb = *b;
    conn_a = std::make_shared<UdpConn>(pa, *AddrPort::Parse(pb->LocalAddr().text));
    conn_b = std::make_shared<UdpConn>(pb, *AddrPort::Parse(pa->LocalAddr().text));
  }
  std::shared_ptr<base::net::PacketConn> pa, pb;
  std::shared_ptr<UdpConn> conn_a, conn_b;
};

std::vector<ClientOption> Options(std::shared_ptr<base::net::Conn> conn, std::string name,
                                  std::shared_ptr<base::LogSink> sink = base::NullSink()) {
  Config named;
  named.Name = std::move(name);
  return {WithNetConn(std::move(conn)),
          WithLoggerFactory(std::make_shared<base::LoggerFactory>(sink, base::LogLevel::kDebug)),
          WithMTU(1191), WithMaxMessageSize(65535), named};
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A batch goes out as runs of equal-size packets (one GSO send each where the kernel can): every
// packet still arrives as its own datagram, whole and in order, whatever the sizes.
TEST(UdpConn, BatchArrivesAsTheSameDatagrams) {
  UdpPair udp;
  const std::vector<size_t> sizes = {1191, 1191, 1191, 700, 1191, 1191, 28, 28, 1191, 1200, 5};
  std::vector<std::vector<uint8_t>> pkts;
  for (size_t i = 0; i < sizes.size(); i++) {
    std::vector<uint8_t> p(sizes[i]);
    for (size_t j = 0; j < p.size(); j++) p[j] = static_cast<uint8_t>(i * 31 + j);
    pkts.push_back(std::move(p));
  }
  ASSERT_FALSE(udp.conn_a->WritePackets(pkts));
  ASSERT_FALSE(udp.conn_b->SetReadDeadline(base::RealClock().Now() + 5s));
  std::vector<uint8_t> buf(1500 * pkts.size());
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < pkts.size(); i++) bufs.push_back(std::span(buf).subspan(i * 1500, 1500));
  std::vector<size_t> got_sizes(pkts.size());
  size_t got = 0;
  while (got < pkts.size()) {
    auto n =
        udp.conn_b->ReadPackets(std::span(bufs).subspan(got), std::span(got_sizes).subspan(got));
    ASSERT_TRUE(n) << n.error().Message();
    got += *n;
  }
  for (size_t i = 0; i < pkts.size(); i++) {
    ASSERT_EQ(got_sizes[i], pkts[i].size()) << "datagram " << i;
    EXPECT_TRUE(std::equal(pkts[i].begin(), pkts[i].end(), bufs[i].begin())) << "datagram " << i;
  }
}

TEST(Association, CrossingHandshakeThenAbortSeenByPeer) {
  UdpPair udp;
  auto sink_b = std::make_shared<base::MemorySink>();
  auto fa = std::async(std::launch::async, [&] { return ClientWithOptions(Options(udp.conn_a, "a")); });
  auto fb = std::async(std::launch::async,
                       [&] { return ClientWithOptions(Options(udp.conn_b, "b", sink_b)); });
  auto a = fa.get();
  auto b = fb.get();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  auto [meta, ok] = (*a)->Metadata();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(meta.MessageInterleavingEnabled);
  EXPECT_GT((*a)->BytesSent(), 0u);
  EXPECT_GT((*b)->BytesReceived(), 0u);
  EXPECT_EQ((*a)->MTU(), 1191u);
  EXPECT_EQ((*a)->MaxMessageSize(), 65535u);

  (*a)->Abort("");
  EXPECT_TRUE((*a)->ReadLoopDone());
  EXPECT_EQ((*a)->State(), closed);
  // The peer's read loop ends with the ABORT's error.
  ASSERT_TRUE(WaitFor([&] { return (*b)->ReadLoopDone(); }));
  EXPECT_EQ((*b)->State(), closed);
  bool seen = false;
  for (const auto& l : sink_b->Lines()) {
    seen |= l.message == "[b] readLoop exited [b] abort chunk, with following errors: (User "
                         "Initiated Abort: )";
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE((*b)->Metadata().second);
  (void)(*b)->Close();
}

TEST(Association, PassiveEndAnswersWithThePortsOfTheInit) {
  UdpPair udp;
  // The passive end sends nothing until the INIT comes; its peer starts late on purpose.
  auto opts_b = Options(udp.conn_b, "b");
  opts_b.push_back(WithPassive(true));
  auto fb = std::async(std::launch::async, [&] { return ClientWithOptions(opts_b); });
  std::vector<uint8_t> buf(2048);
  ASSERT_FALSE(udp.pa->SetReadDeadline(base::RealClock().Now() + 200ms));
  EXPECT_FALSE(udp.pa->ReadFrom(buf));
  ASSERT_FALSE(udp.pa->SetReadDeadline(base::Time{}));

  auto opts_a = Options(udp.conn_a, "a");
  opts_a.push_back(WithPorts(6001, 7002));
  auto a = ClientWithOptions(opts_a);
  auto b = fb.get();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE((*b)->Metadata().second);
  // Data crosses both ways with those ports.
  auto sa = (*a)->OpenStream(3, PayloadTypeWebRTCBinary);
  ASSERT_TRUE(sa);
  ASSERT_TRUE((*sa)->Write(std::vector<uint8_t>{1, 2, 3}));
  auto sb = (*b)->AcceptStream();
  ASSERT_TRUE(sb);
  auto r = (*sb)->ReadSCTP(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 3u);
  (void)(*a)->Close();
  (void)(*b)->Close();
}

TEST(Association, CloseEndsBothLoops) {
  UdpPair udp;
  auto fa = std::async(std::launch::async, [&] { return ClientWithOptions(Options(udp.conn_a, "a")); });
  auto b = ClientWithOptions(Options(udp.conn_b, "b"));
  auto a = fa.get();
  ASSERT_TRUE(a && b);
  auto sink = std::make_shared<base::MemorySink>();
  EXPECT_FALSE((*a)->Close());
  EXPECT_TRUE((*a)->ReadLoopDone());
  EXPECT_EQ((*a)->State(), closed);
  // A second Close reports what closing the socket again says.
  EXPECT_TRUE(base::Is((*a)->Close(), base::net::kErrClosed));
  (void)(*b)->Close();
}

TEST(Association, OutOfBandStartNeedsNoPacket) {
  UdpPair udp;
  auto ta = GenerateOutOfBandToken({WithMaxReceiveBufferSize(1 << 20)});
  auto tb = GenerateOutOfBandToken({WithEnableZeroChecksum(true)});
  ASSERT_TRUE(ta && tb);
  auto opts_a = Options(udp.conn_a, "a");
  opts_a.push_back(WithSNAP(*ta, *tb));
  auto a = ClientWithOptions(opts_a);
  ASSERT_TRUE(a) << a.error().Message();
  auto [meta, ok] = (*a)->Metadata();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(meta.ZeroChecksumSendingEnabled);
  EXPECT_EQ((*a)->BytesSent(), 0u);
  (void)(*a)->Close();

  auto small = GenerateOutOfBandToken({WithMaxReceiveBufferSize(1000)});
  ASSERT_FALSE(small);
  EXPECT_TRUE(base::Is(small.error(), ErrInitAdvertisedReceiver1500));
}

// The start in two steps returns once the INIT has left, before the peer has even begun (the
// one-step start would wait here); the wait for the handshake then ends with the association up.
// An out-of-band start has nothing to wait for.
TEST(Association, StartWithoutWaitingThenAwaitEstablished) {
  UdpPair udp;
  auto a = StartClientWithOptions(Options(udp.conn_a, "a"));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_GT((*a)->BytesSent(), 0u);
  EXPECT_FALSE((*a)->Metadata().second);
  auto b =
      std::async(std::launch::async, [&] { return ClientWithOptions(Options(udp.conn_b, "b")); });
  EXPECT_FALSE((*a)->AwaitEstablished());
  EXPECT_TRUE((*a)->Metadata().second);
  auto got_b = b.get();
  ASSERT_TRUE(got_b) << got_b.error().Message();
  (void)(*a)->Close();
  (void)(*got_b)->Close();

  UdpPair udp2;
  auto ta = GenerateOutOfBandToken({});
  auto tb = GenerateOutOfBandToken({});
  ASSERT_TRUE(ta && tb);
  auto opts = Options(udp2.conn_a, "snap");
  opts.push_back(WithSNAP(*ta, *tb));
  auto snap = StartClientWithOptions(opts);
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_FALSE((*snap)->AwaitEstablished());
  (void)(*snap)->Close();
}

TEST(Association, OptionRefusals) {
  struct Case {
    std::vector<ClientOption> opts;
    std::string text;
  } cases[] = {
      {{}, "netConn must not be nil"},
      {{WithNetConn(nullptr)}, "netConn must not be nil"},
      {{WithLoggerFactory(nullptr)}, "loggerFactory must not be nil"},
      {{WithMTU(35)}, "MTU option is too small"},
      {{WithMTU(0)}, "MTU option cannot be set to zero"},
      {{WithMaxMessageSize(0)}, "MaxMessageSize option cannot be set to zero"},
      {{WithMaxReceiveBufferSize(0)}, "MaxReceiveBuffer option cannot be set to zero"},
      {{WithRTOMax(0)}, "RTO max was set to <= 0"},
      {{WithSNAP({}, {1})}, "SNAP token is invalid"},
  };
  for (const auto& c : cases) {
    auto a = ClientWithOptions(c.opts);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.text);
  }
  auto cfg = buildClientConfig({WithMTU(36)}, false);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->MTU, 36u);
  Config zero_mtu;
  cfg = buildClientConfig({WithMTU(1000), zero_mtu}, false);
  EXPECT_EQ(cfg->MTU, 1000u);
  for (std::string name : {"bbr", "BBR", "bbr "}) {
    cfg = buildClientConfig({WithCongestionControl(name)}, false);
    EXPECT_EQ(cfg->CongestionControl, name);
  }
}

TEST(Association, T1ExhaustionOnVirtualTime) {
  UdpPair udp;
  base::VirtualClock clock;
  Config c;
  c.clock = &clock;
  auto opts = Options(udp.conn_a, "a");
  opts.push_back(c);
  opts.push_back(WithRTOMax(2000));
  // Nobody answers. Each INIT is read at the silent socket before the clock moves on: the write
  // loop sends it on its own thread, and the handshake's failure would stop that loop before a
  // late INIT went out.
  std::vector<uint8_t> buf(2048);
  auto next_init = [&](base::Duration limit) {
    for (;;) {
      (void)udp.pb->SetReadDeadline(
          std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()) + limit);
      auto r = udp.pb->ReadFrom(buf);
      if (!r) return false;
      if (r->n > 12 && buf[12] == ctInit) return true;
    }
  };
  auto fa = std::async(std::launch::async, [&] { return ClientWithOptions(opts); });
  ASSERT_TRUE(next_init(20s)) << "no first INIT";
  // The INIT goes again after 1 s, then every 2 s (the RTO doubles up to its cap); eight resends
  // and the ninth timeout ends the handshake 17 s after it began.
  for (int s = 1; s <= 17; s++) {
    ASSERT_TRUE(clock.WaitForTimers(1, 20s)) << s;
    clock.Advance(1s);
    if (s % 2 == 1 && s < 17) { ASSERT_TRUE(next_init(20s)) << "no INIT after " << s << " s"; }
  }
  auto a = fa.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), ErrHandshakeInitAck));
  EXPECT_FALSE(next_init(200ms)) << "an INIT after the handshake failed";
  (void)udp.conn_a->Close();
}

// A connection that notes the task that wrote the first INIT through it.
class InitWatch final : public base::net::Conn {
 public:
  explicit InitWatch(std::shared_ptr<UdpConn> c) : c_(std::move(c)) {}
  std::optional<std::thread::id> InitWriter() {
    std::lock_guard lk(mu_);
    return init_writer_;
  }

  base::Error Close() override { return c_->Close(); }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  base::Error SetDeadline(base::Time t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return c_->Read(p); }
  base::Error DoWrite(std::span<const uint8_t> p) override {
    if (p.size() > 12 && p[12] == ctInit) {
      std::lock_guard lk(mu_);
      if (!init_writer_) init_writer_ = std::this_thread::get_id();
    }
    return c_->Write(p);
  }

 private:
  std::shared_ptr<UdpConn> c_;
  std::mutex mu_;
  std::optional<std::thread::id> init_writer_;
};

// The INIT leaves from the task that starts the association, not after the loops' tasks have
// been scheduled, which can take milliseconds on a busy machine; the handshake completes as
// before.
TEST(Association, InitLeavesFromTheStartingTask) {
  UdpPair udp;
  auto wa = std::make_shared<InitWatch>(udp.conn_a);
  auto wb = std::make_shared<InitWatch>(udp.conn_b);
  std::thread::id ta, tb = std::this_thread::get_id();
  auto fa = std::async(std::launch::async, [&] {
    ta = std::this_thread::get_id();
    return ClientWithOptions(Options(wa, "a"));
  });
  auto b = ClientWithOptions(Options(wb, "b"));
  auto a = fa.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(wa->InitWriter(), ta);
  EXPECT_EQ(wb->InitWriter(), tb);
  (void)(*a)->Close();
  (void)(*b)->Close();
}

// Starts both ends at once (each one's handshake needs the other) and keeps what they became.
void StartBoth(const std::vector<ClientOption>& oa, const std::vector<ClientOption>& ob,
               std::shared_ptr<Association>& a, std::shared_ptr<Association>& b) {
  auto fa = std::async(std::launch::async, [&] { return ClientWithOptions(oa); });
  auto rb = ClientWithOptions(ob);
  auto ra = fa.get();
  EXPECT_TRUE(ra && rb);
  if (ra) a = *ra;
  if (rb) b = *rb;
}

// Two established associations over loopback UDP.
struct Pair {
  explicit Pair(std::vector<ClientOption> extra = {}) {
    auto oa = Options(udp.conn_a, "a");
    auto ob = Options(udp.conn_b, "b");
    for (auto& o : extra) {
      oa.push_back(o);
      ob.push_back(o);
    }
    StartBoth(oa, ob, a, b);
  }
  ~Pair() {
    if (a) (void)a->Close();
    if (b) (void)b->Close();
  }
  UdpPair udp;
  std::shared_ptr<Association> a, b;
};

// Writes `total` bytes in messages of `size`, keeping at most `high` bytes buffered, as a data
// channel user does with the low-threshold callback.
void WriteAll(Stream& s, size_t total, size_t size, uint64_t high = 1 << 20) {
  // The callback can still run after this returns, so what it touches is shared with it.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto sig = std::make_shared<Signal>();
  s.SetBufferedAmountLowThreshold(high / 2);
  s.OnBufferedAmountLow([sig] {
    std::lock_guard lk(sig->mu);
    sig->cv.notify_all();
  });
  std::vector<uint8_t> msg(size);
  for (size_t off = 0; off < total; off += size) {
    for (size_t i = 0; i < size; i++) msg[i] = static_cast<uint8_t>((off + i) * 131);
    {
      std::unique_lock lk(sig->mu);
      sig->cv.wait_for(lk, 100ms, [&] { return s.BufferedAmount() < high; });
    }
    ASSERT_TRUE(s.Write(msg));
  }
}

TEST(Association, StreamsCarryMessagesBothWays) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  auto sa = p.a->OpenStream(7, PayloadTypeWebRTCBinary);
  ASSERT_TRUE(sa);
  constexpr size_t kSize = 65535, kTotal = 128 * kSize;
  std::thread writer([&] { WriteAll(**sa, kTotal, kSize); });
  auto sb = p.b->AcceptStream();
  ASSERT_TRUE(sb);
  EXPECT_EQ((*sb)->StreamIdentifier(), 7);
  std::vector<uint8_t> buf(kSize);
  // A stuck transfer fails the test instead of hanging it.
  (void)(*sb)->SetReadDeadline(p.b->clock().Now() + 60s);
  size_t got = 0;
  bool intact = true;
  while (got < kTotal) {
    auto r = (*sb)->ReadSCTP(buf);
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.n, kSize);
    EXPECT_EQ(r.ppi, PayloadTypeWebRTCBinary);
    for (size_t i = 0; i < kSize; i++) intact &= buf[i] == static_cast<uint8_t>((got + i) * 131);
    got += r.n;
  }
  writer.join();
  EXPECT_TRUE(intact);
  // The reply on the same stream identifier goes back on the accepted stream.
  ASSERT_TRUE((*sb)->Write(std::vector<uint8_t>{1, 2, 3}));
  auto r = (*sa)->ReadSCTP(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 3u);
  ASSERT_TRUE(WaitFor([&] { return (*sa)->BufferedAmount() == 0; }));

  // The association's end: readers and acceptors get their errors.
  (void)p.a->Close();
  ASSERT_TRUE(WaitFor([&] { return p.a->ReadLoopDone(); }));
  EXPECT_TRUE(base::Is(p.a->AcceptStream().error(), base::kEOF));
  EXPECT_TRUE((*sa)->ReadSCTP(buf).err);
  EXPECT_TRUE(base::Is(p.a->OpenStream(8, 0).error(), ErrAssociationClosed));
}

// In the blocking-write mode a write waits until the previous message has left the pending
// queue; a deadline that passes first returns its error and queues nothing.
TEST(Association, BlockingWrites) {
  Pair p({WithBlockWrite(true)});
  ASSERT_TRUE(p.a && p.b);
  auto s = p.a->OpenStream(1, PayloadTypeWebRTCBinary);
  ASSERT_TRUE(s);
  std::vector<uint8_t> msg(60000, 5);
  // The receive buffer (1 MiB) holds fewer than the 20 messages: the reader must keep up.
  std::atomic<int> read{0};
  std::thread reader([&] {
    auto sb = p.b->AcceptStream();
    ASSERT_TRUE(sb);
    (void)(*sb)->SetReadDeadline(p.b->clock().Now() + 60s);
    std::vector<uint8_t> buf(msg.size());
    for (int i = 0; i < 20; i++) {
      ASSERT_FALSE((*sb)->ReadSCTP(buf).err);
      read++;
    }
  });
  for (int i = 0; i < 20; i++) ASSERT_TRUE((*s)->Write(msg));
  // A write whose deadline has passed while the previous one waits gives up and queues nothing.
  ASSERT_FALSE((*s)->SetWriteDeadline(p.a->clock().Now() - 1s));
  auto late = (*s)->Write(msg);
  if (!late) {
    EXPECT_TRUE(base::Is(late.error(), base::kDeadlineExceeded));
  }
  ASSERT_FALSE((*s)->SetWriteDeadline(base::Time{}));
  reader.join();
  EXPECT_EQ(read.load(), 20);
}

// A reader that empties a full receive window tells the sender at once: with the clock stopped
// no timer can help (no delayed SACK, no retransmission or probe timeout), so the stalled
// transfer goes on only through the SACK that the read itself sends once half the window is free.
TEST(Association, ReadThatOpensAFullWindowSendsASack) {
  // Closing does not wait for the write loop, which reads the clock on its way out: the clock
  // outlives the test.
  static auto* clock = new base::VirtualClock();
  Config c;
  c.clock = clock;
  constexpr uint32_t kWindow = 64 * 1024;
  Pair p({c, WithMaxReceiveBufferSize(kWindow)});
  ASSERT_TRUE(p.a && p.b);
  auto sa = p.a->OpenStream(1, PayloadTypeWebRTCBinary);
  ASSERT_TRUE(sa);
  constexpr size_t kSize = 8 * 1024, kCount = 32;  // four windows' worth
  for (size_t i = 0; i < kCount; i++) {
    ASSERT_TRUE((*sa)->Write(std::vector<uint8_t>(kSize, static_cast<uint8_t>(i))));
  }
  auto sb = p.b->AcceptStream();
  ASSERT_TRUE(sb);
  // The window fills and the sender stops: it has learnt that the peer has no room left.
  ASSERT_TRUE(WaitFor([&] { return (*sb)->getNumBytesInReassemblyQueue() + kSize > kWindow; }));
  ASSERT_TRUE(WaitFor([&] { return p.a->SendState().PeerRwnd < kSize; }));
  ASSERT_GT(p.a->SendState().Pending, 0);
  std::atomic<size_t> read{0};
  std::atomic<bool> intact{true};
  std::thread reader([&] {
    std::vector<uint8_t> buf(kSize);
    for (size_t i = 0; i < kCount; i++) {
      auto r = (*sb)->ReadSCTP(buf);
      if (r.err) return;
      intact = intact && r.n == kSize && buf[0] == static_cast<uint8_t>(i);
      read++;
    }
  });
  // A stalled transfer fails through this real-time wait; closing ends the blocked read.
  bool all = WaitFor([&] { return read.load() == kCount; });
  if (!all) (void)p.b->Close();
  reader.join();
  EXPECT_TRUE(all) << "only " << read.load() << " of " << kCount << " messages came";
  EXPECT_TRUE(intact);
}

// Packets that do not carry the association's verification tag are dropped on the real read
// path too: a forged ABORT or SHUTDOWN from the peer's own address ends nothing, and the data
// after them still flows.
TEST(Association, PacketsWithAnotherTagAreDropped) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  auto forge = [](std::shared_ptr<Chunk> c, uint32_t tag) {
    Packet pkt;
    pkt.sourcePort = pkt.destinationPort = 5000;
    pkt.verificationTag = tag;
    pkt.chunks = {std::move(c)};
    return *pkt.Marshal(true);
  };
  const AddrPort to = *AddrPort::Parse(p.udp.pa->LocalAddr().text);
  ASSERT_FALSE(p.udp.pb->WriteTo(forge(std::make_shared<ChunkShutdown>(), 0x1d2c3b4a), to));
  ASSERT_FALSE(p.udp.pb->WriteTo(forge(std::make_shared<ChunkAbort>(), 0), to));
  auto sb = p.b->OpenStream(3, PayloadTypeWebRTCBinary);
  ASSERT_TRUE(sb);
  ASSERT_TRUE((*sb)->Write(std::vector<uint8_t>{9}));
  auto sa = p.a->AcceptStream();
  ASSERT_TRUE(sa);
  std::vector<uint8_t> buf(10);
  ASSERT_FALSE((*sa)->SetReadDeadline(p.a->clock().Now() + 10s));
  auto r = (*sa)->ReadSCTP(buf);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(p.a->State(), established);
  EXPECT_EQ(p.b->State(), established);
  EXPECT_EQ(p.a->WireCounts().BadPackets, 2u);
  EXPECT_EQ(p.a->WireCounts().ChunksShutdown, 0u);
}

// Shutdown: what was written before it arrives whole, the peer's SHUTDOWN ACK is answered, and
// both ends end; a second call finds nothing to shut down.
TEST(Association, ShutdownEndsBothEnds) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  auto sa = p.a->OpenStream(7, PayloadTypeWebRTCBinary);
  ASSERT_TRUE(sa);
  constexpr size_t kSize = 60000, kCount = 20;
  for (size_t i = 0; i < kCount; i++) {
    ASSERT_TRUE((*sa)->Write(std::vector<uint8_t>(kSize, static_cast<uint8_t>(i))));
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return p.a->Shutdown(ctx); });
  auto sb = p.b->AcceptStream();
  ASSERT_TRUE(sb);
  std::vector<uint8_t> buf(kSize);
  for (size_t i = 0; i < kCount; i++) {
    auto r = (*sb)->ReadSCTP(buf);
    ASSERT_FALSE(r.err) << i << ": " << r.err.Message();
    ASSERT_EQ(r.n, kSize);
    EXPECT_EQ(buf[0], static_cast<uint8_t>(i));
  }
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(p.a->ReadLoopDone());
  ASSERT_TRUE(WaitFor([&] { return p.b->ReadLoopDone(); }));
  EXPECT_EQ(p.b->State(), closed);
  EXPECT_TRUE((*sb)->ReadSCTP(buf).err) << "the stream ends with its association";
  EXPECT_TRUE(base::Is(p.a->Shutdown(base::Background()), ErrShutdownNotEstablished));
  cancel();
}

// Writes that race a shutdown: each one either fails or reaches the peer, in order, before the
// association ends; none is taken and then lost. Four writers on four streams keep writing
// until a write fails while the shutdown begins among them.
TEST(Association, WritesRacingAShutdownAreRefusedOrDelivered) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  constexpr int kStreams = 4;
  constexpr size_t kSize = 3000;
  std::vector<std::shared_ptr<Stream>> out;
  for (int i = 0; i < kStreams; i++) {
    auto s = p.a->OpenStream(static_cast<uint16_t>(10 + i), PayloadTypeWebRTCBinary);
    ASSERT_TRUE(s);
    out.push_back(*s);
  }
  std::atomic<int> started{0};
  std::vector<uint32_t> written(kStreams, 0);
  std::vector<std::thread> writers;
  for (int i = 0; i < kStreams; i++) {
    writers.emplace_back([&, i] {
      std::vector<uint8_t> msg(kSize);
      for (uint32_t n = 0;; n++) {
        std::memcpy(msg.data(), &n, sizeof n);
        if (!out[i]->Write(msg)) return;
        written[i] = n + 1;
        if (n == 20) started++;
        if (n > 5000) return;  // the shutdown came late; the check holds all the same
      }
    });
  }
  // The reader keeps the window open; each stream's messages are numbered from 0.
  std::vector<uint32_t> received(kStreams, 0);
  std::atomic<bool> ordered{true};
  std::thread reader([&] {
    std::vector<std::shared_ptr<Stream>> in;
    for (int i = 0; i < kStreams; i++) {
      auto s = p.b->AcceptStream();
      if (!s) return;
      in.push_back(*s);
    }
    std::vector<std::thread> readers;
    for (auto& s : in) {
      readers.emplace_back([&, s] {
        const int at = s->StreamIdentifier() - 10;
        std::vector<uint8_t> mine(kSize);
        for (;;) {
          auto r = s->ReadSCTP(mine);
          if (r.err) return;
          uint32_t n;
          std::memcpy(&n, mine.data(), sizeof n);
          if (n != received[at]) ordered = false;
          received[at]++;
        }
      });
    }
    for (auto& t : readers) t.join();
  });
  ASSERT_TRUE(WaitFor([&] { return started.load() == kStreams; }));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  EXPECT_FALSE(p.a->Shutdown(ctx));
  for (auto& t : writers) t.join();
  reader.join();
  cancel();
  EXPECT_TRUE(ordered.load());
  for (int i = 0; i < kStreams; i++) {
    EXPECT_EQ(received[i], written[i]) << "stream " << 10 + i;
  }
}


// A connection that hands its datagrams over as the test chooses: a feeding task reads them off
// a UDP socket and hands each read over at once, or, while held, keeps them until the test hands
// them over in batches of the sizes it picks (on its own task, one batch at a time, each batch
// its own hand-over).
class HandingConn final : public base::net::Conn, public BatchConn {
 public:
  HandingConn(std::shared_ptr<base::net::PacketConn> pc, AddrPort peer)
      : udp_(std::make_shared<UdpConn>(pc, std::move(peer))), pc_(std::move(pc)) {}
  ~HandingConn() override {
    (void)Close();
    if (feeder_.joinable()) feeder_.join();
  }

  base::Error Close() override {
    {
      std::lock_guard lk(mu_);
      if (!end_) end_ = base::Error(base::kEOF);
    }
    cv_.notify_all();
    return pc_->Close();
  }
  base::Error CloseWrite() override { return {}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }
  base::net::Addr LocalAddr() const override { return udp_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return udp_->RemoteAddr(); }
  base::Result<size_t> ReadPackets(std::span<const std::span<uint8_t>>,
                                   std::span<size_t>) override {
    return base::Fail(base::NewError("served only"));
  }
  base::Error WritePackets(std::span<const std::vector<uint8_t>> pkts) override {
    return udp_->WritePackets(pkts);
  }
  bool CanServePackets() const override { return true; }
  base::Error BeginServePackets(PacketHandler handle, HandOverEnd handed_over) override {
    handle_ = std::move(handle);
    handed_over_ = std::move(handed_over);
    feeder_ = std::thread([this] { Feed(); });
    return {};
  }
  base::Error FinishServePackets() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return static_cast<bool>(end_); });
    return end_;
  }

  // From now on datagrams are kept for HandOver.
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  size_t Kept() {
    std::lock_guard lk(mu_);
    return kept_.size();
  }
  // Hands the kept datagrams over, the first sizes[0] in one batch, the next sizes[1] in the
  // next, and so on; whatever is left after the last size in one more. Hands over straight away
  // again after it.
  void HandOver(const std::vector<size_t>& sizes) {
    std::lock_guard serve(serve_mu_);
    std::vector<std::vector<uint8_t>> kept;
    {
      std::lock_guard lk(mu_);
      kept.swap(kept_);
      held_ = false;
    }
    size_t at = 0;
    for (size_t i = 0; at < kept.size(); i++) {
      size_t n = i < sizes.size() ? std::min(sizes[i], kept.size() - at) : kept.size() - at;
      HandLocked(std::span(kept).subspan(at, n));
      at += n;
    }
  }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t>) override {
    return base::Fail(base::NewError("served only"));
  }
  base::Error DoWrite(std::span<const uint8_t> p) override { return udp_->Write(p); }

 private:
  void Feed() {
    std::vector<uint8_t> buf(64 * 1500);
    std::vector<std::span<uint8_t>> bufs;
    for (size_t i = 0; i < 64; i++) bufs.push_back(std::span(buf).subspan(i * 1500, 1500));
    std::vector<size_t> sizes(64);
    for (;;) {
      auto n = udp_->ReadPackets(bufs, sizes);
      if (!n) break;
      std::vector<std::vector<uint8_t>> got;
      for (size_t i = 0; i < *n; i++) got.emplace_back(bufs[i].begin(), bufs[i].begin() + sizes[i]);
      std::lock_guard serve(serve_mu_);
      {
        std::lock_guard lk(mu_);
        if (end_) return;
        if (held_) {
          for (auto& g : got) kept_.push_back(std::move(g));
          continue;
        }
      }
      HandLocked(got);
    }
    std::lock_guard lk(mu_);
    if (!end_) end_ = base::Error(base::kEOF);
    cv_.notify_all();
  }
  // Under serve_mu_.
  void HandLocked(std::span<const std::vector<uint8_t>> pkts) {
    {
      std::lock_guard lk(mu_);
      if (end_) return;
    }
    std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
    base::Error err = handle_(views);
    handed_over_();
    if (!err) return;
    {
      std::lock_guard lk(mu_);
      if (!end_) end_ = err;
    }
    cv_.notify_all();
  }

  std::shared_ptr<UdpConn> udp_;
  std::shared_ptr<base::net::PacketConn> pc_;
  PacketHandler handle_;
  HandOverEnd handed_over_;
  std::thread feeder_;
  std::mutex serve_mu_;  // one hand-over at a time
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::vector<uint8_t>> kept_;
  base::Error end_;
};

// Two associations over loopback UDP, each on a connection of the test's kind, a sending with a
// window large enough that a whole test's packets leave without waiting for SACKs.
template <class ConnA, class ConnB>
struct WidePair {
  WidePair() {
    auto pa = base::net::ListenPacket("udp4", "127.0.0.1:0");
    auto pb = base::net::ListenPacket("udp4", "127.0.0.1:0");
    EXPECT_TRUE(pa && pb);
    // Room for a round of held packets while a feeding task is slow (sanitizers, load).
    (void)(*pb)->SetReadBuffer(1 << 20);
    conn_a = std::make_shared<ConnA>(*pa, *AddrPort::Parse((*pb)->LocalAddr().text));
    conn_b = std::make_shared<ConnB>(*pb, *AddrPort::Parse((*pa)->LocalAddr().text));
    auto oa = Options(conn_a, "a");
    oa.push_back(WithMinCwnd(1 << 20));
    StartBoth(oa, Options(conn_b, "b"), a, b);
  }
  ~WidePair() {
    if (a) (void)a->Close();
    if (b) (void)b->Close();
  }
  std::shared_ptr<ConnA> conn_a;
  std::shared_ptr<ConnB> conn_b;
  std::shared_ptr<Association> a, b;
};

// b's connection hands its packets over as the test chooses.
using HandingPair = WidePair<UdpConn, HandingConn>;

// The notices of a stream read on them: how many ran, and every message they read, in order.
struct NoticeReader {
  explicit NoticeReader(std::shared_ptr<Stream> s) : stream(std::move(s)) {
    stream->OnReadable([this] {
      std::lock_guard lk(mu);
      notices++;
      std::vector<uint8_t> buf(2048);
      while (stream->ReadReady()) {
        auto r = stream->ReadSCTP(buf);
        if (r.err) {
          ended = true;
          break;
        }
        messages.emplace_back(buf.begin(), buf.begin() + r.n);
      }
    });
  }
  ~NoticeReader() { stream->OnReadable(nullptr); }
  std::shared_ptr<Stream> stream;
  std::mutex mu;
  int notices = 0;
  bool ended = false;
  std::vector<std::vector<uint8_t>> messages;
};

std::vector<uint8_t> Numbered(uint32_t i, size_t size) {
  std::vector<uint8_t> m(size);
  for (size_t j = 0; j < size; j++) m[j] = static_cast<uint8_t>(i * 7 + j);
  return m;
}

// The readiness notices of a hand-over's batch wait for its last packet: a batch of many slices
// tells a reading stream once, and batches cut anywhere (one packet, a slice and one more, the
// largest) keep every message whole and in order. A batch that ends the association (the peer's
// ABORT after data) still tells the reader of the data before it, and of the end.
TEST(Association, HandedOverBatchesNoticeOnceAndKeepOrder) {
  HandingPair p;
  ASSERT_TRUE(p.a && p.b);
  auto sa = p.a->OpenStream(3, PayloadTypeWebRTCBinary);
  ASSERT_TRUE(sa);
  // One message a packet.
  constexpr size_t kSize = 1000;
  uint32_t next = 0;
  auto send = [&](size_t n) {
    for (size_t i = 0; i < n; i++) ASSERT_TRUE((*sa)->Write(Numbered(next++, kSize)));
  };
  send(1);
  auto sb = p.b->AcceptStream();
  ASSERT_TRUE(sb);
  NoticeReader reader(*sb);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(reader.mu);
    return reader.messages.size() == 1;
  }));
  auto notices = [&] {
    std::lock_guard lk(reader.mu);
    return reader.notices;
  };
  auto check_in_order = [&] {
    std::lock_guard lk(reader.mu);
    ASSERT_EQ(reader.messages.size(), next);
    for (uint32_t i = 0; i < next; i++) {
      ASSERT_EQ(reader.messages[i], Numbered(i, kSize)) << "message " << i;
    }
  };

  // Each round holds what the peer sends, then hands it over cut into batches: one notice per
  // batch, however many slices it has (40: three), and the order kept across batches. A round
  // stays under what the socket's buffer holds while the test is slow.
  const std::vector<std::vector<size_t>> rounds = {{40}, {1, 15, 16, 17}, {64}, {33, 2}};
  for (const auto& cuts : rounds) {
    size_t total = 0;
    for (size_t c : cuts) total += c;
    const int before = notices();
    p.conn_b->Hold();
    send(total);
    ASSERT_TRUE(WaitFor([&] { return p.conn_b->Kept() >= total; }));
    p.conn_b->HandOver(cuts);
    EXPECT_EQ(notices() - before, static_cast<int>(cuts.size())) << "cuts from " << cuts[0];
    check_in_order();
  }

  // Data, then the peer's ABORT, in one batch of several slices.
  p.conn_b->Hold();
  send(30);
  ASSERT_TRUE(WaitFor([&] { return p.conn_b->Kept() >= 30; }));
  p.a->Abort("done");
  ASSERT_TRUE(WaitFor([&] { return p.conn_b->Kept() >= 31; }));
  p.conn_b->HandOver({});
  ASSERT_TRUE(WaitFor([&] { return p.b->ReadLoopDone(); }));
  check_in_order();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(reader.mu);
    return reader.ended;
  }));
}

// A connection over a UDP socket whose writes can be held at a gate: a write that meets the
// closed gate waits there (with the association's send lock held, since a pass writes its
// packets under it) until the gate opens. Every write is noted with the name of the task that
// made it and whether its packet carries data.
class GateConn final : public base::net::Conn {
 public:
  GateConn(std::shared_ptr<base::net::PacketConn> pc, AddrPort peer)
      : udp_(std::make_shared<UdpConn>(std::move(pc), std::move(peer))) {}

  struct Write {
    std::string task;
    bool data = false;
  };

  base::Error Close() override {
    Open();
    return udp_->Close();
  }
  base::Error CloseWrite() override { return {}; }
  base::Error SetDeadline(base::Time t) override { return udp_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return udp_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return udp_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return udp_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return udp_->RemoteAddr(); }

  void Shut() {
    std::lock_guard lk(mu_);
    shut_ = true;
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      shut_ = false;
    }
    cv_.notify_all();
  }
  // The thread waiting at the gate, once one is.
  std::optional<std::thread::id> Waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }
  std::vector<Write> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return udp_->Read(p); }
  base::Error DoWrite(std::span<const uint8_t> p) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::unique_lock lk(mu_);
      if (shut_) {
        waiting_ = std::this_thread::get_id();
        cv_.wait(lk, [&] { return !shut_; });
      }
      writes_.push_back({name, CarriesData(p)});
    }
    return udp_->Write(p);
  }

 private:
  // Whether any chunk of the packet is DATA or I-DATA.
  static bool CarriesData(std::span<const uint8_t> p) {
    for (size_t at = commonHeaderSize; at + 4 <= p.size();) {
      if (p[at] == ctPayloadData || p[at] == ctIData) return true;
      const size_t len = (size_t{p[at + 2]} << 8) | p[at + 3];
      if (len < 4) break;
      at += (len + 3) & ~size_t{3};
    }
    return false;
  }

  std::shared_ptr<UdpConn> udp_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shut_ = false;
  std::optional<std::thread::id> waiting_;
  std::vector<Write> writes_;
};

// a's writes can be held at a gate.
using GatePair = WidePair<GateConn, UdpConn>;

// Reads n messages of the stream, each checked against Numbered(first + i).
void ReadNumbered(Stream& s, uint32_t first, uint32_t n, size_t size) {
  std::vector<uint8_t> buf(size);
  for (uint32_t i = 0; i < n; i++) {
    auto r = s.ReadSCTP(buf);
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r.n), Numbered(first + i, size))
        << "message " << first + i;
  }
}

// A write that finds another task sending a pass leaves its own pass to that task, which sends
// it as soon as it lets go of the send lock: the writes made while a writer's pass is held at
// the gate all return, arrive whole and in order once the gate opens, and none of them leaves
// from the write loop.
TEST(Association, APassLeftToTheSendLockHolderLeavesWhenItLetsGo) {
  GatePair p;
  ASSERT_TRUE(p.a && p.b);
  auto sa = p.a->OpenStream(5, PayloadTypeWebRTCBinary);
  ASSERT_TRUE(sa);
  constexpr size_t kSize = 1000;
  ASSERT_TRUE((*sa)->Write(Numbered(0, kSize)));
  auto sb = p.b->AcceptStream();
  ASSERT_TRUE(sb);
  (void)(*sb)->SetReadDeadline(p.b->clock().Now() + 60s);
  ReadNumbered(**sb, 0, 1, kSize);

  uint32_t next = 1;
  bool held_by_writer = false;
  // The write loop may happen to be sending (a SACK, a timer's pass) when the writer's pass
  // begins; then the writer leaves its pass to it and the round proves nothing: another round.
  for (int attempt = 0; attempt < 5 && !held_by_writer; attempt++) {
    ASSERT_TRUE(WaitFor([&] { return p.a->BufferedAmount() == 0; }));
    const size_t before = p.conn_a->Writes().size();
    p.conn_a->Shut();
    std::thread::id writer_id;
    const uint32_t first = next++;
    std::thread writer([&] {
      writer_id = std::this_thread::get_id();
      EXPECT_TRUE((*sa)->Write(Numbered(first, kSize)));
    });
    const bool held = WaitFor([&] { return p.conn_a->Waiting().has_value(); });
    constexpr uint32_t kLeft = 20;
    bool written = true;
    for (uint32_t i = 0; i < kLeft && written && held; i++) {
      written = static_cast<bool>((*sa)->Write(Numbered(next++, kSize)));
    }
    const auto waiting = p.conn_a->Waiting();
    p.conn_a->Open();
    writer.join();
    ASSERT_TRUE(held && written);
    held_by_writer = waiting == writer_id;
    ReadNumbered(**sb, first, kLeft + 1, kSize);
    if (!held_by_writer) continue;
    const auto writes = p.conn_a->Writes();
    size_t from_loop = 0;
    for (size_t i = before; i < writes.size(); i++) {
      from_loop += writes[i].data && writes[i].task == "sctp write loop";
    }
    EXPECT_EQ(from_loop, 0u) << "of " << writes.size() - before << " writes in the round";
  }
  EXPECT_TRUE(held_by_writer) << "the write loop was sending in every round";
}

// Many writers at once, round after round, on a clock that never moves (no timer's pass, no
// delayed SACK): every round's messages arrive, so no pass left to a holder that was letting go
// at that moment is lost.
TEST(Association, PassesLeftAmongManyWritersAreNeverLost) {
  // The loops outlive the test's end by a little, and read the clock.
  static auto* clock = new base::VirtualClock();
  Config c;
  c.clock = clock;
  Pair p({c, WithMinCwnd(1 << 20)});
  ASSERT_TRUE(p.a && p.b);
  constexpr int kWriters = 4, kRounds = 200;
  constexpr size_t kSize = 200;
  std::vector<std::shared_ptr<Stream>> out, in(kWriters);
  for (int w = 0; w < kWriters; w++) {
    auto s = p.a->OpenStream(static_cast<uint16_t>(20 + w), PayloadTypeWebRTCBinary);
    ASSERT_TRUE(s);
    out.push_back(*s);
    ASSERT_TRUE(out.back()->Write(Numbered(0, kSize)));
  }
  for (int w = 0; w < kWriters; w++) {
    auto s = p.b->AcceptStream();
    ASSERT_TRUE(s);
    in[(*s)->StreamIdentifier() - 20] = *s;
  }
  // Each reader counts the messages of its stream that came whole and in order.
  std::vector<std::atomic<int>> got(kWriters);
  std::vector<std::thread> readers;
  for (int w = 0; w < kWriters; w++) {
    readers.emplace_back([&, w] {
      std::vector<uint8_t> buf(kSize);
      for (int r = 0; r <= kRounds; r++) {
        auto m = in[w]->ReadSCTP(buf);
        if (m.err || std::vector<uint8_t>(buf.begin(), buf.begin() + m.n) != Numbered(r, kSize)) {
          return;
        }
        got[w]++;
      }
    });
  }
  // The writers start each round together, so that their passes meet.
  std::atomic<int> round{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int r = 1; r <= kRounds; r++) {
        while (round.load() < r) std::this_thread::yield();
        if (!out[w]->Write(Numbered(r, kSize))) return;
      }
    });
  }
  int done = 0;
  for (int r = 1; r <= kRounds; r++) {
    round.store(r);
    // A real-time limit for a stalled round; closing then ends the readers.
    if (!WaitFor([&] {
          for (auto& g : got) {
            if (g.load() < r + 1) return false;
          }
          return true;
        })) {
      break;
    }
    done = r;
  }
  round.store(kRounds + 1);
  for (auto& t : writers) t.join();
  if (done < kRounds) (void)p.b->Close();
  for (auto& t : readers) t.join();
  EXPECT_EQ(done, kRounds) << "round " << done + 1 << " never arrived whole";
}

}  // namespace
}  // namespace vantrel::sctp
