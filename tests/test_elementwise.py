"""Elementwise arithmetic with broadcasting, scalar arithmetic and the reflected operators, on
the host and the GPU, and the GPU launch shapes and failure paths."""

import numpy as np
import pytest

import sorvek
from helpers import GUARD, HAS_GPU, host, requires_gpu

OPS = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide}
PYTHON_OPS = {"add": lambda a, b: a + b, "sub": lambda a, b: a - b,
              "mul": lambda a, b: a * b, "div": lambda a, b: a / b}


def rand(shape, rng):
    return rng.uniform(-3, 3, size=shape).astype(np.float32) + np.float32(0.25)


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("shape_a, shape_b", [
    ((2, 3), (2, 3)), ((2, 3), (3,)), ((2, 1), (1, 3)), ((3,), (2, 3)), ((4, 1, 5), (3, 1)),
    ((), (3,)), ((1,), (2, 2)), ((300, 200), (200,)), ((64, 1, 512), (1, 8, 512))])
def test_float32_matches_numpy_bit_for_bit(op, shape_a, shape_b, device):
    rng = np.random.default_rng(1)
    a, b = rand(shape_a, rng), rand(shape_b, rng)
    out = PYTHON_OPS[op](host(a, device=device), host(b, device=device))
    expected = OPS[op](a, b)
    assert out.shape == list(expected.shape) and out.device == device and out.is_contiguous()
    np.testing.assert_array_equal(out.to_numpy(), expected)


@pytest.mark.parametrize("op", OPS)
def test_host_reads_strided_operands_through_their_strides(op):
    rng = np.random.default_rng(2)
    a, b = rand((40, 30), rng), rand((30, 40), rng)
    ta, tb = host(a), host(b)
    cases = [(ta.T, tb, a.T, b), (ta, tb.T, a, b.T), (ta[::-1, ::2], tb.T[:, ::2], a[::-1, ::2], b.T[:, ::2]),
             (ta.T, host(b[0]), a.T, b[0]), (ta[::-2, 3], host(b[0, :20]), a[::-2, 3], b[0, :20])]
    for x, y, ex, ey in cases:
        np.testing.assert_array_equal(PYTHON_OPS[op](x, y).to_numpy(), OPS[op](ex, ey))


@requires_gpu
@pytest.mark.parametrize("op", OPS)
def test_gpu_broadcast_reads_strided_operands_through_their_strides(op):
    rng = np.random.default_rng(2)
    a, b = rand((40, 30), rng), rand((30, 40), rng)
    ta, tb = host(a, device="cuda"), host(b, device="cuda")
    cases = [(ta.T, tb[0], a.T, b[0]), (ta[::-2, 3:4], tb[0, :20], a[::-2, 3:4], b[0, :20]),
             (tb[:1, ::-3], ta[:14, 3:4], b[:1, ::-3], a[:14, 3:4])]
    for x, y, ex, ey in cases:
        np.testing.assert_array_equal(PYTHON_OPS[op](x, y).to_numpy(), OPS[op](ex, ey))


@requires_gpu
def test_gpu_equal_shape_routes_accept_strided_operands_like_the_host():
    values = np.arange(12).reshape(3, 4) + 1
    for np_type in [np.float32, np.int64]:
        t, cpu = host(values, np_type, "cuda"), host(values, np_type)
        for view in [lambda x: (x.T, x.T.contiguous()), lambda x: (x[:, ::2], x[:, :2])]:
            (a, b), (ha, hb) = view(t), view(cpu)
            for op in [lambda x, y: x + y, lambda x, y: y * x]:
                out = op(a, b)
                assert out.device == "cuda"
                np.testing.assert_array_equal(out.to_numpy(), op(ha, hb).to_numpy())


@pytest.mark.parametrize("shape_a, shape_b", [((2, 3), (3, 2)), ((4,), (5,)), ((2, 3, 4), (3, 3, 4))])
def test_incompatible_shapes(shape_a, shape_b, device):
    text = f"{tuple(shape_a)} vs {tuple(shape_b)}"
    with pytest.raises(ValueError) as err:
        sorvek.Tensor(list(shape_a), device) + sorvek.Tensor(list(shape_b), device)
    assert str(err.value) == "Shapes are not broadcastable for elementwise op: " + text


