"""Host float32 GELU (exact and tanh forms) on one thread, 12x64x512 = 393,216 elements as in the
GPT example's MLP: forward, and forward + backward, against a NumPy reference (vectorised math
only, no erf: the tanh form's formula, and the exact form as NumPy would need a per-element
math.erf) and PyTorch's CPU build from a separate interpreter when one is given.

Run: OMP_NUM_THREADS=1 PYTHONPATH=build/emulated/python .venv/bin/python bench/bench_gelu.py \
         [--torch /work/torchvenv/bin/python]
"""

import argparse
import os
import subprocess
import sys

import numpy as np

import sorvek
from common import best_times

SHAPE = (12, 64, 512)

# Timed in the other interpreter: prints "form forward forward+backward" in seconds per line.
TORCH_SCRIPT = """
import sys, torch
sys.path.insert(0, {bench!r})
from common import best_times
torch.set_num_threads(1)
x = torch.randn({shape!r}, generator=torch.Generator().manual_seed(0))
g = torch.ones_like(x)
for form in ("none", "tanh"):
    xr = x.clone().requires_grad_(True)
    def forward():
        torch.nn.functional.gelu(x, approximate=form)
    def both():
        torch.nn.functional.gelu(xr, approximate=form).backward(g)
    f, b = best_times([forward, both])
    print(form, f, b)
"""


def numpy_tanh_form(x):
    return 0.5 * x * (1 + np.tanh(np.float32(0.7978845608) * (x + np.float32(0.044715) * (x * x * x))))


def torch_times(python):
    script = TORCH_SCRIPT.format(bench=os.path.dirname(os.path.abspath(__file__)), shape=SHAPE)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    out = subprocess.run([python, "-c", script], capture_output=True, text=True, check=True,
                         env=env).stdout
    return {form: (float(f), float(b)) for form, f, b in (line.split() for line in out.splitlines())}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torch", help="a Python interpreter with torch installed")
    args = parser.parse_args()
    if os.environ.get("OMP_NUM_THREADS") != "1":
        sys.exit("run with OMP_NUM_THREADS=1")
    x = np.random.default_rng(0).standard_normal(SHAPE).astype(np.float32)
    t = sorvek.from_numpy(x)
    g = sorvek.from_numpy(np.ones_like(x))
    theirs = torch_times(args.torch) if args.torch else {}
    print(f"{'form':6} {'case':18} {'sorvek':>10} {'numpy':>10} {'torch':>10}")
    for form in ("none", "tanh"):
        tr = sorvek.from_numpy(x).requires_grad_(True)

        def forward():
            sorvek.nn.functional.gelu(t, approximate=form)

        def both():
            sorvek.nn.functional.gelu(tr, approximate=form).backward(g)

        candidates = [forward, both] + ([lambda: numpy_tanh_form(x)] if form == "tanh" else [])
        times = best_times(candidates)
        reference = f"{times[2] * 1e3:8.3f}ms" if form == "tanh" else f"{'-':>10}"
        torch_forward, torch_both = theirs.get(form, (None, None))
        for case, ours, torch_time, ref in (("forward", times[0], torch_forward, reference),
                                            ("forward+backward", times[1], torch_both, f"{'-':>10}")):
            other = f"{torch_time * 1e3:8.3f}ms" if torch_time else f"{'-':>10}"
            print(f"{form:6} {case:18} {ours * 1e3:8.3f}ms {ref} {other}")


if __name__ == "__main__":
    main()
