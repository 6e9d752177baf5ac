#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/io.h"
#include "base/logger.h"
#include "rtc/ice/active_tcp.h"
#include "rtc/ice/agent_testutil.h"
#include "rtc/ice/candidate.h"
#include "rtc/ice/fakenet/packet_conn.h"
#include "rtc/ice/pair.h"
#include "rtc/stun/attributes.h"

namespace vantrel::ice {
namespace {

using base::net::AddrPort;

// The agent side of candidate I/O, recording what reaches it.
class FakeAgent final : public CandidateAgent {
 public:
  FakeAgent() : loop_(taskloop::Loop::New(nullptr)), log_("ice", sink_, base::LogLevel::kDebug) {}
  ~FakeAgent() override { loop_->Close(); }

  const std::shared_ptr<taskloop::Loop>& TaskLoop() const override { return loop_; }
  const base::Logger& Log() const override { return log_; }
  uint8_t TCPPriorityOffset() const override { return 27; }
  void RegisterStartedCandidate(const std::shared_ptr<Candidate>& c) override {
    std::lock_guard lk(mu_);
    started_.push_back(c.get());
  }
  void UnregisterStartedCandidate(const Candidate* c) override {
    std::lock_guard lk(mu_);
    std::erase(started_, c);
  }
  void HandleInbound(stun::Message& m, const std::shared_ptr<Candidate>&,
                     const NetAddr& src) override {
    std::lock_guard lk(mu_);
    stun_types_.push_back(m.Type());
    stun_from_.push_back(src.String());
    // As a peer-reflexive candidate is learnt from a check: its sender becomes a remote.
    if (learn_from_checks_) {
      auto ap = *AddrPort::Parse(src.String());
      remotes_.push_back(
          *NewCandidateHost({"", "udp", ap.Addr().String(), ap.Port(), 1, 0, "", {}, false}));
    }
  }
  std::shared_ptr<Candidate> ValidateNonSTUNTraffic(const std::shared_ptr<Candidate>&,
                                                    const NetAddr& src) override {
    ++validations_;
    std::lock_guard lk(mu_);
    for (auto& r : remotes_) {
      if (r->addr() && addrEqual(*r->addr(), src)) {
        r->seen(false, base::RealClock().Now());
        return r;
      }
    }
    return nullptr;
  }
  Result<size_t> WriteToBuffer(std::span<const uint8_t> p) override { return buffer_.Write(p); }
  base::Clock& GetClock() const override { return base::RealClock(); }
  std::shared_ptr<CandidatePair> SelectedPair() const override {
    std::lock_guard lk(mu_);
    return selected_;
  }
  void SetUp(CandidatePtr remote, std::shared_ptr<CandidatePair> selected) {
    std::lock_guard lk(mu_);
    remotes_.push_back(std::move(remote));
    selected_ = std::move(selected);
  }

