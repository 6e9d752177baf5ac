// Two associations over loopback UDP through the impairment relay (50 ms of round trip): a lost
// tail is sent again by the probe timeout, not by the retransmission timeout; and after a path
// change (the old relay gone with what it held, the sender moved to a new one) PathChanged sends
// what was in flight again at once and the transfer completes intact.

#include <poll.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/net/socket.h"
#include "rtc/sctp/association.h"
#include "rtc/sctp/packet.h"
#include "tools/impair/relay.h"

namespace vantrel::sctp {
namespace {

namespace net = base::net;
using namespace std::chrono_literals;

// A datagram connection whose peer can move. The sending side is moved by the test and can
// drop, hold back or watch its datagrams; the receiving side answers whoever sent last, as an
// end does after the other moved to a new path.
class MovableConn final : public net::Conn {
 public:
  MovableConn(std::shared_ptr<net::PacketConn> pc, net::AddrPort peer, bool follow)
      : pc_(std::move(pc)), peer_(peer), follow_(follow) {}

  void MoveTo(net::AddrPort peer) {
    std::lock_guard lk(mu_);
    peer_ = peer;
  }
  // Sees every outgoing datagram; returning true drops it.
  void Filter(std::function<bool(std::span<const uint8_t>)> f) {
    std::lock_guard lk(mu_);
    filter_ = std::move(f);
  }
  // While held, writes wait, except the reader's: the association's read loop sends what the
  // packets it read call for, and must come back to its reads; its datagrams are kept back, in
  // order, and go out first on release, through the filter to the peer of that moment.
  void Hold(bool on) {
    std::lock_guard lk(mu_);
    held_ = on;
    if (!on) {
      for (const auto& p : kept_) {
        if (filter_ && filter_(p)) continue;
        (void)pc_->WriteTo(p, peer_);
      }
      kept_.clear();
    }
    cv_.notify_all();
  }
  // While paused, reads take what is already waiting at the socket and then wait. A reader
  // already waiting for a datagram is woken by a read deadline that has passed.
  void PauseReads(bool on) {
    if (!on) (void)pc_->SetReadDeadline(base::Time{});
    {
      std::lock_guard lk(mu_);
      paused_ = on;
      cv_.notify_all();
    }
    if (on) {
      (void)pc_->SetReadDeadline(
          std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()) - 1s);
    }
  }
  // Waits until the reader, paused, has come back for more with nothing left at the socket:
  // everything it read before has then been handled.
  bool WaitReadsPaused(base::Duration limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return parked_; });
  }

  base::Error Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    Hold(false);
    return pc_->Close();
  }
  base::Error CloseWrite() override { return {}; }
  base::Error SetDeadline(base::Time t) override { return pc_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return pc_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return pc_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  net::Addr RemoteAddr() const override {
    std::lock_guard lk(mu_);
    return {"udp", peer_.String()};
  }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    {
      std::lock_guard lk(mu_);
      reader_ = std::this_thread::get_id();
    }
    base::Result<net::PacketConn::Packet> r;
    for (;;) {
      if (Paused()) Park();
      r = pc_->ReadFrom(p);
      if (r || !base::Is(r.error(), net::kErrDeadlineExceeded) || !Paused()) break;
    }
    if (!r) return base::Fail(r.error());
    if (follow_) MoveTo(net::AddrPort(r->from.Addr().Unmap(), r->from.Port()));
    return r->n;
  }
  base::Error DoWrite(std::span<const uint8_t> p) override {
    std::unique_lock lk(mu_);
    if (held_ && std::this_thread::get_id() == reader_) {
      kept_.emplace_back(p.begin(), p.end());
      return {};
    }
    cv_.wait(lk, [&] { return !held_; });
    if (filter_ && filter_(p)) return {};
    auto to = peer_;
    lk.unlock();
    return pc_->WriteTo(p, to);
  }

 private:
  bool Paused() {
    std::lock_guard lk(mu_);
    return paused_ && !closed_;
  }
  // Returns once a datagram is waiting at the socket (to be read past the waking deadline), or
  // once reads resume.
  void Park() {
    auto* udp = dynamic_cast<net::UDPConn*>(pc_.get());
    pollfd pfd{udp ? udp->Fd() : -1, POLLIN, 0};
    if (udp && poll(&pfd, 1, 0) > 0) {
      (void)pc_->SetReadDeadline(base::Time{});
      return;
    }
    std::unique_lock lk(mu_);
    parked_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !paused_ || closed_; });
    parked_ = false;
  }

  std::shared_ptr<net::PacketConn> pc_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  net::AddrPort peer_;
  bool follow_;
  bool held_ = false;
  std::thread::id reader_;
  std::vector<std::vector<uint8_t>> kept_;
  bool paused_ = false, parked_ = false, closed_ = false;
  std::function<bool(std::span<const uint8_t>)> filter_;
};

