"""The Module API beyond attribute registration: buffers registered by name (persistent or not),
gradients zeroed or dropped, freezing, apply, and the ModuleList and ModuleDict containers."""

import pickle

import numpy as np
import pytest

import sorvek
from sorvek import nn


class Counter(nn.Module):
    def __init__(self):
        super().__init__()
        self.layer = nn.Linear(2, 2)
        self.register_buffer("seen", sorvek.zeros(1, dtype="int64"))
        self.register_buffer("cache", sorvek.ones(3), persistent=False)


def test_non_persistent_buffers_move_but_stay_out_of_the_state(device):
    model = Counter()
    assert [name for name, _ in model.named_buffers()] == ["seen", "cache"]
    assert list(model.state_dict()) == ["seen", "layer.weight", "layer.bias"]
    model.to(device)
    assert model.cache.device == device and model.seen.device == device
    # A strict load needs only the persistent entries, and refuses the others as unexpected.
    model.load_state_dict(Counter().state_dict())
    with pytest.raises(ValueError, match="unexpected keys: cache"):
        model.load_state_dict({**Counter().state_dict(), "cache": sorvek.ones(3)})
    model.cache = sorvek.zeros(3)  # reassigning keeps it non-persistent
    assert "cache" not in model.state_dict()
    model.register_buffer("cache", sorvek.zeros(3))  # ... registering again makes it persistent
    assert "cache" in model.state_dict()


def test_a_module_pickled_before_non_persistent_buffers_loads():
    model = Counter()
    del model.__dict__["_non_persistent_buffers"]  # as a module pickled by an older version
    copy = pickle.loads(pickle.dumps(model))
    assert list(copy.state_dict()) == ["seen", "cache", "layer.weight", "layer.bias"]


@pytest.mark.parametrize("register, name, value, error, message", [
    ("register_buffer", "a.b", sorvek.ones(1), KeyError, "must be non-empty and without a dot"),
    ("register_buffer", "", sorvek.ones(1), KeyError, "must be non-empty and without a dot"),
    ("register_buffer", 3, sorvek.ones(1), TypeError, "name should be a string"),
    ("register_buffer", "layer", sorvek.ones(1), KeyError, "attribute 'layer' already exists"),
    ("register_buffer", "train", sorvek.ones(1), KeyError, "attribute 'train' already exists"),
    ("register_buffer", "x", [1.0], TypeError, "cannot assign 'list' object to buffer 'x'"),
    ("register_parameter", "seen", sorvek.ones(1), KeyError, "attribute 'seen' already exists"),
    ("register_parameter", "p", np.ones(1), TypeError, "cannot assign 'ndarray' object"),
])
def test_registering_refuses_bad_names_and_values(register, name, value, error, message):
    model = Counter()
    with pytest.raises(error, match=message):
        getattr(model, register)(name, value)
    assert list(model.state_dict()) == ["seen", "layer.weight", "layer.bias"]


def test_zero_grad_drops_or_zeroes_the_gradients():
    model = nn.Sequential(nn.Linear(3, 2), nn.Linear(2, 1))
    model(sorvek.ones(4, 3)).sum().backward()
    grad = model[0].weight.grad
    model.zero_grad(set_to_none=False)
    assert model[0].weight.grad is grad and not grad.numpy().any()
    assert all(p.grad is not None and not p.grad.numpy().any() for p in model.parameters())
    model.zero_grad()
    assert all(p.grad is None for p in model.parameters())
    model.zero_grad(set_to_none=False)  # no gradients yet: nothing to fill
    assert all(p.grad is None for p in model.parameters())


def test_requires_grad_freezes_and_thaws_the_parameters():
    model = nn.Sequential(nn.Linear(3, 2), nn.Linear(2, 1))
    assert model[0].requires_grad_(False) is model[0]
    assert len(list(model.parameters())) == 4  # frozen parameters stay parameters
    model(sorvek.ones(4, 3)).sum().backward()
    assert model[0].weight.grad is None and model[1].weight.grad is not None
    model.requires_grad_()
    assert all(p.requires_grad for p in model.parameters())


