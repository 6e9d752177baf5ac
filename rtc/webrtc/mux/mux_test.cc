// The multiplexer over a UDP socket (the stand-in for the ICE connection), read or handing its
// packets over: packets by their first byte, the pending queue, lost and oversized packets,
// closing, and the write rules.
#include "rtc/webrtc/mux/mux.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base/eventually_test.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "gtest/gtest.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/packet_buffer.h"
#include "rtc/sctp/udp_conn.h"
#include "rtc/webrtc/mux/conn_testutil.h"

namespace vantrel::webrtc::mux {
namespace {

using base::testwait::Eventually;
using namespace std::chrono_literals;

std::vector<uint8_t> Packet(std::initializer_list<uint8_t> head, size_t size = 0) {
  std::vector<uint8_t> p(head);
  if (p.size() < size) p.resize(size, 0xAB);
  return p;
}

TEST(Match, ByFirstBytes) {
  struct Case {
    std::vector<uint8_t> packet;
    bool dtls, srtp, srtcp;
  } cases[] = {
      {{}, false, false, false},
      {{0}, false, false, false},
      {{19}, false, false, false},
      {{20}, true, false, false},
      {{63, 1, 2, 3}, true, false, false},
      {{64}, false, false, false},
      {{127}, false, false, false},
      {{128, 200, 0}, false, true, false},  // too short to be RTCP
      {{128, 200, 0, 1}, false, false, true},
      {{191, 223, 0, 1}, false, false, true},
      {{191, 224, 0, 1}, false, true, false},
      {{128, 191, 0, 1}, false, true, false},
      {{192, 200, 0, 1}, false, false, false},
      {{255}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet.empty() ? -1 : c.packet[0]);
    EXPECT_EQ(MatchDTLS(c.packet), c.dtls);
    EXPECT_EQ(MatchSRTP(c.packet), c.srtp);
    EXPECT_EQ(MatchSRTCP(c.packet), c.srtcp);
  }
  EXPECT_TRUE(MatchRange(5, 6)(Packet({6})));
  EXPECT_FALSE(MatchRange(5, 6)(Packet({7})));
}

// A socket pair: the multiplexer reads `near`; the test sends from `far`.
// The UDP socket read in batches (one recvmmsg for all that is waiting), as the ICE connection
// is: the multiplexer then hands each batch on in one go.
class BatchedUdp final : public base::net::Conn, public BatchReader {
 public:
  BatchedUdp(std::shared_ptr<base::net::PacketConn> pc, base::net::AddrPort peer)
      : pc_(pc), inner_(std::make_shared<sctp::UdpConn>(pc, peer)) {}
  base::Result<size_t> ReadPackets(std::span<base::net::PacketConn::Message> msgs) override {
    return pc_->ReadBatch(msgs);
  }
  base::Error Close() override { return inner_->Close(); }
  base::Error CloseWrite() override { return {}; }
  base::Error SetDeadline(base::Time t) override { return inner_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return inner_->Read(p); }
  base::Error DoWrite(std::span<const uint8_t> p) override { return inner_->Write(p); }

 private:
  const std::shared_ptr<base::net::PacketConn> pc_;
  const std::shared_ptr<sctp::UdpConn> inner_;
};

// The UDP socket with a receiving task of its own that hands each batch it reads to the
// multiplexer, as the ICE connection's candidates do: the multiplexer then reads nothing.
// Batches that come before a handler is set wait for it.
class HandingUdp final : public base::net::Conn, public PacketSource {
 public:
  HandingUdp(std::shared_ptr<base::net::PacketConn> pc, base::net::AddrPort peer)
      : pc_(pc), inner_(std::make_shared<sctp::UdpConn>(pc, peer)) {
    receiver_ = std::thread([this] { Receive(); });
  }
  ~HandingUdp() override { (void)Close(); }

  void SetPacketHandler(Handler h) override {
    std::lock_guard lk(mu_);
    if (h && !waiting_.empty()) {
      std::vector<std::span<const uint8_t>> views(waiting_.begin(), waiting_.end());
      h(views);
      waiting_.clear();
    }
    handler_ = std::move(h);
  }
  base::Error Close() override {
    base::Error err = inner_->Close();
    if (receiver_.joinable() && receiver_.get_id() != std::this_thread::get_id()) {
      receiver_.join();
    }
    return err;
  }
  base::Error CloseWrite() override { return {}; }
  base::Error SetDeadline(base::Time t) override { return inner_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t>) override { return base::Fail(base::kEOF); }
  base::Error DoWrite(std::span<const uint8_t> p) override { return inner_->Write(p); }

