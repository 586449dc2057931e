// Row-major copies of a strided float32 layout on the GPU, into it and out of it, without a trip
// through the host.
#pragma once

#include <cstdint>

constexpr int MAX_DIMS = 8;

// dst[i] = the i-th element in row-major order of the layout (shape, strides, ndim dimensions)
// whose element 0 is at src, for i < n. Queued on the default stream; throws std::runtime_error
// for more than MAX_DIMS dimensions and when the launch fails.
void strided_gather(const float* src, float* dst, const int32_t* shape, const int32_t* strides,
                    int ndim, int32_t n);
// The reverse: the i-th element in row-major order of the layout whose element 0 is at dst =
// src[i], for i < n. The layout must not reach one element twice (the writes would race).
void strided_scatter(const float* src, float* dst, const int32_t* shape, const int32_t* strides,
                     int ndim, int32_t n);
