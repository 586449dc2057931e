"""Gradient clipping: clip_grad_norm_ against NumPy's norm of all gradients as one vector, for
each norm order, on every device; its total stays on the device (read back only by the
non-finite check); clip_grad_value_."""

import numpy as np
import pytest

import sorvek
from helpers import DEVICES, requires_gpu
from sorvek.nn.utils import clip_grad_norm_, clip_grad_value_

SHAPES = [(3, 4), (1000,), (2,)]  # one longer than a GPU block


def params_with_grads(device, scale=1.0, dtype=np.float32, seed=5):
    rng = np.random.default_rng(seed)
    grads = [(scale * rng.standard_normal(s)).astype(dtype) for s in SHAPES]
    params = [sorvek.tensor(np.zeros(s, dtype), device=device, requires_grad=True)
              for s in SHAPES]
    for p, g in zip(params, grads):
        p.grad = sorvek.tensor(g, device=device)
    return params, grads


def numpy_norm(grads, norm_type):
    return np.linalg.norm(np.concatenate([g.ravel() for g in grads]).astype(np.float64),
                          norm_type)


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("norm_type", [2.0, 1.0, float("inf"), 3.0, "inf"])
@pytest.mark.parametrize("max_norm", [0.5, 1e4], ids=["clipped", "unchanged"])
def test_clip_grad_norm_scales_all_gradients_by_one_coefficient(device, norm_type, max_norm):
    params, grads = params_with_grads(device)
    frozen = sorvek.tensor(np.ones(3, np.float32), device=device, requires_grad=True)  # no grad
    total = clip_grad_norm_(params + [frozen], max_norm, norm_type=norm_type)
    expected = numpy_norm(grads, float(norm_type))
    assert total.device == device and total.shape == [1] and total.dtype == "float32"
    np.testing.assert_allclose(total.numpy(), [expected], rtol=1e-5)
    coefficient = min(1.0, max_norm / (expected + 1e-6))
    for p, g in zip(params, grads):
        np.testing.assert_allclose(p.grad.numpy(), g * coefficient, rtol=1e-5, atol=1e-7)
    assert frozen.grad is None
    if max_norm < expected:
        clipped = [p.grad.numpy() for p in params]
        assert numpy_norm(clipped, float(norm_type)) == pytest.approx(max_norm, rel=1e-4)


@pytest.mark.parametrize("device", DEVICES)
def test_clip_grad_norm_of_float64_gradients_and_strided_ones(device):
    params, grads = params_with_grads(device, dtype=np.float64)
    total = clip_grad_norm_(iter(params), 1.0)  # any iterable, here a generator
    assert total.dtype == "float64"
    expected = numpy_norm(grads, 2)
    np.testing.assert_allclose(total.numpy(), [expected], rtol=1e-12)
    for p, g in zip(params, grads):
        np.testing.assert_allclose(p.grad.numpy(), g / (expected + 1e-6), rtol=1e-12)
    w = sorvek.tensor(np.zeros((3, 2), np.float32), device=device, requires_grad=True)
    g = np.arange(6, dtype=np.float32).reshape(2, 3)
    w.grad = sorvek.tensor(g, device=device).T  # a transposed view, scaled where it is
    clip_grad_norm_(w, 1.0)  # a single tensor
    np.testing.assert_allclose(w.grad.numpy(), g.T / np.linalg.norm(g), rtol=1e-5)


def test_nothing_to_clip_gives_a_zero_norm():
    w = sorvek.tensor([1.0], requires_grad=True)
    np.testing.assert_array_equal(clip_grad_norm_([w], 1.0).numpy(), [0.0])
    assert w.grad is None


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("bad", [np.inf, np.nan])
def test_a_non_finite_norm_raises_when_asked_and_changes_nothing(device, bad):
    params, grads = params_with_grads(device)
    spoilt = grads[1].copy()
    spoilt[7] = bad
    params[1].grad = sorvek.tensor(spoilt, device=device)
    with pytest.raises(RuntimeError, match="^The total norm of order 2.0 for gradients from "
                                           "`parameters` is non-finite, so it cannot be clipped"):
        clip_grad_norm_(params, 1.0, error_if_nonfinite=True)
    for p, g in zip(params, [grads[0], spoilt, grads[2]]):
        np.testing.assert_array_equal(p.grad.numpy(), g)
    total = clip_grad_norm_(params, 1.0)  # without the check, scaled by the non-finite norm
    assert not np.isfinite(total.numpy()[0])
    assert np.isnan(params[1].grad.numpy()[7])


def test_a_bad_norm_type_is_refused():
    params, _ = params_with_grads("cpu")
    with pytest.raises(ValueError, match="norm_type must be positive or inf, got 0.0"):
        clip_grad_norm_(params, 1.0, norm_type=0)


@requires_gpu
@pytest.mark.parametrize("check", [False, True])
def test_the_norm_is_read_back_only_by_the_check(monkeypatch, check):
    params, grads = params_with_grads("cuda")
    reads = []
    for name in ("item", "numpy", "to_numpy", "tolist"):
        original = getattr(sorvek.Tensor, name)

        def counted(self, *args, _original=original, _name=name, **kwargs):
            reads.append(_name)
            return _original(self, *args, **kwargs)
        monkeypatch.setattr(sorvek.Tensor, name, counted)
    moved = []
    original_to = sorvek.Tensor.to

    def to(self, *args, **kwargs):
        result = original_to(self, *args, **kwargs)
        moved.append(result.device)
        return result
    monkeypatch.setattr(sorvek.Tensor, "to", to)
    total = clip_grad_norm_(params, 0.5, error_if_nonfinite=check)
    assert reads == (["item"] if check else []) and set(moved) <= {"cuda"}
    monkeypatch.undo()
    np.testing.assert_allclose(total.numpy(), [numpy_norm(grads, 2)], rtol=1e-5)


@pytest.mark.parametrize("device", DEVICES)
def test_clip_grad_value_clamps_every_gradient(device):
    params, grads = params_with_grads(device, scale=3.0)
    frozen = sorvek.tensor(np.ones(3, np.float32), device=device, requires_grad=True)
    assert clip_grad_value_(params + [frozen], 1.5) is None
    for p, g in zip(params, grads):
        np.testing.assert_array_equal(p.grad.numpy(), np.clip(g, -1.5, 1.5))
    assert frozen.grad is None


@requires_gpu
def test_gradients_on_two_devices_share_one_total():
    params, grads = params_with_grads("cuda")
    host_param = sorvek.tensor(np.zeros(3, np.float32), requires_grad=True)
    host_param.grad = sorvek.tensor(np.array([30.0, -40.0, 0.0], np.float32))
    total = clip_grad_norm_(params + [host_param], 1.0)
    expected = numpy_norm(grads + [np.array([30.0, -40.0, 0.0])], 2)
    assert total.device == "cuda"  # the first gradient's device
    np.testing.assert_allclose(total.numpy(), [expected], rtol=1e-5)
    np.testing.assert_allclose(host_param.grad.numpy(), np.array([30.0, -40.0, 0.0]) / expected,
                               rtol=1e-5)
