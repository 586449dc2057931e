// Host loops over dense rows [rows, row_size]: the reductions of tensor/row_ops.h (one value per
// row), their float32 gradients, the running sum, and softmax with its gradient.
#pragma once

#include "tensor/row_ops.h"
#include "tensor/tensor.h"

TensorPtr reduce_rows_cpu(const TensorPtr& rows, const RowReduction& op);  // [rows]
// float32 sums and means of dense columns [row_size, rows]: the result [rows], each column added
// in double in increasing order.
TensorPtr reduce_columns_cpu(const TensorPtr& columns, const RowReduction& op);
// The result [rows] of rows of no elements, of operand dtype `dtype` (an empty operand has no
// dense copy to reduce).
TensorPtr reduce_empty_rows_cpu(int32_t rows, DType dtype, const RowReduction& op);
// float32 rows x, their results r [rows] and gradients g [rows] -> gradient [rows, row_size].
TensorPtr reduce_rows_backward_cpu(const TensorPtr& x, const TensorPtr& r, const TensorPtr& g,
                                   const RowReductionGrad& op);
// float types keep theirs, integers give int64.
TensorPtr scan_rows_cpu(const TensorPtr& rows, const RowScan& op);
TensorPtr softmax_rows_cpu(const TensorPtr& rows, const SoftmaxRow& op);
TensorPtr softmax_rows_backward_cpu(const TensorPtr& y, const TensorPtr& g, const SoftmaxRow& op);
