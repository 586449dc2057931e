"""A GPU training step after warm-up neither allocates, frees, reads back nor waits for the device,
counted by the emulated build's runtime; and the losses keep their values and gradients while
their reductions stay on the device."""

import ctypes

import numpy as np
import pytest

import sorvek
from helpers import EMULATOR_LIBRARY, host, load_example
from sorvek import nn, optim
from sorvek.nn import functional as F

FIELDS = ("mallocs", "frees", "h2d", "d2h", "d2d", "memsets", "syncs", "launches",
          "library_calls")


class Counts(ctypes.Structure):
    _fields_ = [(name, ctypes.c_long) for name in FIELDS]


@pytest.fixture
def counted():
    """counted(action) -> the emulator's runtime call counts of action(), as a dict."""
    if not EMULATOR_LIBRARY.exists():
        pytest.skip("needs the emulated GPU build")
    lib = ctypes.CDLL(str(EMULATOR_LIBRARY))
    if not hasattr(lib, "gpuemu_counts_read"):
        pytest.skip("this emulator counts no runtime calls")

    def read():
        counts = Counts()
        lib.gpuemu_counts_read(ctypes.byref(counts))
        return {name: getattr(counts, name) for name in FIELDS}

    def measure(action):
        before = read()
        action()
        after = read()
        return {name: after[name] - before[name] for name in FIELDS}

    return measure


STALLS = dict(mallocs=0, frees=0, d2h=0, syncs=0)


def stalls(counts):
    return {name: counts[name] for name in STALLS}


# The digits example's own two models.
digits = load_example("digits")
mlp, conv_net = digits.mlp, digits.conv_net


@pytest.mark.parametrize("make, shape", [(mlp, (64,)), (conv_net, (8, 8))], ids=["mlp", "conv1d"])
@pytest.mark.parametrize("optimizer", [lambda p: optim.Adam(p, lr=1e-3),
                                       lambda p: optim.SGD(p, lr=0.1, momentum=0.9)],
                         ids=["adam", "sgd"])
def test_training_step_after_warm_up_does_not_stall(counted, make, shape, optimizer):
    sorvek.manual_seed(0)
    model = make().to("cuda")
    opt = optimizer(model.parameters())
    loss_fn = nn.CrossEntropyLoss()
    rng = np.random.default_rng(0)
    images = rng.normal(size=(48,) + shape).astype(np.float32)
    labels = rng.integers(0, 10, size=48)
    last = {}

    def step():
        logits = model(sorvek.tensor(images, device="cuda"))
        loss = loss_fn(logits, labels)
        opt.zero_grad()
        loss.backward()
        opt.step()
        last["loss"] = loss

    step()
    first = last["loss"].item()  # reading the loss is the caller's choice, outside the step
    for _ in range(2):
        step()
    counts = counted(step)
    assert stalls(counts) == STALLS, counts
    assert counts["h2d"] == 2, counts  # the batch and the labels' one-hot rows, nothing else
    assert counts["launches"] > 0
    assert last["loss"].item() < first  # the steps learn


def huber(p, t):
    return p.huber_loss(t, 0.75)


def cross_entropy(p, t):
    return sorvek._cross_entropy_fused(p, t)


