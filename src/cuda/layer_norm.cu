// GPU layer normalisation. The forward and the input's gradient give each row one 256-thread
// block (grid-stride over rows, the grid capped at 65535): every thread folds the elements
// t, t + 256, ... of the row into float sums, the block's tree adds the threads' sums, and then
// every thread writes its elements. The weight's and bias's gradients, sums over rows, come from
// a second kernel with one thread per column walking the rows in order: no atomics, so the
// results repeat from run to run.
//
// Kernels: layer_norm_kernel, layer_norm_input_grad_kernel, layer_norm_param_grads_kernel.
#include "cuda/layer_norm.h"

#include "cuda/block_reduce.h"
#include "tensor/checks.h"

namespace {

struct SumOf {
  template <typename S>
  __device__ S operator()(const S& a, const S& b) const {
    return a + b;
  }
};

__global__ void layer_norm_kernel(const float* __restrict__ x, const float* __restrict__ w,
                                  const float* __restrict__ b, float* __restrict__ y,
                                  float* __restrict__ means, float* __restrict__ rstds, int rows,
                                  int n, LayerNormRow op) {
  for (int r = blockIdx.x; r < rows; r += gridDim.x) {
    const float* row = x + int64_t{r} * n;
    float* out = y + int64_t{r} * n;
    const float shift = row[0];
    LayerNormSums<float> s;
    for (int k = threadIdx.x; k < n; k += kBlockThreads) s.add(row[k], shift);
    s = block_tree(s, SumOf{});
    float mean, rstd;
    op.finish(s, n, shift, &mean, &rstd);
    if (threadIdx.x == 0) {
      means[r] = mean;
      rstds[r] = rstd;
    }
    for (int k = threadIdx.x; k < n; k += kBlockThreads) {
      out[k] = LayerNormRow::value(row[k], mean, rstd, w ? w[k] : 1.0f, b ? b[k] : 0.0f);
    }
  }
}

__global__ void layer_norm_input_grad_kernel(const float* __restrict__ dy,
                                             const float* __restrict__ x,
                                             const float* __restrict__ means,
                                             const float* __restrict__ rstds,
                                             const float* __restrict__ w, float* __restrict__ dx,
                                             int rows, int n) {
  for (int r = blockIdx.x; r < rows; r += gridDim.x) {
    const int64_t at = int64_t{r} * n;
    const float mean = means[r], rstd = rstds[r];
    LayerNormGradSums<float> s;
    for (int k = threadIdx.x; k < n; k += kBlockThreads) {
      LayerNormRow::add_grad(s, x[at + k], dy[at + k], w ? w[k] : 1.0f, mean, rstd);
    }
    s = block_tree(s, SumOf{});
    for (int k = threadIdx.x; k < n; k += kBlockThreads) {
      dx[at + k] =
          LayerNormRow::input_grad(x[at + k], dy[at + k], w ? w[k] : 1.0f, mean, rstd, s, n);
    }
  }
}

// Column j's sums over the rows, in row order, of dy * xhat (dw) and of dy (db); either output
// may be null. Neighbouring threads read neighbouring columns of a row.
__global__ void layer_norm_param_grads_kernel(const float* __restrict__ dy,
                                              const float* __restrict__ x,
                                              const float* __restrict__ means,
                                              const float* __restrict__ rstds,
                                              float* __restrict__ dw, float* __restrict__ db,
                                              int rows, int n) {
  for (int j = first_index(); j < n; j += grid_step()) {
    float sw = 0.0f, sb = 0.0f;
    for (int r = 0; r < rows; ++r) {
      const int64_t at = int64_t{r} * n + j;
      sw += dy[at] * LayerNormRow::xhat(x[at], means[r], rstds[r]);
      sb += dy[at];
    }
    if (dw) dw[j] = sw;
    if (db) db[j] = sb;
  }
}

void check_operand(const TensorPtr& t, const char* operation) {
  if (!t) return;
  require_cuda(*t, operation);
  require_contiguous(*t, operation);
}

int row_count(const Tensor& x, int32_t n) {
  return n > 0 ? x.size / n : 0;
}

int row_blocks(int rows) {
  return rows < kMaxGridBlocks ? rows : kMaxGridBlocks;
}

const float* data_or_null(const TensorPtr& t) {
  return t ? data_f32(*t) : nullptr;
}

}  // namespace

LayerNormResult cuda_layer_norm(const TensorPtr& x, const TensorPtr& weight, const TensorPtr& bias,
                                int32_t n, double eps) {
  for (const TensorPtr& t : {x, weight, bias}) check_operand(t, "layer_norm");
  const int rows = row_count(*x, n);
  LayerNormResult r{new_tensor(x->shape, "cuda"), new_tensor({rows}, "cuda"),
                    new_tensor({rows}, "cuda")};
  if (x->size == 0) return r;
  launch_kernel(layer_norm_kernel, dim3(row_blocks(rows)), dim3(kBlockThreads),
                kTreeSharedBytes<LayerNormSums<float>>, data_f32(*x), data_or_null(weight),
                data_or_null(bias), data_f32(*r.y), data_f32(*r.mean), data_f32(*r.rstd), rows, n,
                LayerNormRow{eps});
  check_launch();
  return r;
}

LayerNormGrads cuda_layer_norm_backward(const TensorPtr& dy, const TensorPtr& x,
                                        const TensorPtr& mean, const TensorPtr& rstd,
                                        const TensorPtr& weight, int32_t n,
                                        const LayerNormWanted& wanted) {
  for (const TensorPtr& t : {dy, x, mean, rstd, weight}) {
    check_operand(t, "layer_norm backward");
  }
  require_gradient_size(*dy, x->size);
  const int rows = row_count(*x, n);
  LayerNormGrads grads;
  if (wanted.input) grads.input = new_tensor(x->shape, "cuda");
  if (wanted.weight) grads.weight = new_tensor(wanted.param_shape, "cuda");
  if (wanted.bias) grads.bias = new_tensor(wanted.param_shape, "cuda");
  if (grads.input && x->size > 0) {
    launch_kernel(layer_norm_input_grad_kernel, dim3(row_blocks(rows)), dim3(kBlockThreads),
                  kTreeSharedBytes<LayerNormGradSums<float>>, data_f32(*dy), data_f32(*x),
                  data_f32(*mean), data_f32(*rstd), data_or_null(weight), data_f32(*grads.input),
                  rows, n);
    check_launch();
  }
  // Also over no rows, where the sums are zeros.
  if ((grads.weight || grads.bias) && n > 0) {
    launch_kernel(layer_norm_param_grads_kernel, dim3(capped_blocks_for(n)), dim3(kBlockThreads), 0,
                  data_f32(*dy), data_f32(*x), data_f32(*mean), data_f32(*rstd),
                  grads.weight ? data_f32(*grads.weight) : nullptr,
                  grads.bias ? data_f32(*grads.bias) : nullptr, rows, n);
    check_launch();
  }
  return grads;
}
