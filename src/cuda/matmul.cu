// GPU matrix products C = A B over broadcast batches: float32 and float64 through cuBLAS, one
// strided-batched GEMM per run of evenly spaced batches (one call for the usual layouts), reading
// operands whose matrices have a unit stride in either dimension through the transpose flags and
// leading dimensions, and copying other layouts first; int32 and int64 through our own tiled
// kernel, one launch per result matrix, reading any strides. Broadcast batch dimensions are
// resolved by operand offsets, never by copies. This file also owns the process's cuBLAS handle
// and the TF32 switches. A linear layer's product starts from its bias, broadcast into the result
// by a kernel, and adds the GEMM to it (beta 1).
#include "cuda/matmul.h"

#include <cublas_v2.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "cuda/launch_shapes.h"
#include "cuda/tf32.h"
#include "device/memory.h"
#include "tensor/blas_layout.h"
#include "tensor/checks.h"
#include "tensor/element_ops.h"
#include "tensor/shape_rules.h"
#include "tensor/views.h"

namespace {

// ---- the cuBLAS handle and the TF32 switches --------------------------------------------------

// One handle per process, created on first use; the function-local static makes the creation a
// thread-safe one-time initialisation, and its destructor destroys the handle at exit. A failed
// creation is not reported here: the handle stays null and every GEMM then fails with its status.
struct CublasHandle {
  cublasHandle_t handle = nullptr;
  CublasHandle() {
    if (cublasCreate_v2(&handle) != CUBLAS_STATUS_SUCCESS) handle = nullptr;
  }
  ~CublasHandle() {
    if (handle != nullptr) cublasDestroy_v2(handle);
  }
};

cublasHandle_t cublas_handle() {
  static CublasHandle holder;
  return holder.handle;
}

bool tf32_flag = false;  // matches the handle's default math mode
bool cudnn_tf32_flag = true;

// ---- checks -----------------------------------------------------------------------------------

// The integer kernel's grid holds one block row per 32 result rows in its y dimension (at most
// 65535 blocks), and its column index must stay inside 32 bits for the last partial tile.
constexpr int kTile = 32;
constexpr int64_t kMaxIntegerRows = int64_t{kMaxGridBlocks} * kTile;
constexpr int64_t kMaxIntegerColumns = std::numeric_limits<int32_t>::max() - kTile;

// ---- float products through cuBLAS ------------------------------------------------------------

cublasStatus_t gemm(cublasHandle_t handle, cublasOperation_t ta, cublasOperation_t tb, int m, int n,
                    int k, const float* alpha, const float* a, int lda, long long sa,
                    const float* b, int ldb, long long sb, const float* beta, float* c, int ldc,
                    long long sc, int count) {
  return cublasSgemmStridedBatched(handle, ta, tb, m, n, k, alpha, a, lda, sa, b, ldb, sb, beta, c,
                                   ldc, sc, count);
}
cublasStatus_t gemm(cublasHandle_t handle, cublasOperation_t ta, cublasOperation_t tb, int m, int n,
                    int k, const double* alpha, const double* a, int lda, long long sa,
                    const double* b, int ldb, long long sb, const double* beta, double* c, int ldc,
                    long long sc, int count) {
  return cublasDgemmStridedBatched(handle, ta, tb, m, n, k, alpha, a, lda, sa, b, ldb, sb, beta, c,
                                   ldc, sc, count);
}

// The result batches as runs of `length` consecutive batches whose operand matrices lie a fixed
// step apart, each run one strided-batched call: the innermost batch dimensions that merge in
// both operands (size-1 dimensions always do; broadcast ones have step 0).
struct BatchRun {
  int32_t length = 1;
  int64_t a_step = 0, b_step = 0;
};

BatchRun batch_run(const MatmulGeometry& g) {
  BatchRun run;
  for (ptrdiff_t d = ptrdiff_t(g.batch_shape.size()) - 1; d >= 0; --d) {
    const int32_t size = g.batch_shape[d];
    if (size == 1) continue;
    if (run.length == 1) {
      run = {size, g.a_steps[d], g.b_steps[d]};
    } else if (g.a_steps[d] == run.a_step * run.length && g.b_steps[d] == run.b_step * run.length) {
      run.length *= size;
    } else {
      break;
    }
  }
  // Negative batch strides (a reversed batch dimension) go one call per batch: cuBLAS documents
  // no meaning for a negative stride.
  if (run.a_step < 0 || run.b_step < 0) return {};
  return run;
}

cublasOperation_t cublas_transpose(const BlasLayout& layout) {
  return layout.column_major ? CUBLAS_OP_T : CUBLAS_OP_N;
}

// The bias a result row starts from: element j at data[j * step]; null data for none.
template <typename T>
struct BiasRow {
  const T* data = nullptr;
  int64_t step = 1;
};

// Every row of the result (`count` elements of row length n) set to the bias, for a GEMM with
// beta 1 to add the products to.
template <typename T>
__global__ void bias_rows_kernel(T* __restrict__ z, const T* __restrict__ bias, int64_t step,
                                 int64_t n, int64_t count) {
  for (int64_t i = first_index(); i < count; i += grid_step()) z[i] = bias[(i % n) * step];
}

// out's matrices = a @ b, or the bias plus a @ b (written by a kernel first, then beta 1).
template <typename T>
void product_into(const TensorPtr& out, const MatmulGeometry& checked, const TensorPtr& a_in,
                  const TensorPtr& b_in, const char* failure, BiasRow<T> bias) {
  T* z = static_cast<T*>(out->data);
  if (out->size == 0) return;
  if (bias.data != nullptr) {
    launch_kernel(bias_rows_kernel<T>, dim3(capped_blocks_for(out->size)), dim3(kBlockThreads), 0,
                  z, bias.data, bias.step, int64_t{checked.n}, out->size);
    check_launch();
  }
  if (checked.k == 0) {  // cuBLAS rejects ldb 0; an empty inner sum is zero
    if (bias.data == nullptr) device_zero(z, sizeof(T) * out->size);
    return;
  }
  const TensorPtr a = blas_readable(a_in), b = blas_readable(b_in);
  const MatmulGeometry g = matmul_geometry(*a, *b);
  const BlasLayout la = blas_layout(*a), lb = blas_layout(*b);
  const T* x = static_cast<const T*>(a->data);
  const T* y = static_cast<const T*>(b->data);
  const int64_t mn = int64_t{g.m} * g.n;
  const BatchRun run = batch_run(g);
  const cublasHandle_t handle = cublas_handle();
  const T alpha = 1, beta = bias.data == nullptr ? T(0) : T(1);
  for (int64_t i = 0; i < g.batches; i += run.length) {
    // cuBLAS is column-major: the row-major C = A B is the column-major C^T = B^T A^T, so the
    // operands swap places; a column-major operand is then the one that needs the transpose.
    const cublasStatus_t status =
        gemm(handle, cublas_transpose(lb), cublas_transpose(la), g.n, g.m, g.k, &alpha,
             y + g.b_offset(i), lb.ld, run.b_step, x + g.a_offset(i), la.ld, run.a_step, &beta,
             z + i * mn, g.n, mn, run.length);
    if (status != CUBLAS_STATUS_SUCCESS) throw std::runtime_error(failure + std::to_string(i));
  }
}

template <typename T>
TensorPtr cublas_product(const TensorPtr& a, const TensorPtr& b, const char* failure) {
  const MatmulGeometry checked = checked_matmul_operands(*a, *b, true, std::is_same_v<T, float>);
  TensorPtr out = new_tensor(checked.result_shape(), "cuda", a->dtype);
  product_into<T>(out, checked, a, b, failure, {});
  return out;
}

// ---- integer products -------------------------------------------------------------------------

// Each block computes a 32 x 32 tile of C with 8 x 8 threads, each thread a 4 x 4 micro-tile in
// registers, stepping through K one 32-wide tile of A and of B at a time in shared memory.
constexpr int kMicro = 4;
constexpr int kTileThreads = kTile / kMicro;

// Where element (r, c) of an operand matrix lies: r * row + c * col from its first element.
struct MatrixSteps {
  int64_t row, col;
};

MatrixSteps steps_of(const Tensor& t) {
  const size_t rank = t.shape.size();
  return {t.strides[rank - 2], t.strides[rank - 1]};
}

// Accumulators are 64-bit for both types (a full product of two int32 values), summed with
// wrap-around; an int32 result keeps the low 32 bits, the same value as the host's int32 sum.
template <typename T>
__global__ void matmul_int_microtiled_kernel(const T* __restrict__ a, const T* __restrict__ b,
                                             T* __restrict__ c, int m, int n, int k,
                                             MatrixSteps a_steps, MatrixSteps b_steps) {
  // One spare column per row keeps a warp's column reads of a tile on different banks.
  __shared__ T a_tile[kTile][kTile + 1];
  __shared__ T b_tile[kTile][kTile + 1];
  const int tx = threadIdx.x, ty = threadIdx.y;
  const int row0 = blockIdx.y * kTile + ty * kMicro;
  const int col0 = blockIdx.x * kTile + tx * kMicro;
  int64_t acc[kMicro][kMicro] = {};
  const int tiles = k / kTile + (k % kTile != 0);
  for (int t = 0; t < tiles; ++t) {
    const int base = t * kTile;
    const int depth = k - base;  // inner positions of this tile that exist
    // Positions beyond M, N or K load as zeros, so partial edge tiles add nothing.
    for (int i = 0; i < kMicro; ++i) {
      for (int j = 0; j < kMicro; ++j) {
        const int row = row0 + i, a_col = tx * kMicro + j;
        a_tile[ty * kMicro + i][a_col] =
            row < m && a_col < depth ? __ldg(a + row * a_steps.row + (base + a_col) * a_steps.col)
                                     : T(0);
        const int b_row = ty * kMicro + i, col = col0 + j;
        b_tile[b_row][tx * kMicro + j] =
            b_row < depth && col < n ? __ldg(b + (base + b_row) * b_steps.row + col * b_steps.col)
                                     : T(0);
      }
    }
    __syncthreads();
    for (int kk = 0; kk < kTile; ++kk) {
      int64_t a_values[kMicro], b_values[kMicro];
      for (int i = 0; i < kMicro; ++i) a_values[i] = a_tile[ty * kMicro + i][kk];
      for (int j = 0; j < kMicro; ++j) b_values[j] = b_tile[kk][tx * kMicro + j];
      for (int i = 0; i < kMicro; ++i) {
        for (int j = 0; j < kMicro; ++j) {
          acc[i][j] = AddOp{}(acc[i][j], MulOp{}(a_values[i], b_values[j]));
        }
      }
    }
    __syncthreads();  // the next tile's loads overwrite what this one read
  }
  for (int i = 0; i < kMicro; ++i) {
    for (int j = 0; j < kMicro; ++j) {
      const int row = row0 + i, col = col0 + j;
      if (row < m && col < n) c[row * n + col] = wrapping<T>(Unsigned<T>(acc[i][j]));
    }
  }
}

void require_integer_grid(const MatmulGeometry& g) {
  if (g.m > kMaxIntegerRows || g.n > kMaxIntegerColumns) {
    throw std::invalid_argument("matmul: the GPU integer product handles at most " +
                                std::to_string(kMaxIntegerRows) + " rows and " +
                                std::to_string(kMaxIntegerColumns) + " columns, got (" +
                                std::to_string(g.m) + ", " + std::to_string(g.n) + ")");
  }
}

}  // namespace

