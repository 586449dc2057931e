// Front-end of scaled dot-product attention (kept apart from frontends.h: its own operands).
#pragma once

#include <optional>

#include "tensor/tensor.h"

// softmax(scale q k^T + mask) v over the last two dimensions, the batch dimensions of q, k and v
// broadcast. mask: bool (true takes part) or float32 (added), broadcast to (..., L, S), or null;
// dropout: the factors (0 or 1 / (1 - p)) of the weights, float32 dense of the full (..., L, S),
// or null; causal: key j takes part for query i when j <= i (not with a mask); scale by default
// 1 / sqrt(E). Differentiable in q, k and v.
TensorPtr scaled_dot_product_attention_op(TensorPtr q, TensorPtr k, TensorPtr v, TensorPtr mask,
                                          TensorPtr dropout, bool causal,
                                          std::optional<double> scale);
