"""Counts, in the emulated build, the runtime calls of one GPU training step after warm-up:
device allocations and frees (cudaFree waits for the device), device-to-host copies (each waits
for every launch before it), explicit device waits, kernel launches and cuBLAS/cuRAND/cuDNN
calls, for the digits MLP and the Conv1d net of examples/digits.py and, when examples/gpt.py is
there, the GPT example. A step is: the batch to the device, forward, loss, zero_grad, backward,
(for GPT gradient clipping,) optimizer step (and schedule); reading the loss (item()) is left
out, as it is the caller's choice.

Each model prints its counts per phase, then one summary line per model:
    gpu step profile <model>: mallocs N, frees N, d2h N, syncs N, launches N
where launches counts kernel launches and library calls together.

Run: PYTHONPATH=build/emulated/python .venv/bin/python bench/gpu_step_profile.py
"""

import ctypes
import pathlib
import sys

import numpy as np

import sorvek
from sorvek import nn, optim

BATCH, LEARNING_RATE, WARM_UP = 64, 2e-3, 3
FIELDS = ("mallocs", "frees", "h2d", "d2h", "d2d", "memsets", "syncs", "launches",
          "library_calls")


class Counts(ctypes.Structure):
    _fields_ = [(name, ctypes.c_long) for name in FIELDS]


def emulator():
    """The emulator library beside `_C`, or None in a build for a real GPU."""
    path = pathlib.Path(sorvek._C.__file__).with_name("libgpuemu.so")
    if not path.exists():
        return None
    lib = ctypes.CDLL(str(path))
    return lib if hasattr(lib, "gpuemu_counts_read") else None


class Counter:
    """Runtime call counts over stretches of code."""

    def __init__(self, lib):
        self.lib = lib

    def read(self):
        counts = Counts()
        self.lib.gpuemu_counts_read(ctypes.byref(counts))
        return {name: getattr(counts, name) for name in FIELDS}

    def measure(self, action):
        """(action's result, the counts it made)."""
        before = self.read()
        result = action()
        after = self.read()
        return result, {name: after[name] - before[name] for name in FIELDS}


def example(name):
    """examples/NAME.py as a module (its models and helpers), or None when it is not there."""
    path = pathlib.Path(__file__).resolve().parent.parent / "examples"
    if not (path / f"{name}.py").exists():
        return None
    sys.path.insert(0, str(path))
    try:
        return __import__(name)
    finally:
        sys.path.pop(0)


def digits_batch(shape):
    """One batch of standardised digits images and their labels, as the example feeds them."""
    from sklearn.datasets import load_digits

    digits = load_digits()
    images = digits.images[:BATCH].astype(np.float32)
    images = (images - images.mean()) / images.std()
    return images.reshape((BATCH,) + shape), digits.target[:BATCH]


def classifier_step(model, shape):
    """A step function of the digits classifiers: (images, labels) -> loss tensor, per phase."""
    model.to("cuda")
    optimizer = optim.Adam(model.parameters(), lr=LEARNING_RATE)
    loss_fn = nn.CrossEntropyLoss()
    images, labels = digits_batch(shape)
    state = {}
    phases = [
        ("batch to device", lambda: state.update(x=sorvek.tensor(images, device="cuda"))),
        ("forward", lambda: state.update(logits=model(state["x"]))),
        ("loss", lambda: state.update(loss=loss_fn(state["logits"], labels))),
        ("zero_grad", optimizer.zero_grad),
        ("backward", lambda: state["loss"].backward()),
        ("optimizer step", optimizer.step),
    ]
    return phases, state


def gpt_step():
    """The GPT example's step (a small configuration, random token ids) when examples/gpt.py is
    there: forward with the loss, zero_grad, backward, gradient clipping, AdamW and the
    learning-rate schedule, as its training loop does them."""
    gpt = example("gpt")
    if gpt is None:
        return None
    model = gpt.GPT(len(gpt.ALPHABET), context=32, layers=2, heads=4, width=64).to("cuda")
    optimizer = optim.AdamW(gpt.parameter_groups(model, 0.1), lr=1e-3, betas=gpt.BETAS)
    scheduler = optim.lr_scheduler.LambdaLR(optimizer, lambda step: 1.0)
    ids = np.random.default_rng(0).integers(0, len(gpt.ALPHABET), size=(8, 33))
    state = {}
    phases = [
        ("batch to device", lambda: state.update(x=sorvek.tensor(ids[:, :-1], device="cuda"),
                                                 y=sorvek.tensor(ids[:, 1:], device="cuda"))),
        ("forward + loss", lambda: state.update(loss=model(state["x"], state["y"])[1])),
        ("zero_grad", lambda: optimizer.zero_grad(set_to_none=True)),
        ("backward", lambda: state["loss"].backward()),
        ("clip_grad_norm_", lambda: nn.utils.clip_grad_norm_(model.parameters(), 1.0)),
        ("optimizer step", optimizer.step),
        ("scheduler step", scheduler.step),
    ]
    return phases, state


def profile(counter, name, phases, state):
    for _ in range(WARM_UP):
        for _, action in phases:
            action()
    total = dict.fromkeys(FIELDS, 0)
    print(f"{name}:")
    for phase, action in phases:
        _, counts = counter.measure(action)
        for key in FIELDS:
            total[key] += counts[key]
        print(f"  {phase:16} " + ", ".join(f"{key} {counts[key]}" for key in FIELDS))
    loss = state["loss"].item()  # outside the step: the caller's choice
    print(f"  (loss after the step {loss:.4f})")
    return total


def main():
    lib = emulator()
    if lib is None:
        sys.exit("gpu_step_profile: needs the emulated build (its runtime counts the calls); "
                 "run with PYTHONPATH=build/emulated/python")
    counter = Counter(lib)
    sorvek.manual_seed(0)
    digits = example("digits")  # the example's own two models
    models = [("mlp", classifier_step(digits.mlp(), (64,))),
              ("conv1d", classifier_step(digits.conv_net(), (8, 8)))]
    gpt = gpt_step()
    if gpt is not None:
        models.append(("gpt", gpt))
    summaries = []
    for name, (phases, state) in models:
        total = profile(counter, name, phases, state)
        launches = total["launches"] + total["library_calls"]
        summaries.append(f"gpu step profile {name}: mallocs {total['mallocs']}, frees "
                         f"{total['frees']}, d2h {total['d2h']}, syncs {total['syncs']}, "
                         f"launches {launches}")
    print()
    print("\n".join(summaries))


if __name__ == "__main__":
    main()