def test_ieee_float32(device):
    out = (host([1.0, 0.0, -1.0], device=device) / host([0.0, 0.0, 0.0], device=device)).to_numpy()
    assert out[0] == np.inf and np.isnan(out[1]) and out[2] == -np.inf


@pytest.mark.parametrize("np_type", [np.int32, np.int64])
def test_integer_semantics(np_type, device):
    info = np.iinfo(np_type)
    a = host([-7, 7, info.max, info.min, info.min], np_type, device)
    b = host([2, -2, 1, 1, -1], np_type, device)
    assert (a / b).to_numpy().tolist() == [-3, -3, info.max, info.min, info.min]
    assert (a + b).to_numpy().tolist()[2] == info.min  # wraps
    assert (a - b).to_numpy().tolist()[3] == info.max
    assert (a * b).dtype == np.dtype(np_type).name
    assert (a * b).to_numpy().tolist() == [-14, -14, info.max, info.min, info.min]
    f = host([1.0, -1.0, 0.0], np.float64, device) / host([0.0, 0.0, 0.0], np.float64, device)
    assert f.to_numpy()[0] == np.inf and f.to_numpy()[1] == -np.inf and np.isnan(f.to_numpy()[2])


@pytest.mark.parametrize("np_type", [np.int32, np.int64])
def test_integer_division_by_zero_is_an_error(np_type, device):
    with pytest.raises(ValueError, match=r"^div\(\): integer division by zero$"):
        host([1, 2], np_type, device) / host([1, 0], np_type, device)
    with pytest.raises(ValueError, match=r"^div\(\): integer division by zero$"):
        host([1, 2], np_type, device) / 0.5  # the scalar truncates to 0


def test_typed_route_checks(device):
    with pytest.raises(ValueError, match="^Broadcasting is not yet supported for non-float32 dtypes.$"):
        host(np.ones((2, 3)), np.float64, device) + host(np.ones(3), np.float64, device)
    with pytest.raises(RuntimeError, match=r"^add\(\): operands have different dtypes \('float64' and 'int64'\)$"):
        host([1.0], np.float64, device) + host([1], np.int64, device)
    with pytest.raises(RuntimeError) as err:
        host([1.0, 2.0], device=device) + host([1.0, 2.0], np.float64, device)
    assert str(err.value) == "this operation" + GUARD.format("float64")
    with pytest.raises(RuntimeError) as err:
        host([1.0, 2.0], device=device) + host([[1.0], [2.0]], np.int32, device)  # broadcast
    assert str(err.value) == "this operation" + GUARD.format("int32")


def test_host_float32_route_guards_strided_operands_of_another_dtype():
    with pytest.raises(RuntimeError) as err:
        host([[1.0, 2.0]]).T + host([[1.0], [2.0]], np.float64)
    assert str(err.value) == "get_scalar_flat" + GUARD.format("float64")


def test_host_typed_route_reads_strided_operands_by_value():
    a = np.arange(12, dtype=np.int64).reshape(3, 4)
    ta = host(a, np.int64)
    np.testing.assert_array_equal((ta.T + ta.T).to_numpy(), a.T + a.T)
    np.testing.assert_array_equal((ta[::-1] * 3).to_numpy(), a[::-1] * 3)


def test_result_device_labels():
    a = sorvek.from_numpy(np.ones(2, np.float32), "cpu")
    i = sorvek.from_numpy(np.ones(2, np.int32), "cpu")
    assert (a + a).device == "cpu" and (a * 2).device == "cpu"
    assert (i + i).device == "cpu" and (i * 2).device == "cpu"
    assert i.relu().device == "cpu"


