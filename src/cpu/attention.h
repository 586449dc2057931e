// Host scaled dot-product attention, forward and backward: one fused piece per (batch, head)
// matrix, pieces spread over the host pool.
#pragma once

#include "tensor/attention_shape.h"

AttentionResult attention_cpu(const AttentionShape& shape, const AttentionOperands& in);
// dout of shape batch + (L, Ev), any strides; probs the forward's.
AttentionGrads attention_backward_cpu(const AttentionShape& shape, const AttentionOperands& in,
                                      const TensorPtr& probs, const TensorPtr& dout,
                                      const AttentionWanted& wanted);
