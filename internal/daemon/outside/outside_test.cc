// The default-route choice, standby records, pinning, and the power watchers against a logind of
// the test's own on a private bus and against a fake pair of clocks.
#include "internal/daemon/outside/outside.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "base/eventually_test.h"
#include "base/file.h"
#include "base/json.h"
#include "internal/daemon/plumbing/private_bus_test.h"

namespace vantrel::outside {
namespace {

using base::net::IP;
using testing::HasSubstr;

TEST(DefaultFrom, Rows) {
  struct Case {
    const char* name;
    const char* answer;
    std::optional<Default> want;  // none: ErrNoDefaultRoute
  };
  const Case cases[] = {
      {"equal sums pick the first",
       R"([{"InterfaceAlias":"eth0","NextHop":"192.0.2.1","RouteMetric":25,"IfMetric":10},
           {"InterfaceAlias":"eth1","NextHop":"192.0.2.2","RouteMetric":10,"IfMetric":25}])",
       Default{"eth0", IP::V4(192, 0, 2, 1), IP()}},
      {"the smallest sum wins",
       R"([{"InterfaceAlias":"eth0","NextHop":"192.0.2.1","RouteMetric":100,"IfMetric":0},
           {"InterfaceAlias":"eth1","NextHop":"192.0.2.2","RouteMetric":50,"IfMetric":0}])",
       Default{"eth1", IP::V4(192, 0, 2, 2), IP()}},
      {"a row without an alias is never picked",
       R"([{"InterfaceAlias":"","NextHop":"192.0.2.9","RouteMetric":0,"IfMetric":0},
           {"InterfaceAlias":"wlan0","NextHop":"192.0.2.1","RouteMetric":600,"IfMetric":0}])",
       Default{"wlan0", IP::V4(192, 0, 2, 1), IP()}},
      {"next hop 0.0.0.0 is on-link",
       R"([{"InterfaceAlias":"ppp0","NextHop":"0.0.0.0","RouteMetric":0,"IfMetric":0}])",
       Default{"ppp0", IP(), IP()}},
      {"next hop :: is on-link",
       R"([{"InterfaceAlias":"ppp0","NextHop":"::","RouteMetric":0,"IfMetric":0}])",
       Default{"ppp0", IP(), IP()}},
      {"a next hop that does not parse is none",
       R"([{"InterfaceAlias":"ppp0","NextHop":"gateway","RouteMetric":0,"IfMetric":0}])",
       Default{"ppp0", IP(), IP()}},
      {"only rows without alias", R"([{"InterfaceAlias":"","NextHop":"192.0.2.1"}])", std::nullopt},
      {"empty answer", "", std::nullopt},
      {"white space", " \r\n\t", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Default> got = DefaultFrom(c.answer);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrNoDefaultRoute)) << got.error().Message();
      EXPECT_EQ(got.error().Message(), "outside: no default route");
    }
  }

  for (const char* bad : {"{", R"({"InterfaceAlias":"eth0"})", R"([{"RouteMetric":"ten"}])"}) {
    SCOPED_TRACE(bad);
    base::Result<Default> got = DefaultFrom(bad);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(),
                testing::StartsWith("outside: reading the route table Linux printed: "));
  }
}

TEST(Standby, Detail) {
  const base::Time at = base::FromUnixMilli(1'700'000'000'123);  // 22:13:20.123Z
  Standby out{.in = false,
              .at = at,
              .reason = "Input Keyboard",
              .slept = std::chrono::microseconds(65'000'000),
              .disconnected = true};
  EXPECT_EQ(Detail(out), "reason Input Keyboard · logged 22:13:20.123Z · 1m5s · disconnected true");
  // Entering, without event data: no slept part.
  Standby in{.in = true, .at = at, .reason = "", .slept = {}, .disconnected = false};
  EXPECT_EQ(Detail(in), "reason  · logged 22:13:20.123Z");
  // Rounded to whole seconds, an hour and more, none at all.
  out.slept = std::chrono::milliseconds(3'723'600);
  out.disconnected = false;
  EXPECT_EQ(Detail(out),
            "reason Input Keyboard · logged 22:13:20.123Z · 1h2m4s · disconnected false");
  out.slept = {};
  EXPECT_THAT(Detail(out), testing::EndsWith(" · 0s · disconnected false"));

  base::Result<std::shared_ptr<base::Chan<Standby>>> w = WatchStandby(base::Context());
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrUnsupported));
  EXPECT_EQ(w.error().Message(), "outside: not supported on this platform");
}

