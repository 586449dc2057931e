// GPU matrix products with broadcast batch dimensions: cuBLAS for floats, a tiled kernel for
// integers, reading the operands through their strides. Shape rules and messages are the host
// product's.
#pragma once

#include "tensor/tensor.h"

TensorPtr cuda_matmul_f32(const TensorPtr& a, const TensorPtr& b);
// The host's linear_cpu_f32 on the GPU: the bias broadcast into the result, then one SGEMM with
// beta 1.
TensorPtr cuda_linear_f32(const TensorPtr& x, const TensorPtr& w, const TensorPtr& bias,
                          const Shape& shape);
TensorPtr cuda_matmul_f64(const TensorPtr& a, const TensorPtr& b);
// int32 or int64; results wrap modulo 2^32 or 2^64 as on the host.
TensorPtr cuda_matmul_int(const TensorPtr& a, const TensorPtr& b);