bool tf32_enabled() {
  return tf32_flag;
}

void set_tf32_enabled(bool enabled) {
  tf32_flag = enabled;
  cublasSetMathMode(cublas_handle(), enabled ? CUBLAS_TF32_TENSOR_OP_MATH : CUBLAS_DEFAULT_MATH);
}

bool cudnn_tf32_enabled() {
  return cudnn_tf32_flag;
}

void set_cudnn_tf32_enabled(bool enabled) {
  cudnn_tf32_flag = enabled;
}

TensorPtr cuda_matmul_f32(const TensorPtr& a, const TensorPtr& b) {
  return cublas_product<float>(a, b, "cuBLAS SGEMM failed at batch index ");
}

TensorPtr cuda_linear_f32(const TensorPtr& x, const TensorPtr& w, const TensorPtr& bias,
                          const Shape& shape) {
  const TensorPtr wt = transpose2d(w);  // read through the transpose flag, never copied
  const MatmulGeometry checked = checked_matmul_operands(*x, *wt, true, true);
  BiasRow<float> row;
  if (bias) {
    require_cuda(*bias, "linear");
    row = {static_cast<const float*>(bias->data), bias->strides[0]};
  }
  TensorPtr out = new_tensor(shape, "cuda");
  product_into<float>(out, checked, x, wt, "cuBLAS SGEMM failed at batch index ", row);
  return out;
}

