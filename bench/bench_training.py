"""One training epoch of the digits MLP of scripts/example (64-128-10, relu, softmax
cross-entropy, Adam, batches of 64 over the 1,437 training images), in sorvek against the same
network written by hand in NumPy (forward, hand-derived backward, Adam) and, when it is installed,
PyTorch on the CPU, all measured in the same run. Ratios above 1 mean sorvek is slower.

PyTorch is optional: `.venv/bin/pip install -r bench/requirements-optional.txt`.

Run: PYTHONPATH=build/real/python .venv/bin/python bench/bench_training.py
"""

import os

import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

import sorvek
from common import best_time, numpy_mlp_gradients
from sorvek import nn, optim

BATCH, HIDDEN, CLASSES, LR = 64, 128, 10, 2e-3
BETA1, BETA2, EPS = 0.9, 0.999, 1e-8


def training_data():
    digits = load_digits()
    x, _, y, _ = train_test_split(digits.data, digits.target, test_size=0.2,
                                  stratify=digits.target, random_state=0)
    x = ((x - x.mean(axis=0)) / np.where(x.std(axis=0) > 0, x.std(axis=0), 1)).astype(np.float32)
    order = np.random.default_rng(0).permutation(len(x))
    return [(x[order[i:i + BATCH]], y[order[i:i + BATCH]]) for i in range(0, len(x), BATCH)]


def initial_weights():
    rng = np.random.default_rng(1)
    b1, b2 = 1 / np.sqrt(64), 1 / np.sqrt(HIDDEN)
    return [rng.uniform(-b1, b1, (64, HIDDEN)).astype(np.float32),
            rng.uniform(-b1, b1, HIDDEN).astype(np.float32),
            rng.uniform(-b2, b2, (HIDDEN, CLASSES)).astype(np.float32),
            rng.uniform(-b2, b2, CLASSES).astype(np.float32)]


def layer_weights():
    """initial_weights() with each weight matrix in the (out_features, in_features) layout of
    Linear layers."""
    return [np.ascontiguousarray(w.T) if w.ndim == 2 else w for w in initial_weights()]


def sorvek_epoch(batches):
    model = nn.Sequential(nn.Linear(64, HIDDEN), nn.ReLU(), nn.Linear(HIDDEN, CLASSES))
    model.load_state_dict(dict(zip(["0.weight", "0.bias", "2.weight", "2.bias"],
                                   layer_weights())))
    optimizer = optim.Adam(model.parameters(), lr=LR)
    loss_fn = nn.CrossEntropyLoss()

    def epoch():
        for x, y in batches:
            loss = loss_fn(model(sorvek.tensor(x)), y)
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
        return loss.item()

    return epoch


def numpy_epoch(batches):
    params = initial_weights()
    moments = [[np.zeros_like(p), np.zeros_like(p)] for p in params]
    step = [0]
    eye = np.eye(CLASSES, dtype=np.float32)

    def epoch():
        for x, y in batches:
            loss, grads = numpy_mlp_gradients(x, eye[y], params)
            step[0] += 1
            c1, c2 = 1 - BETA1 ** step[0], np.sqrt(1 - BETA2 ** step[0])
            for p, g, (m, v) in zip(params, grads, moments):
                m *= BETA1
                m += (1 - BETA1) * g
                v *= BETA2
                v += (1 - BETA2) * g * g
                p -= (LR / c1) * m / (np.sqrt(v) / c2 + EPS)
        return float(loss)

    return epoch


def torch_epoch(batches):
    import torch

    layers = torch.nn.Sequential(torch.nn.Linear(64, HIDDEN), torch.nn.ReLU(),
                                 torch.nn.Linear(HIDDEN, CLASSES))
    with torch.no_grad():
        for target, value in zip(layers.parameters(), layer_weights()):
            target.copy_(torch.from_numpy(value))
    optimizer = torch.optim.Adam(layers.parameters(), lr=LR)
    torch_batches = [(x, y) for x, y in batches]

    def epoch():
        for x, y in torch_batches:
            loss = torch.nn.functional.cross_entropy(layers(torch.from_numpy(x)),
                                                     torch.from_numpy(y))
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
        return loss.item()

    return epoch, torch.__version__, torch.get_num_threads()


def main():
    batches = training_data()
    ours = sorvek_epoch(batches)
    by_hand = numpy_epoch(batches)
    # The three implementations start from the same weights and agree on the first epoch's loss.
    print(f"last batch loss after one epoch: sorvek {ours():.4f}, NumPy {by_hand():.4f}", end="")
    rows = [("sorvek", best_time(ours, repeat=9, number=1))]
    rows.append(("NumPy by hand", best_time(by_hand, repeat=9, number=1)))
    try:
        theirs, version, threads = torch_epoch(batches)
    except ImportError:
        print("\n(PyTorch is not installed: bench/requirements-optional.txt adds it)")
    else:
        print(f", PyTorch {theirs():.4f}")
        rows.append((f"PyTorch {version} CPU ({threads} threads)",
                     best_time(theirs, repeat=9, number=1)))
    threads = os.environ.get("OMP_NUM_THREADS", "default")
    print(f"\none epoch of the digits MLP: {len(batches)} batches of {BATCH}, best of 9 "
          f"(OMP_NUM_THREADS={threads})")
    print(f"{'implementation':40} {'epoch':>10} {'per batch':>10} {'sorvek / it':>12}")
    for name, seconds in rows:
        print(f"{name:40} {seconds * 1e3:8.2f}ms {seconds / len(batches) * 1e6:8.1f}us "
              f"{rows[0][1] / seconds:12.2f}")


if __name__ == "__main__":
    main()
