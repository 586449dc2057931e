// GPU scaled dot-product attention as a composition: the scores Q K^T and every later product
// are the strided-batched cuBLAS products of cuda/matmul.h (which read the operands through
// their strides and broadcast batch dimensions), between them one kernel that scales, masks and
// softmaxes the score rows in place (and applies the dropout factors), and in the backward one
// kernel for dS = scale P (dP - rowsum(dP P)). Both kernels give each row one 256-thread block
// (grid-stride over the rows, the grid capped at 65535): thread t walks the columns t, t + 256,
// ... and the block's shared-memory tree (cuda/block_reduce.h) folds the row's maximum, sum and
// dot product in an order fixed by the row length, so results repeat from run to run; nothing is
// copied to the host or waited for.
//
// Kernels: attention_softmax_kernel, attention_softmax_grad_kernel, attention_dropout_kernel.
#include "cuda/attention.h"

#include <cmath>

#include "cuda/block_reduce.h"
#include "cuda/launch_shapes.h"
#include "cuda/matmul.h"
#include "tensor/checks.h"
#include "tensor/copy.h"
#include "tensor/views.h"

namespace {

// The maximum, NaN if either is: a row of NaN scores then stays NaN rather than passing for one
// that no key takes part in.
struct MaxOf {
  __device__ float operator()(float a, float b) const {
    return a != a ? a : b != b ? b : fmaxf(a, b);
  }
};

// Row r of the rows x n scores (query r % L of its piece): times scale, plus the float mask or
// -inf where the bool mask is false or the key lies past the query (causal), then softmax in
// place; a row with no key taking part becomes zeros. With factors, `dropped` gets P * factors.
// Every thread of a block takes the same rows, so all of them reach each tree.
__global__ void attention_softmax_kernel(float* __restrict__ p, const bool* __restrict__ keep,
                                         const float* __restrict__ add, bool causal,
                                         const float* __restrict__ factors,
                                         float* __restrict__ dropped, int rows, int L, int n,
                                         float scale) {
  for (int r = blockIdx.x; r < rows; r += gridDim.x) {
    const int64_t at = int64_t{r} * n;
    const int l = r % L;
    float* row = p + at;
    float max = -INFINITY;
    for (int j = threadIdx.x; j < n; j += kBlockThreads) {
      float x = row[j] * scale;
      if (add) x += add[at + j];
      if ((keep && !keep[at + j]) || (causal && j > l)) x = -INFINITY;
      row[j] = x;
      max = MaxOf{}(max, x);
    }
    max = block_tree(max, MaxOf{});
    float sum = 0.0f;
    for (int j = threadIdx.x; j < n; j += kBlockThreads) {
      row[j] = max == -INFINITY ? 0.0f : expf(row[j] - max);
      sum += row[j];
    }
    sum = block_tree(sum, AddOp{});
    for (int j = threadIdx.x; j < n; j += kBlockThreads) {
      if (max != -INFINITY) row[j] /= sum;
      if (factors) dropped[at + j] = row[j] * factors[at + j];
    }
  }
}

// dp (rows x n) := scale p (dp f - rowsum(dp f p)) in place, f the dropout factors or 1. A row
// per block, as the forward; each thread rewrites only the columns it read.
__global__ void attention_softmax_grad_kernel(float* __restrict__ dp, const float* __restrict__ p,
                                              const float* __restrict__ factors, int rows, int n,
                                              float scale) {
  for (int r = blockIdx.x; r < rows; r += gridDim.x) {
    const int64_t at = int64_t{r} * n;
    float dot = 0.0f;
    for (int j = threadIdx.x; j < n; j += kBlockThreads) {
      if (factors) dp[at + j] *= factors[at + j];
      dot += dp[at + j] * p[at + j];
    }
    dot = block_tree(dot, AddOp{});
    for (int j = threadIdx.x; j < n; j += kBlockThreads) {
      dp[at + j] = scale * p[at + j] * (dp[at + j] - dot);
    }
  }
}

__global__ void attention_dropout_kernel(const float* __restrict__ p,
                                         const float* __restrict__ factors, float* __restrict__ out,
                                         int n) {
  for (int i = first_index(); i < n; i += grid_step()) out[i] = p[i] * factors[i];
}

void check_operands(const AttentionOperands& in, const char* operation) {
  for (const TensorPtr& t : {in.q, in.k, in.v, in.mask, in.dropout}) {
    if (t) require_cuda(*t, operation);
  }
  if (in.dropout) require_contiguous(*in.dropout, operation);
}

TensorPtr last_two_swapped(const TensorPtr& t) {
  const int32_t rank = static_cast<int32_t>(t->shape.size());
  return transpose(t, rank - 2, rank - 1);
}

}  // namespace

