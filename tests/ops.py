"""The operations of the tensor API as one table: per row the operation's name, how to call it on
tensors, what NumPy computes for it, the dtypes it takes, whether it is differentiable, its
operand shapes and the operand layouts it accepts. test_ops.py drives every row over layouts and
devices."""

import math
from dataclasses import dataclass
from typing import Callable

import numpy as np

import sorvek

FLOAT32 = (np.float32,)
FLOATS = (np.float32, np.float64)
ALL_TYPES = (np.float32, np.float64, np.int32, np.int64)
EVERY_TYPE = ALL_TYPES + (np.bool_,)
BITWISE_TYPES = (np.int32, np.int64, np.bool_)

# The layouts an operand can come in; every one holds the same logical values.
CONTIGUOUS, TRANSPOSED, OFFSET, NEGATIVE_STEP, BROADCAST, BROADCAST_VIEW = (
    "contiguous", "transposed", "offset", "negative_step", "broadcast", "broadcast_view")
# Strided views with no elements: no operation declares them, but each device must answer them
# alike (the same result or the same error).
EMPTY_VIEW = "empty_view"
LAYOUTS = (CONTIGUOUS, TRANSPOSED, OFFSET, NEGATIVE_STEP, BROADCAST, BROADCAST_VIEW, EMPTY_VIEW)
# A view of the leading columns of wider rows (a row stride beyond the width): only the rows
# that list it run it.
SLICED = "sliced"
OPT_IN_LAYOUTS = (SLICED,)
DENSE = (CONTIGUOUS, OFFSET)
ANY_LAYOUT = (CONTIGUOUS, TRANSPOSED, OFFSET, NEGATIVE_STEP)
WITH_BROADCAST = LAYOUTS


@dataclass(frozen=True)
class Op:
    name: str
    call: Callable  # (*tensors) -> Tensor
    reference: Callable  # (*arrays) -> array, computed in float64 for the float dtypes
    shapes: tuple  # operand shapes
    dtypes: tuple = FLOAT32
    differentiable: bool = True
    # The layouts the operation accepts, for float32 and for the other dtypes; every other layout
    # must be refused alike on every device.
    layouts: tuple = ANY_LAYOUT
    typed_layouts: tuple | None = None  # None: the same as `layouts`
    broadcast_shapes: tuple | None = None  # operand shapes of the broadcast layouts
    # Per operand: "any" (both signs, away from 0), "positive", "distribution" (rows of
    # probabilities, the cross-entropy target) or "mask" (random bools, whatever the row's dtype).
    domains: tuple = ()
    grad_operands: tuple | None = None  # the operands to check the gradient of; None: all
    result: str | None = None  # the result's dtype when the row fixes it

    def accepts(self, layout, np_type):
        typed = self.typed_layouts if self.typed_layouts is not None else self.layouts
        return layout in (self.layouts if np_type == np.float32 else typed)

    def domain(self, i):
        return self.domains[i] if i < len(self.domains) else "any"


def _huber(p, t, delta=1.0):
    d = np.abs(p - t)
    return np.array([np.where(d <= delta, 0.5 * d * d, delta * (d - 0.5 * delta)).mean()])


def _cross_entropy(x, t):
    shifted = x - x.max(axis=1, keepdims=True)
    log_softmax = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
    return np.array([-(t * log_softmax).sum(axis=1).mean()])


def _im2col(x, k=2, stride=1, padding=1, dilation=1):
    n, c, length = x.shape
    l_out = (length + 2 * padding - dilation * (k - 1) - 1) // stride + 1
    padded = np.pad(x, ((0, 0), (0, 0), (padding, padding)))
    cols = np.empty((n, c, k, l_out), x.dtype)
    for j in range(k):
        start = j * dilation
        cols[:, :, j, :] = padded[:, :, start:start + stride * (l_out - 1) + 1:stride]
    return cols.reshape(n, c * k, l_out)


def _conv1d(x, w):
    out_channels, in_channels, k = w.shape
    return w.reshape(out_channels, in_channels * k) @ _im2col(x, k)


_erf = np.vectorize(math.erf)


def _gelu(x, approximate="none"):
    if approximate == "tanh":
        return 0.5 * x * (1 + np.tanh(np.sqrt(2 / np.pi) * (x + 0.044715 * x ** 3)))
    return 0.5 * x * (1 + _erf(x / np.sqrt(2)))


