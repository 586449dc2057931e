"""The bool dtype, casts, comparisons, logic and where beyond the operation table: result dtypes of
mixed operands, bool text, NumPy and DLPack round trips, item() of every dtype, truth values, and
the errors of bad dtypes, shapes, dims and gradients."""

import numpy as np
import pytest

import sorvek
from helpers import HAS_GPU, host

INF, NAN = float("inf"), float("nan")


# ---- creation, text and interchange ------------------------------------------------------------


def test_bool_tensors_are_made_printed_and_converted(device):
    t = sorvek.tensor([True, False, True], device=device)
    assert t.dtype == "bool" and sorvek.DType.bool == sorvek.bool
    assert t.tolist() == [True, False, True] and type(t.tolist()[0]) is bool
    assert t.numpy().dtype == np.bool_
    assert str(t) == f"sorvek.Tensor([True, False, True], dtype='bool', device='{device}', shape=(3,))"
    long_text = repr(sorvek.ones(7, dtype="bool", device=device))
    assert long_text.startswith("sorvek.Tensor([True, True, True, True, True, True, ...], dtype=")
    assert sorvek.zeros(2, 2, dtype="bool", device=device).tolist() == [[False, False]] * 2
    assert sorvek.full((2,), True).dtype == "bool"
    assert sorvek.full((2,), 3, dtype=sorvek.bool).tolist() == [True, True]


def test_bool_bytes_other_than_0_and_1_are_read_as_true():
    raw = np.array([0, 1, 2, 255], np.uint8).view(np.bool_)
    t = sorvek.from_numpy(raw)
    assert t.tolist() == [False, True, True, True]
    assert (~t).tolist() == [True, False, False, False]  # ~ of a byte 2 is not a stray value
    assert t.sum().item() == 3


def test_bool_dlpack_round_trips(device):
    t = sorvek.tensor([[True, False], [False, True]], device=device)
    shared = sorvek.from_dlpack(t)
    assert shared.dtype == "bool" and shared.tolist() == t.tolist()
    if device == "cpu":
        array = np.from_dlpack(t)
        assert array.dtype == np.bool_ and array.tolist() == t.tolist()
        source = np.array([True, False, True])
        view = sorvek.from_dlpack(source)
        source[1] = True
        assert view.tolist() == [True, True, True]  # shares the memory
    else:
        assert t.__cuda_array_interface__["typestr"] == "|b1"


def test_bool_checkpoints_round_trip(tmp_path):
    sorvek.save({"mask": sorvek.tensor([[True], [False]])}, tmp_path / "m.npz")
    loaded = sorvek.load(tmp_path / "m.npz")["mask"]
    assert loaded.dtype == "bool" and loaded.tolist() == [[True], [False]]


@pytest.mark.parametrize("dtype, value, kind", [
    ("float32", 2.5, float), ("float64", 0.1, float), ("int32", -7, int),
    ("int64", 2**62 + 1, int), ("bool", True, bool)])
def test_item_of_every_dtype(device, dtype, value, kind):
    item = sorvek.tensor([[value]], dtype=dtype, device=device)[0, 0].item()
    assert item == value and type(item) is kind


# ---- truth values and hashing ------------------------------------------------------------------


def test_comparisons_keep_the_truth_rule_and_identity_hash(device):
    a = sorvek.tensor([1, 2], device=device)
    b = sorvek.tensor([1, 3], device=device)
    with pytest.raises(ValueError, match="more than one element is ambiguous"):
        if a == b:
            pass
    assert bool(a[0] == b[0]) and not bool(a[1] == b[1])
    assert hash(a) == hash(a) and len({a, b}) == 2
    assert (a == None) is False and (a != "x") is True  # noqa: E711


# ---- result dtypes and values of mixed operands ------------------------------------------------


@pytest.mark.parametrize("make, expected", [
    (lambda: sorvek.tensor([3], dtype="int32") < 3.5, [True]),  # compared as float
    (lambda: sorvek.tensor([3], dtype="int32") < 2**40, [True]),  # not clamped to int32
    (lambda: sorvek.tensor([2**53 + 1]) == sorvek.tensor([2**53], dtype="float64"), [True]),
    (lambda: sorvek.tensor([1.0, NAN]) != sorvek.tensor([1.0, NAN]), [False, True]),
    (lambda: sorvek.tensor([True, False]) == 1, [True, False]),
    (lambda: sorvek.tensor([1, -1], dtype="int32") > sorvek.tensor([0.5], dtype="float32"),
     [True, False]),
])
def test_mixed_comparisons(make, expected):
    result = make()
    assert result.dtype == "bool" and result.tolist() == expected


