// Scalar reads and writes, and zero fills.
#include "tensor/access.h"

#include <cstring>
#include <stdexcept>

#include "device/memory.h"
#include "tensor/strided.h"

namespace {

// Sums index[d] * strides[d] in 64 bits and adds it to the float base, so the offset counts
// elements and may be negative. Only index.size() dimensions are summed. Example: index (1, 2)
// with strides (3, 1) gives offset 5.
float* element_address(const Tensor& t, const Shape& index) {
  int64_t offset = 0;
  for (size_t d = 0; d < index.size(); ++d) offset += int64_t{index[d]} * t.strides[d];
  return static_cast<float*>(t.data) + offset;
}

// Clears element_bytes at every element of the layout; one span when the layout is contiguous.
void clear_elements(Tensor& t, size_t element_bytes) {
  auto* base = static_cast<char*>(t.data);
  if (t.is_contiguous()) {
    size_t bytes = element_bytes * static_cast<size_t>(t.size);
    // A contiguous layout occupies exactly size * element_bytes bytes from data, so one fill
    // clears it.
    t.is_cuda() ? device_zero(base, bytes) : void(std::memset(base, 0, bytes));
    return;
  }
  const bool cuda = t.is_cuda();
  for_each_row(t.shape, t.strides, [&](int64_t, int64_t offset, RowLayout row) {
    for (int32_t j = 0; j < row.length; ++j) {
      // Row offsets and strides count elements, so the byte address multiplies by element_bytes.
      // On the GPU this costs one device_zero per element.
      char* element = base + (offset + int64_t{j} * row.stride) * int64_t(element_bytes);
      cuda ? device_zero(element, element_bytes) : void(std::memset(element, 0, element_bytes));
    }
  });
}

}  // namespace

float get_scalar(const Tensor& t, const Shape& index) {
  require_float32(t.dtype, "get_scalar");
  const float* address = element_address(t, index);
  // On the GPU the 4 bytes come back through copy_to_host, which also raises an index error a
  // kernel recorded.
  if (!t.is_cuda()) return *address;
  float value;
  copy_to_host(&value, address, sizeof value);
  return value;
}

void set_scalar(Tensor& t, const Shape& index, float value) {
  require_float32(t.dtype, "set_scalar");
  float* address = element_address(t, index);
  if (t.is_cuda()) {
    copy_to_device(address, &value, sizeof value);
  } else {
    *address = value;
  }
}

float get_scalar_flat(const Tensor& t, int32_t i) {
  require_float32(t.dtype, "get_scalar_flat");
  Shape index(t.shape.size());
  // Splits i into indices from the last dimension up. Example: shape (2, 3) and i = 4 give
  // index[1] = 1, then i = 1 gives index[0] = 1.
  for (size_t d = index.size(); d-- > 0;) {
    index[d] = i % t.shape[d];
    i /= t.shape[d];
  }
  return get_scalar(t, index);
}

void fill_zero(Tensor& t) {
  require_float32(t.dtype, "fill_zero");
  clear_elements(t, sizeof(float));
}

void zero_fill(Tensor& t, DType dtype) {
  // No float32 check here: the element width comes from the given dtype.
  clear_elements(t, dtype_size(dtype));
}
