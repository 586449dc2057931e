"""The autograd rules that guard against silently wrong gradients: which tensors can start a
backward pass or require grad, what a gradient assigned by hand must match, leaf gradients that
are tensors of their own, accumulation from several threads, and in-place writes."""

import threading

import numpy as np
import pytest

import sorvek
from helpers import HAS_GPU, SANITIZED, host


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


# ---- in-place writes and version counters -----------------------------------------------------

MODIFIED = "^one of the variables needed for gradient computation has been modified by an inplace operation: "


def hundreds(device, n=3):
    return sorvek.full((n,), 100.0, device=device)


# Writes between the forward and the backward pass into a value the backward function reads:
# (forward -> loss and the tensors, write, the message's description of the changed value).
WRITES_TO_SAVED_VALUES = {
    "a detached operand": (
        lambda a, b: (a * b).sum(), lambda a, b: b.detach().copy_(hundreds(b.device)),
        r"\[float32 tensor of shape \(3,\)\], which is input 1 of mul, is at version 1; "
        r"expected version 0 instead\.$"),
    "part of an operand through a view": (
        lambda a, b: (a * b).sum(), lambda a, b: b.detach()[1:].copy_(hundreds(b.device, 2)),
        "which is input 1 of mul, is at version 1"),
    "a saved result": (
        lambda a, b: a.exp().sum(), None, "which is output 0 of exp, is at version 1"),
    "a leaf under no_grad": (
        lambda a, b: (a * b).sum(),
        lambda a, b: sorvek.no_grad()(lambda: a.copy_(hundreds(a.device)))(),
        "which is input 0 of mul, is at version 1"),
}


@pytest.mark.parametrize("case", WRITES_TO_SAVED_VALUES.values(), ids=WRITES_TO_SAVED_VALUES.keys())
def test_backward_refuses_values_changed_in_place(device, case):
    forward, write, message = case
    a, b = leaf([1.0, 2.0, 3.0], device), leaf([4.0, 5.0, 6.0], device)
    if write is None:  # the result of exp, written through a detached alias
        y = a.exp()
        loss = y.sum()
        y.detach().copy_(hundreds(device))
    else:
        loss = forward(a, b)
        write(a, b)
    with pytest.raises(RuntimeError, match=MODIFIED + ".*" + message):
        loss.backward()
    assert a.grad is None and b.grad is None


def test_optimizer_steps_and_state_loads_between_passes_are_caught(device):
    model = sorvek.nn.Linear(3, 2, device=device)
    x = sorvek.ones(4, 3, device=device)
    loss = model(x).sum()
    loss.backward(retain_graph=True)
    sorvek.optim.SGD(model.parameters(), lr=0.1).step()  # under grad mode, as a training loop does
    with pytest.raises(RuntimeError, match=MODIFIED + ".*input 1 of linear"):
        loss.backward()
    loss = model(x).sum()
    model.load_state_dict(sorvek.nn.Linear(3, 2, device=device).state_dict())
    with pytest.raises(RuntimeError, match=MODIFIED + ".*input 1 of linear"):
        loss.backward()


def test_values_no_backward_function_reads_may_change():
    a, b = leaf([1.0, 2.0, 3.0]), leaf([4.0, 5.0, 6.0])
    loss = (a + b - b[0:3]).sum() + a.view([3, 1]).sum()
    b.detach().copy_(hundreds("cpu"))
    a.detach().copy_(hundreds("cpu"))
    loss.backward()
    assert a.grad.to_numpy().tolist() == [2.0] * 3 and b.grad.to_numpy().tolist() == [0.0] * 3


def test_version_counts_writes_to_the_memory():
    x = sorvek.zeros(4)
    view, alias = x[1:3], x.detach()
    assert x._version == view._version == alias._version == 0
    view.copy_(sorvek.ones(2))
    alias.copy_(sorvek.ones(4))
    sorvek.fill_cpu_random(x, 1)
    assert x._version == view._version == alias._version == 3
    (x * 2.0).exp()  # reading writes nothing
    assert x._version == 3 and sorvek.zeros(4)._version == 0
    with pytest.raises(ValueError):
        x.copy_(sorvek.ones(5))  # a failed write changes nothing
    assert x._version == 3


