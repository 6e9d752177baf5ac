#include "tools/impair/relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/task.h"
#include "gtest/gtest.h"

namespace vantrel::impair {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = base::net;

// A UDP socket on 127.0.0.1 with an ephemeral port and a short receive timeout.
struct Socket {
  int fd = -1;
  net::AddrPort addr;
  Socket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = net::AddrPort(net::IP::V4(127, 0, 0, 1), ntohs(sa.sin_port));
    timeval tv{0, 50'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Room for every datagram of a run, so that a receiver the machine leaves waiting loses
    // none in the kernel. Past the system's cap only root can ask (as the tests run in CI).
    int buf = 16 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    }
  }
  ~Socket() { close(fd); }
  void SendTo(const net::AddrPort& to, const void* p, size_t n) const {
    sockaddr_storage sa;
    unsigned len = to.ToSockaddr(&sa);
    sendto(fd, p, n, 0, reinterpret_cast<sockaddr*>(&sa), len);
  }
};

struct Arrival {
  uint64_t number;
  Clock::duration delay;  // arrival time less the send time the datagram carries
  Clock::time_point at;
};

struct Outcome {
  std::vector<Arrival> arrivals;  // in arrival order
  Counters up;
  std::set<uint64_t> Missing(uint64_t count) const {
    std::set<uint64_t> missing;
    for (uint64_t i = 0; i < count; ++i) missing.insert(i);
    for (const auto& a : arrivals) missing.erase(a.number);
    return missing;
  }
};

// Sends `count` numbered datagrams of `size` bytes (at least 16) through a relay with settings
// s into a sink, `gap` apart, and collects what arrives. Sending waits for the relay to have
// read what was sent, so the kernel never drops a datagram before the relay sees it and the
// relay's numbering is the datagrams' own.
Outcome RunThrough(const Settings& s, uint64_t count, size_t size = 16,
                   Clock::duration gap = Clock::duration::zero()) {
  Socket sink, client;
  auto relay = Relay::Start(net::AddrPort(net::IP::V4(127, 0, 0, 1), 0), sink.addr, s);
  EXPECT_TRUE(relay.has_value());
  if (!relay) return {};

  auto arrivals = std::make_shared<std::vector<Arrival>>();
  auto mu = std::make_shared<std::mutex>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  int sink_fd = sink.fd;
  auto receiver = base::Go("impair test sink", [=] {
    std::vector<uint8_t> buf(65536);
    while (!done->load()) {
      ssize_t n = recv(sink_fd, buf.data(), buf.size(), 0);
      auto now = Clock::now();
      if (n < 16) continue;
      uint64_t number;
      int64_t sent;
      std::memcpy(&number, buf.data(), 8);
      std::memcpy(&sent, buf.data() + 8, 8);
      std::lock_guard lock(*mu);
      arrivals->push_back({number, now - Clock::time_point(Clock::duration(sent)), now});
    }
  });

  auto wait_for = [&](auto ready) {
    auto give_up = Clock::now() + 20s;
    while (!ready() && Clock::now() < give_up) std::this_thread::sleep_for(100us);
    return ready();
  };
  std::vector<uint8_t> payload(std::max<size_t>(size, 16));
  for (uint64_t i = 0; i < count; ++i) {
    int64_t now = Clock::now().time_since_epoch().count();
    std::memcpy(payload.data(), &i, 8);
    std::memcpy(payload.data() + 8, &now, 8);
    client.SendTo((*relay)->LocalAddr(), payload.data(), payload.size());
    if (gap > Clock::duration::zero()) std::this_thread::sleep_for(gap);
    if (i % 32 == 31 || i + 1 == count) {
      EXPECT_TRUE(wait_for([&] { return (*relay)->Snapshot()[kUp].received == i + 1; }))
          << "the relay did not read datagram " << i;
    }
  }
  // Done when every copy the relay meant to forward has gone out and come in.
  auto forwarded = [&] {
    auto c = (*relay)->Snapshot()[kUp];
    return c.sent == c.received - c.lost - c.overflow + c.duplicated;
  };
  EXPECT_TRUE(wait_for(forwarded));
  uint64_t sent = (*relay)->Snapshot()[kUp].sent;
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lock(*mu);
    return arrivals->size() >= sent;
  }));
  done->store(true);
  receiver.Join();
  (*relay)->Stop();
  Outcome out;
  out.arrivals = *arrivals;
  out.up = (*relay)->Snapshot()[kUp];
  return out;
}

