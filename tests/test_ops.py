"""Every operation of the table in ops.py over every operand layout on every device: the forward
against NumPy, the float32 gradient against a central difference of the NumPy reference, and a
layout or dtype that the host refuses refused alike on the GPU (and the other way round)."""

import functools
import zlib

import numpy as np
import pytest

import sorvek
from ops import (BROADCAST, BROADCAST_VIEW, EMPTY_VIEW, LAYOUTS, NEGATIVE_STEP, OFFSET, OPS,
                 OPT_IN_LAYOUTS, SLICED, TRANSPOSED)

BY_NAME = {op.name: op for op in OPS}


def seeded(*words):
    return np.random.default_rng(zlib.crc32(" ".join(words).encode()))


def shapes_of(op, layout):
    return op.broadcast_shapes if layout in (BROADCAST, BROADCAST_VIEW) else op.shapes


def operands(op, layout, np_type):
    """The row's operand values, the same for every layout of one shape set: magnitudes in
    [0.5, 2] (integers in [1, 5]) away from every kink and pole, signs random unless positive."""
    broadcast = shapes_of(op, layout) is not op.shapes
    rng = seeded(op.name, "broadcast" if broadcast else "")
    arrays = []
    for i, shape in enumerate(shapes_of(op, layout)):
        domain = op.domain(i)
        if domain == "mask" or np_type == np.bool_:
            arrays.append(rng.random(size=shape) < 0.5)
            continue
        if domain == "distribution":
            e = np.exp(rng.normal(size=shape))
            arrays.append((e / e.sum(axis=-1, keepdims=True)).astype(np_type))
            continue
        if np.issubdtype(np_type, np.integer):
            magnitude = rng.integers(1, 6, size=shape)
        else:
            magnitude = rng.uniform(0.5, 2.0, size=shape)
        sign = 1 if domain == "positive" else rng.choice([-1, 1], size=shape)
        arrays.append((magnitude * sign).astype(np_type))
    return arrays


def build(array, layout, device, requires_grad):
    """A tensor of `array`'s values in `layout`, the leaf it views, and the map from the leaf's
    gradient to the gradient of the values."""
    rank = array.ndim

    def leaf_of(base):
        return sorvek.from_numpy(np.ascontiguousarray(base), device, requires_grad)

    if layout == EMPTY_VIEW:
        leaf = leaf_of(np.swapaxes(array, -1, -2))
        return leaf.transpose(rank - 2, rank - 1)[:0], leaf, None
    if layout in (TRANSPOSED, BROADCAST_VIEW) and rank >= 2:
        leaf = leaf_of(np.swapaxes(array, -1, -2))
        return leaf.transpose(rank - 2, rank - 1), leaf, lambda g: np.swapaxes(g, -1, -2)
    if layout == OFFSET:  # a dense view that starts one row into its storage
        leaf = leaf_of(np.concatenate([np.zeros_like(array[:1]), array]))
        return leaf[1:], leaf, lambda g: g[1:]
    if layout == SLICED:
        leaf = leaf_of(np.concatenate([array, np.zeros_like(array[..., :2])], axis=-1))
        width = array.shape[-1]
        return leaf[(slice(None),) * (rank - 1) + (slice(0, width),)], leaf, \
            lambda g: g[..., :width]
    if layout == NEGATIVE_STEP:
        leaf = leaf_of(array[..., ::-1])
        return leaf[(slice(None),) * (rank - 1) + (slice(None, None, -1),)], leaf, \
            lambda g: g[..., ::-1]
    leaf = leaf_of(array)
    return leaf, leaf, lambda g: g


def reference(op, arrays):
    wide = [a if a.dtype == bool else a.astype(np.float64 if a.dtype.kind == "f" else np.int64)
            for a in arrays]
    return np.asarray(op.reference(*wide))


def output_weights(op, layout, shape):
    """The gradient fed to backward: fixed, uneven weights, so that a gradient reaching the wrong
    element is seen."""
    return seeded(op.name, layout, "weights").uniform(0.5, 1.5, size=shape)