net::AddrPort AddrOf(const net::PacketConn& pc) { return *net::AddrPort::Parse(pc.LocalAddr().text); }

std::shared_ptr<impair::Relay> StartRelay(const net::PacketConn& to) {
  impair::Settings s;
  s.delay = 25ms;
  auto r = impair::Relay::Start(*net::AddrPort::Parse("127.0.0.1:0"), AddrOf(to), s);
  EXPECT_TRUE(r) << r.error().Message();
  return *r;
}

// The TSNs of the DATA and I-DATA chunks in an outgoing datagram.
std::vector<uint32_t> DataTSNs(std::span<const uint8_t> raw) {
  Packet p;
  if (p.Unmarshal(false, Bytes::Copy(raw))) return {};
  std::vector<uint32_t> tsns;
  for (const auto& c : p.chunks) {
    if (auto* d = dynamic_cast<const ChunkPayloadData*>(c.get())) tsns.push_back(d->tsn);
  }
  return tsns;
}

// A sender A and a receiver B, A's datagrams going through the relay.
struct Path {
  explicit Path(const std::string& cc, std::shared_ptr<base::LogSink> a_log = base::NullSink(),
                base::LogLevel a_level = base::LogLevel::kError) {
    pa = *net::ListenPacket("udp4", "127.0.0.1:0");
    pb = *net::ListenPacket("udp4", "127.0.0.1:0");
    relay = StartRelay(*pb);
    ca = std::make_shared<MovableConn>(pa, relay->LocalAddr(), false);
    cb = std::make_shared<MovableConn>(pb, AddrOf(*pa), true);
    auto opts = [&cc](std::shared_ptr<net::Conn> c, std::shared_ptr<base::LogSink> sink,
                      base::LogLevel level) {
      return std::vector<ClientOption>{
          WithNetConn(std::move(c)),
          WithLoggerFactory(std::make_shared<base::LoggerFactory>(std::move(sink), level)),
          WithMaxReceiveBufferSize(4 << 20), WithCongestionControl(cc)};
    };
    // B answers whoever reaches it first; A's INIT, through the relay, has to be that.
    auto fb = std::async(std::launch::async, [&] {
      return ClientWithOptions(opts(cb, base::NullSink(), base::LogLevel::kError));
    });
    a = *ClientWithOptions(opts(ca, a_log, a_level));
    b = *fb.get();
  }
  ~Path() {
    if (a) (void)a->Close();
    if (b) (void)b->Close();
    relay->Stop();
  }

  // Waits until everything A sent is acknowledged.
  bool Drained(base::Duration limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (a->BufferedAmount() > 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<net::PacketConn> pa, pb;
  std::shared_ptr<impair::Relay> relay;
  std::shared_ptr<MovableConn> ca, cb;
  std::shared_ptr<Association> a, b;
};

// Reads `bytes` bytes from the first stream B accepts, in order.
std::future<std::vector<uint8_t>> ReadAll(std::shared_ptr<Association> b, size_t bytes) {
  return std::async(std::launch::async, [b, bytes] {
    std::vector<uint8_t> got;
    auto s = b->AcceptStream();
    if (!s) return got;
    std::vector<uint8_t> buf(1 << 16);
    while (got.size() < bytes) {
      auto r = (*s)->ReadSCTP(buf);
      if (r.err) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    }
    return got;
  });
}

// Each case runs under Reno and under BBR, whose pacing and path-change reset lie in the way.
class PathTest : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Controllers, PathTest, ::testing::Values("reno", "bbr"));

TEST_P(PathTest, LostTailIsSentAgainByTheProbeTimeoutBeforeTheRetransmissionTimeout) {
  auto log = std::make_shared<base::MemorySink>();
  std::future<std::vector<uint8_t>> got;  // outlives the associations, whose end ends its reads
  Path path(GetParam(), log, base::LogLevel::kTrace);
  auto s = *path.a->OpenStream(1, PayloadTypeWebRTCBinary);
  // A first message of several packets measures the RTT (a lone packet's SACK is delayed).
  std::vector<uint8_t> want(16 << 10, 0xff);
  got = ReadAll(path.b, want.size() + 10 * 1000);
  ASSERT_TRUE(s->Write(want));
  ASSERT_TRUE(path.Drained(20s));
  double rto = path.a->SendState().RTOMS, srtt = path.a->SRTT();

  // Ten messages of one packet each; the last two are lost on their first way, and nothing
  // after them can report the gap.
  auto dropped = std::make_shared<std::set<uint8_t>>();
  path.ca->Filter([dropped](std::span<const uint8_t> p) {
    if (p.size() < 1000) return false;
    uint8_t mark = p.back();
    return (mark == 0xa8 || mark == 0xa9) && dropped->insert(mark).second;
  });
  auto start = std::chrono::steady_clock::now();
  for (uint8_t i = 0; i < 10; i++) {
    std::vector<uint8_t> msg(1000, static_cast<uint8_t>(0xa0 + i));
    want.insert(want.end(), msg.begin(), msg.end());
    ASSERT_TRUE(s->Write(msg));
  }
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.get(), want);
  EXPECT_EQ(dropped->size(), 2u);
  auto [t3, fast] = path.a->Retransmits();
  EXPECT_EQ(t3, 0u) << "the retransmission timeout fired";
  bool probed = false;
  for (const auto& l : log->Lines()) {
    probed = probed || l.message.find("PTO fired: probe tsn=") != std::string::npos;
  }
  EXPECT_TRUE(probed) << "no probe timeout fired";
  std::printf("ten packets with a lost tail of two delivered %.0f ms after the write; "
              "before it, SRTT %.1f ms and RTO %.0f ms\n",
              std::chrono::duration<double, std::milli>(took).count(), srtt, rto);
}

