#include "base/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace vantrel::base {
namespace {

TEST(PacketBufferTest, HeadersGoIntoTheHeadroomAndComeOffAgain) {
  auto pool = PacketPool::Make(256, 32);
  PacketBuffer b = pool->Get();
  ASSERT_TRUE(b);
  EXPECT_EQ(b.headroom(), 32u);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.Space().size(), 224u);

  std::memcpy(b.Space().data(), "payload", 7);
  b.SetSize(7);
  auto hdr = b.Prepend(4);
  std::memcpy(hdr.data(), "HDR:", 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "HDR:payload");
  EXPECT_EQ(b.headroom(), 28u);
  auto tail = b.Append(2);
  std::memcpy(tail.data(), "!!", 2);
  EXPECT_EQ(b.tailroom(), 256u - 28 - 13);
  b.TrimFront(4);
  b.Truncate(7);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "payload");
  b.Reset(16);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.headroom(), 16u);

  PacketBuffer moved = std::move(b);
  EXPECT_FALSE(b);  // NOLINT: a moved-from buffer is empty by contract
  EXPECT_TRUE(moved);
}

// Buffers taken and dropped again and again, from several threads, come from the free list: the
// pool allocates only what was live at once.
TEST(PacketBufferTest, SteadyUseAllocatesNothingNew) {
  auto pool = PacketPool::Make(2048, 64);
  {
    std::vector<PacketBuffer> warm(64);
    pool->GetMany(warm);
  }
  EXPECT_EQ(pool->Allocations(), 64u);
  EXPECT_EQ(pool->FreeBlocks(), 64u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([pool] {
      for (int i = 0; i < 10000; ++i) {
        std::vector<PacketBuffer> batch(8);
        pool->GetMany(batch);
        PacketBuffer one = pool->Get();
        one.Append(1200)[0] = 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(pool->Allocations(), 64u);
  EXPECT_EQ(pool->FreeBlocks(), pool->Allocations());
}

// Past max_free, returned blocks are freed rather than hoarded; a pool outlived by its buffers
// stays alive until the last one returns.
TEST(PacketBufferTest, FreeListIsBoundedAndBuffersKeepThePool) {
  std::vector<PacketBuffer> held(10);
  {
    auto pool = PacketPool::Make(128, 0, 4);
    pool->GetMany(held);
  }
  held.clear();  // the pool dies with the last buffer, holding at most 4 blocks

  auto pool = PacketPool::Make(128, 0, 4);
  {
    std::vector<PacketBuffer> many(10);
    pool->GetMany(many);
  }
  EXPECT_EQ(pool->FreeBlocks(), 4u);
}

TEST(PacketBufferDeathTest, OverrunsAbort) {
  auto pool = PacketPool::Make(64, 8);
  EXPECT_DEATH(pool->Get().Prepend(9), "prepend past the headroom");
  EXPECT_DEATH(pool->Get().Append(57), "append past the end");
  EXPECT_DEATH(pool->Get().SetSize(57), "size past the end");
}

}  // namespace
}  // namespace vantrel::base
