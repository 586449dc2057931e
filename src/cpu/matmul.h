// Host matrix products with broadcast batch dimensions: BLAS for floats, a parallel loop for
// integers.
#pragma once

#include "tensor/tensor.h"

TensorPtr matmul_cpu_f32(const TensorPtr& a, const TensorPtr& b);
// float32 x (rows, in) @ w.T for w (out, in), plus bias (out,) when given (else null): the result,
// of `shape` (rows * out elements), starts from the bias and one GEMM adds the products.
TensorPtr linear_cpu_f32(const TensorPtr& x, const TensorPtr& w, const TensorPtr& bias,
                         const Shape& shape);
TensorPtr matmul_cpu_f64(const TensorPtr& a, const TensorPtr& b);
TensorPtr matmul_cpu_int(const TensorPtr& a, const TensorPtr& b);
// float32 (m, n): the sum over the batch of the products a_i @ b_i, the gradient of a matrix that
// a batched product broadcast, without a batch of products to reduce.
TensorPtr matmul_batch_sum_cpu_f32(const TensorPtr& a, const TensorPtr& b);
