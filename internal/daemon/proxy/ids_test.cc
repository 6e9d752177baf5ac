#include "internal/daemon/proxy/ids.h"

#include <chrono>
#include <vector>

#include "gtest/gtest.h"

namespace vantrel::proxy {
namespace {

using namespace std::chrono_literals;

std::vector<uint16_t> TakeN(IDs& ids, int n) {
  std::vector<uint16_t> out;
  for (int i = 0; i < n; ++i) out.push_back(*ids.Take());
  return out;
}

TEST(IDs, EachSideHandsOutItsOwnParity) {
  struct Case {
    uint16_t primary;
    std::vector<uint16_t> opener, answerer;
  };
  for (const Case& c : {Case{1, {3, 5, 7}, {0, 2, 4}}, Case{0, {2, 4, 6}, {1, 3, 5}},
                        Case{6, {8, 10, 12}, {1, 3, 5}}}) {
    SCOPED_TRACE(c.primary);
    base::VirtualClock clock;
    IDs opener(Parity(c.primary, true), c.primary, clock);
    IDs answerer(Parity(c.primary, false), c.primary, clock);
    EXPECT_EQ(TakeN(opener, 3), c.opener);
    EXPECT_EQ(TakeN(answerer, 3), c.answerer);
    EXPECT_EQ(opener.Distinct(), 3);
  }
}

TEST(IDs, FreshIdentifiersStopBelowTheLimit) {
  for (uint16_t parity : {0, 1}) {
    SCOPED_TRACE(parity);
    base::VirtualClock clock;
    IDs ids(parity, static_cast<uint16_t>(1 - parity), clock);  // the answering side
    uint16_t last = 0;
    int n = 0;
    for (;;) {
      auto id = ids.TakeFresh();
      if (!id) {
        EXPECT_EQ(id.error(), ErrNoIdentifiers);
        EXPECT_EQ(id.error().Message(), "no stream identifier is available");
        break;
      }
      ASSERT_LT(*id, 65534);
      ASSERT_EQ(*id % 2, parity);
      last = *id;
      ++n;
    }
    EXPECT_EQ(last, parity == 1 ? 65533 : 65532);
    EXPECT_EQ(n, 32767);
    EXPECT_EQ(ids.Distinct(), 32767);
    EXPECT_FALSE(ids.Take()) << "nothing rests, nothing fresh";
    // Once fresh ones run out, only rested identifiers come back.
    ids.Release(last);
    clock.Advance(2s);
    EXPECT_EQ(ids.TakeFresh(), last);
  }
}

TEST(IDs, QuarantineOfTwoSecondsOldestFirst) {
  base::VirtualClock clock;
  IDs ids(1, 1, clock);
  const uint16_t a = *ids.Take();  // 3
  const uint16_t b = *ids.Take();  // 5
  ids.Release(a);
  clock.Advance(1s);
  ids.Release(b);
  clock.Advance(1s - 1ns);
  EXPECT_EQ(*ids.Take(), 7) << "a has rested 2 s less a nanosecond";
  clock.Advance(1ns);
  EXPECT_EQ(*ids.Take(), a) << "back at exactly t + 2 s, ahead of fresh ones";
  EXPECT_EQ(*ids.TakeFresh(), 9) << "TakeFresh passes by a rested identifier";
  EXPECT_EQ(*ids.Take(), 11) << "b has rested only 1 s";
  clock.Advance(1s);
  EXPECT_EQ(*ids.Take(), b);
  EXPECT_EQ(ids.Resting(), 0u);
}

TEST(IDs, QuarantineIgnoresWallClockSteps) {
  base::VirtualClock clock;
  IDs ids(1, 1, clock);
  const uint16_t a = *ids.Take();
  ids.Release(a);
  clock.StepWall(std::chrono::hours(1));
  EXPECT_NE(*ids.Take(), a) << "a forward step of the wall clock does not end the rest";
  clock.StepWall(-std::chrono::hours(2));
  clock.Advance(2s);
  EXPECT_EQ(*ids.Take(), a) << "nor does a backward one stretch it";
}

TEST(IDs, OnlyTheOldestRestingIsLookedAt) {
  base::VirtualClock clock;
  IDs ids(0, 1, clock);
  const uint16_t a = *ids.Take();
  const uint16_t b = *ids.Take();
  ids.Release(b);
  clock.Advance(1s);
  ids.Release(a);
  clock.Advance(1500ms);
  EXPECT_EQ(*ids.Take(), b);
  EXPECT_EQ(*ids.Take(), 4) << "a is next in line but has not rested long enough";
}

TEST(IDs, ReleaseRejectPinAndIdle) {
  base::VirtualClock clock;
  IDs ids(1, 1, clock);
  const uint16_t udp = *ids.Take();
  const uint16_t s1 = *ids.Take();
  const uint16_t s2 = *ids.Take();
  ids.Pin(udp);
  EXPECT_EQ(ids.InUse(), 3u);

  ids.Release(s1);
  EXPECT_FALSE(ids.TookIdle()) << "s2 is still in use";
  ids.Release(s1);  // twice: nothing more
  ids.Release(999);  // never handed out
  EXPECT_EQ(ids.Closed(), 1u);
  EXPECT_EQ(ids.Resting(), 1u);

  ids.Reject(s2);
  EXPECT_FALSE(ids.TookIdle()) << "a refused identifier is no stream that closed";
  EXPECT_EQ(ids.Closed(), 1u);
  EXPECT_EQ(ids.Resting(), 2u);

  const uint16_t s3 = *ids.Take();
  ids.Release(s3);
  EXPECT_TRUE(ids.TookIdle()) << "only the pinned identifier is left in use";
  EXPECT_FALSE(ids.TookIdle()) << "reading clears it";
  EXPECT_EQ(ids.InUse(), 1u);
  ids.Pin(12345);  // not in use: not pinned
  ids.Release(udp);
  EXPECT_TRUE(ids.TookIdle());
}

}  // namespace
}  // namespace vantrel::proxy