def test_writes_into_leaves_that_require_grad(device):
    x = leaf([1.0, 2.0, 3.0], device)
    writes = {
        "a leaf Variable that requires grad": lambda: x.copy_(hundreds(device)),
        "a view of a leaf Variable that requires grad": lambda: x[0:2].copy_(hundreds(device, 2)),
    }
    for message, write in writes.items():
        with pytest.raises(RuntimeError, match=f"^{message} is being used in an in-place operation"):
            write()
    assert x.to_numpy().tolist() == [1.0, 2.0, 3.0] and x._version == 0
    with sorvek.no_grad():  # as an optimizer or a checkpoint load writes
        x.copy_(hundreds(device))
        x[0:2].copy_(hundreds(device, 2) * 2.0)
    x.detach().copy_(hundreds(device))  # a detached alias is a leaf of its own
    assert x.to_numpy().tolist() == [100.0] * 3 and x._version == 3


# ---- copy_ records its history ----------------------------------------------------------------

WEIGHTS = [1.0, 2.0, 3.0, 4.0]


def test_copy_into_a_tensor_gives_it_the_source_history(device):
    w = leaf([1.0, 2.0, 3.0], device)
    d = sorvek.zeros(3, device=device)
    d.copy_(w * 2.0)
    assert d.requires_grad
    d.sum().backward()
    assert w.grad.to_numpy().tolist() == [2.0] * 3


def test_earlier_uses_keep_the_history_they_saw(device):
    a, w = leaf([1.0, 2.0, 3.0], device), leaf([4.0, 5.0, 6.0], device)
    d = a * 1.0
    y = d + 1.0  # sees d as a * 1
    d.copy_(w * 2.0)
    (y.sum() + (d * 3.0).sum()).backward()
    assert a.grad.to_numpy().tolist() == [1.0] * 3
    assert w.grad.to_numpy().tolist() == [6.0] * 3


@pytest.mark.skipif(not HAS_GPU, reason="needs a second device")
def test_copy_across_devices_sends_the_gradient_back():
    w = leaf([1.0, 2.0], "cpu")
    d = sorvek.zeros(2, device="cuda")
    d.copy_(w)
    (d * d).sum().backward()
    assert w.grad.device == "cpu" and w.grad.to_numpy().tolist() == [2.0, 4.0]


# Writes of w (shape (2,)) into a region of x (4 elements, from `a * 1` or a constant), then
# loss = sum(x * WEIGHTS): (write, a's gradient, w's gradient).
REGION_WRITES = {
    "a slice": (lambda x, w: x[1:3].copy_(w), [1.0, 0.0, 0.0, 4.0], [2.0, 3.0]),
    "a strided column": (lambda x, w: x.view([2, 2]).T[0].copy_(w), [0.0, 2.0, 0.0, 4.0],
                         [1.0, 3.0]),
    "a reversed slice": (lambda x, w: x[2::-2].copy_(w), [0.0, 2.0, 0.0, 4.0], [3.0, 1.0]),
    "a view of a view": (lambda x, w: x[1:][:2].copy_(w), [1.0, 0.0, 0.0, 4.0], [2.0, 3.0]),
}


@pytest.mark.parametrize("constant_base", [False, True], ids=["computed base", "constant base"])
@pytest.mark.parametrize("case", REGION_WRITES.values(), ids=REGION_WRITES.keys())
def test_copy_into_a_view_rebases_its_owner(device, case, constant_base):
    write, a_grad, w_grad = case
    a, w = leaf([1.0, 2.0, 3.0, 4.0], device), leaf([10.0, 20.0], device)
    x = sorvek.zeros(4, device=device) if constant_base else a * 1.0
    write(x, w * 1.0)
    assert x.requires_grad
    (x * host(WEIGHTS, device=device)).sum().backward()
    assert w.grad.to_numpy().tolist() == w_grad
    assert a.grad is None if constant_base else a.grad.to_numpy().tolist() == a_grad


