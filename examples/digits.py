"""Train two classifiers on scikit-learn's handwritten digits (8x8 images, 1,797 samples, shipped
with scikit-learn): an MLP and a small 1-D convolutional network that reads the 8 image rows as 8
channels. Each trains with Adam on a fixed train/test split, on the GPU when one is usable; the
program prints the test accuracy of each, the wall time and the targets it meets, draws the loss
and accuracy curves into a PNG, and saves the MLP, reloads it into a fresh model and checks that
the reloaded model scores the same.

Run: scripts/example [--device cpu|cuda|auto] [--epochs N] [--seed S] [--out DIR]
Data-parallel: mpirun -n 2 .venv/bin/python examples/digits.py --distributed (rank 0 reports)
"""

import time

START = time.perf_counter()  # the wall time includes importing the libraries below

import argparse  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402

import matplotlib  # noqa: E402

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from tqdm import tqdm  # noqa: E402

import sorvek  # noqa: E402
import sorvek.distributed as dist  # noqa: E402
from sorvek import nn, optim  # noqa: E402
from sorvek.nn.parallel import DistributedDataParallel  # noqa: E402
from sorvek.utils.data import DistributedSampler  # noqa: E402

SPLIT_SEED = 0  # the train/test split is the same for every --seed
BATCH = 64
LEARNING_RATE = 2e-3
TARGET_ACCURACY = 0.97
TARGET_SECONDS = 30.0


def mlp():
    return nn.Sequential(nn.Linear(64, 128), nn.ReLU(), nn.Linear(128, 10))


def conv_net():
    # (batch, 8 rows, 8 columns): two convolutions along the columns, then a linear classifier.
    return nn.Sequential(
        nn.Conv1d(8, 32, kernel_size=3, padding=1), nn.ReLU(),
        nn.Conv1d(32, 32, kernel_size=3, padding=1), nn.ReLU(),
        nn.Flatten(), nn.Linear(32 * 8, 10))


def load_data():
    """(train images, test images, train labels, test labels); images (n, 8, 8) float32, each
    pixel standardised by the training set's mean and deviation."""
    digits = load_digits()
    x_train, x_test, y_train, y_test = train_test_split(
        digits.images, digits.target, test_size=0.2, stratify=digits.target,
        random_state=SPLIT_SEED)
    mean, deviation = x_train.mean(axis=0), x_train.std(axis=0)
    deviation[deviation == 0] = 1.0  # pixels that are blank in every training image
    return ((x_train - mean) / deviation).astype(np.float32), \
        ((x_test - mean) / deviation).astype(np.float32), y_train, y_test


@sorvek.no_grad()
def accuracy(model, images, labels, device, shape):
    logits = model(sorvek.tensor(images.reshape(shape), device=device))
    return float((logits.numpy().argmax(axis=1) == labels).mean())


def train(name, model, data, args, device, shape):
    """Adam over shuffled batches; returns the per-epoch curves."""
    x_train, x_test, y_train, y_test = data
    model.to(device)
    # Data-parallel: this rank's replica trains on its shard of each epoch's order.
    net = DistributedDataParallel(model) if args.distributed else model
    sampler = DistributedSampler(range(len(x_train)), seed=args.seed) if args.distributed else None
    optimizer = optim.Adam(model.parameters(), lr=LEARNING_RATE)
    loss_fn = nn.CrossEntropyLoss()
    order = np.random.default_rng(args.seed)
    curves = {"loss": [], "train": [], "test": []}
    batches = (len(sampler or x_train) + BATCH - 1) // BATCH
    if args.steps:
        batches = min(batches, args.steps)
    for epoch in range(1, args.epochs + 1):
        permutation = order.permutation(len(x_train))
        if sampler is not None:
            sampler.set_epoch(epoch)
            permutation = np.array(list(sampler))
        total_loss = correct = seen = 0
        bar = tqdm(total=batches, desc=f"{name} epoch {epoch:2d}/{args.epochs}", unit="batch",
                   leave=True, disable=None, dynamic_ncols=True)
        terminal = not bar.disable
        for b in range(batches):
            rows = permutation[b * BATCH:(b + 1) * BATCH]
            x = sorvek.tensor(x_train[rows].reshape((len(rows),) + shape[1:]), device=device)
            labels = y_train[rows]
            logits = net(x)
            loss = loss_fn(logits, labels)
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            total_loss += loss.item() * len(rows)
            correct += int((logits.numpy().argmax(axis=1) == labels).sum())
            seen += len(rows)
            bar.set_postfix(loss=f"{total_loss / seen:.4f}", acc=f"{correct / seen:.3f}",
                            refresh=False)
            bar.update()
        curves["loss"].append(total_loss / seen)
        curves["train"].append(correct / seen)
        curves["test"].append(accuracy(model, x_test, y_test, device, (-1,) + shape[1:]))
        bar.set_postfix(loss=f"{total_loss / seen:.4f}", acc=f"{correct / seen:.3f}",
                        test_acc=f"{curves['test'][-1]:.3f}")
        bar.close()
        if not terminal:  # one line per epoch instead of the bar
            print(f"{name} epoch {epoch:2d}/{args.epochs}  loss {curves['loss'][-1]:.6f}  "
                  f"train accuracy {curves['train'][-1]:.4f}  "
                  f"test accuracy {curves['test'][-1]:.4f}")
    return curves