def _softplus(x, beta=1.0, threshold=20.0):
    return np.where(x * beta > threshold, x, np.log1p(np.exp(x * beta)) / beta)


def _max(x, dim, keepdim=False):
    return x.max(axis=dim, keepdims=keepdim)


def _sum(x, dim, keepdim=False):
    return x.sum(axis=dim, keepdims=keepdim)


def _over_all(fn):
    """A NumPy reduction over every element, in the [1] shape of the library's full reductions."""
    return lambda a: np.array([fn(a)])


def _logsumexp(x, dim, keepdim=False):
    top = x.max(axis=dim, keepdims=True)
    out = top + np.log(np.exp(x - top).sum(axis=dim, keepdims=True))
    return out if keepdim else np.squeeze(out, axis=dim)


def _softmax(x, dim):
    e = np.exp(x - x.max(axis=dim, keepdims=True))
    return e / e.sum(axis=dim, keepdims=True)


def _log_softmax(x, dim):
    shifted = x - x.max(axis=dim, keepdims=True)
    return shifted - np.log(np.exp(shifted).sum(axis=dim, keepdims=True))


TWO_D = ((3, 4),)
PAIR = ((3, 4), (3, 4))
PAIR_BROADCAST = ((3, 1), (3, 4))
THREE_D = ((2, 3, 4),)
FLOATS = (np.float32, np.float64)

