// cuBLAS stand-in: column-major C <- alpha * op(A) * op(B) + beta * C computed on the host, with
// beta 0 never reading C and TF32 math mode rounding float inputs to 10 mantissa bits.
#include <cublas_v2.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "internal.h"

// Set only by cublasSetMathMode. gemm reads it for float data only.
struct GpuemuCublasContext {
  cublasMath_t math_mode = CUBLAS_DEFAULT_MATH;
};

namespace {

// Round-to-nearest-even to the 10-bit mantissa TF32 tensor cores read.
float to_tf32(float x) {
  // Rounds to nearest even at bit 13. Adding 0xfff plus the lowest kept bit, then clearing the low
  // 13 bits, breaks an exact half either way. With low bits 0x1000 and bit 13 clear, 0x1fff is
  // added and cleared away, so the value rounds down. With bit 13 set, 0x1000 is added and
  // carries, so it rounds up. A carry out of the mantissa correctly yields the next power of two.
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Without this test, a NaN whose payload lies only in the low 13 bits would be cleared into an
  // infinity.
  if ((bits & 0x7f800000u) != 0x7f800000u) {  // leave infinities and NaN alone
    bits += 0xfffu + ((bits >> 13) & 1u);
    bits &= 0xffffe000u;
  }
  std::memcpy(&x, &bits, sizeof bits);
  return x;
}

// Elements a column-major operand of `rows` x `cols` with leading dimension `ld` spans.
size_t extent(int rows, int cols, int ld) {
  // Example: rows 3, cols 4, ld 5 spans 3 * 5 + 3 = 18 elements, since the last column needs only
  // its rows and not a full ld.
  return rows == 0 || cols == 0 ? 0 : size_t(cols - 1) * size_t(ld) + size_t(rows);
}

template <typename T>
cublasStatus_t gemm(const char* name, cublasHandle_t handle, cublasOperation_t transa,
                    cublasOperation_t transb, int m, int n, int k, const T* alpha, const T* A,
                    int lda, const T* B, int ldb, const T* beta, T* C, int ldc) {
  if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
  const bool ta = transa == CUBLAS_OP_T, tb = transb == CUBLAS_OP_T;
  // These are the rows of A and B as stored. A transposed A is stored k x m, so its leading
  // dimension must cover k.
  const int a_rows = ta ? k : m, b_rows = tb ? n : k;
  // As in BLAS, each leading dimension must be at least max(rows, 1), so it stays 1 even when the
  // operand has no rows.
  if (m < 0 || n < 0 || k < 0 || lda < (a_rows > 1 ? a_rows : 1) ||
      ldb < (b_rows > 1 ? b_rows : 1) || ldc < (m > 1 ? m : 1)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // An empty C returns before any pointer is checked and before alpha or beta is read.
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  // When k is 0, A and B are never read and so are not checked. C still becomes alpha * 0 + beta *
  // C.
  if (k > 0) {
    gpuemu::require_device_range(A, extent(a_rows, ta ? m : k, lda) * sizeof(T), name);
    gpuemu::require_device_range(B, extent(b_rows, tb ? k : n, ldb) * sizeof(T), name);
  }
  // A range violation aborts the process through the bug detector; it is not reported as a status.
  gpuemu::require_device_range(C, extent(m, n, ldc) * sizeof(T), name);
  const bool tf32 = std::is_same_v<T, float> && handle->math_mode == CUBLAS_TF32_TENSOR_OP_MATH;
  auto input = [tf32](T v) {
    if constexpr (std::is_same_v<T, float>) return tf32 ? to_tf32(v) : v;
    return v;
  };
  const T a_scale = *alpha, c_scale = *beta;
#pragma omp parallel for schedule(static)
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      T sum = 0;
      for (int p = 0; p < k; ++p) {
        // op(A)(i, p) is A(p, i) when transposed, stored at i * lda + p. size_t keeps the product
        // from overflowing int.
        T a = ta ? A[size_t(i) * lda + p] : A[size_t(p) * lda + i];
        T b = tb ? B[size_t(p) * ldb + j] : B[size_t(j) * ldb + p];
        sum += input(a) * input(b);
      }
      T& c = C[size_t(j) * ldc + i];
      // When beta is 0, C is never read, so memory that is still poisoned (NaN bytes) cannot turn
      // the result into NaN through 0 * NaN.
      c = c_scale == T(0) ? a_scale * sum : a_scale * sum + c_scale * c;
    }
  }
  return CUBLAS_STATUS_SUCCESS;
}

