// Reshaping gradients between an operation's result and its operands: summing a broadcast
// gradient back to an operand's shape, and repeating a reduced gradient along an axis.
#pragma once

#include "tensor/tensor.h"

// g summed over the dimensions that broadcasting added or stretched, back to `target`; with
// skip_trailing 2 (matrix products) the last two dimensions are left alone and only batch
// dimensions are summed. Built from the recording "sum_axis" front-end.
TensorPtr reduce_grad_to_shape(const TensorPtr& g, const Shape& target, int32_t skip_trailing);
// t (length 1 at dim) repeated `size` times along dim, on t's device; recording.
TensorPtr broadcast_axis(const TensorPtr& t, int32_t dim, int32_t size);
// A float32 tensor of `like`'s shape and device holding 1.0 (the slopes of piecewise-linear
// functions are read from their backward kernels with it).
TensorPtr ones_like_f32(const Tensor& like);
