#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/daemon/diag/diag.h"

// Counts the allocations made on a thread while it asks for counting, to show that storing a
// point into an existing ring allocates nothing.
namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

// The replacement pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vantrel::diag {
namespace {

Point PointAt(int64_t t) {
  Point p;
  p.t = t;
  p.rx = static_cast<uint64_t>(t) * 10;
  p.tun = "ufrag-offerer-0123456789abcdef:ufrag-answerer-0123456789abcdef";
  p.path = "hole_punch";
  return p;
}

std::vector<int64_t> Times(const std::vector<Point>& pts) {
  std::vector<int64_t> out;
  for (const Point& p : pts) out.push_back(p.t);
  return out;
}

TEST(DiagRing, KeepsTheNewestPointsOldestFirst) {
  auto rec = Recorder::New("/nonexistent", nullptr, false);
  struct Case {
    int points;
    int64_t first;  // the oldest point kept
  };
  for (const Case& c : {Case{3, 1}, Case{150, 1}, Case{151, 2}, Case{400, 251}}) {
    SCOPED_TRACE(c.points);
    const std::string peer = "peer-" + std::to_string(c.points);
    for (int i = 1; i <= c.points; ++i) rec.Sample(peer, PointAt(i));
    std::vector<int64_t> want;
    for (int64_t t = c.first; t <= c.points; ++t) want.push_back(t);
    EXPECT_EQ(Times(rec.Ring(peer)), want);
  }
  EXPECT_TRUE(rec.Ring("never-seen").empty());
  EXPECT_FALSE(std::filesystem::exists("/nonexistent")) << "rings are never written to disk";
}

TEST(DiagRing, PeersSortedAndEmptyIdIgnored) {
  auto rec = Recorder::New("/nonexistent", nullptr, false);
  int calls = 0;
  rec.OnSample([&](std::string_view, const Point&) { ++calls; });
  rec.Sample("b", PointAt(1));
  rec.Sample("a", PointAt(2));
  rec.Sample("", PointAt(3));
  EXPECT_EQ(rec.RingPeers(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(calls, 2) << "an empty peer id makes no ring and calls nothing";
}

TEST(DiagRing, CallbackRunsOutsideTheLockAndSeesThePointStored) {
  auto rec = Recorder::New("/nonexistent", nullptr, false);
  std::vector<std::string> seen;
  rec.OnSample([&](std::string_view peer, const Point& p) {
    // Reading the rings from the callback would deadlock if the lock were still held.
    seen.push_back(std::string(peer) + "@" + std::to_string(p.t) + " ring " +
                   std::to_string(rec.Ring(peer).size()));
  });
  rec.Sample("p", PointAt(7));
  rec.Sample("p", PointAt(8));
  EXPECT_EQ(seen, (std::vector<std::string>{"p@7 ring 1", "p@8 ring 2"}));
}

TEST(DiagRing, StoringIntoAnExistingRingAllocatesNothing) {
  auto rec = Recorder::New("/nonexistent", nullptr, false);
  rec.OnSample([](std::string_view, const Point&) {});
  const Point p = PointAt(1);
  rec.Sample("peer", p);  // makes the ring
  counting = true;
  // The counter itself works (an explicit call, which no optimiser may drop).
  ::operator delete(::operator new(16));
  counting = false;
  ASSERT_EQ(allocations, 1u);
  allocations = 0;
  counting = true;
  for (int i = 0; i < 400; ++i) rec.Sample("peer", p);
  counting = false;
  EXPECT_EQ(allocations, 0u);
}

TEST(DiagRing, PointJSON) {
  Point bare;
  bare.t = 1700000000000;
  bare.rx = 1;
  bare.tx = 2;
  bare.rx_peak = 3;
  bare.tx_peak = 4;
  bare.checks = 5;
  bare.answers = 6;
  EXPECT_EQ(*bare.JSON(),
            R"({"t":1700000000000,"rx":1,"tx":2,"rx_peak":3,"tx_peak":4,"checks":5,"answers":6})");
  Point full = bare;
  full.rtt = 12.5;
  full.held = 4096;
  full.path = "relay";
  full.tun = "a:b";
  EXPECT_EQ(*full.JSON(),
            R"({"t":1700000000000,"rx":1,"tx":2,"rx_peak":3,"tx_peak":4,"rtt":12.5,"checks":5,)"
            R"("answers":6,"held":4096,"path":"relay","tun":"a:b"})");
  Point zero_rtt = bare;
  zero_rtt.rtt = 0;
  EXPECT_NE(zero_rtt.JSON()->find(R"("rtt":0)"), std::string::npos) << "a known rtt of 0 is kept";
}

}  // namespace
}  // namespace vantrel::diag
