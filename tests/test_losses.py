"""Fused Huber and cross-entropy losses on every device; the GPU's launch shapes and failure
paths."""

import math

import numpy as np
import pytest

import sorvek
from helpers import host, requires_gpu
from test_reductions import check_faults, tree_sum


def test_huber_examples(device):
    pred, target = host([0, 0, 0], device=device), host([0.5, 2, -3], device=device)
    loss = pred.huber_loss(target)
    assert loss.item() == 1.375  # (0.125 + 1.5 + 2.5) / 3
    assert loss.shape == [1] and loss.device == device
    assert sorvek._huber_loss_fused(pred, target, delta=1.0).item() == 1.375
    one = host([1.0], device=device)
    assert one.huber_loss(host([0.0], device=device), delta=1.0).item() == 0.5  # |d| == delta
    assert host([3.0], device=device).huber_loss(target=host([0.0], device=device),
                                                 delta=2.0).item() == 4.0  # (3 - 1) * 2
    assert math.isnan(host([float("nan")], device=device).huber_loss(host([0.0], device=device)).item())


def test_huber_matches_numpy_on_strided_operands(device):
    rng = np.random.default_rng(8)
    p = rng.normal(size=(50, 40)).astype(np.float32)
    t = rng.normal(size=(40, 50)).astype(np.float32)
    d = np.abs(p - t.T)
    terms = np.where(d <= 1.5, 0.5 * d * d, (d - 0.75) * 1.5)
    out = host(p, device=device).huber_loss(host(t, device=device).T, 1.5)
    assert out.item() == pytest.approx(terms.mean(), rel=1e-6)


@requires_gpu
@pytest.mark.parametrize("n", [1, 512, 513, 262145])
def test_gpu_huber_sum_follows_the_tree_order(n):
    rng = np.random.default_rng(n)
    p = rng.normal(size=n).astype(np.float32)
    t = rng.normal(size=n).astype(np.float32)
    d = np.abs(p - t)
    delta = np.float32(0.75)
    terms = np.where(d <= delta, (d * np.float32(0.5)) * d, (d - delta * np.float32(0.5)) * delta)
    out = host(p, device="cuda").huber_loss(host(t, device="cuda"), float(delta))
    assert out.item() == np.float32(tree_sum(terms.astype(np.float32)) / np.float32(n))


def cross_entropy_reference(logits, onehot):
    shifted = logits - logits.max(axis=1, keepdims=True)
    log_softmax = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
    return -(onehot * log_softmax).sum(axis=1).mean()


def test_cross_entropy_examples(device):
    def loss(logits, onehot):
        return sorvek._cross_entropy_fused(host(logits, device=device), host(onehot, device=device))

    assert loss([[0, 0]], [[1, 0]]).item() == pytest.approx(0.6931472, rel=1e-6)
    assert loss([[1000, 0]], [[1, 0]]).item() == 0.0  # the maximum shift keeps expf finite
    assert loss([[2.5] * 7], [[0, 0, 1, 0, 0, 0, 0]]).item() == pytest.approx(math.log(7), rel=1e-6)
    rng = np.random.default_rng(9)
    logits = rng.normal(size=(6, 5)).astype(np.float32)
    onehot = np.eye(5, dtype=np.float32)[rng.integers(0, 5, size=6)]
    out = sorvek._cross_entropy_fused(logits=host(logits.T, device=device).T,
                                      onehot=host(onehot, device=device))
    assert out.shape == [1] and out.device == device
    assert out.item() == pytest.approx(cross_entropy_reference(logits, onehot), rel=1e-6)


@pytest.mark.parametrize("rows, classes", [(1, 1), (1, 97), (3, 7), (5, 17), (768, 97), (2, 1000)])
@pytest.mark.parametrize("soft", [False, True], ids=["one-hot", "soft targets"])
def test_cross_entropy_and_gradient_match_float64(device, rows, classes, soft):
    """Rows of every length against the lanes and vector widths of the row loops, logits large
    enough that the exponentials span many binades."""
    rng = np.random.default_rng(rows * classes)
    logits = (rng.normal(size=(rows, classes)) * 8).astype(np.float32)
    if soft:
        target = rng.dirichlet(np.ones(classes), size=rows).astype(np.float32)
    else:
        target = np.eye(classes, dtype=np.float32)[rng.integers(0, classes, size=rows)]
    x = sorvek.tensor(logits, device=device, requires_grad=True)
    loss = sorvek._cross_entropy_fused(x, host(target, device=device))
    loss.backward()
    shifted = logits.astype(np.float64) - logits.max(axis=1, keepdims=True)
    softmax = np.exp(shifted) / np.exp(shifted).sum(axis=1, keepdims=True)
    assert loss.item() == pytest.approx(cross_entropy_reference(logits.astype(np.float64), target),
                                        rel=2e-6, abs=1e-6)
    # softmax - target cancels where the softmax is near 1: float rounding of the softmax, absolute
    np.testing.assert_allclose(x.grad.to_numpy(), (softmax - target) / rows, rtol=2e-5,
                               atol=1.5e-7 / rows)


