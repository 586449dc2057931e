"""Creating tensors from Python: `tensor` and its dtype inference, the dtype and device names,
the constant helpers against NumPy, the seeded random tensors, and the conversions the package
adds to Tensor."""

import tracemalloc

import numpy as np
import pytest

import sorvek
from helpers import DEVICES, HAS_GPU, requires_gpu
from sorvek import DType

# ---- tensor() ----------------------------------------------------------------------------------

# (data, dtype argument, NumPy dtype of the result, expected values)
TENSOR_CASES = [
    ([[1, 2], [3, 4]], None, np.int64, [[1, 2], [3, 4]]),
    ([1.5, -2.0], None, np.float64, [1.5, -2.0]),
    ([1, 2.5], None, np.float64, [1.0, 2.5]),
    (7, None, np.int64, [7]),  # a scalar is a one-element tensor
    (np.arange(6, dtype=np.float32).reshape(2, 3), None, np.float32, np.arange(6).reshape(2, 3)),
    (np.array([1, 2], np.int32), None, np.int32, [1, 2]),
    (np.arange(12).reshape(3, 4)[:, ::2], None, np.int64, [[0, 2], [4, 6], [8, 10]]),
    ([1, 2], "float32", np.float32, [1, 2]),
    ([1.7, -1.7], sorvek.int32, np.int32, [1, -1]),  # converted as NumPy converts
    ([[0.5]], np.float64, np.float64, [[0.5]]),
    (np.array([1, 2], np.int16), DType.int64, np.int64, [1, 2]),
]


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("data, dtype, np_type, expected", TENSOR_CASES)
def test_tensor_infers_or_converts_like_numpy(device, data, dtype, np_type, expected):
    t = sorvek.tensor(data, dtype=dtype, device=device)
    array = t.numpy()
    assert array.dtype == np_type and t.device == device and not t.requires_grad
    np.testing.assert_array_equal(array, np.asarray(expected))


@pytest.mark.parametrize("data", [np.ones(2, np.float16), [1 + 2j],
                                  np.ones(2, np.uint8), ["a"]])
def test_tensor_refuses_other_dtypes(data):
    with pytest.raises(ValueError, match="unsupported dtype '.*': sorvek tensors are float32, "
                                         "float64, int32, int64 or bool; pass dtype= to convert"):
        sorvek.tensor(data)


def test_tensor_copies_its_source():
    array = np.ones(3, np.float32)
    t = sorvek.tensor(array, requires_grad=True)
    copy = sorvek.tensor(t)
    array[0] = 5
    assert t.tolist() == [1, 1, 1] and copy.tolist() == [1, 1, 1]
    assert t.requires_grad and not copy.requires_grad


# ---- dtype and device names --------------------------------------------------------------------


@pytest.mark.parametrize("name", ["float32", sorvek.float32, DType.float32, np.float32,
                                  np.dtype("float32"), "f4"])
def test_dtype_names(name):
    assert sorvek.zeros(2, dtype=name).dtype == "float32"


@pytest.mark.parametrize("name", ["float16", "half", np.uint8, "torch.float32", object])
def test_other_dtypes_are_named_in_the_error(name):
    with pytest.raises(ValueError, match=r"unsupported dtype .*: sorvek tensors are float32, "
                                         r"float64, int32, int64 or bool"):
        sorvek.zeros(2, dtype=name)


@pytest.mark.skipif(not HAS_GPU, reason="needs a GPU build")
@pytest.mark.parametrize("name, device", [("cpu", "cpu"), ("cuda", "cuda"), ("cuda:0", "cuda")])
def test_device_names(name, device):
    assert sorvek.ones(2, device=name).device == device
    assert sorvek.tensor([1], device=name).device == device


@pytest.mark.parametrize("name, message", [
    ("gpu", "unsupported device 'gpu': use 'cpu', 'cuda' or 'cuda:0'"),
    ("CPU", "unsupported device 'CPU'"),
    ("", "unsupported device ''"),
    (None, "unsupported device None"),
    ("cuda:1", "unsupported device 'cuda:1': sorvek computes on the current CUDA device only"),
])
def test_other_device_names_are_errors(name, message):
    with pytest.raises(ValueError, match=message):
        sorvek.tensor([1.0], device=name)
    with pytest.raises(ValueError, match=message):
        sorvek.nn.Linear(2, 2).to(name)


