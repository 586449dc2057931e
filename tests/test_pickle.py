"""copy.deepcopy and pickle of tensors (values, dtype, device, requires_grad) and of modules
(tied parameters stay tied, the copy shares nothing with the original)."""

import copy
import pickle

import numpy as np
import pytest

import sorvek
from helpers import DEVICES, DTYPES
from sorvek import nn


def pickled(obj):
    return pickle.loads(pickle.dumps(obj))


COPIES = {"deepcopy": copy.deepcopy, "pickle": pickled}


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("make_copy", COPIES.values(), ids=COPIES.keys())
def test_a_copy_keeps_values_dtype_device_and_shares_no_memory(make_copy, dtype, device):
    original = sorvek.tensor(np.arange(6).reshape(2, 3), dtype=dtype, device=device)
    duplicate = make_copy(original)
    assert duplicate is not original
    assert (duplicate.dtype, duplicate.device, duplicate.shape) == (original.dtype, device, [2, 3])
    np.testing.assert_array_equal(duplicate.numpy(), original.numpy())
    duplicate.copy_(sorvek.zeros(2, 3, dtype=dtype, device=device))
    assert original.numpy().sum() == 15


@pytest.mark.parametrize("make_copy", COPIES.values(), ids=COPIES.keys())
def test_a_strided_view_copies_its_own_elements(make_copy):
    view = sorvek.tensor(np.arange(6.0).reshape(2, 3)).T[1:]
    np.testing.assert_array_equal(make_copy(view).numpy(), [[1.0, 4.0], [2.0, 5.0]])


def test_deepcopy_keeps_requires_grad_and_copies_the_gradient():
    w = sorvek.tensor([1.0, 2.0], dtype="float32", requires_grad=True)
    (w * 3.0).sum().backward()
    duplicate = copy.deepcopy(w)
    assert duplicate.requires_grad and duplicate.is_leaf
    assert duplicate.grad is not w.grad and duplicate.grad.tolist() == [3.0, 3.0]


def test_deepcopy_refuses_a_non_leaf_and_pickle_keeps_its_data_as_a_leaf():
    w = sorvek.tensor([1.0, 2.0], dtype="float32", requires_grad=True)
    y = w * 2.0
    with pytest.raises(RuntimeError, match="^Only Tensors created explicitly by the user"):
        copy.deepcopy(y)
    restored = pickled(y)
    assert restored.tolist() == [2.0, 4.0]
    assert restored.requires_grad and restored.is_leaf and restored.grad is None


class Tied(nn.Module):
    def __init__(self):
        super().__init__()
        self.a = nn.Linear(2, 2)
        self.b = nn.Linear(2, 2)
        self.b.weight = self.a.weight
        self.register_buffer("seen", sorvek.tensor([3], dtype="int64"))


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("make_copy", COPIES.values(), ids=COPIES.keys())
def test_a_module_copy_keeps_ties_and_shares_nothing(make_copy, device):
    model = Tied().to(device).eval()
    duplicate = make_copy(model)
    assert duplicate.b.weight is duplicate.a.weight and len(list(duplicate.parameters())) == 3
    assert not duplicate.training
    original = {k: v.numpy() for k, v in model.state_dict().items()}
    for key, value in duplicate.state_dict().items():
        np.testing.assert_array_equal(value.numpy(), original[key])
        assert value.device == device
    assert {id(t) for t in duplicate.parameters()}.isdisjoint(id(t) for t in model.parameters())
    # An EMA-style update of the copy leaves the original alone.
    with sorvek.no_grad():
        for p in duplicate.parameters():
            p.copy_(p * 0.5)
    duplicate.seen.copy_(sorvek.tensor([9], dtype="int64", device=device))
    for key, value in model.state_dict().items():
        np.testing.assert_array_equal(value.numpy(), original[key])
