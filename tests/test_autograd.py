"""Automatic differentiation: gradients of every differentiable operation against finite
differences of a float64 NumPy reference, on every device; the graph's rules (accumulation,
release, retain_graph, grad mode); the recording views; deep graphs and memory."""

import gc

import numpy as np
import pytest

import sorvek
from helpers import EMULATOR_LIBRARY, SANITIZED, Emulator, host

# ---- gradient checks ---------------------------------------------------------------------------


def softmax_cross_entropy(logits, target):
    shifted = logits - logits.max(axis=1, keepdims=True)
    log_softmax = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
    return -(target * log_softmax).sum(axis=1).mean()


def huber(pred, target, delta):
    d = np.abs(pred - target)
    return np.where(d <= delta, 0.5 * d * d, delta * (d - 0.5 * delta)).mean()


def im2col(x, kernel_size, stride, padding, dilation, out_length):
    batch, channels, length = x.shape
    cols = np.zeros((batch, channels * kernel_size, out_length), x.dtype)
    for k in range(kernel_size):
        for t in range(out_length):
            p = t * stride - padding + k * dilation
            if 0 <= p < length:
                cols[:, k::kernel_size][:, :, t] = x[:, :, p]
    return cols


# (name, input shapes, sorvek function, NumPy function, input domain). Each function maps its
# inputs to one tensor (or array); the check differentiates sum(f(inputs) * weights).
CASES = [
    ("add broadcast", [(2, 3), (3,)], lambda a, b: a + b, np.add, "any"),
    ("sub outer", [(2, 1), (1, 3)], lambda a, b: a - b, np.subtract, "any"),
    ("mul broadcast", [(4, 1, 3), (2, 1)], lambda a, b: a * b, np.multiply, "any"),
    ("div", [(2, 3), (2, 3)], lambda a, b: a / b, np.divide, "positive"),
    ("div broadcast", [(3,), (2, 3)], lambda a, b: a / b, np.divide, "positive"),
    ("matmul", [(3, 4), (4, 2)], lambda a, b: a @ b, np.matmul, "any"),
    ("matmul batched", [(3, 4), (5, 4, 2)], lambda a, b: a @ b, np.matmul, "any"),
    ("matmul batch broadcast", [(2, 1, 3, 4), (3, 4, 2)], lambda a, b: a @ b, np.matmul, "any"),
    ("relu", [(3, 4)], lambda x: x.relu(), lambda x: np.maximum(x, 0), "any"),
    ("leaky_relu", [(3, 4)], lambda x: x.leaky_relu(0.2), lambda x: np.where(x > 0, x, 0.2 * x), "any"),
    ("sigmoid", [(3, 4)], lambda x: x.sigmoid(), lambda x: 1 / (1 + np.exp(-x)), "any"),
    ("tanh", [(3, 4)], lambda x: x.tanh(), np.tanh, "any"),
    ("exp", [(3, 4)], lambda x: x.exp(), np.exp, "any"),
    ("log", [(3, 4)], lambda x: x.log(), np.log, "positive"),
    ("sqrt", [(3, 4)], lambda x: x.sqrt(), np.sqrt, "positive"),
    ("abs", [(3, 4)], lambda x: x.abs(), np.abs, "any"),
    ("sign", [(3, 4)], lambda x: x.sign() * x, lambda x: np.sign(x) * x, "any"),
    ("scalar ops", [(3, 4)], lambda x: ((x * 2.5 - 1.0) / 4.0 + 3.0), lambda x: (x * 2.5 - 1) / 4 + 3, "any"),
    ("reflected ops", [(3, 4)], lambda x: (2.0 - x) + 2.0 / x, lambda x: (2 - x) + 2 / x, "positive"),
    ("neg", [(3, 4)], lambda x: -x, np.negative, "any"),
    ("sum all", [(2, 3, 4)], lambda x: x.sum(), np.sum, "any"),
    ("sum axis", [(2, 3, 4)], lambda x: x.sum(1), lambda x: x.sum(1), "any"),
    ("sum axis keepdim", [(2, 3, 4)], lambda x: x.sum(-1, keepdim=True), lambda x: x.sum(-1, keepdims=True), "any"),
    ("sum rank 1", [(5,)], lambda x: x.sum(0), lambda x: x.sum(0, keepdims=True), "any"),
    ("max axis", [(3, 5)], lambda x: x.max(1), lambda x: x.max(1), "any"),
    ("max axis keepdim", [(3, 5)], lambda x: x.max(0, keepdim=True), lambda x: x.max(0, keepdims=True), "any"),
    ("transpose then op", [(3, 4)], lambda x: x.transpose(0, 1).relu() * 2.0, lambda x: np.maximum(x.T, 0) * 2, "any"),
    ("T into matmul", [(3, 4), (3, 2)], lambda a, b: a.T.contiguous() @ b, lambda a, b: a.T @ b, "any"),
    ("view", [(3, 4)], lambda x: x.view([2, 6]) * x.view([2, 6]), lambda x: (x * x).reshape(2, 6), "any"),
    ("reshape of transposed", [(3, 4)], lambda x: x.T.reshape([12]).exp(), lambda x: np.exp(x.T.reshape(12)), "any"),
    ("getitem", [(4, 5)], lambda x: x[1:4, ::-2].contiguous() * 3.0, lambda x: x[1:4, ::-2] * 3, "any"),
    ("getitem int", [(4, 5)], lambda x: x[2] * x[-1], lambda x: x[2] * x[-1], "any"),
    ("contiguous", [(3, 4)], lambda x: x.T.contiguous().sigmoid(), lambda x: 1 / (1 + np.exp(-x.T)), "any"),
    ("huber", [(6,), (6,)], lambda p, t: p.huber_loss(t, 0.5), lambda p, t: huber(p, t, 0.5), "any"),
    ("cross entropy", [(3, 4), (3, 4)], lambda l, t: sorvek._cross_entropy_fused(l, t),
     softmax_cross_entropy, "probabilities"),
    ("im2col", [(2, 2, 7)], lambda x: sorvek.im2col_1d(x, 3, 2, 1, 2, 3), lambda x: im2col(x, 3, 2, 1, 2, 3), "any"),
]


