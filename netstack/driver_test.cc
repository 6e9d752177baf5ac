// The driver on a device made of a socket pair of datagrams: the test thread plays the programs
// with a second core at the pair's other end, and the owner's side runs on tasks, as the daemon's
// would.
#include "netstack/driver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/task.h"
#include "netstack/pair_test_util.h"
#include "netstack/test_link.h"

namespace vantrel::netstack {
namespace {

using namespace std::chrono_literals;
using testing::PairDevice;
using testing::Now;
using testing::Programs;
using testing::StreamByte;

// The TCP payload length of an IPv4 packet the driver wrote.
size_t PayloadOf(std::span<const uint8_t> p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return 0;
  const size_t ihl = (p[0] & 0x0f) * 4;
  const size_t total = (size_t{p[2]} << 8) | p[3];
  const size_t off = (p[ihl + 12] >> 4) * 4;
  return total > ihl + off ? total - ihl - off : 0;
}

// The pair's device as the driver sees it, with a hook on every write (from whichever thread
// writes).
class Watched final : public PacketDevice {
 public:
  explicit Watched(std::shared_ptr<PairDevice> d) : d_(std::move(d)) {}
  base::Result<size_t> ReadNoWait(std::span<uint8_t> buf) override { return d_->ReadNoWait(buf); }
  base::Error WaitReadable(int wake) override { return d_->WaitReadable(wake); }
  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    if (on_write) on_write(p);
    if (PayloadOf(p) > 0 && drop_data.load() > 0) {
      drop_data--;
      return p.size();  // lost on the way, as a full queue loses it
    }
    return d_->Write(p);
  }
  // Data segments still to lose.
  std::atomic<int> drop_data{0};
  // Set before the driver starts, and kept.
  std::function<void(std::span<const uint8_t>)> on_write;

 private:
  std::shared_ptr<PairDevice> d_;
};

struct Harness {
  std::shared_ptr<PairDevice> dev;
  std::shared_ptr<Watched> watched;
  std::shared_ptr<Driver> d;
  Programs p;
  std::shared_ptr<base::Chan<TCPRequest>> requests = base::MakeChan<TCPRequest>(64);
  std::function<void(std::span<const UDPArrival>)> on_udp;

  std::atomic<int> stops{0};
  base::Error stop_err;  // written by on_stop before it counts the stop
  std::atomic<int> write_errors{0};
  std::shared_ptr<base::Chan<base::Error>> write_errs = base::MakeChan<base::Error>(16);

  // `watch`, when given, sees every packet the driver writes; `clock` runs the driver's timers.
  explicit Harness(std::function<void(std::span<const uint8_t>)> watch = nullptr,
                   base::Clock* clock = nullptr) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    // Room for a window's worth of packets each way.
    for (int fd : sv) {
      int big = 8 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    dev = std::make_shared<PairDevice>(sv[0]);
    watched = std::make_shared<Watched>(dev);
    watched->on_write = std::move(watch);
    p.fd = sv[1];
    DriverOptions o;
    o.clock = clock;
    o.stack.mtu = 1500;
    o.on_request = [this](const TCPRequest& r) { requests->TrySend(r); };
    o.on_udp = [this](std::span<const UDPArrival> a) {
      if (on_udp) on_udp(a);
    };
    o.on_stop = [this](const base::Error& err) {
      stop_err = err;
      stops++;
    };
    o.on_write_error = [this](const base::Error& err, uint64_t) {
      write_errors++;
      (void)write_errs->TrySend(err);
    };
    auto r = Driver::Start(watched, o);
    EXPECT_TRUE(r);
    d = *r;
  }
  ~Harness() {
    d->Close();
    ::close(p.fd);
  }

  // A program's connection from 10.0.0.1:port to 198.18.0.9:80, accepted by the owner.
  std::pair<ConnID, std::shared_ptr<TCPConn>> Connect(uint16_t port) {
    const Tuple t{{Addr::V4(10, 0, 0, 1), port}, {Addr::V4(198, 18, 0, 9), 80}};
    auto id = p.s.Connect(t);
    EXPECT_TRUE(id);
    std::optional<TCPRequest> req;
    EXPECT_TRUE(p.PumpUntil([&] { return (req = requests->TryRecv()).has_value(); }));
    if (!req) return {0, nullptr};
    EXPECT_EQ(req->tuple.local, t.remote);
    EXPECT_EQ(req->tuple.remote, t.local);
    auto c = d->Accept(req->id);
    EXPECT_TRUE(c);
    EXPECT_TRUE(p.PumpUntil([&] { return p.s.Info(*id)->state == TCPState::kEstablished; }));
    return {*id, c ? *c : nullptr};
  }

