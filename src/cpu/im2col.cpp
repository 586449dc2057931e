// Host im2col and col2im for 1-D convolution; both parallel over the batch. col2im gathers per
// output position, so no two threads write the same element and the summation order is fixed.
#include "cpu/im2col.h"

#include <stdexcept>
#include <string>

#include "tensor/parallel.h"

namespace {

// cols holds one row per (b, c, k) at row (b * C + c) * K + k. Entry t of that row reads input
// position t * stride - padding + k * dilation, or 0 where that position falls outside [0,
// length). For example, stride 2, padding 1, k 0 and t 0 give -1, so the entry is 0.
template <typename T>
void im2col_loop(const T* x, T* cols, int32_t batch, int32_t channels, int32_t length,
                 const Conv1dWindow& w) {
  const int32_t k_size = w.kernel_size, l_out = w.out_length;
  // The product is formed in int64 so that four int32 factors cannot overflow. It is
  // parallel_ranges' cost estimate, while the split itself is over the batch.
  const int64_t work = int64_t{batch} * channels * k_size * l_out;
  parallel_ranges(batch, work, [&](int64_t first, int64_t last) {
    for (int64_t b = first; b < last; ++b) {
      for (int32_t c = 0; c < channels; ++c) {
        const T* signal = x + (b * channels + c) * length;
        for (int32_t k = 0; k < k_size; ++k) {
          T* row = cols + ((b * channels + c) * k_size + k) * l_out;
          for (int32_t t = 0; t < l_out; ++t) {
            // Each term is widened before multiplying, so a large stride or dilation cannot
            // overflow int32.
            const int64_t p = int64_t{t} * w.stride - w.padding + int64_t{k} * w.dilation;
            row[t] = p >= 0 && p < length ? signal[p] : T(0);
          }
        }
      }
    }
  });
}

}  // namespace

void im2col_1d_cpu(const Tensor& x, Tensor& cols, const Conv1dWindow& w) {
  const int32_t batch = x.shape[0], channels = x.shape[1], length = x.shape[2];
  visit_dtype(AllTypes{}, x.dtype, {"im2col_1d"}, [&](auto zero) {
    using T = decltype(zero);
    im2col_loop(static_cast<const T*>(x.data), static_cast<T*>(cols.data), batch, channels, length,
                w);
  });
}

// Reads cols and writes out as float32 only, through data_f32, whatever dtype im2col was given.
void col2im_1d_cpu(const Tensor& cols, Tensor& out, int32_t batch, int32_t channels, int32_t length,
                   const Conv1dWindow& w) {
  // The gather below divides by the stride and takes a remainder by it, so a zero stride must be
  // rejected before the loop.
  require_positive_stride(w, "col2im_1d");
  const float* in = data_f32(cols);
  float* signal_out = data_f32(out);
  const int32_t k_size = w.kernel_size, l_out = w.out_length;
  const int64_t work = int64_t{batch} * channels * length * k_size;
  parallel_ranges(batch, work, [&](int64_t first, int64_t last) {
    for (int64_t b = first; b < last; ++b) {
      for (int32_t c = 0; c < channels; ++c) {
        const float* rows = in + (b * channels + c) * k_size * l_out;
        float* signal = signal_out + (b * channels + c) * length;
        for (int32_t x = 0; x < length; ++x) {
          float sum = 0.0f;
          for (int32_t k = 0; k < k_size; ++k) {
            // This inverts im2col's mapping: x = t * stride - padding + k * dilation, so t = (x +
            // padding - k * dilation) / stride when that division is exact and t < Lout. For
            // example, x 3, padding 1, k 1, dilation 2 and stride 2 give v 2 and t 1.
            const int64_t v = int64_t{x} + w.padding - int64_t{k} * w.dilation;
            if (v >= 0 && v % w.stride == 0 && v / w.stride < l_out) {
              sum += rows[int64_t{k} * l_out + v / w.stride];
            }
          }
          // Every position is assigned, including sum 0 when no window covers it, so out need not
          // be zeroed first.
          signal[x] = sum;
        }
      }
    }
  });
}
