// Views that change a tensor's dimensions without copying: permuted, inserted or removed unit
// dimensions, stride-0 expansion and a narrowed range of one dimension.
#pragma once

#include <optional>
#include <vector>

#include "tensor/tensor.h"

// dim counted from the end when negative; std::out_of_range unless in [-rank, rank).
int32_t resolve_dim(int32_t dim, size_t rank, const char* operation);
TensorPtr permute(const TensorPtr& t, const std::vector<int32_t>& dims);
TensorPtr unsqueeze(const TensorPtr& t, int32_t dim);  // dim in [-rank - 1, rank]
// Every dimension of length 1, or only `dim` when it has length 1 (else t unchanged).
TensorPtr squeeze(const TensorPtr& t, std::optional<int32_t> dim);
// -1 keeps a dimension; new leading dimensions and stretched length-1 ones get stride 0.
TensorPtr expand(const TensorPtr& t, const Shape& sizes);
// Elements [start, start + length) of dim; a negative start counts from the end.
TensorPtr narrow(const TensorPtr& t, int32_t dim, int64_t start, int64_t length);
