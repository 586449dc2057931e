// GPU row kernels. The reductions give a row of 256 elements or more one 256-thread block, whose
// threads fold strided parts that the block's tree then combines; shorter rows, the gradients
// and the running sum give each row one thread (grid-stride over rows), which walks the row in
// the host's order. Softmax and its gradient give each row one 256-thread block: the
// maximum and the sums fold across the block, with no step on the host.
//
// Kernels: reduce_rows_kernel<T, Out>, reduce_long_rows_kernel<T, Out>,
// reduce_rows_backward_kernel, scan_rows_kernel<T, Out>,
// softmax_rows_kernel<T>, softmax_rows_backward_kernel.
#include "cuda/row_reductions.h"

#include <type_traits>

#include "cuda/block_reduce.h"
#include "tensor/access.h"
#include "tensor/checks.h"

namespace {

template <typename T, typename Out>
__global__ void reduce_rows_kernel(const T* __restrict__ x, Out* __restrict__ out, int rows,
                                   int64_t n, RowReduction op) {
  for (int r = first_index(); r < rows; r += grid_step()) {
    out[r] = op.template operator()<T, Out>(x + r * n, n);
  }
}

// A block's fold of `row`: thread t folds elements t, t + 256, ... in order, then the block's
// tree combines the threads' states; every thread gets the result.
template <typename T>
__device__ RowState<RowAcc<T>> block_fold(const RowReduction& op, const T* row, int64_t n,
                                          double shift) {
  RowState<RowAcc<T>> s = op.identity<T>();
  for (int64_t k = threadIdx.x; k < n; k += kBlockThreads)
    s = op.combine(s, op.load(row[k], k, shift));
  return block_tree(
      s, [op](RowState<RowAcc<T>> a, RowState<RowAcc<T>> b) { return op.combine(a, b); });
}

// Long rows: one block per row.
template <typename T, typename Out>
__global__ void reduce_long_rows_kernel(const T* __restrict__ x, Out* __restrict__ out, int rows,
                                        int64_t n, RowReduction op) {
  for (int r = blockIdx.x; r < rows; r += gridDim.x) {
    const T* row = x + int64_t{r} * n;
    double shift = 0.0;
    if (op.shifted()) {
      const RowReduction first = op.shift_fold();
      shift = first.finish<double>(block_fold(first, row, n, 0.0), n, 0.0);
    }
    const RowState<RowAcc<T>> s = block_fold(op, row, n, shift);
    if (threadIdx.x == 0) out[r] = op.finish<Out>(s, n, shift);
  }
}

__global__ void reduce_rows_backward_kernel(const float* __restrict__ x,
                                            const float* __restrict__ result,
                                            const float* __restrict__ g, float* __restrict__ out,
                                            int rows, int64_t n, RowReductionGrad op) {
  for (int r = first_index(); r < rows; r += grid_step()) {
    op(x + r * n, n, result[r], g[r], out + r * n);
  }
}

template <typename T, typename Out>
__global__ void scan_rows_kernel(const T* __restrict__ x, Out* __restrict__ out, int rows,
                                 int64_t n, RowScan op) {
  for (int r = first_index(); r < rows; r += grid_step()) op(x + r * n, n, out + r * n);
}

template <typename T>
struct MaxOf {
  __device__ T operator()(T a, T b) const { return a < b ? b : a; }  // a NaN b is skipped
};

template <typename T>
__global__ void softmax_rows_kernel(const T* __restrict__ xs, T* __restrict__ os, int rows, int n,
                                    SoftmaxRow op) {
  for (int r = blockIdx.x; r < rows; r += gridDim.x) {
    const T* x = xs + int64_t{r} * n;
    T* o = os + int64_t{r} * n;
    T max = -INFINITY;
    for (int k = threadIdx.x; k < n; k += kBlockThreads) max = MaxOf<T>{}(max, x[k]);
    max = block_tree(max, MaxOf<T>{});
    T s = 0;
    for (int k = threadIdx.x; k < n; k += kBlockThreads) {
      o[k] = exp_of(x[k] - max);
      s += o[k];
    }
    const T norm = op.row_norm(block_tree(s, AddOp{}));
    for (int k = threadIdx.x; k < n; k += kBlockThreads) o[k] = op.value(x[k], o[k], max, norm);
  }
}

__global__ void softmax_rows_backward_kernel(const float* __restrict__ ys,
                                             const float* __restrict__ gs, float* __restrict__ os,
                                             int rows, int n, SoftmaxRow op) {
  for (int r = blockIdx.x; r < rows; r += gridDim.x) {
    const int64_t at = int64_t{r} * n;
    float dot = 0;
    for (int k = threadIdx.x; k < n; k += kBlockThreads) dot += op.dot_term(ys[at + k], gs[at + k]);
    dot = block_tree(dot, AddOp{});
    for (int k = threadIdx.x; k < n; k += kBlockThreads) {
      os[at + k] = op.grad(ys[at + k], gs[at + k], dot);
    }
  }
}

void check_rows(const TensorPtr& rows, const char* operation) {
  require_contiguous(*rows, operation);
  require_cuda(*rows, operation);
}

// Blocks of one thread per row, and of one block per row.
int thread_blocks(int rows) {
  return capped_blocks_for(rows);
}
int row_blocks(int rows) {
  return rows < kMaxGridBlocks ? rows : kMaxGridBlocks;
}

}  // namespace

