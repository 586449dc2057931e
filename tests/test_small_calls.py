"""The native forms of the smallest calls (the creation helpers with plain arguments, `t.T`,
`t[int or slice]`): the same tensors, gradients, identities and errors as the general forms,
which every other argument still takes."""

import gc
import weakref

import numpy as np
import pytest

import sorvek

F32, F64, I32, I64, BOOL = (sorvek.float32, sorvek.float64, sorvek.int32, sorvek.int64,
                            sorvek.bool)

# (call, the NumPy array it must equal). A dtype given by name takes the general path, so the
# rows with one are the reference the plain forms are compared with.
CREATED = [
    (lambda: sorvek.zeros(4), np.zeros(4, np.float32)),
    (lambda: sorvek.zeros((2, 3)), np.zeros((2, 3), np.float32)),
    (lambda: sorvek.zeros([2, 3], dtype=I32), np.zeros((2, 3), np.int32)),
    (lambda: sorvek.zeros(), np.zeros((), np.float32)),
    (lambda: sorvek.ones(2, 2, dtype=BOOL), np.ones((2, 2), bool)),
    (lambda: sorvek.ones(3, dtype=F64), np.ones(3)),
    (lambda: sorvek.full(3, 2.5), np.full(3, 2.5, np.float32)),
    (lambda: sorvek.full((2,), 7), np.full(2, 7, np.int64)),
    (lambda: sorvek.full(2, True), np.full(2, True)),
    (lambda: sorvek.full(2, float("nan"), dtype=F64), np.full(2, np.nan)),
    (lambda: sorvek.full(2, 0.5, dtype=BOOL), np.full(2, True)),
    (lambda: sorvek.full(2, -2**31, dtype=I32), np.full(2, -2**31, np.int32)),
    (lambda: sorvek.full(2, 2**53 + 1, dtype=F64), np.full(2, 2**53 + 1, np.float64)),
    (lambda: sorvek.full(2, 2**63 - 1), np.full(2, 2**63 - 1, np.int64)),
    (lambda: sorvek.full(2, 3, dtype="float32"), np.full(2, 3, np.float32)),
    (lambda: sorvek.arange(4), np.arange(4)),
    (lambda: sorvek.arange(2, 10, 3), np.arange(2, 10, 3)),
    (lambda: sorvek.arange(10, 2, -3), np.arange(10, 2, -3)),
    (lambda: sorvek.arange(3, dtype=F32), np.arange(3, dtype=np.float32)),
    (lambda: sorvek.arange(-2**31, -2**31 + 3, dtype=I32), np.arange(-2**31, -2**31 + 3,
                                                                     dtype=np.int32)),
    (lambda: sorvek.arange(2**63 - 3, 2**63 - 1), np.arange(2**63 - 3, 2**63 - 1)),
    (lambda: sorvek.arange(-2**63, -2**63 + 2**62 * 3, 2**62),
     np.arange(-2**63, -2**63 + 2**62 * 3, 2**62)),
    (lambda: sorvek.arange(0.5, 2), np.arange(0.5, 2)),
    (lambda: sorvek.arange(np.int64(3)), np.arange(3)),
]


@pytest.mark.parametrize("index", range(len(CREATED)))
def test_created_values_and_dtypes(index):
    make, expected = CREATED[index]
    t = make()
    assert t.dtype == expected.dtype.name and t.device == "cpu"
    assert tuple(t.shape) == expected.shape and not t.requires_grad and t.is_leaf
    np.testing.assert_array_equal(t.numpy(), expected)


