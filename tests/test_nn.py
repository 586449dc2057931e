"""sorvek.nn: registration of parameters, buffers and submodules, the module tree, state dicts on
both devices, the layers and losses against NumPy."""

import numpy as np
import pytest

import sorvek
from helpers import DEVICES, host
from sorvek import nn
from sorvek.nn import functional as F


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.scale = host([2.0])  # does not require grad: a buffer
        self.inner = nn.Linear(3, 2)
        self.head = nn.Linear(2, 1, bias=False)
        self.note = "plain attribute"

    def forward(self, x):
        return self.head(self.inner(x) * 2.0)


# ---- registration and the module tree ----------------------------------------------------------


def test_attributes_register_parameters_buffers_and_submodules():
    block = Block()
    assert [name for name, _ in block.named_parameters()] == [
        "inner.weight", "inner.bias", "head.weight"]
    assert [name for name, _ in block.named_buffers()] == ["scale"]
    assert [name for name, _ in block.named_modules()] == ["", "inner", "head"]
    assert list(block.children()) == [block.inner, block.head]
    assert block.head.bias is None and block.note == "plain attribute"
    assert list(block.state_dict()) == ["scale", "inner.weight", "inner.bias", "head.weight"]
    assert all(p.requires_grad for p in block.parameters())


def test_reassigning_and_deleting_attributes():
    block = Block()
    block.inner = host([1.0])  # a submodule replaced by a buffer
    assert [name for name, _ in block.named_modules()] == ["", "head"]
    assert "inner" in dict(block.named_buffers())
    block.inner = sorvek.ones(2, requires_grad=True)  # ... and by a parameter
    assert "inner" in dict(block.named_parameters()) and "inner" not in dict(block.named_buffers())
    block.inner = 5  # ... and by a plain value
    assert block.inner == 5 and "inner" not in dict(block.named_parameters())
    del block.head
    with pytest.raises(AttributeError, match="'Block' object has no attribute 'head'"):
        block.head


def test_a_shared_parameter_is_listed_once():
    first = nn.Linear(2, 2)
    second = nn.Linear(2, 2)
    second.weight = first.weight
    model = nn.Sequential(first, second, first)
    assert len(list(model.parameters())) == 3
    assert [name for name, _ in model.named_modules()] == ["", "0", "1"]


def test_assigning_before_init_is_a_clear_error():
    class Forgetful(nn.Module):
        def __init__(self):
            self.weight = sorvek.ones(2)

    with pytest.raises(AttributeError, match=r"must call super\(\).__init__\(\)"):
        Forgetful()


def test_train_eval_and_zero_grad_reach_every_submodule():
    model = nn.Sequential(nn.Linear(3, 4), nn.ReLU(), nn.Sequential(nn.Linear(4, 2)))
    assert model.eval() is model and not any(m.training for m in model.modules())
    assert all(m.training for m in model.train().modules())
    F.mse_loss(model(sorvek.ones(5, 3)), sorvek.zeros(5, 2)).backward()
    assert all(p.grad is not None for p in model.parameters())
    model.zero_grad()
    assert all(p.grad is None for p in model.parameters())


def test_repr_shows_the_tree():
    assert repr(nn.Sequential(nn.Linear(3, 4), nn.LeakyReLU(0.2))) == (
        "Sequential(\n  (0): Linear(in_features=3, out_features=4, bias=True)\n"
        "  (1): LeakyReLU(negative_slope=0.2)\n)")


# ---- state dicts and devices -------------------------------------------------------------------


def values(module):
    return {k: v.numpy() for k, v in module.state_dict().items()}


@pytest.mark.parametrize("source", DEVICES)
@pytest.mark.parametrize("target", DEVICES)
def test_state_dict_round_trip_between_devices(source, target):
    sorvek.manual_seed(1)
    trained = Block().to(source)
    trained.steps = None
    trained.register_buffer("count", sorvek.tensor([3], dtype="int32", device=source))
    sorvek.manual_seed(2)
    fresh = Block().to(target)
    fresh.register_buffer("count", sorvek.zeros(1, dtype="int32", device=target))
    assert not all(np.array_equal(values(trained)[k], v) for k, v in values(fresh).items())
    fresh.load_state_dict(trained.state_dict())
    loaded = values(fresh)
    for key, expected in values(trained).items():
        np.testing.assert_array_equal(loaded[key], expected)
        assert loaded[key].dtype == expected.dtype
    assert all(p.device == target and p.requires_grad for p in fresh.parameters())
    # The state dict shares memory with the model, and loading copied it (no sharing).
    fresh.state_dict()["inner.bias"].copy_(sorvek.zeros(2, device=target))
    assert not fresh.inner.bias.numpy().any() and trained.inner.bias.numpy().any()


