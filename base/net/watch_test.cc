#include "base/net/watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/net/conn.h"
#include "base/net/socket.h"
#include "base/sync.h"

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
  class Wrapper final : public Conn {
   public:
    explicit Wrapper(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Conn> WatchVia() const override { return via ? inner_ : nullptr; }
    Error Close() override { return inner_->Close(); }
    Error CloseWrite() override { return inner_->CloseWrite(); }
    Error SetDeadline(Time t) override { return inner_->SetDeadline(t); }
    Error SetReadDeadline(Time t) override { return inner_->SetReadDeadline(t); }
    Error SetWriteDeadline(Time t) override { return inner_->SetWriteDeadline(t); }
    Addr LocalAddr() const override { return inner_->LocalAddr(); }
    Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
    bool via = false;

   protected:
    Result<size_t> DoRead(std::span<uint8_t> p) override { return inner_->Read(p); }
    Error DoWrite(std::span<const uint8_t> p) override { return inner_->Write(p); }

   private:
    std::shared_ptr<Conn> inner_;
  };
  auto wrapped = std::make_shared<Wrapper>(a);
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

}  // namespace
}  // namespace vantrel::base::net
