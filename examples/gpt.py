"""Train a small character-level GPT on Python source: the standard library's own top-level .py
files of the running interpreter (a fixed, sorted list; nothing is downloaded), the first 90% of
their characters for training and the last 10% for validation.

The model: token and position embeddings, pre-LayerNorm blocks of causal multi-head
self-attention and a GELU MLP (tanh form), a final LayerNorm and a head tied to the token embedding. It trains
with AdamW (weight decay on the matrices only), a linear warm-up then a cosine decay of the
learning rate and gradient clipping at 1.0, shows a progress bar with the loss and tokens per
second, measures the validation loss at intervals, keeps a checkpoint that `--resume` continues
from exactly, draws the train and validation loss into a PNG and ends with generated text.

Run: scripts/example gpt [--device cpu|cuda|auto] [--steps N] [--out DIR] [--resume] ...
Data-parallel: mpirun -n 2 .venv/bin/python examples/gpt.py --distributed (rank 0 reports)
"""

import time

START = time.perf_counter()  # the wall time includes importing the libraries below

import argparse  # noqa: E402
import math  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402
import sysconfig  # noqa: E402

import numpy as np  # noqa: E402
from tqdm import tqdm  # noqa: E402

import sorvek  # noqa: E402
import sorvek.distributed as dist  # noqa: E402
from sorvek import nn, optim  # noqa: E402
from sorvek.nn import functional as F  # noqa: E402
from sorvek.nn.parallel import DistributedDataParallel  # noqa: E402

TARGET_SECONDS = 300.0
CHECKPOINT = "gpt_checkpoint.npz"
# A shorter memory of the squared gradients than the usual 0.999 suits a run of few steps.
BETAS = (0.9, 0.99)
# A fixed alphabet, so that the vocabulary does not depend on the corpus: newline, the printable
# ASCII characters, and one symbol for everything else (tabs, non-ASCII letters).
ALPHABET = "\n" + "".join(chr(c) for c in range(32, 127)) + "\N{REPLACEMENT CHARACTER}"
UNKNOWN = len(ALPHABET) - 1
# The options that define the run (model, data, schedule): a checkpoint keeps them, so that a
# resumed run continues the same training.
RUN_OPTIONS = ("steps", "seed", "layers", "heads", "width", "context", "batch", "dropout", "lr",
               "min_lr", "warmup", "weight_decay", "eval_interval", "eval_batches", "corpus")


# ---- data -------------------------------------------------------------------------------------

def corpus_files(folder=None):
    """The sorted top-level .py files of `folder` (by default the standard library's folder of
    the running interpreter)."""
    folder = pathlib.Path(folder or sysconfig.get_paths()["stdlib"])
    files = sorted(folder.glob("*.py"))
    if not files:
        raise SystemExit(f"gpt: no .py files in {folder}")
    return files


def encode(text: str) -> np.ndarray:
    """Token ids (uint8) of the characters of `text` in ALPHABET."""
    table = np.full(128, UNKNOWN, dtype=np.uint8)
    for i, c in enumerate(ALPHABET[:-1]):
        table[ord(c)] = i
    codes = np.frombuffer(text.encode("utf-32-le"), dtype=np.uint32)
    return np.where(codes < 128, table[np.minimum(codes, 127)], UNKNOWN).astype(np.uint8)


def decode(ids) -> str:
    return "".join(ALPHABET[i] for i in ids)


def load_corpus(folder=None):
    """(train ids, validation ids, number of files): the files' texts joined, split 90/10."""
    files = corpus_files(folder)
    text = "\n".join(f.read_text(encoding="utf-8", errors="replace") for f in files)
    ids = encode(text)
    cut = int(0.9 * len(ids))
    return ids[:cut], ids[cut:], len(files)


def batch(data: np.ndarray, rows: int, context: int, rng) -> tuple[np.ndarray, np.ndarray]:
    """`rows` windows of `context` ids at random offsets, and the same windows shifted by one
    (the next character of each position), as int64 arrays."""
    if len(data) <= context:
        raise SystemExit(f"gpt: the corpus part of {len(data)} characters is shorter than the "
                         f"context of {context}")
    starts = rng.integers(0, len(data) - context, size=rows)
    windows = data[starts[:, None] + np.arange(context + 1)].astype(np.int64)
    return windows[:, :-1], windows[:, 1:]


