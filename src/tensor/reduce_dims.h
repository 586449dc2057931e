// The geometry of a reduction over several dimensions: the checked dims, the result shape, and
// the operand rearranged as dense rows (kept dimensions outside, reduced ones along each row) and
// back, so that every such reduction is one formula per row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tensor/tensor.h"

struct ReducePlan {
  Shape input_shape;
  std::vector<int32_t> order;  // kept dimensions, then the reduced ones, each in increasing order
  int32_t rows = 1, row_size = 1;
  Shape result_shape;  // [1] for a reduction over every dimension without keepdim
};

// dims empty (or absent) reduces every dimension. A dim out of range throws std::out_of_range,
// one named twice std::runtime_error, both naming `operation`.
ReducePlan plan_reduction(const Shape& shape, const std::optional<std::vector<int32_t>>& dims,
                          bool keepdim, const std::string& operation);
// The plan of a row operation along one dimension (softmax, cumsum): the result keeps the shape.
ReducePlan plan_along(const Shape& shape, int32_t dim, const std::string& operation);

// x as a dense tensor of shape [rows, row_size] (a copy unless x already is in that order).
TensorPtr to_rows(const TensorPtr& x, const ReducePlan& plan);
// Whether the reduced dimensions are the leading ones (0 ... k-1, and some kept): x's dense
// elements are then columns [row_size, rows], each result one column, with no reordering copy.
bool reduces_leading_dims(const ReducePlan& plan);
TensorPtr to_columns(const TensorPtr& x, const ReducePlan& plan);
// Dense rows [rows, row_size] back in the input's shape and dimension order, as a dense tensor.
TensorPtr from_rows(const TensorPtr& rows, const ReducePlan& plan);
// A dense tensor of the result's elements (in row order) in the result's shape.
TensorPtr as_result(const TensorPtr& values, const ReducePlan& plan);