AttentionResult cuda_attention(const AttentionShape& s, const AttentionOperands& in) {
  check_operands(in, "scaled_dot_product_attention");
  AttentionResult r;
  r.probs = cuda_matmul_f32(in.q, last_two_swapped(in.k));
  const int rows = static_cast<int>(s.batches * s.L);
  // The kernel reads the mask as a dense array of the scores' shape.
  const TensorPtr mask = in.mask ? contiguous(in.mask) : nullptr;
  const bool is_bool = mask && mask->dtype == DType::bool_;
  TensorPtr weights = r.probs;
  if (in.dropout) weights = new_tensor(r.probs->shape, "cuda");
  if (rows > 0 && s.S > 0) {
    // A block per row: the row's trees in 256 floats of shared memory whatever its length.
    launch_kernel(attention_softmax_kernel, dim3(rows < kMaxGridBlocks ? rows : kMaxGridBlocks),
                  dim3(kBlockThreads), kTreeSharedBytes<float>, data_f32(*r.probs),
                  is_bool ? static_cast<const bool*>(mask->data) : nullptr,
                  mask && !is_bool ? data_f32(*mask) : nullptr, in.causal,
                  in.dropout ? data_f32(*in.dropout) : nullptr,
                  in.dropout ? data_f32(*weights) : nullptr, rows, s.L, s.S, in.scale);
    check_launch();
  }
  r.out = cuda_matmul_f32(weights, in.v);
  return r;
}

AttentionGrads cuda_attention_backward(const AttentionShape& s, const AttentionOperands& in,
                                       const TensorPtr& probs, const TensorPtr& dout,
                                       const AttentionWanted& wanted) {
  check_operands(in, "scaled_dot_product_attention backward");
  require_cuda(*dout, "scaled_dot_product_attention backward");
  require_contiguous(*probs, "scaled_dot_product_attention backward");
  require_gradient_size(*dout, int64_t{s.batches} * s.L * s.Ev);
  AttentionGrads grads;
  const float* factors = in.dropout ? data_f32(*in.dropout) : nullptr;
  if (wanted.v) {
    TensorPtr weights = probs;
    if (factors && probs->size > 0) {
      weights = new_tensor(probs->shape, "cuda");
      launch_kernel(attention_dropout_kernel, dim3(capped_blocks_for(probs->size)),
                    dim3(kBlockThreads), 0, data_f32(*probs), factors, data_f32(*weights),
                    probs->size);
      check_launch();
    }
    grads.v = cuda_matmul_f32(last_two_swapped(weights), dout);
  }
  if (!wanted.q && !wanted.k) return grads;
  const TensorPtr ds = cuda_matmul_f32(dout, last_two_swapped(in.v));
  const int rows = static_cast<int>(s.batches * s.L);
  if (rows > 0 && s.S > 0) {
    launch_kernel(attention_softmax_grad_kernel,
                  dim3(rows < kMaxGridBlocks ? rows : kMaxGridBlocks), dim3(kBlockThreads),
                  kTreeSharedBytes<float>, data_f32(*ds), data_f32(*probs), factors, rows, s.S,
                  in.scale);
    check_launch();
  }
  if (wanted.q) grads.q = cuda_matmul_f32(ds, in.k);
  if (wanted.k) grads.k = cuda_matmul_f32(last_two_swapped(ds), in.q);
  return grads;
}
