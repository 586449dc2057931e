// Kernel execution: a grid's blocks are spread over host threads (OpenMP); within a block every
// GPU thread is a cooperative fiber, so __syncthreads() can suspend it until the whole block has
// arrived. Between two barriers the fibers take turns in the order the settings choose.
#include <sys/mman.h>

#include <boost/context/fiber.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

thread_local uint3 threadIdx;
thread_local uint3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;

namespace {

namespace ctx = boost::context;

// Hardware limits checked at launch, as a device of compute capability 7.5 and later has them.
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockDimZ = 64;
constexpr unsigned kMaxGridDimX = 2147483647u;
constexpr unsigned kMaxGridDimYZ = 65535;
constexpr size_t kMaxSharedBytes = 48 * 1024;  // per block without an opt-in attribute

// Kernels compiled for the host have small frames; a guard page below each stack turns an
// overflow into a fault instead of silent corruption.
constexpr size_t kStackBytes = 128 * 1024;
constexpr size_t kGuardBytes = 4096;

struct FiberStack {
  void* region = nullptr;  // guard page, then the stack
  ctx::stack_context context;
};

// Stacks belong to the worker's pool, so a finishing fiber releases nothing.
struct PooledStack {
  ctx::stack_context allocate() { std::abort(); }
  void deallocate(ctx::stack_context&) noexcept {}
};

FiberStack map_stack() {
  void* region = mmap(nullptr, kStackBytes + kGuardBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) gpuemu::fail("cannot map a fiber stack");
  mprotect(region, kGuardBytes, PROT_NONE);
  FiberStack stack;
  stack.region = region;
  stack.context.size = kStackBytes;
  stack.context.sp = static_cast<char*>(region) + kGuardBytes + kStackBytes;
  return stack;
}

// AddressSanitizer tracks which stack is running: every switch between the host thread's stack
// and a fiber's is announced before it happens and confirmed after, or it would take fiber frames
// for wild accesses. No-ops in other builds.
#if defined(__SANITIZE_ADDRESS__)
void leaving_stack(void** fake_stack, const void* bottom, size_t size) {
  __sanitizer_start_switch_fiber(fake_stack, bottom, size);
}
void arrived_on_stack(void* fake_stack, const void** previous_bottom, size_t* previous_size) {
  __sanitizer_finish_switch_fiber(fake_stack, previous_bottom, previous_size);
}
#else
void leaving_stack(void**, const void*, size_t) {}
void arrived_on_stack(void*, const void**, size_t*) {}
#endif

// What one host thread needs to run blocks: fiber stacks, the fibers of the current block, the
// scheduler side of each suspended fiber, the order of the current pass, and the block's dynamic
// shared memory, a heap block of exactly the launch's size so that a sanitizer sees its end.
struct Worker {
  std::vector<FiberStack> stacks;
  std::vector<ctx::fiber> threads;
  std::vector<ctx::fiber> schedulers;
  std::vector<unsigned> order;
  unsigned current = 0;
  void* shared = nullptr;
  size_t shared_size = 0;
  // The host thread's stack and the sanitizer's saved state of each suspended side.
  const void* host_stack = nullptr;
  size_t host_stack_size = 0;
  void* host_fake_stack = nullptr;
  std::vector<void*> fiber_fake_stacks;

  ~Worker() {
    for (FiberStack& stack : stacks) munmap(stack.region, kStackBytes + kGuardBytes);
    std::free(shared);
  }

