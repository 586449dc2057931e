"""Attention alone at the GPT example's size (batch 12, 4 heads, 64 positions, head width 32;
causal), forward plus backward from the query, key and value slices of one (B, T, 3C)
projection to the merged (B, T, C) result: sorvek's fused scaled_dot_product_attention against
the same attention written with separate operations, and PyTorch's
torch.nn.functional.scaled_dot_product_attention against its separate operations, with 1 and 2
threads. Each framework runs in processes of its own (alternating rounds, the best time of each
case kept), the two forms of one framework interleaved within a process. Besides the best wall
time, the best processor time per call (all threads): on a shared machine the steadier figure.

Run: PYTHONPATH=build/real/python .venv/bin/python bench/bench_attention.py \\
         [--torch-python /path/to/python-with-torch] [--rounds 3]
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

B, T, HEADS, HEAD_WIDTH = 12, 64, 4, 32
C = HEADS * HEAD_WIDTH


def attention_steps(lib, functional, fused):
    """A function running one forward and backward of the attention (fused or not) in `lib`."""
    rng = np.random.default_rng(0)
    proj = lib.from_numpy(rng.standard_normal((B, T, 3 * C)).astype(np.float32))
    proj.requires_grad_(True)
    grad = lib.from_numpy(rng.standard_normal((B, T, C)).astype(np.float32))
    future = lib.ones(T, T).triu(1).bool()

    def step():
        qkv = proj.view(B, T, 3, HEADS, HEAD_WIDTH).split(1, dim=2)  # as the example slices
        q, k, v = (t.squeeze(2).transpose(1, 2) for t in qkv)
        if fused:
            y = functional.scaled_dot_product_attention(q, k, v, is_causal=True)
        else:
            scores = (q @ k.transpose(-2, -1)) * (1.0 / math.sqrt(HEAD_WIDTH))
            y = functional.softmax(scores.masked_fill(future, float("-inf")), dim=-1) @ v
        y.transpose(1, 2).reshape(B, T, C).backward(grad)
        proj.grad = None

    return step


def best_wall_and_processor(fns, repeat=15, number=20):
    """Per fn, the best wall and the best processor seconds of one call over `repeat` samples of
    `number` calls, the fns' samples interleaved."""
    best = [[float("inf")] * 2 for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            wall, cpu = time.perf_counter(), time.process_time()
            for _ in range(number):
                fn()
            best[i][0] = min(best[i][0], (time.perf_counter() - wall) / number)
            best[i][1] = min(best[i][1], (time.process_time() - cpu) / number)
    return best


def worker(framework, threads):
    if framework == "torch":
        import torch as lib

        lib.set_num_threads(threads)
    else:
        import sorvek as lib
    functional = lib.nn.functional
    steps = [attention_steps(lib, functional, fused) for fused in (True, False)]
    for step in steps:
        step()  # warm-up: caches and pools
    print(json.dumps(best_wall_and_processor(steps)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--torch-python", default="/work/torchvenv/bin/python")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--worker", choices=["sorvek", "torch"], help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=1, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.worker:
        return worker(options.worker, options.threads)
    import sorvek

    sorvek_path = os.path.dirname(os.path.dirname(sorvek.__file__))
    pythons = {"sorvek": sys.executable}
    if options.torch_python and os.path.exists(options.torch_python):
        pythons["torch"] = options.torch_python
    best = {}
    for _ in range(options.rounds):
        for threads in (1, 2):
            for framework, python in pythons.items():
                env = dict(os.environ, OMP_NUM_THREADS=str(threads),
                           MKL_NUM_THREADS=str(threads))
                if framework == "sorvek":
                    env["PYTHONPATH"] = os.pathsep.join(
                        filter(None, [sorvek_path, os.environ.get("PYTHONPATH")]))
                out = subprocess.run([python, __file__, "--worker", framework, "--threads",
                                      str(threads)], env=env, capture_output=True, text=True,
                                     check=True).stdout
                times = json.loads(out.splitlines()[-1])
                key = (framework, threads)
                best[key] = [[min(a, b) for a, b in zip(old, new)]
                             for old, new in zip(best.get(key, times), times)]
    print(f"attention forward + backward, B={B} heads={HEADS} T={T} hd={HEAD_WIDTH}, causal; "
          f"best of {options.rounds} rounds, ms (wall / processor)")
    print(f"{'threads':>7} {'sorvek fused':>15} {'sorvek manual':>15} {'torch SDPA':>15} "
          f"{'torch manual':>15} {'fused / SDPA':>13}")
    nan = [[float("nan")] * 2] * 2
    for threads in (1, 2):
        cells = best["sorvek", threads] + best.get(("torch", threads), nan)
        row = " ".join(f"{wall * 1e3:7.2f}/{cpu * 1e3:7.2f}" for wall, cpu in cells)
        ratio = best["sorvek", threads][0][0] / cells[2][0]
        print(f"{threads:7d} {row} {ratio:13.2f}")

if __name__ == "__main__":
    main()
