// GPU reductions: the float32 sum of all elements as passes of the block sum (512 elements per
// block, until one float is left), the typed sums of all elements as grid-capped block sums
// combined with one atomic add per block, sums over one axis with one thread per output position
// (each output adds its axis in order), maxima over one axis with a block per output when the axis
// is long and the last one or the outputs few, else a thread per output, and the scatter and
// repetition that undo them in the backward pass.
//
// Kernels (templates serve several of the operation's kernels):
//   sum_all_reduce_kernel          one block-sum pass over floats; it is also the later passes of
//                                  the fused Huber sum (plain_sum_reduce_kernel there)
//   sum_all_kernel_typed<T, Acc>   (int32, int64), (double, double), (int64, int64)
//   sum_axis_kernel<T, Acc>        (float, float) for float32; the typed pairs above for the
//                                  typed entries (axis_stride is then inner)
//   max_axis_kernel<T>             float for float32; double, int32, int64 for the typed entries
//   max_axis_blocks_kernel<T>      the same types, a block per output
//   max_axis_backward_kernel       float32 scatter of a max gradient
//   broadcast_axis_kernel          float32 repetition along one axis
#include "cuda/reductions.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "cuda/block_reduce.h"
#include "tensor/access.h"
#include "tensor/checks.h"
#include "tensor/copy.h"
#include "tensor/shape_rules.h"

