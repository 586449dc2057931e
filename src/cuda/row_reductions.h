// GPU kernels over dense rows [rows, row_size], the counterparts of cpu/row_reductions.h with the
// same result shapes and dtypes.
#pragma once

#include "tensor/row_ops.h"
#include "tensor/tensor.h"

TensorPtr cuda_reduce_rows(const TensorPtr& rows, const RowReduction& op);
TensorPtr cuda_reduce_rows_backward(const TensorPtr& x, const TensorPtr& r, const TensorPtr& g,
                                    const RowReductionGrad& op);
TensorPtr cuda_scan_rows(const TensorPtr& rows, const RowScan& op);
TensorPtr cuda_softmax_rows(const TensorPtr& rows, const SoftmaxRow& op);
TensorPtr cuda_softmax_rows_backward(const TensorPtr& y, const TensorPtr& g, const SoftmaxRow& op);
