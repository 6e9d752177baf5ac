// Test helpers: two association cores over a simulated path (a bottleneck, a delay, loss) on
// a virtual clock, with the messages they carry.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "base/clock.h"
#include "rtc/sctp/test_ends.h"

namespace vantrel::sctp {
namespace testing_ends {

using base::Duration;
using base::Time;

inline double Secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// From a to b through a bottleneck of `rate` bytes per second with a drop-tail queue of `queue`
// bytes; both ways a one-way delay and random loss. Time jumps from event to event: arrivals and
// the two cores' deadlines.
struct Path {
  Path(End& a, End& b, base::VirtualClock& clock) : a(a), b(b), clock(clock) {}
  End& a;
  End& b;
  base::VirtualClock& clock;
  double rate = 1e6;
  Duration delay = 25ms;
  double queue = 1e9;
  double loss = 0;
  std::mt19937 rng{11};
  struct Datagram {
    Time at;
    std::vector<uint8_t> p;
  };
  std::deque<Datagram> ab, ba;
  Time link_free{};
  size_t lost = 0, overflowed = 0;
  Duration queue_delay{0};  // of the latest packet through the bottleneck

  // When set, decides which datagrams are lost instead of `loss` (true: lost).
  std::function<bool(const std::vector<uint8_t>&, bool a_to_b)> drop;
  // When set, an extra delay for a datagram that left the bottleneck (or was sent from b); one
  // held longer than the datagrams after it arrives after them.
  std::function<Duration(const std::vector<uint8_t>&, bool a_to_b)> hold;

  // Queues a datagram to arrive at `at`, behind every one due no later.
  static void Arrive(std::deque<Datagram>& q, Time at, std::vector<uint8_t> p) {
    auto it = q.end();
    while (it != q.begin() && std::prev(it)->at > at) --it;
    q.insert(it, {at, std::move(p)});
  }

  bool Lose(const std::vector<uint8_t>& p, bool a_to_b) {
    if (drop) return drop(p, a_to_b);
    return loss > 0 && std::uniform_real_distribution<>(0, 1)(rng) < loss;
  }

  void SendAB(std::vector<uint8_t> p, Time now) {
    if (Lose(p, true)) {
      lost++;
      return;
    }
    Time start = std::max(now, link_free);
    if (Secs(start - now) * rate > queue) {
      overflowed++;
      return;
    }
    queue_delay = start - now;
    link_free = start + Duration(static_cast<int64_t>(static_cast<double>(p.size()) / rate * 1e9));
    Duration extra = hold ? hold(p, true) : Duration(0);
    Arrive(ab, link_free + delay + extra, std::move(p));
  }
  void SendBA(std::vector<uint8_t> p, Time now) {
    if (Lose(p, false)) {
      lost++;
      return;
    }
    Duration extra = hold ? hold(p, false) : Duration(0);
    Arrive(ba, now + delay + extra, std::move(p));
  }

  // Runs until `done` holds or `until`; returns whether `done` held. `each` runs at every step.
  template <typename Done, typename Each>
  bool Run(Time until, Done done, Each each) {
    for (;;) {
      Time now = clock.Now();
      while (!ab.empty() && ab.front().at <= now) {
        (void)b.core->handleInbound(Bytes::Own(std::move(ab.front().p)), now);
        ab.pop_front();
      }
      while (!ba.empty() && ba.front().at <= now) {
        (void)a.core->handleInbound(Bytes::Own(std::move(ba.front().p)), now);
        ba.pop_front();
      }
      a.Releases();
      b.Releases();
      a.core->handleTimers(now);
      b.core->handleTimers(now);
      for (auto& p : a.core->gatherOutbound(now).packets) SendAB(std::move(p), now);
      for (auto& p : b.core->gatherOutbound(now).packets) SendBA(std::move(p), now);
      each(now);
      if (done()) return true;
      if (now >= until) return false;
      Time next = until;
      auto earlier = [&](std::optional<Time> t) {
        if (t && *t < next) next = *t;
      };
      if (!ab.empty()) earlier(ab.front().at);
      if (!ba.empty()) earlier(ba.front().at);
      earlier(a.core->nextDeadline());
      earlier(b.core->nextDeadline());
      clock.AdvanceTo(std::max(next, now + 1us));
    }
  }
  template <typename Done>
  bool Run(Time until, Done done) {
    return Run(until, done, [](Time) {});
  }
};

inline std::vector<uint8_t> Message(size_t n, uint32_t seed) {
  std::vector<uint8_t> m(n);
  std::mt19937 r(seed);
  for (auto& x : m) x = static_cast<uint8_t>(r());
  return m;
}

// Reads every complete message of b's first accepted stream.
inline void DrainInto(End& b, std::vector<std::vector<uint8_t>>& got) {
  if (b.accepted.empty() || !b.accepted[0]->readable()) return;
  std::vector<uint8_t> buf(70000);
  while (b.accepted[0]->readable()) {
    auto r = b.accepted[0]->ReadSCTP(buf);
    ASSERT_FALSE(r.err) << r.err.Message();
    got.emplace_back(buf.begin(), buf.begin() + r.n);
  }
}

}  // namespace testing_ends
}  // namespace vantrel::sctp