def test_scalar_operations(device):
    a = np.array([1.5, -2.0, 0.0], np.float32)
    t = host(a, device=device)
    np.testing.assert_array_equal((t + 1).to_numpy(), a + np.float32(1))
    np.testing.assert_array_equal((2 + t).to_numpy(), a + np.float32(2))
    np.testing.assert_array_equal((t - 0.5).to_numpy(), a - np.float32(0.5))
    np.testing.assert_array_equal((t * 3).to_numpy(), a * np.float32(3))
    np.testing.assert_array_equal((t / 4).to_numpy(), a / np.float32(4))
    np.testing.assert_array_equal((2.0 - t).to_numpy(), -a + np.float32(2))
    np.testing.assert_array_equal((-t).to_numpy(), a * np.float32(-1))
    np.testing.assert_array_equal((1.0 / host([2.0, 2.0], device=device)).to_numpy(), [0.5, 0.5])
    np.testing.assert_array_equal((t.T * 2).to_numpy(), a * 2)
    six = host([1, -1, 0, 2, -3, 0], device=device) / 0
    assert six.to_numpy()[:2].tolist() == [np.inf, -np.inf] and np.isnan(six.to_numpy()[2])
    i = host([7, -7], np.int32, device)
    assert (i / 2.0).to_numpy().tolist() == [3, -3]
    assert (i * 2.5).to_numpy().tolist() == [14, -14]
    assert (i / 2.9).to_numpy().tolist() == [3, -3]
    assert (host([5, -5], np.int32, device) + 2.9).to_numpy().tolist() == [7, -3]


def assert_same_floats(actual, expected):
    """Equal values, NaN where expected, and the same sign of every zero and infinity."""
    expected = np.asarray(expected, actual.dtype)
    np.testing.assert_array_equal(actual, expected)
    numbers = ~np.isnan(expected)
    np.testing.assert_array_equal(np.signbit(actual[numbers]), np.signbit(expected[numbers]))


EDGES = [np.inf, -np.inf, 0.0, -0.0, 2.0, -0.5, np.nan]
NAN = np.nan


# s / t divides s by each element directly, so 1 / inf is 0 rather than inf * 0 = NaN, and its
# gradient -s / t^2 keeps its limits: -0 at an infinity, -inf at a zero.
@pytest.mark.parametrize("s, quotient, gradient", [
    (2.0, [0.0, -0.0, np.inf, -np.inf, 1.0, -4.0, NAN],
     [-0.0, -0.0, -np.inf, -np.inf, -0.5, -8.0, NAN]),
    (-3.0, [-0.0, 0.0, -np.inf, np.inf, -1.5, 6.0, NAN],
     [0.0, 0.0, np.inf, np.inf, 0.75, 12.0, NAN]),
    (0.0, [0.0, -0.0, NAN, NAN, 0.0, -0.0, NAN], [-0.0, -0.0, NAN, NAN, -0.0, -0.0, NAN]),
])
def test_reflected_division_at_zeros_and_infinities(device, s, quotient, gradient):
    t = sorvek.tensor(np.float32(EDGES), device=device, requires_grad=True)
    out = s / t
    out.backward(host(np.ones(len(EDGES)), device=device))
    assert out.device == device
    assert_same_floats(out.to_numpy(), quotient)
    assert_same_floats(t.grad.to_numpy(), gradient)
    assert_same_floats((s / host(EDGES, np.float64, device)).to_numpy(), quotient)


def test_reflected_subtraction_at_zeros_and_infinities(device):
    t = sorvek.tensor(np.float32(EDGES), device=device, requires_grad=True)
    out = 2.0 - t
    out.backward(host(np.ones(len(EDGES)), device=device))
    assert_same_floats(out.to_numpy(), [-np.inf, np.inf, 2.0, 2.0, 0.0, 2.5, NAN])
    assert_same_floats(t.grad.to_numpy(), [-1.0] * len(EDGES))
    assert_same_floats((-0.0 - host([0.0], device=device)).to_numpy(), [-0.0])


@pytest.mark.parametrize("np_type", [np.int32, np.int64])
def test_reflected_integer_operators(device, np_type):
    t = host([2, -3, 7], np_type, device)
    assert (7 / t).to_numpy().tolist() == [3, -2, 1]  # truncated toward zero
    assert (7 - t).to_numpy().tolist() == [5, 10, 0]
    assert (7.9 / t).to_numpy().tolist() == [3, -2, 1]  # the scalar is truncated first
    with pytest.raises(ValueError, match=r"^div\(\): integer division by zero$"):
        7 / host([1, 0, 3], np_type, device)
    big = host([1, 2**62], np.int64, device)
    assert ((2**62 + 1) - big).to_numpy().tolist() == [2**62, 1]
    assert ((2**62 + 2) / big).to_numpy().tolist() == [2**62 + 2, 1]


