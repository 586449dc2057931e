// Block-level reductions shared by the reduction and loss kernels: a shared-memory tree that
// folds one value per thread across a 256-thread block, the block sum in which every thread first
// adds two elements (so a block covers 512), and the multi-pass sum that repeats it until one
// float is left. Also the scratch arrays these launchers allocate. Included by .cu files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "cuda/launch_shapes.h"
#include "device/block_pool.h"
#include "device/memory.h"
#include "tensor/element_ops.h"

// Device scratch of `count` elements from the block pool, returned to it when the holder goes, on
// every path; the allocation throws "Sorvek out of memory!" instead of handing out an invalid
// buffer.
struct DeviceFree {
  size_t bytes;
  void operator()(void* ptr) const { pooled_device_release(ptr, bytes); }
};
template <typename T>
using DeviceArray = std::unique_ptr<T, DeviceFree>;
template <typename T>
DeviceArray<T> device_array(int64_t count) {
  const size_t bytes = sizeof(T) * static_cast<size_t>(count);
  return DeviceArray<T>(static_cast<T*>(pooled_device_allocate(bytes)), DeviceFree{bytes});
}

// Each thread adds two elements, i and i + 256, before the tree: a block covers 512 elements.
constexpr int kBlockSpan = 2 * kBlockThreads;
// The tree's dynamic shared memory: one slot of type T per thread (1024 bytes for float, 2048
// for the 8-byte accumulators of the typed sums).
template <typename T>
constexpr size_t kTreeSharedBytes = kBlockThreads * sizeof(T);

// Blocks of the block sum over n elements.
inline int span_blocks(int64_t n) {
  return static_cast<int>((n + kBlockSpan - 1) / kBlockSpan);
}

// Folds each thread's v across the block: slot t = combine(slot t + s, slot t) for s = 128 ... 1,
// with a barrier after every step. Every thread of the block must reach it; all of them get the
// result, and the closing barrier lets the caller reuse the slots at once.
template <typename T, typename Combine>
__device__ T block_tree(T v, Combine combine) {
  T* slots = dynamic_shared_memory<T>();
  const int t = threadIdx.x;
  slots[t] = v;
  __syncthreads();
  for (int s = kBlockThreads / 2; s > 0; s >>= 1) {
    if (t < s) slots[t] = combine(slots[t + s], slots[t]);
    __syncthreads();
  }
  const T total = slots[0];
  __syncthreads();
  return total;
}

// acc plus value(i) and value(i + 256), those below n; integer accumulators wrap.
template <typename Acc, typename Value>
__device__ Acc add_pair(Acc acc, int64_t i, int n, Value value) {
  if (i < n) acc = AddOp{}(acc, value(i));
  if (i + kBlockThreads < n) acc = AddOp{}(acc, value(i + kBlockThreads));
  return acc;
}

// One pass of the float32 block sum: block b writes to partial[b] the sum of value(i) over its
// 512 elements i = b * 512 + t and b * 512 + t + 256 below n. The summation order depends on n
// alone, so results repeat from run to run.
template <typename Value>
__device__ void block_sum_pass(Value value, float* partial, int n) {
  const int64_t i = int64_t{blockIdx.x} * kBlockSpan + threadIdx.x;
  const float sum = block_tree(add_pair(0.0f, i, n, value), AddOp{});
  if (threadIdx.x == 0) partial[blockIdx.x] = sum;
}

// The sum of n > 0 floats in passes of the block sum. first_pass(partials, blocks) launches the
// caller's kernel that reduces its input to span_blocks(n) partial sums; each further pass folds
// 512 partials into one until one float is left. Every scratch buffer is allocated before the
// first launch and every launch is checked; returns the buffer holding the sum.
DeviceArray<float> multi_pass_sum(
    int n, const std::function<void(float* partials, int blocks)>& first_pass);
