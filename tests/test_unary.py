"""Unary functions and activations, float32 and typed, on the host and the GPU, the autograd
dtype gate, and the GPU launch shapes and failure paths."""

import math

import numpy as np
import pytest

import sorvek
from helpers import GUARD, host


FLOAT32 = {
    "relu": lambda x: np.where(x > 0, x, np.float32(0)),
    "sigmoid": lambda x: np.float32(1) / (np.exp(-x) + np.float32(1)),
    "tanh": np.tanh,
    "exp": np.exp,
    "log": np.log,
    "sqrt": np.sqrt,
    "abs": np.abs,
    "sign": lambda x: np.sign(np.nan_to_num(x, nan=0.0)).astype(np.float32),
}


@pytest.mark.parametrize("name", FLOAT32)
def test_float32_functions_match_numpy(name, device):
    x = np.random.default_rng(3).uniform(-4, 4, size=(37, 29)).astype(np.float32)
    if name in ("log", "sqrt"):
        x = np.abs(x) + np.float32(0.01)
    t = host(x, device=device)
    for view, expected_input in [(t, x), (t.T, x.T), (t[::-2, 1::3], x[::-2, 1::3])]:
        out = getattr(view, name)()
        assert out.is_contiguous() and out.shape == list(expected_input.shape)
        assert out.device == device
        if name in ("relu", "sqrt", "abs", "sign"):  # exact operations
            np.testing.assert_array_equal(out.to_numpy(), FLOAT32[name](expected_input))
        else:  # libm, the device math library (a few ulp) and NumPy may differ in the last bits
            np.testing.assert_allclose(out.to_numpy(), FLOAT32[name](expected_input), rtol=5e-7, atol=2e-7)


def test_special_values(device):
    def t(values):
        return host(values, device=device)

    nan, inf = float("nan"), float("inf")
    assert t([-1, 0, 2, nan]).relu().to_numpy().tolist() == [0, 0, 2, 0]
    assert t([-100, 3]).leaky_relu().to_numpy().tolist() == [np.float32(-100) * np.float32(0.01), 3]
    assert t([-100, 3]).leaky_relu(slope=0.5).to_numpy().tolist() == [-50, 3]
    assert np.isnan(t([nan]).leaky_relu().to_numpy()[0])
    assert t([-2, -0.0, 0, 5, nan]).sign().to_numpy().tolist() == [-1, 0, 0, 1, 0]
    assert np.signbit(t([-0.0]).abs().to_numpy()[0]) == False  # noqa: E712
    assert np.isnan(t([-1]).sqrt().to_numpy()[0])
    assert t([0]).log().to_numpy()[0] == -inf and np.isnan(t([-1]).log().to_numpy()[0])
    assert t([0]).sigmoid().item() == 0.5
    # No NaN where e^100 overflows a float: the GPU's 1 / (expf(100) + 1) gives 0, the host the
    # float nearest 1 / (1 + e^100), a subnormal.
    tail = 0.0 if device == "cuda" else np.float32(1 / (1 + math.exp(100)))
    assert t([-100, 100, -inf, inf]).sigmoid().to_numpy().tolist() == [tail, 1, 0, 1]


