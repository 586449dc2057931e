"""Datasets and the DataLoader: batches in order or shuffled per epoch (reproducible from a seed
or from the package's generator), any sampler, the default collate of tensors, arrays, numbers
and their containers (PyTorch's dtypes: ints int64, floats float64), and TensorDataset batches
gathered in one step that equal the collated items."""

import collections

import numpy as np
import pytest

import sorvek
from helpers import DEVICES
from sorvek.utils.data import (DataLoader, Dataset, TensorDataset, default_collate)


def data(device="cpu", n=10):
    x = sorvek.tensor(np.arange(3 * n, dtype=np.float32).reshape(n, 3), device=device)
    y = sorvek.tensor(np.arange(n) * 10, device=device)  # int64
    return x, y


class ItemByItem(Dataset):
    """The same samples as a TensorDataset, through the general path."""

    def __init__(self, *tensors):
        self.inner = TensorDataset(*tensors)

    def __getitem__(self, i):
        return self.inner[i]

    def __len__(self):
        return len(self.inner)


def test_tensor_dataset_items_and_checks():
    x, y = data()
    dataset = TensorDataset(x, y)
    assert len(dataset) == 10
    item = dataset[3]
    assert isinstance(item, tuple) and item[0].numpy().tolist() == [9.0, 10.0, 11.0]
    assert item[1].shape == [] and item[1].item() == 30
    with pytest.raises(ValueError, match=r"Size mismatch between tensors: first dimensions "
                                         r"\[10, 9\]"):
        TensorDataset(x, y[:9])
    with pytest.raises(TypeError, match="expects tensors, got ndarray"):
        TensorDataset(x, np.zeros(10))


@pytest.mark.parametrize("n, batch_size, drop_last, sizes", [
    (10, 4, False, [4, 4, 2]),
    (10, 4, True, [4, 4]),
    (8, 4, True, [4, 4]),
    (3, 5, False, [3]),
    (3, 5, True, []),
    (5, 1, False, [1] * 5),
])
def test_batches_in_order_and_len(n, batch_size, drop_last, sizes):
    x, y = data(n=n)
    loader = DataLoader(TensorDataset(x, y), batch_size=batch_size, drop_last=drop_last)
    batches = list(loader)
    assert len(loader) == len(sizes) and [len(b[1].numpy()) for b in batches] == sizes
    seen = np.concatenate([b[1].numpy() for b in batches]) if batches else np.array([])
    np.testing.assert_array_equal(seen, np.arange(sum(sizes)) * 10)


@pytest.mark.parametrize("device", DEVICES)
def test_gathered_batches_equal_the_collated_items(device, monkeypatch):
    x, y = data(device)
    flags = sorvek.tensor(np.arange(10) % 3 == 0, device=device)
    row = sorvek.tensor(np.linspace(0, 1, 10), device=device)  # float64, 1-D
    order = [9, -1, 0, 4, 2, 7, 3]  # a negative index reads from the end, as t[i] does

    def batches(dataset):
        return list(DataLoader(dataset, batch_size=3, sampler=order))

    gathers = []
    original = sorvek.Tensor.index_select
    monkeypatch.setattr(sorvek.Tensor, "index_select",
                        lambda self, *a: gathers.append(1) or original(self, *a))
    fast = batches(TensorDataset(x, y, flags, row))
    assert len(gathers) == 3 * 4  # one gather per tensor and batch
    monkeypatch.undo()
    slow = batches(ItemByItem(x, y, flags, row))
    assert len(fast) == len(slow) == 3
    for a, b in zip(fast, slow):
        assert isinstance(a, list) and len(a) == 4
        for ta, tb in zip(a, b):
            assert ta.dtype == tb.dtype and ta.shape == tb.shape and ta.device == device
            np.testing.assert_array_equal(ta.numpy(), tb.numpy())


def test_an_index_out_of_range_raises():
    x, y = data()
    for dataset in (TensorDataset(x, y), ItemByItem(x, y)):
        with pytest.raises(IndexError):
            list(DataLoader(dataset, batch_size=2, sampler=[1, 10]))


