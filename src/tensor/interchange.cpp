// from_numpy's copy into a tensor, and the text form.
#include "tensor/interchange.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "device/memory.h"
#include "tensor/access.h"
#include "tensor/copy.h"
#include "tensor/interpreter_lock.h"

DType dtype_of_array(char kind, int64_t itemsize) {
  if (kind == 'f' && itemsize == 4) return DType::float32;
  if (kind == 'f' && itemsize == 8) return DType::float64;
  if (kind == 'i' && itemsize == 4) return DType::int32;
  if (kind == 'i' && itemsize == 8) return DType::int64;
  if (kind == 'b' && itemsize == 1) return DType::bool_;
  throw std::runtime_error(std::string("from_numpy(): unsupported numpy dtype (kind='") + kind +
                           "', itemsize=" + std::to_string(itemsize) +
                           "). Supported: float32, float64, int32, int64, bool.");
}

Shape shape_of_array(const std::vector<int64_t>& dims) {
  if (dims.empty()) return {1};
  Shape shape;
  int64_t count = 1;
  for (int64_t dim : dims) {
    if (dim <= 0) throw std::invalid_argument("Tensor dimensions must be positive");
    // Both factors are at most 2^31 - 1 here, so the product cannot leave 64 bits.
    if (dim > INT32_MAX || (count *= dim) > INT32_MAX) {
      throw std::invalid_argument("from_numpy(): the array has more than 2147483647 elements");
    }
    shape.push_back(static_cast<int32_t>(dim));
  }
  return shape;
}

TensorPtr from_host_array(const HostArray& array, const std::string& device, bool requires_grad) {
  const DType dtype = dtype_of_array(array.kind, array.itemsize);
  // Checked before anything is allocated or copied, in the words of the requires_grad setter.
  if (requires_grad && dtype != DType::float32 && dtype != DType::float64) {
    throw std::runtime_error(
        std::string("only Tensors of floating point dtype can require gradients, got ") +
        dtype_name(dtype));
  }
  TensorPtr t = new_tensor(shape_of_array(array.shape), device, dtype);
  const size_t bytes = dtype_size(dtype) * static_cast<size_t>(t->size);
  const void* array_data = array.data;
  {
    const WithoutInterpreterLock unlocked(t->size);
    std::vector<uint8_t> normalised;
    if (dtype == DType::bool_) {
      // A bool byte other than 0 or 1 (a NumPy view of other bytes) is not a C++ bool; keep its
      // truth only.
      const auto* bytes_in = static_cast<const uint8_t*>(array.data);
      normalised.assign(bytes_in, bytes_in + t->size);
      for (uint8_t& b : normalised) b = b != 0;
      array_data = normalised.data();
    }
    if (t->is_cuda()) {
      copy_to_device(t->data, array_data, bytes);
    } else {
      std::memcpy(t->data, array_data, bytes);
    }
  }
  t->requires_grad = requires_grad;
  return t;
}

std::string tensor_text(const Tensor& t) {
  const std::string tail = "device='" + t.device + "', shape=" + shape_text(t.shape) + ")";
  const int32_t shown = std::min<int32_t>(t.size, 6);
  if (t.dtype == DType::bool_) {
    // Only the shown elements cross from the GPU when they lie first in memory.
    std::vector<uint8_t> bytes(static_cast<size_t>(t.is_contiguous() ? shown : t.size));
    if (!t.is_contiguous()) {
      gather_to_host(t, bytes.data());
    } else if (bytes.empty()) {
      // an empty view: its address may lie past its base's memory
    } else if (t.is_cuda()) {
      copy_to_host(bytes.data(), t.data, bytes.size());
    } else {
      std::memcpy(bytes.data(), t.data, bytes.size());
    }
    std::string text = "sorvek.Tensor([";
    for (int32_t i = 0; i < shown; ++i)
      text += (i > 0 ? ", " : "") + std::string(bytes[i] ? "True" : "False");
    if (t.size > 6) text += ", ...";
    return text + "], dtype='bool', " + tail;
  }
  if (!is_float32(t.dtype)) {
    return std::string("sorvek.Tensor(dtype='") + dtype_name(t.dtype) + "', " + tail +
           " [preview unavailable for this dtype yet]";
  }
  std::string text = "sorvek.Tensor([";
  for (int32_t i = 0; i < shown; ++i) {
    char number[64];
    std::snprintf(number, sizeof number, "%f", static_cast<double>(get_scalar_flat(t, i)));
    if (i > 0) text += ", ";
    text += number;
  }
  if (t.size > 6) text += ", ...";
  return text + "], " + tail;
}