TensorPtr cuda_matmul_f64(const TensorPtr& a, const TensorPtr& b) {
  return cublas_product<double>(a, b, "cuBLAS DGEMM failed at batch index ");
}

TensorPtr cuda_matmul_int(const TensorPtr& a, const TensorPtr& b) {
  return visit_dtype(
      IntegerTypes{}, a->dtype, {"matmul", "unsupported integer dtype"}, [&](auto zero) {
        using T = decltype(zero);
        const MatmulGeometry g = checked_matmul_operands(*a, *b, true, false);
        require_integer_grid(g);
        TensorPtr out = new_tensor(g.result_shape(), "cuda", a->dtype);
        const int64_t mn = int64_t{g.m} * g.n;
        if (g.k == 0) {  // an empty inner sum is zero; the empty operands are never read
          device_zero(out->data, sizeof(T) * mn * g.batches);
          return out;
        }
        // One block per 32 x 32 result tile, 8 x 8 threads of 4 x 4 results each.
        const dim3 grid((g.n + kTile - 1) / kTile, (g.m + kTile - 1) / kTile);
        const dim3 block(kTileThreads, kTileThreads);
        for (int32_t i = 0; i < g.batches; ++i) {
          launch_kernel(matmul_int_microtiled_kernel<T>, grid, block, 0,
                        static_cast<const T*>(a->data) + g.a_offset(i),
                        static_cast<const T*>(b->data) + g.b_offset(i),
                        static_cast<T*>(out->data) + i * mn, g.m, g.n, g.k, steps_of(*a),
                        steps_of(*b));
        }
        check_launch();  // once, after the last launch
        return out;
      });
}