OPS = [
    # Arithmetic between tensors: any strides on both devices, broadcasting for float32.
    Op("add", lambda a, b: a + b, np.add, PAIR, ALL_TYPES, layouts=WITH_BROADCAST,
       typed_layouts=ANY_LAYOUT, broadcast_shapes=PAIR_BROADCAST),
    Op("sub", lambda a, b: a - b, np.subtract, PAIR, ALL_TYPES, layouts=WITH_BROADCAST,
       typed_layouts=ANY_LAYOUT, broadcast_shapes=PAIR_BROADCAST),
    Op("mul", lambda a, b: a * b, np.multiply, PAIR, ALL_TYPES, layouts=WITH_BROADCAST,
       typed_layouts=ANY_LAYOUT, broadcast_shapes=PAIR_BROADCAST),
    Op("div", lambda a, b: a / b, np.divide, PAIR, FLOAT32 + (np.float64,),
       layouts=WITH_BROADCAST, typed_layouts=ANY_LAYOUT, broadcast_shapes=PAIR_BROADCAST),
    Op("div_broadcast_divisor", lambda a, b: a / b, np.divide, PAIR, FLOAT32,
       layouts=WITH_BROADCAST, broadcast_shapes=((3, 4), (1, 4))),
    # Arithmetic with a scalar, on either side.
    Op("add_scalar", lambda a: a + 3, lambda a: a + 3, TWO_D, ALL_TYPES),
    Op("rsub_scalar", lambda a: 3 - a, lambda a: 3 - a, TWO_D, ALL_TYPES),
    Op("mul_scalar", lambda a: a * -3, lambda a: a * -3, TWO_D, ALL_TYPES),
    Op("div_scalar", lambda a: a / 4.0, lambda a: a / 4.0, TWO_D, (np.float32, np.float64)),
    Op("rdiv_scalar", lambda a: 2.0 / a, lambda a: 2.0 / a, TWO_D, (np.float32, np.float64)),
    Op("neg", lambda a: -a, np.negative, TWO_D, ALL_TYPES),
    # Activations and unary functions.
    Op("relu", lambda a: a.relu(), lambda a: np.maximum(a, 0), TWO_D, ALL_TYPES),
    Op("leaky_relu", lambda a: a.leaky_relu(0.25), lambda a: np.where(a > 0, a, a * 0.25), TWO_D),
    Op("sigmoid", lambda a: a.sigmoid(), lambda a: 1 / (1 + np.exp(-a)), TWO_D),
    Op("tanh", lambda a: a.tanh(), np.tanh, TWO_D),
    Op("exp", lambda a: a.exp(), np.exp, TWO_D),
    Op("log", lambda a: a.log(), np.log, TWO_D, domains=("positive",)),
    Op("sqrt", lambda a: a.sqrt(), np.sqrt, TWO_D, (np.float32, np.float64),
       domains=("positive",)),
    Op("abs", lambda a: a.abs(), np.abs, TWO_D, ALL_TYPES),
    Op("sign", lambda a: a.sign(), np.sign, TWO_D, ALL_TYPES),
    # Matrix product: any strides (BLAS reads transposes and slices as they are), batch
    # dimensions broadcast.
    Op("matmul", lambda a, b: a @ b, np.matmul, ((3, 4), (4, 2)), ALL_TYPES,
       layouts=WITH_BROADCAST + (SLICED,), broadcast_shapes=((2, 3, 4), (4, 2))),
    # Reductions; the typed sums take dense operands only.
    Op("sum", lambda a: a.sum(), lambda a: np.array([a.sum()]), TWO_D, EVERY_TYPE,
       typed_layouts=DENSE),
    Op("sum_dim", lambda a: a.sum(1), lambda a: _sum(a, 1), TWO_D, EVERY_TYPE,
       typed_layouts=DENSE),
    Op("sum_dim_keepdim", lambda a: a.sum(0, keepdim=True), lambda a: _sum(a, 0, True), TWO_D,
       EVERY_TYPE, typed_layouts=DENSE),
    Op("max_dim", lambda a: a.max(1), lambda a: _max(a, 1), TWO_D, ALL_TYPES),
    Op("max_dim_keepdim", lambda a: a.max(0, keepdim=True), lambda a: _max(a, 0, True), TWO_D,
       ALL_TYPES),
    # Copies and views.
    Op("contiguous", lambda a: a.contiguous(), lambda a: a, TWO_D, ALL_TYPES),
    Op("reshape", lambda a: a.reshape([4, 3]), lambda a: a.reshape(4, 3), TWO_D, ALL_TYPES),
    Op("view", lambda a: a.view([2, 6]), lambda a: a.reshape(2, 6), TWO_D, ALL_TYPES,
       layouts=DENSE),
    Op("T", lambda a: a.T, lambda a: a.T, TWO_D, ALL_TYPES),
    Op("getitem", lambda a: a[1:, ::2], lambda a: a[1:, ::2], TWO_D, ALL_TYPES),
    # Convolution: the host's columns times the weights, cuDNN on the GPU.
    Op("im2col_1d", lambda x: sorvek.im2col_1d(x, 2, 1, 1, 1, 6), _im2col, ((2, 3, 5),),
       ALL_TYPES),
    Op("conv1d", lambda x, w: sorvek.nn.functional.conv1d(x, w, padding=1), _conv1d,
       ((2, 3, 5), (4, 3, 2))),
    # Casts: float32 to float32 is the tensor itself; the others do not record.
    Op("to_float32", lambda a: a.float(), lambda a: a.astype(np.float64), TWO_D, EVERY_TYPE,
       result="float32"),
    Op("to_float64", lambda a: a.to("float64"), lambda a: a.astype(np.float64), TWO_D,
       EVERY_TYPE, differentiable=False, result="float64"),
    Op("to_int32", lambda a: a.int(), lambda a: a.astype(np.int32), TWO_D, EVERY_TYPE,
       differentiable=False, result="int32"),
    Op("to_int64", lambda a: a.long(), lambda a: a.astype(np.int64), TWO_D, EVERY_TYPE,
       differentiable=False, result="int64"),
    Op("to_bool", lambda a: a.bool(), lambda a: a.astype(bool), TWO_D, EVERY_TYPE,
       differentiable=False, result="bool"),
    # Comparisons and logic: bool results, any strides and broadcasting on both devices.
    *(Op(name, call, reference, PAIR, EVERY_TYPE, differentiable=False, layouts=WITH_BROADCAST,
         broadcast_shapes=PAIR_BROADCAST, result="bool")
      for name, call, reference in [
          ("eq", lambda a, b: a == b, np.equal), ("ne", lambda a, b: a != b, np.not_equal),
          ("lt", lambda a, b: a < b, np.less), ("le", lambda a, b: a <= b, np.less_equal),
          ("gt", lambda a, b: a > b, np.greater), ("ge", lambda a, b: a >= b, np.greater_equal),
          ("logical_and", sorvek.logical_and, np.logical_and),
          ("logical_or", sorvek.logical_or, np.logical_or),
          ("logical_xor", sorvek.logical_xor, np.logical_xor)]),
    Op("lt_number", lambda a: a < 1, lambda a: a < 1, TWO_D, EVERY_TYPE, differentiable=False,
       result="bool"),
    Op("ge_number_reflected", lambda a: 1 <= a, lambda a: 1 <= a, TWO_D, EVERY_TYPE,
       differentiable=False, result="bool"),
    *(Op(name, call, reference, PAIR, BITWISE_TYPES, differentiable=False,
         layouts=WITH_BROADCAST, broadcast_shapes=PAIR_BROADCAST)
      for name, call, reference in [
          ("and", lambda a, b: a & b, np.bitwise_and), ("or", lambda a, b: a | b, np.bitwise_or),
          ("xor", lambda a, b: a ^ b, np.bitwise_xor)]),
    Op("invert", lambda a: ~a, np.invert, TWO_D, BITWISE_TYPES, differentiable=False),
    Op("logical_not", lambda a: a.logical_not(), np.logical_not, TWO_D, EVERY_TYPE,
       differentiable=False, result="bool"),
    Op("isfinite", lambda a: sorvek.isfinite(a), np.isfinite, TWO_D, EVERY_TYPE,
       differentiable=False, result="bool"),
    Op("any", lambda a: a.any(), lambda a: np.array([a.any()]), TWO_D, EVERY_TYPE,
       differentiable=False, result="bool"),
    Op("all_dim", lambda a: (a > 0).all(1), lambda a: (a > 0).all(axis=1), TWO_D, EVERY_TYPE,
       differentiable=False, result="bool"),
    Op("any_dim_keepdim", lambda a: sorvek.any(a < 0, 0, keepdim=True),
       lambda a: (a < 0).any(axis=0, keepdims=True), TWO_D, EVERY_TYPE, differentiable=False,
       result="bool"),
    # Selection: the gradient reaches each value where it was chosen.
    Op("where", sorvek.where, np.where, ((3, 4),) * 3, EVERY_TYPE, layouts=WITH_BROADCAST,
       broadcast_shapes=((3, 1), (1, 4), (3, 4)), domains=("mask",), grad_operands=(1, 2)),
    Op("where_number", lambda c, a: sorvek.where(c, a, 3), lambda c, a: np.where(c, a, 3), PAIR,
       ALL_TYPES, domains=("mask",), grad_operands=(1,)),
    Op("masked_fill", lambda a, m: a.masked_fill(m, 3), lambda a, m: np.where(m, 3, a), PAIR,
       ALL_TYPES, layouts=WITH_BROADCAST, broadcast_shapes=((3, 4), (1, 4)),
       domains=("any", "mask"), grad_operands=(0,)),
    # Losses.
    Op("huber_loss", lambda p, t: p.huber_loss(t), _huber, PAIR),
    Op("mse_loss", lambda p, t: sorvek.nn.functional.mse_loss(p, t),
       lambda p, t: np.array([((p - t) ** 2).mean()]), PAIR, (np.float32, np.float64)),
    Op("cross_entropy", lambda x, t: sorvek.nn.functional.cross_entropy(x, t), _cross_entropy,
       PAIR, domains=("any", "distribution"), grad_operands=(0,)),
    # Creation from a tensor (matrix products: the matmul row above).
    Op("full_like", lambda a: sorvek.full_like(a, 3), lambda a: np.full_like(a, 3), TWO_D,
       ALL_TYPES, differentiable=False),
]


