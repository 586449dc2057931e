// GPU layer normalisation of dense float32 rows of n elements, the counterpart of
// cpu/layer_norm.h with the same results.
#pragma once

#include "tensor/layer_norm_row.h"
#include "tensor/tensor.h"

LayerNormResult cuda_layer_norm(const TensorPtr& x, const TensorPtr& weight, const TensorPtr& bias,
                                int32_t n, double eps);
LayerNormGrads cuda_layer_norm_backward(const TensorPtr& dy, const TensorPtr& x,
                                        const TensorPtr& mean, const TensorPtr& rstd,
                                        const TensorPtr& weight, int32_t n,
                                        const LayerNormWanted& wanted);