# The scalar reaches each path once converted to its element type: float32 rounds it to float32,
# float64 keeps the double (or the nearest double of an int), integers keep an int exactly.
@pytest.mark.parametrize("np_type, values, call, expected", [
    (np.int64, [0], lambda t: t + 16777217, [16777217]),
    (np.int64, [0], lambda t: t + (2**62 + 1), [2**62 + 1]),
    (np.int64, [1], lambda t: t * np.int64(2**61 + 3), [2**61 + 3]),
    (np.int64, [2**62], lambda t: (2**62 + 7) - t, [7]),
    (np.int64, [2**53 + 1], lambda t: t / 1, [2**53 + 1]),
    (np.float64, [0.0], lambda t: t + 1e300, [1e300]),
    (np.float64, [1.0], lambda t: t + 0.1, [1.1]),
    (np.float64, [0.0], lambda t: t + (2**53 + 2), [2.0**53 + 2]),
    (np.float32, [0.0], lambda t: t + 16777217, [16777216.0]),
    (np.int32, [1], lambda t: t + 2**40, [-2147483648]),  # saturates to 2**31 - 1, then wraps
    (np.int64, [0], lambda t: t - 2**70, [-(2**63 - 1)]),  # beyond 64 bits: saturates
])
def test_typed_scalars_are_exact(device, np_type, values, call, expected):
    out = call(host(values, np_type, device))
    assert out.dtype == np.dtype(np_type).name
    assert out.to_numpy().tolist() == expected


def test_scalar_beyond_the_integer_range_saturates(device):
    i = host([1, -1], np.int32, device)
    big = (i + 1e30).to_numpy().tolist()  # the scalar saturates to 2147483647, then wraps
    assert big == [-2147483648, 2147483646]


def test_operators_reject_other_types():
    t = host([1.0])
    for bad in ["a", None, [1.0]]:
        with pytest.raises(TypeError):
            t + bad
    with pytest.raises(TypeError):
        t @ None


class Index:
    """An integer by __index__ only (as NumPy integers are): read exactly, without conversion."""

    def __index__(self):
        return 2**53 + 1


class Real:
    """A number by __float__ only: read only when conversions are tried."""

    def __float__(self):
        return 0.5


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("np_type, other, expected_other", [
    (np.int64, Index(), 2**53 + 1),  # exact: never rounded through a double
    (np.int64, np.int64(2**60 + 1), 2**60 + 1),
    (np.float32, Real(), 0.5),
    (np.float32, np.float32(0.25), 0.25),
    (np.float32, True, 1.0),
])
def test_the_other_operand_is_read_as_a_number(op, np_type, other, expected_other):
    values = np.array([7, 3] if np_type is np.int64 else [1.5, 3], np_type)
    out = PYTHON_OPS[op](host(values, np_type), other)
    if np_type is np.int64 and op == "div":
        expected = values // np.int64(expected_other)  # positive operands: truncation is floor
    else:
        expected = OPS[op](values, np.array(expected_other, np_type))
    assert out.dtype == np.dtype(np_type).name
    np.testing.assert_array_equal(out.to_numpy(), expected)


@pytest.mark.parametrize("op", OPS)
def test_the_other_operand_is_read_as_a_tensor(op):
    a, b = np.array([1.5, -2.0], np.float32), np.array([0.5, 4.0], np.float32)
    np.testing.assert_array_equal(PYTHON_OPS[op](host(a), host(b)).to_numpy(), OPS[op](a, b))


@pytest.mark.parametrize("bad", ["a", None, [1.0], 1j, np.ones(2)])
@pytest.mark.parametrize("name", ["__add__", "__sub__", "__mul__", "__truediv__"])
def test_operator_messages_name_both_operand_kinds(name, bad):
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments") as error:
        getattr(host([1.0, 2.0]), name)(bad)
    assert "other: sorvek._C.Tensor | int | float" in str(error.value)


def test_module_level_add_and_sub():
    a, b = host([1.0, 2.0]), host([3.0, 5.0])
    assert sorvek.cpu_add(a, b).to_numpy().tolist() == [4, 7]
    assert sorvek.cpu_sub(a, b).to_numpy().tolist() == [-2, -3]
    with pytest.raises(TypeError):
        sorvek.cpu_add(a, None)