  void reserve(unsigned thread_count, size_t shared_bytes) {
    while (stacks.size() < thread_count) stacks.push_back(map_stack());
    threads.resize(thread_count);
    schedulers.resize(thread_count);
    fiber_fake_stacks.resize(thread_count);
    if (shared == nullptr || shared_bytes != shared_size) {
      std::free(shared);
      shared = nullptr;
      if (posix_memalign(&shared, 16, shared_bytes) != 0) {
        gpuemu::fail("cannot allocate %zu bytes of shared memory", shared_bytes);
      }
      shared_size = shared_bytes;
    }
  }
};

thread_local Worker worker;

uint3 unflatten(uint64_t index, dim3 extent) {
  return {static_cast<unsigned>(index % extent.x),
          static_cast<unsigned>(index / extent.x % extent.y),
          static_cast<unsigned>(index / extent.x / extent.y)};
}

uint64_t mix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The order of one pass over the block's fibers. A shuffle depends only on the seed, the block
// and the pass, so a run repeats exactly whichever host thread takes the block.
void order_pass(std::vector<unsigned>& order, unsigned thread_count, uint64_t block,
                uint64_t pass) {
  const gpuemu::Settings& s = gpuemu::settings();
  order.resize(thread_count);
  for (unsigned t = 0; t < thread_count; ++t) {
    order[t] = s.thread_order == gpuemu::ThreadOrder::reverse ? thread_count - 1 - t : t;
  }
  if (s.thread_order != gpuemu::ThreadOrder::shuffle) return;
  uint64_t state = mix(mix(mix(s.shuffle_seed) ^ block) ^ pass);
  for (unsigned i = thread_count - 1; i > 0; --i) {  // Fisher-Yates
    state = mix(state);
    std::swap(order[i], order[state % (i + 1)]);
  }
}

// Passes over the block's fibers: each runs until it finishes or reaches __syncthreads(), so
// after every pass all live threads stand at the same barrier.
void run_block(Worker& w, unsigned thread_count, uint64_t block, void (*body)(void*),
               void* closure) {
  for (unsigned t = 0; t < thread_count; ++t) {
    FiberStack& stack = w.stacks[t];
    w.threads[t] = ctx::fiber(
        std::allocator_arg, ctx::preallocated(stack.context.sp, stack.context.size, stack.context),
        PooledStack{}, [&w, t, body, closure](ctx::fiber&& scheduler) {
          arrived_on_stack(nullptr, &w.host_stack, &w.host_stack_size);
          w.schedulers[t] = std::move(scheduler);
          body(closure);
          leaving_stack(nullptr, w.host_stack, w.host_stack_size);  // this stack is done
          return std::move(w.schedulers[t]);
        });
  }
  unsigned running = thread_count;
  for (uint64_t pass = 0; running > 0; ++pass) {
    order_pass(w.order, thread_count, block, pass);
    for (unsigned t : w.order) {
      if (!w.threads[t]) continue;
      threadIdx = unflatten(t, blockDim);
      w.current = t;
      const FiberStack& stack = w.stacks[t];
      leaving_stack(&w.host_fake_stack, static_cast<char*>(stack.region) + kGuardBytes,
                    kStackBytes);
      w.threads[t] = std::move(w.threads[t]).resume();
      arrived_on_stack(w.host_fake_stack, nullptr, nullptr);
      if (!w.threads[t]) --running;
    }
  }
}

}  // namespace

void __syncthreads() {
  Worker& w = worker;
  const unsigned t = w.current;
  leaving_stack(&w.fiber_fake_stacks[t], w.host_stack, w.host_stack_size);
  w.schedulers[t] = std::move(w.schedulers[t]).resume();
  arrived_on_stack(w.fiber_fake_stacks[t], &w.host_stack, &w.host_stack_size);
}

namespace gpuemu {

bool configure_launch(dim3 grid, dim3 block, size_t shared_bytes) {
  record_launch(grid, block, shared_bytes);
  count(Counted::launch);
  if (int injected = take_launch_failure()) {
    set_last_error(static_cast<cudaError_t>(injected));
    return false;
  }
  uint64_t threads = uint64_t{block.x} * block.y * block.z;
  bool valid = threads >= 1 && threads <= kMaxThreadsPerBlock && block.z <= kMaxBlockDimZ &&
               grid.x >= 1 && grid.y >= 1 && grid.z >= 1 && grid.x <= kMaxGridDimX &&
               grid.y <= kMaxGridDimYZ && grid.z <= kMaxGridDimYZ &&
               shared_bytes <= kMaxSharedBytes;
  if (!valid) set_last_error(cudaErrorInvalidConfiguration);
  return valid;
}

void run_grid(dim3 grid, dim3 block, size_t shared_bytes, void (*body)(void*), void* closure) {
  const int64_t block_count = int64_t{grid.x} * grid.y * grid.z;
  const unsigned thread_count = block.x * block.y * block.z;
  // Blocks are independent, so any host thread may take any of them; dynamic scheduling evens
  // out blocks whose threads exit early.
#pragma omp parallel for schedule(dynamic, 1) if (block_count > 1)
  for (int64_t b = 0; b < block_count; ++b) {
    Worker& w = worker;
    w.reserve(thread_count, shared_bytes);
    gridDim = grid;
    blockDim = block;
    blockIdx = unflatten(static_cast<uint64_t>(b), grid);
    gpuemu::poison(w.shared, shared_bytes);
    run_block(w, thread_count, static_cast<uint64_t>(b), body, closure);
  }
}

void* dynamic_shared_memory() {
  return worker.shared;
}

}  // namespace gpuemu