  // The program's side of an echo: sends `total` bytes of stream `tag` and then its FIN, and
  // reads until the owner's FIN. Whether it came within the time, how many of the echoed bytes
  // came back in order (a wrong one fails the test), and the bytes after them.
  struct Echoed {
    bool done = false;
    size_t got = 0;
    std::string tail;
  };
  Echoed ProgramEchoed(ConnID id, int tag, size_t total) {
    size_t sent = 0, got = 0;
    bool fin_sent = false, eof = false;
    std::vector<uint8_t> chunk(16384), rbuf(65536);
    std::string tail;
    const bool done = p.PumpUntil([&] {
      while (sent < total) {
        const size_t n = std::min(chunk.size(), total - sent);
        for (size_t i = 0; i < n; i++) chunk[i] = StreamByte(tag, sent + i);
        auto w = p.s.Write(id, std::span(chunk).first(n));
        if (!w || *w == 0) break;
        sent += *w;
      }
      if (sent == total && !fin_sent) fin_sent = !p.s.CloseWrite(id);
      for (;;) {
        auto r = p.s.Read(id, rbuf);
        if (!r) {
          eof = base::Is(r.error(), base::kEOF);
          break;
        }
        if (*r == 0) break;
        for (size_t i = 0; i < *r; i++) {
          if (got < total) {
            if (rbuf[i] != StreamByte(tag, got)) return ADD_FAILURE() << "byte " << got, true;
            got++;
          } else {
            tail += static_cast<char>(rbuf[i]);
          }
        }
      }
      return eof;
    }, 60s);
    return {done, got, tail};
  }
};

TEST(Driver, EchoesAStreamAndHalfClosesBothWays) {
  Harness h;
  auto [id, conn] = h.Connect(40000);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->LocalAddr().String(), "198.18.0.9:80");
  EXPECT_EQ(conn->RemoteAddr().String(), "10.0.0.1:40000");
  // The owner echoes until the program's FIN, then says goodbye and closes.
  std::atomic<bool> owner_done{false};
  auto owner = base::Go("owner", [&, conn = conn] {
    std::vector<uint8_t> buf(7000);
    for (;;) {
      auto r = conn->Read(buf);
      if (!r) {
        EXPECT_TRUE(base::Is(r.error(), base::kEOF)) << r.error().Message();
        break;
      }
      EXPECT_FALSE(conn->Write(std::span(buf).first(*r)));
    }
    EXPECT_FALSE(conn->Write(std::string_view("bye")));
    EXPECT_FALSE(conn->Close());
    owner_done = true;
  });
  const size_t total = 3 << 20;
  auto [done, got, tail] = h.ProgramEchoed(id, 1, total);
  ASSERT_TRUE(done);
  owner.Join();
  EXPECT_EQ(got, total);
  EXPECT_EQ(tail, "bye") << "the owner's bytes after the program's FIN still arrive";
  h.p.s.Close(id);
  ASSERT_TRUE(h.p.PumpUntil([&] {
    auto u = h.d->Usage();
    return u.stack.connections == 0 && u.tcp_endpoints == 0;
  }));
  auto u = h.d->Usage();
  EXPECT_EQ(u.stack.data_chunks, 0u) << "no buffer is held for a connection that is gone";
  EXPECT_EQ(u.requests, 0u);
}

TEST(Driver, RefusalResetsTheProgramAndDeadlinesAndCloseWakeReaders) {
  Harness h;
  const Tuple t{{Addr::V4(10, 0, 0, 1), 40001}, {Addr::V4(198, 18, 0, 9), 443}};
  auto id = h.p.s.Connect(t);
  ASSERT_TRUE(id);
  std::optional<TCPRequest> req;
  ASSERT_TRUE(h.p.PumpUntil([&] { return (req = h.requests->TryRecv()).has_value(); }));
  EXPECT_EQ(h.d->Usage().requests, 1u);
  ASSERT_FALSE(h.d->Refuse(req->id));
  ASSERT_TRUE(h.p.PumpUntil([&] { return base::Is(h.p.s.ConnError(*id), ErrConnRefused); }));
  EXPECT_EQ(h.d->Usage().requests, 0u);

  auto [id2, conn] = h.Connect(40002);
  ASSERT_TRUE(conn);
  std::vector<uint8_t> buf(100);
  ASSERT_FALSE(conn->SetReadDeadline(Now() + 30ms));
  auto r = conn->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::net::kErrDeadlineExceeded));
  ASSERT_FALSE(conn->SetReadDeadline({}));
  base::Error read_err;
  auto reader = base::Go("reader", [&, c = conn] {
    auto r = c->Read(buf);
    read_err = r ? base::Error{} : r.error();
  });
  std::this_thread::sleep_for(30ms);
  ASSERT_FALSE(conn->Close());
  ASSERT_TRUE(reader.JoinFor(5s)) << "Close did not wake the blocked Read";
  EXPECT_TRUE(base::Is(read_err, base::net::kErrClosed));
  // The program sees the owner's FIN.
  ASSERT_TRUE(h.p.PumpUntil([&, id2 = id2] {
    auto r = h.p.s.Read(id2, buf);
    return !r && base::Is(r.error(), base::kEOF);
  }));
}

// An owner whose bytes stopped short aborts: the program reads a reset, never an end, what was
// queued and not yet sent is dropped, and nothing of the connection is left.
TEST(Driver, AbortResetsTheProgramAndDropsWhatWasQueued) {
  Harness h;
  auto [id, conn] = h.Connect(40003);
  ASSERT_TRUE(conn);
  std::vector<uint8_t> body(1 << 20, 'a');
  auto w = conn->WriteNoWait(body);
  ASSERT_TRUE(w);
  ASSERT_GT(*w, 0u);
  ASSERT_FALSE(conn->Abort());
  EXPECT_TRUE(base::Is(conn->Abort(), base::net::kErrClosed));
  EXPECT_TRUE(base::Is(conn->Close(), base::net::kErrClosed));
  std::vector<uint8_t> got;
  const base::Error end = h.p.ReadToEnd(id, got);
  EXPECT_TRUE(base::Is(end, ErrConnReset)) << end.Message();
  EXPECT_LT(got.size(), *w);
  ASSERT_TRUE(h.p.PumpUntil([&] {
    auto u = h.d->Usage();
    return u.stack.connections == 0 && u.tcp_endpoints == 0 && u.stack.data_chunks == 0;
  }));
}

