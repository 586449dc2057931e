// Tensors made filled with one value, natively: the creation helpers' `full`, `zeros`, `ones`.
#pragma once

#include <string>

#include "tensor/scalar.h"
#include "tensor/tensor.h"

// A new contiguous tensor of `shape` on `device` with every element `value` in `dtype` (as
// scalar_as converts it; a bool element is value != 0). A GPU tensor is filled on the host and
// copied over.
TensorPtr full_tensor(const Shape& shape, const std::string& device, DType dtype,
                      const Scalar& value);