def attempt(op, layout, np_type, device, arrays, differentiate):
    """The result on `device` as (values, gradients), or the exception it raised."""
    grads = op.grad_operands if op.grad_operands is not None else range(len(arrays))
    try:
        built = [build(a, layout, device, differentiate and i in grads)
                 for i, a in enumerate(arrays)]
        out = op.call(*(t for t, _, _ in built))
        assert out.device == device
        gradients = {}
        if differentiate:
            weights = output_weights(op, layout, out.shape).astype(np.float32)
            out.backward(sorvek.from_numpy(weights, device))
            gradients = {i: built[i][2](built[i][1].grad.to_numpy()) for i in grads}
        return out.to_numpy(), gradients
    except Exception as error:  # compared between the devices below
        return error


@functools.cache
def numeric_gradients(name, layout):
    """d/dx of sum(weights * reference(x)) by central differences in float64."""
    op = BY_NAME[name]
    arrays = [a.astype(np.float64) for a in operands(op, layout, np.float32)]
    weights = output_weights(op, layout, reference(op, arrays).shape)
    grads = op.grad_operands if op.grad_operands is not None else range(len(arrays))
    h = 1e-5
    result = {}
    for i in grads:
        g = np.zeros_like(arrays[i])
        for index in np.ndindex(arrays[i].shape):
            saved = arrays[i][index]
            arrays[i][index] = saved + h
            up = (op.reference(*arrays) * weights).sum()
            arrays[i][index] = saved - h
            down = (op.reference(*arrays) * weights).sum()
            arrays[i][index] = saved
            g[index] = (up - down) / (2 * h)
        result[i] = g
    return result


def cases():
    for op in OPS:
        for layout in LAYOUTS + OPT_IN_LAYOUTS:
            if layout in (BROADCAST, BROADCAST_VIEW) and op.broadcast_shapes is None:
                continue
            if layout in OPT_IN_LAYOUTS and layout not in op.layouts:
                continue
            for np_type in op.dtypes:
                yield pytest.param(op, layout, np_type,
                                   id=f"{op.name}-{layout}-{np.dtype(np_type).name}")


@pytest.mark.parametrize("op, layout, np_type", list(cases()))
def test_operation(device, op, layout, np_type):
    arrays = operands(op, layout, np_type)
    accepted = op.accepts(layout, np_type)
    differentiate = op.differentiable and np_type == np.float32 and accepted
    outcome = attempt(op, layout, np_type, device, arrays, differentiate)
    if device != "cpu":
        on_host = attempt(op, layout, np_type, "cpu", arrays, differentiate)
        if isinstance(on_host, Exception) or isinstance(outcome, Exception):
            assert (type(outcome), str(outcome)) == (type(on_host), str(on_host))
        elif layout == EMPTY_VIEW:
            np.testing.assert_array_equal(outcome[0], on_host[0])
    if layout == EMPTY_VIEW:
        return
    if not accepted:
        assert isinstance(outcome, Exception), f"{op.name} should refuse {layout} operands"
        return
    if isinstance(outcome, Exception):
        raise outcome
    values, gradients = outcome
    expected = reference(op, arrays)
    assert values.shape == expected.shape
    if op.result is not None:
        assert values.dtype == op.result
    if values.dtype == bool or not np.issubdtype(values.dtype, np.floating):
        np.testing.assert_array_equal(values, expected)
    elif values.dtype == np.float64:
        np.testing.assert_allclose(values, expected, rtol=1e-12, atol=1e-12)
    else:
        np.testing.assert_allclose(values, expected, rtol=1e-5, atol=1e-6)
    for i, gradient in gradients.items():
        np.testing.assert_allclose(gradient, numeric_gradients(op.name, layout)[i], rtol=1e-3,
                                   atol=1e-4, err_msg=f"gradient of operand {i}")