def train_batch(data, step: int, args):
    # Drawn from the seed and the step alone, so a resumed run sees the batches it would have.
    # Data-parallel: each rank draws its own rows (the step's batch is batch x world size).
    key = [args.seed, 0, step] + ([dist.rank()] if args.distributed else [])
    return batch(data, args.batch, args.context, np.random.default_rng(key))


def eval_batches(data, args):
    """The same validation batches at every evaluation, so the curve compares like with like."""
    rng = np.random.default_rng([args.seed, 1])
    return [batch(data, args.batch, args.context, rng) for _ in range(args.eval_batches)]


# ---- model ------------------------------------------------------------------------------------

class CausalSelfAttention(nn.Module):
    def __init__(self, width: int, heads: int, dropout: float):
        super().__init__()
        if width % heads:
            raise SystemExit(f"gpt: the width {width} is not a multiple of the {heads} heads")
        self.heads = heads
        self.dropout = dropout  # of the attention weights, in training
        self.c_attn = nn.Linear(width, 3 * width)  # queries, keys and values in one product
        self.c_proj = nn.Linear(width, width)
        self.resid_dropout = nn.Dropout(dropout)

    def forward(self, x):
        B, T, C = x.shape
        # (B, T, 3, heads, hd) -> three (B, heads, T, hd) views of the one product, no copies
        # (measured: split's backward costs less than indexing's)
        qkv = self.c_attn(x).view(B, T, 3, self.heads, C // self.heads).split(1, dim=2)
        q, k, v = (t.squeeze(2).transpose(1, 2) for t in qkv)
        y = F.scaled_dot_product_attention(q, k, v, is_causal=True,
                                           dropout_p=self.dropout if self.training else 0.0)
        # The fused result is stored (B, T, heads, hd): merging the heads needs no copy.
        return self.resid_dropout(self.c_proj(y.transpose(1, 2).reshape(B, T, C)))


class MLP(nn.Module):
    def __init__(self, width: int, dropout: float):
        super().__init__()
        self.c_fc = nn.Linear(width, 4 * width)
        self.gelu = nn.GELU(approximate="tanh")  # GPT-2's form of GELU
        self.c_proj = nn.Linear(4 * width, width)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x):
        return self.dropout(self.c_proj(self.gelu(self.c_fc(x))))


class Block(nn.Module):
    def __init__(self, width: int, heads: int, dropout: float):
        super().__init__()
        self.ln_1 = nn.LayerNorm(width)
        self.attn = CausalSelfAttention(width, heads, dropout)
        self.ln_2 = nn.LayerNorm(width)
        self.mlp = MLP(width, dropout)

    def forward(self, x):
        x = x + self.attn(self.ln_1(x))
        return x + self.mlp(self.ln_2(x))


class GPT(nn.Module):
    def __init__(self, vocab: int, context: int, layers: int, heads: int, width: int,
                 dropout: float = 0.0):
        super().__init__()
        self.context = context
        self.wte = nn.Embedding(vocab, width)
        self.wpe = nn.Embedding(context, width)
        self.drop = nn.Dropout(dropout)
        self.h = nn.ModuleList([Block(width, heads, dropout) for _ in range(layers)])
        self.ln_f = nn.LayerNorm(width)
        self.apply(self._init_weights)
        # The residual projections start smaller, so the sum over the layers keeps its scale.
        for name, p in self.named_parameters():
            if name.endswith("c_proj.weight"):
                nn.init.normal_(p, mean=0.0, std=0.02 / math.sqrt(2 * layers))

    @staticmethod
    def _init_weights(module):
        if isinstance(module, (nn.Linear, nn.Embedding)):
            nn.init.normal_(module.weight, mean=0.0, std=0.02)
        if isinstance(module, nn.Linear) and module.bias is not None:
            nn.init.zeros_(module.bias)

    def forward(self, idx, targets=None):
        """Logits (B, T, vocab) of the next character at each position of idx (B, T), and the
        mean cross-entropy against targets (B, T) when given."""
        B, T = idx.shape
        if T > self.context:
            raise ValueError(f"a sequence of {T} tokens is longer than the context {self.context}")
        positions = sorvek.arange(T, device=idx.device)
        x = self.drop(self.wte(idx) + self.wpe(positions))
        for block in self.h:
            x = block(x)
        logits = F.linear(self.ln_f(x), self.wte.weight)  # the head shares the token embedding
        if targets is None:
            return logits, None
        return logits, F.cross_entropy(logits.reshape(B * T, -1), targets.reshape(B * T))


