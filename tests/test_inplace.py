"""In-place operators and methods: they write into the tensor itself (same object, version
bumped), refuse leaves that require grad while recording, continue a graph's history through the
write, and follow PyTorch's dtype and shape rules for what the destination can hold."""

import numpy as np
import pytest

import sorvek
from helpers import host

VALUES = [[1.5, -2.0, 3.0], [-0.5, 4.0, -1.0]]
OTHER = [[2.0, 0.5, -1.0], [4.0, -2.0, 0.25]]


def tensor(values, device, dtype=np.float32, requires_grad=False):
    return sorvek.from_numpy(np.asarray(values, dtype=dtype), device, requires_grad)


def iadd(t, u):
    t += u
    return t


def isub(t, u):
    t -= u
    return t


def imul(t, u):
    t *= u
    return t


def idiv(t, u):
    t /= u
    return t


# (write, the values it leaves, given the tensor's values a and the other operand's b).
WRITES = {
    "+= tensor": (lambda t, u: iadd(t, u), lambda a, b: a + b),
    "-= number": (lambda t, u: isub(t, 2), lambda a, b: a - 2),
    "*= broadcast row": (lambda t, u: imul(t, u[0]), lambda a, b: a * b[0]),
    "/= tensor": (lambda t, u: idiv(t, u), lambda a, b: a / b),
    "add_ alpha": (lambda t, u: t.add_(u, alpha=2), lambda a, b: a + 2 * b),
    "sub_ number alpha": (lambda t, u: t.sub_(3, alpha=0.5), lambda a, b: a - 1.5),
    "mul_": (lambda t, u: t.mul_(u), lambda a, b: a * b),
    "div_ number": (lambda t, u: t.div_(4), lambda a, b: a / 4),
    "zero_": (lambda t, u: t.zero_(), lambda a, b: a * 0),
    "fill_": (lambda t, u: t.fill_(7.5), lambda a, b: np.full_like(a, 7.5)),
    "clamp_": (lambda t, u: t.clamp_(-1, 2), lambda a, b: np.clip(a, -1, 2)),
    "clip_ tensor min": (lambda t, u: t.clip_(min=u), lambda a, b: np.maximum(a, b)),
}


@pytest.mark.parametrize("write, expected", WRITES.values(), ids=WRITES.keys())
def test_writes_into_the_tensor_itself(device, write, expected):
    t, u = tensor(VALUES, device), tensor(OTHER, device)
    view = t[1]  # shares the memory: sees the write
    version = t._version
    result = write(t, u)
    assert result is t
    assert t._version > version
    want = expected(np.asarray(VALUES, np.float64), np.asarray(OTHER, np.float64))
    np.testing.assert_allclose(t.to_numpy(), want, rtol=1e-6)
    np.testing.assert_allclose(view.to_numpy(), want[1], rtol=1e-6)


@pytest.mark.parametrize("fill, check", [
    (lambda t: t.uniform_(-2, -1, seed=5), lambda v: ((v >= -2) & (v <= -1)).all()),
    (lambda t: t.uniform_(**{"from": 3, "to": 4}), lambda v: ((v >= 3) & (v <= 4)).all()),
    (lambda t: t.normal_(10.0, 0.001, seed=5), lambda v: (np.abs(v - 10) < 0.01).all()),
], ids=["uniform_", "uniform_ from to", "normal_"])
def test_random_fills_write_in_place(device, fill, check):
    t = sorvek.zeros(40, 3, device=device)
    version = t._version
    assert fill(t) is t and t._version > version
    assert check(t.to_numpy())
    assert len(np.unique(t.to_numpy())) > 1


def test_random_fills_refuse_integer_tensors_and_bad_bounds():
    with pytest.raises(RuntimeError, match="expected a float32 or float64 tensor, got int64"):
        sorvek.zeros(3, dtype="int64").uniform_()
    with pytest.raises(RuntimeError, match="from=1 > to=0"):
        sorvek.zeros(3).uniform_(1, 0)
    with pytest.raises(RuntimeError, match="std >= 0.0"):
        sorvek.zeros(3).normal_(0, -1)


# ---- autograd --------------------------------------------------------------------------------

ALL_WRITES = dict(WRITES, uniform_=(lambda t, u: t.uniform_(), None),
                  normal_=(lambda t, u: t.normal_(), None))


@pytest.mark.parametrize("write", [w for w, _ in ALL_WRITES.values()], ids=ALL_WRITES.keys())
def test_a_leaf_that_requires_grad_is_refused_unless_grad_is_off(device, write):
    w, u = tensor(VALUES, device, requires_grad=True), tensor(OTHER, device)
    with pytest.raises(RuntimeError, match="a leaf Variable that requires grad is being used"):
        write(w, u)
    with pytest.raises(RuntimeError, match="a view of a leaf Variable"):
        write(w[0:1], u[0:1])
    # A refused write changes nothing.
    assert w._version == 0 and w.is_leaf
    np.testing.assert_array_equal(w.to_numpy(), np.asarray(VALUES, np.float32))
    with sorvek.no_grad():
        write(w, u)
    assert w.is_leaf and w.requires_grad and w._version > 0


def test_an_sgd_step_written_in_place_keeps_the_parameter(device):
    w = tensor([1.0, 2.0], device, requires_grad=True)
    for _ in range(2):
        (w * w).sum().backward()
        with sorvek.no_grad():
            w -= 0.25 * w.grad
        w.zero_grad()
    assert w.is_leaf and w.requires_grad
    np.testing.assert_allclose(w.to_numpy(), [0.25, 0.5])