def test_like_forms_follow_the_source():
    base = sorvek.from_numpy(np.arange(6, dtype=np.int32).reshape(2, 3))
    view = sorvek.from_numpy(np.ones((2, 3), np.float32)).T
    cases = [(sorvek.zeros_like(view), np.zeros((3, 2), np.float32)),
             (sorvek.ones_like(base), np.ones((2, 3), np.int32)),
             (sorvek.ones_like(base, dtype=F64), np.ones((2, 3))),
             (sorvek.full_like(base, 9), np.full((2, 3), 9, np.int32)),
             (sorvek.full_like(base, 2.7), np.full((2, 3), 2, np.int32)),  # NumPy's conversion
             (sorvek.full_like(view, 2**60), np.full((3, 2), 2**60, np.float32))]
    for t, expected in cases:
        assert t.dtype == expected.dtype.name and tuple(t.shape) == expected.shape
        assert t.strides == list(np.array(expected).strides // np.array(expected.itemsize))
        np.testing.assert_array_equal(t.numpy(), expected)


def test_requires_grad_and_empty():
    t = sorvek.zeros(2, 3, requires_grad=True)
    assert t.requires_grad and t.is_leaf
    (t * 2.0).sum().backward()
    np.testing.assert_array_equal(t.grad.numpy(), np.full((2, 3), 2, np.float32))
    e = sorvek.empty(2, 3, dtype=I64, requires_grad=False)
    assert (tuple(e.shape), e.dtype) == ((2, 3), "int64")
    like = sorvek.zeros_like(t, requires_grad=True)
    assert like.requires_grad and like.grad is None


UNINITIALISED = sorvek.Tensor.__new__(sorvek.Tensor)

# (call, exception, part of its text): the general path's errors, unchanged.
ERRORS = [
    (lambda: sorvek.zeros(0), ValueError, "Tensor dimensions must be positive"),
    (lambda: sorvek.zeros(2**16, 2**16), ValueError, "more than 2147483647 elements"),
    (lambda: sorvek.zeros(True), TypeError, "a shape is a sequence of ints"),
    (lambda: sorvek.ones(2, device="gpu"), ValueError, "unsupported device 'gpu'"),
    (lambda: sorvek.ones(2, dtype=I64, requires_grad=True), RuntimeError, "floating point"),
    (lambda: sorvek.empty(2, dtype="float16"), ValueError, "unsupported dtype 'float16'"),
    (lambda: sorvek.full(2, 2**40, dtype=I32), ValueError, "out of the range of int32"),
    (lambda: sorvek.full(2, "a"), TypeError, "fill_value must be a number"),
    (lambda: sorvek.arange(0), ValueError, "Tensor dimensions must be positive"),
    (lambda: sorvek.arange(3, dtype=BOOL), ValueError, "dtype 'bool' is not supported"),
    (lambda: sorvek.arange(1, 2, 0), ValueError, "step must be nonzero"),
    (lambda: sorvek.arange(2**63 - 1, 2**63 + 1), ValueError, "out of the range of int64"),
    (lambda: sorvek.arange(2**31, 2**31 + 2, dtype=I32), ValueError, "out of the range of int32"),
    (lambda: sorvek.zeros_like(UNINITIALISED), ValueError, "Tensor was not initialised"),
    (lambda: sorvek.zeros_like(sorvek.zeros(2, 3)[0:0]), ValueError, "must be positive"),
    (lambda: UNINITIALISED.T, RuntimeError, "Unable to cast"),
    (lambda: UNINITIALISED[0], RuntimeError, "Unable to cast"),
    (lambda: sorvek.zeros(2, 3)[2], IndexError,
     r"Index 2 out of range on dimension 0 \(size 2\)"),
    (lambda: sorvek.zeros(2, 3)[0, 0, 0], IndexError, "Too many indices"),
    (lambda: sorvek.zeros(2, 3)[0, 2.5], RuntimeError,
     "Index must be int or slice, got <class 'float'>"),
]


@pytest.mark.parametrize("index", range(len(ERRORS)))
def test_errors_are_the_general_paths(index):
    call, error, text = ERRORS[index]
    with pytest.raises(error, match=text):
        call()


def test_creation_on_each_device(device):
    for t in (sorvek.zeros(2, 3, device=device), sorvek.full(2, 7, device=device),
              sorvek.arange(3, device=device), sorvek.empty(2, device=device),
              sorvek.ones_like(sorvek.zeros(2, device=device))):
        assert t.device == device
    assert sorvek.zeros_like(sorvek.zeros(2), device=device).device == device
    assert sorvek.full(2, 7, device=device).tolist() == [7, 7]
    assert sorvek.arange(3, device=device).tolist() == [0, 1, 2]


def test_views_match_numpy(device):
    a = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    t = sorvek.from_numpy(a, device)
    for index in [0, -1, slice(None, None, -1), (1, 2), (0, slice(1, None)), (), (slice(None), 1),
                  np.int64(1), (None, 0), (Ellipsis, 3), [1, 0], (0, [2, 0])]:
        np.testing.assert_array_equal(t[index].numpy(), a[index], err_msg=repr(index))
    assert t.T.device == device
    np.testing.assert_array_equal(t.T.numpy(), a.T)


def test_views_record_only_when_needed_and_keep_identity():
    x = sorvek.from_numpy(np.arange(6, dtype=np.float32).reshape(2, 3))
    assert x.T.is_leaf and x[0].is_leaf
    v = x[1]
    assert v.requires_grad_(False) is v  # the object pybind11 finds for the same tensor
    x.requires_grad = True
    with sorvek.no_grad():
        assert x.T.is_leaf and x[0].is_leaf
    y = (x.T * 2.0)[1:, 0] * x[1, 1:]  # 2 * x[0, 1:] * x[1, 1:]
    assert not y.is_leaf
    y.sum().backward()
    expected = np.array([[0, 8, 10], [0, 2, 4]], np.float32)
    np.testing.assert_array_equal(x.grad.numpy(), expected)


def test_T_stays_a_read_only_property():
    assert isinstance(sorvek.Tensor.T, property) and sorvek.Tensor.T.fget is not None
    with pytest.raises(AttributeError):
        sorvek.zeros(2, 2).T = sorvek.zeros(2, 2)


def test_native_objects_live_and_die_like_others():
    base = sorvek.from_numpy(np.arange(6, dtype=np.float32).reshape(2, 3))
    view = base.T
    del base
    gc.collect()  # the view keeps its base's memory
    assert view.tolist() == [[0.0, 3.0], [1.0, 4.0], [2.0, 5.0]]
    z = sorvek.zeros(3)
    z._set_data(sorvek.ones(3))  # re-registers the object over another tensor
    assert z.tolist() == [1.0, 1.0, 1.0]
    gone = weakref.ref(sorvek.ones(2))
    gc.collect()
    assert gone() is None


class Sub(sorvek.Tensor):
    pass


def test_subclass_instances_take_the_native_views():
    s = Sub([2, 3], "cpu")
    s.copy_(sorvek.from_numpy(np.arange(6, dtype=np.float32).reshape(2, 3)))
    assert s.T.tolist() == [[0.0, 3.0], [1.0, 4.0], [2.0, 5.0]]
    assert s[1].tolist() == [3.0, 4.0, 5.0]
    assert sorvek.zeros_like(s).tolist() == [[0.0] * 3] * 2
