// GPU fused losses. The Huber sum fuses the per-element term into the first pass of the block sum,
// and one thread divides the remaining float into the result; its two gradients are one thread per
// element. Cross-entropy gives each row a group of threads (a warp for up to 32 classes, doubling
// up to a 256-thread block), which walks the row three times (maximum, normaliser, then loss or
// gradient), folding each walk in the group's shared-memory tree; one thread then adds the row
// losses in row order into the mean. The gradients read the incoming gradient on the device:
// nothing here waits for the device.
//
// Kernels: huber_forward_reduce_kernel (first block-sum pass), the later passes are the reductions'
// sum_all_reduce_kernel (plain_sum_reduce_kernel); scalar_divide_kernel; huber_backward_kernel;
// cross_entropy_forward_kernel; ordered_mean_kernel; cross_entropy_backward_kernel.
#include "cuda/losses.h"

#include <cuda_runtime.h>

#include <stdexcept>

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

// out[0] = in[0] / divisor, as the host would divide the value it read back.
__global__ void scalar_divide_kernel(const float* __restrict__ in, float* __restrict__ out,
                                     float divisor) {
  out[0] = in[0] / divisor;
}

// The target's gradient is the exact negation of pred's: clipped * -scale == -(clipped * scale).
__global__ void huber_backward_kernel(const float* __restrict__ pred,
                                      const float* __restrict__ target,
                                      float* __restrict__ out_pred, float* __restrict__ out_target,
                                      const float* __restrict__ g, float count, float delta,
                                      int n) {
  const HuberGrad grad{delta, g[0] / count};
  for (int64_t i = first_index(); i < n; i += grid_step()) {
    const float value = grad(pred[i], target[i]);
    out_pred[i] = value;
    out_target[i] = -value;
  }
}

// Threads per row: the smallest power of two from 32 (a warp) up to the block's 256 that covers a
// row, so that few classes do not leave most of a block idle. With at most one column per thread,
// a group's tree folds the same values in the same pairs as a whole block's tree (the other slots
// hold the identity), so the results do not depend on the group size.
int row_lanes(int classes) {
  int lanes = 32;
  while (lanes < classes && lanes < kBlockThreads) lanes *= 2;
  return lanes;
}

// One group of `lanes` consecutive threads per row: this thread's row (-1 past the last row) and
// its lane.
struct RowGroup {
  int64_t row;
  int lane, lanes;
  __device__ RowGroup(int rows, int group_lanes) : lanes(group_lanes) {
    lane = static_cast<int>(threadIdx.x) % lanes;
    row = int64_t{blockIdx.x} * (kBlockThreads / lanes) + threadIdx.x / lanes;
    if (row >= rows) row = -1;
  }
};

// block_tree within each group of a block's threads; every thread of the block must reach it,
// and every thread gets its group's result.
template <typename T, typename Combine>
__device__ T group_tree(T v, Combine combine, int lanes) {
  T* slots = dynamic_shared_memory<T>();
  const int t = threadIdx.x, lane = t % lanes;
  slots[t] = v;
  __syncthreads();
  for (int s = lanes / 2; s > 0; s >>= 1) {
    if (lane < s) slots[t] = combine(slots[t + s], slots[t]);
    __syncthreads();
  }
  const T total = slots[t - lane];
  __syncthreads();
  return total;
}

// A row's maximum (NaN logits ignored) and the sum of expf(x_j - maximum), each folded across the
// group; a lane visits columns lane, lane + lanes, ... of its `classes` (0 past the last row, which
// still takes part in the trees) and every lane gets both.
__device__ CrossEntropyRow row_softmax_stats(const float* x, int classes, const RowGroup& g) {
  float row_max = -INFINITY;
  for (int j = g.lane; j < classes; j += g.lanes) row_max = fmaxf(row_max, x[j]);
  row_max = group_tree(
      row_max, [](float a, float b) { return fmaxf(a, b); }, g.lanes);
  float sum = 0.0f;
  for (int j = g.lane; j < classes; j += g.lanes) sum += expf(x[j] - row_max);
  return {row_max, group_tree(sum, AddOp{}, g.lanes)};
}

__global__ void cross_entropy_forward_kernel(const float* __restrict__ logits,
                                             const float* __restrict__ target,
                                             float* __restrict__ row_loss, int rows, int C,
                                             int lanes) {
  const RowGroup g(rows, lanes);
  const int columns = g.row < 0 ? 0 : C;
  const int64_t start = g.row < 0 ? 0 : g.row * C;
  const float* x = logits + start;
  const float* t = target + start;
  const CrossEntropyRow stats = row_softmax_stats(x, columns, g);
  const float log_sum = logf(stats.sum);
  float loss = 0.0f;
  for (int j = g.lane; j < columns; j += lanes) {
    loss = loss - stats.log_likelihood(x[j], t[j], log_sum);
  }
  loss = group_tree(loss, AddOp{}, lanes);
  if (g.row >= 0 && g.lane == 0) row_loss[g.row] = loss;
}

// One thread adds the row losses in row order, so the mean is the same on every run and the same
// as a host loop over them.
__global__ void ordered_mean_kernel(const float* __restrict__ rows, float* __restrict__ out,
                                    int count) {
  float sum = 0.0f;
  for (int i = 0; i < count; ++i) sum += rows[i];
  out[0] = sum / static_cast<float>(count);
}