def parameter_groups(model, weight_decay: float):
    """AdamW groups: decay for the matrices (linear weights and embeddings), none for the biases
    and the LayerNorm scales."""
    decay, no_decay = [], []
    for _, p in model.named_parameters():
        (decay if p.dim() >= 2 else no_decay).append(p)
    return [{"params": decay, "weight_decay": weight_decay},
            {"params": no_decay, "weight_decay": 0.0}]


def lr_factor(step: int, args) -> float:
    """The learning rate of `step` as a fraction of args.lr: linear warm-up over args.warmup
    steps, then a cosine decay to args.min_lr at the last step."""
    if step < args.warmup:
        return (step + 1) / args.warmup
    progress = (step - args.warmup) / max(1, args.steps - args.warmup)
    floor = args.min_lr / args.lr
    return floor + (1.0 - floor) * 0.5 * (1.0 + math.cos(math.pi * min(progress, 1.0)))


@sorvek.no_grad()
def evaluate(model, batches, device) -> float:
    model.eval()
    total = 0.0
    for x, y in batches:
        _, loss = model(sorvek.tensor(x, device=device), sorvek.tensor(y, device=device))
        total += loss.item()
    model.train()
    return total / len(batches)


def _top_k_floor(logits: np.ndarray, k: int) -> np.ndarray:
    """The k-th largest value of each row (the smallest logit top-k sampling keeps)."""
    k = min(k, logits.shape[-1])
    return np.partition(logits, -k, axis=-1)[..., -k:].min(axis=-1, keepdims=True)


@sorvek.no_grad()
def generate(model, prompt: str, length: int, temperature: float, top_k: int, device) -> str:
    """`prompt` continued by `length` characters, each drawn from the softmax of the last
    position's logits divided by `temperature`, among the `top_k` most likely."""
    model.eval()
    ids = list(encode(prompt))
    for _ in range(length):
        window = sorvek.tensor(np.array([ids[-model.context:]], dtype=np.int64), device=device)
        logits, _ = model(window)
        last = logits[:, -1, :] * (1.0 / temperature)
        if top_k:
            floor = sorvek.tensor(_top_k_floor(last.numpy(), top_k), device=device)
            last = last.masked_fill(last < floor, float("-inf"))
        ids.append(int(sorvek.multinomial(F.softmax(last, dim=-1), 1).item()))
    model.train()
    return decode(ids)


# ---- training ---------------------------------------------------------------------------------

def save_checkpoint(path, model, optimizer, scheduler, step, history, args):
    sorvek.save({"model": model.state_dict(), "optimizer": optimizer.state_dict(),
                 "scheduler": scheduler.state_dict(), "step": step, "history": history,
                 "options": {name: str(getattr(args, name)) if name == "corpus"
                             else getattr(args, name) for name in RUN_OPTIONS}}, path)


