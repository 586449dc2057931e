// Operation front-ends: each routes by its first operand's device and dtype through the routing
// step (autograd/routing.h), with the checks that are its own, and returns the backend's result.
#pragma once

#include <string>
#include <vector>

#include "tensor/conv_window.h"
#include "tensor/element_ops.h"
#include "tensor/indexing.h"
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

// Convolution and losses; the losses are float32 tensors of shape [1] holding the mean.
TensorPtr im2col_1d(TensorPtr x, const Conv1dWindow& window);
// The adjoint of im2col_1d: columns g folded back into a signal of `shape` (N, C, L).
TensorPtr col2im_1d(const TensorPtr& g, const Shape& shape, const Conv1dWindow& window);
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
