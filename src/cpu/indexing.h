// The host entries of gathering, scattering, concatenation and triangles
// (tensor/index_kernels.h describes each), operands in host memory.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/index_kernels.h"
#include "tensor/tensor.h"

// Each entry forwards to the member of the same name on one host IndexBackend. Its checks and
// results on bad offsets, shapes or dims are therefore that member's.
TensorPtr take_cpu(const Tensor& src, const std::vector<int64_t>& offsets, const Shape& shape);
void put_cpu(const Tensor& dst, const std::vector<int64_t>& offsets, const Tensor& dense);
TensorPtr select_rows_cpu(const Tensor& dense, int32_t dim, const std::vector<int64_t>& index);
TensorPtr sum_selected_rows_cpu(const Tensor& g, const Shape& source_shape, int32_t dim,
                                const RowLists& lists);
void add_listed_cpu(const Tensor& dense_dst, const Tensor& dense_src, const RowLists& lists);
void copy_block_cpu(const Tensor& dst, int64_t offset, const Tensor& dense_src, int64_t length,
                    int64_t dst_row);
TensorPtr triangle_cpu(const Tensor& dense, int64_t diagonal, bool lower);