@pytest.mark.parametrize("make, dtype", [
    (lambda t, m: m & True, "bool"),
    (lambda t, m: m | sorvek.tensor([1, 2], dtype="int32"), "int32"),
    (lambda t, m: sorvek.tensor([6]) ^ 3, "int64"),
    (lambda t, m: sorvek.where(m, t, 2), "float32"),
    (lambda t, m: sorvek.where(m, 1, 0), "int64"),
    (lambda t, m: sorvek.where(m, 1.5, 0), "float32"),
    (lambda t, m: sorvek.where(m, True, False), "bool"),
    (lambda t, m: sorvek.where(m, sorvek.tensor([1], dtype="int32"), t.double()), "float64"),
    (lambda t, m: sorvek.where(m, sorvek.tensor([1], dtype="int32"), 0.5), "float32"),
    (lambda t, m: t.bool().masked_fill(m, False), "bool"),
    (lambda t, m: sorvek.tensor([1, 2]).masked_fill(m, 2.7), "int64"),
    (lambda t, m: m.sum(), "int64"),
    (lambda t, m: sorvek.logical_and(t, m), "bool"),
])
def test_result_dtypes(make, dtype):
    t = sorvek.tensor([1.0, 0.0], dtype="float32")
    m = sorvek.tensor([True, False])
    assert make(t, m).dtype == dtype


def test_logic_values(device):
    x = sorvek.tensor([0.0, -2.0, NAN, INF], dtype="float32", device=device)
    assert x.isnan().tolist() == [False, False, True, False]
    assert sorvek.isinf(x).tolist() == [False, False, False, True]
    assert sorvek.isfinite(x).tolist() == [True, True, False, False]
    assert sorvek.isnan(sorvek.tensor([1], device=device)).tolist() == [False]
    assert sorvek.logical_not(x).tolist() == [True, False, False, False]  # NaN is nonzero
    assert (~sorvek.tensor([0, -1], dtype="int32", device=device)).tolist() == [-1, 0]
    assert sorvek.tensor([5], device=device).masked_fill(sorvek.tensor([True], device=device),
                                                          -3).tolist() == [-3]


@pytest.mark.parametrize("method, dim, keepdim, expected", [
    ("any", None, False, [True]), ("all", None, False, [False]),
    ("any", 1, False, [True, False]), ("all", 0, False, [False, False, False]),
    ("all", -1, True, [[False], [False]]),
])
def test_any_all(device, method, dim, keepdim, expected):
    t = sorvek.tensor([[0, 2, 0], [0, 0, 0]], device=device)
    result = getattr(t, method)() if dim is None else getattr(sorvek, method)(t, dim, keepdim)
    assert result.dtype == "bool" and result.tolist() == expected
    # Views without elements: any of nothing is False, all of nothing True.
    for empty in (t[:, 3:], t[2:]):
        assert empty.any().tolist() == [False] and empty.all().tolist() == [True]
    assert t[:, 3:].all(1).tolist() == [True, True]


# ---- casts -------------------------------------------------------------------------------------


@pytest.mark.parametrize("values, source, target, expected", [
    # Floats to integers truncate, saturate at the limits and take NaN to 0, never undefined.
    ([1.9, -1.9, NAN, INF, -INF, 3e9], "float32", "int32",
     [1, -1, 0, 2**31 - 1, -2**31, 2**31 - 1]),
    ([1e300, -1e300, NAN], "float64", "int64", [2**63 - 1, -2**63, 0]),
    ([0.0, -0.0, NAN, 0.1], "float32", "bool", [False, False, True, True]),
    ([2**31 + 5, -1], "int64", "int32", [-2**31 + 5, -1]),  # narrowing wraps
    ([True, False], "bool", "float64", [1.0, 0.0]),
    ([1e300], "float64", "float32", [INF]),
    ([2**24 + 1], "int32", "float32", [2**24]),
])
def test_cast_values(device, values, source, target, expected):
    t = sorvek.tensor(values, dtype=source, device=device)
    result = t.to(target)
    assert result.dtype == target and result.device == device
    assert result.tolist() == expected


def test_to_forms(device):
    t = sorvek.tensor([1.5, -2.0], device="cpu")
    assert t.to(sorvek.int64).tolist() == [1, -2]
    assert t.to(device, "int32").device == device and t.to(device, "int32").dtype == "int32"
    assert t.to(dtype="bool").dtype == "bool"
    other = sorvek.zeros(1, dtype="int64", device=device)
    moved = t.to(other)
    assert (moved.device, moved.dtype) == (device, "int64")
    assert t.type_as(other).dtype == "int64" and t.type_as(other).device == "cpu"
    assert t.to("float64") is t and t.to(target_device="cpu") is t
    for method, dtype in [("float", "float32"), ("double", "float64"), ("int", "int32"),
                          ("long", "int64"), ("bool", "bool")]:
        assert getattr(t, method)().dtype == dtype