  std::shared_ptr<taskloop::Loop> loop_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  base::Logger log_;
  mutable std::mutex mu_;
  std::vector<const Candidate*> started_;
  std::vector<stun::MessageType> stun_types_;
  std::vector<std::string> stun_from_;
  std::vector<CandidatePtr> remotes_;
  std::atomic<int> validations_{0};
  bool learn_from_checks_ = false;  // guarded by mu_
  PacketBuffer buffer_;
  std::shared_ptr<CandidatePair> selected_;
};

std::shared_ptr<base::net::PacketConn> Listen() {
  auto c = base::net::ListenPacket("udp4", "127.0.0.1:0");
  EXPECT_TRUE(c);
  return *c;
}

CandidatePtr HostAt(const std::shared_ptr<base::net::PacketConn>& c) {
  auto ap = *AddrPort::Parse(c->LocalAddr().text);
  return *NewCandidateHost({"", "udp", ap.Addr().String(), ap.Port(), 1, 0, "", {}, false});
}

using testing::Eventually;

TEST(CandidateIO, SortsSTUNFromDataAndCachesSources) {
  auto agent = std::make_shared<FakeAgent>();
  auto conn = Listen();
  auto local = HostAt(conn);
  auto started = std::make_shared<base::Signal>();
  local->start(agent, conn, started);
  started->Raise();

  auto peer_conn = Listen();
  auto remote = HostAt(peer_conn);
  auto stranger_conn = Listen();
  auto selected = std::make_shared<CandidatePair>(1, true, local, remote);
  agent->SetUp(remote, selected);
  const AddrPort to = local->addr()->AddrPort();

  // A STUN request goes to the loop; a 19-byte packet that starts like STUN is data.
  stun::Message m;
  ASSERT_FALSE(stun::Build(m, stun::kBindingRequest, stun::kTransactionID));
  ASSERT_FALSE(peer_conn->WriteTo(m.Raw(), to));
  std::vector<uint8_t> almost(m.Raw().begin(), m.Raw().begin() + 19);
  ASSERT_FALSE(peer_conn->WriteTo(almost, to));
  // Data from an unknown source is dropped without touching the cache.
  ASSERT_FALSE(stranger_conn->WriteTo(std::vector<uint8_t>{1, 2, 3}, to));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(peer_conn->WriteTo(std::vector<uint8_t>{9, 9}, to));

  std::vector<uint8_t> buf(100);
  auto n = agent->buffer_.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 19u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(*agent->buffer_.Read(buf), 2u);
  {
    std::lock_guard lk(agent->mu_);
    ASSERT_EQ(agent->stun_types_.size(), 1u);
    EXPECT_EQ(agent->stun_types_[0], stun::kBindingRequest);
    EXPECT_EQ(agent->stun_from_[0], peer_conn->LocalAddr().text);
  }
  // The first data packet asked the agent; the later ones came from the cache.
  EXPECT_EQ(agent->validations_.load(), 2);  // the peer once, the stranger once
  EXPECT_EQ(local->RemoteCacheSize(), 1u);
  EXPECT_NE(remote->LastReceived(), base::Time{});
  // The counters move just after the packet is queued.
  EXPECT_TRUE(Eventually([&] { return selected->packetsReceived.load() >= 4u; }));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& l : agent->sink_->Lines()) {
      if (l.format == "Discarded message from %s, not a valid remote candidate") return true;
    }
    return false;
  }));

  // A datagram larger than any ICE packet is dropped, and reading goes on after it.
  ASSERT_FALSE(peer_conn->WriteTo(std::vector<uint8_t>(receiveMTU + 1, 9), to));
  ASSERT_FALSE(peer_conn->WriteTo(std::vector<uint8_t>{8}, to));
  EXPECT_EQ(*agent->buffer_.Read(buf), 1u);
  EXPECT_EQ(buf[0], 8);

  // Sending marks the local candidate as sent.
  auto w = local->writeTo(std::vector<uint8_t>{5}, *remote);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 1u);
  EXPECT_NE(local->LastSent(), base::Time{});
  auto got = peer_conn->ReadFrom(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->n, 1u);

  // A replaced remote candidate takes over the cache entries of the old one.
  auto replacement = HostAt(peer_conn);
  local->replaceRemoteCandidateCacheValues(remote, replacement);
  ASSERT_FALSE(peer_conn->WriteTo(std::vector<uint8_t>{7}, to));
  ASSERT_TRUE(agent->buffer_.Read(buf));
  EXPECT_NE(replacement->LastReceived(), base::Time{});

  EXPECT_FALSE(local->Err());
  EXPECT_FALSE(local->close());
  EXPECT_TRUE(base::Is(local->Err(), ErrRunCanceled));
  std::lock_guard lk(agent->mu_);
  EXPECT_TRUE(agent->started_.empty());
}

TEST(CandidateIO, AbortCloseAndNeverStarted) {
  auto agent = std::make_shared<FakeAgent>();
  // Never started: close and abort return at once without error.
  auto idle = HostAt(Listen());
  EXPECT_FALSE(idle->close());
  EXPECT_FALSE(idle->abortIO());

  // Aborted before the agent started: the receive task ends without reading, and Err stays
  // empty until it has ended.
  auto conn = Listen();
  auto c = HostAt(conn);
  auto started = std::make_shared<base::Signal>();
  c->start(agent, conn, started);
  c->start(agent, conn, started);  // a second start only warns
  const Error first = c->abortIO();
  EXPECT_EQ(c->abortIO(), first);
  EXPECT_TRUE(Eventually([&] { return c->Err().ok() == false; }));
  EXPECT_FALSE(c->close());
  bool warned = false;
  for (const auto& l : agent->sink_->Lines()) {
    warned = warned || l.format == "Can't start already started candidateBase";
  }
  EXPECT_TRUE(warned);
  // The connection is closed: writing to it fails.
  EXPECT_TRUE(conn->WriteTo(std::vector<uint8_t>{1}, *AddrPort::Parse("127.0.0.1:9")));
}

