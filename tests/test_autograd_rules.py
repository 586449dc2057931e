"""The autograd rules that guard against silently wrong gradients: which tensors can start a
backward pass or require grad, what a gradient assigned by hand must match, leaf gradients that
are tensors of their own, accumulation from several threads, and in-place writes."""

import threading

import numpy as np
import pytest

import sorvek
from helpers import HAS_GPU, host


def leaf(values, device="cpu"):
    return sorvek.from_numpy(np.asarray(values, np.float32), device, requires_grad=True)


# ---- what can start a pass or require grad ----------------------------------------------------

NO_HISTORY = {
    "a constant": lambda x: sorvek.ones(3).sum(),
    "a loss under no_grad": lambda x: sorvek.no_grad()(lambda: (x * x).sum())(),
    "a detached loss": lambda x: (x * x).sum().detach(),
}


@pytest.mark.parametrize("make", NO_HISTORY.values(), ids=NO_HISTORY.keys())
@pytest.mark.parametrize("with_grad_output", [False, True])
def test_backward_without_history_raises(device, make, with_grad_output):
    x = leaf([1.0, 2.0, 3.0], device)
    loss = make(x)
    args = (sorvek.ones(loss.shape, device=loss.device),) if with_grad_output else ()
    with pytest.raises(RuntimeError, match="^element 0 of tensors does not require grad and "
                                           "does not have a grad_fn$"):
        loss.backward(*args)
    assert x.grad is None


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_integer_tensors_cannot_require_grad(device, dtype):
    t = host([1, 2], dtype, device)
    with pytest.raises(RuntimeError, match="^only Tensors of floating point dtype can require "
                                           "gradients"):
        t.requires_grad = True
    assert not t.requires_grad
    t.requires_grad = False  # switching off is always allowed on a leaf


def test_requires_grad_changes_only_on_leaves():
    x = leaf([1.0, 2.0])
    y = x * 2.0
    for flag in (True, False):
        with pytest.raises(RuntimeError, match="^you can only change requires_grad flags of leaf "
                                               "variables."):
            y.requires_grad = flag
    assert y.requires_grad
    f64 = host([1.0], np.float64)
    f64.requires_grad = True  # a float leaf of any width
    x.requires_grad = False
    assert not (x * 2.0).requires_grad


def wrong_grads(device):
    other_device = "cpu" if device == "cuda" else "cuda"
    cases = {
        "shape": (lambda: sorvek.zeros(4, device=device), "of a different size: grad of shape "
                                                          r"\(4,\) for a tensor of shape \(3,\)"),
        "dtype": (lambda: sorvek.zeros(3, dtype=sorvek.float64, device=device),
                  "of a different type: float64 grad for a float32 tensor"),
    }
    if HAS_GPU:
        cases["device"] = (lambda: sorvek.zeros(3, device=other_device),
                           f"located on a different device: grad on '{other_device}'")
    return cases


@pytest.mark.parametrize("kind", ["shape", "dtype", "device"])
def test_assigned_grad_must_match_the_tensor(device, kind):
    cases = wrong_grads(device)
    if kind not in cases:
        pytest.skip("needs a second device")
    make, message = cases[kind]
    x = leaf([1.0, 2.0, 3.0], device)
    with pytest.raises(RuntimeError, match="^assigned grad has data " + message):
        x.grad = make()
    assert x.grad is None
    x.grad = sorvek.ones(3, device=device)
    x.grad = None


# ---- leaf gradients are tensors of their own --------------------------------------------------

# Graphs that hand one gradient tensor (or views of it) to several leaves.
SHARED_PATHS = {
    "add": lambda a, b: a + b,
    "add through views": lambda a, b: a.view([2, 2]) + b.reshape([2, 2]),
    "sub": lambda a, b: a - b,
}


@pytest.mark.parametrize("graph", SHARED_PATHS.values(), ids=SHARED_PATHS.keys())
def test_leaves_never_share_a_gradient(device, graph):
    a, b = leaf([1.0, 2.0, 3.0, 4.0], device), leaf([5.0, 6.0, 7.0, 8.0], device)
    graph(a, b).sum().backward()
    assert a.grad is not b.grad
    expected_b = b.grad.to_numpy()
    a.grad.copy_(sorvek.full((4,), 100.0, device=device))  # a write into one gradient ...
    np.testing.assert_array_equal(b.grad.to_numpy(), expected_b)  # ... is not seen in another


def test_a_given_grad_output_is_not_stored_as_the_gradient(device):
    x = leaf([1.0, 2.0], device)
    for out in (lambda: x, lambda: x + 1.0, lambda: x.view([2, 1])):
        x.grad = None
        seed = sorvek.ones(out().shape, device=device)
        out().backward(seed)
        assert x.grad is not seed
        seed.copy_(sorvek.zeros(seed.shape, device=device))
        assert x.grad.to_numpy().tolist() == [1.0, 1.0]


# ---- accumulation from several threads --------------------------------------------------------


def test_threads_accumulating_into_one_leaf_lose_no_update():
    # Large enough that each addition gives the interpreter lock up, where updates were lost.
    threads, passes, n = 4, 50, 1 << 18
    x = sorvek.zeros(n, requires_grad=True)
    seed = sorvek.ones(n)
    start = threading.Barrier(threads, timeout=10)
    errors = []

    def work():
        try:
            start.wait()
            for _ in range(passes):
                (x + 0.0).backward(seed)
        except BaseException as error:  # reported below
            errors.append(error)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(60)
        assert not w.is_alive(), "a thread did not finish in time"
    assert not errors
    values = x.grad.to_numpy()
    assert values.min() == values.max() == threads * passes