TEST(Driver, DatagramsReachTheOwnerInBatchesAndRepliesComeFromTheAddressUsed) {
  Harness h;
  std::mutex mu;  // guards the two below, which the loop's callback fills
  std::shared_ptr<UDPConn> flow_made;
  std::vector<std::string> taken;  // what the owner took for a server of its own
  std::atomic<int> batches{0};
  h.on_udp = [&](std::span<const UDPArrival> arrivals) {
    batches++;
    std::lock_guard lock(mu);
    for (const UDPArrival& a : arrivals) {
      if (a.tuple.local.port == 53) {
        for (auto d : a.datagrams) taken.emplace_back(d.begin(), d.end());
        // Answered without an endpoint, from where the program asked.
        const std::string answer = "answer";
        const UDPSend reply{a.tuple, std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size())};
        h.d->SendUDP(std::span(&reply, 1));
      } else {
        auto c = h.d->OpenUDP(a);
        ASSERT_TRUE(c);
        flow_made = *c;
      }
    }
  };
  const Tuple dns{{Addr::V4(10, 0, 0, 1), 5353}, {Addr::V4(8, 8, 8, 8), 53}};
  const Tuple app{{Addr::V4(10, 0, 0, 1), 6000}, {Addr::V4(198, 18, 0, 7), 9000}};
  auto dns_id = *h.p.s.OpenUDP(dns);
  auto app_id = *h.p.s.OpenUDP(app);
  auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // Three datagrams of one flow in one go: all are the endpoint's first ones, in order.
  for (const char* m : {"one", "two", "three"}) ASSERT_FALSE(h.p.s.WriteUDP(app_id, bytes(m)));
  ASSERT_FALSE(h.p.s.WriteUDP(dns_id, bytes("query")));
  std::optional<Datagram> answer;
  std::shared_ptr<UDPConn> flow;
  ASSERT_TRUE(h.p.PumpUntil([&] {
    std::lock_guard lock(mu);
    flow = flow_made;
    return flow && (answer = h.p.s.ReadUDP(dns_id)).has_value();
  }));
  EXPECT_EQ(std::string(answer->payload.bytes().begin(), answer->payload.bytes().end()), "answer");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(taken, std::vector<std::string>{"query"});
    flow_made.reset();
  }
  EXPECT_EQ(flow->LocalAddr().String(), "198.18.0.7:9000");
  EXPECT_EQ(flow->RemoteAddr().String(), "10.0.0.1:6000");
  std::vector<uint8_t> buf(100);
  for (const char* m : {"one", "two", "three"}) {
    auto r = flow->Read(buf);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *r), m);
  }
  // A later datagram of the flow goes straight to the endpoint; one too long for the buffer is
  // consumed and reported.
  ASSERT_FALSE(h.p.s.WriteUDP(app_id, bytes(std::string(200, 'x'))));
  ASSERT_FALSE(h.p.s.WriteUDP(app_id, bytes("four")));
  const int before = batches.load();
  base::Result<size_t> r1 = base::Fail(base::NewError("unset")), r2 = r1;
  auto reader = base::Go("reader", [&] {
    r1 = flow->Read(buf);
    r2 = flow->Read(buf);
  });
  ASSERT_TRUE(h.p.PumpUntil([&] { return reader.Finished(); }));
  reader.Join();
  EXPECT_TRUE(!r1 && base::Is(r1.error(), base::net::kErrTruncated));
  ASSERT_TRUE(r2);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *r2), "four");
  EXPECT_EQ(batches.load(), before) << "datagrams of an open flow do not reach on_udp";
  ASSERT_FALSE(flow->Write(bytes("reply")));
  std::optional<Datagram> reply;
  ASSERT_TRUE(h.p.PumpUntil([&] { return (reply = h.p.s.ReadUDP(app_id)).has_value(); }));
  EXPECT_EQ(std::string(reply->payload.bytes().begin(), reply->payload.bytes().end()), "reply");
  flow.reset();
  EXPECT_EQ(h.d->Usage().udp_endpoints, 0u);
  EXPECT_EQ(h.d->Usage().stack.udp_endpoints, 0u);
}

TEST(Driver, ADeviceErrorStopsTheLoopAndFailsEveryEndpoint) {
  Harness h;
  auto [id, conn] = h.Connect(40003);
  ASSERT_TRUE(conn);
  base::Error read_err;
  auto reader = base::Go("reader", [&, c = conn] {
    std::vector<uint8_t> buf(10);
    auto r = c->Read(buf);
    read_err = r ? base::Error{} : r.error();
  });
  std::atomic<int> told{0};
  conn->OnReady([&] { told++; });
  const int before = told.load();
  h.dev->fail_ = true;
  // A packet wakes the loop, whose read then fails.
  ASSERT_TRUE(h.p.s.Write(id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)));
  ASSERT_TRUE(h.p.PumpUntil([&] { return h.d->Dead().Raised(); }));
  EXPECT_EQ(h.d->Err().Message(), "netstack: reading packets: device failed");
  // on_stop runs on the loop's thread just after Dead is raised.
  ASSERT_TRUE(h.p.PumpUntil([&] { return h.stops.load() > 0; }));
  EXPECT_EQ(h.stops.load(), 1) << "on_stop runs once";
  EXPECT_EQ(h.stop_err.Message(), "netstack: reading packets: device failed");
  EXPECT_GT(told.load(), before) << "an owner parked on notices learns of the stop";
  auto nr = conn->ReadNoWait(std::span<uint8_t>());
  EXPECT_TRUE(!nr && base::Is(nr.error(), base::net::kErrClosed));
  ASSERT_TRUE(reader.JoinFor(5s));
  EXPECT_TRUE(base::Is(read_err, base::net::kErrClosed));
  EXPECT_TRUE(base::Is(conn->Write(std::string_view("late")), base::net::kErrClosed));
  EXPECT_EQ(h.d->Usage().stack.connections, 0u);
}

