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


# Gradients of one dtype on one device take the native list path: one pass per gradient for the
# norm (blocks of lanes on the host, per-block partials on the GPU), one for the scale.
MANY_SHAPES = [(0,), (1,), (3, 5), (70_001,), (2, 0, 3), (4, 1, 6)]  # long: many blocks, odd tail
ORDERS = [2.0, 1.0, float("inf"), 3.0, 0.5]


def as_tensor(a, device):
    """a as a tensor; an empty one as an empty slice, as creation refuses zero lengths."""
    if a.size:
        return sorvek.tensor(a, device=device)
    axis = a.shape.index(0)
    padded = np.zeros(a.shape[:axis] + (1,) + a.shape[axis + 1:], a.dtype)
    return sorvek.tensor(padded, device=device)[(slice(None),) * axis + (slice(0, 0),)]


def params_of(grads, device):
    params = []
    for g in grads:
        p = as_tensor(np.zeros(g.shape, g.dtype), device)
        p.requires_grad = True
        p.grad = as_tensor(g, device)
        params.append(p)
    return params


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("norm_type", ORDERS)
def test_the_total_norm_of_many_gradients_is_accumulated_in_double(device, dtype, norm_type):
    rng = np.random.default_rng(11)
    # 70,000 terms of one size: a float32 running sum would be off by 6e-7 to 5e-6, far more than
    # the one rounding of the float32 total.
    grads = [(rng.uniform(1, 2, s) * rng.choice([-1, 1], s)).astype(dtype) for s in MANY_SHAPES]
    params = params_of(grads, device)
    expected = numpy_norm(grads, norm_type)
    total = clip_grad_norm_(params, 1.0, norm_type=norm_type)
    assert total.device == device and total.shape == [1] and total.dtype == np.dtype(dtype).name
    np.testing.assert_allclose(total.numpy(), [expected], rtol=2e-7 if dtype == np.float32
                               else 1e-13)
    coefficient = dtype(1.0) / (dtype(expected) + dtype(1e-6))
    for p, g in zip(params, grads):
        assert p.grad.shape == list(g.shape)
        np.testing.assert_allclose(p.grad.numpy(), g * coefficient,
                                   rtol=1e-6 if dtype == np.float32 else 1e-13)


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_only_empty_gradients_have_a_zero_norm_and_stay_empty(device, dtype):
    params = params_of([np.zeros(0, dtype), np.zeros((3, 0), dtype)], device)
    total = clip_grad_norm_(params, 1.0, norm_type=float("inf"))
    np.testing.assert_array_equal(total.numpy(), [0.0])
    assert [p.grad.shape for p in params] == [[0], [3, 0]]


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("norm_type", ORDERS)
def test_below_max_norm_every_bit_stays(device, dtype, norm_type):
    rng = np.random.default_rng(2)
    grads = [rng.standard_normal(s).astype(dtype) for s in [(5, 7), (40_000,)]]
    grads[0][0, :4] = [-0.0, 1e-40, -1e-310 if dtype == np.float64 else -1e-45, np.pi]
    params = params_of(grads, device)
    total = clip_grad_norm_(params, 1e12, norm_type=norm_type)  # the 0.5-norm is about 1e9
    assert total.numpy()[0] < 1e12
    for p, g in zip(params, grads):
        assert p.grad.numpy().tobytes() == g.tobytes()


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("norm_type", ORDERS)
@pytest.mark.parametrize("bad, where", [(np.nan, (1, 12_345)), (np.nan, (0, 0)),
                                        (np.inf, (1, 40_001)), (-np.inf, (2, 3))])
def test_a_non_finite_element_anywhere_makes_every_norm_non_finite(device, dtype, norm_type, bad,
                                                                   where):
    rng = np.random.default_rng(4)
    grads = [rng.standard_normal(s).astype(dtype) for s in [(1,), (50_000,), (4, 4)]]
    grads[where[0]].reshape(-1)[where[1]] = bad
    params = params_of(grads, device)
    with pytest.raises(RuntimeError, match=f"^The total norm of order {norm_type} for gradients"):
        clip_grad_norm_(params, 1.0, norm_type=norm_type, error_if_nonfinite=True)
    for p, g in zip(params, grads):
        assert p.grad.numpy().tobytes() == g.tobytes()  # nothing scaled
    total = clip_grad_norm_(params, 1.0, norm_type=norm_type)
    # NaN when an element is (a maximum that passed over it would give a finite inf-norm), inf
    # from an infinite element, whose gradients then scale by 0 (inf * 0: NaN).
    if np.isnan(bad):
        assert np.isnan(total.numpy()[0])
        assert all(np.isnan(p.grad.numpy()).all() for p in params)
    else:
        assert total.numpy()[0] == np.inf
        scaled = np.concatenate([p.grad.numpy().ravel() for p in params])
        assert np.isnan(scaled).sum() == 1 and (scaled[~np.isnan(scaled)] == 0).all()