TEST(RelayTest, LosesAndDelaysWithinToleranceAndOneSeedLosesTheSameDatagrams) {
  Settings s;
  s.loss = 0.05;
  s.delay = 20ms;
  s.seed = 42;
  constexpr uint64_t kCount = 10000;
  Outcome first = RunThrough(s, kCount);

  EXPECT_EQ(first.up.received, kCount);
  // 5% of 10,000 is 500 with a standard deviation near 22.
  EXPECT_GE(first.up.lost, 400u);
  EXPECT_LE(first.up.lost, 600u);
  ASSERT_EQ(first.arrivals.size(), kCount - first.up.lost);
  EXPECT_EQ(first.Missing(kCount).size(), first.up.lost);

  std::vector<Clock::duration> delays;
  for (const auto& a : first.arrivals) delays.push_back(a.delay);
  std::sort(delays.begin(), delays.end());
  // Nothing comes early, and the delay is the one asked for, not a multiple of it. A busy machine
  // makes the typical datagram later by any amount, so only the earliest ones are held to it.
  EXPECT_GE(delays.front(), 20ms);
  EXPECT_LT(delays.front(), 35ms);

  Outcome second = RunThrough(s, kCount);
  EXPECT_EQ(first.Missing(kCount), second.Missing(kCount));
}

TEST(RelayTest, AnotherSeedLosesOtherDatagrams) {
  Settings s;
  s.loss = 0.05;
  s.seed = 7;
  auto a = RunThrough(s, 2000).Missing(2000);
  s.seed = 8;
  auto b = RunThrough(s, 2000).Missing(2000);
  EXPECT_FALSE(a.empty());
  EXPECT_NE(a, b);
}

TEST(RelayTest, DuplicatesEveryChosenDatagramOnce) {
  Settings s;
  s.duplicate = 0.1;
  Outcome out = RunThrough(s, 2000);
  EXPECT_GE(out.up.duplicated, 140u);
  EXPECT_LE(out.up.duplicated, 260u);
  ASSERT_EQ(out.arrivals.size(), 2000 + out.up.duplicated);
  std::vector<int> seen(2000);
  for (const auto& a : out.arrivals) ++seen[a.number];
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 2), static_cast<long>(out.up.duplicated));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);
}

TEST(RelayTest, ReorderedDatagramsAreOvertakenAndNoneIsLost) {
  Settings s;
  s.reorder = 0.1;
  s.delay = 2ms;
  Outcome out = RunThrough(s, 2000);
  EXPECT_GE(out.up.reordered, 140u);
  EXPECT_LE(out.up.reordered, 260u);
  ASSERT_EQ(out.arrivals.size(), 2000u);
  EXPECT_TRUE(out.Missing(2000).empty());
  // A datagram arriving after a higher-numbered one was overtaken.
  uint64_t highest = 0, late = 0;
  for (const auto& a : out.arrivals) {
    if (a.number < highest) ++late;
    highest = std::max(highest, a.number);
  }
  EXPECT_GE(late, out.up.reordered / 2);
  for (const auto& a : out.arrivals) EXPECT_GE(a.delay, 2ms);
}

TEST(RelayTest, JitterSpreadsDelaysAroundTheDelay) {
  Settings s;
  s.delay = 10ms;
  s.jitter = 5ms;
  // Sent over half a second, so that one stall of a busy machine cannot make them all late.
  Outcome out = RunThrough(s, 500, 16, 1ms);
  ASSERT_EQ(out.arrivals.size(), 500u);
  // Each datagram waits at least the delay its seed gave it, and the earliest come close to it;
  // a busy machine only makes datagrams later, so nothing tighter holds everywhere.
  Clock::duration least_late = Clock::duration::max();
  base::Duration shortest = base::Duration::max(), longest{0};
  for (const auto& a : out.arrivals) {
    base::Duration want = Decide(s, kUp, a.number).delay;
    EXPECT_GE(a.delay, want) << "datagram " << a.number;
    least_late = std::min<Clock::duration>(least_late, a.delay - want);
    shortest = std::min(shortest, want);
    longest = std::max(longest, want);
  }
  EXPECT_LT(least_late, 15ms);
  EXPECT_LT(shortest, 6ms);
  EXPECT_GT(longest, 14ms);
}

