// Device memory as 256-byte aligned host memory, with a registry of live allocations that every
// copy, fill and kernel argument is checked against; plus the runtime's error state and queries.
// Each allocation is a heap block of exactly the requested size (not rounded up to the alignment
// as the device does), so that a sanitizer reports an access one past its end, and its bytes
// start out poisoned.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "gpuemu/faults.h"
#include "internal.h"

namespace {

// The alignment passed to posix_memalign for every block; only the start is aligned, and the size
// stays as requested.
constexpr size_t kAlignment = 256;  // what the CUDA allocator guarantees

std::mutex registry_mutex;
// Keyed by start address so that upper_bound and lower_bound find the nearest block at or before
// an address. Heap blocks never overlap, so that nearest block is the only candidate.
std::map<uintptr_t, size_t> live;  // start address -> requested bytes
// The sum of the requested sizes of the live blocks, which cudaMemGetInfo subtracts from
// total_bytes.
size_t live_bytes = 0;
size_t total_bytes = gpuemu::kDefaultTotalMemory;
// Holds a cudaError_t as an int. In this file only cudaMalloc's failures set it, and
// cudaGetLastError swaps it back to cudaSuccess.
std::atomic<int> last_error{cudaSuccess};

// Whether [p, p + bytes) lies inside one live allocation.
bool inside_live_allocation(const void* ptr, size_t bytes) {
  auto address = reinterpret_cast<uintptr_t>(ptr);
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto after = live.upper_bound(address);
  if (after == live.begin()) return false;
  auto block = std::prev(after);
  // A zero-byte allocation is treated as one byte wide, so a one-byte range at its start still
  // passes.
  size_t extent = block->second == 0 ? 1 : block->second;
  // Written as a subtraction so that address + bytes is never formed. Example: a 100-byte block at
  // 0x1000 with ptr 0x1040 leaves 36 bytes, so bytes 36 passes and 37 fails.
  return address - block->first <= extent && bytes <= extent - (address - block->first);
}

bool overlaps_device_memory(const void* ptr, size_t bytes) {
  auto start = reinterpret_cast<uintptr_t>(ptr);
  std::lock_guard<std::mutex> lock(registry_mutex);
  // The last block starting before the range's end is the only one that can reach into the range.
  // With bytes 0 this asks whether start lies inside a block.
  auto after = live.lower_bound(start + bytes);
  if (after == live.begin()) return false;
  auto block = std::prev(after);
  return block->first + block->second > start;
}

void require_host_range(const void* ptr, size_t bytes, const char* what) {
  if (overlaps_device_memory(ptr, bytes)) {
    gpuemu::fail("%s: host range %p + %zu bytes lies in device memory", what, ptr, bytes);
  }
}

}  // namespace

namespace gpuemu {

void require_device_range(const void* ptr, size_t bytes, const char* what) {
  if (!inside_live_allocation(ptr, bytes)) {
    fail(
        "%s: %p + %zu bytes is not inside a live device allocation (freed, host or out of "
        "bounds)",
        what, ptr, bytes);
  }
}

void require_vector_alignment(const void* ptr, const char* what) {
  // Only the address is tested: a 16-byte vector load or store needs an address that is a multiple
  // of 16.
  if (reinterpret_cast<uintptr_t>(ptr) % 16 != 0) {
    fail("%s: misaligned 16-byte vector access at %p (a device fault on a real GPU)", what, ptr);
  }
}

void set_last_error(cudaError_t error) {
  last_error = error;
}

}  // namespace gpuemu

cudaError_t cudaMalloc(void** ptr, size_t bytes) {
  gpuemu::count(gpuemu::Counted::malloc);
  if (gpuemu::take_allocation_failure()) {
    gpuemu::set_last_error(cudaErrorMemoryAllocation);
    return cudaErrorMemoryAllocation;
  }
  void* block = nullptr;
  // A nonzero return, or a null block (which posix_memalign may give for zero bytes), is reported
  // as out of memory.
  if (posix_memalign(&block, kAlignment, bytes) != 0 || block == nullptr) {
    gpuemu::set_last_error(cudaErrorMemoryAllocation);
    return cudaErrorMemoryAllocation;
  }
  // Poisoned before registration, so the bytes are already filled when the block becomes visible
  // through the registry.
  gpuemu::poison(block, bytes);
  std::lock_guard<std::mutex> lock(registry_mutex);
  // total_bytes is not consulted here, so live allocations can exceed the reported total.
  live[reinterpret_cast<uintptr_t>(block)] = bytes;
  live_bytes += bytes;
  *ptr = block;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  // A null pointer returns at once, before the free counter is touched.
  if (ptr == nullptr) return cudaSuccess;
  gpuemu::count(gpuemu::Counted::free);
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto found = live.find(reinterpret_cast<uintptr_t>(ptr));
    if (found == live.end()) gpuemu::fail("cudaFree(%p): not a live device allocation", ptr);
    live_bytes -= found->second;
    // The entry is erased before std::free. Otherwise another thread's cudaMalloc could get the
    // same address back and then have its new entry erased here.
    live.erase(found);
  }
  std::free(ptr);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
  // An empty copy checks neither pointer and is not counted.
  if (bytes == 0) return cudaSuccess;
  switch (kind) {
    case cudaMemcpyHostToDevice:
      gpuemu::count(gpuemu::Counted::h2d);
      gpuemu::require_device_range(dst, bytes, "cudaMemcpy host-to-device destination");
      require_host_range(src, bytes, "cudaMemcpy host-to-device source");
      break;
    case cudaMemcpyDeviceToHost:
      gpuemu::count(gpuemu::Counted::d2h);
      require_host_range(dst, bytes, "cudaMemcpy device-to-host destination");
      gpuemu::require_device_range(src, bytes, "cudaMemcpy device-to-host source");
      break;
    case cudaMemcpyDeviceToDevice:
      gpuemu::count(gpuemu::Counted::d2d);
      gpuemu::require_device_range(dst, bytes, "cudaMemcpy device-to-device destination");
      gpuemu::require_device_range(src, bytes, "cudaMemcpy device-to-device source");
      break;
    default:
      gpuemu::fail("cudaMemcpy: unsupported copy kind %d", static_cast<int>(kind));
  }
  // memmove is used so that overlapping device-to-device ranges inside one block copy correctly.
  std::memmove(dst, src, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, size_t bytes) {
  if (bytes == 0) return cudaSuccess;
  gpuemu::count(gpuemu::Counted::memset);
  gpuemu::require_device_range(ptr, bytes, "cudaMemset");
  std::memset(ptr, value, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  *total = total_bytes;
  *free_bytes = live_bytes < total_bytes ? total_bytes - live_bytes : 0;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaGetLastError() {
  // exchange reads and clears in one step, so a second call after a failure returns cudaSuccess.
  return static_cast<cudaError_t>(last_error.exchange(cudaSuccess));
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorNoDevice:
      return "no CUDA-capable device is detected";
    case cudaErrorLaunchFailure:
      return "unspecified launch failure";
  }
  return "unrecognized error code";
}

cudaError_t cudaDeviceSynchronize() {
  gpuemu::count(gpuemu::Counted::sync);
  return cudaSuccess;
}

extern "C" long gpuemu_live_allocations(void) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  return static_cast<long>(live.size());
}

extern "C" void gpuemu_set_total_memory(unsigned long long bytes) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  // Only what cudaMemGetInfo reports changes.
  total_bytes = bytes;
}