namespace {

// The typed sums: float64 accumulates in double, the integer types and bool in int64.
template <typename T>
using SumOf = std::conditional_t<std::is_integral_v<T>, int64_t, T>;

// The typed sums cap their grids and loop over the rest: 1024 blocks over all elements, 4096
// over output positions, enough to fill any current GPU.
constexpr int kSumAllTypedBlocks = 1024;
constexpr int kAxisTypedBlocks = 4096;
// The float32 axis kernels launch one thread per output position; the grid x limit caps them
// only in principle (a 32-bit count needs at most 2^23 blocks), and their grid-stride loops
// would cover the rest.
constexpr int kGridLimitX = 2147483647;
// Up to this many outputs, one thread per output leaves most of a GPU idle: the maxima over a
// long axis then give each output a block.
constexpr int kFewOutputs = 1024;

// Index and step of grid-stride loops over 32-bit counts whose grid may reach 2^31 threads.
__device__ inline int64_t thread_index() {
  return int64_t{blockIdx.x} * blockDim.x + threadIdx.x;
}
__device__ inline int64_t thread_count() {
  return int64_t{blockDim.x} * gridDim.x;
}

__global__ void sum_all_reduce_kernel(const float* __restrict__ in, float* __restrict__ out,
                                      int n) {
  block_sum_pass([=](int64_t i) { return in[i]; }, out, n);
}

// Integer sums wrap modulo 2^64 (the unsigned atomic add); float64 sums add in the order the
// blocks finish.
__device__ inline void atomic_accumulate(int64_t* out, int64_t v) {
  atomicAdd(reinterpret_cast<unsigned long long*>(out), static_cast<unsigned long long>(v));
}
__device__ inline void atomic_accumulate(double* out, double v) {
  atomicAdd(out, v);
}

template <typename T, typename Acc>
__global__ void sum_all_kernel_typed(const T* __restrict__ in, Acc* __restrict__ out, int n) {
  const int64_t step = int64_t{kBlockSpan} * gridDim.x;
  Acc acc = 0;
  for (int64_t i = int64_t{blockIdx.x} * kBlockSpan + threadIdx.x; i < n; i += step) {
    acc = add_pair(acc, i, n, [=](int64_t j) { return static_cast<Acc>(in[j]); });
  }
  acc = block_tree(acc, AddOp{});
  if (threadIdx.x == 0) atomic_accumulate(out, acc);
}

// Output position p is element (o, i) = (p / inner, p % inner); its axis is read in increasing k.
template <typename T, typename Acc>
__global__ void sum_axis_kernel(const T* __restrict__ in, Acc* __restrict__ out, int n_out,
                                int axis_size, int outer_stride, int axis_stride, int inner_stride,
                                int inner) {
  for (int64_t p = thread_index(); p < n_out; p += thread_count()) {
    const int64_t base = p / inner * outer_stride + p % inner * inner_stride;
    Acc acc = 0;
    for (int k = 0; k < axis_size; ++k) {
      acc = AddOp{}(acc, static_cast<Acc>(in[base + int64_t{k} * axis_stride]));
    }
    out[p] = acc;
  }
}

// Strictly greater replaces: the first maximum wins, a NaN never replaces the best and a NaN at
// k = 0 stays. axis_size is at least 1.
template <typename T>
__global__ void max_axis_kernel(const T* __restrict__ in, T* __restrict__ values,
                                int* __restrict__ positions, int n_out, int axis_size,
                                int outer_stride, int inner) {
  for (int64_t p = thread_index(); p < n_out; p += thread_count()) {
    const int64_t base = p / inner * outer_stride + p % inner;
    T best = in[base];
    int pos = 0;
    for (int k = 1; k < axis_size; ++k) {
      const T v = in[base + int64_t{k} * inner];
      if (v > best) {
        best = v;
        pos = k;
      }
    }
    values[p] = best;
    if (positions != nullptr) positions[p] = pos;
  }
}

// A candidate maximum and its position along the axis; pos < 0 marks no candidate yet.
template <typename T>
struct MaxAt {
  T value;
  int pos;
};

// The larger value wins, the smaller position among equal ones, so the fold gives the sequential
// scan's first maximum in any order. States never hold a NaN.
template <typename T>
__device__ MaxAt<T> max_at(MaxAt<T> a, MaxAt<T> b) {
  if (a.pos < 0) return b;
  if (b.pos < 0) return a;
  if (b.value > a.value || (!(a.value > b.value) && b.pos < a.pos)) return b;
  return a;
}

// One block per output position (grid-stride over them): the block's threads read the axis in
// strides of 256 (neighbours read neighbours when the axis is the last one) and fold their
// candidates in the block's tree. NaNs are skipped there and the scan's rule is applied at the
// end: a NaN at k = 0 stays, any later NaN never wins.
template <typename T>
__global__ void max_axis_blocks_kernel(const T* __restrict__ in, T* __restrict__ values,
                                       int* __restrict__ positions, int n_out, int axis_size,
                                       int outer_stride, int inner) {
  for (int64_t p = blockIdx.x; p < n_out; p += gridDim.x) {
    const int64_t base = p / inner * outer_stride + p % inner;
    MaxAt<T> best{T(0), -1};
    for (int k = threadIdx.x; k < axis_size; k += kBlockThreads) {
      const T v = in[base + int64_t{k} * inner];
      if (v == v) best = max_at(best, MaxAt<T>{v, k});
    }
    best = block_tree(best, [](MaxAt<T> a, MaxAt<T> b) { return max_at(a, b); });
    if (threadIdx.x == 0) {
      const T first = in[base];
      if (!(first == first)) best = {first, 0};
      values[p] = best.value;
      if (positions != nullptr) positions[p] = best.pos;
    }
  }
}

__global__ void max_axis_backward_kernel(const float* __restrict__ g,
                                         const int* __restrict__ positions,
                                         float* __restrict__ grad_in, int n_out, int axis_size,
                                         int inner) {
  for (int64_t p = thread_index(); p < n_out; p += thread_count()) {
    const int64_t o = p / inner, i = p % inner;
    grad_in[(o * axis_size + positions[p]) * inner + i] = g[p];
  }
}

__global__ void broadcast_axis_kernel(const float* __restrict__ in, float* __restrict__ out,
                                      int n_total, int size, int inner) {
  const int64_t span = int64_t{inner} * size;
  for (int64_t q = thread_index(); q < n_total; q += thread_count()) {
    out[q] = in[q / span * inner + q % inner];
  }
}

template <typename T, typename Acc>
void launch_sum_axis(const T* in, Acc* out, const AxisSplit& split, int cap) {
  const int n_out = split.outer * split.inner;
  if (split.axis == 0) {  // an empty axis sums to zero; its view may point past any allocation
    device_zero(out, sizeof(Acc) * static_cast<size_t>(n_out));
    return;
  }
  // One thread per output position up to the cap.
  launch_kernel(sum_axis_kernel<T, Acc>, dim3(capped_blocks_for(n_out, cap)), dim3(kBlockThreads),
                0, in, out, n_out, split.axis, split.axis * split.inner, split.inner, 1,
                split.inner);
  check_launch();
}

// The values of x's type and, if asked for, the positions of the maxima over dim.
template <typename T>
std::pair<TensorPtr, TensorPtr> max_axis(const TensorPtr& x, int32_t dim, bool keepdim,
                                         bool with_positions, int cap) {
  require_contiguous(*x, "max()");
  require_cuda(*x, "max");
  const AxisSplit split = split_axis(x->shape, dim, keepdim, "max() dim out of range");
  if (split.axis == 0) throw std::invalid_argument("max(): cannot reduce an empty dimension");
  TensorPtr values = new_tensor(split.reduced_shape, "cuda", x->dtype);
  const int n_out = split.outer * split.inner;
  TensorPtr positions =
      with_positions ? new_tensor(split.reduced_shape, "cuda", DType::int32) : nullptr;
  if (n_out == 0) return {values, positions};
  const T* in = static_cast<const T*>(x->data);
  int32_t* at = positions ? static_cast<int32_t*>(positions->data) : nullptr;
  if (split.axis >= kBlockThreads && (split.inner == 1 || n_out <= kFewOutputs)) {
    // A block per output: a long last axis is read in whole cache lines, and a few long outputs
    // still fill the device.
    launch_kernel(max_axis_blocks_kernel<T>, dim3(std::min(n_out, kMaxGridBlocks)),
                  dim3(kBlockThreads), kTreeSharedBytes<MaxAt<T>>, in,
                  static_cast<T*>(values->data), at, n_out, split.axis, split.axis * split.inner,
                  split.inner);
  } else {
    // One thread per output position up to the cap: neighbours read neighbours across inner.
    launch_kernel(max_axis_kernel<T>, dim3(capped_blocks_for(n_out, cap)), dim3(kBlockThreads), 0,
                  in, static_cast<T*>(values->data), at, n_out, split.axis,
                  split.axis * split.inner, split.inner);
  }
  check_launch();
  return {values, positions};
}

}  // namespace

