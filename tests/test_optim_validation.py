"""What optimizers refuse: parameters that cannot be optimized (when the optimizer is made), and
steps that cannot update every parameter (before any is updated, so a retry is one step)."""

import gc

import numpy as np
import pytest

import sorvek
from helpers import requires_gpu
from sorvek import optim

OPTIMIZERS = {
    "sgd": lambda params: optim.SGD(params, lr=0.1),
    "sgd momentum": lambda params: optim.SGD(params, lr=0.1, momentum=0.9),
    "adam": lambda params: optim.Adam(params, lr=0.1),
}


def leaf(values, device="cpu"):
    return sorvek.tensor(np.asarray(values, np.float32), device=device, requires_grad=True)


# ---- made with parameters it cannot optimize ---------------------------------------------------


def test_a_parameter_listed_twice_is_refused():
    w, b = leaf([1.0, 2.0]), leaf([3.0])
    with pytest.raises(ValueError, match="got parameter 2 more than once"):
        optim.SGD([w, b, w], lr=0.1)


def test_a_non_leaf_is_refused_and_its_detached_copy_accepted():
    w = leaf([1.0, 2.0])
    with pytest.raises(ValueError, match="^can't optimize a non-leaf Tensor$"):
        optim.Adam([w * 2.0])
    detached = (w * 2.0).detach()
    detached.requires_grad = True
    optim.Adam([detached])


# ---- steps that cannot update every parameter --------------------------------------------------


def reference_step(make, start, grad):
    p = leaf(start)
    p.grad = leaf(grad)
    make([p]).step()
    return p.numpy()


# A gradient that does not fit its parameter is refused when it is assigned, so no step can
# meet one half-way through its parameters.
BAD_GRADIENTS = [
    pytest.param(lambda: leaf([1.0, 1.0, 1.0]), "different size", id="shape"),
    pytest.param(lambda: sorvek.tensor([1.0, 1.0], dtype="float64"), "different type", id="dtype"),
    pytest.param(lambda: leaf([1.0, 1.0], device="cuda"), "different device", marks=requires_gpu,
                 id="device"),
]


@pytest.mark.parametrize("name, make", OPTIMIZERS.items(), ids=OPTIMIZERS.keys())
@pytest.mark.parametrize("bad_grad, message", BAD_GRADIENTS)
def test_a_bad_gradient_never_reaches_a_step(name, make, bad_grad, message):
    first, second = leaf([1.0, -1.0]), leaf([0.5, 0.25])
    optimizer = make([first, second])
    first.grad = leaf([0.1, 0.2])
    with pytest.raises(RuntimeError, match=message):
        second.grad = bad_grad()
    assert second.grad is None
    second.grad = leaf([0.3, 0.4])
    optimizer.step()  # one step, for both parameters
    np.testing.assert_array_equal(first.numpy(), reference_step(make, [1.0, -1.0], [0.1, 0.2]))
    np.testing.assert_array_equal(second.numpy(), reference_step(make, [0.5, 0.25], [0.3, 0.4]))


@requires_gpu
@pytest.mark.parametrize("name, make", OPTIMIZERS.items(), ids=OPTIMIZERS.keys())
def test_a_failed_allocation_anywhere_in_a_step_changes_no_parameter(emulator, name, make):
    starts = [np.linspace(-1, 1, 300, dtype=np.float32), np.linspace(2, 3, 7, dtype=np.float32)]
    grads = [np.full(300, 0.5, np.float32), np.full(7, -0.25, np.float32)]
    params = [leaf(s, device="cuda") for s in starts]
    optimizer = make(params)
    for p, g in zip(params, grads):
        p.grad = leaf(g, device="cuda")
    failures = 0
    for nth in range(1, 20):
        gc.collect()
        sorvek.empty_cache()  # every allocation of the step reaches the device
        emulator.fail_allocation(nth)
        try:
            optimizer.step()
        except RuntimeError as error:
            assert str(error) == "Sorvek out of memory!"
            failures += 1
            for p, s in zip(params, starts):
                np.testing.assert_array_equal(p.numpy(), s)
        else:
            break
        finally:
            emulator.clear()
    # One allocation per state tensor: a momentum buffer, or Adam's two averages, per parameter.
    assert failures == {"sgd": 0, "sgd momentum": 2, "adam": 4}[name]
    for p, s, g in zip(params, starts, grads):  # the step that ran is the first
        np.testing.assert_array_equal(p.numpy(), reference_step(make, s, g))
