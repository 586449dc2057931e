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
