// The GPU entries of gathering, scattering, concatenation and triangles
// (tensor/index_kernels.h describes each), operands on device "cuda".
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/index_kernels.h"
#include "tensor/tensor.h"

TensorPtr cuda_take(const Tensor& src, const std::vector<int64_t>& offsets, const Shape& shape);
void cuda_put(const Tensor& dst, const std::vector<int64_t>& offsets, const Tensor& dense);
TensorPtr cuda_select_rows(const Tensor& dense, int32_t dim, const std::vector<int64_t>& index);
TensorPtr cuda_sum_selected_rows(const Tensor& g, const Shape& source_shape, int32_t dim,
                                 const RowLists& lists);
void cuda_add_listed(const Tensor& dense_dst, const Tensor& dense_src, const RowLists& lists);
void cuda_copy_block(const Tensor& dst, int64_t offset, const Tensor& dense_src, int64_t length,
                     int64_t dst_row);
TensorPtr cuda_triangle(const Tensor& dense, int64_t diagonal, bool lower);

// Index tensors on the device, checked there (device/index_errors.h): no value is read back.
// The rows of `dense_index` (int32 or int64) in a dimension `dim` of `size` as int64, negative
// ones counted from the end when wrap_negative; a bad one is recorded and becomes row 0.
TensorPtr cuda_checked_rows(const Tensor& dense_index, int64_t size, bool wrap_negative,
                            int32_t dim);
// index_select of `dense` along dim at checked rows, and its gradient: g summed into a zero
// tensor of source_shape at the rows, in the host's order.
TensorPtr cuda_select_rows_at(const Tensor& dense, int32_t dim, const Tensor& rows);
TensorPtr cuda_sum_rows_at(const Tensor& g, const Shape& source_shape, int32_t dim,
                           const Tensor& rows);
// gather's source positions: for each element of `dense_index` (int32 or int64, the rank of
// `target`), its row-major position in a tensor of shape `target` with the coordinate along dim
// replaced by the index value (int64, on the device); a bad value is recorded and read as 0.
TensorPtr cuda_gather_positions(const Tensor& dense_index, const Shape& target, int32_t dim);
// The elements of `dense` at those positions, as a tensor of `shape`; and the reverse for the
// gradient: a zero tensor of `shape` with dense_g's elements added at the positions (repeats in
// increasing order, as on the host).
TensorPtr cuda_take_at(const Tensor& dense, const Tensor& positions, const Shape& shape);
TensorPtr cuda_scatter_added_at(const Tensor& dense_g, const Shape& shape, const Tensor& positions);
// float32 one-hot rows (n, classes) of the class indices of `dense_index` (int32 or int64, n); a
// bad index is recorded and leaves its row zero.
TensorPtr cuda_one_hot(const Tensor& dense_index, int64_t classes);
