// GPU elementwise add, sub, mul and div between two tensors on device "cuda".
#pragma once

#include "tensor/element_ops.h"
#include "tensor/tensor.h"

// float32 (a decides): equal shapes, else broadcasting.
TensorPtr cuda_elementwise_f32(ElementwiseOp op, const TensorPtr& a, const TensorPtr& b);
// Equal shapes; both operands contiguous.
TensorPtr cuda_elementwise_same_shape_f32(ElementwiseOp op, const TensorPtr& a, const TensorPtr& b);
// Any broadcastable shapes of at most 8 result dimensions; operands may be strided views.
TensorPtr cuda_elementwise_broadcast_f32(ElementwiseOp op, const TensorPtr& a, const TensorPtr& b);
// float64, int32, int64: equal shapes and dtypes, both contiguous. Integer division by zero
// throws std::domain_error("div(): integer division by zero").
TensorPtr cuda_elementwise_typed(ElementwiseOp op, const TensorPtr& a, const TensorPtr& b);
