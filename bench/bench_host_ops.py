"""Host operations against NumPy (and PyTorch's CPU build when it is installed), float32, in one
run with the candidates' samples interleaved: every contiguous elementwise, scalar and unary
operation at 1k, 64k, 1M and 16M elements, per-call overhead, sums and maxima, matrix products.
Ratios above 1 mean sorvek is slower.

Run: PYTHONPATH=build/real/python .venv/bin/python bench/bench_host_ops.py [--quick] [--busy]
  --quick  1M and 16M elements only, fewer samples
  --busy   keep the second core busy with a spinning process and time single calls of 2-thread
           operations, reporting the median, the slowest call and the calls over 10x the median
"""

import argparse
import multiprocessing
import statistics
import time

import numpy as np

import sorvek
from common import best_times

try:  # an optional benchmark requirement, never a dependency
    import torch
except ImportError:
    torch = None


def operations(a, b, p):
    """(name, sorvek call, numpy call, torch call or None) over float32 operands a and b in
    [-1, 1) and p in [0.5, 1.5)."""
    ta, tb, tp = sorvek.from_numpy(a), sorvek.from_numpy(b), sorvek.from_numpy(p)
    two, slope = np.float32(2.0), np.float32(0.01)
    if torch is not None:
        xa, xb, xp = torch.from_numpy(a), torch.from_numpy(b), torch.from_numpy(p)
    ops = [
        ("a + b", lambda: ta + tb, lambda: a + b, lambda: xa + xb),
        ("a - b", lambda: ta - tb, lambda: a - b, lambda: xa - xb),
        ("a * b", lambda: ta * tb, lambda: a * b, lambda: xa * xb),
        ("a / p", lambda: ta / tp, lambda: a / p, lambda: xa / xp),
        ("a * 2.0", lambda: ta * 2.0, lambda: a * two, lambda: xa * 2.0),
        ("a + 2.0", lambda: ta + 2.0, lambda: a + two, lambda: xa + 2.0),
        ("-a", lambda: -ta, lambda: -a, lambda: -xa),
        ("relu", ta.relu, lambda: np.maximum(a, 0), lambda: xa.relu()),
        ("leaky_relu", ta.leaky_relu, lambda: np.where(a > 0, a, a * slope),
         lambda: torch.nn.functional.leaky_relu(xa, 0.01)),
        ("sigmoid", ta.sigmoid, lambda: 1 / (np.exp(-a) + 1), lambda: xa.sigmoid()),
        ("tanh", ta.tanh, lambda: np.tanh(a), lambda: xa.tanh()),
        ("exp", ta.exp, lambda: np.exp(a), lambda: xa.exp()),
        ("log of p", tp.log, lambda: np.log(p), lambda: xp.log()),
        ("sqrt of p", tp.sqrt, lambda: np.sqrt(p), lambda: xp.sqrt()),
        ("abs", ta.abs, lambda: np.abs(a), lambda: xa.abs()),
        ("sign", ta.sign, lambda: np.sign(a), lambda: xa.sign()),
    ]
    return ops if torch is not None else [(n, s, m, None) for n, s, m, _ in ops]


def reduction_rows(rng):
    m = rng.standard_normal((1024, 1024), dtype=np.float32)
    v = rng.standard_normal(1024, dtype=np.float32)
    big = rng.standard_normal(1 << 24, dtype=np.float32)
    tm, tv, tbig = sorvek.from_numpy(m), sorvek.from_numpy(v), sorvek.from_numpy(big)
    rows = [
        ("sum of all (1024, 1024)", tm.sum, m.sum),
        ("sum of all (16M,)", tbig.sum, big.sum),
        ("sum over axis 0 of (1024, 1024)", lambda: tm.sum(0), lambda: m.sum(axis=0)),
        ("sum over axis 1 of (1024, 1024)", lambda: tm.sum(1), lambda: m.sum(axis=1)),
        ("max over axis 0 of (1024, 1024)", lambda: tm.max(0), lambda: m.max(axis=0)),
        ("max over axis 1 of (1024, 1024)", lambda: tm.max(1), lambda: m.max(axis=1)),
        ("broadcast (1024, 1024) + (1024,)", lambda: tm + tv, lambda: m + v),
    ]
    for side in (64, 256, 1024):
        x = rng.standard_normal((side, side), dtype=np.float32)
        tx = sorvek.from_numpy(x)
        rows.append((f"matmul ({side}, {side})", lambda tx=tx: tx @ tx, lambda x=x: x @ x))
    return rows