def make_inputs(shapes, domain, rng):
    arrays = [rng.uniform(-1.0, 1.0, size=shape) for shape in shapes]
    if domain == "positive":
        arrays = [np.abs(a) + 0.5 for a in arrays]
    if domain == "probabilities":  # the second input is a target distribution per row
        arrays[1] = np.abs(arrays[1]) / np.abs(arrays[1]).sum(axis=1, keepdims=True)
    return arrays


def numeric_gradient(fn, arrays, weights, index, eps=1e-6):
    grad = np.zeros_like(arrays[index])
    for j in np.ndindex(grad.shape):
        saved = arrays[index][j]
        arrays[index][j] = saved + eps
        up = np.sum(fn(*arrays) * weights)
        arrays[index][j] = saved - eps
        down = np.sum(fn(*arrays) * weights)
        arrays[index][j] = saved
        grad[j] = (up - down) / (2 * eps)
    return grad


@pytest.mark.parametrize("name, shapes, ours, reference, domain", CASES, ids=[c[0] for c in CASES])
def test_gradients_match_finite_differences(device, name, shapes, ours, reference, domain):
    rng = np.random.default_rng(abs(hash(name)) % 2**32)
    arrays = make_inputs(shapes, domain, rng)
    expected_out = np.asarray(reference(*arrays))
    weights = rng.uniform(0.5, 1.5, size=expected_out.shape)
    inputs = [sorvek.from_numpy(a.astype(np.float32), device, requires_grad=True) for a in arrays]
    out = ours(*inputs)
    assert out.requires_grad and out.device == device
    loss = (out * host(weights, device=device)).sum()
    loss.backward()
    checked = inputs[:1] if name == "cross entropy" else inputs  # targets are constants
    for i, t in enumerate(checked):
        expected = numeric_gradient(reference, [a.copy() for a in arrays], weights, i)
        assert t.grad is not None and t.grad.shape == t.shape and t.grad.device == device
        np.testing.assert_allclose(t.grad.to_numpy(), expected, rtol=2e-3, atol=2e-4, err_msg=name)


def test_cross_entropy_targets_get_zero_gradient(device):
    logits = host(np.zeros((2, 3)), device=device)
    target = host(np.eye(3)[:2], device=device)
    target.requires_grad = True
    sorvek._cross_entropy_fused(logits, target).backward()
    assert np.all(target.grad.to_numpy() == 0)


# ---- the graph's rules -------------------------------------------------------------------------

