// Host dtype conversion.
#pragma once

#include "tensor/tensor.h"

// x's elements converted to `dtype` as CastTo says, in a new host tensor; x may have any strides.
TensorPtr cast_cpu(const TensorPtr& x, DType dtype);
