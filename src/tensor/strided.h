// Row-major walks over a strided layout (shape and strides in elements). A "row" is a run along
// the last dimension; rows are independent, so long walks split them across OpenMP threads.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tensor/parallel.h"
#include "tensor/tensor.h"

// Number of rows and the length and stride of each row; a 0-d layout is one row of one element.
struct RowLayout {
  int64_t rows;
  int32_t length;
  int32_t stride;
};

inline RowLayout row_layout(const Shape& shape, const Shape& strides) {
  if (shape.empty()) return {1, 1, 1};
  int64_t rows = 1;
  for (size_t d = 0; d + 1 < shape.size(); ++d) rows *= shape[d];
  return {shape.back() == 0 ? 0 : rows, shape.back(), strides.back()};
}

// Element offset of element m, in row-major order, of the layout's first `dims` dimensions.
inline int64_t leading_offset(const Shape& shape, const Shape& strides, size_t dims, int64_t m) {
  int64_t offset = 0;
  for (size_t d = dims; d-- > 0;) {
    offset += (m % shape[d]) * int64_t{strides[d]};
    m /= shape[d];
  }
  return offset;
}

// Element offset of the first element of row r.
inline int64_t row_offset(const Shape& shape, const Shape& strides, int64_t r) {
  return leading_offset(shape, strides, shape.empty() ? 0 : shape.size() - 1, r);
}

// The offsets of the first elements of consecutive rows in N layouts of one shape, advanced row
// by row like an odometer: row_offset's divisions once per range, not once per row of a short
// last dimension.
template <size_t N>
class RowCursor {
 public:
  RowCursor(const Shape& shape, const std::array<const Shape*, N>& strides, int64_t r)
      : shape_(shape), strides_(strides), index_(shape.empty() ? 0 : shape.size() - 1) {
    for (size_t d = index_.size(); d-- > 0;) {
      index_[d] = static_cast<int32_t>(r % shape[d]);
      r /= shape[d];
    }
    for (size_t k = 0; k < N; ++k) {
      offsets_[k] = 0;
      for (size_t d = 0; d < index_.size(); ++d)
        offsets_[k] += int64_t{index_[d]} * (*strides[k])[d];
    }
  }
  const std::array<int64_t, N>& offsets() const { return offsets_; }
  void next() {
    for (size_t d = index_.size(); d-- > 0;) {
      if (++index_[d] < shape_[d]) {
        for (size_t k = 0; k < N; ++k) offsets_[k] += (*strides_[k])[d];
        return;
      }
      index_[d] = 0;
      for (size_t k = 0; k < N; ++k) offsets_[k] -= int64_t{shape_[d] - 1} * (*strides_[k])[d];
    }
  }

 private:
  const Shape& shape_;
  std::array<const Shape*, N> strides_;
  std::vector<int32_t> index_;
  std::array<int64_t, N> offsets_;
};

// visit(r, offset of row r's first element, layout) for every row; parallel when the walk is long
// enough to pay for the threads. Each visit must touch only its own row's outputs.
template <typename Visit>
inline void for_each_row(const Shape& shape, const Shape& strides, Visit visit) {
  const RowLayout layout = row_layout(shape, strides);
  parallel_ranges(layout.rows, layout.rows * layout.length, [&](int64_t begin, int64_t end) {
    RowCursor<1> cursor(shape, {&strides}, begin);
    for (int64_t r = begin; r < end; ++r, cursor.next()) visit(r, cursor.offsets()[0], layout);
  });
}

// dst (rows x cols, row-major) = the matrix whose element (i, j) is src[i + j * ld], in 32 x 32
// tiles so that both sides stay in cache: a transposed matrix read row by row would touch a new
// cache line for every element.
template <typename T>
inline void transpose_tiles(const T* src, int64_t ld, int32_t rows, int32_t cols, T* dst) {
  constexpr int32_t kTile = 32;
  for (int32_t i0 = 0; i0 < rows; i0 += kTile) {
    for (int32_t j0 = 0; j0 < cols; j0 += kTile) {
      const int32_t i1 = std::min(i0 + kTile, rows), j1 = std::min(j0 + kTile, cols);
      for (int32_t i = i0; i < i1; ++i) {
        for (int32_t j = j0; j < j1; ++j) dst[int64_t{i} * cols + j] = src[i + j * ld];
      }
    }
  }
}

// Copies the layout's elements from `src` (its element 0 at src) into row-major `dst`.
template <typename T>
inline void gather_strided(const T* src, const Shape& shape, const Shape& strides, T* dst) {
  const size_t n = shape.size();
  if (n >= 2 && strides[n - 2] == 1 && strides[n - 1] != 1) {  // transposed matrices
    const int32_t rows = shape[n - 2], cols = shape[n - 1];
    const int64_t matrix = int64_t{rows} * cols;
    int64_t count = 1;
    for (size_t d = 0; d + 2 < n; ++d) count *= shape[d];
    parallel_ranges(count, count * matrix, [&](int64_t begin, int64_t end) {
      for (int64_t m = begin; m < end; ++m) {
        transpose_tiles(src + leading_offset(shape, strides, n - 2, m), strides[n - 1], rows, cols,
                        dst + m * matrix);
      }
    });
    return;
  }
  for_each_row(shape, strides, [=](int64_t r, int64_t offset, RowLayout row) {
    T* out = dst + r * row.length;
    const T* in = src + offset;
    if (row.stride == 1) {
      std::memcpy(out, in, sizeof(T) * row.length);
    } else {
      for (int32_t j = 0; j < row.length; ++j) out[j] = in[int64_t{j} * row.stride];
    }
  });
}

// Copies row-major `src` into the layout's elements at `dst`.
template <typename T>
inline void scatter_strided(const T* src, const Shape& shape, const Shape& strides, T* dst) {
  for_each_row(shape, strides, [=](int64_t r, int64_t offset, RowLayout row) {
    const T* in = src + r * row.length;
    T* out = dst + offset;
    for (int32_t j = 0; j < row.length; ++j) out[int64_t{j} * row.stride] = in[j];
  });
}

// Smallest and largest element offsets the layout reaches (both 0 for a single element).
struct OffsetSpan {
  int64_t lowest = 0;
  int64_t highest = 0;
};

inline OffsetSpan reachable_span(const Shape& shape, const Shape& strides) {
  OffsetSpan span;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] < 1) continue;
    int64_t extent = int64_t{shape[d] - 1} * strides[d];
    (extent < 0 ? span.lowest : span.highest) += extent;
  }
  return span;
}
