// Front-ends of the shape, view and indexing operations: the views record a node back to their
// source, the copies (cat, tril/triu, index_select, gather, scatter_add, take) go through the
// routing step; put is an in-place write.
#pragma once

#include <optional>
#include <vector>

#include "tensor/tensor.h"

TensorPtr permute_op(TensorPtr t, const std::vector<int32_t>& dims);
TensorPtr unsqueeze_op(TensorPtr t, int32_t dim);
TensorPtr squeeze_op(TensorPtr t, std::optional<int32_t> dim);
TensorPtr expand_op(TensorPtr t, const Shape& sizes);
TensorPtr narrow_op(TensorPtr t, int32_t dim, int64_t start, int64_t length);
TensorPtr cat_op(const std::vector<TensorPtr>& tensors, int32_t dim);
TensorPtr triangle_op(TensorPtr t, int64_t diagonal, bool lower);  // tril / triu

// Rows `index` (int32 or int64, at most one dimension) of dim; with wrap_negative (indexing's
// rule) -size <= i < 0 counts from the end, without it (index_select's) negatives are refused.
TensorPtr index_select_op(TensorPtr t, int32_t dim, const TensorPtr& index, bool wrap_negative);
TensorPtr gather_op(TensorPtr t, int32_t dim, const TensorPtr& index);
TensorPtr scatter_add_op(TensorPtr self, int32_t dim, const TensorPtr& index, TensorPtr src);
// The elements at row-major `positions` of t, as a tensor of `shape`.
TensorPtr take_op(TensorPtr t, const std::vector<int64_t>& positions, const Shape& shape);
// Writes values (as many elements as positions, t's dtype) at t's distinct row-major positions.
void put_op(const TensorPtr& t, const std::vector<int64_t>& positions, TensorPtr values);
