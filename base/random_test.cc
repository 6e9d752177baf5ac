#include "base/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace vantrel::base {
namespace {

TEST(CryptoRandom, FillsAndDiffers) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_FALSE(CryptoRandom(a));
  ASSERT_FALSE(CryptoRandom(b));
  EXPECT_NE(a, b);
  EXPECT_FALSE(CryptoRandom(std::span<uint8_t>()));

  // Large requests may be served in several reads.
  std::vector<uint8_t> big(1 << 20);
  ASSERT_FALSE(CryptoRandom(big));
  EXPECT_GT(std::count(big.begin(), big.end(), 0), 0);
  EXPECT_LT(std::count(big.begin(), big.end(), 0), 1 << 14);

  EXPECT_EQ(CryptoRandomBytes(16).size(), 16u);
  EXPECT_TRUE(CryptoRandomBytes(0).empty());
  EXPECT_NE(CryptoRandomBytes(16), CryptoRandomBytes(16));

  std::string hex = RandomHex(16);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(hex, RandomHex(16));
}

TEST(FastRand, IntnStaysInRange) {
  for (uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{1000}, (uint64_t{1} << 63) + 1,
                     ~uint64_t{0}}) {
    for (int i = 0; i < 2000; ++i) ASSERT_LT(RandIntn(n), n) << n;
  }
  // A range wider than half of all 64-bit values must still be covered evenly.
  const uint64_t n = (uint64_t{1} << 63) + 1;
  int upper_half = 0;
  for (int i = 0; i < 1000; ++i) upper_half += RandIntn(n) >= (uint64_t{1} << 62) ? 1 : 0;
  EXPECT_GT(upper_half, 350);
  EXPECT_LT(upper_half, 650);
}

TEST(FastRand, IntnIsRoughlyUniform) {
  // Chi-square over 10 buckets: the bound is far past any plausible statistic for a fair
  // generator (p < 1e-15), yet far below what a bias towards some buckets gives.
  constexpr int kBuckets = 10;
  constexpr int kSamples = 200000;
  std::array<int, kBuckets> counts{};
  for (int i = 0; i < kSamples; ++i) ++counts[RandIntn(kBuckets)];
  double expected = static_cast<double>(kSamples) / kBuckets;
  double chi2 = 0;
  for (int c : counts) chi2 += (c - expected) * (c - expected) / expected;
  EXPECT_LT(chi2, 100.0);
}

TEST(FastRand, FloatAndDuration) {
  double sum = 0;
  for (int i = 0; i < 100000; ++i) {
    double f = RandFloat64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    sum += f;
  }
  EXPECT_NEAR(sum / 100000, 0.5, 0.02);

  using std::chrono::milliseconds;
  bool saw_low_half = false, saw_high_half = false;
  for (int i = 0; i < 1000; ++i) {
    Duration d = RandDuration(milliseconds(100), milliseconds(200));
    ASSERT_GE(d, milliseconds(100));
    ASSERT_LT(d, milliseconds(200));
    (d < milliseconds(150) ? saw_low_half : saw_high_half) = true;
  }
  EXPECT_TRUE(saw_low_half && saw_high_half);
  EXPECT_EQ(RandDuration(milliseconds(5), milliseconds(5)), milliseconds(5));
  EXPECT_EQ(RandDuration(milliseconds(5), milliseconds(1)), milliseconds(5));
  Duration wide = RandDuration(Duration::min(), Duration::max());
  EXPECT_LT(wide, Duration::max());
}

TEST(FastRand, ShuffleIsAPermutation) {
  std::vector<int> items(50);
  std::iota(items.begin(), items.end(), 0);
  std::vector<int> shuffled = items;
  Shuffle(std::span<int>(shuffled));
  EXPECT_NE(shuffled, items);
  std::vector<int> sorted = shuffled;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, items);

  // Every position must be reachable: the first slot takes each of three values.
  std::set<int> firsts;
  for (int i = 0; i < 200; ++i) {
    std::array<int, 3> small = {0, 1, 2};
    Shuffle(std::span<int>(small));
    firsts.insert(small[0]);
  }
  EXPECT_EQ(firsts.size(), 3u);
  Shuffle(std::span<int>());
}

TEST(FastRand, ThreadsGetIndependentStreams) {
  constexpr int kThreads = 8;
  std::array<uint64_t, kThreads> first{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &first] {
      first[t] = FastRand64();
      uint64_t acc = 0;
      for (int i = 0; i < 20000; ++i) acc += RandIntn(97) + static_cast<uint64_t>(RandFloat64());
      EXPECT_LT(acc, 97u * 20000);
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> distinct(first.begin(), first.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

TEST(FastRand, ForkedChildDoesNotRepeatParent) {
  FastRand64();  // make sure this thread's state exists before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint64_t v = FastRand64();
    ssize_t n = write(fds[1], &v, sizeof(v));
    _exit(n == sizeof(v) ? 0 : 1);
  }
  close(fds[1]);
  uint64_t child = 0;
  ASSERT_EQ(read(fds[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(child, FastRand64());
}

}  // namespace
}  // namespace vantrel::base
