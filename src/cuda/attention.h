// GPU scaled dot-product attention, the counterpart of cpu/attention.h: strided-batched cuBLAS
// products around one masked-softmax kernel and its backward.
#pragma once

#include "tensor/attention_shape.h"

AttentionResult cuda_attention(const AttentionShape& shape, const AttentionOperands& in);
AttentionGrads cuda_attention_backward(const AttentionShape& shape, const AttentionOperands& in,
                                       const TensorPtr& probs, const TensorPtr& dout,
                                       const AttentionWanted& wanted);
