"""Autograd costs against NumPy, in one run: the recording overhead per operation on small
tensors (grad mode on vs off), and one forward + backward + SGD step of a 2-layer MLP
(batch 64, 64-256-10, relu, softmax cross-entropy) against the same network written by hand in
NumPy (forward, hand-derived backward, update).

Run: PYTHONPATH=build/real/python .venv/bin/python bench/bench_autograd.py
"""

import numpy as np

import sorvek
from common import best_time, numpy_mlp_gradients, report


def recording_overhead():
    x = sorvek.from_numpy(np.ones((8, 8), np.float32), requires_grad=True)
    y = sorvek.from_numpy(np.ones((8, 8), np.float32), requires_grad=True)
    ops = {"a + b": lambda: x + y, "a * 2.0": lambda: x * 2.0, "relu": x.relu,
           "a @ b": lambda: x @ y, "sum": x.sum, "a[1:]": lambda: x[1:]}
    print(f"{'operation (8 x 8)':24} {'grad on':>10} {'grad off':>10} {'recording':>10}")
    for name, op in ops.items():
        on = best_time(op)
        sorvek._set_grad_enabled(False)
        off = best_time(op)
        sorvek._set_grad_enabled(True)
        print(f"{name:24} {on * 1e6:8.2f}us {off * 1e6:8.2f}us {(on - off) * 1e6:8.2f}us")


def mlp_step_rows():
    rng = np.random.default_rng(0)
    batch, inputs, hidden, classes, lr = 64, 64, 256, 10, np.float32(0.01)
    x = rng.standard_normal((batch, inputs), dtype=np.float32)
    onehot = np.eye(classes, dtype=np.float32)[rng.integers(0, classes, batch)]
    w1 = rng.standard_normal((inputs, hidden), dtype=np.float32) * np.float32(0.1)
    b1 = np.zeros(hidden, np.float32)
    w2 = rng.standard_normal((hidden, classes), dtype=np.float32) * np.float32(0.1)
    b2 = np.zeros(classes, np.float32)

    params = [w1.copy(), b1.copy(), w2.copy(), b2.copy()]

    def numpy_step():
        loss, grads = numpy_mlp_gradients(x, onehot, params)
        for p, g in zip(params, grads):
            p -= lr * g
        return loss

    tx, tt = sorvek.from_numpy(x), sorvek.from_numpy(onehot)
    tparams = [sorvek.from_numpy(p.copy(), requires_grad=True) for p in (w1, b1, w2, b2)]

    def sorvek_forward():
        tw1, tb1, tw2, tb2 = tparams
        return sorvek._cross_entropy_fused((tx @ tw1 + tb1).relu() @ tw2 + tb2, tt)

    def sorvek_step():
        loss = sorvek_forward()
        loss.backward()
        sorvek._set_grad_enabled(False)
        for p in tparams:
            p.copy_(p - p.grad * 0.01)
            p.zero_grad()
        sorvek._set_grad_enabled(True)
        return loss

    def numpy_forward():
        w1, b1, w2, b2 = params
        logits = np.maximum(x @ w1 + b1, 0) @ w2 + b2
        shifted = logits - logits.max(axis=1, keepdims=True)
        return -(onehot * (shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True)))).sum() / batch

    return [("MLP forward (64, 64-256-10)", best_time(sorvek_forward), best_time(numpy_forward)),
            ("MLP forward + backward + SGD", best_time(sorvek_step), best_time(numpy_step))]


def main():
    recording_overhead()
    print()
    report(mlp_step_rows())


if __name__ == "__main__":
    main()
