// GPU dtype conversion.
#pragma once

#include "tensor/tensor.h"

// x's elements converted to `dtype` as CastTo says, in a new GPU tensor; x may have any strides.
TensorPtr cuda_cast(const TensorPtr& x, DType dtype);