std::string BoundDevice(int fd) {
  char name[IF_NAMESIZE] = {};
  socklen_t len = sizeof name;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "<error>";
  return std::string(name, strnlen(name, len));
}

TEST(Control, PinsWhatLeavesTheMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "pinning a socket takes CAP_NET_RAW";
  struct Case {
    const char* network;
    const char* address;
    bool pinned;
  };
  const Case cases[] = {
      {"udp", "127.0.0.1:53", false},       {"tcp", "[::1]:53", false},
      {"udp", "127.0.0.53", false},         {"udp", "[::ffff:127.0.0.1]:53", false},
      {"udp", "192.0.2.1:53", true},        {"tcp6", "[2001:db8::1]:443", true},
      {"tcp", "control.example:443", true}, {"udp", "192.0.2.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    base::Fd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    ASSERT_FALSE(Control("lo")(c.network, c.address, fd.get()));
    EXPECT_EQ(BoundDevice(fd.get()), c.pinned ? "lo" : "");
  }

  base::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  base::Error err = Control("nosuchlink0")("udp4", "192.0.2.1:53", fd.get());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(),
              testing::StartsWith("outside: pinning udp4 192.0.2.1:53 to nosuchlink0: "));
  // A loopback destination needs no interface at all.
  EXPECT_FALSE(Control("nosuchlink0")("udp4", "127.0.0.1:53", fd.get()));
}

TEST(Verify, Failures) {
  base::Error err = Verify("nosuchlink0");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::StartsWith("outside: "));
  EXPECT_THAT(err.Message(), HasSubstr("nosuchlink0"));
  if (geteuid() != 0) return;
  // Nothing of the loopback's reaches a documentation address: refused at the connect, or given
  // an address that is not the loopback's.
  err = Verify("lo");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(),
              testing::AnyOf(testing::StartsWith("outside: pinning a socket to lo: "),
                             HasSubstr("which is not one of its addresses")));
}

// ---- Suspend and resume ----

// Counts what the watchers looked at, so a test waits for a notice rather than for time.
struct Seen {
  std::shared_ptr<base::Chan<int>> ch = base::MakeChan<int>(64);
  std::function<void()> Fn() {
    return [ch = ch] { (void)ch->TrySend(1); };
  }
  void Wait(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ch->Recv());
  }
};

class Power : public testing::Test {
 protected:
  void SetUp() override {
    address_ = bus_.Start();
    if (address_.empty()) GTEST_SKIP() << "no dbus-daemon to play the system bus";
    ASSERT_TRUE(logind_.Start(address_));
  }
  void TearDown() override { cancel_(); }

  bustest::PrivateBus bus_;
  std::string address_;
  bustest::FakeLogind logind_;
  base::Context ctx_;
  base::CancelFunc cancel_ = [] {};
};

