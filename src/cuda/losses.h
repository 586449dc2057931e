// GPU fused losses: Huber and softmax cross-entropy with their gradients (float32).
#pragma once

#include "tensor/tensor.h"

// Sum (not mean) of the per-element Huber terms of pred against target, read back to the host.
float cuda_huber_loss_sum(const TensorPtr& pred, const TensorPtr& target, float delta);
TensorPtr cuda_huber_loss_backward(const TensorPtr& pred, const TensorPtr& target, float delta,
                                   float scale);
// Per-row losses (B,) of logits (B, C) against targets of the same shape.
TensorPtr cuda_cross_entropy_rows(const TensorPtr& logits, const TensorPtr& target);
TensorPtr cuda_cross_entropy_backward(const TensorPtr& logits, const TensorPtr& target,
                                      float scale);
