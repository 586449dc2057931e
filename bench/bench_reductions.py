"""Softmax, log-softmax, mean and variance on the host against NumPy (and PyTorch's CPU build
when it is installed), float32, in one run with the candidates' samples interleaved. Ratios
above 1 mean sorvek is slower.

Run: PYTHONPATH=build/real/python .venv/bin/python bench/bench_reductions.py [--quick]
  --quick  fewer samples
"""

import argparse

import numpy as np

import sorvek
from common import best_times

try:  # an optional benchmark requirement, never a dependency
    import torch
except ImportError:
    torch = None


def numpy_softmax(a):
    e = np.exp(a - a.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def numpy_log_softmax(a):
    shifted = a - a.max(axis=1, keepdims=True)
    return shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))


def cases(rng):
    """(name, sorvek call, numpy call, torch call or None)."""
    rows = []
    for shape in ((64, 1000), (4096, 4096)):
        a = rng.standard_normal(shape, dtype=np.float32)
        t = sorvek.from_numpy(a)
        x = torch.from_numpy(a) if torch is not None else None
        rows += [
            (f"softmax {shape}", lambda t=t: t.softmax(1), lambda a=a: numpy_softmax(a),
             x is not None and (lambda x=x: torch.softmax(x, 1))),
            (f"log_softmax {shape}", lambda t=t: t.log_softmax(1),
             lambda a=a: numpy_log_softmax(a),
             x is not None and (lambda x=x: torch.log_softmax(x, 1))),
        ]
    a = rng.standard_normal((4096, 4096), dtype=np.float32)
    t = sorvek.from_numpy(a)
    x = torch.from_numpy(a) if torch is not None else None
    rows += [
        ("mean of all (4096, 4096)", t.mean, a.mean, x is not None and x.mean),
        ("mean over dim 1 (4096, 4096)", lambda: t.mean(1), lambda: a.mean(axis=1),
         x is not None and (lambda: x.mean(1))),
        ("mean over dim 0 (4096, 4096)", lambda: t.mean(0), lambda: a.mean(axis=0),
         x is not None and (lambda: x.mean(0))),
        ("var of all (4096, 4096)", t.var, lambda: a.var(ddof=1), x is not None and x.var),
        ("var over dim 1 (4096, 4096)", lambda: t.var(1), lambda: a.var(axis=1, ddof=1),
         x is not None and (lambda: x.var(1))),
    ]
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    repeat = 5 if args.quick else 15
    header = f"{'case (float32)':32} {'sorvek':>13} {'numpy':>13} {'ratio':>6}"
    if torch is not None:
        header += f" {'torch':>13} {'ratio':>6}"
    print(header)
    for name, ours, theirs, torch_call in cases(np.random.default_rng(0)):
        times = best_times([ours, theirs] + ([torch_call] if torch_call else []), repeat)
        line = f"{name:32} {times[0] * 1e6:11.1f}us {times[1] * 1e6:11.1f}us " \
               f"{times[0] / times[1]:6.2f}"
        if len(times) > 2:
            line += f" {times[2] * 1e6:11.1f}us {times[0] / times[2]:6.2f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