def test_typed_activations(device):
    def t(values, np_type):
        return host(values, np_type, device)

    assert t([-3, 0, 4], np.int32).relu().to_numpy().tolist() == [0, 0, 4]
    assert t([-3, 3], np.int32).leaky_relu(0.5).to_numpy().tolist() == [-1, 3]
    assert t([-50], np.int64).leaky_relu(0.01).to_numpy().tolist() == [0]
    assert t([-2147483648, 5, -5], np.int32).abs().to_numpy().tolist() == [-2147483648, 5, 5]
    assert t([-5, 0, 9], np.int64).sign().to_numpy().tolist() == [-1, 0, 1]
    assert t([-1.5, 2.0, float("nan")], np.float64).relu().to_numpy().tolist() == [0, 2, 0]
    assert t([-1.5, 2.0], np.float64).leaky_relu(0.5).to_numpy().tolist() == [-0.75, 2]
    # The float64 path multiplies by the slope as given, not rounded to float32 first.
    assert t([-1.0], np.float64).leaky_relu(0.1).to_numpy().tolist() == [-0.1]
    assert t([-1.0], np.float64).leaky_relu().to_numpy().tolist() == [-0.01]
    assert t([-2.0, 0.0, 3.0], np.float64).sign().to_numpy().tolist() == [-1, 0, 1]
    assert t([-1.5], np.float64).abs().dtype == "float64"
    # One formula on both devices: the sign bit cleared, so -0.0 gives +0.0 as in NumPy.
    assert not np.signbit(t([-0.0], np.float64).abs().to_numpy()[0])
    # A product beyond the integer range saturates instead of being undefined.
    assert t([-3], np.int32).leaky_relu(1e12).to_numpy().tolist() == [-2147483648]
    strided = t(np.arange(6).reshape(2, 3) - 3, np.int64).T
    assert strided.relu().to_numpy().tolist() == [[0, 0], [0, 1], [0, 2]]


def test_functions_without_a_typed_path(device):
    for name in ["exp", "log", "sigmoid", "tanh"]:
        with pytest.raises(RuntimeError) as err:
            getattr(host([1.0], np.float64, device), name)()
        assert str(err.value) == "this operation" + GUARD.format("float64")


def test_sqrt_by_dtype(device):
    out = host([-4.0, 9.0, 2.0], np.float64, device).sqrt()
    assert out.dtype == "float64" and out.device == device
    values = out.to_numpy()
    assert np.isnan(values[0]) and values[1] == 3.0 and values[2] == np.sqrt(2.0)
    for np_type, name in [(np.int32, "int32"), (np.int64, "int64")]:
        with pytest.raises(RuntimeError, match=rf"^sqrt\(\): dtype '{name}' is not supported. Use a float dtype.$"):
            host([4], np_type, device).sqrt()


def test_autograd_gate_on_typed_paths(device):
    # Integer tensors cannot require grad at all; float64 ones can, but record nothing yet.
    t = host([-3, 0, 4], np.float64, device)
    t.requires_grad = True
    message = r"^Autograd is not yet supported for dtype 'float64'. Only float32 currently supports gradients.$"
    for call in [t.relu, t.abs, t.sign, lambda: t + t, lambda: t * 2, lambda: t.sum(), lambda: t.max(0)]:
        with pytest.raises(RuntimeError, match=message):
            call()
    other = host([1, 1, 1], np.float64, device)
    with pytest.raises(RuntimeError, match=message):
        other + t  # either operand of a two-operand operation counts
    assert sorvek._is_grad_enabled() is True
    sorvek._set_grad_enabled(False)
    try:
        assert sorvek._is_grad_enabled() is False
        assert t.relu().to_numpy().tolist() == [0, 0, 4]
        assert (other + t).to_numpy().tolist() == [-2, 1, 5]
    finally:
        sorvek._set_grad_enabled(True)


def test_contiguous_front_end():
    t = host(np.arange(6).reshape(2, 3))
    assert t.contiguous() is t
    assert t.T.contiguous().to_numpy().tolist() == [[0, 3], [1, 4], [2, 5]]


# ---- GPU launch shapes (emulated build) ---------------------------------------------------------

def gpu_values(n, np_type, offset):
    """n values of both signs on the GPU starting `offset` elements into their storage (a view
    starting at element 1 is not 16-byte aligned), and the same values on the host."""
    x = ((np.arange(n + offset) % 11) - 5).astype(np_type)
    t = host(x, np_type, "cuda")
    return (t[offset:] if offset else t), x[offset:]