TEST(RelayTest, RateLimitSpacesDatagramsAndAFullQueueDrops) {
  Settings s;
  s.rate = 100'000;  // a 1,000-byte datagram every 10 ms
  Outcome paced = RunThrough(s, 50, 1000);
  ASSERT_EQ(paced.arrivals.size(), 50u);
  // The last one left the queue 49 slots after the first went, and the first went no earlier
  // than it was sent: a bound that a slow sender cannot loosen.
  auto first_sent = paced.arrivals.front().at - paced.arrivals.front().delay;
  EXPECT_EQ(paced.arrivals.front().number, 0u);
  EXPECT_GE(paced.arrivals.back().at - first_sent, 490ms);
  EXPECT_EQ(paced.up.overflow, 0u);

  s.rate = 20'000;  // one every 50 ms
  s.queue = 5;
  Outcome full = RunThrough(s, 30, 1000);
  EXPECT_GE(full.up.overflow, 15u);
  EXPECT_EQ(full.arrivals.size(), 30 - full.up.overflow);
}

TEST(RelayTest, RepliesGoBackToTheClientThatAsked) {
  Socket echo;
  auto done = std::make_shared<std::atomic<bool>>(false);
  int echo_fd = echo.fd;
  auto echoer = base::Go("impair test echo", [=] {
    char buf[2048];
    while (!done->load()) {
      sockaddr_storage sa;
      socklen_t len = sizeof sa;
      ssize_t n = recvfrom(echo_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
      if (n > 0) sendto(echo_fd, buf, n, 0, reinterpret_cast<sockaddr*>(&sa), len);
    }
  });
  auto relay = Relay::Start(net::AddrPort(net::IP::V4(127, 0, 0, 1), 0), echo.addr, Settings{});
  ASSERT_TRUE(relay.has_value());
  Socket one, two;
  one.SendTo((*relay)->LocalAddr(), "one", 3);
  two.SendTo((*relay)->LocalAddr(), "two", 3);
  auto read = [](const Socket& s) {
    char buf[16];
    for (auto give_up = Clock::now() + 20s; Clock::now() < give_up;) {
      ssize_t n = recv(s.fd, buf, sizeof buf, 0);
      if (n > 0) return std::string(buf, n);
    }
    return std::string();
  };
  EXPECT_EQ(read(one), "one");
  EXPECT_EQ(read(two), "two");
  // The relay counts a send after the kernel has taken it, so the reply can come first.
  auto give_up = Clock::now() + 20s;
  while ((*relay)->Snapshot()[kDown].sent < 2 && Clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  auto counts = (*relay)->Snapshot();
  EXPECT_EQ(counts[kUp].received, 2u);
  EXPECT_EQ(counts[kDown].sent, 2u);
  (*relay)->Stop();
  done->store(true);
  echoer.Join();
}

TEST(RelayTest, StartRefusesSettingsOutOfRange) {
  struct Case {
    const char* what;
    Settings settings;
  };
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  Case cases[] = {
      {"loss above 1", with([](Settings& s) { s.loss = 1.5; })},
      {"negative duplicate", with([](Settings& s) { s.duplicate = -0.1; })},
      {"reorder not a number", with([](Settings& s) { s.reorder = std::nan(""); })},
      {"negative delay", with([](Settings& s) { s.delay = -1ms; })},
      // Near the largest duration: adding it to the clock would overflow.
      {"endless delay", with([](Settings& s) { s.delay = base::Duration::max() / 2; })},
      {"endless jitter", with([](Settings& s) { s.jitter = kMaxDelay + 1ns; })},
      {"empty queue", with([](Settings& s) { s.queue = 0; })},
  };
  Socket sink;
  for (const auto& c : cases) {
    auto relay = Relay::Start(net::AddrPort(net::IP::V4(127, 0, 0, 1), 0), sink.addr, c.settings);
    EXPECT_FALSE(relay.has_value()) << c.what;
  }
  Settings edge;
  edge.loss = 1;
  edge.delay = kMaxDelay;
  edge.jitter = kMaxDelay;
  EXPECT_TRUE(Relay::Start(net::AddrPort(net::IP::V4(127, 0, 0, 1), 0), sink.addr, edge));
}

TEST(RelayTest, DecisionsDependOnlyOnSeedDirectionAndNumber) {
  Settings s;
  s.loss = 0.5;
  s.jitter = 3ms;
  s.delay = 5ms;
  int differ = 0;
  for (uint64_t n = 0; n < 200; ++n) {
    Fate a = Decide(s, kUp, n), b = Decide(s, kUp, n), down = Decide(s, kDown, n);
    EXPECT_EQ(a.lost, b.lost);
    EXPECT_EQ(a.delay, b.delay);
    EXPECT_GE(a.delay, 2ms);
    EXPECT_LE(a.delay, 8ms);
    differ += a.lost != down.lost;
  }
  // The two directions are impaired independently.
  EXPECT_GT(differ, 50);
}

}  // namespace
}  // namespace vantrel::impair
