"""Optimizers: a few steps of each rule against the rule written in NumPy (float64), on every
device; the fused native update's operand checks; its launch on the GPU and its failure."""

import gc
import re

import numpy as np
import pytest

import sorvek
from helpers import DEVICES, GUARD, host
from sorvek import optim

# ---- the update rules in NumPy -----------------------------------------------------------------


def sgd_reference(p, grads, lr, momentum=0.0, dampening=0.0, weight_decay=0.0, nesterov=False):
    buffer = None
    for g in grads:
        d = g + weight_decay * p
        if momentum:
            buffer = d.copy() if buffer is None else momentum * buffer + (1 - dampening) * d
            d = d + momentum * buffer if nesterov else buffer
        p = p - lr * d
    return p


def adam_reference(p, grads, lr=1e-3, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.0,
                   decoupled=False):
    b1, b2 = betas
    m = v = np.zeros_like(p)
    for t, g in enumerate(grads, 1):
        if decoupled:
            p = p * (1 - lr * weight_decay)
        else:
            g = g + weight_decay * p
        m = b1 * m + (1 - b1) * g
        v = b2 * v + (1 - b2) * g * g
        p = p - lr / (1 - b1 ** t) * m / (np.sqrt(v) / np.sqrt(1 - b2 ** t) + eps)
    return p


# (name, optimizer class, keyword arguments, reference)
RULES = [
    ("sgd", optim.SGD, dict(lr=0.1), sgd_reference),
    ("sgd weight decay", optim.SGD, dict(lr=0.05, weight_decay=0.1), sgd_reference),
    ("sgd momentum", optim.SGD, dict(lr=0.1, momentum=0.9), sgd_reference),
    ("sgd dampened momentum + decay", optim.SGD,
     dict(lr=0.1, momentum=0.8, dampening=0.3, weight_decay=0.01), sgd_reference),
    ("sgd nesterov", optim.SGD, dict(lr=0.1, momentum=0.9, nesterov=True), sgd_reference),
    ("adam", optim.Adam, dict(lr=0.01), adam_reference),
    ("adam betas eps decay", optim.Adam,
     dict(lr=0.02, betas=(0.5, 0.9), eps=1e-3, weight_decay=0.1), adam_reference),
    ("adamw", optim.AdamW, dict(lr=0.01, weight_decay=0.1),
     lambda p, g, **kw: adam_reference(p, g, decoupled=True, **kw)),
]


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("name, cls, kwargs, reference", RULES, ids=[r[0] for r in RULES])
def test_steps_follow_the_update_rule(device, name, cls, kwargs, reference):
    rng = np.random.default_rng(7)
    starts = [rng.standard_normal((3, 4)).astype(np.float32),
              rng.standard_normal(1000).astype(np.float32)]  # more than one GPU block
    params = [host(p, device=device) for p in starts]
    frozen = host(starts[0], device=device)  # a parameter without a gradient stays as it is
    for p in params + [frozen]:
        p.requires_grad = True
    optimizer = cls(params + [frozen], **kwargs)
    grads = [[rng.standard_normal(p.shape).astype(np.float32) for p in starts] for _ in range(4)]
    for step in grads:
        for p, g in zip(params, step):
            p.grad = host(g, device=device)
        optimizer.step()
    for i, (p, start) in enumerate(zip(params, starts)):
        expected = reference(start.astype(np.float64), [step[i] for step in grads], **kwargs)
        np.testing.assert_allclose(p.to_numpy(), expected, rtol=2e-5, atol=2e-6)
        assert p.requires_grad and p.device == device
    np.testing.assert_array_equal(frozen.to_numpy(), starts[0])


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("size", [1, 7, 37, 1003])  # vector bodies with every kind of tail
@pytest.mark.parametrize("kwargs", [dict(lr=0.1, momentum=0.9, weight_decay=0.05),
                                    dict(lr=0.1, momentum=0.8, dampening=0.3, weight_decay=0.01),
                                    dict(lr=0.1, momentum=0.9, nesterov=True, weight_decay=0.02)],
                         ids=["momentum", "dampening", "nesterov"])