TEST_P(PathTest, PathChangedSendsWhatWasInFlightAgainAtOnce) {
  constexpr size_t kTotal = 2 << 20, kMsg = 1 << 16;
  std::vector<uint8_t> data(kTotal);
  for (size_t i = 0; i < kTotal; i++) data[i] = static_cast<uint8_t>(i % 251);
  std::atomic<size_t> written{0};
  // What A sent on the new path; shared with A's write loop, which may outlive this test body.
  struct Seen {
    std::mutex mu;
    std::vector<uint32_t> tsns;  // in the order sent
  };
  auto seen = std::make_shared<Seen>();
  // The readers and the writer outlive the associations, whose end ends them.
  std::future<std::vector<uint8_t>> got;
  std::future<bool> writer;
  Path path(GetParam());
  auto s = *path.a->OpenStream(1, PayloadTypeWebRTCBinary);
  got = ReadAll(path.b, kTotal);
  writer = std::async(std::launch::async, [&data, &written, s, a = path.a] {
    for (size_t off = 0; off < kTotal; off += kMsg) {
      while (a->BufferedAmount() > (512 << 10) && !a->ReadLoopDone()) {
        std::this_thread::sleep_for(1ms);
      }
      if (!s->Write(std::span(data).subspan(off, kMsg))) return false;
      written = off + kMsg;
    }
    return true;
  });
  // Mid-transfer, with data in flight: the old path goes away with what it held.
  auto until = std::chrono::steady_clock::now() + 20s;
  while ((path.a->SendState().Inflight < 20 || written < kTotal / 4) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  path.ca->Hold(true);
  path.relay->Stop();
  // SACKs that were already on their way to A are taken before the snapshot below.
  path.ca->PauseReads(true);
  ASSERT_TRUE(path.ca->WaitReadsPaused(20s)) << "A's read loop did not come back";
  auto relay2 = StartRelay(*path.pb);
  path.ca->MoveTo(relay2->LocalAddr());
  SendState before = path.a->SendState();
  ASSERT_GT(before.Inflight, 0);
  path.ca->Filter([seen](std::span<const uint8_t> p) {
    auto tsns = DataTSNs(p);
    std::lock_guard lk(seen->mu);
    seen->tsns.insert(seen->tsns.end(), tsns.begin(), tsns.end());
    return false;
  });
  path.a->PathChanged();
  path.ca->Hold(false);
  path.ca->PauseReads(false);

  ASSERT_TRUE(writer.get());
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(got.get() == data) << "the data arrived changed";
  auto [t3, fast] = path.a->Retransmits();
  EXPECT_EQ(t3, 0u) << "the retransmission timeout had to resend";
  path.ca->Filter(nullptr);
  relay2->Stop();

  // The oldest chunk in flight went out again before any new data: PathChanged resent it rather
  // than waiting for a loss to show.
  std::lock_guard lk(seen->mu);
  const auto& sent = seen->tsns;
  uint32_t oldest = before.CumTSNAck + 1;
  auto first_old = std::find(sent.begin(), sent.end(), oldest);
  ASSERT_NE(first_old, sent.end()) << "TSN " << oldest << " was never sent again";
  auto first_new = std::find_if(sent.begin(), sent.end(), [&](uint32_t t) {
    return static_cast<int32_t>(t - before.NextTSN) >= 0;
  });
  EXPECT_LT(first_old - sent.begin(), first_new - sent.begin())
      << "new data went out before the oldest chunk in flight";
  std::printf("in flight at the change: %lld chunks (TSN %u..%u); %zu DATA chunks sent on the new path\n",
              static_cast<long long>(before.Inflight), oldest, before.NextTSN - 1, sent.size());
}

}  // namespace
}  // namespace vantrel::sctp