// A device that refuses writes (a TUN set down) drops the packets and is told once per run of
// failures; the loop lives on, and the connection carries again once writes work.
TEST(Driver, AFailedWriteDropsThePacketAndTheLoopGoesOn) {
  Harness h;
  auto [id, conn] = h.Connect(40009);
  ASSERT_TRUE(conn);
  h.dev->fail_writes_ = true;
  ASSERT_FALSE(conn->Write(std::string_view("while down")));
  std::optional<base::Error> told;
  ASSERT_TRUE(base::Select({base::OnRecv(h.write_errs, told), base::OnTimeout(10s)}) == 0);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->Message(), "netstack: writing packets: input/output error");
  // The stack sends again on its own (a retransmission), still refused, still one notice.
  ASSERT_TRUE(h.p.PumpUntil([&] { return h.d->WriteFailures() >= 2; }));
  EXPECT_EQ(h.write_errors.load(), 1);
  EXPECT_FALSE(h.d->Dead().Raised());
  h.dev->fail_writes_ = false;
  // What was written meanwhile arrives once the device takes packets again.
  std::string got;
  ASSERT_TRUE(h.p.PumpUntil([&] {
    std::vector<uint8_t> buf(64);
    auto r = h.p.s.Read(id, buf);
    if (r && *r > 0) got.append(reinterpret_cast<const char*>(buf.data()), *r);
    return got == "while down";
  }));
  EXPECT_FALSE(h.d->Dead().Raised());
  EXPECT_EQ(h.stops.load(), 0);
}

// An owner that parks no thread: it reads and writes without waiting when told, and the notices
// say when bytes, room, the FIN and the end arrive.
TEST(Driver, NoticesTellAnOwnerThatNeverWaits) {
  Harness h;
  auto [id, conn] = h.Connect(40004);
  ASSERT_TRUE(conn);
  std::atomic<int> told{0};
  conn->OnReady([&] { told++; });
  EXPECT_EQ(told.load(), 1) << "told once when set";
  std::vector<uint8_t> buf(1 << 16);
  auto r = conn->ReadNoWait(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrWouldBlock));

  // Bytes from the program.
  ASSERT_TRUE(h.p.s.Write(id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping"), 4)));
  // Each notice is a prompt to look, not a promise: the handshake's last ACK may bring one too.
  int looked_at = 1;
  auto read_when_told = [&](base::Result<size_t>& out) {
    return h.p.PumpUntil([&] {
      if (told.load() == looked_at) return false;
      looked_at = told.load();
      out = conn->ReadNoWait(buf);
      return out || !base::Is(out.error(), ErrWouldBlock);
    });
  };
  ASSERT_TRUE(read_when_told(r));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *r), "ping");

  // Writes until the send buffer is full; the program reading makes room, and a notice says so.
  std::vector<uint8_t> big(1 << 16, 'z');
  size_t queued = 0;
  for (;;) {
    auto w = conn->WriteNoWait(big);
    ASSERT_TRUE(w) << w.error().Message();
    if (*w == 0) break;
    queued += *w;
  }
  EXPECT_GT(queued, 0u);
  const int full_at = told.load();
  size_t drained = 0;
  ASSERT_TRUE(h.p.PumpUntil([&] {
    for (;;) {
      auto rr = h.p.s.Read(id, buf);
      if (!rr || *rr == 0) break;
      drained += *rr;
    }
    return told.load() > full_at && drained == queued;
  }));
  auto w = conn->WriteNoWait(big);
  ASSERT_TRUE(w);
  EXPECT_GT(*w, 0u) << "room again after the notice";

  // The program's FIN.
  ASSERT_FALSE(h.p.s.CloseWrite(id));
  ASSERT_TRUE(read_when_told(r));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kEOF));

  // Closed: a notice set then runs once, to tell, and is not kept.
  ASSERT_FALSE(conn->Close());
  const int after_close = told.load();
  conn->OnReady([&] { told += 1000; });
  EXPECT_EQ(told.load(), after_close + 1000);
  r = conn->ReadNoWait(buf);
  EXPECT_TRUE(!r && base::Is(r.error(), base::net::kErrClosed));
}

TEST(Driver, DatagramNoticesCoverTheFirstDatagramsAndLaterOnes) {
  Harness h;
  std::mutex mu;
  std::shared_ptr<UDPConn> made;
  h.on_udp = [&](std::span<const UDPArrival> arrivals) {
    std::lock_guard lock(mu);
    for (const UDPArrival& a : arrivals) made = *h.d->OpenUDP(a);
  };
  const Tuple app{{Addr::V4(10, 0, 0, 1), 6001}, {Addr::V4(198, 18, 0, 7), 9001}};
  auto app_id = *h.p.s.OpenUDP(app);
  auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  ASSERT_FALSE(h.p.s.WriteUDP(app_id, bytes("first")));
  std::shared_ptr<UDPConn> flow;
  ASSERT_TRUE(h.p.PumpUntil([&] {
    std::lock_guard lock(mu);
    return (flow = made) != nullptr;
  }));
  std::atomic<int> told{0};
  flow->OnReady([&] { told++; });
  std::vector<uint8_t> buf(100);
  auto r = flow->ReadNoWait(buf);
  ASSERT_TRUE(r) << "the datagram that opened the flow is there when the notice is set";
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *r), "first");
  r = flow->ReadNoWait(buf);
  EXPECT_TRUE(!r && base::Is(r.error(), ErrWouldBlock));
  // An empty datagram is a datagram, not "nothing".
  const int before = told.load();
  ASSERT_FALSE(h.p.s.WriteUDP(app_id, bytes("")));
  ASSERT_TRUE(h.p.PumpUntil([&] { return told.load() > before; }));
  r = flow->ReadNoWait(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  {
    std::lock_guard lock(mu);
    made.reset();
  }
}

}  // namespace
}  // namespace vantrel::netstack