def overhead_rows():
    s = np.ones(4, np.float32)
    t = sorvek.from_numpy(s)
    return [
        ("per call: a + b, 4 elements", lambda: t + t, lambda: s + s),
        ("per call: a * 2.0, 4 elements", lambda: t * 2.0, lambda: s * np.float32(2.0)),
        ("per call: relu, 4 elements", t.relu, lambda: np.maximum(s, 0)),
        ("per call: sum, 4 elements", t.sum, s.sum),
    ]


def print_row(case, times):
    ours, theirs = times[0], times[1]
    line = f"{case:36} {ours * 1e6:11.2f}us {theirs * 1e6:11.2f}us {ours / theirs:6.2f}"
    if len(times) > 2:
        line += f" {times[2] * 1e6:11.2f}us {ours / times[2]:6.2f}"
    print(line, flush=True)


def table(quick):
    rng = np.random.default_rng(0)
    header = f"{'case (float32)':36} {'sorvek':>13} {'numpy':>13} {'ratio':>6}"
    if torch is not None:
        header += f" {'torch':>13} {'ratio':>6}"
    print(header)
    repeat = 15 if quick else 25
    for n in ((1 << 20, 1 << 24) if quick else (1 << 10, 1 << 16, 1 << 20, 1 << 24)):
        a = rng.uniform(-1, 1, n).astype(np.float32)
        b = rng.uniform(-1, 1, n).astype(np.float32)
        p = np.abs(a) + np.float32(0.5)
        for name, ours, theirs, torch_call in operations(a, b, p):
            fns = [ours, theirs] + ([torch_call] if torch_call else [])
            print_row(f"{name} ({n})", best_times(fns, repeat))
    for name, ours, theirs in reduction_rows(rng) + overhead_rows():
        print_row(name, best_times([ours, theirs], repeat))


def spin():
    while True:
        pass


def busy(calls=300):
    """Single calls of 2-thread operations while another process spins on a core."""
    rng = np.random.default_rng(1)
    a = rng.uniform(-1, 1, 1 << 20).astype(np.float32)
    m = rng.standard_normal((256, 256), dtype=np.float32)
    ta, tm, tiny = sorvek.from_numpy(a), sorvek.from_numpy(m), sorvek.from_numpy(a[:4].copy())
    logits = sorvek.from_numpy(rng.standard_normal((4096, 64), dtype=np.float32))
    onehot = sorvek.from_numpy(np.eye(64, dtype=np.float32)[rng.integers(0, 64, 4096)])
    cases = [("a + b (1M)", lambda: ta + ta), ("tanh (1M)", ta.tanh), ("sum (1M)", ta.sum),
             ("matmul (256, 256)", lambda: tm @ tm),
             ("cross_entropy (4096, 64)", lambda: sorvek._cross_entropy_fused(logits, onehot)),
             ("a + b (4 elements)", lambda: tiny + tiny)]
    spinner = multiprocessing.Process(target=spin, daemon=True)
    spinner.start()
    try:
        print(f"{'case, second core busy':28} {'median':>10} {'slowest':>10} {'> 10x median':>13}")
        for name, fn in cases:
            fn()
            times = []
            for _ in range(calls):
                start = time.perf_counter()
                fn()
                times.append(time.perf_counter() - start)
            median = statistics.median(times)
            outliers = sum(t > 10 * median for t in times)
            print(f"{name:28} {median * 1e6:8.1f}us {max(times) * 1e6:8.1f}us "
                  f"{outliers:6d} / {calls}", flush=True)
    finally:
        spinner.terminate()
        spinner.join()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--busy", action="store_true")
    args = parser.parse_args()
    if args.busy:
        busy()
    else:
        table(args.quick)


if __name__ == "__main__":
    main()