def test_momentum_steps_of_odd_sizes_follow_the_rule(device, size, kwargs):
    rng = np.random.default_rng(size)
    start = rng.standard_normal(size).astype(np.float32)
    grads = [rng.standard_normal(size).astype(np.float32) for _ in range(3)]
    p = host(start, device=device)
    p.requires_grad = True
    optimizer = optim.SGD([p], **kwargs)
    p64, buffer = start.astype(np.float64), None
    for g in grads:
        p.grad = host(g, device=device)
        optimizer.step()
        d = g + kwargs["weight_decay"] * p64
        buffer = d if buffer is None else (kwargs["momentum"] * buffer
                                           + (1 - kwargs.get("dampening", 0.0)) * d)
        p64 = p64 - kwargs["lr"] * (d + kwargs["momentum"] * buffer if kwargs.get("nesterov")
                                    else buffer)
    np.testing.assert_allclose(p.to_numpy(), p64, rtol=2e-5, atol=2e-6)
    np.testing.assert_allclose(optimizer.state[p]["momentum_buffer"].to_numpy(), buffer,
                               rtol=2e-5, atol=2e-6)


def test_step_updates_in_place_and_trains():
    w = sorvek.tensor(np.zeros((2, 1), np.float32), requires_grad=True)
    x = sorvek.tensor([[1.0, 2.0], [3.0, 4.0]], dtype="float32")
    y = sorvek.tensor([[5.0], [11.0]], dtype="float32")
    optimizer = optim.Adam([w], lr=0.05)
    same, losses = w, []
    for _ in range(200):
        loss = sorvek.nn.functional.mse_loss(x @ w, y)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    assert w is same and w.grad is not None
    assert losses[-1] < 1e-3 * losses[0]
    optimizer.zero_grad()
    assert w.grad is None


def test_a_strided_gradient_is_made_dense():
    p = host(np.zeros((2, 3)))
    p.requires_grad = True
    g = np.arange(6, dtype=np.float32).reshape(3, 2)
    p.grad = host(g).T  # a transposed view
    optim.SGD([p], lr=1.0).step()
    np.testing.assert_array_equal(p.to_numpy(), -g.T)


@pytest.mark.parametrize("make, message", [
    (lambda p: optim.SGD([p], lr=-0.1), "invalid learning rate: -0.1"),
    (lambda p: optim.SGD([p], lr=0.1, momentum=-1.0), "invalid momentum: -1.0"),
    (lambda p: optim.SGD([p], lr=0.1, nesterov=True), "nesterov momentum needs momentum > 0"),
    (lambda p: optim.Adam([p], betas=(0.9, 1.0)), r"invalid betas: \(0.9, 1.0\)"),
    (lambda p: optim.AdamW([p], weight_decay=-1.0), "invalid weight_decay: -1.0"),
    (lambda p: optim.Adam([]), "empty parameter list"),
])
def test_bad_hyperparameters_are_rejected(make, message):
    with pytest.raises(ValueError, match=message):
        make(host([1.0]))


# ---- the fused native update -------------------------------------------------------------------


def sgd_call(param, grad, buffer=None, momentum=0.0):
    sorvek._C._sgd_step(param=param, grad=grad, momentum_buffer=buffer, lr=0.1,
                        momentum=momentum, dampening=0.0, weight_decay=0.0, nesterov=False,
                        first_step=True)


def adam_call(param, grad, exp_avg, exp_avg_sq, step=1):
    sorvek._C._adam_step(param=param, grad=grad, exp_avg=exp_avg, exp_avg_sq=exp_avg_sq,
                         step=step, lr=0.1, beta1=0.9, beta2=0.999, eps=1e-8, weight_decay=0.0,
                         decoupled=False)


def ones(shape=(2, 3), dtype=np.float32, device="cpu"):
    return host(np.ones(shape, dtype), dtype, device)


BAD_OPERANDS = [
    ("float64 parameter", lambda: sgd_call(ones(dtype=np.float64), ones(dtype=np.float64)),
     RuntimeError, re.escape("_sgd_step" + GUARD.format("float64"))),
    ("grad of another dtype", lambda: sgd_call(ones(), ones(dtype=np.float64)),
     RuntimeError, r"_sgd_step\(\): operands have different dtypes \('float32' and 'float64'\)"),
    ("grad of another shape", lambda: sgd_call(ones(), ones((3, 2))),
     ValueError, r"_sgd_step\(\): grad has shape \(3, 2\) but the parameter has shape \(2, 3\)"),
    ("strided parameter", lambda: sgd_call(ones((3, 2)).T, ones()),
     ValueError, r"the parameter requires a contiguous tensor. Call .contiguous\(\) first.$"),
    ("strided grad", lambda: sgd_call(ones(), ones((3, 2)).T),
     ValueError, r"grad requires a contiguous tensor. Call .contiguous\(\) first.$"),
    ("momentum without a buffer", lambda: sgd_call(ones(), ones(), None, momentum=0.9),
     ValueError, r"_sgd_step\(\): momentum needs a momentum_buffer"),
    ("buffer of another shape", lambda: sgd_call(ones(), ones(), ones((6,)), momentum=0.9),
     ValueError, r"momentum_buffer has shape \(6,\) but the parameter has shape \(2, 3\)"),
    ("exp_avg_sq of another shape", lambda: adam_call(ones(), ones(), ones(), ones((1,))),
     ValueError, r"_adam_step\(\): exp_avg_sq has shape \(1,\)"),
    ("step 0", lambda: adam_call(ones(), ones(), ones(), ones(), step=0),
     ValueError, r"_adam_step\(\): step must be 1 or more, got 0"),
    ("None grad", lambda: sgd_call(ones(), None), TypeError, "incompatible function arguments"),
]


