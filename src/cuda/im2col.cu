// GPU im2col and col2im for 1-D convolution, one plain grid-stride launch each: im2col with one
// thread step per column entry, col2im with one per signal position. col2im gathers the column
// entries of its own position, so no two threads write the same element, no atomics are needed,
// and the summation order is the host's.
#include "cuda/im2col.h"

#include "cuda/launch_shapes.h"

namespace {

// Window positions are computed in 64 bits, as on the host: t * stride and k * dilation can leave
// the 32-bit range for large strides or dilations. Loop indices run in 64 bits so the last
// grid-stride step cannot overflow; everything they index fits 32 bits.
template <typename T>
__global__ void im2col_1d_kernel(const T* __restrict__ input, T* __restrict__ columns, int B, int C,
                                 int L, int K, int stride, int padding, int dilation,
                                 int out_length) {
  const int n = B * C * K * out_length;
  for (int64_t i = first_index(); i < n; i += grid_step()) {
    const int idx = static_cast<int>(i);
    const int t = idx % out_length, r = idx / out_length;
    const int k = r % K, q = r / K;  // q = b * C + c
    const int64_t p = int64_t{t} * stride - padding + int64_t{k} * dilation;
    columns[idx] = p >= 0 && p < L ? __ldg(input + q * L + p) : T(0);
  }
}

__global__ void col2im_1d_kernel(const float* __restrict__ columns, float* __restrict__ output,
                                 int B, int C, int L, int K, int stride, int padding, int dilation,
                                 int out_length) {
  const int n = B * C * L;
  for (int64_t i = first_index(); i < n; i += grid_step()) {
    const int idx = static_cast<int>(i);
    const int q = idx / L, x = idx % L;  // q = b * C + c
    const float* rows = columns + int64_t{q} * K * out_length;
    float sum = 0.0f;
    for (int k = 0; k < K; ++k) {
      const int64_t v = int64_t{x} + padding - int64_t{k} * dilation;
      if (v >= 0 && v % stride == 0 && v / stride < out_length) {
        sum += __ldg(rows + int64_t{k} * out_length + v / stride);
      }
    }
    output[idx] = sum;
  }
}

// Plain launch: 256-thread blocks, one element per grid-stride step, grid capped at 65535.
template <typename... Params, typename... Args>
void plain_launch(void (*kernel)(Params...), int32_t n, Args... args) {
  if (n == 0) return;
  launch_kernel(kernel, dim3(capped_blocks_for(n)), dim3(kBlockThreads), 0, args...);
  check_launch();
}

}  // namespace

void im2col_1d_cuda(const Tensor& x, Tensor& cols, const Conv1dWindow& w) {
  const int32_t batch = x.shape[0], channels = x.shape[1], length = x.shape[2];
  visit_dtype(AllTypes{}, x.dtype, {"im2col_1d"}, [&](auto zero) {
    using T = decltype(zero);
    plain_launch(im2col_1d_kernel<T>, cols.size, static_cast<const T*>(x.data),
                 static_cast<T*>(cols.data), batch, channels, length, w.kernel_size, w.stride,
                 w.padding, w.dilation, w.out_length);
  });
}

void col2im_1d_cuda(const Tensor& cols, Tensor& out, int32_t batch, int32_t channels,
                    int32_t length, const Conv1dWindow& w) {
  require_positive_stride(w, "col2im_1d");
  float* signal = data_f32(out);
  const float* columns = data_f32(cols);
  plain_launch(col2im_1d_kernel, out.size, columns, signal, batch, channels, length, w.kernel_size,
               w.stride, w.padding, w.dilation, w.out_length);
}
