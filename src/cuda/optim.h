// GPU optimizer updates: one fused in-place kernel over a float32 parameter, its gradient and its
// state per call.
#pragma once

#include "tensor/element_ops.h"
#include "tensor/tensor.h"

// Every operand is a contiguous float32 tensor on "cuda" of the parameter's shape (the caller
// checks). Without momentum `momentum_buffer` is null.
void cuda_sgd_step(Tensor& param, const Tensor& grad, Tensor* momentum_buffer, const SgdStep& step);
void cuda_adam_step(Tensor& param, const Tensor& grad, Tensor& exp_avg, Tensor& exp_avg_sq,
                    const AdamStep& step);