// A connection that fails writes with a chosen error.
class FailingConn final : public base::net::PacketConn {
 public:
  explicit FailingConn(Error e) : err_(std::move(e)) {}
  Result<Packet> ReadFrom(std::span<uint8_t>) override { return base::Fail(base::kEOF); }
  Error WriteTo(std::span<const uint8_t>, const AddrPort&) override { return err_; }
  Error Close() override { return {}; }
  Error SetDeadline(base::Time) override { return {}; }
  Error SetReadDeadline(base::Time) override { return {}; }
  Error SetWriteDeadline(base::Time) override { return {}; }
  base::net::Addr LocalAddr() const override { return {"udp", "127.0.0.1:1"}; }

 private:
  Error err_;
};

TEST(CandidateIO, SendFailuresOtherThanClosedPipeReadAsSuccess) {
  auto agent = std::make_shared<FakeAgent>();
  auto remote = HostAt(Listen());
  auto pipe = HostAt(Listen());
  pipe->start(agent, std::make_shared<FailingConn>(base::kErrClosedPipe),
              std::make_shared<base::Signal>());
  auto w = pipe->writeTo(std::vector<uint8_t>{1}, *remote);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::kErrClosedPipe));

  auto other = HostAt(Listen());
  other->start(agent, std::make_shared<FailingConn>(base::NewError("network unreachable")),
               std::make_shared<base::Signal>());
  auto w2 = other->writeTo(std::vector<uint8_t>{1}, *remote);
  ASSERT_TRUE(w2);
  EXPECT_EQ(other->LastSent(), base::Time{});
  (void)pipe->close();
  (void)other->close();
}

// Over active TCP a frame can be larger than the candidate's buffer: it is dropped, and the
// frames after it still arrive.
TEST(CandidateIO, OversizedTCPFrameDoesNotEndReading) {
  auto agent = std::make_shared<FakeAgent>();
  auto net = *stdnet::Net::New();
  auto ln = *base::net::Listen("tcp", "127.0.0.1:0");
  const AddrPort passive = *AddrPort::Parse(ln->LocalAddr().text);
  auto conn = activeTCPConn::New(base::Background(), net, "127.0.0.1:0", passive, base::Logger());
  ASSERT_FALSE(conn->WriteTo(std::vector<uint8_t>{1}, {}));  // makes the dial go through
  auto server = *ln->Accept();
  auto local = *NewCandidateHost({"", "tcp", "127.0.0.1", 0, 1, 0, "", TCPType::kActive, false});
  auto remote = *NewCandidateHost(
      {"", "tcp", "127.0.0.1", passive.Port(), 1, 0, "", TCPType::kPassive, false});
  agent->SetUp(remote, nullptr);
  auto started = std::make_shared<base::Signal>();
  local->start(agent, conn, started);
  started->Raise();
  ASSERT_TRUE(writeStreamingPacket(*server, std::vector<uint8_t>(receiveMTU + 100, 3)));
  ASSERT_TRUE(writeStreamingPacket(*server, std::vector<uint8_t>{4, 4}));
  std::vector<uint8_t> buf(100);
  auto n = agent->buffer_.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_FALSE(local->close());
  (void)server->Close();
  (void)ln->Close();
}

TEST(CandidateIO, RelayCloseActionWins) {
  int runs = 0;
  auto r = *NewCandidateRelay({"", "udp", "1.2.3.4", 9, 1, 0, "", "", 0, "udp", [&] {
    ++runs;
    return Error();
  }});
  auto agent = std::make_shared<FakeAgent>();
  // Closing the connection fails, the action succeeds: no error.
  class BadClose final : public base::net::PacketConn {
   public:
    Result<Packet> ReadFrom(std::span<uint8_t>) override { return base::Fail(base::kEOF); }
    Error WriteTo(std::span<const uint8_t>, const AddrPort&) override { return {}; }
    Error Close() override { return base::NewError("close failed"); }
    Error SetDeadline(base::Time) override { return {}; }
    Error SetReadDeadline(base::Time) override { return {}; }
    Error SetWriteDeadline(base::Time) override { return {}; }
    base::net::Addr LocalAddr() const override { return {"udp", "127.0.0.1:1"}; }
  };
  r->start(agent, std::make_shared<BadClose>(), std::make_shared<base::Signal>());
  EXPECT_FALSE(r->close());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(r->close().Message(), "close failed");
  EXPECT_EQ(runs, 1);
}