SPENT = ("Trying to backward through the graph a second time (or a part of it), but the "
         "intermediate results needed have already been freed. Pass retain_graph=True to "
         "backward() the first time if you need to backward through this part of the graph more "
         "than once.")


def leaf(values, device="cpu"):
    return sorvek.from_numpy(np.asarray(values, np.float32), device, requires_grad=True)


def test_second_backward_needs_retain_graph(device):
    x = leaf([2.0], device)
    y = x * 3.0
    y.backward()
    assert x.grad.device == device and x.grad.to_numpy().tolist() == [3.0]
    with pytest.raises(RuntimeError) as err:
        y.backward()
    assert str(err.value) == SPENT
    assert x.grad.to_numpy().tolist() == [3.0]
    (x * 3.0).backward()  # a new evaluation builds a new, usable node
    assert x.grad.to_numpy().tolist() == [6.0]


def test_retain_graph_keeps_nodes_usable():
    x = leaf([2.0])
    y = x * 3.0
    y.backward(retain_graph=True)
    y.backward(retain_graph=True)
    assert x.grad.to_numpy().tolist() == [6.0]
    y.backward()  # the nodes were still usable; this pass spends them
    assert x.grad.to_numpy().tolist() == [9.0]
    with pytest.raises(RuntimeError, match="second time"):
        y.backward()


def test_seed_rules():
    x = leaf([1.5])
    x.backward()
    assert x.grad.to_numpy().tolist() == [1.0]
    g = leaf([4.0])
    z = leaf([1.0])
    z.backward(g)
    assert z.grad is not g and z.grad.to_numpy().tolist() == [4.0]  # a copy, the caller keeps g
    with pytest.raises(RuntimeError, match="^backward\\(\\) requires an explicit gradient for non-scalar tensors$"):
        leaf([1.0, 2.0]).backward()
    with pytest.raises(RuntimeError, match="^element 0 of tensors does not require grad"):
        sorvek.from_numpy(np.ones(3, np.float32)).backward(host(np.ones(3)))  # no graph


@pytest.mark.parametrize("grad_output, message", [
    (lambda: host(np.ones((2, 2))), "grad_output has shape (2, 2) but the tensor has shape (4,)"),
    (lambda: host(np.ones(4), np.float64), "grad_output must be float32, got float64"),
])
def test_grad_output_of_the_wrong_kind_is_rejected(grad_output, message):
    y = leaf([1.0, 2.0, 3.0, 4.0]) * 2.0
    with pytest.raises(ValueError, match=message.replace("(", "\\(").replace(")", "\\)")):
        y.backward(grad_output())


def test_strided_grad_output_is_read_by_value():
    x = leaf(np.arange(6).reshape(2, 3))
    y = x.exp()
    g = host(np.arange(6).reshape(3, 2))
    y.backward(g.T)
    np.testing.assert_allclose(x.grad.to_numpy(), np.exp(np.arange(6).reshape(2, 3)) * np.arange(6).reshape(3, 2).T,
                               rtol=1e-6)


def test_accumulation_through_reuse_diamonds_and_passes():
    x = leaf([1.0, 2.0])
    (x + x).sum().backward()
    assert x.grad.to_numpy().tolist() == [2.0, 2.0]
    x.zero_grad()
    assert x.grad is None
    a, b = x * 2.0, x * 3.0
    (a * b).sum().backward()  # d(6 x^2)/dx = 12 x
    assert x.grad.to_numpy().tolist() == [12.0, 24.0]
    (x * 1.0).sum().backward()
    assert x.grad.to_numpy().tolist() == [13.0, 25.0]


def test_gradients_are_computed_without_recording(device):
    # x.grad of x * x is 2 x, computed from x: recorded, its node would hold x and x its gradient.
    x = sorvek.from_numpy(np.array([1.0, -2.0], np.float32), device, True)
    (x * x).sum().backward()
    assert x.grad.to_numpy().tolist() == [2.0, -4.0]
    assert not x.grad.requires_grad
    assert sorvek._is_grad_enabled()  # and grad mode is as it was
    y = x * 3.0
    assert y.requires_grad  # recording resumes after the pass


