// Host optimizer updates: one fused in-place pass over a float32 parameter, its gradient and its
// state per call.
#pragma once

#include "tensor/element_ops.h"
#include "tensor/tensor.h"

// Every operand is a contiguous float32 host tensor of the parameter's shape (the caller checks).
// Without momentum `momentum_buffer` is null.
void sgd_step_cpu(Tensor& param, const Tensor& grad, Tensor* momentum_buffer, const SgdStep& step);
void adam_step_cpu(Tensor& param, const Tensor& grad, Tensor& exp_avg, Tensor& exp_avg_sq,
                   const AdamStep& step);