def train(args, device, train_ids, val_ids):
    """Train from scratch, or from the checkpoint in args.out with args.resume; returns the model
    and the history: the training loss of every step and (step, validation loss) pairs."""
    checkpoint = args.out / CHECKPOINT
    state = None
    if args.resume:
        if not checkpoint.exists():
            raise SystemExit(f"gpt: --resume: no checkpoint at {checkpoint}")
        state = sorvek.load(checkpoint, device)
    sorvek.manual_seed(args.seed)
    model = GPT(len(ALPHABET), args.context, args.layers, args.heads, args.width,
                args.dropout).to(device)
    optimizer = optim.AdamW(parameter_groups(model, args.weight_decay), lr=args.lr,
                            betas=BETAS)
    scheduler = optim.lr_scheduler.LambdaLR(optimizer, lambda step: lr_factor(step, args))
    history = {"train": [], "val": []}
    first = 0
    if state is not None:
        model.load_state_dict(state["model"])
        optimizer.load_state_dict(state["optimizer"])
        scheduler.load_state_dict(state["scheduler"])
        first, history = int(state["step"]), state["history"]
        history = {"train": list(history["train"]), "val": [list(v) for v in history["val"]]}
    net = DistributedDataParallel(model) if args.distributed else model
    writes = not args.distributed or dist.rank() == 0  # one checkpoint, from rank 0
    validation = eval_batches(val_ids, args)
    last = min(args.steps, args.stop_after or args.steps)
    bar = tqdm(total=args.steps, initial=first, desc="gpt", unit="step", disable=None,
               dynamic_ncols=True)
    tokens, started = 0, time.perf_counter()
    for step in range(first, last):
        # Dropout draws from the generator: seeded by the step, it is the same after a resume.
        sorvek.manual_seed(args.seed * 1_000_003 + step)
        x, y = train_batch(train_ids, step, args)
        _, loss = net(sorvek.tensor(x, device=device), sorvek.tensor(y, device=device))
        optimizer.zero_grad(set_to_none=True)
        loss.backward()
        nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        optimizer.step()
        scheduler.step()
        history["train"].append(loss.item())
        tokens += x.size * (dist.world_size() if args.distributed else 1)  # all ranks' tokens
        rate = tokens / (time.perf_counter() - started)
        bar.set_postfix(loss=f"{history['train'][-1]:.4f}", tok_s=f"{rate:,.0f}", refresh=False)
        bar.update()
        done = step + 1
        if done % args.eval_interval == 0 or done == args.steps:
            history["val"].append([done, evaluate(model, validation, device)])
            bar.write(f"step {done:5d}/{args.steps}  train loss {history['train'][-1]:.4f}  "
                      f"validation loss {history['val'][-1][1]:.4f}  {rate:,.0f} tokens/s")
            if writes:
                save_checkpoint(checkpoint, model, optimizer, scheduler, done, history, args)
    bar.close()
    if last < args.steps and first < last and writes:  # stopped early: resume from here
        save_checkpoint(checkpoint, model, optimizer, scheduler, last, history, args)
    return model, history