# (grid, block, shared bytes) of each launch. Split vector: the vector kernel over n / W vectors
# and a one-block tail, or the scalar kernel alone (n < W or misaligned). Fused (sqrt, abs):
# ceil(n / 256) blocks. Typed relu: fused with ceil(n / W / 256) blocks clamped to 1..4096.
# Typed abs and sign: plain, ceil(n / 256) blocks.
@pytest.mark.parametrize("name, call, np_type, n, offset, launches", [
    ("relu", lambda t: t.relu(), np.float32, 7, 0, [(1, 256, 0), (1, 256, 0)]),
    ("relu", lambda t: t.relu(), np.float32, 3, 0, [(1, 256, 0)]),
    ("relu", lambda t: t.relu(), np.float32, 7, 1, [(1, 256, 0)]),
    ("relu", lambda t: t.relu(), np.float32, 4096, 0, [(4, 256, 0)]),
    ("sigmoid", lambda t: t.sigmoid(), np.float32, 3075, 0, [(3, 256, 0), (1, 256, 0)]),
    ("tanh", lambda t: t.tanh(), np.float32, 3075, 1, [(13, 256, 0)]),
    ("exp", lambda t: t.exp(), np.float32, 9, 0, [(1, 256, 0), (1, 256, 0)]),
    ("log", lambda t: t.log(), np.float32, 9, 1, [(1, 256, 0)]),
    ("leaky_relu", lambda t: t.leaky_relu(0.1), np.float32, 9, 0, [(1, 256, 0), (1, 256, 0)]),
    ("sign", lambda t: t.sign(), np.float32, 3075, 0, [(3, 256, 0), (1, 256, 0)]),
    ("sqrt", lambda t: t.sqrt(), np.float32, 2051, 0, [(9, 256, 0)]),
    ("sqrt", lambda t: t.sqrt(), np.float32, 2051, 1, [(9, 256, 0)]),
    ("sqrt", lambda t: t.sqrt(), np.float64, 2051, 1, [(9, 256, 0)]),
    ("abs", lambda t: t.abs(), np.float32, 7, 1, [(1, 256, 0)]),
    ("relu", lambda t: t.relu(), np.int32, 1, 0, [(1, 256, 0)]),
    ("relu", lambda t: t.relu(), np.int32, 2049, 0, [(2, 256, 0)]),
    ("relu", lambda t: t.relu(), np.int32, 2049, 1, [(9, 256, 0)]),
    ("relu", lambda t: t.relu(), np.int64, 4101, 0, [(9, 256, 0)]),
    ("relu", lambda t: t.relu(), np.float64, 3, 1, [(1, 256, 0)]),
    ("leaky_relu", lambda t: t.leaky_relu(0.5), np.int32, 5, 0, [(1, 256, 0), (1, 256, 0)]),
    ("leaky_relu", lambda t: t.leaky_relu(0.5), np.int64, 5, 1, [(1, 256, 0)]),
    ("leaky_relu", lambda t: t.leaky_relu(0.5), np.float64, 1025, 0, [(2, 256, 0), (1, 256, 0)]),
    ("abs", lambda t: t.abs(), np.int64, 2049, 0, [(9, 256, 0)]),
    ("sign", lambda t: t.sign(), np.float64, 2049, 1, [(9, 256, 0)]),
])
def test_gpu_launches(emulator, name, call, np_type, n, offset, launches):
    t, x = gpu_values(n, np_type, offset)
    if name in ("sqrt", "log"):
        t, x = host(np.abs(x) + 1, np_type, "cuda"), np.abs(x) + 1
        if offset:  # the same values, misaligned
            t = host(np.concatenate([[1], x]).astype(np_type), np_type, "cuda")[1:]
    result = []
    assert emulator.launches(lambda: result.append(call(t))) == launches
    np.testing.assert_allclose(result[0].to_numpy(), call(host(x, np_type)).to_numpy(), rtol=5e-7)


