"""GPU operations against NumPy on the host, float32: the operations of bench_host_ops.py
(elementwise, unary and scalar operations at 1M and 16M elements, matrix products, broadcast add,
axis reductions and per-call overhead) with their operands on "cuda".

A sample is a burst of calls closed by sorvek._synchronize(), timed with the wall clock: the time
per call includes the launches and the Python call but not a synchronisation per call. Per-kernel
times would need CUDA events, which sorvek does not expose; that takes a small native binding
(create two events, record them around the call, read the elapsed time), not added here.

On the emulated build (libgpuemu.so beside `_C`) the same list runs once per case so that every
path is exercised, but its times measure the host-side emulator, not a GPU.

Run: PYTHONPATH=build/real/python .venv/bin/python bench/bench_gpu_ops.py
"""

import pathlib

import numpy as np

import sorvek
from common import best_time, report

EMULATED = pathlib.Path(sorvek._C.__file__).with_name("libgpuemu.so").exists()
BURST = 1 if EMULATED else 8  # calls per synchronised sample


def gpu_time(fn):
    """Seconds per call of fn on the GPU, the queue drained at the end of each burst."""
    def burst():
        for _ in range(BURST):
            fn()
        sorvek._synchronize()

    if EMULATED:
        return best_time(burst, repeat=1, number=1)
    return best_time(burst) / BURST


def cases(rng):
    """(case, sorvek call, numpy call) in the host benchmark's order. The calls share loop
    variables, so each case must be timed before the next one is drawn, as main() does."""
    def pair(*shape):
        a, b = (rng.uniform(-1, 1, shape).astype(np.float32) for _ in range(2))
        return a, b, sorvek.from_numpy(a, "cuda"), sorvek.from_numpy(b, "cuda")

    for n in (1 << 20, 1 << 24):
        a, b, ta, tb = pair(n)
        p = np.abs(a) + np.float32(0.5)
        tp = sorvek.from_numpy(p, "cuda")
        yield f"a + b ({n})", lambda: ta + tb, lambda: a + b
        yield f"a * b ({n})", lambda: ta * tb, lambda: a * b
        yield f"relu ({n})", ta.relu, lambda: np.maximum(a, 0)
        yield f"exp ({n})", ta.exp, lambda: np.exp(a)
        yield f"tanh ({n})", ta.tanh, lambda: np.tanh(a)
        yield f"sigmoid ({n})", ta.sigmoid, lambda: 1 / (np.exp(-a) + 1)
        yield f"abs ({n})", ta.abs, lambda: np.abs(a)
        yield f"sqrt of |a| ({n})", tp.sqrt, lambda: np.sqrt(p)
        yield f"log of |a| ({n})", tp.log, lambda: np.log(p)
        yield f"a * 2.0 ({n})", lambda: ta * 2.0, lambda: a * np.float32(2.0)
    for shape in ((256, 256), (1024, 1024), (32, 128, 128)):
        a, b, ta, tb = pair(*shape)
        label = "batched" if len(shape) == 3 else ""
        yield f"matmul {shape} {label}".rstrip(), lambda: ta @ tb, lambda: a @ b
    m, _, tm, _ = pair(1024, 1024)
    v, _, tv, _ = pair(1024)
    yield "broadcast (1024, 1024) + (1024,)", lambda: tm + tv, lambda: m + v
    for name in ("sum", "max"):
        for axis in (0, 1):
            yield (f"{name} over axis {axis} of (1024, 1024)", lambda: getattr(tm, name)(axis),
                   lambda: getattr(m, name)(axis=axis))
    yield "sum of all (1024, 1024)", tm.sum, m.sum
    s, t = np.ones(4, np.float32), sorvek.from_numpy(np.ones(4, np.float32), "cuda")
    yield "per-call overhead: a + b, 4 elements", lambda: t + t, lambda: s + s


def main():
    if not sorvek.is_available():
        raise SystemExit("no usable GPU in this build: nothing to time")
    if EMULATED:
        print("NOTE: emulated build. These times measure the host-side GPU emulator and say "
              "nothing about GPU speed; the run only shows that every case executes.\n")
    rows = [(case, gpu_time(ours), best_time(theirs)) for case, ours, theirs in
            cases(np.random.default_rng(0))]
    report(rows)


if __name__ == "__main__":
    main()