TensorPtr cuda_reduce_rows(const TensorPtr& rows, const RowReduction& op) {
  check_rows(rows, "reduction");
  const int count = rows->shape[0];
  TensorPtr out = new_tensor({count}, "cuda", row_reduce_dtype(op.kind, rows->dtype));
  if (count == 0) return out;
  visit_dtype(AllTypes{}, rows->dtype, {"reduction"}, [&](auto zero) {
    using T = decltype(zero);
    visit_dtype(AllTypes{}, out->dtype, {"reduction"}, [&](auto out_zero) {
      using Out = decltype(out_zero);
      const T* x = static_cast<const T*>(rows->data);
      Out* r = static_cast<Out*>(out->data);
      const int64_t n = rows->shape[1];
      if (n >= kBlockThreads) {  // a block per row keeps long rows off a single thread
        launch_kernel(reduce_long_rows_kernel<T, Out>, dim3(row_blocks(count)), dim3(kBlockThreads),
                      kTreeSharedBytes<RowState<RowAcc<T>>>, x, r, count, n, op);
      } else {
        launch_kernel(reduce_rows_kernel<T, Out>, dim3(thread_blocks(count)), dim3(kBlockThreads),
                      0, x, r, count, n, op);
      }
      check_launch();
    });
  });
  return out;
}

TensorPtr cuda_reduce_rows_backward(const TensorPtr& x, const TensorPtr& r, const TensorPtr& g,
                                    const RowReductionGrad& op) {
  check_rows(x, "reduction backward");
  require_cuda(*g, "reduction backward");
  require_gradient_size(*g, x->shape[0]);
  TensorPtr out = new_tensor(x->shape, "cuda");
  const int count = x->shape[0];
  if (out->size == 0) return out;
  launch_kernel(reduce_rows_backward_kernel, dim3(thread_blocks(count)), dim3(kBlockThreads), 0,
                data_f32(*x), data_f32(*r), data_f32(*g), data_f32(*out), count,
                int64_t{x->shape[1]}, op);
  check_launch();
  return out;
}

TensorPtr cuda_scan_rows(const TensorPtr& rows, const RowScan& op) {
  check_rows(rows, "cumsum");
  const DType out_type = is_integer(rows->dtype) ? DType::int64 : rows->dtype;
  TensorPtr out = new_tensor(rows->shape, "cuda", out_type);
  const int count = rows->shape[0];
  if (out->size == 0) return out;
  visit_dtype(AllTypes{}, rows->dtype, {"cumsum"}, [&](auto zero) {
    using T = decltype(zero);
    using Out = std::conditional_t<std::is_integral_v<T>, int64_t, T>;
    launch_kernel(scan_rows_kernel<T, Out>, dim3(thread_blocks(count)), dim3(kBlockThreads), 0,
                  static_cast<const T*>(rows->data), static_cast<Out*>(out->data), count,
                  int64_t{rows->shape[1]}, op);
    check_launch();
  });
  return out;
}

TensorPtr cuda_softmax_rows(const TensorPtr& rows, const SoftmaxRow& op) {
  const char* name = op.log ? "log_softmax" : "softmax";
  check_rows(rows, name);
  TensorPtr out = new_tensor(rows->shape, "cuda", rows->dtype);
  const int count = rows->shape[0];
  visit_dtype(FloatTypes{}, rows->dtype, {name}, [&](auto zero) {
    using T = decltype(zero);
    if (out->size == 0) return;
    launch_kernel(softmax_rows_kernel<T>, dim3(row_blocks(count)), dim3(kBlockThreads),
                  kTreeSharedBytes<T>, static_cast<const T*>(rows->data),
                  static_cast<T*>(out->data), count, rows->shape[1], op);
    check_launch();
  });
  return out;
}

TensorPtr cuda_softmax_rows_backward(const TensorPtr& y, const TensorPtr& g, const SoftmaxRow& op) {
  check_rows(y, "softmax backward");
  require_cuda(*g, "softmax backward");
  require_gradient_size(*g, y->size);
  TensorPtr out = new_tensor(y->shape, "cuda");
  if (out->size == 0) return out;
  const int count = y->shape[0];
  launch_kernel(softmax_rows_backward_kernel, dim3(row_blocks(count)), dim3(kBlockThreads),
                kTreeSharedBytes<float>, data_f32(*y), data_f32(*g), data_f32(*out), count,
                y->shape[1], op);
  check_launch();
  return out;
}
