// Host arrays in and out (always copies) and the text form of a tensor. The binding layer turns
// NumPy arrays into HostArray descriptions and makes the arrays that to-host copies fill.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tensor/tensor.h"

// A C-contiguous host array in the machine's byte order: its element kind and size as NumPy
// names them ('f' 4 is float32, 'i' 8 is int64, ...), its dimensions (none for a 0-d array) and
// its first element.
struct HostArray {
  char kind;
  int64_t itemsize;
  std::vector<int64_t> shape;
  const void* data;
};

// The dtype of an array kind and item size; throws the from_numpy message for any other.
DType dtype_of_array(char kind, int64_t itemsize);
// The tensor shape of an array's dimensions (none gives [1]). Throws std::invalid_argument for a
// dimension of 0 ("Tensor dimensions must be positive") and for more elements than the 32-bit
// element count holds.
Shape shape_of_array(const std::vector<int64_t>& dims);
// A new owning tensor on `device` holding the array's elements (a 0-d array gives shape [1]).
TensorPtr from_host_array(const HostArray& array, const std::string& device, bool requires_grad);
// "sorvek.Tensor([...], device='cpu', shape=(2, 3))" and its forms for the other dtypes.
std::string tensor_text(const Tensor& t);
