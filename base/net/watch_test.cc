#include "base/net/watch.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/eventually_test.h"
#include "base/net/conn.h"
#include "base/net/conn_testutil.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "base/task.h"

namespace vantrel::base::net {
namespace {

using Event = ConnWatcher::Event;

// Each event once: bytes waiting (left unread), the peer gone, and time running out; a
// cancelled watch never fires, and a connection without a socket is not taken.
TEST(ConnWatcherTest, ReportsEachEventOnceAndCancelEndsAWatch) {
  ConnWatcher& w = ConnWatcher::Default();
  auto pair = SocketPair();
  ASSERT_TRUE(pair.has_value());
  auto [a, b] = *pair;

  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<Event> last{Event::kTimeout};
    Signal fired;
  };
  auto watch = [&](std::shared_ptr<Conn> c, Seen& seen, std::chrono::nanoseconds timeout = {}) {
    return w.Start(
        c,
        [&seen](Event ev) {
          seen.last = ev;
          ++seen.calls;
          seen.fired.Raise();
        },
        timeout);
  };

  Seen readable;
  auto h1 = watch(a, readable);
  ASSERT_NE(h1, nullptr);
  ASSERT_FALSE(b->Write(std::string_view("x")));
  ASSERT_TRUE(readable.fired.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(readable.last.load(), Event::kReadable);
  EXPECT_FALSE(h1->Cancel());  // it fired
  uint8_t byte = 0;
  ASSERT_EQ(a->Read(std::span<uint8_t>(&byte, 1)).value_or(0), 1u);  // the byte is still there
  EXPECT_EQ(byte, 'x');

  Seen cancelled;
  auto h2 = watch(a, cancelled);
  ASSERT_NE(h2, nullptr);
  EXPECT_TRUE(h2->Cancel());
  Seen timeout;
  auto h3 = watch(a, timeout, std::chrono::milliseconds(20));
  ASSERT_TRUE(timeout.fired.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(timeout.last.load(), Event::kTimeout);

  Seen hangup;
  auto h4 = watch(a, hangup);
  ASSERT_FALSE(b->Close());
  ASSERT_TRUE(hangup.fired.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(hangup.last.load(), Event::kHangUp);
  EXPECT_EQ(cancelled.calls.load(), 0);
  EXPECT_EQ(readable.calls + timeout.calls + hangup.calls, 3);

  // Closed already, or no socket underneath: the caller watches some other way.
  (void)a->Close();
  Seen none;
  EXPECT_EQ(watch(a, none), nullptr);
  auto [p, q] = Pipe();
  EXPECT_EQ(watch(p, none), nullptr);
  EXPECT_EQ(w.Count(), 0u);
}

// A wrapper is watched through the connection its WatchVia names, and not at all without one.
TEST(ConnWatcherTest, WrappersAreWatchedThroughTheirSocket) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.has_value());
  auto [a, b] = *pair;

  auto wrapped = std::make_shared<testutil::PlainWrapper>(a);
  Signal fired;
  auto fire = [&fired](ConnWatcher::Event) { fired.Raise(); };
  EXPECT_EQ(ConnWatcher::Default().Start(wrapped, fire), nullptr);
  wrapped->via = true;
  auto h = ConnWatcher::Default().Start(wrapped, fire);
  ASSERT_NE(h, nullptr);
  ASSERT_FALSE(b->Write(std::string_view("x")));
  EXPECT_TRUE(fired.WaitFor(std::chrono::seconds(10)));
}

// A socket watched for room: nothing while its buffer is full, kWritable once the peer reads,
// kHangUp once the peer is gone.
TEST(ConnWatcherTest, WritableWhenTheBufferDrainsHangUpWhenThePeerGoes) {
  ConnWatcher& w = ConnWatcher::Default();
  auto pair = SocketPair();
  ASSERT_TRUE(pair.has_value());
  auto [a, b] = *pair;
  auto sock = std::dynamic_pointer_cast<SocketConn>(a);
  ASSERT_NE(sock, nullptr);
  // Fill a's sending side without waiting.
  const std::string block(64 << 10, 'x');
  size_t queued = 0;
  for (bool room = true; room;) {
    sock->WithFd([&](int fd) {
      ssize_t n = ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) queued += static_cast<size_t>(n);
      room = n > 0;
    });
  }
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<Event> last{Event::kTimeout};
    Signal fired;
  };
  auto watch = [&](Seen& seen) {
    return w.StartWritable(a, [&seen](Event ev) {
      seen.last = ev;
      ++seen.calls;
      seen.fired.Raise();
    });
  };
  Seen room;
  auto h1 = watch(room);
  ASSERT_NE(h1, nullptr);
  EXPECT_FALSE(room.fired.WaitFor(std::chrono::milliseconds(50)));
  std::vector<uint8_t> buf(256 << 10);
  while (queued > 0) {
    auto n = b->Read(buf);
    ASSERT_TRUE(n.has_value());
    queued -= *n;
  }
  ASSERT_TRUE(room.fired.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(room.last.load(), Event::kWritable);

  Seen gone;
  auto h2 = watch(gone);
  // With room already, it fires at once; the peer's end shows on the next watch.
  ASSERT_TRUE(gone.fired.WaitFor(std::chrono::seconds(10)));
  ASSERT_FALSE(b->Close());
  Seen hangup;
  auto h3 = watch(hangup);
  ASSERT_NE(h3, nullptr);
  ASSERT_TRUE(hangup.fired.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(hangup.last.load(), Event::kHangUp);
  EXPECT_EQ(room.calls + gone.calls + hangup.calls, 3);
  (void)a->Close();
}

// A packet socket is watched until a datagram waits (left unread) or the time runs out; a closed
// one, or a packet connection that is no socket, is not taken.
// A descriptor of its owner's (an eventfd here): readable once written to, its time running out
// otherwise, and a cancelled watch never calling back.
TEST(ConnWatcherTest, WatchesADescriptorItsOwnerKeepsOpen) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  ConnWatcher& w = ConnWatcher::Default();
  std::atomic<int> readable{0}, timeouts{0}, other{0};
  auto count = [&](Event ev) {
    if (ev == Event::kReadable) {
      ++readable;
    } else if (ev == Event::kTimeout) {
      ++timeouts;
    } else {
      ++other;
    }
  };
  auto quiet = w.StartDescriptor(fd, count, std::chrono::milliseconds(20));
  ASSERT_NE(quiet, nullptr);
  ASSERT_TRUE(testwait::Eventually([&] { return timeouts.load() == 1; }));
  EXPECT_EQ(readable.load(), 0);
  auto cancelled = w.StartDescriptor(fd, count);
  ASSERT_NE(cancelled, nullptr);
  EXPECT_TRUE(cancelled->Cancel());
  auto written = w.StartDescriptor(fd, count);
  ASSERT_NE(written, nullptr);
  uint64_t one = 1;
  ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_TRUE(testwait::Eventually([&] { return readable.load() == 1; }));
  EXPECT_FALSE(written->Cancel());
  EXPECT_EQ(timeouts.load(), 1);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(w.StartDescriptor(-1, count), nullptr);
  close(fd);
}

TEST(ConnWatcherTest, WatchesAPacketSocket) {
  ConnWatcher& w = ConnWatcher::Default();
  auto a = ListenPacket("udp4", "127.0.0.1:0");
  auto b = ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::atomic<Event> last{Event::kTimeout};
  Signal fired;
  auto h = w.StartPacket(*a, [&](Event ev) {
    last = ev;
    fired.Raise();
  });
  ASSERT_NE(h, nullptr);
  const AddrPort to = *AddrPort::Parse((*a)->LocalAddr().text);
  ASSERT_FALSE((*b)->WriteTo(std::vector<uint8_t>{7}, to));
  ASSERT_TRUE(fired.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(last.load(), Event::kReadable);
  uint8_t byte = 0;
  auto p = (*a)->ReadFrom(std::span<uint8_t>(&byte, 1));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(byte, 7);

  Signal timed_out;
  auto t = w.StartPacket(
      *a,
      [&](Event ev) {
        if (ev == Event::kTimeout) timed_out.Raise();
      },
      std::chrono::milliseconds(10));
  ASSERT_TRUE(timed_out.WaitFor(std::chrono::seconds(10)));

  ASSERT_FALSE((*a)->Close());
  EXPECT_EQ(w.StartPacket(*a, [](Event) {}), nullptr);
  (void)(*b)->Close();
}

// Reads one socket with a ParkingReader: counts datagrams and turns, and can hold a turn inside
// its handling of a datagram until released.
struct Parked {
  std::shared_ptr<PacketConn> conn;
  AddrPort addr;
  std::shared_ptr<ParkingReader> reader;
  std::atomic<int> got{0};
  std::atomic<int> turns{0};
  std::atomic<int> ended{0};
  Signal in_handler;  // a turn is handling a datagram and waits for `release`
  Signal release;
  std::atomic<bool> hold{false};

  void Start(std::chrono::milliseconds linger) {
    reader = ParkingReader::Start(
        "parked test", conn,
        [this](ParkingReader& r) {
          ++turns;
          std::vector<uint8_t> buf(64);
          r.Begin();
          for (;;) {
            auto p = conn->ReadFrom(buf);
            if (!p) {
              auto after = r.Idle(p.error());
              if (after == ParkingReader::After::kPark) return true;
              if (after == ParkingReader::After::kReadOn) continue;
              return false;
            }
            r.Got();
            ++got;
            if (hold) {
              in_handler.Raise();
              release.Wait();
            }
          }
        },
        [this] { ++ended; }, linger);
  }
  // Closes the socket and stops the reader, as an owner does.
  void Close() {
    (void)conn->Close();
    reader->Stop();
  }
};

std::vector<std::unique_ptr<Parked>> MakeParked(int n) {
  std::vector<std::unique_ptr<Parked>> v;
  for (int i = 0; i < n; ++i) {
    auto c = ListenPacket("udp4", "127.0.0.1:0");
    EXPECT_TRUE(c.has_value());
    if (!c) break;
    auto p = std::make_unique<Parked>();
    p->conn = *c;
    p->addr = *AddrPort::Parse((*c)->LocalAddr().text);
    v.push_back(std::move(p));
  }
  return v;
}

// Many sockets: each reader parks once its socket is quiet (no task of its own), wakes with a new
// turn for the next datagram without losing one, and ends once, at Stop, when closed parked.
TEST(ParkingReaderTest, ManySocketsParkWhenQuietAndWakeForEachDatagram) {
  auto sender = ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(sender.has_value());
  auto socks = MakeParked(40);
  ASSERT_EQ(socks.size(), 40u);
  for (auto& s : socks) s->Start(std::chrono::milliseconds(20));
  for (int round = 1; round <= 3; ++round) {
    for (auto& s : socks) {
      for (int k = 0; k < 3; ++k)
        ASSERT_FALSE((*sender)->WriteTo(std::vector<uint8_t>{1}, s->addr));
    }
    for (auto& s : socks) {
      ASSERT_TRUE(testwait::Eventually([&] { return s->got.load() == 3 * round; }));
      ASSERT_TRUE(testwait::Eventually([&] { return s->reader->Parked(); }));
    }
  }
  for (auto& s : socks) {
    EXPECT_TRUE(s->reader->Parkable());
    EXPECT_GE(s->turns.load(), 3);
    s->Close();
    EXPECT_EQ(s->ended.load(), 1);  // from Stop: nothing else would end it
    EXPECT_FALSE(s->reader->Parked());
  }
  EXPECT_EQ(ConnWatcher::Default().Count(), 0u);
  (void)(*sender)->Close();
}

// Closed while a datagram waits or its wake-up is on its way, and closed while a turn is inside
// its handling of a datagram: each reader ends exactly once, and Stop never waits for the turn.
TEST(ParkingReaderTest, ClosedWhileReadableOrWhileAReadIsHandledEndsOnce) {
  auto sender = ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(sender.has_value());
  auto socks = MakeParked(30);
  ASSERT_EQ(socks.size(), 30u);
  for (auto& s : socks) s->Start(std::chrono::milliseconds(5));
  for (auto& s : socks) ASSERT_TRUE(testwait::Eventually([&] { return s->reader->Parked(); }));
  // Readable when closed: the wake-up races the close, on every socket at once.
  for (auto& s : socks) ASSERT_FALSE((*sender)->WriteTo(std::vector<uint8_t>{1}, s->addr));
  for (auto& s : socks) s->Close();
  for (auto& s : socks) {
    ASSERT_TRUE(testwait::Eventually([&] { return s->ended.load() == 1; }));
  }

  auto busy = MakeParked(1);
  ASSERT_EQ(busy.size(), 1u);
  Parked& p = *busy[0];
  p.hold = true;
  p.Start(std::chrono::milliseconds(5));
  ASSERT_FALSE((*sender)->WriteTo(std::vector<uint8_t>{1}, p.addr));
  ASSERT_TRUE(p.in_handler.WaitFor(testwait::kPatience));
  p.Close();  // returns with the turn still inside the handler
  EXPECT_EQ(p.ended.load(), 0);
  p.release.Raise();
  ASSERT_TRUE(testwait::Eventually([&] { return p.ended.load() == 1; }));
  EXPECT_FALSE(p.reader->Parked());
  for (auto& s : socks) EXPECT_EQ(s->ended.load(), 1);
  (void)(*sender)->Close();
}

// A reader dropped while parked takes its watch with it.
TEST(ParkingReaderTest, AReaderDroppedWhileParkedCancelsItsWatch) {
  auto socks = MakeParked(1);
  ASSERT_EQ(socks.size(), 1u);
  socks[0]->Start(std::chrono::milliseconds(5));
  ASSERT_TRUE(testwait::Eventually([&] { return socks[0]->reader->Parked(); }));
  const size_t before = ConnWatcher::Default().Count();
  socks[0]->reader.reset();
  // The reader goes once its last turn's task has let it go.
  EXPECT_TRUE(testwait::Eventually([&] { return ConnWatcher::Default().Count() == before - 1; }));
  EXPECT_EQ(socks[0]->ended.load(), 0);
}

// --- ParkingAcceptor ---------------------------------------------------------------------------

// A listener with its acceptor: `accepted` counts and closes each connection; with `hold` set
// the handler waits for `release` first.
struct Accepting {
  std::shared_ptr<Listener> listener;
  std::string network, address;
  std::shared_ptr<ParkingAcceptor> acceptor;
  std::atomic<int> got{0}, ended{0};
  std::atomic<bool> hold{false};
  Signal in_handler, release;

  void Start() {
    acceptor = ParkingAcceptor::Start(
        "test acceptor", listener,
        [this](std::shared_ptr<Conn> c) {
          if (hold.load()) {
            in_handler.Raise();
            release.Wait();
          }
          (void)c->Write(std::string_view("x"));
          (void)c->Close();
          got.fetch_add(1);
        },
        [](const Error&) { return false; }, [this] { ended.fetch_add(1); });
  }
  void Close() { (void)listener->Close(); }
  // Dials and reads the byte each accepted connection gets.
  bool Dial(int n) {
    for (int i = 0; i < n; ++i) {
      auto c = net::Dial(Background(), network, address);
      if (!c) return false;
      uint8_t b = 0;
      auto r = (*c)->Read(std::span<uint8_t>(&b, 1));
      (void)(*c)->Close();
      if (!r || b != 'x') return false;
    }
    return true;
  }
};

bool TaskNamed(const std::string& name) {
  for (const TaskInfo& t : LiveTasks()) {
    if (t.name == name) return true;
  }
  return false;
}

std::string SocketPath(const char* tag) {
  return "/tmp/vantrel-acceptor-" + std::to_string(getpid()) + "-" + tag + ".sock";
}

// TCP and local sockets: connections in rounds are all accepted, and between rounds the
// acceptor waits on the watcher with no task; closing the listener ends it once, as does Stop
// (at once, on the caller) without a close.
TEST(ParkingAcceptorTest, AcceptsInRoundsAndHoldsNoTaskBetweenThem) {
  struct Case {
    const char* network;
    std::string address;
  };
  for (const Case& c : {Case{"tcp4", "127.0.0.1:0"}, Case{"unix", SocketPath("rounds")}}) {
    SCOPED_TRACE(c.network);
    Accepting a;
    auto l = Listen(c.network, c.address);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    a.listener = *l;
    a.network = c.network;
    a.address = std::string(c.network) == "unix" ? c.address : a.listener->LocalAddr().text;
    const size_t watches = ConnWatcher::Default().Count();
    a.Start();
    for (int round = 1; round <= 3; ++round) {
      ASSERT_TRUE(a.Dial(10));
      ASSERT_TRUE(testwait::Eventually([&] { return a.got.load() == 10 * round; }));
      ASSERT_TRUE(testwait::Eventually([&] { return a.acceptor->Parked(); }));
      EXPECT_TRUE(testwait::Eventually([&] { return !TaskNamed("test acceptor"); }));
    }
    a.Close();
    ASSERT_TRUE(testwait::Eventually([&] { return a.ended.load() == 1; }));
    EXPECT_FALSE(a.acceptor->Parked());
    EXPECT_EQ(ConnWatcher::Default().Count(), watches);
    EXPECT_FALSE(a.Dial(1));
    EXPECT_TRUE(testwait::Eventually([&] { return !TaskNamed("test acceptor"); }));
  }
  Accepting stopped;
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  stopped.listener = *l;
  stopped.Start();
  ASSERT_TRUE(testwait::Eventually([&] { return stopped.acceptor->Parked(); }));
  stopped.acceptor->Stop();
  EXPECT_EQ(stopped.ended.load(), 1);
  stopped.Close();
  EXPECT_EQ(stopped.ended.load(), 1);
  EXPECT_EQ(stopped.got.load(), 0);
}

// Closed while connections race their wake-up, and closed while a turn is inside the handler of
// one: each acceptor ends exactly once, and Stop never waits for the turn.
TEST(ParkingAcceptorTest, ClosedWhileConnectionsComeOrWhileOneIsHandledEndsOnce) {
  std::vector<std::unique_ptr<Accepting>> all;
  for (int i = 0; i < 20; ++i) {
    auto a = std::make_unique<Accepting>();
    auto l = Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    a->listener = *l;
    a->network = "tcp4";
    a->address = a->listener->LocalAddr().text;
    a->Start();
    all.push_back(std::move(a));
  }
  for (auto& a : all) ASSERT_TRUE(testwait::Eventually([&] { return a->acceptor->Parked(); }));
  std::vector<std::shared_ptr<Conn>> dialled;
  for (auto& a : all) {
    auto c = net::Dial(Background(), a->network, a->address);
    ASSERT_TRUE(c.has_value());
    dialled.push_back(*c);
  }
  for (auto& a : all) a->Close();
  for (auto& a : all) ASSERT_TRUE(testwait::Eventually([&] { return a->ended.load() == 1; }));
  for (auto& c : dialled) (void)c->Close();

  Accepting busy;
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  busy.listener = *l;
  busy.hold = true;
  busy.Start();
  auto c = net::Dial(Background(), "tcp4", busy.listener->LocalAddr().text);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(busy.in_handler.WaitFor(testwait::kPatience));
  busy.Close();  // returns with the turn still inside the handler
  EXPECT_EQ(busy.ended.load(), 0);
  busy.release.Raise();
  ASSERT_TRUE(testwait::Eventually([&] { return busy.ended.load() == 1; }));
  EXPECT_EQ(busy.got.load(), 1);
  EXPECT_FALSE(busy.acceptor->Parked());
  for (auto& a : all) EXPECT_EQ(a->ended.load(), 1);
  (void)(*c)->Close();
}

// A listener of no socket: its one turn accepts as a loop would, each failure goes to `failed`,
// and a failure it does not pass over ends the acceptor.
class ScriptedListener final : public Listener {
 public:
  explicit ScriptedListener(std::deque<Result<std::shared_ptr<Conn>>> script)
      : script_(std::move(script)) {}
  Result<std::shared_ptr<Conn>> Accept() override {
    std::lock_guard lk(mu_);
    if (script_.empty()) return Fail(kErrClosed);
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }

 private:
  std::mutex mu_;
  std::deque<Result<std::shared_ptr<Conn>>> script_;
};

TEST(ParkingAcceptorTest, FailuresGoToFailedAndANonSocketListenerIsServedByOneTurn) {
  auto [x, y] = Pipe();
  std::deque<Result<std::shared_ptr<Conn>>> script;
  script.push_back(Fail(NewError("out of descriptors")));
  script.push_back(std::shared_ptr<Conn>(x));
  script.push_back(Fail(NewError("for good")));
  auto l = std::make_shared<ScriptedListener>(std::move(script));
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<int> got{0}, ended{0};
  auto a = ParkingAcceptor::Start(
      "test acceptor", l, [&](std::shared_ptr<Conn>) { got.fetch_add(1); },
      [&](const Error& err) {
        std::lock_guard lk(mu);
        failures.push_back(err.Message());
        return err.Message() != "for good";
      },
      [&] { ended.fetch_add(1); });
  ASSERT_TRUE(testwait::Eventually([&] { return ended.load() == 1; }));
  EXPECT_EQ(got.load(), 1);
  std::lock_guard lk(mu);
  EXPECT_EQ(failures, (std::vector<std::string>{"out of descriptors", "for good"}));
  EXPECT_FALSE(a->Parked());
  a->Stop();
  EXPECT_EQ(ended.load(), 1);
  (void)y->Close();
}

}  // namespace
}  // namespace vantrel::base::net
