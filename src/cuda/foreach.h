// GPU norms, scales and clamps of tensor lists, with everything kept on the device: the p-norm of
// all the elements as one vector, the in-place scale by the clipping coefficient of such a norm,
// and the in-place clamp of every element.
#pragma once

#include <vector>

#include "tensor/tensor.h"

// Every tensor is float32 or float64 (all one dtype) on "cuda", and its elements fill a block of
// memory of its size in some order (contiguous, or a permutation of the dimensions of a
// contiguous array): the caller checks.

// The p-norm (p > 0, or inf) of all the elements as a [1] tensor of their dtype on the device:
// each tensor's blocks fold their elements in double into a scratch array of partials (one launch
// per tensor), and one block folds the partials in order (a fixed order: results repeat). NaN
// anywhere gives NaN for every p. Nothing is copied to the host and nothing waits.
TensorPtr cuda_total_norm(const std::vector<TensorPtr>& tensors, double p);
// Every element times ClipCoefficient{max_norm} of total[0] (a [1] tensor of the tensors' dtype
// on the device), computed by each launch on the device: one launch per tensor.
void cuda_clip_by_total_norm(const std::vector<TensorPtr>& tensors, const Tensor& total,
                             double max_norm);
// Every element limited to [lo, hi], both rounded once to the tensors' dtype; NaN stays NaN.
void cuda_clamp(const std::vector<TensorPtr>& tensors, double lo, double hi);
