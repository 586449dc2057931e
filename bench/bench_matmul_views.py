"""Matrix products of transposed operands against the dense product, float32: `a @ b.T`,
`a.T @ b` and `a.T @ b.T` against `a @ b` at 256 and 1024, on the host and (when the build has
one) on the GPU. The transposed operands are read in place through the GEMM transpose flags, so
every ratio should be close to 1; a ratio well above 1 means a copy came back.

On the emulated build the GPU rows run once each with the emulator's naive GEMM: the host rows
are the ones that measure; the GPU rows only exercise the path.

Run: PYTHONPATH=build/emulated/python .venv/bin/python bench/bench_matmul_views.py
"""

import pathlib

import numpy as np

import sorvek
from common import best_time, best_times

EMULATED = pathlib.Path(sorvek._C.__file__).with_name("libgpuemu.so").exists()
LAYOUTS = {"a @ b.T": lambda a, b: a @ b.T, "a.T @ b": lambda a, b: a.T @ b,
           "a.T @ b.T": lambda a, b: a.T @ b.T}


def timed(device, size):
    """(seconds of a @ b, {layout: seconds}) for square operands of `size`."""
    rng = np.random.default_rng(size)
    a, b = (sorvek.from_numpy(rng.standard_normal((size, size), np.float32), device)
            for _ in range(2))

    def call(product):
        def run():
            product(a, b)
            if device == "cuda":
                sorvek._synchronize()
        return run

    fns = [call(lambda x, y: x @ y)] + [call(f) for f in LAYOUTS.values()]
    if device == "cuda" and EMULATED:
        times = [best_time(fn, repeat=1, number=1) for fn in fns]
    else:
        times = best_times(fns, repeat=9, target=0.02)
    return times[0], dict(zip(LAYOUTS, times[1:]))


def main():
    devices = ["cpu"] + (["cuda"] if sorvek.is_available() else [])
    # The emulator's naive GEMM at 1024 would take minutes and measure nothing.
    gpu_sizes = (256,) if EMULATED else (256, 1024)
    print(f"{'device':6} {'size':>5} {'layout':10} {'a @ b':>11} {'layout':>11} {'ratio':>6}")
    for device in devices:
        for size in gpu_sizes if device == "cuda" else (256, 1024):
            dense, layouts = timed(device, size)
            for name, seconds in layouts.items():
                print(f"{device:6} {size:5} {name:10} {dense * 1e3:9.3f}ms {seconds * 1e3:9.3f}ms "
                      f"{seconds / dense:6.2f}")


if __name__ == "__main__":
    main()
