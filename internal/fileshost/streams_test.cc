#include "internal/fileshost/streams.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/syscall_error.h"

namespace vantrel::fileshost {
namespace {

TEST(ReserveTest, KeepsATenthOfSmallVolumesAndAFiftiethClampedOfLargeOnes) {
  struct Case {
    uint64_t total, keep;
  };
  for (const Case& c : std::vector<Case>{
           {64 * kGiB, 1'374'389'534},  // T/50
           {5 * kGiB, 536'870'912},     // T/10, under 1 GiB
           {10 * kGiB, kGiB},           // T/10 and the floor meet
           {20 * kGiB, kGiB},           // T/50 under the floor: the floor
           {500 * kGiB, 10 * kGiB},     // T/50 at the ceiling
           {4000 * kGiB, 10 * kGiB},    // the ceiling
           {0, 0},
           {9, 0},
       }) {
    EXPECT_EQ(Reserve(c.total), c.keep) << c.total;
  }
}

TEST(ReserveTest, RoomFor) {
  const base::Result<Space> unknown = base::Fail(base::Errno(EIO));
  const base::Result<Space> four_of_20(Space{.free = 4'000'000'000, .total = 20 * kGiB});
  // A 3 GB file onto 4 GB free with a 1 GiB reserve fits only under 4 GB - 1 GiB.
  EXPECT_FALSE(RoomFor(four_of_20, 3'000'000'000).fits);
  EXPECT_TRUE(RoomFor(four_of_20, 4'000'000'000 - int64_t(kGiB)).fits);
  EXPECT_FALSE(RoomFor(four_of_20, 4'000'000'000 - int64_t(kGiB) + 1).fits);
  EXPECT_EQ(RoomFor(four_of_20, 3'000'000'000).message,
            "not enough room on the receiving disk, so nothing was kept: 3.7 GB free of 20.0 GB, "
            "this file is 2.8 GB and 1.0 GB stays free for the machine itself");
  // Free space already under the reserve: nothing fits.
  const base::Result<Space> under(Space{.free = kGiB - 1, .total = 20 * kGiB});
  EXPECT_FALSE(RoomFor(under, 1).fits);
  // What always fits: nothing to write, unknown figures, a volume of no size.
  EXPECT_TRUE(RoomFor(under, 0).fits);
  EXPECT_TRUE(RoomFor(under, -1).fits);
  EXPECT_TRUE(RoomFor(unknown, 1 << 30).fits);
  EXPECT_TRUE(RoomFor(base::Result<Space>(Space{}), 1 << 30).fits);
}

TEST(ReserveTest, HumanSizesAndDiskFull) {
  EXPECT_EQ(Human(0), "0 bytes");
  EXPECT_EQ(Human((1 << 20) - 1), "1048575 bytes");
  EXPECT_EQ(Human(1 << 20), "1.0 MB");
  EXPECT_EQ(Human(kGiB - 1), "1024.0 MB");
  EXPECT_EQ(Human(kGiB), "1.0 GB");
  EXPECT_EQ(Human(3 * kGiB / 2), "1.5 GB");
  EXPECT_TRUE(DiskFull(base::NewPathError("write", "/x", ENOSPC)));
  EXPECT_TRUE(DiskFull(base::Errorf("copy: %w", base::Errno(ENOSPC))));
  EXPECT_FALSE(DiskFull(base::NewPathError("write", "/x", EIO)));
  EXPECT_FALSE(DiskFull(base::Error()));
}

TEST(ReserveTest, PartNames) {
  const std::string a = PartName("photo.jpg"), b = PartName("photo.jpg");
  EXPECT_TRUE(a.starts_with(".photo.jpg.")) << a;
  EXPECT_TRUE(a.ends_with(".vlpart")) << a;
  const std::string digits = a.substr(11, a.size() - 11 - 7);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vantrel::fileshost
