// GPU fused losses. The Huber sum fuses the per-element term into the first pass of the block sum
// and reads the one remaining float back; its gradient is one thread per element. Cross-entropy
// gives each row one 256-thread block, which walks the row three times (maximum, normaliser, then
// loss or gradient), folding each walk in the block's shared-memory tree.
//
// Kernels: huber_forward_reduce_kernel (first block-sum pass), the later passes are the reductions'
// sum_all_reduce_kernel (plain_sum_reduce_kernel); huber_backward_kernel;
// cross_entropy_forward_kernel; cross_entropy_backward_kernel.
#include "cuda/losses.h"

#include <cuda_runtime.h>

#include <stdexcept>
#include <string>

#include "cuda/block_reduce.h"
#include "tensor/checks.h"
#include "tensor/copy.h"

namespace {

// The kernels read target with pred's element count or layout, in device memory.
void require_cuda_operands(const Tensor& a, const Tensor& b, const char* operation) {
  require_same_shape(a, b, operation);
  require_cuda(a, operation);
  require_cuda(b, operation);
}

__global__ void huber_forward_reduce_kernel(const float* __restrict__ pred,
                                            const float* __restrict__ target,
                                            float* __restrict__ partial, float delta, int n) {
  const HuberTerm term{delta};
  block_sum_pass([=](int64_t i) { return term(pred[i], target[i]); }, partial, n);
}

__global__ void huber_backward_kernel(const float* __restrict__ pred,
                                      const float* __restrict__ target, float* __restrict__ out,
                                      float scale, float delta, int n) {
  const HuberGrad grad{delta, scale};
  for (int64_t i = first_index(); i < n; i += grid_step()) out[i] = grad(pred[i], target[i]);
}

// A row's maximum (NaN logits ignored) and the sum of expf(x_j - maximum), each folded across the
// block; thread t visits columns t, t + 256, ... and every thread gets both.
__device__ CrossEntropyRow row_softmax_stats(const float* x, int classes) {
  float row_max = -INFINITY;
  for (int j = threadIdx.x; j < classes; j += kBlockThreads) row_max = fmaxf(row_max, x[j]);
  row_max = block_tree(row_max, [](float a, float b) { return fmaxf(a, b); });
  float sum = 0.0f;
  for (int j = threadIdx.x; j < classes; j += kBlockThreads) sum += expf(x[j] - row_max);
  return {row_max, block_tree(sum, AddOp{})};
}

__global__ void cross_entropy_forward_kernel(const float* __restrict__ logits,
                                             const float* __restrict__ target,
                                             float* __restrict__ row_loss, int C) {
  const int64_t row = int64_t{blockIdx.x} * C;
  const float* x = logits + row;
  const float* t = target + row;
  const CrossEntropyRow stats = row_softmax_stats(x, C);
  const float log_sum = logf(stats.sum);
  float loss = 0.0f;
  for (int j = threadIdx.x; j < C; j += kBlockThreads) {
    loss = loss - stats.log_likelihood(x[j], t[j], log_sum);
  }
  loss = block_tree(loss, AddOp{});
  if (threadIdx.x == 0) row_loss[blockIdx.x] = loss;
}

__global__ void cross_entropy_backward_kernel(const float* __restrict__ logits,
                                              const float* __restrict__ target,
                                              float* __restrict__ grad, float scale, int C) {
  const int64_t row = int64_t{blockIdx.x} * C;
  const float* x = logits + row;
  const CrossEntropyRow stats = row_softmax_stats(x, C);
  for (int j = threadIdx.x; j < C; j += kBlockThreads) {
    grad[row + j] = stats.grad(x[j], target[row + j], scale);
  }
}

}  // namespace

float cuda_huber_loss_sum(const TensorPtr& pred, const TensorPtr& target, float delta) {
  require_contiguous(*pred, *target, "HuberLoss");
  require_cuda_operands(*pred, *target, "huber_loss");
  const int n = pred->size;
  if (n == 0) throw std::runtime_error("HuberLoss: cannot reduce an empty tensor");
  const float* p = data_f32(*pred);
  const float* t = data_f32(*target);
  const DeviceArray<float> total = multi_pass_sum(n, [&](float* partials, int blocks) {
    launch_kernel(huber_forward_reduce_kernel, dim3(blocks), dim3(kBlockThreads),
                  kTreeSharedBytes<float>, p, t, partials, delta, n);
  });
  // This copy waits for the passes; a fault in them surfaces here, and must not return garbage.
  float sum = 0.0f;
  const cudaError_t copied = cudaMemcpy(&sum, total.get(), sizeof sum, cudaMemcpyDeviceToHost);
  if (copied != cudaSuccess) {
    throw std::runtime_error(std::string("HuberLoss: reading the sum from the device failed: ") +
                             cudaGetErrorString(copied));
  }
  return sum;
}

TensorPtr cuda_huber_loss_backward(const TensorPtr& pred, const TensorPtr& target, float delta,
                                   float scale) {
  require_cuda_operands(*pred, *target, "huber_loss");
  TensorPtr out = new_tensor(pred->shape, "cuda");
  const int n = pred->size;
  // Strided operands would be read as flat arrays: read their contiguous copies instead.
  const TensorPtr p = contiguous(pred), t = contiguous(target);
  // Plain launch: one element per grid-stride step.
  launch_kernel(huber_backward_kernel, dim3(capped_blocks_for(n)), dim3(kBlockThreads), 0,
                data_f32(*p), data_f32(*t), data_f32(*out), scale, delta, n);
  check_launch();
  return out;
}

TensorPtr cuda_cross_entropy_rows(const TensorPtr& logits, const TensorPtr& target) {
  require_contiguous(*logits, *target, "cross_entropy");
  require_cuda_operands(*logits, *target, "cross_entropy");
  TensorPtr out = new_tensor({logits->shape[0]}, "cuda");
  // One block per row, its tree in 256 floats of shared memory whatever the class count.
  launch_kernel(cross_entropy_forward_kernel, dim3(logits->shape[0]), dim3(kBlockThreads),
                kTreeSharedBytes<float>, data_f32(*logits), data_f32(*target), data_f32(*out),
                logits->shape[1]);
  check_launch();
  return out;
}

TensorPtr cuda_cross_entropy_backward(const TensorPtr& logits, const TensorPtr& target,
                                      float scale) {
  require_cuda_operands(*logits, *target, "cross_entropy");
  TensorPtr out = new_tensor(logits->shape, "cuda");
  const TensorPtr l = contiguous(logits), t = contiguous(target);
  // As the forward: one block per row.
  launch_kernel(cross_entropy_backward_kernel, dim3(l->shape[0]), dim3(kBlockThreads),
                kTreeSharedBytes<float>, data_f32(*l), data_f32(*t), data_f32(*out), scale,
                l->shape[1]);
  check_launch();
  return out;
}