def epochs(loader, count=3):
    return [np.concatenate([b[1].numpy() // 10 for b in loader]).tolist() for _ in range(count)]


def test_shuffle_draws_a_new_permutation_each_epoch_from_the_seed():
    x, y = data(n=50)
    loader = DataLoader(TensorDataset(x, y), batch_size=8, shuffle=True, seed=4)
    first = epochs(loader)
    for order in first:
        assert sorted(order) == list(range(50))
    assert first[0] != first[1] != first[2] and first[0] != list(range(50))
    sorvek.manual_seed(1)  # the loader's own seed rules it
    again = DataLoader(TensorDataset(x, y), batch_size=8, shuffle=True, seed=4)
    assert epochs(again) == first
    assert epochs(DataLoader(TensorDataset(x, y), batch_size=8, shuffle=True, seed=5)) != first


def test_shuffle_without_a_seed_follows_manual_seed():
    x, y = data(n=30)
    sorvek.manual_seed(11)
    first = epochs(DataLoader(TensorDataset(x, y), batch_size=7, shuffle=True))
    sorvek.manual_seed(11)
    assert epochs(DataLoader(TensorDataset(x, y), batch_size=7, shuffle=True)) == first
    assert first[0] != first[1]


class EveryOther:
    """A sampler as a distributed one looks: a part of the indices, reshuffled per epoch."""

    def __init__(self, n):
        self.n, self.epoch = n, 0

    def set_epoch(self, epoch):
        self.epoch = epoch

    def __iter__(self):
        indices = list(range(self.epoch % 2, self.n, 2))
        return iter(indices[::-1] if self.epoch else indices)

    def __len__(self):
        return len(range(self.epoch % 2, self.n, 2))


def test_any_sampler_with_len_drives_the_loader():
    x, y = data(n=9)
    sampler = EveryOther(9)
    loader = DataLoader(TensorDataset(x, y), batch_size=2, sampler=sampler)
    assert len(loader) == 3 and epochs(loader, 1) == [[0, 2, 4, 6, 8]]
    sampler.set_epoch(1)
    assert len(loader) == 2 and epochs(loader, 1) == [[7, 5, 3, 1]]
    with pytest.raises(ValueError, match="^sampler option is mutually exclusive with shuffle$"):
        DataLoader(TensorDataset(x, y), sampler=sampler, shuffle=True)
    with pytest.raises(ValueError, match="batch_size should be a positive integer value, but got "
                                         "batch_size=0"):
        DataLoader(TensorDataset(x, y), batch_size=0)


Point = collections.namedtuple("Point", "x label")


# (samples, what default_collate gives, as dtype/shape/values or containers of them)
COLLATE = [
    ("ints", [1, 2, 3], ("int64", [3], [1, 2, 3])),
    ("floats", [1.5, 2.0], ("float64", [2], [1.5, 2.0])),
    ("bools", [True, False], ("bool", [2], [True, False])),
    ("numpy scalars keep their dtype", [np.float32(1.5), np.float32(2)],
     ("float32", [2], [1.5, 2.0])),
    ("numpy arrays", [np.ones((2, 2), np.int32), np.zeros((2, 2), np.int32)],
     ("int32", [2, 2, 2], [[[1, 1], [1, 1]], [[0, 0], [0, 0]]])),
    ("tensors", [sorvek.tensor([1.0, 2.0], dtype="float32"),
                 sorvek.tensor([3.0, 4.0], dtype="float32")],
     ("float32", [2, 2], [[1.0, 2.0], [3.0, 4.0]])),
    ("strings stay a list", ["a", "b"], ["a", "b"]),
    ("tuples give a list", [(1, 0.5), (2, 1.5)],
     [("int64", [2], [1, 2]), ("float64", [2], [0.5, 1.5])]),
    ("dicts", [{"a": 1, "b": [1.0, "x"]}, {"a": 2, "b": [2.0, "y"]}],
     {"a": ("int64", [2], [1, 2]), "b": [("float64", [2], [1.0, 2.0]), ["x", "y"]]}),
    ("named tuples", [Point(np.float64(1.0), 3), Point(np.float64(2.0), 4)],
     Point(("float64", [2], [1.0, 2.0]), ("int64", [2], [3, 4]))),
]


def described(value):
    if isinstance(value, sorvek.Tensor):
        return (value.dtype, value.shape, value.numpy().tolist())
    if isinstance(value, Point):
        return Point(*map(described, value))
    if isinstance(value, dict):
        return {k: described(v) for k, v in value.items()}
    if isinstance(value, list) and not all(isinstance(v, str) for v in value):
        return [described(v) for v in value]
    return value


@pytest.mark.parametrize("samples, expected", [c[1:] for c in COLLATE], ids=[c[0] for c in COLLATE])
def test_default_collate(samples, expected):
    assert described(default_collate(samples)) == expected


@pytest.mark.parametrize("samples, error, message", [
    ([[1, 2], [3]], RuntimeError, "^each element in list of batch should be of equal size$"),
    ([object(), object()], TypeError, "^default_collate: batch must contain tensors, numpy "
                                      "arrays, numbers, dicts or lists; found <class 'object'>$"),
    ([np.array(["a"]), np.array(["b"])], TypeError, "found <U1"),
])
def test_default_collate_refuses(samples, error, message):
    with pytest.raises(error, match=message):
        default_collate(samples)


def test_a_collate_fn_receives_the_list_of_samples():
    x, y = data(n=5)
    loader = DataLoader(TensorDataset(x, y), batch_size=2,
                        collate_fn=lambda items: [int(item[1].item()) for item in items])
    assert list(loader) == [[0, 10], [20, 30], [40]]


def test_the_package_exports_utils():
    assert "utils" in sorvek.__all__ and sorvek.utils.data.DataLoader is DataLoader
