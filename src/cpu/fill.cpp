// Constant fills of new host tensors: all-zero bytes through memset, other values by a loop.
#include "cpu/fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tensor/copy.h"
#include "tensor/interpreter_lock.h"
#include "tensor/parallel.h"

namespace {

bool all_zero_bits(const Scalar& value) {
  // -0.0 compares equal to zero but is not all-zero bits.
  return value.integral ? value.integer == 0 : value.real == 0.0 && !std::signbit(value.real);
}

template <typename T>
void fill_elements(T* data, int64_t count, T v) {
  const WithoutInterpreterLock unlocked(count);
  parallel_ranges(count, count,
                  [=](int64_t begin, int64_t end) { std::fill(data + begin, data + end, v); });
}

}  // namespace

TensorPtr full_tensor(const Shape& shape, const std::string& device, DType dtype,
                      const Scalar& value) {
  TensorPtr host = new_tensor(shape, "cpu", dtype);
  const int64_t count = host->size;
  if (all_zero_bits(value)) {
    const WithoutInterpreterLock unlocked(count);
    std::memset(host->data, 0, static_cast<size_t>(count) * dtype_size(dtype));
  } else if (dtype == DType::bool_) {
    fill_elements(static_cast<bool*>(host->data), count,
                  value.integral ? value.integer != 0 : value.real != 0.0);
  } else {
    visit_dtype(AllTypes{}, dtype, {"full"}, [&](auto zero) {
      using T = decltype(zero);
      fill_elements(static_cast<T*>(host->data), count, scalar_as<T>(value));
    });
  }
  return device == "cpu" ? host : to_device(host, device);
}