DeviceArray<float> multi_pass_sum(
    int n, const std::function<void(float* partials, int blocks)>& first_pass) {
  // Pass k reduces counts[k] values to span_blocks(counts[k]) partials, in partials[k].
  std::vector<int> counts{n};
  while (span_blocks(counts.back()) > 1) counts.push_back(span_blocks(counts.back()));
  std::vector<DeviceArray<float>> partials;
  for (int count : counts) partials.push_back(device_array<float>(span_blocks(count)));

  first_pass(partials[0].get(), span_blocks(n));
  check_launch();
  for (size_t k = 1; k < counts.size(); ++k) {
    launch_kernel(sum_all_reduce_kernel, dim3(span_blocks(counts[k])), dim3(kBlockThreads),
                  kTreeSharedBytes<float>, partials[k - 1].get(), partials[k].get(), counts[k]);
    check_launch();
  }
  return std::move(partials.back());
}

TensorPtr cuda_sum_all(const TensorPtr& x) {
  require_contiguous(*x, "sum()");
  require_cuda(*x, "sum");
  TensorPtr out = new_tensor({1}, "cuda");
  const float* in = data_f32(*x);
  const int n = x->size;
  if (n == 0) {  // an empty view: nothing to launch
    device_zero(out->data, sizeof(float));
    return out;
  }
  const DeviceArray<float> total = multi_pass_sum(n, [&](float* partials, int blocks) {
    launch_kernel(sum_all_reduce_kernel, dim3(blocks), dim3(kBlockThreads), kTreeSharedBytes<float>,
                  in, partials, n);
  });
  copy_on_device(out->data, total.get(), sizeof(float));
  return out;
}

TensorPtr cuda_sum_all_typed(const TensorPtr& x) {
  return visit_dtype(TypedOrBool{}, x->dtype, {"sum"}, [&](auto zero) {
    using T = decltype(zero);
    using Acc = SumOf<T>;
    require_contiguous(*x, "sum()");
    require_cuda(*x, "sum");
    TensorPtr out = new_tensor({1}, "cuda", dtype_of<Acc>);
    device_zero(out->data, sizeof(Acc));  // the blocks add into it
    const int n = x->size;
    if (n == 0) return out;
    // One block per 512 elements up to the cap; the blocks then stride over the rest.
    const int blocks = std::min(span_blocks(n), kSumAllTypedBlocks);
    launch_kernel(sum_all_kernel_typed<T, Acc>, dim3(blocks), dim3(kBlockThreads),
                  kTreeSharedBytes<Acc>, static_cast<const T*>(x->data),
                  static_cast<Acc*>(out->data), n);
    check_launch();
    return out;
  });
}

