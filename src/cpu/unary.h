// Host unary functions, activations, their backward kernels, and arithmetic with a scalar.
#pragma once

#include "tensor/element_ops.h"
#include "tensor/scalar.h"
#include "tensor/tensor.h"

// float32 forward entries: a new contiguous float32 "cpu" tensor of x's shape.
TensorPtr relu_cpu(const TensorPtr& x);
TensorPtr leaky_relu_cpu(const TensorPtr& x, float slope);
TensorPtr sigmoid_cpu(const TensorPtr& x);
TensorPtr tanh_cpu(const TensorPtr& x);
TensorPtr exp_cpu(const TensorPtr& x);
TensorPtr log_cpu(const TensorPtr& x);
TensorPtr sqrt_cpu(const TensorPtr& x);
TensorPtr abs_cpu(const TensorPtr& x);
TensorPtr sign_cpu(const TensorPtr& x);

// Typed forward entries (float64, int32, int64): x's type, on "cpu".
TensorPtr relu_cpu_typed(const TensorPtr& x);
TensorPtr leaky_relu_cpu_typed(const TensorPtr& x, double slope);
TensorPtr abs_cpu_typed(const TensorPtr& x);
TensorPtr sign_cpu_typed(const TensorPtr& x);

// Backward entries from the forward input x and the incoming gradient g.
TensorPtr relu_backward_cpu(const TensorPtr& g, const TensorPtr& x);
TensorPtr leaky_relu_backward_cpu(const TensorPtr& g, const TensorPtr& x, float slope);
TensorPtr log_backward_cpu(const TensorPtr& g, const TensorPtr& x);
TensorPtr abs_backward_cpu(const TensorPtr& g, const TensorPtr& x);
// Backward entries from the saved forward output: `count` floats at y, result of `shape`.
TensorPtr sigmoid_backward_cpu(const TensorPtr& g, const float* y, int32_t count,
                               const Shape& shape);
TensorPtr tanh_backward_cpu(const TensorPtr& g, const float* y, int32_t count, const Shape& shape);
TensorPtr exp_backward_cpu(const TensorPtr& g, const float* y, int32_t count, const Shape& shape);
TensorPtr sqrt_backward_cpu(const TensorPtr& g, const float* y, int32_t count, const Shape& shape);

// a op s, or s op a with the scalar on the left; the typed entry converts s exactly once to a's
// element type (scalar_as: integers saturate, a float is truncated toward zero for them) and
// keeps a's device string.
TensorPtr scalar_op_cpu_f32(ElementwiseOp op, ScalarSide side, const TensorPtr& a, float s);
TensorPtr scalar_op_cpu_typed(ElementwiseOp op, ScalarSide side, const TensorPtr& a,
                              const Scalar& s);
// The gradient of s / x from the forward input x.
TensorPtr reflected_div_backward_cpu(const TensorPtr& g, const TensorPtr& x, float s);
// The host float64 square root of the sqrt front-end.
TensorPtr sqrt_cpu_f64(const TensorPtr& x);

// sin, cos, reciprocal, rsqrt, gelu, silu, softplus: float32 or float64 x, a result of its type;
// an integer x (sin, cos, reciprocal, rsqrt only) a float32 result.
TensorPtr math_cpu(MathFn fn, const MathArgs& args, const TensorPtr& x);
// Their float32 gradients from the forward input x and the incoming gradient g.
TensorPtr math_backward_cpu(MathFn fn, const MathArgs& args, const TensorPtr& g,
                            const TensorPtr& x);