# Gradients that would make a tensor own a reference to itself, never to be freed.
CYCLES = {
    "itself": lambda t: t,
    "detached": lambda t: t.detach(),
    "a view": lambda t: t[1:],
    "a reshaped view": lambda t: t.reshape([2, 2]).T,
    "computed from it": lambda t: t * 2.0,
    "a view of what it views": lambda t: t.view([4]),
}


@pytest.mark.parametrize("make", CYCLES.values(), ids=CYCLES.keys())
def test_a_grad_that_closes_a_cycle_is_refused(device, make):
    t = sorvek.from_numpy(np.ones(4, np.float32), device, True)
    with pytest.raises(ValueError, match="^grad: a tensor's gradient cannot be the tensor itself"):
        t.grad = make(t)
    assert t.grad is None
    t.grad = sorvek.from_numpy(t.to_numpy(), device)  # a copy is fine


def test_grad_cycles_through_other_tensors_are_refused():
    a, b, c = (leaf([1.0]) for _ in range(3))
    a.grad = b
    with pytest.raises(ValueError, match="^grad: "):
        b.grad = a  # a -> b -> a
    b.grad = c
    with pytest.raises(ValueError, match="^grad: "):
        c.grad = a  # a -> b -> c -> a
    assert a.grad is b and b.grad is c and c.grad is None
    base = leaf([1.0, 2.0])
    view = base[1:]
    with pytest.raises(ValueError, match="^grad: "):
        view.grad = base  # shares the view's memory


def test_a_grad_output_that_is_the_leaf_is_stored_as_a_copy():
    x = leaf([1.0, 2.0])
    (x * 1.0).backward(x)  # the gradient reaching x is x itself
    assert x.grad is not x and x.grad.to_numpy().tolist() == [1.0, 2.0]


def test_intermediates_never_keep_a_gradient():
    x = leaf([1.0, 2.0])
    h = x * 2.0
    h.sum().backward()
    assert h.requires_grad and h.grad is None and x.grad is not None


def test_grad_mode_off_records_nothing():
    x = leaf([1.0])
    sorvek._set_grad_enabled(False)
    try:
        y = (x * 2.0).exp()
        v = x.view([-1])
    finally:
        sorvek._set_grad_enabled(True)
    assert not y.requires_grad and not v.requires_grad
    with pytest.raises(RuntimeError, match="does not require grad and does not have a grad_fn"):
        y.backward()
    assert x.grad is None


def test_detach_and_transpose2d_do_not_record():
    x = leaf(np.ones((2, 3)))
    assert not x.detach().requires_grad
    assert not x.transpose2d().requires_grad
    assert x.transpose(0, 1).requires_grad


def test_partially_failed_pass_keeps_earlier_contributions():
    x, z = leaf([1.0]), leaf([1.0])
    shared = x * 2.0
    (shared * 3.0).backward()  # spends shared's node
    second = shared + z  # a new node over the spent `shared`; the walk meets z first
    with pytest.raises(RuntimeError, match="second time"):
        second.backward()
    assert z.grad.to_numpy().tolist() == [1.0] and x.grad.to_numpy().tolist() == [6.0]


def test_typed_gradients_are_gated():
    t = host([1, 2], np.float64)  # integer tensors cannot require grad at all
    t.requires_grad = True
    with pytest.raises(RuntimeError, match="Autograd is not yet supported for dtype 'float64'"):
        t.relu()


# ---- the recording views -----------------------------------------------------------------------


def test_view_recording_rules():
    x = leaf(np.arange(12).reshape(3, 4))
    assert x.to("cpu") is x and x.to_device("cpu") is x
    s = x[1:3, 2]
    assert s.shape == [2]
    s.backward(host([5.0, 6.0]))
    expected = np.zeros((3, 4), np.float32)
    expected[1, 2], expected[2, 2] = 5, 6
    np.testing.assert_array_equal(x.grad.to_numpy(), expected)
    x.zero_grad()
    x[::-1].backward(host(np.arange(12).reshape(3, 4)))
    assert x.grad.to_numpy()[2].tolist() == [0, 1, 2, 3]


def test_view_backward_of_a_strided_gradient_is_contiguous():
    x = leaf(np.arange(6))
    v = x.view([2, 3])
    g = host(np.arange(6).reshape(3, 2))
    v.backward(g.T)
    assert x.grad.is_contiguous() and x.grad.to_numpy().tolist() == [0, 2, 4, 1, 3, 5]


