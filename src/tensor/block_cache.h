// The caches of released blocks. GpuBlockCache: released float32 device blocks kept for reuse by
// tensors of the same element count. HostBlockCache: the most recently released host blocks,
// kept for reuse by results of the same byte count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

struct GpuBlockCache {
  std::unordered_map<int32_t, std::vector<void*>> blocks;  // element count -> LIFO stack
  int64_t hits = 0;
  int64_t misses = 0;

  // A block of count * 4 bytes: the most recently released one of that count, else a new one.
  void* acquire(int32_t count);
  void release(int32_t count, void* block);
  // Frees every cached block; the counters keep their values.
  void empty();
};

// The process-wide instance, created on first use.
GpuBlockCache& gpu_block_cache();

// Small and bounded: a fresh result then costs no trip through malloc (whose aligned path is
// slow for small blocks), and a large one reuses pages already faulted in instead of mapping new
// ones. It has its own lock, so host loops may release tensors without the interpreter lock.
struct HostBlockCache {
  static constexpr size_t kSlots = 64;
  static constexpr size_t kMaxBytes = size_t{256} << 20;  // cached in total, and per block
  struct Entry {
    size_t bytes;
    void* block;
  };

  std::mutex mutex;
  Entry entries[kSlots];  // oldest first
  size_t count = 0;
  size_t cached_bytes = 0;

  // A block of `bytes`: the most recently released one of that size, else a new allocation
  // (64-byte aligned; on 2 MiB boundaries and offered huge pages from 4 MiB up).
  void* acquire(size_t bytes);
  // Keeps the block, dropping the oldest ones beyond the bounds, or frees it when it alone is
  // larger than the bound.
  void release(size_t bytes, void* block);
  // Frees every cached block.
  void empty();
};

HostBlockCache& host_block_cache();
