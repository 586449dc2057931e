"""Timing helpers shared by the benchmarks: best-of-N wall time, interleaved comparisons and a
ratio table."""

import time


def calls_per_sample(fn, target=0.02):
    """How many calls of fn take about `target` seconds (at least one)."""
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        if time.perf_counter() - start > target or number >= 1 << 20:
            return number
        number *= 4


def sample(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def best_time(fn, repeat=7, number=None):
    """Best time of one call in seconds; `number` calls per sample (chosen for ~20 ms if None)."""
    number = number or calls_per_sample(fn)
    return min(sample(fn, number) for _ in range(repeat))


def best_times(fns, repeat=25, target=0.001):
    """Best time of one call of each fn, their samples interleaved so that a noisy neighbour
    slows every candidate alike. Samples are short (about `target` seconds, at least one call)
    and many: on a shared machine a sample that nobody interrupted is then likely for each."""
    numbers = [calls_per_sample(fn, target) for fn in fns]
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, (fn, number) in enumerate(zip(fns, numbers)):
            best[i] = min(best[i], sample(fn, number))
    return best


def report(rows):
    """rows: (case, sorvek seconds, numpy seconds). Ratio > 1 means sorvek is slower."""
    print(f"{'case':48} {'sorvek':>12} {'numpy':>12} {'ratio':>7}")
    for case, ours, theirs in rows:
        print(f"{case:48} {ours * 1e6:10.1f}us {theirs * 1e6:10.1f}us {ours / theirs:7.2f}")