def test_cross_entropy_nan_logits_spoil_only_their_row(device):
    """A NaN logit makes its row's loss and gradient NaN (the row maximum skips it, so the other
    classes are not shifted by NaN first); the other rows keep their values."""
    logits = np.float32([[1.0, np.nan, 2.0] + [0.0] * 6, [0.5] * 8 + [np.nan], [3.0] + [0.0] * 8])
    target = np.eye(9, dtype=np.float32)[[0, 1, 0]]
    x = sorvek.tensor(logits, device=device, requires_grad=True)
    loss = sorvek._cross_entropy_fused(x, host(target, device=device))
    loss.backward()
    assert math.isnan(loss.item())
    grad = x.grad.to_numpy()
    assert np.isnan(grad[:2]).all()
    softmax = np.exp(logits[2] - 3.0) / np.exp(logits[2] - 3.0).sum()
    np.testing.assert_allclose(grad[2], (softmax - target[2]) / 3, rtol=1e-6, atol=1e-8)


@requires_gpu
@pytest.mark.parametrize("rows, classes", [(1, 1), (3, 3), (4, 256), (5, 257), (2, 1000)])
def test_gpu_cross_entropy_agrees_with_the_host(rows, classes):
    """Each row's block strides over its columns; results within a few ulp of the host's."""
    rng = np.random.default_rng(classes)
    logits = (rng.normal(size=(rows, classes)) * 4).astype(np.float32)
    onehot = np.eye(classes, dtype=np.float32)[rng.integers(0, classes, size=rows)]
    on = {d: sorvek._cross_entropy_fused(host(logits, device=d), host(onehot, device=d)).item()
          for d in ("cpu", "cuda")}
    assert on["cuda"] == pytest.approx(on["cpu"], rel=2e-6, abs=1e-7)


@pytest.mark.parametrize("delta", [0.0, -2.5, float("nan")])
def test_huber_delta_must_be_positive(device, delta):
    pred, target = host([3.0, 0.0], device=device), host([0.0, 0.0], device=device)
    message = r"^huber_loss\(\): delta must be positive, got "
    with pytest.raises(ValueError, match=message):
        pred.huber_loss(target, delta)
    with pytest.raises(ValueError, match=message):
        sorvek.nn.HuberLoss(delta)(pred, target)


def test_huber_gradient_propagates_nan(device):
    pred = sorvek.tensor(np.float32([np.nan, 3.0, -3.0, 0.5, 1.0]), device=device,
                         requires_grad=True)
    target = sorvek.tensor(np.zeros(5, np.float32), device=device, requires_grad=True)
    pred.huber_loss(target, 1.0).backward()
    scale = np.float32(1) / np.float32(5)
    expected = np.float32([np.nan, 1.0, -1.0, 0.5, 1.0]) * scale  # |d| == delta stays d
    np.testing.assert_array_equal(pred.grad.to_numpy(), expected)
    np.testing.assert_array_equal(target.grad.to_numpy(), -expected)


def test_cross_entropy_masked_classes_stay_finite(device):
    """A class at -inf whose target is 0 adds nothing, where 0 * -inf would make the row NaN."""
    logits = np.float32([[1.0, -np.inf, 2.0, -np.inf], [0.5, 0.5, -np.inf, 3.0]])
    target = np.float32([[0, 0, 1, 0], [0.25, 0.75, 0, 0]])
    x = sorvek.tensor(logits, device=device, requires_grad=True)
    loss = sorvek._cross_entropy_fused(x, host(target, device=device))
    loss.backward()
    shifted = logits - logits.max(axis=1, keepdims=True)
    softmax = np.exp(shifted) / np.exp(shifted).sum(axis=1, keepdims=True)
    log_softmax = np.where(target == 0, 0, shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True)))
    assert loss.item() == pytest.approx(-(target * log_softmax).sum(axis=1).mean(), rel=1e-6)
    np.testing.assert_allclose(x.grad.to_numpy(), (softmax - target) / 2, rtol=1e-6, atol=1e-7)
    assert x.grad.to_numpy()[0, 1] == 0 and x.grad.to_numpy()[1, 2] == 0
    by_index = sorvek.nn.functional.cross_entropy(host(logits, device=device), [2, 3])
    assert math.isfinite(by_index.item())
    # The target class itself at -inf has no finite loss.
    assert sorvek._cross_entropy_fused(host([[0.0, -np.inf]], device=device),
                                       host([[0.0, 1.0]], device=device)).item() == math.inf


