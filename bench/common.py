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


def numpy_mlp_gradients(x, onehot, params):
    """A relu MLP (w1, b1, w2, b2) with a mean softmax cross-entropy, by hand in NumPy: the loss
    and the gradients of the four parameters, in their order."""
    import numpy as np

    w1, b1, w2, b2 = params
    h_pre = x @ w1 + b1
    h = np.maximum(h_pre, 0)
    logits = h @ w2 + b2
    shifted = logits - logits.max(axis=1, keepdims=True)
    e = np.exp(shifted)
    s = e.sum(axis=1, keepdims=True)
    loss = -(onehot * (shifted - np.log(s))).sum() / len(x)
    d_logits = (e / s - onehot) / len(x)
    d_h = (d_logits @ w2.T) * (h_pre > 0)
    return loss, (x.T @ d_h, d_h.sum(axis=0), h.T @ d_logits, d_logits.sum(axis=0))
