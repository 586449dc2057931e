// The cuBLAS functions the GPU matrix products call, resolved from libcublas on first use, so
// that importing the module does not load cuBLAS and cuBLASLt on machines that never run one.
#include <cublas_v2.h>

#include "cuda/loader/library.h"

namespace {

// The soname ends in the major version of the cuBLAS headers this is built against (adjacent
// string literals join at compile time), so the library opened at run time has the same major
// version as the declarations used here.
constexpr const char* kCublas = "libcublas.so." SORVEK_STRINGIFY(CUBLAS_VER_MAJOR);

}  // namespace

extern "C" {

// Defining the header's own extern "C" name makes calls in this program land here instead of in
// libcublas; cublas_v2.h maps cublasCreate to this _v2 name. The function-local static is set
// once, on the first call, and decltype of this very function gives the resolved pointer its
// declared signature.
cublasStatus_t CUBLASWINAPI cublasCreate_v2(cublasHandle_t* handle) {
  static const auto fn = library_function<decltype(&cublasCreate_v2)>(kCublas, "cublasCreate_v2");
  return fn(handle);
}

cublasStatus_t CUBLASWINAPI cublasDestroy_v2(cublasHandle_t handle) {
  static const auto fn = library_function<decltype(&cublasDestroy_v2)>(kCublas, "cublasDestroy_v2");
  return fn(handle);
}

cublasStatus_t CUBLASWINAPI cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
  static const auto fn =
      library_function<decltype(&cublasSetMathMode)>(kCublas, "cublasSetMathMode");
  return fn(handle, mode);
}

// Every argument is forwarded unchanged and in the declared order; later calls reuse the stored
// pointer without another lookup.
cublasStatus_t CUBLASWINAPI cublasSgemmStridedBatched(
    cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
    const float* alpha, const float* A, int lda, long long int strideA, const float* B, int ldb,
    long long int strideB, const float* beta, float* C, int ldc, long long int strideC,
    int batchCount) {
  static const auto fn =
      library_function<decltype(&cublasSgemmStridedBatched)>(kCublas, "cublasSgemmStridedBatched");
  return fn(handle, transa, transb, m, n, k, alpha, A, lda, strideA, B, ldb, strideB, beta, C, ldc,
            strideC, batchCount);
}

cublasStatus_t CUBLASWINAPI cublasDgemmStridedBatched(
    cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
    const double* alpha, const double* A, int lda, long long int strideA, const double* B, int ldb,
    long long int strideB, const double* beta, double* C, int ldc, long long int strideC,
    int batchCount) {
  static const auto fn =
      library_function<decltype(&cublasDgemmStridedBatched)>(kCublas, "cublasDgemmStridedBatched");
  return fn(handle, transa, transb, m, n, k, alpha, A, lda, strideA, B, ldb, strideB, beta, C, ldc,
            strideC, batchCount);
}

}  // extern "C"