namespace vantrel::netstack {
namespace {

// Owners write on threads of their own, each of which writes the segments its write made while
// the loop writes the ACK-clocked rest: every connection's bytes arrive whole and in order, no
// segment of one overtakes another (nothing out of order at the program, nothing sent twice),
// and the owners' threads did write.
TEST(Driver, WritersOnTheirOwnThreadsKeepEveryConnectionInOrder) {
  std::mutex mu;  // guards the set below
  std::set<std::thread::id> writers;
  std::atomic<uint64_t> data_packets{0};
  Harness h([&](std::span<const uint8_t> p) {
    if (PayloadOf(p) == 0) return;
    data_packets++;
    std::lock_guard lock(mu);
    writers.insert(std::this_thread::get_id());
  });
  constexpr int kConns = 4;
  constexpr size_t kTotal = 2 << 20;
  std::vector<std::pair<ConnID, std::shared_ptr<TCPConn>>> conns;
  for (int i = 0; i < kConns; i++) {
    conns.push_back(h.Connect(static_cast<uint16_t>(41000 + i)));
    ASSERT_TRUE(conns.back().second);
  }
  std::vector<base::TaskHandle> owners;
  for (int i = 0; i < kConns; i++) {
    owners.push_back(base::Go("owner", [i, c = conns[i].second] {
      std::vector<uint8_t> chunk(10007);
      for (size_t sent = 0; sent < kTotal;) {
        const size_t n = std::min(chunk.size(), kTotal - sent);
        for (size_t j = 0; j < n; j++) chunk[j] = StreamByte(static_cast<uint32_t>(i), sent + j);
        ASSERT_FALSE(c->Write(std::span(chunk).first(n)));
        sent += n;
      }
      EXPECT_FALSE(c->CloseWrite());
    }));
  }
  std::vector<size_t> got(kConns, 0);
  std::vector<bool> eof(kConns, false);
  size_t ooo_max = 0;
  std::vector<uint8_t> rbuf(65536);
  ASSERT_TRUE(h.p.PumpUntil([&] {
    ooo_max = std::max(ooo_max, h.p.s.usage().ooo_max);
    int done = 0;
    for (int i = 0; i < kConns; i++) {
      while (!eof[i]) {
        auto r = h.p.s.Read(conns[i].first, rbuf);
        if (!r) {
          eof[i] = base::Is(r.error(), base::kEOF);
          EXPECT_TRUE(eof[i]) << r.error().Message();
          break;
        }
        if (*r == 0) break;
        for (size_t j = 0; j < *r; j++) {
          if (rbuf[j] != StreamByte(static_cast<uint32_t>(i), got[i] + j)) {
            ADD_FAILURE() << "connection " << i << " byte " << got[i] + j;
            return true;
          }
        }
        got[i] += *r;
      }
      done += eof[i];
    }
    return done == kConns;
  }, 60s));
  for (auto& o : owners) o.Join();
  for (int i = 0; i < kConns; i++) {
    EXPECT_EQ(got[i], kTotal) << "connection " << i;
    auto info = conns[i].second->Info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->retransmits, 0u) << "connection " << i;
  }
  EXPECT_EQ(ooo_max, 0u) << "a segment overtook another of its connection";
  std::lock_guard lock(mu);
  EXPECT_GT(writers.size(), 1u) << "the owners' threads wrote segments too";
  EXPECT_GT(data_packets.load(), 0u);
}

// A write's segments go out from the writer's thread, with no wake of the loop between, and so
// does the window update a read owes; unless another thread is writing at that moment, when
// they are left to it, so each is tried a few times.
TEST(Driver, AWritesSegmentsAndAReadsWindowUpdateGoOutFromTheCallersThread) {
  std::atomic<std::thread::id> data_from{}, first_after_read{};
  std::atomic<bool> reading{false};
  Harness h([&](std::span<const uint8_t> p) {
    if (PayloadOf(p) > 0) data_from = std::this_thread::get_id();
    if (reading.load() && first_after_read.load() == std::thread::id{}) {
      first_after_read = std::this_thread::get_id();
    }
  });
  auto [id, conn] = h.Connect(41100);
  ASSERT_TRUE(conn);
  std::vector<uint8_t> buf(1 << 20);
  bool from_writer = false;
  std::string got, want;
  for (int attempt = 0; attempt < 20 && !from_writer; attempt++) {
    // Each try starts with the owner's side established and all it sent acknowledged. Before
    // the handshake's last ACK a write's segments wait for the loop, and so does a short one
    // while earlier data is unacknowledged (Nagle): with the program's delayed ACK, every try
    // after a first one that failed would find the one before it unacknowledged.
    ASSERT_TRUE(h.p.PumpUntil([&] {
      auto mine = conn->Info();
      return mine && mine->state == TCPState::kEstablished && mine->unacked == 0;
    }));
    want += "hello";
    std::thread::id owner_thread;
    auto owner = base::Go("owner", [&, c = conn] {
      owner_thread = std::this_thread::get_id();
      EXPECT_FALSE(c->Write(std::string_view("hello")));
    });
    owner.Join();
    from_writer = data_from.load() == owner_thread;
    ASSERT_TRUE(h.p.PumpUntil([&, id = id] {
      auto r = h.p.s.Read(id, buf);
      if (r && *r > 0) got.append(reinterpret_cast<const char*>(buf.data()), *r);
      return got.size() == want.size();
    }));
  }
  EXPECT_TRUE(from_writer) << "no write's segments went out from the writer's thread";
  EXPECT_EQ(got, want);

  // The program fills the owner's receive window and everything it sent is acknowledged, so
  // the next packet from the driver is the window update the owner's read owes. The owner's
  // side must hold data too: after a try whose window update the loop sent, the program's
  // buffer is still full and it may not have the update yet, and a read of nothing would wait
  // for data that the program, not pumped meanwhile, never sends.
  std::vector<uint8_t> fill(1 << 16, 'w');
  bool from_reader = false;
  for (int attempt = 0; attempt < 5 && !from_reader; attempt++) {
    ASSERT_TRUE(h.p.PumpUntil([&, id = id] {
      for (;;) {
        auto w = h.p.s.Write(id, fill);
        if (!w || *w == 0) break;
      }
      auto mine = h.p.s.Info(id);
      auto theirs = conn->Info();
      return mine->unacked == 0 && mine->send_buffered > 0 && theirs && theirs->readable > 0;
    }));
    first_after_read = std::thread::id{};
    std::thread::id reader_thread;
    auto reader = base::Go("reader", [&, c = conn] {
      reader_thread = std::this_thread::get_id();
      reading = true;
      auto r = c->Read(buf);
      EXPECT_TRUE(r && *r > 0);
      reading = false;
    });
    reader.Join();
    from_reader = first_after_read.load() == reader_thread;
  }
  EXPECT_TRUE(from_reader) << "no window update went out from the reader's thread";
}

// A write whose segment is lost, made on the owner's thread while the loop sleeps with no timer
// set (the last one it set has fired): the retransmission timer the write started is set all the
// same, and the segment goes again when it is due.
TEST(Driver, ASegmentLostFromAWriteOnTheOwnersThreadIsSentAgain) {
  base::VirtualClock clock;
  Harness h(nullptr, &clock);
  auto [id, conn] = h.Connect(41300);
  ASSERT_TRUE(conn);
  // The handshake's timer comes due and fires with nothing after it; the loop goes back to
  // sleep (the pumping only gives it the moment to).
  clock.Advance(5s);
  h.p.PumpUntil([] { return false; }, 100ms);
  h.watched->drop_data = 1;
  auto owner = base::Go("owner", [c = conn] { EXPECT_FALSE(c->Write(std::string_view("x"))); });
  owner.Join();
  std::string got;
  std::vector<uint8_t> buf(16);
  ASSERT_TRUE(h.p.PumpUntil([&, id = id] {
    clock.Advance(100ms);
    auto r = h.p.s.Read(id, buf);
    if (r && *r > 0) got.append(reinterpret_cast<const char*>(buf.data()), *r);
    return got == "x";
  })) << "the lost segment was never sent again";
  EXPECT_EQ(h.watched->drop_data.load(), 0);
  EXPECT_GE(conn->Info()->retransmits, 1u);
}

// Reading in place: the owner echoes what it takes from loans of the connection's buffer,
// only part of each, and a Read meanwhile finds nothing to take.
// A gathered write takes its spans in order as far as the send buffer has room, the last one it
// reaches perhaps in part, and the program reads one stream: nothing skipped, nothing twice.
TEST(Driver, AGatheredWriteTakesItsSpansInOrderAsFarAsThereIsRoom) {
  Harness h;
  auto [id, conn] = h.Connect(41310);
  ASSERT_TRUE(conn);
  std::vector<std::span<const uint8_t>> none;
  auto w = conn->WriteNoWait(none);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 0u);
  const size_t total = 2 << 20;
  std::vector<uint8_t> body(total);
  for (size_t i = 0; i < total; i++) body[i] = StreamByte(5, i);
  // Uneven spans, an empty one among them.
  const size_t lens[] = {1, 1023, 0, 4096, 7, 60001, 3000};
  size_t queued = 0, got = 0, cut_inside = 0;
  std::vector<uint8_t> buf(65536);
  ASSERT_TRUE(h.p.PumpUntil([&] {
    while (queued < total) {
      std::vector<std::span<const uint8_t>> spans;
      std::vector<size_t> ends;
      for (size_t at = queued, i = 0; at < total && spans.size() < 16; i++) {
        const size_t n = std::min(lens[i % std::size(lens)], total - at);
        spans.push_back(std::span<const uint8_t>(body).subspan(at, n));
        at += n;
        ends.push_back(at - queued);
      }
      auto r = conn->WriteNoWait(spans);
      if (!r) return ADD_FAILURE() << r.error().Message(), true;
      if (*r < ends.back() && std::find(ends.begin(), ends.end(), *r) == ends.end()) cut_inside++;
      queued += *r;
      if (*r < ends.back()) break;
    }
    for (;;) {
      auto r = h.p.s.Read(id, buf);
      if (!r || *r == 0) break;
      for (size_t i = 0; i < *r; i++) {
        if (buf[i] != StreamByte(5, got)) return ADD_FAILURE() << "byte " << got, true;
        got++;
      }
    }
    return got == total;
  }, 60s)) << got;
  EXPECT_GT(cut_inside, 0u) << "the buffer never filled inside a span";
  EXPECT_EQ(queued, total);
}