@pytest.mark.skipif(HAS_GPU, reason="needs a build without a usable GPU")
def test_cuda_without_a_gpu_is_a_clear_error():
    with pytest.raises(RuntimeError, match="^CUDA is not available: no usable GPU was found$"):
        sorvek.zeros(2, device="cuda")


# ---- constant helpers against NumPy ------------------------------------------------------------

# (sorvek call, NumPy equivalent) for every device
CONSTANT_CASES = [
    (lambda d: sorvek.zeros(2, 3, device=d), lambda: np.zeros((2, 3), np.float32)),
    (lambda d: sorvek.zeros((4,), dtype="int32", device=d), lambda: np.zeros(4, np.int32)),
    (lambda d: sorvek.ones([2, 1, 2], device=d), lambda: np.ones((2, 1, 2), np.float32)),
    (lambda d: sorvek.ones(3, dtype=sorvek.float64, device=d), lambda: np.ones(3)),
    (lambda d: sorvek.full((2, 2), 0.25, device=d), lambda: np.full((2, 2), 0.25, np.float32)),
    (lambda d: sorvek.full(3, 7, device=d), lambda: np.full(3, 7, np.int64)),
    (lambda d: sorvek.full(3, 7, dtype="float64", device=d), lambda: np.full(3, 7.0)),
    (lambda d: sorvek.arange(5, device=d), lambda: np.arange(5)),
    (lambda d: sorvek.arange(1, 2, 0.25, device=d), lambda: np.arange(1, 2, 0.25)),
    (lambda d: sorvek.arange(10, 0, -3, dtype="int32", device=d),
     lambda: np.arange(10, 0, -3, dtype=np.int32)),
    (lambda d: sorvek.arange(0, 1, 0.1, dtype="float32", device=d),
     lambda: np.arange(0, 1, 0.1, dtype=np.float32)),
    (lambda d: sorvek.zeros_like(sorvek.ones(2, 3, dtype="int32", device=d)),
     lambda: np.zeros((2, 3), np.int32)),
    (lambda d: sorvek.ones_like(sorvek.zeros(4, device=d), dtype="float64"),
     lambda: np.ones(4)),
]


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("make, expected", CONSTANT_CASES)
def test_constant_helpers_match_numpy(device, make, expected):
    t = make(device)
    want = expected()
    assert t.device == device
    assert t.numpy().dtype == want.dtype
    np.testing.assert_array_equal(t.numpy(), want)


def test_like_helpers_take_the_device_and_requires_grad():
    t = sorvek.zeros_like(sorvek.ones(2), device="cpu", requires_grad=True)
    assert t.requires_grad and t.device == "cpu"


@pytest.mark.parametrize("call, error", [
    (lambda: sorvek.zeros(0), ValueError),  # the core has no empty tensors
    (lambda: sorvek.zeros(2.5), TypeError),
    (lambda: sorvek.full(2, "x"), TypeError),
])
def test_bad_shapes_and_values(call, error):
    with pytest.raises(error):
        call()


# Values an integer tensor cannot hold, which NumPy's conversion would turn into INT_MIN or wrap.
UNREPRESENTABLE = [
    (lambda: sorvek.full(3, float("nan"), dtype="int32"), "cannot convert nan to int32"),
    (lambda: sorvek.full(3, float("-inf"), dtype="int64"), "cannot convert -inf to int64"),
    (lambda: sorvek.full(3, 2**31, dtype="int32"), "2147483648 is out of the range of int32"),
    (lambda: sorvek.full(3, -2**31 - 1.0, dtype="int32"), "out of the range of int32"),
    (lambda: sorvek.full(3, 2.0**63, dtype="int64"), "out of the range of int64"),
    (lambda: sorvek.full(3, 2**70), "out of the range of int64"),  # int64 by default
    (lambda: sorvek.full(2, np.float32("nan"), dtype="int32"), "cannot convert nan to int32"),
    (lambda: sorvek.tensor([1.0, float("inf")], dtype="int32"), "cannot convert inf to int32"),
    (lambda: sorvek.tensor(np.array([1, 2**40]), dtype="int32"), "out of the range of int32"),
    (lambda: sorvek.tensor([1, 2**64], dtype="int64"), "out of the range of int64"),
]


