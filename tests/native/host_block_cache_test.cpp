// The host cache of released blocks: reuse by byte count, most recent first; its bounds; empty.
#include <gtest/gtest.h>

#include <cstdint>

#include "tensor/block_cache.h"

namespace {

// Gives each test its own HostBlockCache and empties it in TearDown, so blocks a test leaves
// released are let go before the next test; under AddressSanitizer every test is skipped.
class HostBlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "under AddressSanitizer released blocks go straight back to the heap";
#endif
  }
  void TearDown() override {
    cache.empty();
  }
  HostBlockCache cache;
};

TEST_F(HostBlockCacheTest, ReusesTheMostRecentBlockOfTheSameSize) {
  void* first = cache.acquire(256);
  void* second = cache.acquire(256);
  void* other = cache.acquire(512);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
  cache.release(256, first);
  cache.release(256, second);
  cache.release(512, other);
  // Same-size blocks come back last released first (second, then first), while the 512-byte block
  // stays cached.
  EXPECT_EQ(cache.acquire(256), second);
  EXPECT_EQ(cache.acquire(256), first);
  EXPECT_EQ(cache.count, 1u);
  EXPECT_EQ(cache.acquire(512), other);
  EXPECT_EQ(cache.cached_bytes, 0u);
  // Handing both 256-byte blocks back leaves them for TearDown's empty to free.
  cache.release(256, first);
  cache.release(256, second);
}

TEST_F(HostBlockCacheTest, DropsTheOldestBeyondItsBoundsAndEmpties) {
  void* oldest = cache.acquire(64);
  cache.release(64, oldest);
  // Each round reacquires the one block it just released, so only one 128-byte entry is ever
  // added.
  for (size_t i = 0; i < HostBlockCache::kSlots; ++i) cache.release(128, cache.acquire(128));
  EXPECT_EQ(cache.count, 2u);  // the 64-byte block and the one 128-byte block, reused
  for (size_t i = 0; i < HostBlockCache::kSlots; ++i) {
    // Each size is new, so these kSlots entries fill every slot and push out the oldest, the
    // 64-byte block.
    void* fresh = cache.acquire(1024 + 64 * i);
    cache.release(1024 + 64 * i, fresh);
  }
  EXPECT_EQ(cache.count, HostBlockCache::kSlots);
  for (size_t i = 0; i < cache.count; ++i) EXPECT_NE(cache.entries[i].bytes, 64u);  // dropped
  void* huge = cache.acquire(HostBlockCache::kMaxBytes + 64);
  cache.release(HostBlockCache::kMaxBytes + 64, huge);  // larger than the bound: freed
  EXPECT_EQ(cache.count, HostBlockCache::kSlots);
  cache.empty();
  EXPECT_EQ(cache.count, 0u);
  EXPECT_EQ(cache.cached_bytes, 0u);
}

}  // namespace