TensorPtr cuda_sum_axis(const TensorPtr& x, int32_t dim, bool keepdim) {
  require_contiguous(*x, "sum()");
  require_cuda(*x, "sum");
  const AxisSplit split = split_axis(x->shape, dim, keepdim, "sum() dim out of range");
  TensorPtr out = new_tensor(split.reduced_shape, "cuda");
  launch_sum_axis(data_f32(*x), data_f32(*out), split, kGridLimitX);
  return out;
}

TensorPtr cuda_sum_axis_typed(const TensorPtr& x, int32_t dim, bool keepdim) {
  return visit_dtype(TypedOrBool{}, x->dtype, {"sum"}, [&](auto zero) {
    using T = decltype(zero);
    using Acc = SumOf<T>;
    require_contiguous(*x, "sum()");
    require_cuda(*x, "sum");
    const AxisSplit split = split_axis(x->shape, dim, keepdim, "sum() dim out of range");
    TensorPtr out = new_tensor(split.reduced_shape, "cuda", dtype_of<Acc>);
    launch_sum_axis(static_cast<const T*>(x->data), static_cast<Acc*>(out->data), split,
                    kAxisTypedBlocks);
    return out;
  });
}

std::pair<TensorPtr, TensorPtr> cuda_max_axis(const TensorPtr& x, int32_t dim, bool keepdim,
                                              bool with_positions) {
  require_float32(x->dtype, "this operation");
  return max_axis<float>(x, dim, keepdim, with_positions, kGridLimitX);
}

TensorPtr cuda_max_axis_typed(const TensorPtr& x, int32_t dim, bool keepdim) {
  return visit_dtype(TypedTypes{}, x->dtype, {"max"}, [&](auto zero) {
    return max_axis<decltype(zero)>(x, dim, keepdim, false, kAxisTypedBlocks).first;
  });
}

TensorPtr cuda_max_axis_backward(const TensorPtr& g, const TensorPtr& positions,
                                 const Shape& input_shape, int32_t axis_size, int32_t inner) {
  if (!positions || positions->dtype != DType::int32 || !positions->is_cuda() ||
      !positions->is_contiguous()) {
    throw std::invalid_argument("max backward: positions must be a contiguous int32 GPU tensor");
  }
  const TensorPtr gd = contiguous(g);
  require_cuda(*gd, "max backward");
  const int n = positions->size;
  if (gd->size != n) {
    throw std::invalid_argument("max backward: gradient size does not match the positions");
  }
  TensorPtr out = new_tensor(input_shape, "cuda");
  fill_zero(*out);
  if (n == 0) return out;
  // One thread per position.
  launch_kernel(max_axis_backward_kernel, dim3(capped_blocks_for(n, kGridLimitX)),
                dim3(kBlockThreads), 0, data_f32(*gd), static_cast<const int32_t*>(positions->data),
                data_f32(*out), n, axis_size, inner);
  check_launch();
  return out;
}

TensorPtr cuda_broadcast_axis(const TensorPtr& t, int32_t dim, int32_t size) {
  if (!t->is_contiguous()) throw std::invalid_argument("broadcast requires a contiguous tensor.");
  require_cuda(*t, "broadcast");
  // keepdim: t's own shape, with its outer and inner factors around dim.
  const AxisSplit split = split_axis(t->shape, dim, true, "broadcast dim out of range");
  Shape shape = t->shape;
  shape[split.dim] = size;
  TensorPtr out = new_tensor(shape, "cuda");
  const int n_total = out->size;
  // One thread per result element.
  launch_kernel(broadcast_axis_kernel, dim3(capped_blocks_for(n_total, kGridLimitX)),
                dim3(kBlockThreads), 0, data_f32(*t), data_f32(*out), n_total, size, split.inner);
  check_launch();
  return out;
}
