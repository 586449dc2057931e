"""The layers of sorvek.nn beyond Linear and Conv1d: activations, Embedding, Dropout, BatchNorm1d
and the pools, forward and gradient against NumPy references on both devices, training and
evaluation modes, and their state dicts."""

import math

import numpy as np
import pytest

import sorvek
from sorvek import nn
from sorvek.nn import functional as F

_erf = np.vectorize(math.erf)


def numeric_grad(f, x, up, eps=1e-4):
    """d(sum(f(x) * up))/dx by central differences, in float64."""
    x = x.astype(np.float64)
    grad = np.zeros_like(x)
    for i in np.ndindex(x.shape):
        plus, minus = x.copy(), x.copy()
        plus[i] += eps
        minus[i] -= eps
        grad[i] = ((f(plus) - f(minus)) * up).sum() / (2 * eps)
    return grad


def forward_backward(layer, x, device, up=None):
    """(output, input gradient) of layer at x (float32) with upstream gradient up (default: a fixed
    random array)."""
    t = sorvek.tensor(x, device=device, requires_grad=True)
    y = layer(t)
    if up is None:
        up = np.random.default_rng(7).standard_normal(y.shape).astype(np.float32)
    (y * sorvek.tensor(up, device=device)).sum().backward()
    return y.numpy(), t.grad.numpy(), up


def softmax_ref(x, dim):
    e = np.exp(x - x.max(axis=dim, keepdims=True))
    return e / e.sum(axis=dim, keepdims=True)


ACTIVATIONS = [
    ("gelu", lambda: nn.GELU(), lambda x: 0.5 * x * (1 + _erf(x / np.sqrt(2)))),
    ("gelu-tanh", lambda: nn.GELU(approximate="tanh"),
     lambda x: 0.5 * x * (1 + np.tanh(np.sqrt(2 / np.pi) * (x + 0.044715 * x ** 3)))),
    ("silu", lambda: nn.SiLU(), lambda x: x / (1 + np.exp(-x))),
    ("softmax", lambda: nn.Softmax(dim=1), lambda x: softmax_ref(x, 1)),
    ("log-softmax", lambda: nn.LogSoftmax(dim=-1), lambda x: np.log(softmax_ref(x, -1))),
    ("identity", lambda: nn.Identity(3, unused=True), lambda x: x),
]