TEST_F(Power, PrepareForSleepGivesOneSuspendAndOneAutomaticResume) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel_ = cancel;
  Seen suspend_seen, resume_seen;
  auto suspend = WatchSuspendWith(ctx, {.bus_address = address_,
                                        .clocks = nullptr,
                                        .poll_clock = nullptr,
                                        .on_notice = suspend_seen.Fn()});
  ASSERT_TRUE(suspend) << suspend.error().Message();
  auto resume = WatchResumeWith(ctx, {.bus_address = address_,
                                      .clocks = nullptr,
                                      .poll_clock = nullptr,
                                      .on_notice = resume_seen.Fn()});
  ASSERT_TRUE(resume) << resume.error().Message();
  // The watchers' matches are in place when they return.
  logind_.PrepareForSleep(true);
  suspend_seen.Wait(1);
  resume_seen.Wait(1);
  logind_.PrepareForSleep(false);
  suspend_seen.Wait(1);
  resume_seen.Wait(1);
  EXPECT_EQ((*suspend)->Len(), 1u);
  EXPECT_EQ((*resume)->Len(), 1u);
  EXPECT_EQ((*resume)->TryRecv(), std::optional<std::string>("automatic"));
  EXPECT_TRUE((*suspend)->TryRecv());

  // Two resumes before the reader looks: one message.
  logind_.PrepareForSleep(false);
  logind_.PrepareForSleep(false);
  resume_seen.Wait(2);
  EXPECT_EQ((*resume)->Len(), 1u);
  EXPECT_EQ((*resume)->TryRecv(), std::optional<std::string>("automatic"));
  EXPECT_FALSE((*resume)->TryRecv());
  EXPECT_FALSE((*suspend)->TryRecv());
}

// A pair of clocks the test moves: the boot-time clock runs on through a "suspend".
class FakeClocks final : public ClockPair {
 public:
  base::Duration Boottime() override { return base::Duration(boot.load()); }
  base::Duration Monotonic() override { return base::Duration(mono.load()); }
  void Tick(base::Duration d) {
    boot += d.count();
    mono += d.count();
  }
  void Sleep(base::Duration d) { boot += d.count(); }
  std::atomic<int64_t> boot{
      std::chrono::duration_cast<base::Duration>(std::chrono::hours(1)).count()};
  std::atomic<int64_t> mono{
      std::chrono::duration_cast<base::Duration>(std::chrono::hours(1)).count()};
};

TEST(PowerStandIn, WithoutLogindResumesAreClockJumps) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // A bus that does not answer, and one on which logind is absent: the stand-ins either way.
  bustest::PrivateBus empty;
  const std::string empty_address = empty.Start();
  for (const std::string& address : {std::string("unix:path=/nonexistent/bus"), empty_address}) {
    if (address.empty()) continue;
    SCOPED_TRACE(address);
    auto suspend = WatchSuspendWith(
        ctx,
        {.bus_address = address, .clocks = nullptr, .poll_clock = nullptr, .on_notice = nullptr});
    ASSERT_FALSE(suspend);
    EXPECT_TRUE(base::Is(suspend.error(), ErrUnsupported));
  }

  FakeClocks clocks;
  base::VirtualClock clock;
  Seen seen;
  auto resume = WatchResumeWith(ctx, {.bus_address = "unix:path=/nonexistent/bus",
                                      .clocks = &clocks,
                                      .poll_clock = &clock,
                                      .on_notice = seen.Fn()});
  ASSERT_TRUE(resume) << resume.error().Message();
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(10)));
  auto poll = [&] {
    clocks.Tick(kResumePoll);
    clock.Advance(kResumePoll);
    seen.Wait(1);
  };

  poll();
  EXPECT_FALSE((*resume)->TryRecv());
  // A gap just under the jump is drift, not a resume.
  clocks.Sleep(kResumeJump - std::chrono::milliseconds(1));
  poll();
  EXPECT_FALSE((*resume)->TryRecv());
  clocks.Sleep(std::chrono::minutes(20));
  poll();
  EXPECT_EQ((*resume)->TryRecv(), std::optional<std::string>("automatic"));
  // Two resumes before the reader looks: one message.
  clocks.Sleep(std::chrono::minutes(5));
  poll();
  clocks.Sleep(std::chrono::minutes(5));
  poll();
  EXPECT_EQ((*resume)->Len(), 1u);
  EXPECT_EQ((*resume)->TryRecv(), std::optional<std::string>("automatic"));
  poll();
  EXPECT_FALSE((*resume)->TryRecv());
  // Between polls only the next poll's timer is held, and the context's end takes that too.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_TRUE(base::testwait::Eventually([&] { return clock.PendingTimers() == 0; }));
}

}  // namespace
}  // namespace vantrel::outside