# ---- shapes, views and indexing ------------------------------------------------------------------

def _index(values, like):
    """An int64 index tensor on the operand's device."""
    return sorvek.from_numpy(np.array(values, dtype=np.int64), like.device)


_ROWS = [[0, 2], [2, 2]]  # an embedding lookup with a repeated row: its gradient adds up
_GATHER = [[0, 3], [1, 1], [2, 0]]
_SCATTER = [[2, 0, 2, 1], [2, 2, 0, 1]]


def _scatter_add(a, b):
    out = a.copy()
    np.add.at(out, (np.array(_SCATTER), np.arange(4)[None, :]), b)
    return out


THREE_D = ((2, 3, 4),)

OPS += [
    Op("view_sizes", lambda a: a.view(2, -1), lambda a: a.reshape(2, 6), TWO_D, ALL_TYPES,
       layouts=DENSE),
    Op("reshape_sizes", lambda a: a.reshape(-1, 3), lambda a: a.reshape(4, 3), TWO_D, ALL_TYPES),
    Op("permute", lambda a: a.permute(2, 0, 1), lambda a: np.transpose(a, (2, 0, 1)), THREE_D,
       ALL_TYPES),
    Op("transpose_3d", lambda a: a.transpose(0, 2), lambda a: np.swapaxes(a, 0, 2), THREE_D,
       ALL_TYPES),
    Op("swapaxes", lambda a: a.swapaxes(-1, 0), lambda a: np.swapaxes(a, -1, 0), THREE_D,
       ALL_TYPES),
    Op("unsqueeze", lambda a: a.unsqueeze(1), lambda a: np.expand_dims(a, 1), TWO_D, ALL_TYPES),
    Op("squeeze", lambda a: a.squeeze(), np.squeeze, ((3, 1, 4),), ALL_TYPES),
    Op("squeeze_dim", lambda a: a.squeeze(-2), lambda a: np.squeeze(a, -2), ((3, 1, 4),),
       ALL_TYPES),
    Op("expand", lambda a: a.expand(2, -1, 4), lambda a: np.broadcast_to(a, (2, 3, 4)),
       ((3, 1),), ALL_TYPES),
    Op("flatten", lambda a: a.flatten(1), lambda a: a.reshape(2, 12), THREE_D, ALL_TYPES),
    Op("narrow", lambda a: a.narrow(1, 1, 2), lambda a: a[:, 1:3], TWO_D, ALL_TYPES),
    Op("split", lambda a: a.split(3, 1)[1], lambda a: a[:, 3:], TWO_D, ALL_TYPES),
    Op("chunk", lambda a: a.chunk(2, 0)[1], lambda a: a[2:], TWO_D, ALL_TYPES),
    Op("cat", lambda a, b: sorvek.cat([a, b, a], 1), lambda a, b: np.concatenate([a, b, a], 1),
       ((3, 4), (3, 2)), ALL_TYPES),
    Op("stack", lambda a, b: sorvek.stack([a, b], -1), lambda a, b: np.stack([a, b], -1), PAIR,
       ALL_TYPES),
    Op("index_select", lambda a: a.index_select(1, _index([2, 0, 2], a)),
       lambda a: np.take(a, [2, 0, 2], axis=1), TWO_D, ALL_TYPES),
    Op("embedding", lambda a: a[_index(_ROWS, a)], lambda a: a[np.array(_ROWS)], TWO_D, ALL_TYPES),
    Op("getitem_mixed", lambda a: a[None, [0, 2], ..., [1, 3]],
       lambda a: a[None, [0, 2], ..., [1, 3]], TWO_D, ALL_TYPES),
    Op("getitem_mask", lambda a: a[:, np.array([True, False, True, True])],
       lambda a: a[:, np.array([True, False, True, True])], TWO_D, ALL_TYPES),
    Op("gather", lambda a: a.gather(1, _index(_GATHER, a)),
       lambda a: np.take_along_axis(a, np.array(_GATHER), 1), TWO_D, ALL_TYPES),
    Op("scatter_add", lambda a, b: a.scatter_add(0, _index(_SCATTER, a), b), _scatter_add,
       ((3, 4), (2, 4)), ALL_TYPES),
    Op("tril", lambda a: a.tril(1), lambda a: np.tril(a, 1), THREE_D, ALL_TYPES),
    Op("triu", lambda a: sorvek.triu(a, -1), lambda a: np.triu(a, -1), TWO_D, ALL_TYPES),
    # Reductions over several dimensions, min, cumsum, norm and softmax.
    Op("sum_dims", lambda a: a.sum((0, 2)), lambda a: a.sum(axis=(0, 2)), THREE_D, ALL_TYPES),
    Op("sum_dims_keepdim", lambda a: a.sum((-1, 0), keepdim=True),
       lambda a: a.sum(axis=(0, 2), keepdims=True), THREE_D, ALL_TYPES),
    Op("mean", lambda a: a.mean(), _over_all(np.mean), TWO_D, FLOATS),
    Op("mean_dims", lambda a: a.mean((0, 2)), lambda a: a.mean(axis=(0, 2)), THREE_D, FLOATS),
    Op("mean_leading_dims", lambda a: a.mean((1, 0)), lambda a: a.mean(axis=(0, 1)), THREE_D,
       FLOATS),
    Op("mean_dim_keepdim", lambda a: a.mean(-1, keepdim=True),
       lambda a: a.mean(axis=-1, keepdims=True), THREE_D, FLOATS),
    Op("var", lambda a: a.var(), _over_all(lambda a: a.var(ddof=1)), TWO_D, FLOATS),
    Op("var_dims_correction0", lambda a: a.var((0, 2), correction=0),
       lambda a: a.var(axis=(0, 2)), THREE_D, FLOATS),
    Op("std_dim_keepdim", lambda a: a.std(1, keepdim=True),
       lambda a: a.std(axis=1, ddof=1, keepdims=True), THREE_D, FLOATS),
    Op("std", lambda a: a.std(), _over_all(lambda a: a.std(ddof=1)), TWO_D, FLOATS),
    Op("max", lambda a: a.max(), _over_all(np.max), TWO_D, ALL_TYPES),
    Op("min", lambda a: a.min(), _over_all(np.min), TWO_D, ALL_TYPES),
    Op("min_dim", lambda a: a.min(1), lambda a: a.min(axis=1), THREE_D, ALL_TYPES),
    Op("min_dim_keepdim", lambda a: a.min(-3, keepdim=True),
       lambda a: a.min(axis=0, keepdims=True), THREE_D, ALL_TYPES),
    Op("amax_dims", lambda a: a.amax((0, 2)), lambda a: a.max(axis=(0, 2)), THREE_D, ALL_TYPES),
    Op("amin_dim_keepdim", lambda a: a.amin(-1, keepdim=True),
       lambda a: a.min(axis=-1, keepdims=True), THREE_D, ALL_TYPES),
    Op("argmax", lambda a: a.argmax(), _over_all(np.argmax), TWO_D, ALL_TYPES,
       differentiable=False),
    Op("argmax_dim", lambda a: a.argmax(1), lambda a: a.argmax(axis=1), THREE_D, ALL_TYPES,
       differentiable=False),
    Op("argmin_dim_keepdim", lambda a: a.argmin(0, keepdim=True),
       lambda a: a.argmin(axis=0, keepdims=True), THREE_D, ALL_TYPES, differentiable=False),
    Op("logsumexp", lambda a: a.logsumexp(1), lambda a: _logsumexp(a, 1), THREE_D, FLOATS),
    Op("logsumexp_dims_keepdim", lambda a: a.logsumexp((0, -1), keepdim=True),
       lambda a: _logsumexp(a, (0, 2), True), THREE_D, FLOATS),
    Op("prod", lambda a: a.prod(), _over_all(np.prod), TWO_D, ALL_TYPES),
    Op("prod_dim", lambda a: a.prod(1), lambda a: a.prod(axis=1), THREE_D, ALL_TYPES),
    Op("cumsum", lambda a: a.cumsum(1), lambda a: np.cumsum(a, axis=1), THREE_D, ALL_TYPES),
    Op("cumsum_last", lambda a: a.cumsum(-1), lambda a: np.cumsum(a, axis=-1), TWO_D,
       ALL_TYPES),
    Op("norm", lambda a: a.norm(), _over_all(lambda a: np.sqrt((a * a).sum())), TWO_D, FLOATS),
    Op("norm_1_dim", lambda a: a.norm(1, 1), lambda a: np.abs(a).sum(axis=1), THREE_D, FLOATS),
    Op("norm_inf_dims_keepdim", lambda a: a.norm(float("inf"), (0, 2), keepdim=True),
       lambda a: np.abs(a).max(axis=(0, 2), keepdims=True), THREE_D, FLOATS),
    Op("softmax", lambda a: a.softmax(-1), lambda a: _softmax(a, -1), THREE_D, FLOATS),
    Op("softmax_dim0", lambda a: sorvek.softmax(a, 0), lambda a: _softmax(a, 0), THREE_D,
       FLOATS),
    Op("log_softmax", lambda a: a.log_softmax(1), lambda a: _log_softmax(a, 1), THREE_D, FLOATS),
    Op("log_softmax_functional", lambda a: sorvek.nn.functional.log_softmax(a, dim=-1),
       lambda a: _log_softmax(a, -1), TWO_D, FLOATS),
    # Elementwise math: powers, bounds and the float functions.
    Op("pow_scalar", lambda a: a ** 3, lambda a: a ** 3, TWO_D, ALL_TYPES),
    Op("pow_fraction", lambda a: a.pow(0.5), np.sqrt, TWO_D, FLOATS, domains=("positive",)),
    Op("rpow_scalar", lambda a: 2 ** a, lambda a: 2 ** a, TWO_D, ALL_TYPES,
       domains=("positive",)),
    Op("pow", lambda a, b: a ** b, np.power, PAIR, ALL_TYPES, layouts=WITH_BROADCAST,
       typed_layouts=ANY_LAYOUT, broadcast_shapes=PAIR_BROADCAST,
       domains=("positive", "positive")),
    Op("pow_function", lambda a, b: sorvek.pow(a, b), np.power, PAIR, FLOATS,
       domains=("positive", "any")),
    Op("clamp", lambda a: a.clamp(-1, 1), lambda a: np.clip(a, -1, 1), TWO_D, ALL_TYPES),
    Op("clamp_min", lambda a: sorvek.clamp(a, min=1), lambda a: np.maximum(a, 1), TWO_D,
       ALL_TYPES),
    Op("clip_max_float", lambda a: a.clip(max=0.75), lambda a: np.minimum(a, 0.75), TWO_D, FLOATS),
    Op("clamp_tensor_bounds", lambda a, b: a.clamp(min=b, max=b * 0 + 1.25),
       lambda a, b: np.minimum(np.maximum(a, b), 1.25), PAIR, FLOATS),
    Op("maximum", lambda a, b: sorvek.maximum(a, b), np.maximum, PAIR, ALL_TYPES,
       layouts=WITH_BROADCAST, typed_layouts=ANY_LAYOUT, broadcast_shapes=PAIR_BROADCAST),
    Op("minimum", lambda a, b: a.minimum(b), np.minimum, PAIR, ALL_TYPES,
       layouts=WITH_BROADCAST, typed_layouts=ANY_LAYOUT, broadcast_shapes=PAIR_BROADCAST),
    Op("square", lambda a: a.square(), np.square, TWO_D, ALL_TYPES),
    Op("reciprocal", lambda a: a.reciprocal(), lambda a: 1 / a, TWO_D, FLOATS),
    Op("rsqrt", lambda a: sorvek.rsqrt(a), lambda a: 1 / np.sqrt(a), TWO_D, FLOATS,
       domains=("positive",)),
    Op("sin", lambda a: a.sin(), np.sin, TWO_D, FLOATS),
    Op("cos", lambda a: sorvek.cos(a), np.cos, TWO_D, FLOATS),
    Op("gelu", lambda a: sorvek.nn.functional.gelu(a), _gelu, TWO_D, FLOATS),
    Op("gelu_tanh", lambda a: sorvek.nn.functional.gelu(a, approximate="tanh"),
       lambda a: _gelu(a, "tanh"), TWO_D, FLOATS),
    Op("silu", lambda a: sorvek.nn.functional.silu(a), lambda a: a / (1 + np.exp(-a)), TWO_D,
       FLOATS),
    Op("softplus", lambda a: sorvek.nn.functional.softplus(a, beta=2, threshold=2),
       lambda a: _softplus(a, 2, 2), TWO_D, FLOATS),
]