TEST(Driver, InPlaceReadsCarryAStreamInOrder) {
  Harness h;
  auto [id, conn] = h.Connect(41300);
  ASSERT_TRUE(conn);
  std::atomic<bool> owner_done{false};
  auto owner = base::Go("owner", [&, conn = conn] {
    std::vector<uint8_t> held;
    bool eof = false, checked_read = false;
    while (!eof || !held.empty()) {
      if (!eof) {
        auto r = conn->ReadInPlace(9000, [&](std::span<const std::span<uint8_t>> runs)
                                             -> base::Result<size_t> {
          if (!checked_read) {
            uint8_t b[16];
            auto n = conn->ReadNoWait(b);
            EXPECT_TRUE(!n && base::Is(n.error(), ErrWouldBlock)) << "read the lent bytes twice";
            checked_read = true;
          }
          // At most 3001 of them: the rest stay for the next read, in order.
          size_t took = 0;
          for (const auto& run : runs) {
            const size_t k = std::min(run.size(), 3001 - took);
            held.insert(held.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(k));
            took += k;
            if (took == 3001) break;
          }
          return took;
        });
        if (!r) {
          EXPECT_TRUE(base::Is(r.error(), base::kEOF)) << r.error().Message();
          eof = true;
        }
      }
      if (!held.empty()) {
        if (base::Error e = conn->Write(held)) return ADD_FAILURE() << e.Message();
        held.clear();
      }
    }
    EXPECT_FALSE(conn->Write(std::string_view("bye")));
    EXPECT_FALSE(conn->Close());
    owner_done = true;
  });
  const size_t total = 3 << 20;
  auto [done, got, tail] = h.ProgramEchoed(id, 3, total);
  ASSERT_TRUE(done);
  owner.Join();
  EXPECT_TRUE(owner_done.load());
  EXPECT_EQ(got, total);
  EXPECT_EQ(tail, "bye");
  h.p.s.Close(id);
  ASSERT_TRUE(h.p.PumpUntil([&] {
    auto u = h.d->Usage();
    return u.stack.connections == 0 && u.tcp_endpoints == 0 && u.stack.data_chunks == 0;
  })) << "every lent chunk went back";
}