def plot(history, path):
    # Imported here, not at the top: the benchmark imports this file for the model alone.
    import matplotlib

    matplotlib.use("Agg")  # files only, no display
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(8, 4.5))
    losses = np.array(history["train"])
    steps = np.arange(1, len(losses) + 1)
    axes.plot(steps, losses, color="C0", alpha=0.3, linewidth=0.8, label="train (each step)")
    if len(losses) >= 20:
        window = 20
        smooth = np.convolve(losses, np.ones(window) / window, mode="valid")
        axes.plot(steps[window - 1:], smooth, color="C0", label=f"train ({window}-step mean)")
    if history["val"]:
        at, val = zip(*history["val"])
        axes.plot(at, val, color="C1", marker="o", label="validation")
    axes.set(title="character-level GPT: cross-entropy", xlabel="step", ylabel="loss")
    axes.grid(alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def parse_args(argv=None):
    default_out = pathlib.Path(__file__).resolve().parent.parent / "build" / "gpt"
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    add = parser.add_argument
    add("--device", default="auto", choices=["auto", "cpu", "cuda", "cuda:0"],
        help="auto is cuda when a GPU is usable, else cpu")
    add("--steps", type=int, default=2000, help="training steps")
    add("--seed", type=int, default=0, help="seed of the initial weights and the batches")
    add("--out", type=pathlib.Path, default=default_out,
        help="folder for the checkpoint and the loss curves")
    add("--resume", action="store_true",
        help="continue from the checkpoint in --out (its model, data and schedule options apply)")
    add("--stop-after", type=int, default=0,
        help="stop after this step, leaving a checkpoint that --resume continues from")
    add("--corpus", type=pathlib.Path, default=None,
        help="a folder whose top-level .py files are the corpus (default: the standard library)")
    add("--layers", type=int, default=4)
    add("--heads", type=int, default=4)
    add("--width", type=int, default=128, help="embedding width")
    add("--context", type=int, default=64, help="characters per sequence")
    add("--batch", type=int, default=12, help="sequences per step")
    add("--dropout", type=float, default=0.0)
    add("--lr", type=float, default=2e-3, help="peak learning rate")
    add("--min-lr", type=float, default=2e-4, help="learning rate at the last step")
    add("--warmup", type=int, default=100, help="steps of linear warm-up")
    add("--weight-decay", type=float, default=0.1)
    add("--eval-interval", type=int, default=250, help="steps between validation losses")
    add("--eval-batches", type=int, default=20, help="batches per validation loss")
    add("--sample-chars", type=int, default=300, help="characters generated at the end")
    add("--temperature", type=float, default=0.8)
    add("--top-k", type=int, default=20)
    add("--distributed", action="store_true",
        help="data-parallel over the processes mpirun started (MPI backend)")
    args = parser.parse_args(argv)
    for name in ("steps", "layers", "heads", "width", "context", "batch", "eval_interval",
                 "eval_batches", "warmup"):
        if getattr(args, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")
    if not 0.0 <= args.dropout < 1.0:
        parser.error("--dropout must be in [0, 1)")
    if args.temperature <= 0.0:
        parser.error("--temperature must be positive")
    if args.stop_after < 0 or args.sample_chars < 0 or args.top_k < 0:
        parser.error("--stop-after, --sample-chars and --top-k cannot be negative")
    return args


def restore_options(args):
    """With --resume, the run's options as the checkpoint saved them."""
    path = args.out / CHECKPOINT
    if not path.exists():
        raise SystemExit(f"gpt: --resume: no checkpoint at {path}")
    saved = sorvek.load(path)["options"]
    for name in RUN_OPTIONS:
        value = saved[name]
        if name == "corpus":
            value = None if value == "None" else pathlib.Path(value)
        setattr(args, name, value)


def main(argv=None):
    """Run the example; returns the history (used by the tests)."""
    args = parse_args(argv)
    device = args.device
    if device == "auto":
        device = "cuda" if sorvek.is_available() else "cpu"
    if args.distributed:
        dist.init("mpi")
        if dist.rank() != 0:  # rank 0 prints, plots and writes the checkpoint
            sys.stdout = open(os.devnull, "w")
    args.out.mkdir(parents=True, exist_ok=True)
    if args.resume:
        restore_options(args)
    train_ids, val_ids, files = load_corpus(args.corpus)
    print(f"gpt: {files} files, {len(train_ids):,} training and {len(val_ids):,} validation "
          f"characters, vocabulary {len(ALPHABET)}; device {device}, seed {args.seed}, "
          f"{args.steps} steps of {args.batch}x{args.context}; {args.layers} layers, "
          f"{args.heads} heads, width {args.width}")
    model, history = train(args, device, train_ids, val_ids)
    print(f"parameters {sum(p.numel() for p in model.parameters()):,}")
    if args.distributed and dist.rank() != 0:
        return history

    figure_path = args.out / "gpt_loss.png"
    plot(history, figure_path)
    if history["val"]:
        print(f"final validation loss {history['val'][-1][1]:.4f} (step {history['val'][-1][0]})")
    print(f"checkpoint: {args.out / CHECKPOINT}")
    print(f"curves: {figure_path}")
    if args.sample_chars:
        sorvek.manual_seed(args.seed)
        text = generate(model, "def ", args.sample_chars, args.temperature, args.top_k, device)
        print(f"sample (temperature {args.temperature}, top-k {args.top_k}):\n{text}\n")
    seconds = time.perf_counter() - START
    print(f"wall time {seconds:.1f} s")
    met = {True: "met", False: "missed"}
    print(f"targets: whole run < {TARGET_SECONDS:.0f} s: {met[seconds < TARGET_SECONDS]}")
    return history


if __name__ == "__main__":
    main()