# Rows whose gradient comes from a fused kernel with no recording form: a backward pass that
# creates a graph refuses them with "double backward is not supported for <op>" (or, for a
# power of two tensors, "the second derivative of pow() is not supported").
NO_DOUBLE_BACKWARD = {
    "sin", "cos", "reciprocal", "rsqrt", "gelu", "gelu_tanh", "silu", "softplus", "pow",
    "pow_function", "prod", "prod_dim", "var", "var_dims_correction0", "std", "std_dim_keepdim",
    "logsumexp", "logsumexp_dims_keepdim", "norm", "softmax", "softmax_dim0", "log_softmax",
    "log_softmax_functional",
}


def _layer_norm(x, w, b, eps=1e-5):
    mean = x.mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(x.var(axis=-1, keepdims=True) + eps) * w + b


# Normalisation layers.
OPS += [
    Op("layer_norm", lambda x, w, b: sorvek.nn.functional.layer_norm(x, 4, w, b), _layer_norm,
       ((2, 3, 4), (4,), (4,))),
]
NO_DOUBLE_BACKWARD |= {"layer_norm"}


def _attention(q, k, v, mask=None, causal=False):
    scores = q @ np.swapaxes(k, -1, -2) / np.sqrt(q.shape[-1])
    if causal:
        mask = np.tril(np.ones(scores.shape[-2:], dtype=bool))
    if mask is not None:
        scores = np.where(mask, scores, -np.inf) if mask.dtype == bool else scores + mask
    top = scores.max(axis=-1, keepdims=True)
    empty = np.isneginf(top)  # no key takes part: weights 0
    e = np.where(empty, 0.0, np.exp(scores - np.where(empty, 0.0, top)))
    total = e.sum(axis=-1, keepdims=True)
    return e / np.where(total == 0, 1.0, total) @ v