def plot(curves, path):
    figure, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    for i, (name, c) in enumerate(curves.items()):
        epochs, color = range(1, len(c["loss"]) + 1), f"C{i}"
        left.plot(epochs, c["loss"], marker="o", color=color, label=name)
        right.plot(epochs, c["train"], marker="o", color=color, label=f"{name} train")
        right.plot(epochs, c["test"], marker="s", linestyle="--", color=color,
                   label=f"{name} test")
    left.set(title="training loss (cross-entropy)", xlabel="epoch", yscale="log")
    right.set(title="accuracy", xlabel="epoch", ylim=(0.8, 1.0))
    right.axhline(TARGET_ACCURACY, color="grey", linewidth=0.8)
    for axes in (left, right):
        axes.grid(alpha=0.3)
        axes.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def parse_args():
    default_out = pathlib.Path(__file__).resolve().parent.parent / "build" / "digits"
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--device", default="auto", choices=["auto", "cpu", "cuda", "cuda:0"],
                        help="auto (the default) is cuda when a GPU is usable, else cpu")
    parser.add_argument("--epochs", type=int, default=15, help="epochs per model (default: 15)")
    parser.add_argument("--seed", type=int, default=0,
                        help="seed of the initial weights and the batch order (default: 0)")
    parser.add_argument("--out", type=pathlib.Path, default=default_out,
                        help=f"folder for the curves and the checkpoint (default: {default_out})")
    parser.add_argument("--steps", type=int, default=0,
                        help="at most this many batches per epoch, for quick runs (default: all)")
    parser.add_argument("--distributed", action="store_true",
                        help="data-parallel over the processes mpirun started (MPI backend)")
    args = parser.parse_args()
    if args.epochs < 1:
        parser.error("--epochs must be at least 1")
    return args


def main():
    args = parse_args()
    device = args.device
    if device == "auto":
        device = "cuda" if sorvek.is_available() else "cpu"
    sorvek.manual_seed(args.seed)
    if args.distributed:
        dist.init("mpi")
        if dist.rank() != 0:  # rank 0 prints, plots and writes the checkpoint
            sys.stdout = open(os.devnull, "w")
    data = load_data()
    x_train, x_test, y_train, y_test = data
    print(f"digits: {len(x_train)} training and {len(x_test)} test images; device {device}, "
          f"seed {args.seed}, {args.epochs} epochs, batch {BATCH}")

    models = {"MLP": (mlp(), (-1, 64)), "Conv1d": (conv_net(), (-1, 8, 8))}
    curves = {name: train(name, model, data, args, device, shape)
              for name, (model, shape) in models.items()}

    if args.distributed and dist.rank() != 0:
        return
    args.out.mkdir(parents=True, exist_ok=True)
    figure_path = args.out / "digits_curves.png"
    plot(curves, figure_path)

    # Checkpoint round trip: a fresh MLP with other initial weights takes the saved state.
    checkpoint = args.out / "digits_mlp.npz"
    sorvek.save(models["MLP"][0].state_dict(), checkpoint)
    reloaded = mlp().to(device)
    reloaded.load_state_dict(sorvek.load(checkpoint, device=device))
    mlp_accuracy = curves["MLP"]["test"][-1]
    reloaded_accuracy = accuracy(reloaded, x_test, y_test, device, (-1, 64))

    seconds = time.perf_counter() - START
    print()
    for name, c in curves.items():
        print(f"{name:7s} test accuracy {c['test'][-1]:.4f}  (final training loss "
              f"{c['loss'][-1]:.6f})")
    print(f"checkpoint {checkpoint}: the reloaded MLP scores {reloaded_accuracy:.4f} "
          f"({'the same' if reloaded_accuracy == mlp_accuracy else 'DIFFERENT'})")
    print(f"curves: {figure_path}")
    print(f"wall time {seconds:.1f} s")
    met = {True: "met", False: "missed"}
    print(f"targets: MLP test accuracy >= {TARGET_ACCURACY:.0%}: "
          f"{met[mlp_accuracy >= TARGET_ACCURACY]}; whole run < {TARGET_SECONDS:.0f} s: "
          f"{met[seconds < TARGET_SECONDS]}")


if __name__ == "__main__":
    main()
