"""Property-based tests against NumPy: random shapes (with zero-length dimensions and 0-d
tensors), random layouts (slices with any step, negative ones too, transposes, offsets), all four
dtypes and both devices. Each case either matches NumPy (exactly, or within the stated tolerance
for float math) or raises one of the documented errors that apply to it; never a crash.

The default run is bounded: a fixed seed and a few hundred examples per property. A long run
draws new cases each time: SORVEK_FUZZ_EXAMPLES=20000 pytest tests/test_fuzz_numpy.py"""

import os
import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import sorvek
from helpers import DEVICES

LONG_RUN = "SORVEK_FUZZ_EXAMPLES" in os.environ
EXAMPLES = int(os.environ.get("SORVEK_FUZZ_EXAMPLES", "250"))
settings.register_profile(
    "sorvek-fuzz", max_examples=EXAMPLES, derandomize=not LONG_RUN, deadline=None,
    database=None, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.function_scoped_fixture])
FUZZ = settings.get_profile("sorvek-fuzz")
# The emulated GPU runs every GPU thread on the host: a third of the examples there.
FUZZ_GPU = settings(FUZZ, max_examples=max(1, EXAMPLES // 3))

NP_TYPES = [np.float32, np.float64, np.int32, np.int64]


def fuzz(**strategies):
    """The property once per device of this build, each run with its own example count."""
    def decorate(test):
        runs = {"cpu": FUZZ(given(**strategies)(test)), "cuda": FUZZ_GPU(given(**strategies)(test))}

        @pytest.mark.parametrize("device", DEVICES)
        def run(device):
            runs[device](device=device)
        run.__name__ = test.__name__
        return run
    return decorate


# ---- the documented errors ----------------------------------------------------------------------

EMPTY = r"^Tensor dimensions must be positive$"
CONTIGUOUS = r"requires? (a )?contiguous tensor"
ZERO_DIVISOR = r"\(\): integer division by zero$"
TYPED_BROADCAST = r"^Broadcasting is not yet supported for non-float32 dtypes\.$"
NOT_BROADCASTABLE = r"^Shapes are not broadcastable for elementwise op: "
GUARD = r"\(\) does not yet support dtype '"


class Expected:
    """What a case may do besides matching NumPy: `must` are errors one of which it has to raise
    (NumPy gives a value, this library documents an error), `may` errors it is allowed to raise
    instead of the value (a device's own limits, such as contiguous operands)."""

    def __init__(self):
        self.must, self.may = [], []

    def check(self, ours, reference, compare):
        try:
            result = ours()
        except Exception as error:  # every documented error is an Exception; a crash is not
            text = str(error)
            allowed = self.must + self.may
            assert any(re.search(p, text) for p in allowed), (
                f"undocumented error {type(error).__name__}: {text!r}; allowed: {allowed}")
            return
        assert not self.must, f"expected one of {self.must}, got a result"
        compare(result, reference())


def exact(result, expected):
    expected = np.asarray(expected)
    got = result.to_numpy()
    assert got.shape == expected.shape, (got.shape, expected.shape)
    assert got.dtype == expected.dtype, (got.dtype, expected.dtype)
    np.testing.assert_array_equal(got, expected)


def close(rtol, atol=0.0):
    def compare(result, expected):
        expected = np.asarray(expected)
        got = result.to_numpy()
        assert got.shape == expected.shape and got.dtype == expected.dtype
        np.testing.assert_allclose(got, expected, rtol=rtol, atol=atol)
    return compare


# ---- tensors in random layouts ------------------------------------------------------------------

def element_values(np_type, small=False):
    if np_type in (np.int32, np.int64):
        info = np.iinfo(np_type)
        return st.integers(-20, 20) if small else st.one_of(
            st.integers(-20, 20), st.integers(int(info.min), int(info.max)))
    width = 32 if np_type == np.float32 else 64
    if small:
        return st.integers(-20, 20).map(float)
    return st.one_of(st.floats(-100, 100, width=width),
                     st.floats(allow_nan=False, allow_infinity=False, width=width))


shapes = hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=4)


@st.composite
def laid_out(draw, shape, np_type, device, small=False):
    """(tensor, array): the array's values in `shape`, and a tensor holding them in a random
    layout: contiguous, or a slice of a larger tensor with steps (negative too) and offsets,
    possibly with its dimensions swapped by transposes."""
    values = draw(hnp.arrays(np_type, shape, elements=element_values(np_type, small)))
    ndim = len(shape)
    swaps = draw(st.lists(st.tuples(st.integers(0, ndim - 1), st.integers(0, ndim - 1)),
                          max_size=2)) if ndim >= 2 else []
    # The layout before the transposes: swapping undoes itself, so apply them in reverse.
    before = values
    for d0, d1 in reversed(swaps):
        before = before.swapaxes(d0, d1)
    if ndim == 0:  # from_numpy makes a 0-d array a (1,) tensor: index its element instead
        t = sorvek.from_numpy(before.reshape(1), device)[0]
    elif draw(st.booleans()):
        slices, lengths = [], []
        for size in before.shape:
            step = draw(st.sampled_from([1, 2, 3, -1, -2]))
            offset = draw(st.integers(0, 2))  # elements skipped before the first one
            lengths.append(offset + max(size, 1) * abs(step))
            start = offset if step > 0 else lengths[-1] - 1 - offset
            stop = start + size * step
            slices.append(slice(start, stop if stop >= 0 else None, step))
        base = np.full(lengths, 7, np_type)  # filler around the elements
        base[tuple(slices)] = before
        t = sorvek.from_numpy(base, device)[tuple(slices)]
    elif before.size == 0:
        # Empty: the end of a tensor with no zero-length dimension, so the view's first element
        # lies one past the allocation, where any read is out of bounds.
        base = np.ones([max(size, 1) for size in before.shape], np_type)
        t = sorvek.from_numpy(base, device)[tuple(
            slice(0, size) if size else slice(1, 1) for size in before.shape)]
    else:
        t = sorvek.from_numpy(np.ascontiguousarray(before), device)
    for d0, d1 in swaps:
        t = t.transpose(d0, d1)
    assert t.shape == list(shape)
    return t, values


def dtypes():
    return st.sampled_from(NP_TYPES)


def quiet():
    return np.errstate(all="ignore")


# ---- views --------------------------------------------------------------------------------------

@fuzz(data=st.data())
def test_views_and_copies_of_views_match_numpy(device, data):
    np_type = data.draw(dtypes())
    shape = data.draw(shapes)
    t, a = data.draw(laid_out(shape, np_type, device))
    exact(t, a)
    np.testing.assert_array_equal(np.asarray(t), a)
    if a.ndim:
        exact(t.T, a.T)
        exact(t.transpose(0, -1), a.swapaxes(0, -1))
    expected = Expected()
    if a.size == 0 and not t.is_contiguous():
        expected.must.append(EMPTY)
    expected.check(lambda: t.contiguous(), lambda: a, exact)
    expected.check(lambda: t.reshape([-1]), lambda: a.reshape(-1), exact)
    other = "cpu" if device == "cuda" else DEVICES[-1]
    moved = Expected()
    if a.size == 0 and other != device:
        moved.must.append(EMPTY)
    if not t.is_contiguous() and np_type != np.float32 and other != device:
        moved.must.append(GUARD)
    moved.check(lambda: t.to(other), lambda: a, exact)


# ---- elementwise arithmetic ---------------------------------------------------------------------

ELEMENTWISE = {"add": (lambda x, y: x + y, np.add), "sub": (lambda x, y: x - y, np.subtract),
               "mul": (lambda x, y: x * y, np.multiply), "div": (lambda x, y: x / y, None)}


def wrap(values, np_type):
    bits = np.iinfo(np_type).bits
    return np.array([(int(v) + 2 ** (bits - 1)) % 2 ** bits - 2 ** (bits - 1) for v in
                     np.ravel(values)], np_type).reshape(np.shape(values))


def truncating_division(x, y, np_type):
    """Integer division toward zero, wrapping like the other integer operations."""
    x, y = np.broadcast_arrays(np.asarray(x, np_type), np.asarray(y, np_type))
    q = [0 if b == 0 else (abs(int(a)) // abs(int(b))) * (1 if (a < 0) == (b < 0) else -1)
         for a, b in zip(np.ravel(x), np.ravel(y))]
    return wrap(np.array(q, object).reshape(x.shape), np_type)


def numpy_binary(name, x, y, np_type):
    with quiet():
        if name != "div":
            return ELEMENTWISE[name][1](x, y).astype(np_type)
        if np_type in (np.int32, np.int64):
            return truncating_division(x, y, np_type)
        return np.true_divide(x, y).astype(np_type)


@st.composite
def shape_pairs(draw):
    """Two shapes that broadcast together, or now and then two arbitrary ones."""
    if draw(st.integers(0, 9)) == 0:
        return draw(shapes), draw(shapes)
    pair = draw(hnp.mutually_broadcastable_shapes(num_shapes=2, min_dims=0, max_dims=4,
                                                  min_side=0, max_side=4))
    return pair.input_shapes


def broadcast_shape(x, y):
    try:
        return np.broadcast_shapes(x, y)
    except ValueError:
        return None


@fuzz(data=st.data(), name=st.sampled_from(sorted(ELEMENTWISE)))
def test_elementwise_arithmetic_matches_numpy(device, data, name):
    np_type = data.draw(dtypes())
    shape_a, shape_b = data.draw(shape_pairs())
    if np_type != np.float32 and data.draw(st.booleans()):
        shape_b = shape_a  # the typed paths need equal shapes: test those often
    ta, a = data.draw(laid_out(shape_a, np_type, device))
    tb, b = data.draw(laid_out(shape_b, np_type, device))
    out_shape = broadcast_shape(shape_a, shape_b)
    expected = Expected()
    if np_type != np.float32 and shape_a != shape_b:
        expected.must.append(TYPED_BROADCAST)
    elif out_shape is None:
        expected.must.append(NOT_BROADCASTABLE)
    elif 0 in out_shape:
        expected.must.append(EMPTY)
    elif name == "div" and np_type in (np.int32, np.int64) and (b == 0).any():
        expected.must.append(ZERO_DIVISOR)
    if device == "cuda" and not (ta.is_contiguous() and tb.is_contiguous()):
        expected.may.append(CONTIGUOUS)
    expected.check(lambda: ELEMENTWISE[name][0](ta, tb),
                   lambda: numpy_binary(name, a, b, np_type), exact)


# ---- arithmetic with a scalar -------------------------------------------------------------------

scalars = st.one_of(st.integers(-20, 20), st.integers(-2**70, 2**70),
                    st.floats(allow_nan=False, allow_infinity=False),
                    st.floats(-20, 20).map(lambda v: round(v, 1)))


def scalar_in(s, np_type):
    """The scalar as the element type sees it: float32 rounded from double precision, float64 the
    nearest double, integers saturated (a float truncated toward zero first)."""
    if np_type == np.float32:
        with quiet():  # beyond the float32 range: infinity
            return np.float32(float(s))
    if np_type == np.float64:
        return np.float64(float(s))
    info = np.iinfo(np_type)
    value = int(s) if isinstance(s, int) and -2**63 <= s < 2**63 else int(np.trunc(float(s)))
    return np_type(min(max(value, int(info.min)), int(info.max)))


SCALAR_OPS = {
    "t + s": (lambda t, s: t + s, lambda a, c: a + c),
    "t - s": (lambda t, s: t - s, lambda a, c: a - c),
    "t * s": (lambda t, s: t * s, lambda a, c: a * c),
    "t / s": (lambda t, s: t / s, None),
    "s + t": (lambda t, s: s + t, lambda a, c: a + c),
    "s * t": (lambda t, s: s * t, lambda a, c: a * c),
    "s - t": (lambda t, s: s - t, lambda a, c: a * np.asarray(-1, a.dtype) + c),
    "s / t": (lambda t, s: s / t, None),  # (t * 0 + s) / t
    "-t": (lambda t, s: -t, lambda a, c: a * np.asarray(-1, a.dtype)),
}


def numpy_scalar_op(name, a, s, np_type):
    c = np.asarray(scalar_in(s, np_type), np_type)
    integer = np_type in (np.int32, np.int64)
    with quiet():
        if name == "t / s":
            return truncating_division(a, c, np_type) if integer else (a / c).astype(np_type)
        if name == "s / t":
            filled = np.broadcast_to(a * np.asarray(0, np_type) + c, a.shape)
            return truncating_division(filled, a, np_type) if integer else (filled / a).astype(np_type)
        return np.asarray(SCALAR_OPS[name][1](a, c)).astype(np_type).reshape(a.shape)


@fuzz(data=st.data(), name=st.sampled_from(sorted(SCALAR_OPS)), s=scalars)
def test_scalar_arithmetic_matches_numpy(device, data, name, s):
    np_type = data.draw(dtypes())
    t, a = data.draw(laid_out(data.draw(shapes), np_type, device))
    integer = np_type in (np.int32, np.int64)
    expected = Expected()
    if a.size == 0:
        expected.must.append(EMPTY)
    if integer and ((name == "t / s" and scalar_in(s, np_type) == 0) or
                      (name == "s / t" and (a == 0).any())):
        expected.must.append(ZERO_DIVISOR)
    if device == "cuda" and not t.is_contiguous():
        expected.may.append(CONTIGUOUS)
    expected.check(lambda: SCALAR_OPS[name][0](t, s), lambda: numpy_scalar_op(name, a, s, np_type),
                   exact)


# ---- unary functions ----------------------------------------------------------------------------

def leaky(a, slope, np_type):
    if np_type == np.float32:
        return np.where(a > 0, a, a * np.float32(slope)).astype(np_type)
    if np_type == np.float64:
        return np.where(a > 0, a, a * slope)
    info = np.iinfo(np_type)

    def one(v):  # the double product, truncated toward zero and saturated
        if v > 0:
            return int(v)
        product = float(int(v)) * slope
        return min(max(int(product), int(info.min)), int(info.max))
    return np.array([one(v) for v in np.ravel(a)], np_type).reshape(a.shape)


def sigmoid32(a):
    return (1.0 / (np.exp(-a.astype(np.float64)) + 1.0)).astype(np.float32)


# name: (call, NumPy reference, dtypes with a path, tolerance or None for exact)
UNARY = {
    "relu": (lambda t: t.relu(), lambda a, k: np.where(a > 0, a, 0).astype(k), NP_TYPES, None),
    "abs": (lambda t: t.abs(), lambda a, k: np.abs(a), NP_TYPES, None),
    "sign": (lambda t: t.sign(), lambda a, k: np.sign(a), NP_TYPES, None),
    "sqrt": (lambda t: t.sqrt(), lambda a, k: np.sqrt(a), [np.float32, np.float64], None),
    "leaky_relu": (lambda t: t.leaky_relu(0.3), lambda a, k: leaky(a, 0.3, k), NP_TYPES, None),
    "exp": (lambda t: t.exp(), lambda a, k: np.exp(a), [np.float32], 3e-6),
    "log": (lambda t: t.log(), lambda a, k: np.log(a), [np.float32], 3e-6),
    "tanh": (lambda t: t.tanh(), lambda a, k: np.tanh(a), [np.float32], 3e-6),
    "sigmoid": (lambda t: t.sigmoid(), lambda a, k: sigmoid32(a), [np.float32], 3e-6),
}


@fuzz(data=st.data(), name=st.sampled_from(sorted(UNARY)))
def test_unary_functions_match_numpy(device, data, name):
    call, reference, supported, tolerance = UNARY[name]
    np_type = data.draw(dtypes())
    t, a = data.draw(laid_out(data.draw(shapes), np_type, device))
    expected = Expected()
    if np_type not in supported:
        expected.must.append(r"^sqrt\(\): dtype '" if name == "sqrt" else GUARD)
    if a.size == 0:
        expected.must.append(EMPTY)  # also before the dtype check: the operand is copied first
    compare = exact if tolerance is None else close(tolerance, 1e-37)
    with quiet():
        expected.check(lambda: call(t), lambda: reference(a, np_type), compare)


# ---- reductions ---------------------------------------------------------------------------------

def sum_type(np_type):
    return {np.float32: np.float32, np.float64: np.float64}.get(np_type, np.int64)


def as_reduced(values):
    """NumPy's reduction result in this library's shape: a 0-d result is (1,)."""
    values = np.asarray(values)
    return values.reshape(1) if values.ndim == 0 else values


def numpy_sum(a, np_type, axis=None, keepdims=False):
    kind = sum_type(np_type)
    if kind == np.int64:
        total = a.astype(np.int64).sum(axis=axis, keepdims=keepdims)  # wraps, as ours does
    else:
        total = a.astype(np.float64).sum(axis=axis, keepdims=keepdims).astype(kind)
    return as_reduced(np.asarray(total, kind))


def sum_close(np_type, a):
    """Float sums are compared with a tolerance relative to the sum of all magnitudes: the order
    of the additions differs from NumPy's."""
    if np_type in (np.int32, np.int64):
        return exact
    eps = 1e-6 if np_type == np.float32 else 1e-15
    scale = float(np.abs(a.astype(np.float64)).sum())

    def compare(result, expected):
        got = result.to_numpy()
        assert got.shape == expected.shape and got.dtype == expected.dtype
        with quiet():
            np.testing.assert_allclose(got, expected, rtol=0, atol=4 * eps * scale + 1e-30)
    return compare


@fuzz(data=st.data(), keepdim=st.booleans())
def test_reductions_match_numpy(device, data, keepdim):
    np_type = data.draw(dtypes())
    shape = data.draw(shapes)
    small = np_type == np.float32 or np_type == np.float64
    t, a = data.draw(laid_out(shape, np_type, device, small=small))
    typed_strided = np_type != np.float32 and not t.is_contiguous()
    whole = Expected()
    if typed_strided:
        whole.must.append(CONTIGUOUS)
    elif not t.is_contiguous() and a.size == 0:
        whole.must.append(EMPTY)  # the float32 path first makes a contiguous copy
    whole.check(lambda: t.sum(), lambda: numpy_sum(a, np_type), sum_close(np_type, a))

    dim = data.draw(st.integers(-len(shape) - 1, len(shape)))
    in_range = -len(shape) <= dim < len(shape)
    reduced = None
    if in_range:
        reduced = list(shape)
        reduced[dim] = 1
        if not keepdim:
            del reduced[dim]
    along = Expected()
    if not in_range:
        along.must.append(r"^sum\(\) dim out of range$")
    if typed_strided:
        along.must.append(CONTIGUOUS)
    if (not t.is_contiguous() and a.size == 0) or (reduced and 0 in reduced):
        along.must.append(EMPTY)
    along.check(lambda: t.sum(dim, keepdim=keepdim),
                lambda: numpy_sum(a, np_type, dim, keepdim), sum_close(np_type, a))

    biggest = Expected()
    if not in_range:
        biggest.must.append(r"^max\(\) dim out of range$")
    if a.size == 0:
        biggest.must += [EMPTY, r"^max\(\): cannot reduce an empty dimension$"]
    biggest.check(lambda: t.max(dim, keepdim=keepdim),
                  lambda: as_reduced(a.max(axis=dim, keepdims=keepdim)), exact)


# ---- matrix products ----------------------------------------------------------------------------

@st.composite
def matmul_shapes(draw):
    m, k, n = (draw(st.integers(0, 5)) for _ in range(3))
    batch_a, batch_b = draw(hnp.mutually_broadcastable_shapes(
        num_shapes=2, min_dims=0, max_dims=2, min_side=0, max_side=3)).input_shapes
    if draw(st.integers(0, 3)) == 0:  # often an empty batch against a broadcast one
        batch_a, batch_b = draw(st.sampled_from([((0,), (1,)), ((1,), (0,)), ((2, 1), (0,))]))
    shape_a, shape_b = batch_a + (m, k), batch_b + (k, n)
    if draw(st.integers(0, 9)) == 0:  # now and then a wrong inner size or a missing matrix
        shape_b = draw(st.sampled_from([batch_b + (k + 1, n), (k,), shape_b]))
    return shape_a, shape_b


def numpy_matmul(a, b, np_type):
    if np_type in (np.int32, np.int64):
        return np.matmul(a.astype(np.int64), b.astype(np.int64)).astype(np_type)
    return np.matmul(a, b)


@fuzz(data=st.data())
def test_matmul_matches_numpy(device, data):
    np_type = data.draw(dtypes())
    shape_a, shape_b = data.draw(matmul_shapes())
    ta, a = data.draw(laid_out(shape_a, np_type, device, small=True))
    tb, b = data.draw(laid_out(shape_b, np_type, device, small=True))
    expected = Expected()
    if len(shape_b) < 2:
        expected.must.append(r"^matmul requires tensors with at least 2 dimensions$")
    elif shape_a[-1] != shape_b[-2]:
        expected.must.append(r"^Shape mismatch: inner dimensions must match")
    else:
        result_shape = np.broadcast_shapes(shape_a[:-2], shape_b[:-2]) + (shape_a[-2], shape_b[-1])
        if 0 in result_shape:
            expected.must.append(EMPTY)
    expected.check(lambda: ta @ tb, lambda: numpy_matmul(a, b, np_type), exact)


# ---- copies between views, overlapping ones too -------------------------------------------------

@st.composite
def window(draw, rows, cols):
    """A (rows, cols) view of a 12 x 12 matrix: one slice per dimension, maybe transposed."""
    transposed = draw(st.booleans())
    index = []
    for length in ((cols, rows) if transposed else (rows, cols)):
        step = draw(st.sampled_from([1, 2, -1, -3]))
        start = draw(st.integers(0, 11 - (length - 1) * abs(step))) if length else 0
        if step < 0:
            start = 11 - start
        stop = start + length * step
        index.append(slice(start, stop if stop >= 0 else None, step))
    return tuple(index), transposed


def apply_window(x, where):
    index, transposed = where
    view = x[index]
    return view.T if transposed else view


# A whole (n, n) tensor and another view of its own memory; NumPy assigns as if through a copy.
SELF_VIEWS = {"reversed": lambda x: x[::-1], "mirrored": lambda x: x[:, ::-1],
              "transposed": lambda x: x.T, "both": lambda x: x[::-1, ::-1].T, "shifted": None}


@fuzz(data=st.data(), n=st.integers(1, 5), view=st.sampled_from(sorted(SELF_VIEWS)))
def test_copies_of_a_tensor_into_itself_match_numpy(device, data, n, view):
    np_type = data.draw(dtypes())
    values = data.draw(hnp.arrays(np_type, (n, n), elements=element_values(np_type)))
    t = sorvek.from_numpy(values, device)
    if view == "shifted":  # the first n - 1 rows get the last n - 1, through flat views
        dst, src = t.reshape([-1])[:n * n - n], t[1:].reshape([-1])
        want = values.copy()
        want.reshape(-1)[:n * n - n] = want[1:].reshape(-1)
    else:
        dst, src = t, SELF_VIEWS[view](t)
        want = values.copy()
        want[...] = SELF_VIEWS[view](want).copy()
    expected = Expected()
    if np_type != np.float32 and not (dst.is_contiguous() and src.is_contiguous()):
        expected.must.append(r"^copy_\(\) between non-contiguous tensors is not yet supported")
    expected.check(lambda: (dst.copy_(src), t)[1], lambda: want, exact)


@fuzz(data=st.data(), rows=st.integers(0, 4), cols=st.integers(0, 4), shared=st.booleans())
def test_copies_between_views_match_numpy_assignment(device, data, rows, cols, shared):
    np_type = data.draw(dtypes())
    values = data.draw(hnp.arrays(np_type, (2, 12, 12), elements=element_values(np_type)))
    src_device = data.draw(st.sampled_from(DEVICES))
    if shared:
        src_device = device
    dst_where, src_where = data.draw(window(rows, cols)), data.draw(window(rows, cols))
    base = sorvek.from_numpy(values, device)
    dst_t = apply_window(base[0], dst_where)
    src_t = apply_window((base if shared else sorvek.from_numpy(values, src_device))[1 - shared],
                         src_where)
    expected_values = values.copy()
    apply_window(expected_values[0], dst_where)[...] = apply_window(
        expected_values[1 - shared] if not shared else expected_values[0], src_where)
    expected = Expected()
    bulk = dst_t.is_contiguous() and src_t.is_contiguous() and device == src_device
    if np_type != np.float32 and not bulk:
        expected.must.append(r"^copy_\(\) between non-contiguous tensors is not yet supported")
    expected.check(lambda: (dst_t.copy_(src_t), base)[1], lambda: expected_values,
                   lambda result, want: np.testing.assert_array_equal(result.to_numpy(), want))


# ---- indexing -----------------------------------------------------------------------------------

index_numbers = st.one_of(st.integers(-6, 6), st.integers(-2**70, 2**70))
index_items = st.one_of(
    index_numbers,
    st.builds(slice, st.none() | index_numbers, st.none() | index_numbers,
              st.none() | st.integers(-4, 4) | st.integers(-2**70, 2**70)),
    st.just(1.5))


@fuzz(data=st.data(), items=st.lists(index_items, max_size=5), as_tuple=st.booleans())
def test_indexing_matches_numpy(device, data, items, as_tuple):
    np_type = data.draw(dtypes())
    t, a = data.draw(laid_out(data.draw(shapes), np_type, device))
    index = tuple(items) if as_tuple or len(items) != 1 else items[0]
    expected = Expected()
    if len(items) > a.ndim:
        expected.must.append(r"^Too many indices for tensor of dimension ")
    for d, item in enumerate(items[:a.ndim]):
        if isinstance(item, float):
            expected.must.append(r"^Index must be int or slice, got <class 'float'>$")
        elif isinstance(item, slice) and item.step == 0:
            expected.must.append(rf"^Invalid slice on dimension {d}$")
        elif isinstance(item, int) and not -a.shape[d] <= item < a.shape[d]:
            expected.must.append(rf"^Index {item} out of range on dimension {d} \(size ")
    expected.check(lambda: t[index], lambda: a[index], exact)


# ---- NumPy round trips --------------------------------------------------------------------------

@st.composite
def numpy_arrays(draw):
    """Arrays of supported and unsupported types, either byte order, in C, Fortran, strided or
    broadcast layouts."""
    kind = draw(st.sampled_from(["f4", "f8", "i4", "i8", "f2", "u1", "b1", "c8", "i2"]))
    order = draw(st.sampled_from("<>"))
    dtype = np.dtype(order + kind) if kind != "b1" else np.dtype(bool)
    array = draw(hnp.arrays(dtype, draw(shapes)))
    layout = draw(st.sampled_from(["c", "fortran", "reversed", "broadcast"]))
    if layout == "fortran":
        array = np.asfortranarray(array)
    elif layout == "reversed" and array.ndim:
        array = array[::-1]
    elif layout == "broadcast":
        array = np.broadcast_to(array, (2,) + array.shape)
    return array


@fuzz(array=numpy_arrays())
def test_numpy_round_trips(device, array):
    expected = Expected()
    if array.dtype.kind + str(array.dtype.itemsize) not in ("f4", "f8", "i4", "i8", "b1"):
        expected.must.append(r"^from_numpy\(\): unsupported numpy dtype")
    elif array.size == 0:
        expected.must.append(EMPTY)
    native = array.astype(array.dtype.newbyteorder("="))
    want = native.reshape(1) if native.ndim == 0 else native  # a 0-d array gives shape (1,)

    def compare(result, reference):
        exact(result, reference)
        np.testing.assert_array_equal(np.asarray(result), reference)
    expected.check(lambda: sorvek.from_numpy(array, device), lambda: want, compare)


# ---- gradients through broadcasting -------------------------------------------------------------

def unbroadcast(g, shape):
    """g summed back to `shape` over the dimensions broadcasting added or stretched."""
    while g.ndim > len(shape):
        g = g.sum(axis=0)
    for d, size in enumerate(shape):
        if size == 1 and g.shape[d] != 1:
            g = g.sum(axis=d, keepdims=True)
    return g


@fuzz(data=st.data())
def test_gradients_through_broadcasting_match_numpy(device, data):
    shape_a, shape_b = data.draw(hnp.mutually_broadcastable_shapes(
        num_shapes=2, min_dims=0, max_dims=3, min_side=1, max_side=3)).input_shapes
    ta, a = data.draw(laid_out(shape_a, np.float32, device, small=True))
    tb, b = data.draw(laid_out(shape_b, np.float32, device, small=True))
    ta.requires_grad = tb.requires_grad = True
    out_shape = np.broadcast_shapes(shape_a, shape_b)
    expected = Expected()
    if (shape_a == () or shape_b == ()) and out_shape != ():
        # A rank-0 operand's gradient sums to shape (1,), which is not its shape ().
        expected.must.append(r"^reduce_grad_to_shape: reduced gradient shape does not match")
    if device == "cuda" and not (ta.is_contiguous() and tb.is_contiguous()):
        expected.may.append(CONTIGUOUS)  # same-shape GPU arithmetic reads dense operands

    def ours():
        (ta * tb + ta).sum().backward()
        return ta, tb

    def reference():
        ones = np.ones(out_shape, np.float32)
        return unbroadcast(ones * b + ones, shape_a), unbroadcast(ones * a, shape_b)

    def compare(result, want):
        for tensor, grad in zip(result, want):
            np.testing.assert_array_equal(tensor.grad.to_numpy().reshape(grad.shape), grad)
    expected.check(ours, reference, compare)