# (forward on x writing in place, d sum / dx at x = VALUES).
HISTORIES = {
    "+= number": (lambda x: iadd(x * 2, 1), np.full((2, 3), 2.0)),
    "*= x": (lambda x: imul(x * 1, x), 2 * np.asarray(VALUES)),
    "*= a tensor without grad": (lambda x: imul(x * 1, sorvek.full((3,), 3.0, device=x.device)),
                                 np.full((2, 3), 3.0)),
    "sub_ alpha then mul_": (lambda x: (x * 3).sub_(x, alpha=2).mul_(4), np.full((2, 3), 4.0)),
    "/= number": (lambda x: idiv(x + 0, 4), np.full((2, 3), 0.25)),
    "clamp_": (lambda x: (x * 1).clamp_(-1, 2),
               ((np.asarray(VALUES) >= -1) & (np.asarray(VALUES) <= 2)).astype(float)),
    "fill_ cuts the history": (lambda x: (x * 1).fill_(3) + x, np.ones((2, 3))),
}


@pytest.mark.parametrize("forward, expected", HISTORIES.values(), ids=HISTORIES.keys())
def test_history_continues_through_the_write(device, forward, expected):
    x = tensor(VALUES, device, requires_grad=True)
    y = forward(x)
    assert y.requires_grad and not y.is_leaf
    y.sum().backward()
    np.testing.assert_allclose(x.grad.to_numpy(), expected, rtol=1e-6)


def test_writing_a_view_continues_the_owners_history(device):
    x = tensor(VALUES, device, requires_grad=True)
    y = x * 1
    row = y[0]
    row *= 3
    row += 1
    y.sum().backward()
    np.testing.assert_allclose(x.grad.to_numpy(), [[3, 3, 3], [1, 1, 1]])
    np.testing.assert_allclose(y.to_numpy()[0], np.asarray(VALUES[0]) * 3 + 1, rtol=1e-6)


def test_a_plain_tensor_written_with_one_that_requires_grad_joins_the_graph(device):
    w = tensor([1.0, 2.0], device, requires_grad=True)
    acc = sorvek.zeros(2, device=device)
    acc += w * w
    acc += w
    assert acc.requires_grad and not acc.is_leaf
    acc.sum().backward()
    np.testing.assert_allclose(w.grad.to_numpy(), [3.0, 5.0])


@pytest.mark.parametrize("write", [
    lambda y: y.mul_(y),
    lambda y: imul(y, y[:]),
    lambda y: y.clamp_(min=y * 0).mul_(y),
], ids=["y.mul_(y)", "y *= y[:]", "after clamp_"])
def test_a_write_that_reads_its_own_values_is_right_both_ways(device, write):
    x = tensor([1.0, 2.0, 3.0], device, requires_grad=True)
    y = x * 1
    write(y)
    np.testing.assert_allclose(y.to_numpy(), [1.0, 4.0, 9.0], rtol=1e-6)
    y.sum().backward()  # d(x^2)/dx: the product read y's values from before the write
    np.testing.assert_allclose(x.grad.to_numpy(), [2.0, 4.0, 6.0], rtol=1e-6)
    t = tensor([1.0, 2.0], device)
    t += t
    np.testing.assert_allclose(t.to_numpy(), [2.0, 4.0])


def test_a_typed_tensor_in_a_graph_is_refused():
    x = tensor([1.0, 2.0], "cpu", np.float64, requires_grad=True)
    with pytest.raises(RuntimeError, match="Autograd is not yet supported for dtype 'float64'"):
        (x * 1).add_(1)


# ---- what the destination can hold -----------------------------------------------------------

@pytest.mark.parametrize("dtype, write, result", [
    ("int32", lambda t: iadd(t, 1.5), "Float"),
    ("int64", lambda t: idiv(t, 2), "Float"),
    ("int64", lambda t: t.div_(host([1, 1], np.int64)), "Float"),
    ("int32", lambda t: t.mul_(host([1.0, 2.0])), "Float"),
    ("int64", lambda t: t.sub_(host([1.0, 2.0], np.float64)), "Double"),
    ("int32", lambda t: t.clamp_(min=0.5), "Float"),
])
def test_an_integer_tensor_refuses_a_float_result(dtype, write, result):
    t = host([3, 4], dtype)
    type_name = {"int32": "Int", "int64": "Long"}[dtype]
    with pytest.raises(RuntimeError, match=f"^result type {result} can't be cast to the desired "
                                           f"output type {type_name}$"):
        write(t)
    np.testing.assert_array_equal(t.to_numpy(), [3, 4])
    assert t._version == 0


def test_integer_tensors_take_integer_operands(device):
    t = tensor([3, -4], device, np.int64)
    t += 2
    t *= tensor([2, 3], device, np.int64)
    t.add_(1, alpha=3)
    t.clamp_(max=8)
    np.testing.assert_array_equal(t.to_numpy(), [8, -3])
    t.fill_(2.9)  # fill_ converts, truncating toward zero like a cast
    np.testing.assert_array_equal(t.to_numpy(), [2, 2])
    with pytest.raises(RuntimeError, match="alpha must not be a floating point number"):
        t.add_(1, alpha=0.5)
    f = tensor([1.0, 2.0], device)
    f += 1  # an integer operand is fine for a float tensor
    np.testing.assert_array_equal(f.to_numpy(), [2.0, 3.0])


def test_the_destination_keeps_its_shape(device):
    t = tensor([[1.0], [2.0]], device)
    with pytest.raises(RuntimeError, match=r"output with shape \(2, 1\) doesn't match the "
                                           r"broadcast shape \(2, 3\)"):
        t += tensor(VALUES, device)
    assert t._version == 0
    t += tensor([5.0], device)
    np.testing.assert_array_equal(t.to_numpy(), [[6.0], [7.0]])