@pytest.mark.skipif(not HAS_GPU, reason="needs a GPU build to make a GPU tensor")
def test_host_route_refuses_gpu_operands():
    cpu = host([1.0, 2.0])
    gpu = host([1.0, 2.0], device="cuda")
    with pytest.raises(RuntimeError, match="operand is on device 'cuda'"):
        cpu + gpu
    with pytest.raises(RuntimeError, match="operand is on device 'cuda'"):
        host([1, 2], np.int64) + host([1, 2], np.int64, "cuda")


@pytest.mark.parametrize("call", [
    lambda t: t.copy_(None), lambda t: t.huber_loss(None), lambda t: t + None, lambda t: t @ None,
    lambda t: sorvek.cpu_matmul(t, None), lambda t: sorvek.cpu_sub(None, t),
    lambda t: sorvek.fill_cpu_random(None, 1), lambda t: sorvek.im2col_1d(None, 1, 1, 0, 1, 1),
    lambda t: sorvek._cross_entropy_fused(t, None), lambda t: sorvek.from_numpy(None)])
def test_none_is_refused_where_a_tensor_is_expected(call):
    with pytest.raises(TypeError):
        call(host([[1.0]]))


@requires_gpu
def test_gpu_route_refuses_host_operands():
    gpu, cpu = host([1.0, 2.0], device="cuda"), host([1.0, 2.0])
    message = "^add\\(\\): operand is on device 'cpu' but the operation runs on 'cuda'"
    with pytest.raises(RuntimeError, match=message):
        gpu + cpu
    with pytest.raises(RuntimeError, match=message):
        gpu + host([[1.0], [2.0]])  # broadcast
    with pytest.raises(RuntimeError, match=message):
        host([1, 2], np.int64, "cuda") + host([1, 2], np.int64)


@requires_gpu
@pytest.mark.parametrize("call", [
    lambda t: t + t, lambda t: t * 2.0, lambda t: t.relu(), lambda t: t.exp(),
    lambda t: t.view([3, 1, 1]).sqrt()])
def test_gpu_pointwise_routes_agree_with_the_host(call):
    values = [[1.0, -2.5, 4.0]]
    gpu, cpu = call(host(values, device="cuda")), call(host(values))
    assert gpu.device == "cuda" and gpu.shape == cpu.shape
    np.testing.assert_array_equal(gpu.to_numpy(), cpu.to_numpy())


# ---- GPU launch shapes (emulated build) ---------------------------------------------------------

def gpu_operands(n, np_type, offset):
    """Two GPU tensors of n elements, both starting `offset` elements into their storage (a view
    starting at element 1 is not 16-byte aligned), and their values."""
    a = np.arange(1, n + offset + 1).astype(np_type)
    b = (np.arange(n + offset) % 7 + 1).astype(np_type)
    ta, tb = host(a, np_type, "cuda"), host(b, np_type, "cuda")
    if offset:
        ta, tb = ta[offset:], tb[offset:]
    return ta, tb, a[offset:], b[offset:]