def test_device_moves_record(device):
    x = leaf([1.0, 2.0])
    y = x.to(device)
    if device == "cpu":
        assert y is x
        return
    assert y.device == "cuda" and y.requires_grad
    (y * y).sum().backward()
    assert x.grad.device == "cpu" and x.grad.to_numpy().tolist() == [2.0, 4.0]


# ---- deep graphs and memory --------------------------------------------------------------------


def test_deep_chains_run_backward_and_free_without_recursion():
    depth = 100_000
    x = leaf([1.0])
    y = x
    for _ in range(depth):
        y = y + 1.0
    y.backward()
    assert x.grad.to_numpy().tolist() == [1.0]
    del y  # a spent graph freed after backward
    y = x
    for _ in range(depth):
        y = y[0:]  # a chain of views, each holding the previous
    del y
    y = x
    for _ in range(depth):
        y = y * 1.0
    del y  # a graph freed without a backward pass
    gc.collect()


def rss_bytes():
    """Resident memory; constant under the sanitizer build, whose allocator keeps freed memory
    in quarantine (the GPU allocation count still applies there)."""
    if SANITIZED:
        return 0
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_training_steps_keep_memory_flat(device):
    rng = np.random.default_rng(0)
    x = host(rng.normal(size=(32, 8)), device=device)
    target = host(np.eye(4)[rng.integers(0, 4, 32)], device=device)
    w1 = sorvek.from_numpy(rng.normal(size=(8, 16)).astype(np.float32) * 0.3, device, True)
    w2 = sorvek.from_numpy(rng.normal(size=(16, 4)).astype(np.float32) * 0.3, device, True)

    def step():
        loss = sorvek._cross_entropy_fused((x @ w1).tanh() @ w2, target)
        loss.backward()
        sorvek._set_grad_enabled(False)
        for w in (w1, w2):
            w.copy_(w - w.grad * 0.1)
            w.zero_grad()
        sorvek._set_grad_enabled(True)
        return loss.item()

    # The emulated GPU runs every GPU thread on the host: fewer steps there, the same check.
    warm, steps = (100, 1000) if device == "cpu" else (10, 60)
    # Device memory cycles through the block cache: after warm-up no step allocates anew.
    live = Emulator(EMULATOR_LIBRARY).live_allocations if device == "cuda" else lambda: 0
    first = [step() for _ in range(warm)]
    before, live_before = rss_bytes(), live()
    for _ in range(steps):
        last = step()
    assert last < first[0] and live() == live_before
    if not SANITIZED:  # the sanitizer holds freed memory back in quarantine
        assert rss_bytes() - before < 4 << 20


# ---- end to end --------------------------------------------------------------------------------


def train_mlp(steps, device="cpu", seed=7):
    """A 2-16-3 MLP with tanh, trained by full-batch SGD on three Gaussian blobs; the losses."""
    rng = np.random.default_rng(0)
    centres = np.array([[0.0, 2.0], [2.0, -1.0], [-2.0, -1.0]])
    labels = np.repeat(np.arange(3), 40)
    points = centres[labels] + rng.normal(scale=1.2, size=(120, 2))
    x = host(points, device=device)
    target = host(np.eye(3)[labels], device=device)

    def parameter(shape, scale, offset):
        p = sorvek.Tensor(list(shape), "cpu")
        sorvek.fill_cpu_random(p, seed + offset)  # uniform [0, 1), the same on every run
        p = ((p - 0.5) * scale).to(device)
        p.requires_grad = True
        return p

    w1, b1 = parameter((2, 16), 2.0, 0), parameter((16,), 0.2, 1)
    w2, b2 = parameter((16, 3), 1.0, 2), parameter((3,), 0.2, 3)
    losses = []
    for _ in range(steps):
        loss = sorvek._cross_entropy_fused((x @ w1 + b1).tanh() @ w2 + b2, target)
        loss.backward()
        sorvek._set_grad_enabled(False)
        for p in (w1, b1, w2, b2):
            p.copy_(p - p.grad * 0.5)
            p.zero_grad()
        sorvek._set_grad_enabled(True)
        losses.append(loss.item())
    return losses


def test_mlp_trains_and_is_reproducible():
    losses = train_mlp(300)
    assert losses[0] > 0.85 and losses[-1] < 0.24  # 0.884 at the start, 0.233 after 300 steps
    assert train_mlp(300) == losses  # identical step for step