def transposed(a, device):
    return sorvek.tensor(np.ascontiguousarray(a.T), device=device).T


def permuted(a, device):
    return sorvek.tensor(np.ascontiguousarray(a.transpose(2, 0, 1)), device=device).permute(1, 2, 0)


def reversed_rows(a, device):
    return sorvek.tensor(np.ascontiguousarray(a[::-1]), device=device)[::-1]


def every_other_column(a, device):  # not one block of memory: the general path
    return sorvek.tensor(np.repeat(a, 2, axis=-1), device=device)[..., ::2]


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("view", [transposed, permuted, reversed_rows, every_other_column])
@pytest.mark.parametrize("norm_type", [2.0, float("inf")])
def test_gradients_assigned_as_views_are_read_and_scaled_where_they_are(device, view,
                                                                        norm_type):
    rng = np.random.default_rng(8)
    shape = (3, 4, 5) if view is permuted else (30, 7)
    grads = [rng.standard_normal(shape).astype(np.float32),
             rng.standard_normal(6).astype(np.float32)]
    params = params_of(grads, device)
    params[0].grad = view(grads[0], device)
    strides = params[0].grad.strides
    expected = numpy_norm(grads, norm_type)
    total = clip_grad_norm_(params, 0.5, norm_type=norm_type)
    np.testing.assert_allclose(total.numpy(), [expected], rtol=2e-7)
    assert params[0].grad.strides == strides  # scaled in place, not replaced
    for p, g in zip(params, grads):
        np.testing.assert_allclose(p.grad.numpy(), g * np.float32(0.5 / expected), rtol=1e-6)


@pytest.mark.parametrize("device", DEVICES)
def test_float32_and_float64_gradients_together_combine_in_float64(device):
    grads = [np.full(3, 1e-4, np.float32), np.zeros(0), np.array([3.0, 4.0])]
    params = params_of(grads, device)
    total = clip_grad_norm_(params, 1.0)
    assert total.dtype == "float64"
    np.testing.assert_allclose(total.numpy(), [numpy_norm(grads, 2)], rtol=1e-7)
    np.testing.assert_allclose(params[2].grad.numpy(), [0.6, 0.8], rtol=1e-6)
    empty = params_of([np.zeros((2, 0), np.float32), np.zeros(0)], device)
    np.testing.assert_array_equal(clip_grad_norm_(empty, 1.0).numpy(), [0.0])


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("total", [np.zeros(1, np.float64), np.zeros(2, np.float32)],
                         ids=["dtype", "size"])
def test_the_native_scale_refuses_a_total_it_would_misread(device, total):
    grads = [sorvek.tensor(np.ones(3, np.float32), device=device)]
    with pytest.raises(ValueError, match="the total must be one element of dtype 'float32'"):
        sorvek._C._foreach_clip_by_norm_(grads, sorvek.tensor(total, device=device), 1.0)
    np.testing.assert_array_equal(grads[0].numpy(), np.ones(3))


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("dtype, view", [(np.float32, None), (np.float64, None),
                                         (np.float32, transposed), (np.float64, transposed),
                                         (np.float32, every_other_column)])  # no float64 clamp_
def test_clip_grad_value_clamps_long_empty_viewed_and_nan_gradients(device, dtype, view):
    rng = np.random.default_rng(6)
    grads = [rng.standard_normal(s).astype(dtype) for s in [(30, 7), (0,), (40_000,)]]
    grads[2][[5, 39_999]] = [np.nan, -np.inf]
    params = params_of(grads, device)
    if view is not None:
        params[0].grad = view(grads[0], device)
    clip_grad_value_(params, 0.1)  # rounded to float32 for float32 gradients
    bound = dtype(0.1)
    for p, g in zip(params, grads):
        assert p.grad.numpy().tobytes() == np.clip(g, -bound, bound).tobytes()


@pytest.mark.parametrize("device", DEVICES)
def test_clip_grad_value_of_float32_and_float64_gradients_together(device):
    grads = [np.array([-3.0, 0.5, 2.0], np.float32), np.zeros(0), np.array([7.0, -0.25])]
    params = params_of(grads, device)
    clip_grad_value_(params, 1)
    for p, g in zip(params, grads):
        assert p.grad.numpy().tobytes() == np.clip(g, -1, 1).tobytes()


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("clip_value", [np.nan, np.inf])
def test_clip_grad_value_by_a_nan_or_infinite_value(device, clip_value):
    grads = [np.array([-np.inf, -2.0, 0.0, 3.0, np.nan], np.float32), np.arange(40_000.0)]
    params = params_of(grads, device)
    clip_grad_value_(params, clip_value)  # NaN bounds give NaN, as clamp's do
    for p, g in zip(params, grads):
        np.testing.assert_array_equal(p.grad.numpy(), np.clip(g, -clip_value, clip_value))
