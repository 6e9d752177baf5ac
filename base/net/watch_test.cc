#include "base/net/watch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/net/conn.h"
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

}  // namespace
}  // namespace vantrel::base::net
