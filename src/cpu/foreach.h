// Host loops over lists of tensors: the p-norm of all their elements as one vector, an in-place
// scale and an in-place clamp of every element, each one pass over memory per tensor.
#pragma once

#include <vector>

#include "tensor/tensor.h"

// Every tensor is float32 or float64 on the host, and its elements fill a block of memory of its
// size in some order (contiguous, or a permutation of the dimensions of a contiguous array): the
// caller checks. Neither loop depends on the order.

// The p-norm (p > 0, or inf) of all the elements, accumulated in double: a float32 or float64
// square, absolute value or power added into 16 lanes per block of the tensor, the blocks and
// the tensors combined in order, so the result does not depend on the number of threads. NaN
// anywhere gives NaN for every p.
double total_norm_cpu(const std::vector<TensorPtr>& tensors, double p);
// Every element times `scale`, rounded once to the tensor's dtype.
void scale_cpu(const std::vector<TensorPtr>& tensors, double scale);
// Every element limited to [lo, hi], both rounded once to the tensor's dtype; NaN stays NaN.
void clamp_cpu(const std::vector<TensorPtr>& tensors, double lo, double hi);
