// GPU arithmetic between a tensor on device "cuda" and a scalar on either side.
#pragma once

#include "tensor/element_ops.h"
#include "tensor/scalar.h"
#include "tensor/tensor.h"

// float32 x op s, or s op x with the scalar on the left; x must be contiguous.
TensorPtr cuda_scalar_op_f32(ElementwiseOp op, ScalarSide side, const TensorPtr& x, float s);
// float64, int32, int64 x op s, with s converted exactly once to x's type (scalar_as: integers
// saturate, a float is truncated toward zero for them); x must be contiguous. Integer division by
// a scalar that converts to 0, or of a scalar by a zero element, throws
// std::domain_error("div(): integer division by zero").
TensorPtr cuda_scalar_op_typed(ElementwiseOp op, ScalarSide side, const TensorPtr& x,
                               const Scalar& s);