@pytest.mark.parametrize("call, error, message", [
    (lambda d: host([1.0], np.float64, d).huber_loss(host([1.0], device=d)), RuntimeError,
     r"^huber_loss\(\): only float32 is currently supported by the fused kernel.$"),
    (lambda d: sorvek._cross_entropy_fused(host(np.zeros((1, 2, 2)), np.float64, d),
                                           host(np.zeros((1, 2, 2)), device=d)),
     RuntimeError, r"^cross_entropy\(\): only float32 is currently supported by the fused kernel.$"),
    (lambda d: sorvek._cross_entropy_fused(host(np.zeros((1, 2, 2)), device=d),
                                           host(np.zeros((1, 2, 2)), device=d)),
     RuntimeError, r"^cross_entropy\(\): fused kernel currently requires 2D \(batch, classes\) input.$"),
    (lambda d: host(np.zeros((3, 4)), device=d)[3:].huber_loss(host(np.zeros((3, 4)), device=d)[3:]),
     RuntimeError, "^HuberLoss: cannot reduce an empty tensor$"),
    (lambda d: host([1.0, 2.0, 3.0], device=d).huber_loss(host([1.0], device=d)), ValueError,
     r"^huber_loss\(\): operands must have the same shape, got \(3,\) vs \(1,\)$"),
    (lambda d: host([1.0], device=d).huber_loss(host([1.0, 2.0, 3.0], device=d)), ValueError,
     "same shape"),
    (lambda d: sorvek._cross_entropy_fused(host(np.zeros((4, 3)), device=d),
                                           host(np.zeros((2, 3)), device=d)), ValueError,
     r"^cross_entropy\(\): operands must have the same shape, got \(4, 3\) vs \(2, 3\)$"),
    (lambda d: host([1.0], device=d).huber_loss(None), TypeError, None),
])
def test_loss_errors(device, call, error, message):
    with pytest.raises(error, match=message):
        call(device)


@requires_gpu
@pytest.mark.parametrize("first, second, message", [
    ("cuda", "cpu", r"^huber_loss\(\): operand is on device 'cpu' but the operation runs on 'cuda'"),
    ("cpu", "cuda", r"^huber_loss\(\): operand is on device 'cuda' but the operation runs on the host"),
])
def test_loss_operands_on_two_devices_are_refused(first, second, message):
    with pytest.raises(RuntimeError, match=message):
        host([1.0, 2.0], device=first).huber_loss(host([1.0, 2.0], device=second))
    with pytest.raises(RuntimeError, match=message.replace("huber_loss", "cross_entropy")):
        sorvek._cross_entropy_fused(host([[1.0, 2.0]], device=first), host([[1.0, 0.0]], device=second))


# ---- GPU launch shapes and failure paths ------------------------------------------------------

@requires_gpu
@pytest.mark.parametrize("n, grids", [(1, [1]), (512, [1]), (513, [2, 1]), (262145, [513, 2, 1])])
def test_huber_passes(emulator, n, grids):
    """The first pass computes the terms; the later ones are plain block sums; one thread divides
    the sum into the mean on the device."""
    x = host(np.ones(n), device="cuda")
    assert emulator.launches(lambda: x.huber_loss(x)) == [(g, 256, 1024) for g in grids] + [(1, 1, 0)]


@requires_gpu
def test_cross_entropy_runs_one_block_per_row(emulator):
    logits = host(np.zeros((5, 1000)), device="cuda")
    loss = lambda: sorvek._cross_entropy_fused(logits, logits)
    assert emulator.launches(loss) == [(5, 256, 1024), (1, 1, 0)]  # then the mean of the rows


LOSS_FAULT_CASES = [
    ("huber", lambda a, b: a.huber_loss(b), 3),  # the result, the partial sums of its two passes
    ("cross_entropy", lambda a, b: sorvek._cross_entropy_fused(a.reshape([27, 19]), b.reshape([27, 19])),
     2),  # the row losses and the result
]


@requires_gpu
@pytest.mark.parametrize("name, op, allocations", LOSS_FAULT_CASES, ids=[c[0] for c in LOSS_FAULT_CASES])
def test_gpu_loss_faults(emulator, name, op, allocations):
    a, b = (host(np.random.default_rng(seed).normal(size=513), device="cuda") for seed in (12, 13))
    check_faults(emulator, lambda: op(a, b), allocations)
