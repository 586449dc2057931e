// Host-side stand-in for the part of cuBLAS sorvek uses: a handle, the math mode and column-major
// single and double GEMM, one matrix or a strided batch of them.
#pragma once

#include <cuda_runtime.h>

// Opaque per-handle state; cublasCreate_v2 allocates one and cublasDestroy_v2 deletes it. The
// emulator keeps only the math mode in it.
struct GpuemuCublasContext;
using cublasHandle_t = GpuemuCublasContext*;

// The numeric values match cuBLAS. An injected call failure is cast to this type as given, so a
// test may also return codes that are not listed here.
enum cublasStatus_t {
  CUBLAS_STATUS_SUCCESS = 0,
  CUBLAS_STATUS_NOT_INITIALIZED = 1,
  CUBLAS_STATUS_ALLOC_FAILED = 3,
  CUBLAS_STATUS_INVALID_VALUE = 7,
  CUBLAS_STATUS_EXECUTION_FAILED = 13,
};

// gemm treats every value other than CUBLAS_OP_T as no transpose.
enum cublasOperation_t { CUBLAS_OP_N = 0, CUBLAS_OP_T = 1 };

// The mode only affects the float routines, which round each A and B element to TF32 before
// multiplying. The double routines ignore it.
enum cublasMath_t { CUBLAS_DEFAULT_MATH = 0, CUBLAS_TF32_TENSOR_OP_MATH = 3 };

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle);
cublasStatus_t cublasDestroy_v2(cublasHandle_t handle);
cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode);
// C is m x n, op(A) is m x k and op(B) is k x n, all column-major. alpha and beta are dereferenced
// directly and read once per matrix.
cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k, const float* alpha,
                              const float* A, int lda, const float* B, int ldb, const float* beta,
                              float* C, int ldc);
cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k, const double* alpha,
                              const double* A, int lda, const double* B, int ldb,
                              const double* beta, double* C, int ldc);
// The batch matrices are computed one after another. Each stride counts elements, not bytes,
// between matrix i and matrix i + 1.
cublasStatus_t cublasSgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                         cublasOperation_t transb, int m, int n, int k,
                                         const float* alpha, const float* A, int lda,
                                         long long strideA, const float* B, int ldb,
                                         long long strideB, const float* beta, float* C, int ldc,
                                         long long strideC, int batchCount);
cublasStatus_t cublasDgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                         cublasOperation_t transb, int m, int n, int k,
                                         const double* alpha, const double* A, int lda,
                                         long long strideA, const double* B, int ldb,
                                         long long strideB, const double* beta, double* C, int ldc,
                                         long long strideC, int batchCount);
