// One-dimensional convolution (cross-correlation) of float32 GPU tensors through cuDNN, posed as
// a two-dimensional problem of height 1: the forward pass and the two backward passes. Each pass
// times cuDNN's candidate algorithms once per problem configuration on the real data and keeps
// the first successful one, with its descriptors and workspace, for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tensor/tensor.h"

// The nine integers that identify a problem configuration, in the order they are compared.
struct Conv1dProblem {
  int32_t n, c_in, l_in, c_out, k, stride, padding, dilation, l_out;
};

// x (N, C_in, L_in), w (C_out, C_in, K) -> y (N, C_out, L_out).
TensorPtr cuda_conv1d_forward(const TensorPtr& x, const TensorPtr& w, int32_t stride,
                              int32_t padding, int32_t dilation, int32_t l_out);
// dy (N, C_out, L_out), w (C_out, C_in, K) -> dx (N, C_in, L_in).
TensorPtr cuda_conv1d_backward_data(const TensorPtr& dy, const TensorPtr& w, int32_t n,
                                    int32_t c_in, int32_t l_in, int32_t stride, int32_t padding,
                                    int32_t dilation, int32_t l_out);
// x (N, C_in, L_in), dy (N, C_out, L_out) -> dw (C_out, C_in, K).
TensorPtr cuda_conv1d_backward_filter(const TensorPtr& x, const TensorPtr& dy, int32_t c_out,
                                      int32_t k, int32_t stride, int32_t padding, int32_t dilation,
                                      int32_t l_out);

// The signal and the weight of a convolution, whose dimensions 0-2 the passes read.
enum class Conv1dOperand { input, weight };
// Rejects an operand that is not 3-D, before anything indexes its shape.
void require_conv1d_rank(const Tensor& t, Conv1dOperand operand);

enum class Conv1dPass { forward, backward_data, backward_filter };

// What a pass keeps for a configuration: cuDNN's number of the chosen algorithm, the math type
// cuDNN reported for it during the search, and the workspace bytes every later call receives.
struct Conv1dChoice {
  int32_t algo;
  int32_t math_type;
  size_t workspace_bytes;
};
// The cached choice of a pass for a configuration; nullptr while that pass has not searched it.
const Conv1dChoice* cached_conv1d_choice(Conv1dPass pass, const Conv1dProblem& problem);