# (grid, block, shared bytes) of each launch, with a second tensor or the scalar 3.0. float32: one
# fused vector launch with max(1, ceil(n / 4 / 256)) blocks, or the plain scalar launch with
# ceil(n / 256) blocks when misaligned. Typed with a tensor: a vector launch plus a one-block
# tail, or the plain launch alone (n < W or misaligned); typed with a scalar: a plain launch.
@pytest.mark.parametrize("second, np_type, n, offset, launches", [
    ("tensor", np.float32, 1, 0, [(1, 256, 0)]),
    ("tensor", np.float32, 7, 0, [(1, 256, 0)]),
    ("tensor", np.float32, 3075, 0, [(3, 256, 0)]),
    ("tensor", np.float32, 3075, 1, [(13, 256, 0)]),
    ("tensor", np.int32, 5, 0, [(1, 256, 0), (1, 256, 0)]),
    ("tensor", np.int32, 5, 1, [(1, 256, 0)]),
    ("tensor", np.int32, 3, 0, [(1, 256, 0)]),
    ("tensor", np.int32, 2048, 0, [(2, 256, 0)]),
    ("tensor", np.int32, 2049, 0, [(2, 256, 0), (1, 256, 0)]),
    ("tensor", np.int32, 2049, 1, [(9, 256, 0)]),
    ("tensor", np.int64, 1025, 0, [(2, 256, 0), (1, 256, 0)]),
    ("tensor", np.float64, 1025, 1, [(5, 256, 0)]),
    ("tensor", np.float64, 1, 0, [(1, 256, 0)]),
    ("scalar", np.float32, 1, 0, [(1, 256, 0)]),
    ("scalar", np.float32, 3075, 0, [(3, 256, 0)]),
    ("scalar", np.float32, 3075, 1, [(13, 256, 0)]),
    ("scalar", np.int32, 2049, 0, [(9, 256, 0)]),
    ("scalar", np.int64, 2049, 1, [(9, 256, 0)]),
    ("scalar", np.float64, 300, 0, [(2, 256, 0)]),
])
@pytest.mark.parametrize("op", OPS)
def test_gpu_launches(emulator, op, second, np_type, n, offset, launches):
    ta, tb, a, b = gpu_operands(n, np_type, offset)
    if second == "scalar":
        tb, b = 3.0, np_type(3)
    result = []
    assert emulator.launches(lambda: result.append(PYTHON_OPS[op](ta, tb))) == launches
    integer = np_type in (np.int32, np.int64)
    expected = a // b if op == "div" and integer else OPS[op](a, b)
    np.testing.assert_array_equal(result[0].to_numpy(), expected.astype(np_type))


@pytest.mark.parametrize("np_type", [np.int32, np.int64])
@pytest.mark.parametrize("zero_at", [0, 4, 2048])  # in the vector part, the tail, the last element
@pytest.mark.parametrize("offset", [0, 1])
def test_gpu_integer_division_by_zero_anywhere(emulator, np_type, zero_at, offset):
    ta, _, _, b = gpu_operands(2049, np_type, offset)
    b[zero_at] = 0
    divisor = host(np.concatenate([np.ones(offset, np_type), b]), np_type, "cuda")[offset:]
    sorvek.empty_cache()
    live = emulator.live_allocations()
    with pytest.raises(ValueError, match=r"^div\(\): integer division by zero$"):
        ta / divisor
    sorvek.empty_cache()  # the flag and the result go back to the cache: nothing else stays
    assert emulator.live_allocations() == live
    b[zero_at] = 3
    divisor = host(b, np_type, "cuda")
    assert (ta / divisor).to_numpy()[zero_at] == ta.to_numpy()[zero_at] // 3


def test_gpu_broadcast_launches_one_thread_per_element(emulator):
    a, b = host(np.ones((300, 200)), device="cuda"), host(np.arange(200), device="cuda")
    assert emulator.launches(lambda: a * b) == [(235, 256, 0)]  # ceil(60000 / 256), no cap


def test_gpu_broadcast_rank_limit(emulator):
    nine = [2] + [1] * 8
    a = sorvek.Tensor(nine, "cuda")
    sorvek.empty_cache()
    live = emulator.live_allocations()
    with pytest.raises(RuntimeError, match=r"^broadcast_elementwise: tensor rank exceeds MAX_DIMS \(8\)$"):
        a + host([1.0, 2.0], device="cuda")
    sorvek.empty_cache()
    assert emulator.live_allocations() == live  # the result was released
    ones = host(np.ones(nine), device="cuda")
    assert (ones + ones).shape == nine  # equal shapes need no shape record
    eight = np.ones([2] + [1] * 7, np.float32)
    out = host(eight, device="cuda") + host([1.0, 2.0], device="cuda")
    np.testing.assert_array_equal(out.to_numpy(), eight + np.float32([1.0, 2.0]))


@requires_gpu
def test_gpu_scalar_operations_accept_strided_operands_like_the_host():
    values = np.arange(12).reshape(3, 4) - 5.5
    t = host(values, device="cuda")
    np.testing.assert_array_equal((t.T * 2).to_numpy(), values.T * 2)
    np.testing.assert_array_equal((2.0 / t[:, ::-2]).to_numpy(),
                                  np.float32(2) / np.float32(values[:, ::-2]))
    integers = np.arange(12).reshape(3, 4) - 5
    i = host(integers, np.int32, "cuda")
    np.testing.assert_array_equal((i.T + 1).to_numpy(), integers.T + 1)
    np.testing.assert_array_equal((7 - i[1:, 1:]).to_numpy(), 7 - integers[1:, 1:])


