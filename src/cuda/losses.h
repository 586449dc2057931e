// GPU fused losses: Huber and softmax cross-entropy with their gradients (float32). Every result
// stays on the device: the means are one-element device tensors, and the gradients read the
// incoming one-element gradient there, so a training step waits for nothing.
#pragma once

#include <utility>

#include "tensor/tensor.h"

// Mean of the per-element Huber terms of pred against target.
TensorPtr cuda_huber_loss_mean(const TensorPtr& pred, const TensorPtr& target, float delta);
// {gradient of pred, gradient of target (its negation)}, each per-element term times g[0] / count,
// g a one-element float32 device tensor.
std::pair<TensorPtr, TensorPtr> cuda_huber_loss_backward(const TensorPtr& pred,
                                                         const TensorPtr& target, float delta,
                                                         const TensorPtr& g, float count);
// Mean over the rows of logits (B, C) of each row's loss against targets of the same shape, the
// rows added in order.
TensorPtr cuda_cross_entropy_mean(const TensorPtr& logits, const TensorPtr& target);
// The logits' gradient times g[0] / count, g a one-element float32 device tensor.
TensorPtr cuda_cross_entropy_backward(const TensorPtr& logits, const TensorPtr& target,
                                      const TensorPtr& g, float count);