def test_the_written_view_and_views_made_before_the_write(device):
    a, w = leaf([1.0, 2.0, 3.0, 4.0], device), leaf([10.0, 20.0], device)
    x = a * 1.0
    early = x[0:2]
    before = (early * 2.0).sum()  # recorded before the write: early held a's values then
    written = x[1:3]
    written.copy_(w)
    after = (early * 3.0).sum()  # early[1] is w[0] now
    (before + after + (written * 5.0).sum()).backward()
    assert a.grad.to_numpy().tolist() == [5.0, 2.0, 0.0, 0.0]
    assert w.grad.to_numpy().tolist() == [8.0, 5.0]


def test_views_of_a_constant_take_part_once_it_is_written(device):
    w = leaf([10.0, 20.0], device)
    x = sorvek.zeros(4, device=device)
    early = x[0:2]  # no history when made
    x[1:3].copy_(w)
    (early * 3.0).sum().backward(retain_graph=True)
    assert w.grad.to_numpy().tolist() == [3.0, 0.0]
    w.grad = None
    early.backward(sorvek.ones(2, device=device))  # also as the start of a pass
    assert w.grad.to_numpy().tolist() == [1.0, 0.0]


def test_a_detached_alias_of_a_leaf_records_alone(device):
    b, w = leaf([1.0, 2.0], device), leaf([3.0, 4.0], device)
    alias = b.detach()
    alias.copy_(w * 2.0)
    alias.sum().backward()
    assert w.grad.to_numpy().tolist() == [2.0, 2.0] and b.grad is None
    (b * 1.0).sum().backward()  # b is still a leaf, now holding w * 2
    assert b.grad.to_numpy().tolist() == [1.0, 1.0] and b.to_numpy().tolist() == [6.0, 8.0]


def test_recorded_copies_need_float32():
    w = host([1.0, 2.0], np.float64)
    w.requires_grad = True
    x = sorvek.zeros(4, dtype=sorvek.float64)
    with pytest.raises(RuntimeError, match="Autograd is not yet supported for dtype 'float64'"):
        x[0:2].copy_(w)
    assert x._version == 0 and not x.requires_grad


@pytest.mark.skipif(SANITIZED, reason="the sanitizer holds freed memory back in quarantine")
@pytest.mark.parametrize("write", [
    lambda acc, w: acc.copy_(acc + w),
    lambda acc, w: acc[1:].copy_(acc[:-1] + w[1:]),
], ids=["whole", "shifted region"])
def test_a_copy_computed_from_its_destination_is_freed_after_backward(device, write):
    # The destination's new history holds the destination: a cycle until the pass spends it.
    n = 1 << 16  # 256 KiB per tensor
    w = sorvek.zeros(n, device=device, requires_grad=True)

    def step():
        acc = sorvek.zeros(n, device=device) + w
        write(acc, w)
        acc.sum().backward()

    for _ in range(3):
        step()
    with open("/proc/self/statm") as f:
        before = int(f.read().split()[1]) * 4096
    for _ in range(30):
        step()
    with open("/proc/self/statm") as f:
        grown = int(f.read().split()[1]) * 4096 - before
    assert grown < 8 << 20


@pytest.mark.parametrize("dtype", ["int32", "int64", "bool"])
def test_only_float_tensors_can_require_grad_from_any_entry(dtype):
    message = "only Tensors of floating point dtype can require gradients"
    with pytest.raises(RuntimeError, match=message):
        sorvek.from_numpy(np.zeros(2, dtype=dtype), "cpu", True)
    t = sorvek.zeros(2, dtype=dtype)
    with pytest.raises(RuntimeError, match=message):
        t.requires_grad = True
    with pytest.raises(RuntimeError, match=message):
        t.requires_grad_()
