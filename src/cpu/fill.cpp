// Fills of new host tensors: a constant (all-zero bytes through memset, other values by a loop)
// or an integer range.
#include "cpu/fill.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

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

TensorPtr arange_tensor(int64_t count, int64_t start, int64_t step, const std::string& device,
                        DType dtype) {
  if (count <= 0 || count > INT32_MAX) throw std::invalid_argument("arange(): bad element count");
  TensorPtr host = new_tensor({static_cast<int32_t>(count)}, "cpu", dtype);
  visit_dtype(AllTypes{}, dtype, {"arange"}, [&](auto zero) {
    using T = decltype(zero);
    T* data = static_cast<T*>(host->data);
    const WithoutInterpreterLock unlocked(count);
    parallel_ranges(count, count, [=](int64_t begin, int64_t end) {
      // In unsigned arithmetic: the caller checked that every value fits, but i * step alone
      // may not (arange(-2**63, 2**62, 2**62) passes 2**63 on its way to 0).
      for (int64_t i = begin; i < end; ++i) {
        const uint64_t offset = static_cast<uint64_t>(i) * static_cast<uint64_t>(step);
        data[i] = static_cast<T>(static_cast<int64_t>(static_cast<uint64_t>(start) + offset));
      }
    });
  });
  return device == "cpu" ? host : to_device(host, device);
}
