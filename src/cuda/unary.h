// GPU unary functions and activations, and the backward kernels of the differentiable ones.
#pragma once

#include "tensor/element_ops.h"
#include "tensor/tensor.h"

// float32 forward entries: a new float32 "cuda" tensor of x's shape; x must be contiguous.
TensorPtr cuda_relu(const TensorPtr& x);
TensorPtr cuda_leaky_relu(const TensorPtr& x, float slope);
TensorPtr cuda_sigmoid(const TensorPtr& x);
TensorPtr cuda_tanh(const TensorPtr& x);
TensorPtr cuda_exp(const TensorPtr& x);
TensorPtr cuda_log(const TensorPtr& x);
TensorPtr cuda_sqrt(const TensorPtr& x);
TensorPtr cuda_abs(const TensorPtr& x);
TensorPtr cuda_sign(const TensorPtr& x);
// float64 square root; x must be contiguous.
TensorPtr cuda_sqrt_f64(const TensorPtr& x);

// Typed forward entries (float64, int32, int64): x's type and shape.
TensorPtr cuda_relu_typed(const TensorPtr& x);
TensorPtr cuda_leaky_relu_typed(const TensorPtr& x, double slope);
TensorPtr cuda_abs_typed(const TensorPtr& x);
TensorPtr cuda_sign_typed(const TensorPtr& x);

// Backward entries from the incoming gradient g and the forward input x: float32 of x's shape.
TensorPtr cuda_relu_backward(const TensorPtr& g, const TensorPtr& x);
TensorPtr cuda_leaky_relu_backward(const TensorPtr& g, const TensorPtr& x, float slope);
TensorPtr cuda_log_backward(const TensorPtr& g, const TensorPtr& x);
TensorPtr cuda_abs_backward(const TensorPtr& g, const TensorPtr& x);
// The gradient of s / x.
TensorPtr cuda_reflected_div_backward(const TensorPtr& g, const TensorPtr& x, float s);
// Backward entries from the saved forward output: `count` floats of device memory at y, which
// the caller keeps alive and unchanged until the work is done; the result has `shape`.
TensorPtr cuda_sigmoid_backward(const TensorPtr& g, const float* y, int32_t count,
                                const Shape& shape);
TensorPtr cuda_tanh_backward(const TensorPtr& g, const float* y, int32_t count, const Shape& shape);
TensorPtr cuda_exp_backward(const TensorPtr& g, const float* y, int32_t count, const Shape& shape);
TensorPtr cuda_sqrt_backward(const TensorPtr& g, const float* y, int32_t count, const Shape& shape);

// sin, cos, reciprocal, rsqrt, gelu, silu, softplus: contiguous float32 or float64 x, a result of
// its type; an integer x (sin, cos, reciprocal, rsqrt only) a float32 result.
TensorPtr cuda_math(MathFn fn, const MathArgs& args, const TensorPtr& x);
// Their float32 gradients from the forward input x and the incoming gradient g.
TensorPtr cuda_math_backward(MathFn fn, const MathArgs& args, const TensorPtr& g,
                             const TensorPtr& x);
