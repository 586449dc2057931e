// Strided gather and scatter: one GPU thread per element computes the strided side's offset from
// its row-major position, the shape and the strides.
#include "device/strided_gather.h"

#include <stdexcept>
#include <string>

#include "device/launch.h"

struct ShapeInfo {
  int shape[MAX_DIMS];
  int strides[MAX_DIMS];
  int ndim;
};

namespace {

// The element offset of row-major position i in the layout.
__device__ inline int strided_offset(const ShapeInfo& info, int i) {
  int rest = i;
  int offset = 0;
  for (int d = info.ndim - 1; d >= 0; --d) {
    offset += (rest % info.shape[d]) * info.strides[d];
    rest /= info.shape[d];
  }
  return offset;
}

__global__ void strided_gather_kernel(const float* __restrict__ src, float* __restrict__ dst,
                                      ShapeInfo info, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  dst[i] = __ldg(&src[static_cast<long long>(strided_offset(info, i))]);
}

__global__ void strided_scatter_kernel(const float* __restrict__ src, float* __restrict__ dst,
                                       ShapeInfo info, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  dst[static_cast<long long>(strided_offset(info, i))] = __ldg(&src[i]);
}

ShapeInfo shape_info(const int32_t* shape, const int32_t* strides, int ndim, const char* name) {
  if (ndim > MAX_DIMS) {
    throw std::runtime_error(std::string(name) + ": tensor rank exceeds MAX_DIMS (8)");
  }
  ShapeInfo info{};
  info.ndim = ndim;
  for (int d = 0; d < info.ndim; ++d) {
    info.shape[d] = shape[d];
    info.strides[d] = strides[d];
  }
  return info;
}

// One thread per element in 256-thread blocks; no grid-stride loop, so the grid covers n. In 64
// bits: n + 255 overflows 32 bits for n above 2^31 - 256.
void launch_strided(void (*kernel)(const float*, float*, ShapeInfo, int), const float* src,
                    float* dst, const ShapeInfo& info, int32_t n) {
  if (n == 0) return;  // a zero-block grid is not a valid launch
  const int64_t blocks = (int64_t{n} + 255) / 256;
  launch_kernel(kernel, dim3(static_cast<unsigned>(blocks)), dim3(256), 0, src, dst, info, n);
  check_launch();  // a launch that did not run would leave dst unwritten
}

}  // namespace

void strided_gather(const float* src, float* dst, const int32_t* shape, const int32_t* strides,
                    int ndim, int32_t n) {
  launch_strided(strided_gather_kernel, src, dst,
                 shape_info(shape, strides, ndim, "strided_gather"), n);
}

void strided_scatter(const float* src, float* dst, const int32_t* shape, const int32_t* strides,
                     int ndim, int32_t n) {
  launch_strided(strided_scatter_kernel, src, dst,
                 shape_info(shape, strides, ndim, "strided_scatter"), n);
}
