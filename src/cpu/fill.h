// Tensors made filled natively: with one value (the creation helpers' `full`, `zeros`, `ones`)
// or with an integer range (`arange` over ints).
#pragma once

#include <string>

#include "tensor/scalar.h"
#include "tensor/tensor.h"

// A new contiguous tensor of `shape` on `device` with every element `value` in `dtype` (as
// scalar_as converts it; a bool element is value != 0). A GPU tensor is filled on the host and
// copied over.
TensorPtr full_tensor(const Shape& shape, const std::string& device, DType dtype,
                      const Scalar& value);

// A new 1-d tensor of `count` elements start + i * step (each exact in int64: the caller checks
// the ends) converted to `dtype` as a C++ conversion does (floats round to nearest).
TensorPtr arange_tensor(int64_t count, int64_t start, int64_t step, const std::string& device,
                        DType dtype);
