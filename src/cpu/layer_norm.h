// Host layer normalisation of dense float32 rows of n elements (x of any shape whose size is a
// multiple of n), forward and backward.
#pragma once

#include "tensor/layer_norm_row.h"
#include "tensor/tensor.h"

// weight and bias dense [n] or null (1 and 0).
LayerNormResult layer_norm_cpu(const TensorPtr& x, const TensorPtr& weight, const TensorPtr& bias,
                               int32_t n, double eps);
// dy dense of x's shape, mean and rstd the forward's statistics.
LayerNormGrads layer_norm_backward_cpu(const TensorPtr& dy, const TensorPtr& x,
                                       const TensorPtr& mean, const TensorPtr& rstd,
                                       const TensorPtr& weight, int32_t n,
                                       const LayerNormWanted& wanted);