def test_apply_visits_children_first_and_returns_the_module():
    model = nn.Sequential(nn.Linear(3, 2), nn.Sequential(nn.ReLU(), nn.Linear(2, 1)))
    visited = []
    assert model.apply(lambda m: visited.append(type(m).__name__)) is model
    assert visited == ["Linear", "ReLU", "Linear", "Sequential", "Sequential"]

    def fill(m):
        if isinstance(m, nn.Linear):
            with sorvek.no_grad():
                m.weight.fill_(0.5)

    model.apply(fill)
    assert all((p.numpy() == 0.5).all() for n, p in model.named_parameters() if "weight" in n)
    shared = nn.Linear(2, 2)
    visited.clear()
    nn.Sequential(shared, nn.ReLU(), shared).apply(lambda m: visited.append(type(m).__name__))
    assert visited == ["Linear", "ReLU", "Sequential"]  # a shared submodule once, as PyTorch


# ---- containers ------------------------------------------------------------------------------


def test_module_list_registers_by_position_and_behaves_as_a_list():
    a, b, c, d = nn.Linear(1, 1), nn.ReLU(), nn.Linear(1, 2), nn.Tanh()
    layers = nn.ModuleList([a, b])
    layers.append(c).extend([d])
    assert len(layers) == 4 and list(layers) == [a, b, c, d]
    assert layers[-1] is d and layers[0] is a
    assert isinstance(layers[1:3], nn.ModuleList) and list(layers[1:3]) == [b, c]
    layers.insert(1, nn.Sigmoid())
    assert [type(m).__name__ for m in layers] == ["Linear", "Sigmoid", "ReLU", "Linear", "Tanh"]
    assert list(layers.state_dict()) == ["0.weight", "0.bias", "3.weight", "3.bias"]
    del layers[0]  # the later positions are renumbered, as in a list
    assert list(layers.state_dict()) == ["2.weight", "2.bias"] and layers[2] is c
    layers[0] = a
    layers += [nn.Identity()]
    assert [name for name, _ in layers.named_children()] == ["0", "1", "2", "3", "4"]
    with pytest.raises(IndexError, match="index 5 is out of range for a ModuleList of 5"):
        layers[5]
    with pytest.raises(TypeError, match="ModuleList holds Modules, got int"):
        layers.append(3)
    with pytest.raises(TypeError, match="indices must be integers or slices"):
        layers["0"]


def test_sequential_slices_and_appends():
    model = nn.Sequential(nn.Linear(3, 4), nn.ReLU()).append(nn.Linear(4, 2))
    assert list(model.state_dict()) == ["0.weight", "0.bias", "2.weight", "2.bias"]
    body = model[:-1]
    assert isinstance(body, nn.Sequential) and list(body) == [model[0], model[1]]
    x = sorvek.randn(5, 3)
    np.testing.assert_array_equal(model[-1](body(x)).numpy(), model(x).numpy())
    with pytest.raises(TypeError, match="Sequential holds Modules, got function"):
        model.append(lambda t: t)


class Heads(nn.Module):
    def __init__(self):
        super().__init__()
        self.blocks = nn.ModuleList([nn.Linear(2, 2) for _ in range(2)])
        self.heads = nn.ModuleDict({"cls": nn.Linear(2, 3), "reg": nn.Linear(2, 1)})

    def forward(self, x):
        for block in self.blocks:
            x = block(x).relu()
        return {name: head(x) for name, head in self.heads.items()}


def test_module_dict_and_nested_containers_register_their_parameters():
    model = Heads()
    assert [name for name, _ in model.named_modules()] == [
        "", "blocks", "blocks.0", "blocks.1", "heads", "heads.cls", "heads.reg"]
    assert len(list(model.parameters())) == 8
    out = model(sorvek.ones(4, 2))
    assert out["cls"].shape == [4, 3] and out["reg"].shape == [4, 1]
    heads = model.heads
    assert list(heads) == ["cls", "reg"] and "cls" in heads and len(heads) == 2
    assert list(heads.keys()) == ["cls", "reg"] and list(heads.values())[0] is heads["cls"]
    heads.update([("aux", nn.Identity())])
    heads["cls"] = nn.Linear(2, 5)  # replacing keeps the position
    assert list(heads) == ["cls", "reg", "aux"] and heads["cls"].out_features == 5
    assert heads.pop("reg").out_features == 1 and list(heads) == ["cls", "aux"]
    for key, error in (("a.b", KeyError), ("items", KeyError)):
        with pytest.raises(error):
            heads[key] = nn.Identity()
    with pytest.raises(TypeError, match="ModuleDict holds Modules, got str"):
        heads["x"] = "layer"
    with pytest.raises(ValueError, match=r"a mapping or \(key, module\) pairs"):
        heads.update([nn.Identity()])
    heads.clear()
    assert len(heads) == 0 and list(model.state_dict())[-1] == "blocks.1.bias"