@pytest.mark.parametrize("call, error, message", [c[1:] for c in BAD_OPERANDS],
                         ids=[c[0] for c in BAD_OPERANDS])
def test_bad_operands_are_rejected_before_any_write(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.skipif("cuda" not in DEVICES, reason="needs a GPU build")
def test_operands_on_two_devices_are_rejected():
    param, grad = ones(), ones(device="cuda")
    with pytest.raises(RuntimeError, match=r"_sgd_step\(\): grad is on device 'cuda' but the "
                                           r"parameter is on device 'cpu'"):
        sgd_call(param, grad)
    np.testing.assert_array_equal(param.to_numpy(), np.ones((2, 3)))
    with pytest.raises(RuntimeError, match="exp_avg is on device 'cpu'"):
        adam_call(ones(device="cuda"), grad, ones(), ones(device="cuda"))


def test_one_launch_per_parameter_and_step(emulator):
    params = [ones((1000,), device="cuda"), ones((3,), device="cuda")]
    for p in params:
        p.requires_grad = True
        p.grad = ones(p.shape, device="cuda")
    for optimizer in (optim.SGD(params, lr=0.1, momentum=0.9), optim.Adam(params)):
        # Grid-stride kernels of 256 threads, ceil(n / 256) blocks, no shared memory.
        assert emulator.launches(optimizer.step) == [(4, 256, 0), (1, 256, 0)]


@pytest.mark.parametrize("name, cls, kwargs, reference", [RULES[2], RULES[5]],
                         ids=["sgd momentum", "adam"])
def test_a_failed_launch_is_reported_and_the_step_can_be_retried(emulator, name, cls, kwargs,
                                                                 reference):
    start = np.linspace(-1, 1, 10, dtype=np.float32)
    grad = np.linspace(2, 0, 10, dtype=np.float32)
    p = host(start, device="cuda")
    p.requires_grad = True
    p.grad = host(grad, device="cuda")
    optimizer = cls([p], **kwargs)
    emulator.fail_next_launch(719)
    with pytest.raises(RuntimeError, match="^CUDA kernel launch failed: unspecified launch failure$"):
        optimizer.step()
    live = emulator.live_allocations()
    optimizer.step()  # the same first step again: the momentum buffer starts as the gradient
    assert emulator.live_allocations() == live
    np.testing.assert_allclose(p.to_numpy(), reference(start.astype(np.float64), [grad], **kwargs),
                               rtol=2e-5, atol=2e-6)


def failed_first_adam_step(emulator):
    """An Adam optimizer whose first step failed to allocate its second moving average."""
    gc.collect()  # tensors of earlier tests would refill the block cache
    sorvek.empty_cache()
    p = ones((1000,), device="cuda")
    p.requires_grad = True
    p.grad = ones((1000,), device="cuda")
    optimizer = optim.Adam([p], lr=0.1)
    emulator.fail_allocation(2)
    with pytest.raises(RuntimeError, match="^Sorvek out of memory!$"):
        optimizer.step()
    return optimizer, p


def test_a_failed_allocation_of_the_state_leaves_none_behind(emulator):
    optimizer, p = failed_first_adam_step(emulator)
    assert optimizer.state == {}  # keyed by parameter: no entry at all
    np.testing.assert_array_equal(p.to_numpy(), np.ones(1000))


def test_the_step_after_a_failed_allocation_runs(emulator):
    optimizer, p = failed_first_adam_step(emulator)
    optimizer.step()
    np.testing.assert_allclose(p.to_numpy(), np.full(1000, 0.9), rtol=1e-6)