@pytest.mark.parametrize("loss", [huber, cross_entropy])
@pytest.mark.parametrize("rows, classes", [(1, 1), (5, 10), (33, 300)])
def test_losses_stay_on_the_device_and_agree_with_the_host(counted, loss, rows, classes):
    rng = np.random.default_rng(rows * classes)
    logits = rng.normal(scale=2, size=(rows, classes)).astype(np.float32)
    target = rng.normal(size=(rows, classes)).astype(np.float32)
    if loss is cross_entropy:
        target = np.eye(classes, dtype=np.float32)[rng.integers(0, classes, rows)]
    results = {}
    for device in ("cpu", "cuda"):
        p = host(logits, device=device)
        p.requires_grad_(True)
        t = host(target, device=device)
        t.requires_grad_(True)
        seed = host(np.float32(2.5), device=device)
        out = {}

        def forward_backward():
            out["value"] = loss(p, t)
            out["value"].backward(seed)

        counts = counted(forward_backward)
        if device == "cuda":
            assert counts["d2h"] == 0 and counts["syncs"] == 0, counts
        results[device] = (out["value"].item(), p.grad.to_numpy(), t.grad.to_numpy())
    (cpu_value, cpu_p, cpu_t), (gpu_value, gpu_p, gpu_t) = results["cpu"], results["cuda"]
    if loss is huber:  # the same terms, and the gradients elementwise: equal to the bit
        assert gpu_value == pytest.approx(cpu_value, rel=1e-6)
        np.testing.assert_array_equal(gpu_p, cpu_p)
        np.testing.assert_array_equal(gpu_t, cpu_t)
    else:  # the GPU folds each row in a tree
        assert gpu_value == pytest.approx(cpu_value, rel=2e-6, abs=1e-7)
        np.testing.assert_allclose(gpu_p, cpu_p, rtol=4e-6, atol=1e-8)
        np.testing.assert_array_equal(gpu_t, np.zeros_like(target))



# Forward and backward of operations a step may use, which must not read back or wait: (name,
# function of a (6, 7) float32 tensor that requires grad).
NO_STALL_CASES = [
    ("max over dim 1", lambda x: x.max(1)),
    ("max over dim 0, kept", lambda x: x.max(0, keepdim=True)),
    ("gather at the argmax", lambda x: x.gather(1, x.argmax(dim=1, keepdim=True))),
    ("max_pool1d", lambda x: F.max_pool1d(x.unsqueeze(0), 3, 2)),
]


@pytest.mark.parametrize("name, op", NO_STALL_CASES, ids=[c[0] for c in NO_STALL_CASES])
def test_operations_do_not_stall_and_agree_with_the_host(counted, name, op):
    values = np.random.default_rng(3).normal(size=(6, 7)).astype(np.float32)
    values[2, 3] = values[2, 5] = values.max() + 1  # a tie: the first position wins
    grads = {}
    for device in ("cpu", "cuda"):
        x = host(values, device=device)
        x.requires_grad_(True)
        seed = np.random.default_rng(4).normal(size=op(x).shape).astype(np.float32)
        out = {}

        def forward_backward():
            out["y"] = op(x)
            out["y"].backward(host(seed, device=device))

        warm = counted(forward_backward)  # the first call may fill the caches
        x.grad = None
        counts = counted(forward_backward)
        if device == "cuda":
            assert stalls(counts) == STALLS, (warm, counts)
        grads[device] = (out["y"].to_numpy(), x.grad.to_numpy())
    np.testing.assert_array_equal(grads["cuda"][0], grads["cpu"][0])
    np.testing.assert_array_equal(grads["cuda"][1], grads["cpu"][1])


def test_gpt_training_step_after_warm_up_does_not_stall(counted):
    """The GPT example's step: embedding lookups and cross-entropy against GPU token ids check
    their indices on the device, so nothing is read back."""
    gpt = load_example("gpt")
    sorvek.manual_seed(0)
    vocab = len(gpt.ALPHABET)
    model = gpt.GPT(vocab, context=16, layers=2, heads=2, width=32).to("cuda")
    opt = optim.AdamW(gpt.parameter_groups(model, 0.1), lr=3e-3, betas=gpt.BETAS)
    ids = np.random.default_rng(0).integers(0, vocab, size=(4, 17))
    x, y = (sorvek.tensor(ids[:, :-1], device="cuda"), sorvek.tensor(ids[:, 1:], device="cuda"))
    last = {}

    def step():
        _, loss = model(x, y)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        last["loss"] = loss

    step()
    first = last["loss"].item()
    for _ in range(2):
        step()
    counts = counted(step)
    assert stalls(counts) == STALLS, counts
    assert last["loss"].item() < first  # the steps learn