 private:
  void Receive() {
    std::vector<uint8_t> space(8 * 2048);
    std::vector<base::net::PacketConn::Message> msgs(8);
    for (size_t i = 0; i < msgs.size(); ++i) msgs[i].buf = std::span(space).subspan(i * 2048, 2048);
    for (;;) {
      auto n = pc_->ReadBatch(msgs);
      if (!n) return;
      std::vector<std::span<const uint8_t>> pkts;
      for (size_t i = 0; i < *n; ++i) pkts.emplace_back(msgs[i].buf.data(), msgs[i].n);
      std::lock_guard lk(mu_);
      if (handler_) {
        handler_(pkts);
      } else {
        for (const auto& p : pkts) waiting_.emplace_back(p.begin(), p.end());
      }
    }
  }

  const std::shared_ptr<base::net::PacketConn> pc_;
  const std::shared_ptr<sctp::UdpConn> inner_;
  std::mutex mu_;
  Handler handler_;                            // guarded by mu_
  std::vector<std::vector<uint8_t>> waiting_;  // guarded by mu_
  std::thread receiver_;
};

// How the multiplexer gets its packets: by reading one at a time, by reading batches, or by
// being handed them.
enum class Feed { kOneByOne, kBatched, kHandedOver };

// Every case runs with each way of feeding the multiplexer.
class MuxTest : public ::testing::TestWithParam<Feed> {
 protected:
  void SetUp() override {
    near_ = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    far_ = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    near_addr_ = *near_->LocalAddr().IPPort();
    far_addr_ = *far_->LocalAddr().IPPort();
    factory_ = std::make_shared<base::LoggerFactory>(sink_, base::LogLevel::kDebug);
  }
  void TearDown() override {
    if (mux_) (void)mux_->Close();
    (void)far_->Close();
  }

  void Start(size_t buffer_size = 1500) {
    Config c;
    switch (GetParam()) {
      case Feed::kOneByOne:
        c.Conn = std::make_shared<sctp::UdpConn>(near_, far_addr_);
        break;
      case Feed::kBatched:
        c.Conn = std::make_shared<BatchedUdp>(near_, far_addr_);
        break;
      case Feed::kHandedOver:
        c.Conn = std::make_shared<HandingUdp>(near_, far_addr_);
        break;
    }
    c.BufferSize = buffer_size;
    c.LoggerFactory = factory_;
    mux_ = NewMux(c);
  }
  void Send(const std::vector<uint8_t>& p) { ASSERT_FALSE(far_->WriteTo(p, near_addr_)); }
  // The next packet on e, waiting at most the test's patience.
  std::vector<uint8_t> Next(Endpoint& e) {
    (void)e.SetReadDeadline(base::RealClock().Now() + base::testwait::kPatience);
    std::vector<uint8_t> buf(2048);
    auto n = e.Read(buf);
    if (!n) return {};
    buf.resize(*n);
    return buf;
  }
  size_t Lines(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : sink_->Lines()) n += l.message.starts_with(prefix);
    return n;
  }

  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::shared_ptr<base::LoggerFactory> factory_;
  std::shared_ptr<base::net::PacketConn> near_, far_;
  base::net::AddrPort near_addr_, far_addr_;
  std::shared_ptr<Mux> mux_;
};

TEST_P(MuxTest, PacketsGoToTheirEndpoints) {
  Start();
  auto dtls = mux_->NewEndpoint(MatchDTLS);
  auto srtp = mux_->NewEndpoint(MatchSRTP);
  auto srtcp = mux_->NewEndpoint(MatchSRTCP);
  Send(Packet({22, 1}));
  Send(Packet({128, 96, 7}));
  Send(Packet({128, 200, 0, 1}));
  EXPECT_EQ(Next(*dtls), Packet({22, 1}));
  EXPECT_EQ(Next(*srtp), Packet({128, 96, 7}));
  EXPECT_EQ(Next(*srtcp), Packet({128, 200, 0, 1}));
  EXPECT_EQ(dtls->RemoteAddr().text, far_addr_.String());

  // Everything queued is taken at one wake.
  for (uint8_t i = 0; i < 5; ++i) Send(Packet({23, i}));
  ASSERT_EQ(Next(*dtls), Packet({23, 0}));
  std::vector<uint8_t> space(5 * 64);
  std::vector<base::net::PacketConn::Message> msgs(5);
  for (size_t i = 0; i < msgs.size(); ++i) msgs[i].buf = std::span(space).subspan(i * 64, 64);
  size_t got = 0;
  while (got < 4) {
    auto n = dtls->ReadBatch(std::span(msgs).subspan(got));
    ASSERT_TRUE(n) << n.error().Message();
    got += *n;
  }
  for (uint8_t i = 0; i < 4; ++i) {
    EXPECT_EQ(msgs[i].n, 2u);
    EXPECT_EQ(msgs[i].buf[1], i + 1);
    EXPECT_EQ(msgs[i].addr, far_addr_);
  }

  // Writes go out on the shared connection.
  std::vector<uint8_t> back = Packet({22, 9});
  ASSERT_TRUE(dtls->Write(back));
  std::vector<uint8_t> buf(64);
  auto r = far_->ReadFrom(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 2u);
  EXPECT_EQ(buf[1], 9);

  // The endpoint's own read deadline.
  (void)srtp->SetReadDeadline(base::RealClock().Now() - 1s);
  auto late = srtp->Read(buf);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::net::kErrDeadlineExceeded));
}

