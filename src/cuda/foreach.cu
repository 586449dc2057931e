// GPU norms, scales and clamps of tensor lists: grid-stride kernels per tensor that fold elements
// in double into per-block partials, one block that folds the partials into the norm, a
// grid-stride scale per tensor that reads the coefficient's input, the norm, from device memory,
// and a grid-stride clamp per tensor.
#include "cuda/foreach.h"

#include <algorithm>
#include <cmath>

#include "cuda/block_reduce.h"
#include "cuda/launch_shapes.h"
#include "tensor/dtype.h"
#include "tensor/element_ops.h"
#include "tensor/strided.h"

namespace {

// Blocks per tensor of the norm's first pass: enough to fill a GPU for a long tensor, few enough
// that one block folds all the partials of a model's gradients quickly.
constexpr int kPartialBlocks = 128;

enum class Order : int { two, one, inf, other };

// The fold of the p-norm in double: each element's term, the merge of two partial folds
// (operator(), for block_tree too) and the norm from the whole fold. The maximum keeps NaN, so
// that the inf-norm is NaN when any element is, as the sums of the other orders are.
struct NormFold {
  Order order;
  double p;

  static NormFold of(double p) {
    const Order order = p == 2.0        ? Order::two
                        : p == 1.0      ? Order::one
                        : p == INFINITY ? Order::inf
                                        : Order::other;
    return {order, p};
  }
  SORVEK_HD double term(double v) const {
    switch (order) {
      case Order::two:
        return v * v;
      case Order::other:
        return pow(fabs(v), p);
      default:
        return fabs(v);
    }
  }
  SORVEK_HD double operator()(double a, double b) const {
    if (order != Order::inf) return a + b;
    return b > a || b != b ? b : a;
  }
  SORVEK_HD double root(double acc) const {
    switch (order) {
      case Order::two:
        return sqrt(acc);
      case Order::other:
        return pow(acc, 1.0 / p);
      default:
        return acc;
    }
  }
};

int partial_blocks(int n) {
  return capped_blocks_for(n, kPartialBlocks);
}

// The lowest-addressed element: a permuted view's data pointer need not be its first in memory.
template <typename T>
T* first_in_memory(const Tensor& t) {
  return static_cast<T*>(t.data) + reachable_span(t.shape, t.strides).lowest;
}

// Every lane starts at 0, the identity of the sums and, as terms are never below it, of the
// maximum.
template <typename T>
__global__ void norm_partials_kernel(const T* __restrict__ x, int n, NormFold fold,
                                     double* __restrict__ partial) {
  double acc = 0.0;
  for (int64_t i = first_index(); i < n; i += grid_step()) {
    acc = fold(acc, fold.term(static_cast<double>(x[i])));
  }
  const double block = block_tree(acc, fold);
  if (threadIdx.x == 0) partial[blockIdx.x] = block;
}

template <typename T>
__global__ void norm_total_kernel(const double* __restrict__ partial, int count, NormFold fold,
                                  T* __restrict__ total) {
  double acc = 0.0;
  for (int i = threadIdx.x; i < count; i += kBlockThreads) acc = fold(acc, partial[i]);
  const double all = block_tree(acc, fold);
  if (threadIdx.x == 0) *total = static_cast<T>(fold.root(all));
}

template <typename T>
__global__ void clip_kernel(T* __restrict__ x, int n, const T* __restrict__ total,
                            ClipCoefficient coefficient) {
  const T c = coefficient(*total);
  if (c == T(1)) return;  // below max_norm: the values stay as they are
  for (int64_t i = first_index(); i < n; i += grid_step()) x[i] *= c;
}

template <typename T>
__global__ void clamp_kernel(T* __restrict__ x, int n, T lo, T hi) {
  for (int64_t i = first_index(); i < n; i += grid_step()) {
    x[i] = MinimumOp{}(MaximumOp{}(x[i], lo), hi);
  }
}

}  // namespace

TensorPtr cuda_total_norm(const std::vector<TensorPtr>& tensors, double p) {
  const NormFold fold = NormFold::of(p);
  int count = 0;
  for (const TensorPtr& t : tensors) {
    if (t->size > 0) count += partial_blocks(t->size);
  }
  // Allocated before the first launch; the pool keeps it for the next call of the same size.
  DeviceArray<double> partial = device_array<double>(std::max(count, 1));
  TensorPtr total = new_tensor({1}, "cuda", tensors.front()->dtype);
  visit_dtype(FloatTypes{}, total->dtype, {"norm"}, [&](auto zero) {
    using T = decltype(zero);
    int offset = 0;
    for (const TensorPtr& t : tensors) {
      if (t->size == 0) continue;
      const int blocks = partial_blocks(t->size);
      launch_kernel(norm_partials_kernel<T>, dim3(blocks), dim3(kBlockThreads),
                    kTreeSharedBytes<double>, first_in_memory<const T>(*t), t->size, fold,
                    partial.get() + offset);
      check_launch();
      offset += blocks;
    }
    launch_kernel(norm_total_kernel<T>, dim3(1), dim3(kBlockThreads), kTreeSharedBytes<double>,
                  static_cast<const double*>(partial.get()), count, fold,
                  static_cast<T*>(total->data));
    check_launch();
  });
  return total;
}

void cuda_clip_by_total_norm(const std::vector<TensorPtr>& tensors, const Tensor& total,
                             double max_norm) {
  visit_dtype(FloatTypes{}, total.dtype, {"clip"}, [&](auto zero) {
    using T = decltype(zero);
    for (const TensorPtr& t : tensors) {
      if (t->size == 0) continue;
      launch_kernel(clip_kernel<T>, dim3(capped_blocks_for(t->size)), dim3(kBlockThreads), 0,
                    first_in_memory<T>(*t), t->size, static_cast<const T*>(total.data),
                    ClipCoefficient{max_norm});
      check_launch();
    }
  });
}

void cuda_clamp(const std::vector<TensorPtr>& tensors, double lo, double hi) {
  for (const TensorPtr& t : tensors) {
    if (t->size == 0) continue;
    visit_dtype(FloatTypes{}, t->dtype, {"clamp"}, [&](auto zero) {
      using T = decltype(zero);
      launch_kernel(clamp_kernel<T>, dim3(capped_blocks_for(t->size)), dim3(kBlockThreads), 0,
                    first_in_memory<T>(*t), t->size, static_cast<T>(lo), static_cast<T>(hi));
      check_launch();
    });
  }
}