// Batch i reads A + i * strideA and B + i * strideB and writes C + i * strideC; an injected
// fault fails the whole call, an invalid argument stops it at the batch it shows in.
template <typename T>
cublasStatus_t strided_batched(const char* name, cublasHandle_t handle, cublasOperation_t transa,
                               cublasOperation_t transb, int m, int n, int k, const T* alpha,
                               const T* A, int lda, long long strideA, const T* B, int ldb,
                               long long strideB, const T* beta, T* C, int ldc, long long strideC,
                               int batchCount) {
  // The injected fault is taken and counted once for the whole call, even when batchCount is 0.
  // gemm does not take one itself, so a batched call counts as a single library call.
  if (int status = gpuemu::take_call_failure(name)) return static_cast<cublasStatus_t>(status);
  if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
  // A batchCount of 0 succeeds and does nothing.
  if (batchCount < 0) return CUBLAS_STATUS_INVALID_VALUE;
  for (int i = 0; i < batchCount; ++i) {
    // Every batch passes the same sizes, so an invalid size is returned at batch 0 before anything
    // is written. The pointer offsets are computed in long long.
    const cublasStatus_t status =
        gemm(name, handle, transa, transb, m, n, k, alpha, A + i * strideA, lda, B + i * strideB,
             ldb, beta, C + i * strideC, ldc);
    if (status != CUBLAS_STATUS_SUCCESS) return status;
  }
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  // On an injected failure *handle is left unchanged and nothing is allocated.
  if (int status = gpuemu::take_call_failure("cublasCreate_v2")) {
    return static_cast<cublasStatus_t>(status);
  }
  *handle = new GpuemuCublasContext();
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  // Takes no injected fault and is not counted. Deleting a null handle does nothing.
  delete handle;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
  if (int status = gpuemu::take_call_failure("cublasSetMathMode")) {
    return static_cast<cublasStatus_t>(status);
  }
  if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
  // The mode is stored without validation; gemm only compares it with CUBLAS_TF32_TENSOR_OP_MATH.
  handle->math_mode = mode;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k, const float* alpha,
                              const float* A, int lda, const float* B, int ldb, const float* beta,
                              float* C, int ldc) {
  // The fault is consumed here, under this function's name, before gemm validates anything.
  if (int status = gpuemu::take_call_failure("cublasSgemm_v2")) {
    return static_cast<cublasStatus_t>(status);
  }
  return gemm("cublasSgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C,
              ldc);
}

cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k, const double* alpha,
                              const double* A, int lda, const double* B, int ldb,
                              const double* beta, double* C, int ldc) {
  if (int status = gpuemu::take_call_failure("cublasDgemm_v2")) {
    return static_cast<cublasStatus_t>(status);
  }
  return gemm("cublasDgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C,
              ldc);
}

cublasStatus_t cublasSgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                         cublasOperation_t transb, int m, int n, int k,
                                         const float* alpha, const float* A, int lda,
                                         long long strideA, const float* B, int ldb,
                                         long long strideB, const float* beta, float* C, int ldc,
                                         long long strideC, int batchCount) {
  // The public name is passed through for fault lookup and for the bug detectors' messages.
  return strided_batched("cublasSgemmStridedBatched", handle, transa, transb, m, n, k, alpha, A,
                         lda, strideA, B, ldb, strideB, beta, C, ldc, strideC, batchCount);
}

cublasStatus_t cublasDgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                         cublasOperation_t transb, int m, int n, int k,
                                         const double* alpha, const double* A, int lda,
                                         long long strideA, const double* B, int ldb,
                                         long long strideB, const double* beta, double* C, int ldc,
                                         long long strideC, int batchCount) {
  return strided_batched("cublasDgemmStridedBatched", handle, transa, transb, m, n, k, alpha, A,
                         lda, strideA, B, ldb, strideB, beta, C, ldc, strideC, batchCount);
}