TEST_P(MuxTest, PendingPacketsWaitForTheirEndpoint) {
  Start();
  auto srtp = mux_->NewEndpoint(MatchSRTP);
  for (uint8_t i = 0; i < 3; ++i) Send(Packet({22, i}));
  ASSERT_TRUE(Eventually([&] { return Lines("Warning: mux: no endpoint") == 3; }));
  EXPECT_EQ(Lines("Warning: mux: no endpoint for packet starting with 22, adding to queue size(2)"),
            1u);
  auto dtls = mux_->NewEndpoint(MatchDTLS);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(Next(*dtls), Packet({22, i}));

  // Past 15 unclaimed packets the rest are dropped; claimed ones keep flowing.
  for (uint8_t i = 0; i < 16; ++i) Send(Packet({100, i}));
  Send(Packet({128, 1, 2}));
  EXPECT_EQ(Next(*srtp), Packet({128, 1, 2}));
  ASSERT_TRUE(Eventually([&] {
    return Lines(
               "Warning: mux: no endpoint for packet starting with 100, not adding to queue "
               "size(15)") == 1;
  }));
  auto other = mux_->NewEndpoint(MatchRange(100, 100));
  for (uint8_t i = 0; i < 15; ++i) EXPECT_EQ(Next(*other), Packet({100, i}));
}

// A new endpoint holds the pending packets it claims once it is made, before any packet sorted
// after it, and no task is started for them.
TEST_P(MuxTest, NewEndpointHoldsItsPendingPacketsAtOnce) {
  Start();
  auto srtp = mux_->NewEndpoint(MatchSRTP);
  for (uint8_t i = 0; i < 3; ++i) Send(Packet({22, i}));
  ASSERT_TRUE(Eventually([&] { return Lines("Warning: mux: no endpoint") == 3; }));
  const uint64_t next_task = base::NextTaskID();
  auto dtls = mux_->NewEndpoint(MatchDTLS);
  EXPECT_EQ(base::NextTaskID(), next_task) << "a task was started for the pending packets";
  // A deadline already passed: only what the buffer holds now is read.
  (void)dtls->SetReadDeadline(base::Time(std::chrono::nanoseconds(1)));
  std::vector<uint8_t> buf(64);
  for (uint8_t i = 0; i < 3; ++i) {
    auto n = dtls->Read(buf);
    ASSERT_TRUE(n) << "packet " << int(i) << ": " << n.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n)),
              Packet({22, i}));
  }
  EXPECT_FALSE(dtls->Read(buf));
  Send(Packet({22, 3}));
  EXPECT_EQ(Next(*dtls), Packet({22, 3}));
}

// An endpoint with a packet handler gets its packets handed over, those queued before first and
// in order; without one again, they queue for reading. Other endpoints are not affected.
TEST_P(MuxTest, EndpointHandlerTakesPacketsInOrder) {
  Start();
  auto dtls = mux_->NewEndpoint(MatchDTLS);
  auto srtp = mux_->NewEndpoint(MatchSRTP);
  for (uint8_t i = 0; i < 3; ++i) Send(Packet({22, i}));
  // Sorted after those three: once it is here, they are queued.
  Send(Packet({128, 96, 1}));
  ASSERT_EQ(Next(*srtp), Packet({128, 96, 1}));
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  dtls->SetPacketHandler([&](std::span<const std::span<const uint8_t>> pkts) {
    std::lock_guard lk(mu);
    for (const auto& p : pkts) got.emplace_back(p.begin(), p.end());
  });
  for (uint8_t i = 3; i < 6; ++i) Send(Packet({22, i}));
  Send(Packet({128, 96, 2}));
  EXPECT_EQ(Next(*srtp), Packet({128, 96, 2}));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return got.size() == 6;
  }));
  {
    std::lock_guard lk(mu);
    for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(got[i], Packet({22, i}));
  }
  dtls->SetPacketHandler(nullptr);
  Send(Packet({22, 6}));
  EXPECT_EQ(Next(*dtls), Packet({22, 6}));
  std::lock_guard lk(mu);
  EXPECT_EQ(got.size(), 6u);
}