TEST(PacketBuffer, WholePacketsLimitDeadlineAndClose) {
  PacketBuffer b(10);
  ASSERT_TRUE(b.Write(std::vector<uint8_t>(6, 1)));
  EXPECT_TRUE(base::Is(b.Write(std::vector<uint8_t>(5, 1)).error(), kErrBufferFull));
  ASSERT_TRUE(b.Write(std::vector<uint8_t>{}));
  std::vector<uint8_t> small(3);
  EXPECT_TRUE(base::Is(b.Read(small).error(), kErrShortBuffer));
  EXPECT_EQ(*b.Read(small), 0u);  // the empty packet
  b.SetReadDeadline(base::RealClock().Now() - std::chrono::seconds(1));
  EXPECT_TRUE(base::Is(b.Read(small).error(), base::net::kErrDeadlineExceeded));
  b.SetReadDeadline({});
  ASSERT_TRUE(b.Write(std::vector<uint8_t>{4}));
  b.Close();
  EXPECT_EQ(*b.Read(small), 1u);  // what was queued is still read
  EXPECT_TRUE(base::Is(b.Read(small).error(), base::kEOF));
  EXPECT_TRUE(base::Is(b.Write(small).error(), base::kErrClosedPipe));
}

// A started host candidate whose data goes to a fake agent, and a peer socket it accepts data from.
struct Receiving {
  Receiving() {
    auto conn = Listen();
    local = HostAt(conn);
    auto started = std::make_shared<base::Signal>();
    local->start(agent, conn, started);
    started->Raise();
    peer_conn = Listen();
    auto remote = HostAt(peer_conn);
    agent->SetUp(remote, std::make_shared<CandidatePair>(1, true, local, remote));
    to = local->addr()->AddrPort();
  }
  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
  CandidatePtr local;
  std::shared_ptr<base::net::PacketConn> peer_conn;
  AddrPort to;
};

// A burst larger than one read's batch, with a STUN message and an oversized datagram inside it:
// the data arrives whole and in order, the rest is sorted out of it.
TEST(CandidateIO, BurstsArriveWholeAndInOrder) {
  Receiving rx;
  auto& agent = rx.agent;
  auto& local = rx.local;
  auto& peer_conn = rx.peer_conn;
  const AddrPort to = rx.to;

  constexpr int kBurst = 100;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<base::net::PacketConn::Message> msgs;
  stun::Message m;
  ASSERT_FALSE(stun::Build(m, stun::kBindingRequest, stun::kTransactionID));
  const std::vector<uint8_t> stun_raw(m.Raw().begin(), m.Raw().end());
  const std::vector<uint8_t> oversized(receiveMTU + 1, 1);
  for (int i = 0; i < kBurst; ++i) {
    sent.push_back(std::vector<uint8_t>(1 + i * 7, static_cast<uint8_t>(i + 1)));
  }
  for (int i = 0; i < kBurst; ++i) {
    msgs.push_back({.buf = std::span<uint8_t>(sent[i]), .addr = to});
    if (i == 10) msgs.push_back({.buf = std::span<uint8_t>(const_cast<uint8_t*>(stun_raw.data()), stun_raw.size()), .addr = to});
    if (i == 40) msgs.push_back({.buf = std::span<uint8_t>(const_cast<uint8_t*>(oversized.data()), oversized.size()), .addr = to});
  }
  ASSERT_FALSE(peer_conn->WriteBatch(msgs));

  std::vector<uint8_t> buf(receiveMTU);
  for (int i = 0; i < kBurst; ++i) {
    auto n = agent->buffer_.Read(buf);
    ASSERT_TRUE(n) << i;
    ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), sent[i]) << i;
  }
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(agent->mu_);
    return agent->stun_types_.size() == 1;
  }));
  EXPECT_FALSE(local->close());
}