__global__ void cross_entropy_backward_kernel(const float* __restrict__ logits,
                                              const float* __restrict__ target,
                                              float* __restrict__ grad, const float* __restrict__ g,
                                              float count, int rows, int C, int lanes) {
  const float scale = g[0] / count;
  const RowGroup group(rows, lanes);
  const int columns = group.row < 0 ? 0 : C;
  const int64_t row = group.row < 0 ? 0 : group.row * C;
  const float* x = logits + row;
  const CrossEntropyRow stats = row_softmax_stats(x, columns, group);
  for (int j = group.lane; j < columns; j += lanes) {
    grad[row + j] = stats.grad(x[j], target[row + j], scale);
  }
}

// Blocks for `rows` rows of groups of `lanes` threads.
int row_group_blocks(int rows, int lanes) {
  const int per_block = kBlockThreads / lanes;
  return (rows + per_block - 1) / per_block;
}

// The one element of a loss's incoming gradient, on the device.
const float* gradient_value(const TensorPtr& g) {
  require_float32(g->dtype, "loss backward");
  require_cuda(*g, "loss backward");
  if (g->size != 1) {
    throw std::invalid_argument("loss backward: expected a one-element gradient, got shape " +
                                shape_text(g->shape));
  }
  return data_f32(*g);  // a one-element view's data is its element
}

}  // namespace

TensorPtr cuda_huber_loss_mean(const TensorPtr& pred, const TensorPtr& target, float delta) {
  require_contiguous(*pred, *target, "HuberLoss");
  require_cuda_operands(*pred, *target, "huber_loss");
  const int n = pred->size;
  if (n == 0) throw std::runtime_error("HuberLoss: cannot reduce an empty tensor");
  const float* p = data_f32(*pred);
  const float* t = data_f32(*target);
  TensorPtr out = new_tensor({1}, "cuda");  // before the passes, which launch as they go
  const DeviceArray<float> total = multi_pass_sum(n, [&](float* partials, int blocks) {
    launch_kernel(huber_forward_reduce_kernel, dim3(blocks), dim3(kBlockThreads),
                  kTreeSharedBytes<float>, p, t, partials, delta, n);
  });
  launch_kernel(scalar_divide_kernel, dim3(1), dim3(1), 0, total.get(), data_f32(*out),
                static_cast<float>(n));
  check_launch();
  return out;
}

std::pair<TensorPtr, TensorPtr> cuda_huber_loss_backward(const TensorPtr& pred,
                                                         const TensorPtr& target, float delta,
                                                         const TensorPtr& g, float count) {
  require_cuda_operands(*pred, *target, "huber_loss");
  const float* scale = gradient_value(g);
  TensorPtr out_pred = new_tensor(pred->shape, "cuda");
  TensorPtr out_target = new_tensor(pred->shape, "cuda");
  const int n = pred->size;
  if (n == 0) return {out_pred, out_target};
  // Strided operands would be read as flat arrays: read their contiguous copies instead.
  const TensorPtr p = contiguous(pred), t = contiguous(target);
  // Plain launch: one element per grid-stride step.
  launch_kernel(huber_backward_kernel, dim3(capped_blocks_for(n)), dim3(kBlockThreads), 0,
                data_f32(*p), data_f32(*t), data_f32(*out_pred), data_f32(*out_target), scale,
                count, delta, n);
  check_launch();
  return {out_pred, out_target};
}

TensorPtr cuda_cross_entropy_mean(const TensorPtr& logits, const TensorPtr& target) {
  require_contiguous(*logits, *target, "cross_entropy");
  require_cuda_operands(*logits, *target, "cross_entropy");
  const int rows = logits->shape[0];
  TensorPtr out = new_tensor({1}, "cuda");
  if (rows == 0) {  // the mean of no rows, 0 / 0, as the host's
    launch_kernel(ordered_mean_kernel, dim3(1), dim3(1), 0, data_f32(*out), data_f32(*out), 0);
    check_launch();
    return out;
  }
  TensorPtr row_losses = new_tensor({rows}, "cuda");
  // A group of threads per row, the trees in 256 floats of shared memory whatever the class count.
  const int classes = logits->shape[1], lanes = row_lanes(classes);
  launch_kernel(cross_entropy_forward_kernel, dim3(row_group_blocks(rows, lanes)),
                dim3(kBlockThreads), kTreeSharedBytes<float>, data_f32(*logits), data_f32(*target),
                data_f32(*row_losses), rows, classes, lanes);
  check_launch();
  launch_kernel(ordered_mean_kernel, dim3(1), dim3(1), 0, data_f32(*row_losses), data_f32(*out),
                rows);
  check_launch();
  return out;
}

TensorPtr cuda_cross_entropy_backward(const TensorPtr& logits, const TensorPtr& target,
                                      const TensorPtr& g, float count) {
  require_cuda_operands(*logits, *target, "cross_entropy");
  const float* scale = gradient_value(g);
  TensorPtr out = new_tensor(logits->shape, "cuda");
  if (logits->size == 0) return out;
  const TensorPtr l = contiguous(logits), t = contiguous(target);
  // As the forward: a group of threads per row.
  const int rows = l->shape[0], classes = l->shape[1], lanes = row_lanes(classes);
  launch_kernel(cross_entropy_backward_kernel, dim3(row_group_blocks(rows, lanes)),
                dim3(kBlockThreads), kTreeSharedBytes<float>, data_f32(*l), data_f32(*t),
                data_f32(*out), scale, count, rows, classes, lanes);
  check_launch();
  return out;
}
