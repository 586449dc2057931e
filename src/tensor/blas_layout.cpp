// The BLAS reading of a product operand's last two strides.
#include "tensor/blas_layout.h"

#include <algorithm>

#include "tensor/copy.h"

BlasLayout blas_layout(const Tensor& t) {
  const size_t rank = t.shape.size();
  const int32_t rows = t.shape[rank - 2], cols = t.shape[rank - 1];
  const int64_t row_step = t.strides[rank - 2], col_step = t.strides[rank - 1];
  // The stride of a dimension of size 0 or 1 is never followed, so it is free; a leading
  // dimension must cover the other dimension (BLAS checks ld >= max(1, size)), which also rules
  // out overlapping and negative steps.
  const int64_t row_extent = std::max(cols, 1), col_extent = std::max(rows, 1);
  if (rows == 0 || cols == 0) return {true, false, static_cast<int32_t>(row_extent)};
  if ((cols <= 1 || col_step == 1) && (rows <= 1 || row_step >= row_extent)) {
    return {true, false, static_cast<int32_t>(rows <= 1 ? row_extent : row_step)};
  }
  if ((rows <= 1 || row_step == 1) && (cols <= 1 || col_step >= col_extent)) {
    return {true, true, static_cast<int32_t>(cols <= 1 ? col_extent : col_step)};
  }
  return {};
}

TensorPtr blas_readable(const TensorPtr& t) {
  return blas_layout(*t).readable ? t : contiguous(t);
}