def test_cast_gradients():
    x = sorvek.tensor([1.0, 2.0], dtype="float32", requires_grad=True)
    assert x.float() is x  # float32 to float32 is the tensor itself, so gradients pass
    with pytest.raises(RuntimeError, match="Autograd is not yet supported for dtype 'float64'"):
        x.double()
    with pytest.raises(RuntimeError, match="Autograd is not yet supported for dtype 'int32'"):
        x.to("int32")
    with sorvek.no_grad():
        assert x.double().dtype == "float64"
    # Comparisons and logic never record, whatever their operands require.
    assert not (x > 1).requires_grad and not x.isnan().requires_grad


# ---- errors ------------------------------------------------------------------------------------


@pytest.mark.parametrize("call, error, message", [
    (lambda m, f: m + m, RuntimeError, "add\\(\\): unsupported dtype 'bool'"),
    (lambda m, f: -m, RuntimeError, "unsupported dtype 'bool'"),
    (lambda m, f: m.sqrt(), RuntimeError, "sqrt\\(\\): dtype 'bool' is not supported"),
    (lambda m, f: f & f, RuntimeError, "bitwise_and\\(\\): unsupported dtype 'float32'"),
    (lambda m, f: ~f, RuntimeError, "bitwise_not\\(\\): unsupported dtype 'float32'"),
    (lambda m, f: sorvek.where(f, f, f), RuntimeError, "the condition must be a bool tensor"),
    (lambda m, f: f.masked_fill(f, 0), RuntimeError, "the mask must be a bool tensor"),
    (lambda m, f: f[:2].masked_fill(m, 0), ValueError, "not broadcastable"),
    (lambda m, f: f[:1].masked_fill(m, 0), ValueError, "does not broadcast to the tensor's shape"),
    (lambda m, f: f[:2] == m, ValueError, r"eq\(\): shapes \(2,\) and \(3,\) are not"),
    (lambda m, f: sorvek.where(m, f[:2], f), ValueError, r"where\(\): shapes \(3,\), \(2,\) and \(3,\)"),
    (lambda m, f: m.any(1), IndexError, "any\\(\\) dim out of range"),
    (lambda m, f: sorvek.all(m, dim=-2), IndexError, "all\\(\\) dim out of range"),
    (lambda m, f: f.to(sorvek.DType(9)), RuntimeError, "Unknown dtype"),
    (lambda m, f: f.to("float32", dtype="int32"), TypeError, "the dtype is given twice"),
    (lambda m, f: f.to(3), TypeError, "expected a device name, a dtype or a Tensor"),
    (lambda m, f: f.to(None), TypeError, "incompatible function arguments"),
    (lambda m, f: f.to(dtype="float16"), ValueError, "unknown dtype 'float16'"),
    (lambda m, f: m.masked_fill(m, "x"), TypeError, "incompatible function arguments"),
])
def test_errors(call, error, message):
    m = sorvek.tensor([True, False, True])
    f = sorvek.tensor([1.0, 2.0, 3.0], dtype="float32")
    with pytest.raises(error, match=message):
        call(m, f)


@pytest.mark.skipif(not HAS_GPU, reason="needs a GPU build")
def test_operands_on_two_devices_are_refused():
    with pytest.raises(RuntimeError, match="operand is on device"):
        sorvek.tensor([1.0]) == sorvek.tensor([1.0], device="cuda")
    with pytest.raises(RuntimeError, match="operand is on device"):
        sorvek.where(host([True], bool), sorvek.tensor([1.0], device="cuda"), 0.0)


def test_bool_tensors_through_copies_joins_and_masks(device):
    # One-byte elements in the copy kernels of joins and gathers (they once copied 8 bytes each).
    m = np.array([[True, False, True], [False, False, True]])
    t = sorvek.tensor(m, device=device)
    np.testing.assert_array_equal(sorvek.cat([t, t], 1).numpy(), np.concatenate([m, m], 1))
    np.testing.assert_array_equal(sorvek.stack([t, t]).numpy(), np.stack([m, m]))
    np.testing.assert_array_equal(t[[1, 0]].numpy(), m[[1, 0]])
    np.testing.assert_array_equal(t.T.contiguous().numpy(), m.T)
    # A bool tensor is a mask.
    x = sorvek.tensor(np.arange(6.0).reshape(2, 3), dtype="float32", device=device)
    np.testing.assert_array_equal(x[t].numpy(), np.arange(6.0).reshape(2, 3)[m])
    np.testing.assert_array_equal(x[x > 2].numpy(), [3.0, 4.0, 5.0])