def test_gpu_typed_relu_grid_is_capped_at_4096_blocks(emulator):
    n = 4 * (4096 * 256 + 1)  # one vector more than 4096 full blocks
    x = np.arange(n, dtype=np.int32) - n // 2
    t = host(x, np.int32, "cuda")
    result = []
    assert emulator.launches(lambda: result.append(t.relu())) == [(4096, 256, 0)]
    np.testing.assert_array_equal(result[0].to_numpy(), np.maximum(x, 0))


# ---- GPU failure paths (emulated build) ---------------------------------------------------------

LAUNCH_FAILURE = "^CUDA kernel launch failed: unspecified launch failure$"

# The entries that check their launch.
CHECKED = {
    "sqrt": (np.float32, lambda t: t.sqrt()),
    "sqrt float64": (np.float64, lambda t: t.sqrt()),
    "abs": (np.float32, lambda t: t.abs()),
    "sign": (np.float32, lambda t: t.sign()),
    "relu typed": (np.int32, lambda t: t.relu()),
    "leaky_relu typed": (np.int64, lambda t: t.leaky_relu(0.5)),
    "abs typed": (np.float64, lambda t: t.abs()),
    "sign typed": (np.int32, lambda t: t.sign()),
}


@pytest.mark.parametrize("name", CHECKED)
def test_gpu_launch_failure_is_reported_and_leaves_the_process_usable(emulator, name):
    np_type, call = CHECKED[name]
    t = host([1, 4, 9, 16, 25], np_type, "cuda")
    call(t)  # warm the block cache for the result size
    live = emulator.live_allocations()
    emulator.fail_next_launch(719)
    with pytest.raises(RuntimeError, match=LAUNCH_FAILURE):
        call(t)
    assert emulator.live_allocations() == live
    np.testing.assert_array_equal(call(t).to_numpy(), call(host([1, 4, 9, 16, 25], np_type)).to_numpy())


@pytest.mark.parametrize("call", [lambda t: t.relu(), lambda t: t.sigmoid(), lambda t: t.tanh(),
                                  lambda t: t.exp(), lambda t: t.log(), lambda t: t.leaky_relu()])
def test_gpu_activation_launch_failure_surfaces_at_the_next_check(emulator, call):
    t = host([1.0, 2.0, 3.0], device="cuda")
    emulator.fail_next_launch(719)
    call(t)  # these activations do not check their launch
    with pytest.raises(RuntimeError, match=LAUNCH_FAILURE):
        t.sqrt()
    # The host's transcendentals are not the device library's: equal within its 2 ulp.
    np.testing.assert_array_max_ulp(call(t).to_numpy(), call(host([1.0, 2.0, 3.0])).to_numpy(), 2)


@pytest.mark.parametrize("np_type", [np.float32, np.float64, np.int32])
def test_gpu_allocation_failure_is_reported_and_leaves_nothing(emulator, np_type):
    t, x = host([-1, 2, 9], np_type, "cuda"), host([-1, 2, 9], np_type)
    for call in [lambda t: t.relu(), lambda t: t.abs(), lambda t: t.sign(),
                 lambda t: t.leaky_relu(0.5)]:
        sorvek.empty_cache()  # so a float32 result is a fresh allocation
        live = emulator.live_allocations()
        emulator.fail_allocation(1)
        with pytest.raises(RuntimeError, match="^Sorvek out of memory!$"):
            call(t)
        sorvek.empty_cache()
        assert emulator.live_allocations() == live
        assert call(t).to_numpy().tolist() == call(x).to_numpy().tolist()


def test_empty_input_fails_at_result_creation(device):
    t = host([1.0, 2.0], device=device)
    i = host([1, 2], np.int32, device)
    for call in [lambda: t[0:0].relu(), lambda: t[2:2].sqrt(), lambda: t[0:0].exp(),
                 lambda: i[0:0].relu(), lambda: i[1:1].abs()]:
        with pytest.raises(ValueError, match="^Tensor dimensions must be positive$"):
            call()
