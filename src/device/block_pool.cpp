// Released device blocks kept by byte size for reuse: scratch and non-float32 tensor storage.
#include "device/block_pool.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "device/memory.h"

namespace {

struct BlockPool {
  std::mutex mutex;  // tensors may be released without the interpreter lock
  std::unordered_map<size_t, std::vector<void*>> blocks;  // bytes -> LIFO stack
};

BlockPool& pool() {
  // Never destroyed, as the float32 cache: tensors alive during interpreter shutdown may still
  // release blocks after static destructors would have run.
  static BlockPool* instance = new BlockPool();
  return *instance;
}

}  // namespace

void* pooled_device_allocate(size_t bytes) {
  {
    BlockPool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    auto found = p.blocks.find(bytes);
    if (found != p.blocks.end() && !found->second.empty()) {
      void* block = found->second.back();
      found->second.pop_back();
      return block;
    }
  }
  return device_allocate(bytes);
}

void pooled_device_release(void* block, size_t bytes) {
  if (block == nullptr) return;
  BlockPool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.blocks[bytes].push_back(block);
}

void pooled_device_empty() {
  BlockPool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  for (auto& entry : p.blocks) {
    for (void* block : entry.second) device_free(block);
  }
  p.blocks.clear();
}