@pytest.mark.parametrize("call, message", UNREPRESENTABLE)
def test_integer_tensors_refuse_values_they_cannot_hold(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("call, expected", [
    (lambda: sorvek.full(2, 2147483647.9, dtype="int32"), [2147483647] * 2),  # truncated
    (lambda: sorvek.full(2, -2.0**63, dtype="int64"), [-2**63] * 2),
    (lambda: sorvek.full(1, 2**63 - 1), [2**63 - 1]),
    (lambda: sorvek.tensor([-1.9, 2.5], dtype="int32"), [-1, 2]),
])
def test_integer_bounds_themselves_are_accepted(call, expected):
    assert call().tolist() == expected


@pytest.mark.parametrize("call", [
    lambda: sorvek.ones(2**31, dtype="int32"),
    lambda: sorvek.zeros(2**16, 2**16),
    lambda: sorvek.full((2**20, 2**20, 2**20), 1.0),
    lambda: sorvek.arange(2**31),
    lambda: sorvek.arange(0.0, 1.0, 2.0**-31, dtype="float32"),
])
def test_too_many_elements_are_refused_before_anything_is_allocated(call):
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="has more than 2147483647 elements"):
            call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20  # NumPy reports its array memory to tracemalloc


# ---- random tensors ----------------------------------------------------------------------------


def random_calls(device):
    return {
        "rand": lambda seed: sorvek.rand(3, 5, device=device, seed=seed),
        "rand float64": lambda seed: sorvek.rand((40,), dtype="float64", device=device, seed=seed),
        "randint": lambda seed: sorvek.randint(-3, 3, (4, 4), device=device, seed=seed),
        "randint int32": lambda seed: sorvek.randint(10, size=(50,), dtype="int32",
                                                     device=device, seed=seed),
        "randn": lambda seed: sorvek.randn(7, device=device, seed=seed),
    }


def check_random_determinism(device):
    for name, call in random_calls(device).items():
        first, again, other = call(11).numpy(), call(11).numpy(), call(12).numpy()
        np.testing.assert_array_equal(first, again, err_msg=name)
        assert not np.array_equal(first, other), name
        sorvek.manual_seed(5)
        drawn = [call(None).numpy() for _ in range(3)]
        sorvek.manual_seed(5)
        for earlier in drawn:
            np.testing.assert_array_equal(call(None).numpy(), earlier, err_msg=name)
        assert not np.array_equal(drawn[0], drawn[1]), name
    assert sorvek.initial_seed() == 5


def test_random_tensors_are_determined_by_their_seed():
    check_random_determinism("cpu")


@requires_gpu
def test_gpu_random_tensors_are_determined_by_their_seed():
    check_random_determinism("cuda")


@pytest.mark.parametrize("device", DEVICES)
def test_random_values_and_types(device):
    u = sorvek.rand(10000, device=device, seed=1, requires_grad=True)
    assert u.requires_grad and u.dtype == "float32" and u.shape == [10000]
    values = u.numpy()
    assert values.min() >= 0 and values.max() <= 1 and abs(values.mean() - 0.5) < 0.02
    ints = sorvek.randint(-3, 3, (10000,), device=device, seed=2).numpy()
    assert ints.dtype == np.int64 and set(np.unique(ints)) == {-3, -2, -1, 0, 1, 2}
    z = sorvek.randn(20000, dtype="float64", device=device, seed=3).numpy()
    assert abs(z.mean()) < 0.03 and abs(z.std() - 1) < 0.03 and np.isfinite(z).all()


def test_randn_is_box_muller_over_the_host_uniforms():
    n, seed = 9, 21
    u = sorvek.Tensor([2, n], "cpu", DType.float64)
    sorvek.fill_cpu_random(u, seed)
    u1, u2 = u.numpy()
    expected = np.sqrt(-2 * np.log(1 - u1)) * np.cos(2 * np.pi * u2)
    np.testing.assert_array_equal(sorvek.randn(3, 3, dtype="float64", seed=seed).numpy(),
                                  expected.reshape(3, 3))
    np.testing.assert_array_equal(sorvek.randn(n, seed=seed).numpy(), expected.astype(np.float32))


@pytest.mark.parametrize("call, error, message", [
    (lambda: sorvek.rand(2, dtype="int32"), ValueError, "rand\\(\\): dtype must be float32"),
    (lambda: sorvek.randn(2, dtype="int64"), ValueError, "randn\\(\\): dtype must be float32"),
    (lambda: sorvek.randint(5, 5), ValueError, "randint\\(\\): high must be greater than low"),
    (lambda: sorvek.randint(0, 5, dtype="float32"), RuntimeError,
     "randint\\(\\) only supports int32/int64 dtypes."),
    (lambda: sorvek.rand(2, seed=1.5), TypeError, "a seed is an int"),
    (lambda: sorvek.manual_seed("1"), TypeError, "a seed is an int"),
])
def test_random_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


