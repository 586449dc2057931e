// The per-element formulas of gathering, scattering, concatenation and triangles, each a functor
// of the flat element index that host loops and GPU kernels both call, and the backend entries
// built on them, written once over a device's Runner (how to run f(i) for i < n and how to make
// a host array of positions readable there).
//
// Sums over repeated targets never race: the host groups the sources of every target into a list
// (RowLists) and one thread adds a target's list in list order, so results are the same on every
// run and on both devices.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "tensor/dtype.h"
#include "tensor/element_ops.h"
#include "tensor/tensor.h"

// out[i] = src[offsets[i]]
template <typename T>
struct TakeAt {
  const T* src;
  const int64_t* offsets;
  T* out;
  SORVEK_HD void operator()(int64_t i) const { out[i] = src[offsets[i]]; }
};

// dst[offsets[i]] = values[i]; the offsets are distinct.
template <typename T>
struct PutAt {
  T* dst;
  const int64_t* offsets;
  const T* values;
  SORVEK_HD void operator()(int64_t i) const { dst[offsets[i]] = values[i]; }
};

// out (outer, n, inner) = src (outer, axis, inner) at rows index[0..n) of the middle dimension;
// called per (output row o * n + k, element j of the row).
template <typename T>
struct SelectRows {
  const T* src;
  const int64_t* index;
  T* out;
  int64_t n, axis, inner;
  SORVEK_HD void operator()(int64_t row, int64_t j) const {
    const int64_t o = row / n, k = row % n;
    out[row * inner + j] = src[(o * axis + index[k]) * inner + j];
  }
};

// dst (outer, axis, inner) = for each row r, the sum of g (outer, n, inner) over the rows k that
// selected r (members[starts[r]..starts[r + 1])), in increasing k; called per (destination row
// o * axis + r, element j of the row).
template <typename T>
struct SumSelectedRows {
  const T* g;
  const int64_t* starts;
  const int64_t* members;
  T* dst;
  int64_t n, axis, inner;
  SORVEK_HD void operator()(int64_t row, int64_t j) const {
    const int64_t o = row / axis, r = row % axis;
    T acc = T(0);
    for (int64_t m = starts[r]; m < starts[r + 1]; ++m) acc += g[(o * n + members[m]) * inner + j];
    dst[row * inner + j] = acc;
  }
};

// dst[e] += the sources src[members[m]] listed for e, in list order.
template <typename T>
struct AddListed {
  const T* src;
  const int64_t* starts;
  const int64_t* members;
  T* dst;
  SORVEK_HD void operator()(int64_t e) const {
    T acc = dst[e];
    for (int64_t m = starts[e]; m < starts[e + 1]; ++m) acc += src[members[m]];
    dst[e] = acc;
  }
};

// Row-major src (rows of `length`) into dst rows `dst_row` apart: one operand of a
// concatenation into its place in the result. Run by rows, so the host loop copies each row
// without a division per element.
template <typename T>
struct CopyBlock {
  const T* src;
  T* dst;
  int64_t length, dst_row;
  SORVEK_HD void operator()(int64_t r, int64_t j) const {
    dst[r * dst_row + j] = src[r * length + j];
  }
};

// The lower (j - i <= diagonal) or upper (j - i >= diagonal) triangle of each matrix, zeros
// elsewhere.
template <typename T>
struct KeepTriangle {
  const T* src;
  T* out;
  int64_t rows, cols, diagonal;
  bool lower;
  SORVEK_HD void operator()(int64_t e) const {
    const int64_t j = e % cols, i = (e / cols) % rows;
    const bool keep = lower ? j - i <= diagonal : j - i >= diagonal;
    out[e] = keep ? src[e] : T(0);
  }
};

// A shape cut at `dim`: the product of the sizes before it, its size, the product after it.
struct RowSplit {
  int64_t outer, axis, inner;
};

inline RowSplit split_at(const Shape& shape, int32_t dim) {
  RowSplit s{1, shape[dim], 1};
  for (int32_t d = 0; d < dim; ++d) s.outer *= shape[d];
  for (size_t d = size_t(dim) + 1; d < shape.size(); ++d) s.inner *= shape[d];
  return s;
}

// For every target t < count, the positions p with targets[p] == t, in increasing p.
struct RowLists {
  std::vector<int64_t> starts;   // count + 1 entries
  std::vector<int64_t> members;  // targets.size() entries
};

inline RowLists group_by_target(const std::vector<int64_t>& targets, int64_t count) {
  RowLists lists{std::vector<int64_t>(static_cast<size_t>(count) + 1, 0),
                 std::vector<int64_t>(targets.size())};
  for (int64_t t : targets) ++lists.starts[static_cast<size_t>(t) + 1];
  for (size_t r = 0; r < static_cast<size_t>(count); ++r) lists.starts[r + 1] += lists.starts[r];
  std::vector<int64_t> next(lists.starts.begin(), lists.starts.end() - 1);
  for (size_t p = 0; p < targets.size(); ++p) {
    lists.members[static_cast<size_t>(next[static_cast<size_t>(targets[p])]++)] =
        static_cast<int64_t>(p);
  }
  return lists;
}

