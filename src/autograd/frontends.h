// Operation front-ends: each routes by its first operand's device and dtype through the routing
// step (autograd/routing.h), with the checks that are its own, and returns the backend's result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tensor/conv_window.h"
#include "tensor/element_ops.h"
#include "tensor/indexing.h"
#include "tensor/row_ops.h"
#include "tensor/scalar.h"
#include "tensor/tensor.h"

// Pointwise: activations and unary functions, arithmetic with a scalar or a second tensor.
TensorPtr relu(TensorPtr x);
TensorPtr leaky_relu(TensorPtr x, double slope);
TensorPtr sigmoid(TensorPtr x);
TensorPtr tanh_op(TensorPtr x);
TensorPtr exp_op(TensorPtr x);
TensorPtr log_op(TensorPtr x);
TensorPtr sqrt_op(TensorPtr x);
TensorPtr abs_op(TensorPtr x);
TensorPtr sign(TensorPtr x);
// "add_scalar", "sub_scalar", "mul_scalar", "div_scalar": x op s; with the scalar on the left,
// s op x ("rsub_scalar", "rdiv_scalar"). The float32 path rounds s to float32; the typed paths
// convert it exactly to their element type.
TensorPtr scalar_op(ElementwiseOp op, TensorPtr x, const Scalar& s,
                    ScalarSide side = ScalarSide::right);
// "add", "sub", "mul", "div".
TensorPtr elementwise(ElementwiseOp op, TensorPtr a, TensorPtr b);
TensorPtr contiguous_op(TensorPtr x);

// Matrix product and reductions.
TensorPtr matmul(TensorPtr a, TensorPtr b);
TensorPtr sum_all(TensorPtr x);
TensorPtr sum_axis(TensorPtr x, int32_t dim, bool keepdim);
TensorPtr max_axis(TensorPtr x, int32_t dim, bool keepdim);

// Reductions over several dimensions: dims absent or empty reduces every one, to shape [1]
// unless keepdim. var and std divide by max(0, n - correction).
using ReduceDims = std::optional<std::vector<int32_t>>;
TensorPtr reduce_op(RowReduce kind, TensorPtr x, const ReduceDims& dims, bool keepdim,
                    double correction = 1.0);
// The values of the minima over dim; the gradient goes to the first minimum.
TensorPtr min_axis(TensorPtr x, int32_t dim, bool keepdim);
// max() and min() of every element; ties share the gradient.
TensorPtr extreme_all(TensorPtr x, bool largest);
TensorPtr norm_op(TensorPtr x, double p, const ReduceDims& dims, bool keepdim);  // p 1, 2, inf
TensorPtr cumsum_op(TensorPtr x, int32_t dim);  // integers sum to int64
TensorPtr softmax_op(TensorPtr x, int32_t dim, bool log);

// Convolution and losses; the losses are float32 tensors of shape [1] holding the mean.
TensorPtr im2col_1d(TensorPtr x, const Conv1dWindow& window);
// "conv1d_cudnn": x (N, C_in, L_in) and w (C_out, C_in, K), both float32 on "cuda".
TensorPtr conv1d_cudnn(TensorPtr x, TensorPtr w, int32_t stride, int32_t padding, int32_t dilation);
TensorPtr huber_loss(TensorPtr pred, TensorPtr target, float delta);
TensorPtr cross_entropy(TensorPtr logits, TensorPtr onehot);

// The recording forms of the views, device moves and indexing: the bare tensor operation, and a
// node back to the source when grad mode is on and the source requires grad.
TensorPtr to_device_op(const TensorPtr& t, const std::string& device);
TensorPtr transpose_op(const TensorPtr& t, int32_t dim0, int32_t dim1);
TensorPtr transpose_all_op(const TensorPtr& t);
TensorPtr view_op(const TensorPtr& t, const Shape& shape);
TensorPtr reshape_op(const TensorPtr& t, const Shape& shape);
TensorPtr getitem_op(const TensorPtr& t, const std::vector<IndexItem>& items);
