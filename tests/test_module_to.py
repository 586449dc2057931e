"""Module.to moves tensors in place: the same objects on the new device (so optimizers and tied
parameters keep working), gradients with them, old views intact, and nothing changed when a move
fails part-way."""

import gc

import numpy as np
import pytest

import sorvek
from helpers import requires_gpu
from sorvek import nn, optim

pytestmark = requires_gpu


class Tied(nn.Module):
    """Two layers sharing one weight, and a buffer."""

    def __init__(self):
        super().__init__()
        self.a = nn.Linear(3, 3)
        self.b = nn.Linear(3, 3)
        self.b.weight = self.a.weight
        self.register_buffer("steps", sorvek.tensor([4], dtype="int64"))

    def forward(self, x):
        return self.b(self.a(x))


def snapshot(model):
    tensors = [*model.named_parameters(), *model.named_buffers()]
    return {name: (t, t.device, t.numpy()) for name, t in tensors}


@pytest.mark.parametrize("target", ["cuda", "cuda:0"])
def test_tensors_keep_their_identity_and_an_earlier_optimizer_trains(target):
    sorvek.manual_seed(3)
    model = Tied()
    before = {id(p) for p in model.parameters()}
    optimizer = optim.SGD(model.parameters(), lr=0.1)
    weight = model.a.weight.numpy()
    assert model.to(target) is model
    assert {id(p) for p in model.parameters()} == before
    assert all(t.device == "cuda" for t in model.state_dict().values())
    assert model.b.weight is model.a.weight and len(list(model.parameters())) == 3
    assert model.a.weight.requires_grad and not model.steps.requires_grad
    np.testing.assert_array_equal(model.a.weight.numpy(), weight)

    x = sorvek.ones(2, 3, device="cuda")
    model(x).sum().backward()
    optimizer.step()
    assert model.a.weight.grad.device == "cuda"
    assert not np.array_equal(model.a.weight.numpy(), weight)  # the optimizer reached it


def test_gradients_move_with_their_tensors_and_old_views_keep_the_old_memory():
    model = nn.Linear(2, 2)
    model(sorvek.ones(1, 2)).sum().backward()
    grad = model.weight.grad.numpy()
    host_view = model.weight[0]
    host_values = host_view.numpy()
    model.to("cuda")
    assert model.weight.grad.device == "cuda"
    np.testing.assert_array_equal(model.weight.grad.numpy(), grad)
    gc.collect()
    sorvek.empty_cache()
    np.testing.assert_array_equal(host_view.numpy(), host_values)  # still valid host memory
    assert host_view.device == "cpu"
    model.to("cpu")
    assert model.weight.device == "cpu" and model.weight.grad.device == "cpu"
    np.testing.assert_array_equal(model.weight.numpy()[0], host_values)


@pytest.mark.parametrize("nth", [1, 2, 3])
def test_a_failed_move_leaves_the_model_as_it_was(emulator, nth):
    model = nn.Sequential(nn.Linear(2, 3), nn.Linear(3, 1))
    model[0].register_buffer("counts", sorvek.zeros(3, dtype="int64"))
    before = snapshot(model)
    gc.collect()
    sorvek.empty_cache()  # every copy is a fresh allocation
    live = emulator.live_allocations()
    emulator.fail_allocation(nth)
    with pytest.raises(RuntimeError, match="^Sorvek out of memory!$"):
        model.to("cuda")
    emulator.clear()
    for name, (t, device, values) in snapshot(model).items():
        assert t is before[name][0] and device == "cpu"
        np.testing.assert_array_equal(values, before[name][2])
    gc.collect()
    sorvek.empty_cache()
    assert emulator.live_allocations() == live  # the copies made before the failure are gone
    model.to("cuda")  # and the move works afterwards
    assert all(t.device == "cuda" for t in model.state_dict().values())


def test_set_data_refuses_another_dtype_or_shape():
    t = sorvek.ones(3)
    for source in (sorvek.ones(2), sorvek.ones(3, dtype="float64")):
        with pytest.raises(ValueError, match="_set_data"):
            t._set_data(source)
    assert t.tolist() == [1.0, 1.0, 1.0]
