// GPU optimizer updates: one grid-stride kernel per rule, each element of the parameter and its
// state updated in place by the rule's functor (shared with the host loop), so a step is one
// pass over memory with no temporary tensors.
#include "cuda/optim.h"

#include "cuda/launch_shapes.h"

__global__ void sgd_step_kernel(float* __restrict__ param, const float* __restrict__ grad,
                                float* __restrict__ buffer, SgdStep step, int n) {
  for (int64_t i = first_index(); i < n; i += grid_step()) {
    float unused = 0.0f;
    step(param[i], grad[i], buffer ? buffer[i] : unused);
  }
}

__global__ void adam_step_kernel(float* __restrict__ param, const float* __restrict__ grad,
                                 float* __restrict__ exp_avg, float* __restrict__ exp_avg_sq,
                                 AdamStep step, int n) {
  for (int64_t i = first_index(); i < n; i += grid_step()) {
    step(param[i], grad[i], exp_avg[i], exp_avg_sq[i]);
  }
}

void cuda_sgd_step(Tensor& param, const Tensor& grad, Tensor* momentum_buffer,
                   const SgdStep& step) {
  const int n = param.size;
  if (n == 0) return;  // a zero-block grid is not a valid launch
  float* buffer = momentum_buffer ? static_cast<float*>(momentum_buffer->data) : nullptr;
  // Plain shape: one element per thread per grid-stride step, the grid capped at 65535 blocks.
  launch_kernel(sgd_step_kernel, dim3(capped_blocks_for(n)), dim3(kBlockThreads), 0,
                static_cast<float*>(param.data), static_cast<const float*>(grad.data), buffer, step,
                n);
  check_launch();
}

void cuda_adam_step(Tensor& param, const Tensor& grad, Tensor& exp_avg, Tensor& exp_avg_sq,
                    const AdamStep& step) {
  const int n = param.size;
  if (n == 0) return;
  // Plain shape, as for SGD.
  launch_kernel(adam_step_kernel, dim3(capped_blocks_for(n)), dim3(kBlockThreads), 0,
                static_cast<float*>(param.data), static_cast<const float*>(grad.data),
                static_cast<float*>(exp_avg.data), static_cast<float*>(exp_avg_sq.data), step, n);
  check_launch();
}