// Checks read together reach the agent in order, and before any data read with them: the check
// that makes its sender known comes first, so the data right behind it in the same read is kept.
TEST(CandidateIO, ChecksReadTogetherComeBeforeTheDataBehindThem) {
  auto agent = std::make_shared<FakeAgent>();
  {
    std::lock_guard lk(agent->mu_);
    agent->learn_from_checks_ = true;
  }
  auto conn = Listen();
  auto local = HostAt(conn);
  auto started = std::make_shared<base::Signal>();
  local->start(agent, conn, started);
  started->Raise();
  const AddrPort to = local->addr()->AddrPort();
  auto peer_conn = Listen();
  auto newcomer = Listen();

  // The agent's loop is held: the reader waits with the first check, and what follows queues in
  // its socket, to be read together once the loop is free.
  base::Signal held, release;
  auto holder = base::Go("holder", [&] {
    (void)agent->loop_->Run(base::Background(), [&](const base::Context&) {
      held.Raise();
      release.Wait();
    });
  });
  held.Wait();
  std::vector<stun::Message> checks(4);
  for (auto& m : checks) ASSERT_FALSE(stun::Build(m, stun::kBindingRequest, stun::kTransactionID));
  ASSERT_FALSE(peer_conn->WriteTo(checks[0].Raw(), to));
  ASSERT_TRUE(Eventually([&] { return agent->loop_->WaitingForTest() == 1; }));
  ASSERT_FALSE(peer_conn->WriteTo(checks[1].Raw(), to));
  ASSERT_FALSE(newcomer->WriteTo(checks[2].Raw(), to));
  ASSERT_FALSE(newcomer->WriteTo(std::vector<uint8_t>{4, 2}, to));
  ASSERT_FALSE(peer_conn->WriteTo(checks[3].Raw(), to));
  release.Raise();
  holder.Join();

  std::vector<uint8_t> buf(100);
  agent->buffer_.SetReadDeadline(base::RealClock().Now() + testing::kPatience);
  auto n = agent->buffer_.Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)),
            (std::vector<uint8_t>{4, 2}));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(agent->mu_);
    return agent->stun_from_.size() == 4;
  }));
  {
    std::lock_guard lk(agent->mu_);
    EXPECT_EQ(agent->stun_from_,
              (std::vector<std::string>{peer_conn->LocalAddr().text, peer_conn->LocalAddr().text,
                                        newcomer->LocalAddr().text, peer_conn->LocalAddr().text}));
  }
  EXPECT_FALSE(local->close());
}

// A peer's GSO runs reach a candidate's socket coalesced (UDP GRO): each run is split back into
// its datagrams, the shorter last one included, in order with single datagrams between runs. A
// run from an address that is no remote candidate's, sent before them, is dropped whole.
TEST(CandidateIO, CoalescedRunsArriveAsTheirDatagrams) {
  Receiving rx;

  auto stranger = Listen();
  std::vector<uint8_t> foreign(3 * 1200, 0xEE);
  const base::net::PacketConn::Message from_stranger[] = {
      {.buf = std::span<uint8_t>(foreign), .addr = rx.to, .segment_size = 1200}};
  ASSERT_FALSE(stranger->WriteBatch(from_stranger));

  // Runs of 1200-byte segments (40 of them is more than one read's batch of datagrams), each
  // byte telling its datagram apart.
  struct Run {
    size_t count, last;
  };
  const Run runs[] = {{40, 1200}, {1, 300}, {7, 17}, {3, 1200}};
  std::vector<std::vector<uint8_t>> want;
  std::vector<std::vector<uint8_t>> spaces;
  spaces.reserve(std::size(runs));  // msgs point into them
  std::vector<base::net::PacketConn::Message> msgs;
  for (const Run& r : runs) {
    std::vector<uint8_t> space;
    for (size_t i = 0; i < r.count; ++i) {
      want.emplace_back(i + 1 == r.count ? r.last : 1200, static_cast<uint8_t>(want.size() + 1));
      space.insert(space.end(), want.back().begin(), want.back().end());
    }
    spaces.push_back(std::move(space));
    msgs.push_back({.buf = std::span<uint8_t>(spaces.back()),
                    .addr = rx.to,
                    .segment_size = r.count > 1 ? size_t{1200} : size_t{0}});
  }
  ASSERT_FALSE(rx.peer_conn->WriteBatch(msgs));

  std::vector<uint8_t> buf(receiveMTU);
  for (size_t i = 0; i < want.size(); ++i) {
    auto n = rx.agent->buffer_.Read(buf);
    ASSERT_TRUE(n) << i;
    ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), want[i])
        << i;
  }
  EXPECT_FALSE(rx.local->close());
}

