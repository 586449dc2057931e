"""Host float32 exp, log, tanh, sigmoid and GELU (exact and tanh forms) on one thread, forward and
forward + backward, at 64k and 1M elements: sorvek against NumPy in the same run (samples
interleaved; backward as NumPy would write it by hand, from the saved output or input) and
PyTorch's CPU build from another interpreter when one is given. NumPy has no erf, so the exact
GELU has no NumPy column. Ratios above 1 mean sorvek is slower.

Run: OMP_NUM_THREADS=1 PYTHONPATH=build/emulated/python .venv/bin/python bench/bench_host_math.py \
         [--torch /work/torchvenv/bin/python] [--sizes 65536 1048576]
"""

import argparse
import json
import os
import subprocess
import sys

import numpy as np

from common import best_times

FUNCTIONS = ("exp", "log", "tanh", "sigmoid", "gelu", "gelu_tanh")
# Samples per candidate: a 1M-element call is one sample, and on a shared machine the best of a
# few dozen is still often an interrupted one.
REPEAT = 120


def inputs(name, n):
    """Values where each function does real work: log of positive values over many binades, the
    others around the range where their results vary."""
    rng = np.random.default_rng(0)
    if name == "log":
        return np.exp(rng.uniform(-20, 20, n)).astype(np.float32)
    return (rng.standard_normal(n) * 3).astype(np.float32)


def numpy_forward(name, x):
    if name == "exp":
        return lambda: np.exp(x)
    if name == "log":
        return lambda: np.log(x)
    if name == "tanh":
        return lambda: np.tanh(x)
    if name == "sigmoid":
        return lambda: 1 / (1 + np.exp(-x))
    if name == "gelu_tanh":
        c, k = np.float32(0.7978845608), np.float32(0.044715)
        return lambda: 0.5 * x * (1 + np.tanh(c * (x + k * (x * x * x))))
    return None


def numpy_both(name, x, g):
    forward = numpy_forward(name, x)
    if forward is None:
        return None
    backward = {
        "exp": lambda y: g * y,
        "log": lambda y: g / x,
        "tanh": lambda y: g * (1 - y * y),
        "sigmoid": lambda y: g * y * (1 - y),
    }.get(name)
    if backward is None:  # the tanh GELU: its derivative recomputes tanh of the inner value
        c, k = np.float32(0.7978845608), np.float32(0.044715)

        def both():
            x2 = x * x
            t = np.tanh(c * (x + k * (x2 * x)))
            y = 0.5 * x * (1 + t)
            return y, g * (0.5 * (1 + t) + 0.5 * x * (1 - t * t) * (c * (1 + 3 * k * x2)))

        return both
    return lambda: backward(forward())


def sorvek_calls(name, x, g):
    import sorvek  # here, so that the PyTorch interpreter can import this file for inputs()

    t = sorvek.from_numpy(x)
    tr = sorvek.from_numpy(x).requires_grad_(True)
    tg = sorvek.from_numpy(g)
    F = sorvek.nn.functional
    fn = {
        "exp": lambda v: v.exp(),
        "log": lambda v: v.log(),
        "tanh": lambda v: v.tanh(),
        "sigmoid": lambda v: v.sigmoid(),
        "gelu": lambda v: F.gelu(v),
        "gelu_tanh": lambda v: F.gelu(v, approximate="tanh"),
    }[name]

    def both():
        fn(tr).backward(tg)

    return (lambda: fn(t)), both


TORCH_SCRIPT = """
import json, sys, torch
import numpy as np
sys.path.insert(0, {bench!r})
from common import best_times
from bench_host_math import inputs
torch.set_num_threads(1)
F = torch.nn.functional
fns = {{"exp": torch.exp, "log": torch.log, "tanh": torch.tanh, "sigmoid": torch.sigmoid,
       "gelu": F.gelu, "gelu_tanh": lambda v: F.gelu(v, approximate="tanh")}}
out = {{}}
for n in {sizes!r}:
    for name in {names!r}:
        x = torch.from_numpy(inputs(name, n))
        xr = x.clone().requires_grad_(True)
        g = torch.ones_like(x)
        f = fns[name]
        out[f"{{name}} {{n}}"] = best_times([lambda: f(x), lambda: f(xr).backward(g)],
                                            repeat={repeat})
print(json.dumps(out))
"""


def torch_times(python, sizes, names):
    bench = os.path.dirname(os.path.abspath(__file__))
    script = TORCH_SCRIPT.format(bench=bench, sizes=list(sizes), names=list(names), repeat=REPEAT)
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=bench)
    out = subprocess.run([python, "-c", script], capture_output=True, text=True, check=True,
                         env=env).stdout
    return json.loads(out)


def fmt(seconds):
    return f"{seconds * 1e6:9.1f}us" if seconds else f"{'-':>11}"


def ratio(ours, theirs):
    return f"{ours / theirs:6.2f}" if theirs else f"{'-':>6}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torch", help="a Python interpreter with torch installed")
    parser.add_argument("--sizes", type=int, nargs="+", default=[65536, 1 << 20])
    parser.add_argument("--only", nargs="+", choices=FUNCTIONS, default=list(FUNCTIONS))
    args = parser.parse_args()
    if os.environ.get("OMP_NUM_THREADS") != "1":
        sys.exit("run with OMP_NUM_THREADS=1")
    theirs = torch_times(args.torch, args.sizes, args.only) if args.torch else {}
    print(f"{'function':10} {'n':>8} {'case':9} {'sorvek':>11} {'numpy':>11} {'torch':>11} "
          f"{'/numpy':>6} {'/torch':>6}")
    for n in args.sizes:
        for name in args.only:
            x = inputs(name, n)
            g = np.ones_like(x)
            forward, both = sorvek_calls(name, x, g)
            candidates = [forward, both]
            np_forward, np_both = numpy_forward(name, x), numpy_both(name, x, g)
            if np_forward is not None:
                candidates += [np_forward, np_both]
            times = best_times(candidates, repeat=REPEAT) + [None, None]
            torch_f, torch_b = theirs.get(f"{name} {n}", (None, None))
            for case, ours, numpy_time, torch_time in (("forward", times[0], times[2], torch_f),
                                                       ("fwd+bwd", times[1], times[3], torch_b)):
                print(f"{name:10} {n:8} {case:9} {fmt(ours)} {fmt(numpy_time)} {fmt(torch_time)} "
                      f"{ratio(ours, numpy_time)} {ratio(ours, torch_time)}")


if __name__ == "__main__":
    main()
