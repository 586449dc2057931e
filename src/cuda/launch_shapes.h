// The launch convention of the CUDA backend, shared by every op family: 256-thread blocks, the
// grid formulas of the three recurring launch shapes, the 16-byte vector type of each element
// type and the index helpers of grid-stride loops; the launch check comes with device/launch.h.
//
// The launch shapes:
//   plain         one element per grid-stride step; grid = ceil(n / 256) capped at 65535.
//   split vector  when n >= W and every address is 16-byte aligned: a vector kernel over n / W
//                 vectors (grid capped at 65535) and, for a remainder, one 256-thread block of
//                 the scalar kernel; otherwise the scalar kernel alone as a plain launch.
//   fused vector  one kernel walks the vectors and then the tail; taken only when every address
//                 is 16-byte aligned (a misaligned 16-byte access faults on the device), else the
//                 operation falls back to its scalar kernel as a plain launch.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "device/launch.h"

// Every kernel of the backend runs 256-thread one-dimensional blocks unless its family says
// otherwise: a multiple of the 32-thread warp that leaves room for several blocks per SM.
constexpr int kBlockThreads = 256;
// Grid-stride kernels cap their grid here: one launch covers any 32-bit count, and the cap is
// the grid y/z limit, kept for x so grids stay the same on every architecture.
constexpr int kMaxGridBlocks = 65535;

// Blocks for one element (or vector) per thread over `work` items; callers skip work == 0.
inline int blocks_for(int64_t work) {
  return static_cast<int>((work + kBlockThreads - 1) / kBlockThreads);
}
// The same, capped for grid-stride kernels.
inline int capped_blocks_for(int64_t work, int cap = kMaxGridBlocks) {
  const int64_t blocks = (work + kBlockThreads - 1) / kBlockThreads;
  return static_cast<int>(blocks < cap ? blocks : cap);
}

inline bool aligned16(const void* ptr) {
  return reinterpret_cast<uintptr_t>(ptr) % 16 == 0;
}

// The 16-byte vector of each element type and its width W.
template <typename T>
struct Vector;
template <>
struct Vector<float> {
  using type = float4;
  static constexpr int width = 4;
};
template <>
struct Vector<int32_t> {
  using type = int4;
  static constexpr int width = 4;
};
template <>
struct Vector<double> {
  using type = double2;
  static constexpr int width = 2;
};
template <>
struct Vector<int64_t> {
  using type = longlong2;
  static constexpr int width = 2;
};

// A thread's first index and its step in a grid-stride loop.
__device__ inline int first_index() {
  return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
}
__device__ inline int grid_step() {
  return static_cast<int>(blockDim.x * gridDim.x);
}