@pytest.mark.parametrize("device", DEVICES)
def test_to_moves_every_tensor_and_keeps_its_role(device):
    model = Block()
    weight = model.inner.weight.numpy()
    assert model.to(device) is model
    assert model.inner.weight.device == device and model.scale.device == device
    assert model.inner.weight.requires_grad and not model.scale.requires_grad
    np.testing.assert_array_equal(model.inner.weight.numpy(), weight)
    assert model.to("cpu").inner.weight.device == "cpu"


def test_load_state_dict_names_every_problem_and_changes_nothing():
    model = Block()
    before = values(model)
    state = dict(model.state_dict())
    del state["inner.bias"]
    state["extra"] = sorvek.ones(1)
    state["inner.weight"] = sorvek.ones(3, 2)  # the transposed layout
    state["scale"] = sorvek.tensor([2], dtype="int64")
    state["head.weight"] = "not a tensor"
    with pytest.raises(ValueError) as error:
        model.load_state_dict(state)
    assert str(error.value) == (
        "the state dict does not fit Block:\n"
        "  missing keys: inner.bias\n"
        "  unexpected keys: extra\n"
        "  scale: dtype int64 in the state dict, float32 in the model\n"
        "  inner.weight: shape (3, 2) in the state dict, (2, 3) in the model\n"
        "  head.weight: expected a tensor or NumPy array, got str")
    for key, value in values(model).items():
        np.testing.assert_array_equal(value, before[key])


def test_load_state_dict_accepts_arrays_and_a_partial_dict_when_not_strict():
    model = Block()
    model.load_state_dict({"inner.bias": np.array([1, 2], np.float32), "other": np.ones(1)},
                          strict=False)
    np.testing.assert_array_equal(model.inner.bias.numpy(), [1, 2])
    with pytest.raises(ValueError, match="missing keys: scale, inner.weight, head.weight"):
        model.load_state_dict({"inner.bias": np.array([1, 2], np.float32)})


# ---- layers ------------------------------------------------------------------------------------


def test_default_initialisation_is_uniform_within_the_fan_in_bound_and_seeded():
    sorvek.manual_seed(3)
    a = [nn.Linear(50, 40), nn.Conv1d(6, 30, kernel_size=5)]
    sorvek.manual_seed(3)
    b = [nn.Linear(50, 40), nn.Conv1d(6, 30, kernel_size=5)]
    for first, second, fan_in in zip(a, b, (50, 30)):
        bound = 1 / np.sqrt(fan_in)
        for name, p in first.state_dict().items():
            array = p.numpy()
            np.testing.assert_array_equal(array, second.state_dict()[name].numpy())
            assert np.abs(array).max() <= bound and np.abs(array).max() > 0.9 * bound
            assert abs(array.mean()) < 0.2 * bound
    assert a[0].weight.shape == [40, 50] and a[1].weight.shape == [30, 6, 5]


