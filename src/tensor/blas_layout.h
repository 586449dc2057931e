// How BLAS reads the matrices (last two dimensions) of a matrix-product operand: row-major or
// column-major with a leading dimension, so transposes and row or column slices need no copy.
#pragma once

#include <cstdint>

#include "tensor/tensor.h"

struct BlasLayout {
  bool readable = false;      // false: no unit stride in the last two dimensions, or overlap
  bool column_major = false;  // element (r, c) at r + c * ld, else at r * ld + c
  int32_t ld = 1;
};

BlasLayout blas_layout(const Tensor& t);
// t itself when BLAS can read its matrices, else its contiguous copy on the same device.
TensorPtr blas_readable(const TensorPtr& t);
