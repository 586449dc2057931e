// Host reductions: sums over all elements or one axis, maxima over one axis with their
// positions, and the two gradient helpers that undo them.
#pragma once

#include <utility>
#include <vector>

#include "tensor/shape_rules.h"
#include "tensor/tensor.h"

// float32 sums add in double and round once, over a partition of the elements that depends only
// on the shape (the same result for any number of threads); float64 and integer sums add in
// increasing index order.
TensorPtr sum_all_cpu(const TensorPtr& x);        // float32, shape [1]
TensorPtr sum_all_cpu_typed(const TensorPtr& x);  // float64 -> float64; int32, int64 -> int64
TensorPtr sum_axis_cpu(const TensorPtr& x, int32_t dim, bool keepdim);
TensorPtr sum_axis_cpu_typed(const TensorPtr& x, int32_t dim, bool keepdim);

// Values and the argmax along the axis; the positions are left empty unless asked for.
MaxResult max_axis_cpu(const TensorPtr& x, int32_t dim, bool keepdim, bool with_positions);
TensorPtr max_axis_cpu_typed(const TensorPtr& x, int32_t dim, bool keepdim);

// Sends each reduced gradient element to the position of its maximum; zeros elsewhere.
TensorPtr max_axis_backward_cpu(const TensorPtr& g, const std::vector<int32_t>& positions,
                                const Shape& input_shape, int32_t axis_size, int32_t inner);
// Repeats g (length 1 at dim) `size` times along dim.
TensorPtr broadcast_axis_cpu(const TensorPtr& g, int32_t dim, int32_t size);
