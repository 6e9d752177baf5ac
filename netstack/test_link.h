// Test support: two stacks joined by a link on a virtual clock, with delay, loss, reordering,
// duplication and corruption, and the programs at each end as callbacks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "netstack/offload.h"
#include "netstack/stack.h"

namespace vantrel::netstack::testing {

using namespace std::chrono_literals;

inline uint64_t Fnv(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ULL) {
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}

// The bytes a sender writes: a pseudo-random stream, so a misplaced byte shows.
inline uint8_t StreamByte(uint64_t seed, uint64_t i) {
  uint64_t x = (i / 8 + 1) * 0x9E3779B97F4A7C15ULL ^ seed;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> (8 * (i % 8)));
}

struct Link {
  Link(Stack& a, Stack& b, base::VirtualClock& clock) : a(a), b(b), clock(clock) {}

  Stack& a;
  Stack& b;
  base::VirtualClock& clock;
  base::Duration delay = 1ms;
  double loss = 0;       // chance a packet is lost
  double duplicate = 0;  // chance it arrives twice
  double corrupt = 0;    // chance one byte is flipped on the way
  base::Duration jitter{0};  // a random extra delay of up to this, so packets pass each other
  std::mt19937 rng{7};
  // Decides the fate of each packet when set: true drops it.
  std::function<bool(const base::PacketBuffer&, bool a_to_b)> drop;
  // Every packet handed to the link, both ways, as sent (for a capture).
  std::vector<std::vector<uint8_t>>* capture = nullptr;
  // Runs at every step, after the packets due have been delivered.
  std::function<void()> each;
  size_t lost = 0, duplicated = 0, corrupted = 0, carried = 0;
  // How a packet that a stack sent with offloads (Options::offloads) travels: cut into the
  // packets it stands for, as a kernel that forwards it does, or whole with the device's word
  // beside it, as a kernel that is itself the receiver takes it.
  enum class Offloaded { kCut, kWhole } offloaded = Offloaded::kCut;
  size_t offloaded_a = 0, offloaded_b = 0;  // such packets each side sent

  struct InFlight {
    base::Time at;
    bool to_b;
    base::PacketBuffer p;
    PacketMeta meta;
  };
  std::deque<InFlight> wire;  // by arrival time

  double Chance() { return std::uniform_real_distribution<>(0, 1)(rng); }

  void Put(base::Time at, bool to_b, base::PacketBuffer p, const PacketMeta& meta = {}) {
    auto it = wire.end();
    while (it != wire.begin() && std::prev(it)->at > at) --it;
    wire.insert(it, InFlight{at, to_b, std::move(p), meta});
  }

  // A packet as its sender's device would pass it on.
  void Offload(base::PacketBuffer p, const PacketMeta& meta, bool to_b, base::Time now) {
    if (meta.Plain()) return Carry(std::move(p), to_b, now);
    (to_b ? offloaded_a : offloaded_b)++;
    if (offloaded == Offloaded::kWhole) {
      PacketMeta in;
      in.gso_size = meta.gso_size;
      in.csum_ok = meta.csum_partial;
      return Carry(std::move(p), to_b, now, in);
    }
    base::Error e = SoftwareSegments(p.bytes(), meta, [&](std::span<const uint8_t> one) {
      base::PacketBuffer c = CopyOf(one);
      Carry(std::move(c), to_b, now);
    });
    if (e) ADD_FAILURE() << e.Message();
  }

  void Carry(base::PacketBuffer p, bool to_b, base::Time now, const PacketMeta& meta = {}) {
    if (capture) capture->emplace_back(p.data(), p.data() + p.size());
    if (drop ? drop(p, to_b) : (loss > 0 && Chance() < loss)) {
      lost++;
      return;
    }
    carried++;
    auto when = [&] {
      base::Duration d = delay;
      if (jitter.count() > 0) {
        d += base::Duration(static_cast<int64_t>(Chance() * static_cast<double>(jitter.count())));
      }
      return now + d;
    };
    if (duplicate > 0 && Chance() < duplicate) {
      duplicated++;
      Stack& from = to_b ? a : b;
      (void)from;
      base::PacketBuffer copy = CopyOf(p.bytes());
      Put(when(), to_b, std::move(copy), meta);
    }
    if (corrupt > 0 && Chance() < corrupt && p.size() > 0) {
      corrupted++;
      const size_t i = std::uniform_int_distribution<size_t>(0, p.size() - 1)(rng);
      p.data()[i] ^= static_cast<uint8_t>(1u << std::uniform_int_distribution<int>(0, 7)(rng));
    }
    Put(when(), to_b, std::move(p), meta);
  }

  static base::PacketBuffer CopyOf(std::span<const uint8_t> p) {
    static auto pool = base::PacketPool::Make(70000, 64, 64);
    base::PacketBuffer c = pool->Get();
    std::memcpy(c.Append(p.size()).data(), p.data(), p.size());
    return c;
  }
  static base::PacketBuffer CopyOf(const base::PacketBuffer& p) { return CopyOf(p.bytes()); }

  // One step at the clock's present time.
  void Step() {
    const base::Time now = clock.Now();
    a.Advance(now);
    b.Advance(now);
    std::vector<base::PacketBuffer> to_a, to_b;
    std::vector<PacketMeta> meta_a, meta_b;
    while (!wire.empty() && wire.front().at <= now) {
      const bool b_side = wire.front().to_b;
      (b_side ? to_b : to_a).push_back(std::move(wire.front().p));
      (b_side ? meta_b : meta_a).push_back(wire.front().meta);
      wire.pop_front();
    }
    if (!to_a.empty()) a.Input(to_a, now, meta_a);
    if (!to_b.empty()) b.Input(to_b, now, meta_b);
    if (each) each();
    std::vector<base::PacketBuffer> out;
    std::vector<PacketMeta> meta;
    a.TakeOutput(out, SIZE_MAX, &meta);
    for (size_t i = 0; i < out.size(); i++) Offload(std::move(out[i]), meta[i], true, now);
    out.clear();
    meta.clear();
    b.TakeOutput(out, SIZE_MAX, &meta);
    for (size_t i = 0; i < out.size(); i++) Offload(std::move(out[i]), meta[i], false, now);
  }

  // Steps from event to event until `done` holds (true) or `limit` of virtual time has passed.
  bool Run(const std::function<bool()>& done, base::Duration limit = 120s) {
    const base::Time until = clock.Now() + limit;
    for (;;) {
      Step();
      if (done()) return true;
      const base::Time now = clock.Now();
      if (now >= until) return false;
      base::Time next = until;
      auto earlier = [&](std::optional<base::Time> t) {
        if (t && *t < next) next = *t;
      };
      if (!wire.empty()) earlier(wire.front().at);
      earlier(a.NextWake());
      earlier(b.NextWake());
      clock.AdvanceTo(std::max(next, now + 1us));
    }
  }
};

// Takes every event of a stack into per-kind lists.
struct Events {
  std::vector<Event> all;
  void Take(Stack& s) { s.TakeEvents(all); }
  std::vector<RequestID> Requests() const {
    std::vector<RequestID> r;
    for (auto& e : all) {
      if (e.kind == Event::kRequest) r.push_back(e.id);
    }
    return r;
  }
  bool Has(uint64_t id, uint32_t what) const {
    for (auto& e : all) {
      if (e.id == id && e.kind != Event::kRequest && (e.what & what)) return true;
    }
    return false;
  }
};

}  // namespace vantrel::netstack::testing