@pytest.mark.parametrize("device", DEVICES)
def test_linear_against_numpy(device):
    layer = nn.Linear(4, 3, device=device)
    x = np.random.default_rng(0).standard_normal((5, 4)).astype(np.float32)
    expected = x @ layer.weight.numpy().T + layer.bias.numpy()
    np.testing.assert_allclose(layer(host(x, device=device)).numpy(), expected, rtol=1e-5,
                               atol=1e-6)
    no_bias = nn.Linear(4, 3, bias=False)
    assert no_bias.bias is None and len(list(no_bias.parameters())) == 1


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("shape", [(5, 4), (2, 3, 4), (4,)])
@pytest.mark.parametrize("with_bias", [True, False])
def test_linear_weight_is_out_by_in_and_its_gradients_match_numpy(device, shape, with_bias):
    rng = np.random.default_rng(1)
    w = rng.standard_normal((3, 4)).astype(np.float32)
    b = rng.standard_normal(3).astype(np.float32)
    x = rng.standard_normal(shape).astype(np.float32)
    up = rng.standard_normal(shape[:-1] + (3,)).astype(np.float32)
    weight = sorvek.tensor(w, device=device, requires_grad=True)
    bias = sorvek.tensor(b, device=device, requires_grad=True) if with_bias else None
    inputs = sorvek.tensor(x, device=device, requires_grad=True)
    y = F.linear(inputs, weight, bias)
    np.testing.assert_allclose(y.numpy(), x @ w.T + (b if with_bias else 0), rtol=1e-5,
                               atol=1e-5)
    (y * sorvek.tensor(up, device=device)).sum().backward()
    rows, grads = x.reshape(-1, 4), up.reshape(-1, 3)
    np.testing.assert_allclose(weight.grad.numpy(), grads.T @ rows, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(inputs.grad.numpy(), up @ w, rtol=1e-5, atol=1e-5)
    if with_bias:
        np.testing.assert_allclose(bias.grad.numpy(), grads.sum(axis=0), rtol=1e-5, atol=1e-5)


def test_linear_refuses_inputs_and_checkpoints_of_the_transposed_layout():
    layer = nn.Linear(4, 3)
    with pytest.raises(ValueError, match=r"input of shape \(5, 3\) does not fit weight of shape "
                                         r"\(3, 4\)"):
        layer(sorvek.ones(5, 3))
    with pytest.raises(ValueError, match=r"weight: shape \(4, 3\) in the state dict, \(3, 4\)"):
        layer.load_state_dict({"weight": sorvek.ones(4, 3), "bias": sorvek.ones(3)})


def conv1d_reference(x, w, b, stride, padding, dilation):
    batch, channels, length = x.shape
    out_channels, _, k = w.shape
    padded = np.pad(x, ((0, 0), (0, 0), (padding, padding)))
    out_length = (length + 2 * padding - dilation * (k - 1) - 1) // stride + 1
    y = np.zeros((batch, out_channels, out_length))
    for t in range(out_length):
        window = padded[:, :, t * stride:t * stride + dilation * (k - 1) + 1:dilation]
        y[:, :, t] = np.einsum("bck,ock->bo", window, w)
    return y + b[None, :, None], padded, out_length


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("stride, padding, dilation", [(1, 0, 1), (1, 1, 1), (2, 2, 1),
                                                       (1, 2, 2), (3, 1, 2)])
def test_conv1d_forward_and_weight_gradient_against_numpy(device, stride, padding, dilation):
    rng = np.random.default_rng(stride * 10 + padding + dilation)
    x = rng.standard_normal((2, 3, 9)).astype(np.float32)
    conv = nn.Conv1d(3, 4, kernel_size=3, stride=stride, padding=padding, dilation=dilation,
                     device=device)
    w, b = conv.weight.numpy(), conv.bias.numpy()
    expected, padded, out_length = conv1d_reference(x, w, b, stride, padding, dilation)
    y = conv(host(x, device=device))
    np.testing.assert_allclose(y.numpy(), expected, rtol=1e-4, atol=1e-5)
    # d sum(y * g) / dw[o, c, k] = sum over batch and t of g[b, o, t] * padded[b, c, t*s + k*d]
    g = rng.standard_normal(expected.shape).astype(np.float32)
    (y * host(g, device=device)).sum().backward()
    grad_w = np.zeros_like(w, dtype=np.float64)
    for t in range(out_length):
        for k in range(3):
            grad_w[:, :, k] += np.einsum("bo,bc->oc", g[:, :, t], padded[:, :, t * stride + k * dilation])
    np.testing.assert_allclose(conv.weight.grad.numpy(), grad_w, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(conv.bias.grad.numpy(), g.sum(axis=(0, 2)), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("x_shape, message", [
    ((2, 9), r"conv1d: expected input \(batch, channels, length\)"),
    ((2, 4, 9), "conv1d: input has 4 channels but the weight expects 3"),
    ((2, 3, 1), "conv1d: input length 1 is too short for kernel 3"),
])
def test_conv1d_shape_errors(x_shape, message):
    with pytest.raises(ValueError, match=message):
        nn.Conv1d(3, 4, kernel_size=3)(sorvek.zeros(x_shape))


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("module, reference", [
    (nn.ReLU(), lambda x: np.maximum(x, 0)),
    (nn.LeakyReLU(), lambda x: np.where(x > 0, x, 0.01 * x)),
    (nn.LeakyReLU(0.3), lambda x: np.where(x > 0, x, 0.3 * x)),
    (nn.Sigmoid(), lambda x: 1 / (1 + np.exp(-x))),
    (nn.Tanh(), np.tanh),
    (nn.Flatten(), lambda x: x.reshape(2, -1)),
    (nn.Flatten(2), lambda x: x),
])
def test_activations_and_flatten(device, module, reference):
    x = np.linspace(-3, 3, 24, dtype=np.float32).reshape(2, 3, 4)
    np.testing.assert_allclose(module(host(x, device=device)).numpy(), reference(x), rtol=1e-6,
                               atol=1e-7)


# ---- losses ------------------------------------------------------------------------------------


def log_softmax(logits):
    shifted = logits - logits.max(axis=1, keepdims=True)
    return shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))


LOGITS = np.array([[2.0, -1.0, 0.5], [0.1, 0.2, 0.3], [-2.0, 3.0, 1.0], [1.0, 1.0, 1.0]],
                  np.float32)
LABELS = np.array([0, 2, 1, 1])


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("target", [
    lambda d: LABELS, lambda d: LABELS.tolist(), lambda d: sorvek.tensor(LABELS, device=d),
    lambda d: sorvek.tensor(LABELS, dtype="int32", device=d),
    lambda d: sorvek.tensor(np.eye(3, dtype=np.float32)[LABELS], device=d),
], ids=["array", "list", "int64 tensor", "int32 tensor", "one-hot rows"])
def test_cross_entropy_takes_indices_or_rows(device, target):
    logits = host(LOGITS, device=device)
    logits.requires_grad = True
    loss = nn.CrossEntropyLoss()(logits, target(device))
    expected = -log_softmax(LOGITS.astype(np.float64))[np.arange(4), LABELS].mean()
    assert loss.shape == [1] and abs(loss.item() - expected) < 1e-6
    loss.backward()
    softmax = np.exp(log_softmax(LOGITS.astype(np.float64)))
    np.testing.assert_allclose(logits.grad.numpy(), (softmax - np.eye(3)[LABELS]) / 4, atol=1e-6)


@pytest.mark.parametrize("target, message", [
    ([0, 3, 1, 1], "class index 3 is out of range for 3 classes"),
    ([0, -1, 1, 1], "class index -1 is out of range for 3 classes"),
    ([[0, 1]], r"class indices must be a 1-D sequence of ints, got shape \(1, 2\)"),
    ([0.5, 1, 1, 1], "class indices must be a 1-D sequence of ints"),
    ([0, 1], r"target of shape \(2, 3\) does not fit logits of shape \(4, 3\)"),
    (np.zeros((4, 2), np.float32), r"target of shape \(4, 2\) does not fit"),
])
def test_cross_entropy_target_errors(target, message):
    if isinstance(target, np.ndarray):
        target = sorvek.tensor(target)
    with pytest.raises(ValueError, match=message):
        F.cross_entropy(host(LOGITS), target)
    with pytest.raises(ValueError, match=r"logits must be \(batch, classes\)"):
        F.cross_entropy(host(LOGITS[0]), [0])


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("loss, value, gradient", [
    (nn.MSELoss(), lambda d: (d * d).mean(), lambda d: 2 * d / d.size),
    (nn.HuberLoss(), lambda d: np.where(abs(d) <= 1, 0.5 * d * d, abs(d) - 0.5).mean(),
     lambda d: np.clip(d, -1, 1) / d.size),
    (nn.HuberLoss(delta=0.5),
     lambda d: np.where(abs(d) <= 0.5, 0.5 * d * d, 0.5 * (abs(d) - 0.25)).mean(),
     lambda d: np.clip(d, -0.5, 0.5) / d.size),
])
def test_regression_losses(device, loss, value, gradient):
    pred = np.array([[0.0, 1.0], [2.5, -3.0], [0.2, 0.4]], np.float32)
    target = np.array([[0.5, 1.0], [0.0, 1.0], [0.1, -0.4]], np.float32)
    p = host(pred, device=device)
    p.requires_grad = True
    result = loss(p, host(target, device=device))
    d = pred.astype(np.float64) - target
    assert result.size == 1 and abs(result.item() - value(d)) < 1e-6
    result.backward()
    np.testing.assert_allclose(p.grad.numpy(), gradient(d), rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("loss", [nn.MSELoss(), nn.HuberLoss()])
def test_regression_losses_refuse_broadcasting_shapes(loss):
    with pytest.raises(ValueError, match=r"prediction of shape \(3, 1\) and target of shape "
                                         r"\(3,\) differ"):
        loss(sorvek.zeros(3, 1), sorvek.zeros(3))
    if isinstance(loss, nn.MSELoss):
        with pytest.raises(ValueError, match="mse_loss: expected float tensors, got int64"):
            loss(sorvek.zeros(3, dtype="int64"), sorvek.zeros(3, dtype="int64"))