@pytest.mark.parametrize("name, make, reference", ACTIVATIONS, ids=[a[0] for a in ACTIVATIONS])
def test_activations_forward_and_gradient(device, name, make, reference):
    x = np.random.default_rng(0).standard_normal((2, 4, 3)).astype(np.float32) * 2
    y, grad, up = forward_backward(make(), x, device)
    np.testing.assert_allclose(y, reference(x.astype(np.float64)), rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(grad, numeric_grad(reference, x, up), rtol=1e-3, atol=1e-4)


def test_activation_arguments():
    with pytest.raises(ValueError, match="approximate must be 'none' or 'tanh'"):
        nn.GELU(approximate="sigmoid")
    assert repr(nn.GELU("tanh")) == "GELU(approximate='tanh')"
    with pytest.warns(UserWarning, match="Implicit dimension choice for softmax"):
        rows = nn.Softmax()(sorvek.ones(2, 4)).numpy()  # the class dimension of (batch, classes)
    np.testing.assert_allclose(rows, np.full((2, 4), 0.25))


# ---- Embedding -------------------------------------------------------------------------------


@pytest.mark.parametrize("padding_idx", [None, 2, -1])
@pytest.mark.parametrize("dtype", ["int64", "int32"])
def test_embedding_lookup_and_gradient(device, padding_idx, dtype):
    sorvek.manual_seed(1)
    layer = nn.Embedding(5, 3, padding_idx=padding_idx, device=device)
    weight = layer.weight.numpy()
    pad = None if padding_idx is None else padding_idx % 5
    if pad is not None:
        assert layer.padding_idx == pad and not weight[pad].any()  # the padding row starts at 0
    indices = np.array([[0, 2, 4], [4, 2, 2]])
    y = layer(sorvek.tensor(indices, dtype=dtype, device=device))
    np.testing.assert_array_equal(y.numpy(), weight[indices])
    up = np.random.default_rng(2).standard_normal((2, 3, 3)).astype(np.float32)
    (y * sorvek.tensor(up, device=device)).sum().backward()
    expected = np.zeros_like(weight)
    np.add.at(expected, indices, up)  # repeated indices add up
    if pad is not None:
        expected[pad] = 0  # the padding row is never trained
    np.testing.assert_allclose(layer.weight.grad.numpy(), expected, rtol=1e-6, atol=1e-6)


def test_embedding_is_normal_and_refuses_bad_indices():
    sorvek.manual_seed(0)
    weight = nn.Embedding(1000, 64).weight.numpy()
    assert abs(weight.mean()) < 0.02 and abs(weight.std() - 1) < 0.02
    layer = nn.Embedding(4, 2)
    for bad in ([4], [-1], [0, 7]):
        with pytest.raises(IndexError, match="out of range for 4 embeddings"):
            layer(sorvek.tensor(bad))
    with pytest.raises(TypeError, match="indices must be int32 or int64"):
        layer(sorvek.tensor([1.0]))
    with pytest.raises(ValueError, match="padding_idx 4 must be within num_embeddings 4"):
        nn.Embedding(4, 2, padding_idx=4)


def test_embedding_from_pretrained(device):
    table = np.arange(12, dtype=np.float32).reshape(4, 3)
    source = sorvek.tensor(table, device=device)
    frozen = nn.Embedding.from_pretrained(source)
    y = frozen(sorvek.tensor([3, 0], device=device))
    np.testing.assert_array_equal(y.numpy(), table[[3, 0]])
    assert frozen.weight.device == device and not frozen.weight.requires_grad
    assert len(list(frozen.parameters())) == 1  # frozen, but still a parameter of the model
    trained = nn.Embedding.from_pretrained(source, freeze=False, padding_idx=1)
    trained(sorvek.tensor([1, 2], device=device)).sum().backward()
    np.testing.assert_array_equal(trained.weight.grad.numpy().sum(axis=1), [0, 0, 3, 0])
    source.fill_(0.0)  # a copy: the layer keeps its own table
    np.testing.assert_array_equal(trained.weight.numpy(), table)
    with pytest.raises(ValueError, match="expected to be 2-dimensional"):
        nn.Embedding.from_pretrained(sorvek.ones(3))


# ---- Dropout ---------------------------------------------------------------------------------


@pytest.mark.parametrize("p", [0.2, 0.5, 0.9])
def test_dropout_zeroes_a_share_p_and_scales_the_rest(device, p):
    layer = nn.Dropout(p)
    x = np.random.default_rng(0).uniform(1, 2, (200, 100)).astype(np.float32)
    y, grad, up = forward_backward(layer, x, device, up=np.ones((200, 100), np.float32))
    kept = y != 0
    assert abs(1 - kept.mean() - p) < 0.02
    np.testing.assert_allclose(y[kept], x[kept] / (1 - p), rtol=1e-6)
    # The gradient passes through the kept elements with the same scale, and nowhere else.
    np.testing.assert_allclose(grad, kept / (1 - p), rtol=1e-6)


def test_dropout_masks_are_seeded_and_eval_is_identity(device):
    x = sorvek.ones(50, 20, device=device)
    layer = nn.Dropout(0.5)
    sorvek.manual_seed(11)
    first = layer(x).numpy()
    sorvek.manual_seed(11)
    np.testing.assert_array_equal(layer(x).numpy(), first)
    assert not np.array_equal(layer(x).numpy(), first)  # the next draw is another mask
    layer.eval()
    assert layer(x) is x and F.dropout(x, 0.5, training=False) is x
    assert F.dropout(x, 0.0) is x
    assert not F.dropout(x, 1.0).numpy().any()


@pytest.mark.parametrize("p", [-0.1, 1.5])
def test_dropout_refuses_probabilities_outside_0_1(p):
    with pytest.raises(ValueError, match="dropout probability has to be between 0 and 1"):
        nn.Dropout(p)
    with pytest.raises(ValueError, match="dropout probability has to be between 0 and 1"):
        F.dropout(sorvek.ones(2), p)


# ---- BatchNorm1d -----------------------------------------------------------------------------


def batch_norm_ref(x, weight, bias, eps=1e-5):
    dims = (0,) if x.ndim == 2 else (0, 2)
    view = (1, -1) if x.ndim == 2 else (1, -1, 1)
    mean, var = x.mean(axis=dims, keepdims=True), x.var(axis=dims, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * weight.reshape(view) + bias.reshape(view)


@pytest.mark.parametrize("shape", [(6, 3), (4, 3, 5)])
def test_batch_norm_training_forward_and_gradients(device, shape):
    rng = np.random.default_rng(3)
    layer = nn.BatchNorm1d(3, device=device)
    w, b = rng.uniform(0.5, 2, 3).astype(np.float32), rng.standard_normal(3).astype(np.float32)
    layer.load_state_dict({**layer.state_dict(), "weight": w, "bias": b})
    x = (rng.standard_normal(shape) * 3 + 1).astype(np.float32)
    y, grad, up = forward_backward(layer, x, device)
    np.testing.assert_allclose(y, batch_norm_ref(x, w, b), rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(grad, numeric_grad(lambda v: batch_norm_ref(v, w, b), x, up),
                               rtol=1e-3, atol=1e-3)
    np.testing.assert_allclose(layer.weight.grad.numpy(),
                               numeric_grad(lambda v: batch_norm_ref(x, v, b), w, up),
                               rtol=1e-3, atol=1e-3)
    np.testing.assert_allclose(layer.bias.grad.numpy(),
                               numeric_grad(lambda v: batch_norm_ref(x, w, v), b, up),
                               rtol=1e-3, atol=1e-3)


@pytest.mark.parametrize("momentum", [0.1, 0.5, None])
def test_batch_norm_running_statistics_and_eval(device, momentum):
    rng = np.random.default_rng(4)
    layer = nn.BatchNorm1d(2, momentum=momentum, device=device)
    mean, var = np.zeros(2), np.ones(2)
    for step in range(1, 4):
        x = (rng.standard_normal((5, 2, 3)) * step + step).astype(np.float32)
        layer(sorvek.tensor(x, device=device))
        # PyTorch's rule: the unbiased variance, and 1/step as the factor without momentum.
        factor = 1 / step if momentum is None else momentum
        mean = (1 - factor) * mean + factor * x.mean(axis=(0, 2))
        var = (1 - factor) * var + factor * x.var(axis=(0, 2), ddof=1)
    np.testing.assert_allclose(layer.running_mean.numpy(), mean, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(layer.running_var.numpy(), var, rtol=1e-5, atol=1e-6)
    assert layer.num_batches_tracked.numpy().tolist() == [3]
    layer.eval()
    x = rng.standard_normal((3, 2, 4)).astype(np.float32)
    y = layer(sorvek.tensor(x, device=device)).numpy()
    expected = (x - mean[None, :, None]) / np.sqrt(var[None, :, None] + 1e-5)
    np.testing.assert_allclose(y, expected, rtol=1e-4, atol=1e-5)
    assert layer.num_batches_tracked.numpy().tolist() == [3]  # evaluation leaves them
    np.testing.assert_allclose(layer.running_mean.numpy(), mean, rtol=1e-5, atol=1e-6)


def test_batch_norm_without_running_statistics_or_affine(device):
    layer = nn.BatchNorm1d(3, affine=False, track_running_stats=False, device=device).eval()
    assert list(layer.parameters()) == [] and list(layer.state_dict()) == []
    assert layer.running_mean is None and layer.weight is None
    x = np.random.default_rng(5).standard_normal((4, 3)).astype(np.float32)
    # Evaluation uses the batch's statistics when there are no running ones.
    np.testing.assert_allclose(layer(sorvek.tensor(x, device=device)).numpy(),
                               batch_norm_ref(x, np.ones(3), np.zeros(3)), rtol=1e-4, atol=1e-5)


def test_batch_norm_refuses_bad_inputs():
    layer = nn.BatchNorm1d(3)
    with pytest.raises(ValueError, match="Expected more than 1 value per channel when training"):
        layer(sorvek.ones(1, 3))
    for shape in ([4, 2], [4, 3, 2, 2], [3]):
        with pytest.raises(ValueError, match=r"expected input \(N, 3\) or \(N, 3, L\)"):
            layer(sorvek.ones(*shape))
    assert layer.num_batches_tracked.numpy().tolist() == [0]  # refused calls count nothing
    layer.eval()
    assert layer(sorvek.ones(1, 3)).shape == [1, 3]  # one sample is fine in evaluation


# ---- pooling ---------------------------------------------------------------------------------


def pool_out_length(length, kernel, stride, padding, dilation, ceil_mode):
    room = length + 2 * padding - (kernel - 1) * dilation - 1
    out = -(-room // stride) + 1 if ceil_mode else room // stride + 1
    # PyTorch's rule: a last window starting in the right padding is dropped.
    return out - 1 if ceil_mode and (out - 1) * stride >= length + padding else out


def pool_ref(x, kernel, stride, padding, dilation, op, count_include_pad=True, ceil_mode=False):
    """Windows over the padded last axis, reduced by op ("max", "avg"); with ceil_mode the last
    window may reach past the right padding, where nothing counts."""
    length = x.shape[-1]
    out = pool_out_length(length, kernel, stride, padding, dilation, ceil_mode)
    span = (kernel - 1) * dilation + 1
    fill = -np.inf if op == "max" else 0.0
    padded = np.pad(x, [(0, 0)] * (x.ndim - 1) + [(padding, padding + span)],
                    constant_values=fill)
    columns = []
    for t in range(out):
        taps = np.arange(t * stride, t * stride + span, dilation)
        window = padded[..., taps]
        if op == "max":
            columns.append(window.max(axis=-1))
        elif count_include_pad:
            columns.append(window.sum(axis=-1) / (taps < length + 2 * padding).sum())
        else:
            inside = (taps >= padding) & (taps < padding + length)
            columns.append(window.sum(axis=-1) / inside.sum())
    return np.stack(columns, axis=-1)


POOLS = [  # kernel, stride, padding, dilation, ceil_mode
    (2, None, 0, 1, False), (3, 2, 1, 1, False), (3, 1, 1, 1, False), (4, 3, 2, 1, False),
    (2, 2, 1, 2, False), (5, 1, 0, 1, False), (2, None, 0, 1, True), (4, 3, 2, 1, True),
    (4, 3, 1, 1, True), (2, 3, 1, 2, True),
]


@pytest.mark.parametrize("kernel, stride, padding, dilation, ceil_mode", POOLS)
def test_max_pool_forward_and_gradient_to_the_first_maximum(device, kernel, stride, padding,
                                                            dilation, ceil_mode):
    # Small integers make ties, which PyTorch resolves to the first maximum of each window.
    x = np.random.default_rng(6).integers(-3, 4, (2, 3, 9)).astype(np.float32)
    layer = nn.MaxPool1d(kernel, stride, padding, dilation, ceil_mode=ceil_mode)
    y, grad, up = forward_backward(layer, x, device)
    s = kernel if stride is None else stride
    np.testing.assert_array_equal(y, pool_ref(x, kernel, s, padding, dilation, "max",
                                              ceil_mode=ceil_mode))
    span = (kernel - 1) * dilation + 1
    padded = np.pad(x, ((0, 0), (0, 0), (padding, padding + span)), constant_values=-np.inf)
    expected = np.zeros(padded.shape, np.float32)
    for t in range(y.shape[-1]):
        taps = np.arange(t * s, t * s + span, dilation)
        first = taps[padded[..., taps].argmax(axis=-1)]
        for n, c in np.ndindex(2, 3):
            expected[n, c, first[n, c]] += up[n, c, t]
    np.testing.assert_allclose(grad, expected[..., padding:padding + 9], rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("kernel, stride, padding, ceil_mode",
                         [(k, s, p, c) for k, s, p, d, c in POOLS if d == 1])
@pytest.mark.parametrize("count_include_pad", [True, False])
def test_avg_pool_forward_and_gradient(device, kernel, stride, padding, ceil_mode,
                                       count_include_pad):
    x = np.random.default_rng(8).standard_normal((2, 3, 9)).astype(np.float32)
    layer = nn.AvgPool1d(kernel, stride, padding, ceil_mode=ceil_mode,
                         count_include_pad=count_include_pad)
    s = kernel if stride is None else stride

    def reference(v):
        return pool_ref(v, kernel, s, padding, 1, "avg", count_include_pad, ceil_mode)

    y, grad, up = forward_backward(layer, x, device)
    np.testing.assert_allclose(y, reference(x), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(grad, numeric_grad(reference, x, up), rtol=1e-4, atol=1e-5)


def test_pools_take_unbatched_input_and_refuse_bad_windows(device):
    x = sorvek.tensor(np.arange(14, dtype=np.float32).reshape(2, 7), device=device)
    np.testing.assert_array_equal(F.max_pool1d(x, 2).numpy(), [[1, 3, 5], [8, 10, 12]])
    np.testing.assert_allclose(F.avg_pool1d(x, 3, 2, 1).numpy(),
                               [[1 / 3, 2, 4, 11 / 3], [5, 9, 11, 25 / 3]], rtol=1e-6)
    for pool in (F.max_pool1d, F.avg_pool1d):
        with pytest.raises(ValueError, match="padding should be at most half"):
            pool(x, 3, 1, 2)
        with pytest.raises(ValueError, match="input length 7 is too short for kernel 8"):
            pool(x, 8)
        with pytest.raises(ValueError, match="kernel_size and stride must be at least 1"):
            pool(x, 2, 0)
        with pytest.raises(ValueError, match=r"expected 2D or 3D input"):
            pool(sorvek.ones(7), 2)
    # float64 too, and ceil_mode keeps the partial last window.
    x64 = sorvek.tensor(np.arange(1, 8, dtype=np.float64).reshape(1, 7), device=device)
    np.testing.assert_allclose(F.avg_pool1d(x64, 3, 2, 1, ceil_mode=True).numpy(),
                               [[1, 3, 5, 13 / 3]])
    np.testing.assert_array_equal(F.max_pool1d(x64, 2, ceil_mode=True).numpy(), [[2, 4, 6, 7]])
    assert repr(nn.MaxPool1d(3)) == ("MaxPool1d(kernel_size=3, stride=3, padding=0, dilation=1, "
                                     "ceil_mode=False)")


# ---- state dicts -----------------------------------------------------------------------------


class Tagger(nn.Module):
    """Every layer with state in one model: embeddings, batch norm, dropout, a head."""

    def __init__(self, device="cpu"):
        super().__init__()
        self.embed = nn.Embedding(10, 4, padding_idx=0, device=device)
        self.norm = nn.BatchNorm1d(4, device=device)
        self.drop = nn.Dropout(0.3)
        self.pool = nn.MaxPool1d(2)
        self.head = nn.Linear(4, 3, device=device)

    def forward(self, tokens):
        h = self.embed(tokens).permute([0, 2, 1])  # (batch, features, length)
        h = self.pool(self.drop(self.norm(h)))
        return self.head(h.mean(dim=2))


def test_state_dict_round_trip_of_every_layer(device, tmp_path):
    sorvek.manual_seed(2)
    trained = Tagger(device)
    tokens = sorvek.tensor([[1, 2, 0, 5], [3, 3, 9, 0]], device=device)
    trained(tokens).sum().backward()  # moves the running statistics
    assert list(trained.state_dict()) == [
        "embed.weight", "norm.weight", "norm.bias", "norm.running_mean", "norm.running_var",
        "norm.num_batches_tracked", "head.weight", "head.bias"]
    sorvek.save(trained.state_dict(), tmp_path / "tagger.npz")
    sorvek.manual_seed(3)
    fresh = Tagger()
    fresh.load_state_dict(sorvek.load(tmp_path / "tagger.npz"))
    fresh.to(device)
    trained.eval(), fresh.eval()
    np.testing.assert_array_equal(fresh(tokens).numpy(), trained(tokens).numpy())
    assert fresh.norm.num_batches_tracked.numpy().tolist() == [1]