def test_empty_operands_fail_at_result_creation(device):
    t = host([1.0, 2.0], device=device)
    i = host([1, 2], np.int64, device)
    # (0,) against (1,) broadcasts to (0,): nothing is read from the empty operand.
    for call in [lambda: t[0:0] + t[0:0], lambda: t[2:2] + t[:1], lambda: t[:1] * t[1:1],
                 lambda: t[0:0] * 2.0, lambda: i[0:0] + i[0:0], lambda: i[0:0] * 2]:
        with pytest.raises(ValueError, match="^Tensor dimensions must be positive$"):
            call()


# ---- GPU failure paths (emulated build) ---------------------------------------------------------

LAUNCH_FAILURE = "^CUDA kernel launch failed: unspecified launch failure$"

CHECKED = {
    "add f32": lambda: host(np.ones(9), device="cuda") + host(np.ones(9), device="cuda"),
    "broadcast f32": lambda: host(np.ones((3, 9)), device="cuda") * host(np.ones(9), device="cuda"),
    "scalar f32": lambda: host(np.ones(9), device="cuda") / 2.0,
    "scalar typed": lambda: host(np.ones(9), np.int64, "cuda") - 2.0,
}


@pytest.mark.parametrize("name", CHECKED)
def test_gpu_launch_failure_is_reported_and_leaves_the_process_usable(emulator, name):
    CHECKED[name]()  # warm the block cache for the sizes involved
    live = emulator.live_allocations()
    emulator.fail_next_launch(719)
    with pytest.raises(RuntimeError, match=LAUNCH_FAILURE):
        CHECKED[name]()
    assert emulator.live_allocations() == live
    CHECKED[name]()


def test_gpu_typed_launch_failure_surfaces_at_the_next_check(emulator):
    a = host(np.ones(9), np.int32, "cuda")
    emulator.fail_next_launch(719)
    a + a  # the typed route does not check its launch
    with pytest.raises(RuntimeError, match=LAUNCH_FAILURE):
        host([1.0], device="cuda") * 2.0
    assert (a + a).to_numpy().tolist() == [2] * 9


def gpu(values, np_type=np.float32):
    return host(values, np_type, "cuda")


# Operands, the operation, its result, and how many allocations it makes (for integer division:
# the result, then the device flag of zero divisors).
ALLOCATING = {
    "add f32": (lambda: (gpu([1.0, 2.0]), gpu([3.0, 4.0])), lambda a, b: a + b, [4, 6], 1),
    "broadcast f32": (lambda: (gpu([[1.0], [2.0]]), gpu([3.0])), lambda a, b: a + b, [[4], [5]], 1),
    "add typed": (lambda: (gpu([1, 2], np.int32), gpu([3, 4], np.int32)), lambda a, b: a + b, [4, 6], 1),
    "div typed": (lambda: (gpu([8, 6], np.int64), gpu([4, 3], np.int64)), lambda a, b: a / b, [2, 2], 2),
    "scalar f32": (lambda: (gpu([1.0, 2.0]), 3.0), lambda a, s: a * s, [3, 6], 1),
    "scalar typed": (lambda: (gpu([1.0, 2.0], np.float64), 3.0), lambda a, s: a * s, [3, 6], 1),
}


@pytest.mark.parametrize("name", ALLOCATING)
def test_gpu_allocation_failure_is_reported_and_leaves_nothing(emulator, name):
    make, operation, expected, allocations = ALLOCATING[name]
    a, b = make()
    for nth in range(1, allocations + 1):
        sorvek.empty_cache()  # so the float32 result is a fresh allocation
        live = emulator.live_allocations()
        emulator.fail_allocation(nth)
        with pytest.raises(RuntimeError, match="^Sorvek out of memory!$"):
            operation(a, b)
        sorvek.empty_cache()
        assert emulator.live_allocations() == live
    assert operation(a, b).to_numpy().tolist() == expected
