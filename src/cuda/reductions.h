// GPU reductions: sums over all elements or one axis, maxima over one axis with their positions,
// and the two gradient helpers that undo them. Result shapes and types are the host's.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tensor/shape_rules.h"
#include "tensor/tensor.h"

TensorPtr cuda_sum_all(const TensorPtr& x);        // float32, shape [1], multi-pass tree order
TensorPtr cuda_sum_all_typed(const TensorPtr& x);  // float64 -> float64; int32, int64 -> int64
TensorPtr cuda_sum_axis(const TensorPtr& x, int32_t dim, bool keepdim);
TensorPtr cuda_sum_axis_typed(const TensorPtr& x, int32_t dim, bool keepdim);

// The maxima over dim and, when with_positions, the position of each along the axis as an int32
// device tensor of the same shape (else nullptr): both stay on the device.
std::pair<TensorPtr, TensorPtr> cuda_max_axis(const TensorPtr& x, int32_t dim, bool keepdim,
                                              bool with_positions);
TensorPtr cuda_max_axis_typed(const TensorPtr& x, int32_t dim, bool keepdim);

// Sends each reduced gradient element to the position of its maximum (an int32 device tensor
// from cuda_max_axis); zeros elsewhere.
TensorPtr cuda_max_axis_backward(const TensorPtr& g, const TensorPtr& positions,
                                 const Shape& input_shape, int32_t axis_size, int32_t inner);
// Repeats t (length 1 at dim) `size` times along dim.
TensorPtr cuda_broadcast_axis(const TensorPtr& t, int32_t dim, int32_t size);
