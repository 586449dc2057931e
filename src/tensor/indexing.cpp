// getitem: ints drop a dimension, slices keep it with a new start, length and step. Slices are
// clamped to their dimension exactly as the interpreter's own slice index adjustment does.
#include "tensor/indexing.h"

#include <algorithm>
#include <stdexcept>

namespace {

[[noreturn]] void index_out_of_range(const std::string& k, size_t d, int32_t size) {
  throw std::out_of_range("Index " + k + " out of range on dimension " + std::to_string(d) +
                          " (size " + std::to_string(size) + ")");
}

// Resolves an integer item against a dimension of `size`; ints beyond 64 bits are out of range.
int32_t resolve_int(const IndexItem& item, size_t d, int32_t size) {
  if (item.huge) index_out_of_range(item.text, d, size);
  const int64_t k = item.value;
  const int64_t resolved = k < 0 ? k + size : k;
  if (resolved < 0 || resolved >= size) index_out_of_range(std::to_string(k), d, size);
  return static_cast<int32_t>(resolved);
}

// Clamps start and stop to a dimension of `length` and returns the slice length, as CPython's
// PySlice_AdjustIndices does.
int64_t adjust_slice(int64_t length, int64_t& start, int64_t& stop, int64_t step) {
  auto clamp = [&](int64_t& index) {
    if (index < 0) {
      index += length;
      if (index < 0) index = step < 0 ? -1 : 0;
    } else if (index >= length) {
      index = step < 0 ? length - 1 : length;
    }
  };
  clamp(start);
  clamp(stop);
  if (step < 0) return stop < start ? (start - stop - 1) / -step + 1 : 0;
  return start < stop ? (stop - start - 1) / step + 1 : 0;
}

// A step far beyond the dimension selects at most one element, whose address does not depend on
// it; such steps (and their strides) are held at the 32-bit limit instead of wrapping.
int32_t saturate(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

TensorPtr getitem(const TensorPtr& t, const std::vector<IndexItem>& items,
                  std::vector<IndexRecord>* records) {
  const size_t ndim = t->shape.size();
  if (items.size() > ndim) {
    throw std::out_of_range("Too many indices for tensor of dimension " + std::to_string(ndim));
  }
  int64_t offset = 0;
  Shape shape, strides;
  shape.reserve(ndim);
  strides.reserve(ndim);
  std::vector<IndexRecord> recorded;  // only when asked for: most indexing records nothing
  if (records != nullptr) recorded.reserve(ndim);
  for (size_t d = 0; d < ndim; ++d) {
    const int32_t size = t->shape[d], stride = t->strides[d];
    if (d >= items.size()) {
      shape.push_back(size);
      strides.push_back(stride);
      if (records != nullptr) recorded.push_back({false, 0, 0, 1});
      continue;
    }
    const IndexItem& item = items[d];
    switch (item.kind) {
      case IndexItem::Kind::integer: {
        const int32_t resolved = resolve_int(item, d, size);
        offset += int64_t{resolved} * stride;
        if (records != nullptr) recorded.push_back({true, resolved, 0, 0});
        break;
      }
      case IndexItem::Kind::slice: {
        int64_t start = item.start, stop = item.stop;
        const int64_t length = adjust_slice(size, start, stop, item.step);
        offset += start * stride;
        shape.push_back(static_cast<int32_t>(length));
        int64_t view_stride;
        if (__builtin_mul_overflow(item.step, int64_t{stride}, &view_stride)) {
          view_stride = (item.step < 0) != (stride < 0) ? INT64_MIN : INT64_MAX;
        }
        strides.push_back(saturate(view_stride));
        if (records != nullptr)
          recorded.push_back({false, 0, static_cast<int32_t>(start), saturate(item.step)});
        break;
      }
      case IndexItem::Kind::invalid_slice:
        throw std::runtime_error("Invalid slice on dimension " + std::to_string(d));
      case IndexItem::Kind::other:
        throw std::runtime_error("Index must be int or slice, got " + item.text);
    }
  }
  if (records != nullptr) *records = std::move(recorded);
  return make_view(t, static_cast<int32_t>(offset), std::move(shape), std::move(strides));
}