// A batch whose datagrams lie end to end in one buffer (as sealed records do) goes out in runs
// of one size, but each datagram still arrives on its own, whole and in order: runs ended by a
// shorter datagram, by a gap in memory, by a longer one, and single ones.
TEST(CandidateIO, BatchesArriveAsTheirDatagrams) {
  auto conn = Listen();
  auto local = HostAt(conn);
  local->start(std::make_shared<FakeAgent>(), conn, std::make_shared<base::Signal>());
  auto peer_conn = Listen();
  auto remote = HostAt(peer_conn);

  std::vector<uint8_t> space(2000);
  for (size_t i = 0; i < space.size(); ++i) space[i] = static_cast<uint8_t>(i * 7);
  const std::vector<size_t> sizes = {100, 100, 100, 60, 100, 100, 150, 40, 40};
  std::vector<std::span<const uint8_t>> pkts;
  size_t at = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i == 5) at += 3;  // a gap: the sixth datagram starts a run of its own
    pkts.emplace_back(space.data() + at, sizes[i]);
    at += sizes[i];
  }
  auto sent = local->writeBatchTo(pkts, *remote);
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(*sent, 790u);

  std::vector<uint8_t> buf(2048);
  for (size_t i = 0; i < pkts.size(); ++i) {
    ASSERT_FALSE(peer_conn->SetReadDeadline(base::RealClock().Now() + testing::kPatience));
    auto got = peer_conn->ReadFrom(buf);
    ASSERT_TRUE(got) << i << ": " << got.error().Message();
    ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got->n)),
              std::vector<uint8_t>(pkts[i].begin(), pkts[i].end()))
        << i;
  }
  EXPECT_FALSE(local->close());
}

// A batch goes in under one hand-over: packets past the limit are dropped, the rest kept in order;
// a batch read takes everything queued and marks what does not fit.
TEST(PacketBuffer, Batches) {
  PacketBuffer b(10);
  const std::vector<uint8_t> p1(4, 1), p2(7, 2), p3(3, 3), p4(0);
  const std::span<const uint8_t> batch[] = {p1, p2, p3, p4};
  auto in = b.WriteBatch(batch);
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, 3u);  // p2 would pass the limit
  std::vector<uint8_t> space(8);
  base::net::PacketConn::Message out[4];
  out[0].buf = std::span<uint8_t>(space).first(2);  // too small for p1
  out[1].buf = std::span<uint8_t>(space).subspan(2, 3);
  out[2].buf = std::span<uint8_t>(space).subspan(5, 3);
  out[3].buf = std::span<uint8_t>(space).subspan(8);
  auto got = b.ReadBatch(out);
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, 3u);
  EXPECT_TRUE(out[0].truncated);
  EXPECT_EQ(out[0].n, 2u);
  EXPECT_FALSE(out[1].truncated);
  EXPECT_EQ(out[1].n, 3u);
  EXPECT_EQ(space[2], 3);
  EXPECT_EQ(out[2].n, 0u);
  // Room again once read; closed, batches fail and what was queued is still read.
  const std::span<const uint8_t> fits[] = {p2, p3};
  EXPECT_EQ(*b.WriteBatch(fits), 2u);
  b.Close();
  EXPECT_TRUE(base::Is(b.WriteBatch(batch).error(), base::kErrClosedPipe));
  out[0].buf = std::span<uint8_t>(space).first(7);
  EXPECT_EQ(*b.ReadBatch(out), 2u);
  EXPECT_EQ(out[0].n, 7u);
  EXPECT_FALSE(out[0].truncated);
  EXPECT_EQ(out[1].n, 3u);
  EXPECT_TRUE(base::Is(b.ReadBatch(out).error(), base::kEOF));
}

