"""Row gathers on the host against NumPy (and PyTorch's CPU build when it is installed), float32:
an embedding lookup `weight[idx]` with an int64 index tensor against `numpy.take(weight, idx,
axis=0)`, `index_select` along dim 0, and `gather` along dim 1 against
`numpy.take_along_axis`, for tables in and out of cache. Samples are interleaved in one run;
ratios above 1 mean sorvek is slower.

Run: PYTHONPATH=build/real/python .venv/bin/python bench/bench_indexing.py
"""

import numpy as np

import sorvek
from common import best_times

try:  # an optional benchmark requirement, never a dependency
    import torch
except ImportError:
    torch = None

# (rows of the table, row length, lookups): a small vocabulary in cache, a large one out of it.
CASES = [(1000, 64, 4096), (50000, 256, 16384)]


def cases(rows, width, lookups):
    """(name, sorvek call, NumPy call, PyTorch call or None) for one table size."""
    rng = np.random.default_rng(rows)
    table = rng.standard_normal((rows, width), dtype=np.float32)
    idx = rng.integers(0, rows, lookups)
    columns = rng.integers(0, width, (rows, 8))
    t, i, c = (sorvek.from_numpy(table), sorvek.from_numpy(idx), sorvek.from_numpy(columns))
    tt = ti = tc = None
    if torch is not None:
        tt, ti, tc = torch.from_numpy(table), torch.from_numpy(idx), torch.from_numpy(columns)
    return [
        ("weight[idx]", lambda: t[i], lambda: np.take(table, idx, axis=0),
         tt is not None and (lambda: tt[ti])),
        ("index_select(0)", lambda: t.index_select(0, i), lambda: np.take(table, idx, axis=0),
         tt is not None and (lambda: tt.index_select(0, ti))),
        ("gather(1)", lambda: t.gather(1, c), lambda: np.take_along_axis(table, columns, 1),
         tt is not None and (lambda: tt.gather(1, tc))),
    ]


def main():
    print(f"{'case':16} {'table':>13} {'lookups':>8} {'sorvek':>10} {'/numpy':>7} {'/torch':>7}")
    for rows, width, lookups in CASES:
        for name, ours, numpy_fn, torch_fn in cases(rows, width, lookups):
            fns = [ours, numpy_fn] + ([torch_fn] if torch_fn else [])
            times = best_times(fns, repeat=15, target=0.005)
            vs_torch = f"{times[0] / times[2]:7.2f}" if torch_fn else "      -"
            print(f"{name:16} {rows:>6}x{width:<6} {lookups:8} {times[0] * 1e6:8.1f}us "
                  f"{times[0] / times[1]:7.2f} {vs_torch}")


if __name__ == "__main__":
    main()