// Reading in place without waiting: nothing to lend is ErrWouldBlock and the function does not
// run; a function that throws gives its loan back untouched, and the bytes are there to read.
TEST(Driver, InPlaceReadsWithoutWaiting) {
  Harness h;
  auto [id, conn] = h.Connect(41330);
  ASSERT_TRUE(conn);
  auto never = [](std::span<const std::span<uint8_t>>) -> base::Result<size_t> {
    ADD_FAILURE() << "ran with nothing to lend";
    return size_t{0};
  };
  auto r = conn->ReadInPlaceNoWait(4096, never);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrWouldBlock)) << r.error().Message();
  ASSERT_TRUE(h.p.s.Write(id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hello"), 5)));
  ASSERT_TRUE(h.p.PumpUntil([&] { return conn->Info()->readable == 5; }));
  EXPECT_THROW((void)conn->ReadInPlaceNoWait(4096, [](auto) -> base::Result<size_t> {
    throw std::runtime_error("the owner broke");
  }), std::runtime_error);
  std::string got;
  auto take = [&](size_t k) {
    return [&got, k](std::span<const std::span<uint8_t>> runs) -> base::Result<size_t> {
      std::string all;
      for (const auto& run : runs) all.append(run.begin(), run.end());
      got += all.substr(0, k);
      return std::min(k, all.size());
    };
  };
  r = conn->ReadInPlaceNoWait(4096, take(2));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  r = conn->ReadInPlaceNoWait(4096, take(100));
  ASSERT_TRUE(r);
  EXPECT_EQ(got, "hello");
  r = conn->ReadInPlaceNoWait(4096, never);
  EXPECT_TRUE(!r && base::Is(r.error(), ErrWouldBlock));
  ASSERT_FALSE(h.p.s.CloseWrite(id));
  ASSERT_TRUE(h.p.PumpUntil([&] {
    r = conn->ReadInPlaceNoWait(4096, never);
    return !r && !base::Is(r.error(), ErrWouldBlock);
  }));
  EXPECT_TRUE(base::Is(r.error(), base::kEOF)) << r.error().Message();
  EXPECT_FALSE(conn->Close());
  h.p.s.Close(id);
  ASSERT_TRUE(h.p.PumpUntil([&] { return h.d->Usage().stack.data_chunks == 0; }))
      << "every lent chunk went back";
}

// Bytes lent to be read count as read for the window: with the buffer (nearly) full and
// all of it lent, the program goes on sending while the owner still holds the loan.
TEST(Driver, LentBytesOpenTheWindow) {
  Harness h;
  auto [id, conn] = h.Connect(41350);
  ASSERT_TRUE(conn);
  const uint32_t rcvbuf = conn->Info()->rcvbuf;
  std::vector<uint8_t> body(4 * rcvbuf, 7);
  size_t sent = 0;
  auto send_more = [&] {
    while (sent < body.size()) {
      auto w = h.p.s.Write(id, std::span(body).subspan(sent));
      if (!w || *w == 0) break;
      sent += *w;
    }
  };
  ASSERT_TRUE(h.p.PumpUntil([&] {
    send_more();
    return conn->Info()->readable >= rcvbuf / 4 * 3;
  }));
  // All of it lent: past the buffer's size only a window that counts it as read lets bytes in.
  const uint32_t lent = conn->Info()->readable;
  auto r = conn->ReadInPlace(lent, [&](std::span<const std::span<uint8_t>>) -> base::Result<size_t> {
    EXPECT_TRUE(h.p.PumpUntil([&] {
      send_more();
      return conn->Info()->readable > rcvbuf;
    }, 5s)) << "the window stayed shut under the loan";
    return size_t{lent};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, lent);
}

// A loan is the borrower's until it gives it back: a reset that ends the connection meanwhile
// must not hand the lent chunks to the next connection's bytes, which would then be read in
// the first one's place.
TEST(Driver, ALoanKeepsItsChunksThroughAResetAndTheNextConnectionsBytes) {
  Harness h;
  constexpr size_t kBytes = 20000;
  uint16_t port = 41400;
  // A second connection whose program sent kBytes of `seed`'s stream, all waiting to be read.
  auto next_with_bytes = [&](uint64_t seed) {
    auto [id, conn] = h.Connect(port++);
    std::vector<uint8_t> body(kBytes);
    for (size_t i = 0; i < kBytes; i++) body[i] = StreamByte(seed, i);
    size_t sent = 0;
    EXPECT_TRUE(h.p.PumpUntil([&] {
      if (sent < kBytes) {
        auto w = h.p.s.Write(id, std::span(body).subspan(sent));
        if (w) sent += *w;
      }
      auto i = conn ? conn->Info() : std::nullopt;
      return i && i->readable == kBytes;
    }));
    return conn;
  };
  auto reset_by_program = [&](ConnID id, const std::shared_ptr<TCPConn>& conn) {
    h.p.s.Abort(id);
    EXPECT_TRUE(h.p.PumpUntil([&] {
      auto i = conn->Info();
      return i && i->state == TCPState::kClosed;
    }));
  };
  auto expect_stream = [&](const std::shared_ptr<TCPConn>& conn, uint64_t seed) {
    std::vector<uint8_t> got(kBytes);
    size_t n = 0;
    while (n < kBytes) {
      auto r = conn->Read(std::span(got).subspan(n));
      ASSERT_TRUE(r) << r.error().Message();
      n += *r;
    }
    for (size_t i = 0; i < kBytes; i++) {
      ASSERT_EQ(got[i], StreamByte(seed, i)) << "byte " << i << " of the second connection";
    }
  };

  {
    auto [id, conn] = h.Connect(port++);
    ASSERT_TRUE(conn);
    std::vector<uint8_t> body(kBytes);
    for (size_t i = 0; i < kBytes; i++) body[i] = StreamByte(1, i);
    ASSERT_TRUE(h.p.s.Write(id, body));
    ASSERT_TRUE(h.p.PumpUntil([&, conn = conn] { return conn->Info()->readable == kBytes; }));
    std::shared_ptr<TCPConn> second;
    auto r = conn->ReadInPlace(kBytes, [&, id = id, conn = conn](
                                           std::span<const std::span<uint8_t>> runs)
                                           -> base::Result<size_t> {
      reset_by_program(id, conn);
      second = next_with_bytes(2);
      size_t at = 0;
      for (const auto& run : runs) {
        for (uint8_t b : run) {
          if (b != StreamByte(1, at)) {
            ADD_FAILURE() << "lent byte " << at << " changed under the loan";
            return at;
          }
          at++;
        }
      }
      EXPECT_EQ(at, kBytes);
      return at;
    });
    ASSERT_TRUE(r);
    auto after = conn->Read(body);
    EXPECT_TRUE(!after && base::Is(after.error(), ErrConnReset));
    ASSERT_TRUE(second);
    expect_stream(second, 2);
  }
}

// Close while packets are being written (on the owner's thread, or the loop's): the loop's end
// waits for that write, the resets follow it, and nothing reaches the device once Close has
// returned.
TEST(Driver, CloseWaitsForAWriteUnderWay) {
  std::atomic<bool> holding{false}, closed{false}, wrote_after_close{false};
  base::Signal release;
  std::atomic<bool> hold{false};
  Harness h([&](std::span<const uint8_t> p) {
    if (closed.load()) wrote_after_close = true;
    // The owner's segment, held on whichever thread writes it (the owner's, or the loop's
    // when the owner found it writing).
    if (PayloadOf(p) > 0 && hold.exchange(false)) {
      holding = true;
      release.Wait();
      EXPECT_FALSE(closed.load()) << "Close returned while a write was under way";
    }
  });
  // Whatever fails below, the held write ends before the harness closes the driver.
  struct Release {
    base::Signal& s;
    ~Release() { s.Raise(); }
  } release_at_end{release};
  auto [id, conn] = h.Connect(41200);
  ASSERT_TRUE(conn);
  hold = true;
  auto owner = base::Go("owner", [c = conn] { (void)c->Write(std::string_view("held")); });
  ASSERT_TRUE(h.p.PumpUntil([&] { return holding.load(); }));
  auto closer = base::Go("closer", [&] {
    h.d->Close();
    closed = true;
  });
  // However long the write is held, the loop does not end before it: a Close that returned
  // now would be followed by the held packet. (The bound only gives a faulty Close time to.)
  EXPECT_FALSE(h.p.PumpUntil([&] { return closed.load() || h.d->Dead().Raised(); }, 300ms));
  release.Raise();
  closer.Join();
  owner.Join();
  EXPECT_TRUE(h.d->Dead().Raised());
  EXPECT_FALSE(wrote_after_close.load());
  // The program got the held segment and, after it, the reset.
  ASSERT_TRUE(h.p.PumpUntil([&, id = id] { return static_cast<bool>(h.p.s.ConnError(id)); }));
}

}  // namespace
}  // namespace vantrel::netstack
