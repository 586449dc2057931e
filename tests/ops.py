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

# The layouts an operand can come in; every one holds the same logical values.
CONTIGUOUS, TRANSPOSED, OFFSET, NEGATIVE_STEP, BROADCAST, BROADCAST_VIEW = (
    "contiguous", "transposed", "offset", "negative_step", "broadcast", "broadcast_view")
# Strided views with no elements: no operation declares them, but each device must answer them
# alike (the same result or the same error).
EMPTY_VIEW = "empty_view"
LAYOUTS = (CONTIGUOUS, TRANSPOSED, OFFSET, NEGATIVE_STEP, BROADCAST, BROADCAST_VIEW, EMPTY_VIEW)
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
    # Per operand: "any" (both signs, away from 0), "positive", or "distribution" (rows of
    # probabilities, the cross-entropy target).
    domains: tuple = ()
    grad_operands: tuple | None = None  # the operands to check the gradient of; None: all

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


TWO_D = ((3, 4),)
PAIR = ((3, 4), (3, 4))
PAIR_BROADCAST = ((3, 1), (3, 4))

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
    # Matrix product: dense operands only, batch dimensions broadcast.
    Op("matmul", lambda a, b: a @ b, np.matmul, ((3, 4), (4, 2)), ALL_TYPES,
       layouts=DENSE + (BROADCAST,), broadcast_shapes=((2, 3, 4), (4, 2))),
    # Reductions; the typed sums take dense operands only.
    Op("sum", lambda a: a.sum(), lambda a: np.array([a.sum()]), TWO_D, ALL_TYPES,
       typed_layouts=DENSE),
    Op("sum_dim", lambda a: a.sum(1), lambda a: _sum(a, 1), TWO_D, ALL_TYPES,
       typed_layouts=DENSE),
    Op("sum_dim_keepdim", lambda a: a.sum(0, keepdim=True), lambda a: _sum(a, 0, True), TWO_D,
       ALL_TYPES, typed_layouts=DENSE),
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
    # Losses.
    Op("huber_loss", lambda p, t: p.huber_loss(t), _huber, PAIR),
    Op("mse_loss", lambda p, t: sorvek.nn.functional.mse_loss(p, t),
       lambda p, t: np.array([((p - t) ** 2).mean()]), PAIR, (np.float32, np.float64)),
    Op("cross_entropy", lambda x, t: sorvek.nn.functional.cross_entropy(x, t), _cross_entropy,
       PAIR, domains=("any", "distribution"), grad_operands=(0,)),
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
