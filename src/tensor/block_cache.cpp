// The process-wide caches of free blocks: float32 device blocks keyed by element count, and
// recently released host blocks keyed by byte count.
#include "tensor/block_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "device/memory.h"

void* GpuBlockCache::acquire(int32_t count) {
  auto found = blocks.find(count);
  if (found != blocks.end() && !found->second.empty()) {
    void* block = found->second.back();
    found->second.pop_back();
    ++hits;
    return block;
  }
  ++misses;
  return device_allocate(static_cast<size_t>(count) * sizeof(float));
}

void GpuBlockCache::release(int32_t count, void* block) {
  blocks[count].push_back(block);
}

void GpuBlockCache::empty() {
  for (auto& entry : blocks) {
    for (void* block : entry.second) device_free(block);
  }
  blocks.clear();
}

GpuBlockCache& gpu_block_cache() {
  // Never destroyed: the driver reclaims device memory at exit, and tensors still alive during
  // interpreter shutdown may release blocks after static destructors would have run.
  static GpuBlockCache* cache = new GpuBlockCache();
  return *cache;
}

namespace {

// Large buffers are placed on 2 MiB boundaries and offered transparent huge pages, as NumPy does
// for its arrays: first-touch page faults otherwise dominate filling a fresh buffer.
constexpr size_t kHostAlignment = 64;  // a cache line; also keeps vector loads aligned
constexpr size_t kHugePage = size_t{2} << 20;

void* host_allocate(size_t bytes) {
  const size_t alignment = bytes >= 2 * kHugePage ? kHugePage : kHostAlignment;
  size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  void* p = std::aligned_alloc(alignment, rounded);
  if (p == nullptr) throw std::bad_alloc();
  if (alignment == kHugePage) madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

// Under AddressSanitizer every block goes back to the heap at once, so that a use after release
// is still reported.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kKeepHostBlocks = false;
#else
constexpr bool kKeepHostBlocks = true;
#endif

}  // namespace

void* HostBlockCache::acquire(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = count; i-- > 0;) {
      if (entries[i].bytes != bytes) continue;
      void* block = entries[i].block;
      std::copy(entries + i + 1, entries + count, entries + i);
      --count;
      cached_bytes -= bytes;
      return block;
    }
  }
  return host_allocate(bytes);
}

void HostBlockCache::release(size_t bytes, void* block) {
  if (!kKeepHostBlocks || bytes > kMaxBytes) {
    std::free(block);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  size_t dropped = 0;
  while (count - dropped == kSlots || cached_bytes + bytes > kMaxBytes) {
    std::free(entries[dropped].block);
    cached_bytes -= entries[dropped].bytes;
    ++dropped;
  }
  std::copy(entries + dropped, entries + count, entries);
  count -= dropped;
  entries[count++] = {bytes, block};
  cached_bytes += bytes;
}

void HostBlockCache::empty() {
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 0; i < count; ++i) std::free(entries[i].block);
  count = 0;
  cached_bytes = 0;
}

HostBlockCache& host_block_cache() {
  // Never destroyed, like the GPU cache: tensors alive during interpreter shutdown may still
  // release blocks after static destructors would have run.
  static HostBlockCache* cache = new HostBlockCache();
  return *cache;
}
