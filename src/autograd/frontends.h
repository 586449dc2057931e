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
// "add", "sub", "mul", "div", "pow", "maximum", "minimum" (and the factors of pow's gradients).
TensorPtr elementwise(ElementwiseOp op, TensorPtr a, TensorPtr b);
// sin, cos, reciprocal, rsqrt, gelu, silu, softplus of a float tensor; the first four also of an
// integer tensor, with a float32 result.
TensorPtr math_op(MathFn fn, TensorPtr x, const MathArgs& args = {});
// x ** s, or s ** x with the scalar on the left. Integer tensors take integer scalars only, and
// a non-negative exponent.
TensorPtr pow_scalar(TensorPtr x, const Scalar& s, ScalarSide side = ScalarSide::right);
// x limited to [min, max], either bound optional (not both); integer tensors take integer bounds.
TensorPtr clamp(TensorPtr x, const std::optional<Scalar>& min, const std::optional<Scalar>& max);
TensorPtr contiguous_op(TensorPtr x);

// In place: dst op= other (a tensor broadcast to dst's shape, or a scalar; maximum and minimum
// are clamp's bounds), dst filled with a value converted to its type; each returns dst. An
// integer dst refuses a float operand and a true quotient, whose results it cannot hold.
TensorPtr inplace_op(ElementwiseOp op, const TensorPtr& dst, const TensorPtr& other);
TensorPtr inplace_op(ElementwiseOp op, const TensorPtr& dst, const Scalar& s);
TensorPtr fill_inplace(const TensorPtr& dst, const Scalar& value);

// Matrix product and reductions.
TensorPtr matmul(TensorPtr a, TensorPtr b);
// float32 input (..., in) @ weight.T + bias, weight (out, in), bias (out,) or null.
TensorPtr linear_op(TensorPtr input, TensorPtr weight, TensorPtr bias);
TensorPtr sum_all(TensorPtr x);
TensorPtr sum_axis(TensorPtr x, int32_t dim, bool keepdim);
TensorPtr max_axis(TensorPtr x, int32_t dim, bool keepdim);

// Casts: x itself when it already has `dtype`. Only float32 carries gradients, so a cast of a
// tensor that would record raises the typed-autograd error.
TensorPtr cast_op(TensorPtr x, DType dtype);
// The dtype two operands meet in: bool < int32 < int64 < float32 < float64, the higher one.
DType promote_types(DType a, DType b);
// The dtype of a number beside a tensor of `dtype`: the tensor's, except that a float number
// beside an integer or bool tensor gives float32, an integer beside a bool tensor int64, and an
// integer outside int32's range beside an int32 tensor int64.
DType number_dtype(DType dtype, const Scalar& s);
// The dtype of a number alone: bool for True/False, int64 for an integer, float32 otherwise.
DType own_number_dtype(const Scalar& s);
// A 0-d tensor holding s converted to `dtype`.
TensorPtr scalar_tensor(const Scalar& s, DType dtype, const std::string& device);

// Comparisons, logic and selection; operands broadcast, and mixed dtypes meet in
// promote_types. Comparisons and logic give bool tensors and never record.
TensorPtr compare(CompareOp op, TensorPtr a, TensorPtr b);
TensorPtr compare(CompareOp op, TensorPtr a, const Scalar& s);
// Integers and bool ("&", "|", "^", "~").
TensorPtr bitwise(BitwiseOp op, TensorPtr a, TensorPtr b);
TensorPtr bitwise(BitwiseOp op, TensorPtr a, const Scalar& s);
TensorPtr bitwise_not(TensorPtr x);
// Any dtype, read as nonzero.
TensorPtr logical(BitwiseOp op, TensorPtr a, TensorPtr b);
TensorPtr logical_not(TensorPtr x);
TensorPtr float_class(FloatClass test, TensorPtr x);
// where(cond, a, b): cond bool; the float32 gradient reaches a where cond holds, b elsewhere.
TensorPtr where_op(TensorPtr cond, TensorPtr a, TensorPtr b);
// x with `value` where mask (bool, broadcast to x's shape) holds; no gradient there.
TensorPtr masked_fill(TensorPtr x, TensorPtr mask, const Scalar& value);
// Whether any / all elements are nonzero: over all of them (shape [1], as sum()) or along dim.
TensorPtr any_all(bool all, TensorPtr x);
TensorPtr any_all(bool all, TensorPtr x, int32_t dim, bool keepdim);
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

// Layer normalisation over the trailing dimensions `normalized_shape` of float32 x, times weight
// plus bias (each of the normalised shape, or null).
TensorPtr layer_norm_op(TensorPtr x, const Shape& normalized_shape, TensorPtr weight,
                        TensorPtr bias, double eps);

// Gradient clipping over a list of tensors, each call one pass per tensor for the norm and one
// for the scale (or one for the clamp), outside the graph (callers hold no_grad). A list is
// taken when its tensors are all float32 or all float64 on one device, none requires grad and
// each one's elements fill a block of memory (contiguous, or its dimensions permuted); otherwise
// the first and the last return nullptr and the second false, and the caller goes the general
// way.
// The p-norm (p > 0, or inf) of all the elements as one vector, accumulated in double: a [1]
// tensor of their dtype on their device.
TensorPtr foreach_total_norm(const std::vector<TensorPtr>& tensors, double p);
// Every element times min(1, max_norm / (total + 1e-6)), total being such a norm of the list.
bool foreach_clip_by_total_norm_(const std::vector<TensorPtr>& tensors, const TensorPtr& total,
                                 double max_norm);
// The two in one call: the total norm, its tensors scaled.
TensorPtr clip_grad_norm_op(const std::vector<TensorPtr>& tensors, double max_norm, double p);
// Every element limited to [lo, hi] (NaN stays NaN); false when not taken.
bool foreach_clamp_(const std::vector<TensorPtr>& tensors, double lo, double hi);