TEST(StreamFraming, FramesOverARealConnection) {
  auto ln = *base::net::Listen("tcp", "127.0.0.1:0");
  auto client = *base::net::Dial(base::Background(), "tcp", ln->LocalAddr().text);
  auto server = *ln->Accept();
  std::vector<uint8_t> hundred(100, 0xAB);
  auto w = writeStreamingPacket(*client, hundred);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 100u);
  ASSERT_TRUE(writeStreamingPacket(*client, std::vector<uint8_t>{}));
  std::vector<uint8_t> big(65535, 1);
  ASSERT_TRUE(writeStreamingPacket(*client, big));
  EXPECT_FALSE(writeStreamingPacket(*client, std::vector<uint8_t>(65536)));

  std::vector<uint8_t> raw(102);
  ASSERT_FALSE(base::ReadFull(*server, raw));  // 100 bytes travel as 102
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(raw[1], 100);
  std::vector<uint8_t> buf(kMaxStreamingPacket);
  EXPECT_EQ(*readStreamingPacket(*server, buf), 0u);
  std::vector<uint8_t> tiny(10);
  EXPECT_TRUE(base::Is(readStreamingPacket(*server, tiny).error(), kErrShortBuffer));
  (void)client->Close();
  (void)server->Close();
  (void)ln->Close();
}

// The active side dials a passive listener; a packet written before the dial completes goes
// out once connected, and a frame larger than 8192 bytes still comes through whole.
TEST(ActiveTCP, CarriesPacketsBothWays) {
  auto net = *stdnet::Net::New();
  auto ln = *base::net::Listen("tcp", "127.0.0.1:0");
  const AddrPort remote = *AddrPort::Parse(ln->LocalAddr().text);
  base::Logger log;
  auto conn = activeTCPConn::New(base::Background(), net, "127.0.0.1:0", remote, log);
  ASSERT_FALSE(conn->WriteTo(std::vector<uint8_t>{1, 2, 3}, {}));
  auto server = *ln->Accept();
  std::vector<uint8_t> buf(kMaxStreamingPacket);
  EXPECT_EQ(*readStreamingPacket(*server, buf), 3u);
  EXPECT_EQ(server->RemoteAddr().text, conn->LocalAddr().text);

  std::vector<uint8_t> large(20000, 0x5A);
  ASSERT_TRUE(writeStreamingPacket(*server, large));
  ASSERT_TRUE(writeStreamingPacket(*server, std::vector<uint8_t>{}));
  auto p = conn->ReadFrom(buf);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->n, large.size());
  EXPECT_EQ(p->from, remote);
  EXPECT_EQ(conn->ReadFrom(buf)->n, 0u);

  // When the peer goes away the reader ends and closes the connection: reads end too.
  (void)server->Close();
  auto end = conn->ReadFrom(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::kErrClosedPipe));
  EXPECT_TRUE(conn->Closed());
  EXPECT_FALSE(conn->Close());
  (void)ln->Close();
}

TEST(ActiveTCP, RefusedDialLeavesItClosed) {
  auto net = *stdnet::Net::New();
  auto ln = *base::net::Listen("tcp", "127.0.0.1:0");
  const AddrPort remote = *AddrPort::Parse(ln->LocalAddr().text);
  (void)ln->Close();
  auto conn = activeTCPConn::New(base::Background(), net, "127.0.0.1:0", remote, base::Logger());
  ASSERT_TRUE(Eventually([&] { return conn->Closed(); }));
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(base::Is(conn->ReadFrom(buf).error(), base::kErrClosedPipe));
  EXPECT_EQ(conn->WriteTo(buf, {}), base::kErrClosedPipe);
  // No local address on an address this machine does not have.
  auto none = activeTCPConn::New(base::Background(), net, "192.0.2.77:0", remote, base::Logger());
  EXPECT_TRUE(none->Closed());
}

TEST(ActiveTCP, StreamAdapterReportsThePeer) {
  auto ln = *base::net::Listen("tcp", "127.0.0.1:0");
  auto client = *base::net::Dial(base::Background(), "tcp", ln->LocalAddr().text);
  auto server = *ln->Accept();
  fakenet::PacketConn pc(client);
  ASSERT_FALSE(pc.WriteTo(std::vector<uint8_t>{1, 2}, *AddrPort::Parse("10.9.9.9:1")));
  std::vector<uint8_t> b(2);
  ASSERT_FALSE(base::ReadFull(*server, b));
  ASSERT_FALSE(server->Write(std::vector<uint8_t>{3}));
  auto p = pc.ReadFrom(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->from.String(), ln->LocalAddr().text);
  (void)pc.Close();
  (void)server->Close();
  (void)ln->Close();
}

}  // namespace
}  // namespace vantrel::ice