def _sdpa(*args, **kwargs):
    return sorvek.nn.functional.scaled_dot_product_attention(*args, **kwargs)


# Attention; the broadcast shapes broadcast the batch dimensions of query, key and value (and
# the mask), with E != Ev and L != S.
ATTENTION_SHAPES = ((2, 3, 4), (2, 5, 4), (2, 5, 3))
ATTENTION_BROADCAST = ((2, 1, 3, 4), (1, 2, 5, 4), (2, 2, 5, 3))
OPS += [
    Op("scaled_dot_product_attention", _sdpa, _attention, ATTENTION_SHAPES,
       layouts=WITH_BROADCAST + (SLICED,), broadcast_shapes=ATTENTION_BROADCAST),
    Op("scaled_dot_product_attention_causal", lambda q, k, v: _sdpa(q, k, v, is_causal=True),
       lambda q, k, v: _attention(q, k, v, causal=True), ((2, 5, 4), (2, 3, 4), (2, 3, 2)),
       layouts=WITH_BROADCAST + (SLICED,),
       broadcast_shapes=((2, 1, 5, 4), (2, 2, 3, 4), (1, 1, 3, 2))),
    Op("scaled_dot_product_attention_bool_mask", lambda q, k, v, m: _sdpa(q, k, v, attn_mask=m),
       # The numeric gradients hand the mask over as float64 0 and 1.
       lambda q, k, v, m: _attention(q, k, v, mask=m.astype(bool)),
       ATTENTION_SHAPES + ((2, 3, 5),),
       layouts=WITH_BROADCAST, broadcast_shapes=ATTENTION_BROADCAST + ((3, 1),),
       domains=("any", "any", "any", "mask"), grad_operands=(0, 1, 2)),
    Op("scaled_dot_product_attention_float_mask", lambda q, k, v, m: _sdpa(q, k, v, attn_mask=m),
       lambda q, k, v, m: _attention(q, k, v, mask=m), ATTENTION_SHAPES + ((3, 5),),
       layouts=WITH_BROADCAST, broadcast_shapes=ATTENTION_BROADCAST + ((2, 1, 1, 5),),
       grad_operands=(0, 1, 2)),
]
NO_DOUBLE_BACKWARD |= {"scaled_dot_product_attention", "scaled_dot_product_attention_causal",
                       "scaled_dot_product_attention_bool_mask",
                       "scaled_dot_product_attention_float_mask"}


def _linear(x, w, b=None):
    y = x @ w.T
    return y if b is None else y + b


# Linear layers: the float32 calls take one native product over every leading dimension (the
# sliced input folds its rows in place, the transposed one is copied first); float64 takes the
# composite path (which adds a bias to float32 results only).
OPS += [
    Op("linear", lambda x, w, b: sorvek.nn.functional.linear(x, w, b), _linear,
       ((2, 3, 4), (5, 4), (5,)), layouts=ANY_LAYOUT + (SLICED,)),
    Op("linear_no_bias", lambda x, w: sorvek.nn.functional.linear(x, w), _linear,
       ((3, 4), (5, 4)), FLOATS, layouts=ANY_LAYOUT + (SLICED,)),
    Op("linear_vector_input", lambda x, w, b: sorvek.nn.functional.linear(x, w, b), _linear,
       ((4,), (5, 4), (5,)), layouts=ANY_LAYOUT + (SLICED,)),
]