// Raw element bits: copies need only the element size, not its type.
template <typename Fn>
decltype(auto) visit_bits(DType dtype, Fn&& fn) {
  switch (dtype_size(dtype)) {
    case 1:
      return fn(uint8_t{});
    case 4:
      return fn(uint32_t{});
    default:
      return fn(uint64_t{});
  }
}

// The backend entries over a Runner: `run(n, f)` calls f(i) for i < n on the device,
// `run.rows(rows, length, f)` calls f(r, j) for r < rows and j < length (the host walks each row
// as one inner loop), and `upload(v)` returns v's elements as the device reads them (alive as long
// as the runner). Results live on `device`. Tensors passed as "dense" must be contiguous.
template <typename Runner>
struct IndexBackend {
  const char* device;

  TensorPtr take(const Tensor& src, const std::vector<int64_t>& offsets, const Shape& shape) const {
    TensorPtr out = new_tensor(shape, device, src.dtype);
    Runner run;
    const int64_t* at = run.upload(offsets);
    visit_bits(src.dtype, [&](auto zero) {
      using T = decltype(zero);
      run(out->size, TakeAt<T>{static_cast<const T*>(src.data), at, static_cast<T*>(out->data)});
    });
    return out;
  }

  void put(const Tensor& dst, const std::vector<int64_t>& offsets, const Tensor& dense) const {
    Runner run;
    const int64_t* at = run.upload(offsets);
    visit_bits(dst.dtype, [&](auto zero) {
      using T = decltype(zero);
      run(dense.size, PutAt<T>{static_cast<T*>(dst.data), at, static_cast<const T*>(dense.data)});
    });
  }

  TensorPtr select_rows(const Tensor& dense, int32_t dim, const std::vector<int64_t>& index) const {
    Shape shape = dense.shape;
    shape[dim] = static_cast<int32_t>(index.size());
    TensorPtr out = new_tensor(shape, device, dense.dtype);
    Runner run;
    const int64_t* rows = run.upload(index);
    const RowSplit parts = split_at(dense.shape, dim);
    const int64_t outer = parts.outer, axis = parts.axis, inner = parts.inner;
    visit_bits(dense.dtype, [&](auto zero) {
      using T = decltype(zero);
      run.rows(outer * int64_t(index.size()), inner,
               SelectRows<T>{static_cast<const T*>(dense.data), rows, static_cast<T*>(out->data),
                             int64_t(index.size()), axis, inner});
    });
    return out;
  }

  TensorPtr sum_selected_rows(const Tensor& g, const Shape& source_shape, int32_t dim,
                              const RowLists& lists) const {
    TensorPtr out = new_tensor(source_shape, device, g.dtype);
    Runner run;
    const int64_t* starts = run.upload(lists.starts);
    const int64_t* members = run.upload(lists.members);
    const RowSplit parts = split_at(source_shape, dim);
    const int64_t outer = parts.outer, axis = parts.axis, inner = parts.inner;
    visit_dtype(AllTypes{}, g.dtype, {"index_select backward"}, [&](auto zero) {
      using T = decltype(zero);
      run.rows(outer * axis, inner,
               SumSelectedRows<T>{static_cast<const T*>(g.data), starts, members,
                                  static_cast<T*>(out->data), int64_t(g.shape[dim]), axis, inner});
    });
    return out;
  }

  void add_listed(const Tensor& dense_dst, const Tensor& dense_src, const RowLists& lists) const {
    Runner run;
    const int64_t* starts = run.upload(lists.starts);
    const int64_t* members = run.upload(lists.members);
    visit_dtype(AllTypes{}, dense_dst.dtype, {"scatter_add"}, [&](auto zero) {
      using T = decltype(zero);
      run(dense_dst.size, AddListed<T>{static_cast<const T*>(dense_src.data), starts, members,
                                       static_cast<T*>(dense_dst.data)});
    });
  }

  void copy_block(const Tensor& dst, int64_t offset, const Tensor& dense_src, int64_t length,
                  int64_t dst_row) const {
    if (length == 0) return;
    Runner run;
    visit_bits(dst.dtype, [&](auto zero) {
      using T = decltype(zero);
      run.rows(dense_src.size / length, length,
               CopyBlock<T>{static_cast<const T*>(dense_src.data),
                            static_cast<T*>(dst.data) + offset, length, dst_row});
    });
  }

  TensorPtr triangle(const Tensor& dense, int64_t diagonal, bool lower) const {
    TensorPtr out = new_tensor(dense.shape, device, dense.dtype);
    const size_t rank = dense.shape.size();
    Runner run;
    visit_dtype(AllTypes{}, dense.dtype, {lower ? "tril" : "triu"}, [&](auto zero) {
      using T = decltype(zero);
      run(out->size,
          KeepTriangle<T>{static_cast<const T*>(dense.data), static_cast<T*>(out->data),
                          dense.shape[rank - 2], dense.shape[rank - 1], diagonal, lower});
    });
    return out;
  }
};