# ---- conversions -------------------------------------------------------------------------------


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("np_type, value", [(np.float32, 2.5), (np.float64, 0.1),
                                            (np.int32, -7), (np.int64, 2**40)])
def test_numpy_and_tolist_for_every_dtype(device, np_type, value):
    t = sorvek.tensor(np.array([[value], [value]], np_type), device=device)
    assert t.tolist() == [[value], [value]]
    assert type(t.tolist()[0][0]) is type(value)
    assert t.numpy().dtype == np_type and t.numpy().shape == (2, 1)


# ---- native fills ------------------------------------------------------------------------------


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("value, dtype", [
    (-0.0, "float32"),  # not all-zero bytes: its sign stays
    (0.1, "float32"), (1e300, "float32"), (float("nan"), "float64"),
    (2**24 + 1, "float32"), (2**53 + 1, "float32"), (2**60 + 1, "float64"),  # rounded once
    (np.float64(0.1), "float32"), (np.int32(-5), "float64"), (True, "int64"),
    (2.7, "int32"), (-2.7, "int64"), (-2**63, "int64"),
    (-3, "bool"), (float("nan"), "bool"), (0.0, "bool"), (np.int64(2), "bool"),
])
def test_full_gives_numpys_conversion_of_the_value(device, value, dtype):
    got = sorvek.full((2, 3), value, dtype=dtype, device=device).numpy()
    with np.errstate(over="ignore"):
        want = np.full((2, 3), np.asarray(value).astype(dtype))
    assert got.dtype == want.dtype and got.tobytes() == want.tobytes()


def test_full_fills_large_tensors_and_like_helpers_keep_grad_rules():
    # Large enough for the fill to run in parallel pieces.
    t = sorvek.full(1 << 20, 3, dtype="int32")
    assert np.array_equal(t.numpy(), np.full(1 << 20, 3, np.int32))
    assert sorvek.zeros_like(t, dtype="float32", requires_grad=True).requires_grad
    with pytest.raises(RuntimeError, match="only Tensors of floating point dtype"):
        sorvek.ones(2, dtype="int64", requires_grad=True)
    with pytest.raises(RuntimeError, match="only Tensors of floating point dtype"):
        sorvek.empty(2, dtype="int32", requires_grad=True)


# The views skip their backward closure when nothing records: the same views must still record
# whenever a gradient can flow, including through a view of a view.
VIEWS = [
    ("T", lambda t: t.T, lambda a: a.T),
    ("index", lambda t: t[1], lambda a: a[1]),
    ("slices", lambda t: t[::2, 1:], lambda a: a[::2, 1:]),
    ("transpose", lambda t: t.transpose(0, 1), lambda a: a.T),
    ("reshape", lambda t: t.reshape([6]), lambda a: a.reshape(6)),
    ("view of a view", lambda t: t.T[0], lambda a: a.T[0]),
]


@pytest.mark.parametrize("name, view, numpy_view", VIEWS, ids=[v[0] for v in VIEWS])
def test_views_record_only_when_a_gradient_can_flow(name, view, numpy_view):
    a = np.arange(6, dtype=np.float32).reshape(3, 2)
    leaf = sorvek.from_numpy(a, requires_grad=True)
    with sorvek.no_grad():
        assert view(leaf).is_leaf and not view(leaf).requires_grad
    assert view(sorvek.from_numpy(a)).is_leaf
    out = view(leaf)
    assert not out.is_leaf and np.array_equal(out.numpy(), numpy_view(a))
    (out * 2.0).sum().backward()
    want = np.zeros_like(a)
    numpy_view(want)[...] = 2.0
    np.testing.assert_array_equal(leaf.grad.numpy(), want)


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("args, dtype", [
    ((2**63 - 5, 2**63 - 1), None), ((-2**63, -2**63 + 9, 4), "float32"),  # rounded to nearest
    ((10, -10, -3), "float64"), ((2**31 - 3, 2**31), "int32"), ((np.int64(3), 40, 7), "int32"),
    ((0, 1 << 17), None),  # filled in parallel pieces
])
def test_integer_arange_gives_numpys_values(device, args, dtype):
    got = sorvek.arange(*args, dtype=dtype, device=device).numpy()
    want = np.arange(*args, dtype=np.int64).astype(dtype or np.int64)
    assert got.dtype == want.dtype and np.array_equal(got, want)