TEST_P(MuxTest, OversizedAndEmptyPacketsAreLostAndTheLoopGoesOn) {
  Start(64);
  auto dtls = mux_->NewEndpoint(MatchDTLS);
  Send(Packet({22}, 65));
  Send({});
  Send(Packet({22, 2}, 64));
  auto got = Next(*dtls);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got[1], 2);
  EXPECT_EQ(Lines("mux: failed to read from the connection"), 1u);
  EXPECT_TRUE(Eventually(
      [&] { return Lines("Warning: mux: unable to dispatch zero length packet") == 1; }));
}

TEST_P(MuxTest, EndpointWithClosedBufferStopsOnlyItself) {
  Start();
  auto dtls = mux_->NewEndpoint(MatchDTLS);
  auto srtp = mux_->NewEndpoint(MatchSRTP);
  dtls->close();
  Send(Packet({22, 1}));
  Send(Packet({128, 1, 2}));
  EXPECT_EQ(Next(*srtp), Packet({128, 1, 2})) << "the read loop went on";
  std::vector<uint8_t> buf(64);
  auto r = dtls->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kEOF));
}

TEST_P(MuxTest, CloseRunsTheCallbackOrNot) {
  Start();
  std::atomic<int> calls{0};
  auto a = mux_->NewEndpoint(MatchDTLS);
  a->SetOnClose([&] { ++calls; });
  auto b = mux_->NewEndpoint(MatchSRTP);
  b->SetOnClose([&] { ++calls; });
  EXPECT_FALSE(a->Close());
  EXPECT_EQ(calls.load(), 1);
  // The multiplexer's close closes buffers without callbacks, and returns once the loop ended.
  EXPECT_FALSE(mux_->Close());
  mux_.reset();
  EXPECT_EQ(calls.load(), 1);
  std::vector<uint8_t> buf(16);
  EXPECT_TRUE(base::Is(b->Read(buf).error(), base::kEOF));
  EXPECT_TRUE(base::Is(near_->WriteTo(buf, far_addr_), base::net::kErrClosed));
}

TEST_P(MuxTest, CloseWithNoEndpoints) {
  Start();
  EXPECT_FALSE(mux_->Close());
  mux_.reset();
  EXPECT_TRUE(base::Is(near_->WriteTo(Packet({1}), far_addr_), base::net::kErrClosed));
}

INSTANTIATE_TEST_SUITE_P(Reads, MuxTest,
                         ::testing::Values(Feed::kOneByOne, Feed::kBatched, Feed::kHandedOver),
                         [](const auto& info) {
                           switch (info.param) {
                             case Feed::kOneByOne:
                               return "OneByOne";
                             case Feed::kBatched:
                               return "Batched";
                             default:
                               return "HandedOver";
                           }
                         });

TEST(MuxWrite, ICEErrors) {
  struct Case {
    base::Error conn_err;
    bool ok;
    base::Error want;
  } cases[] = {
      {ice::ErrNoCandidatePairs, true, {}},
      {ice::ErrClosed, false, base::kErrClosedPipe},
      {base::net::kErrDeadlineExceeded, false, base::net::kErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    Config config;
    // A connection whose writes fail as the ICE connection's do.
    testutil::ScriptedConn::Script script;
    script.write_error = c.conn_err;
    config.Conn = std::make_shared<testutil::ScriptedConn>(script);
    auto m = NewMux(config);
    auto e = m->NewEndpoint(MatchDTLS);
    auto n = e->Write(Packet({22}));
    EXPECT_EQ(n.has_value(), c.ok) << c.conn_err.Message();
    if (n) {
      EXPECT_EQ(*n, 0u);
    } else {
      EXPECT_TRUE(base::Is(n.error(), c.want)) << n.error().Message();
    }
    EXPECT_FALSE(m->Close());
  }
}

}  // namespace
}  // namespace vantrel::webrtc::mux
