"""The GPT of examples/gpt.py trained in sorvek and, when an interpreter with PyTorch is given or
found, in PyTorch on the CPU: the same initial weights (one seeded initialisation, handed over as
an .npz file), the same batches and learning rates, the same AdamW groups and clipping. Prints the
losses of the first steps side by side with their largest relative difference, the median time
per training step with 1 and with 2 threads, and the peak resident memory of each run. Every run
is a process of its own, so its threads and its peak memory are its own.

With --full, both also train the example's whole default run and report the final validation
loss.

Run: PYTHONPATH=build/real/python .venv/bin/python bench/bench_gpt.py \\
         [--torch-python /path/to/python-with-torch] [--steps 50] [--full]
"""

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "gpt.py"


# ---- the parent: data, weights, runs, report ----------------------------------------------------

def load_example():
    import importlib.util

    spec = importlib.util.spec_from_file_location("gpt_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def prepare(folder: pathlib.Path, steps: int, evaluate: bool) -> dict:
    """Writes the initial weights, the batches and the learning-rate factors of `steps` steps of
    the example's default run; returns the run's settings."""
    import sorvek

    gpt = load_example()
    args = gpt.parse_args([])
    args.steps = max(args.steps, steps)  # the schedule of the full run, whose first steps these are
    train_ids, val_ids, _ = gpt.load_corpus()
    sorvek.manual_seed(args.seed)
    model = gpt.GPT(len(gpt.ALPHABET), args.context, args.layers, args.heads, args.width)
    np.savez(folder / "weights.npz", **{k: v.numpy() for k, v in model.state_dict().items()})
    xs, ys = zip(*(gpt.train_batch(train_ids, s, args) for s in range(steps)))
    batches = {"x": np.stack(xs), "y": np.stack(ys)}
    if evaluate:
        vx, vy = zip(*gpt.eval_batches(val_ids, args))
        batches.update(val_x=np.stack(vx), val_y=np.stack(vy))
    np.savez(folder / "batches.npz", **batches)
    return {"vocab": len(gpt.ALPHABET), "context": args.context, "layers": args.layers,
            "heads": args.heads, "width": args.width, "lr": args.lr, "betas": gpt.BETAS,
            "weight_decay": args.weight_decay,
            # One more than the steps: the scheduler looks one step ahead after the last one.
            "factors": [gpt.lr_factor(s, args) for s in range(steps + 1)], "folder": str(folder)}


def run(python: str, framework: str, threads: int, settings_path, env_extra=None) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads),
               **(env_extra or {}))
    result = subprocess.run([python, __file__, "--worker", framework, "--threads", str(threads),
                             "--settings", str(settings_path)], env=env, capture_output=True,
                            text=True)
    if result.returncode != 0:
        raise SystemExit(f"bench_gpt: the {framework} run failed:\n{result.stderr}")
    return json.loads(result.stdout.splitlines()[-1])


def torch_interpreter(given):
    """The interpreter to run PyTorch with: the given one, else this one when it has PyTorch."""
    candidates = [given] if given else [sys.executable]
    for python in candidates:
        probe = subprocess.run([python, "-c", "import torch"], capture_output=True)
        if probe.returncode == 0:
            return python
    if given:
        raise SystemExit(f"bench_gpt: {given} cannot import torch")
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--torch-python", default=None,
                        help="an interpreter that can import torch (default: this one, if it can)")
    parser.add_argument("--steps", type=int, default=50, help="steps compared and timed")
    parser.add_argument("--full", action="store_true",
                        help="also train the whole default run in each and compare the final "
                             "validation loss")
    parser.add_argument("--worker", choices=["sorvek", "torch"], help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--settings", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.worker:
        return worker(options)

    import sorvek

    # The sorvek runs use this process's package, whichever build it comes from.
    sorvek_env = {"PYTHONPATH": os.pathsep.join(filter(None, [
        str(pathlib.Path(sorvek.__file__).parent.parent), os.environ.get("PYTHONPATH")]))}
    torch_python = torch_interpreter(options.torch_python)
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        settings = prepare(folder, options.steps, evaluate=False)
        (folder / "settings.json").write_text(json.dumps(settings))
        runs = {}
        for threads in (1, 2):
            runs["sorvek", threads] = run(sys.executable, "sorvek", threads,
                                          folder / "settings.json", sorvek_env)
            if torch_python:
                runs["torch", threads] = run(torch_python, "torch", threads,
                                             folder / "settings.json")
        report(runs, options.steps, torch_python)
        if options.full:
            full = prepare(folder, load_example().parse_args([]).steps, evaluate=True)
            (folder / "full.json").write_text(json.dumps(full))
            print(f"\nthe whole default run ({len(full['factors']) - 1} steps, 2 threads):")
            finals = {"sorvek": run(sys.executable, "sorvek", 2, folder / "full.json",
                                    sorvek_env)}
            if torch_python:
                finals["torch"] = run(torch_python, "torch", 2, folder / "full.json")
            for name, result in finals.items():
                print(f"  {name:7s} final validation loss {result['val_loss']:.4f}, final "
                      f"training loss {result['losses'][-1]:.4f}, {result['seconds']:.0f} s")
            if "torch" in finals:
                gap = finals["sorvek"]["val_loss"] - finals["torch"]["val_loss"]
                print(f"  difference {gap:+.4f} (target within 0.05: "
                      f"{'met' if abs(gap) <= 0.05 else 'missed'})")


def report(runs, steps, torch_python):
    ours = runs["sorvek", 1]["losses"]
    theirs = runs["torch", 1]["losses"] if torch_python else None
    print(f"GPT of examples/gpt.py, default size; {steps} steps from the same weights and batches")
    print(f"{'step':>4} {'sorvek loss':>12} {'PyTorch loss':>13} {'relative diff':>14}")
    for s in range(steps):
        if theirs is None:
            print(f"{s:4d} {ours[s]:12.6f}")
        else:
            print(f"{s:4d} {ours[s]:12.6f} {theirs[s]:13.6f} "
                  f"{abs(ours[s] - theirs[s]) / abs(theirs[s]):14.2e}")
    if theirs is not None:
        worst = max(abs(a - b) / abs(b) for a, b in zip(ours, theirs))
        print(f"largest relative difference over {steps} steps: {worst:.2e} "
              f"(target 1e-4: {'met' if worst <= 1e-4 else 'missed'})")
        two = max(abs(a - b) / abs(b)
                  for a, b in zip(runs["sorvek", 2]["losses"], runs["torch", 2]["losses"]))
        print(f"  with 2 threads: {two:.2e}")
    print(f"\n{'run':18} {'ms/step (median':>16} {'best)':>6} {'cpu ms/step':>12} "
          f"{'peak RSS':>10}")
    for (name, threads), result in runs.items():
        print(f"{name + f', {threads} thread' + ('s' if threads > 1 else ''):18} "
              f"{result['ms_per_step']:16.1f} {result['best_ms_per_step']:6.1f} "
              f"{result['cpu_ms_per_step']:12.1f} {result['peak_rss_mb']:8.0f} MB")
    if torch_python:
        for threads in (1, 2):
            ours, theirs = runs["sorvek", threads], runs["torch", threads]
            print(f"sorvek / PyTorch time per step, {threads} thread(s): median "
                  f"{ours['ms_per_step'] / theirs['ms_per_step']:.2f}, best "
                  f"{ours['best_ms_per_step'] / theirs['best_ms_per_step']:.2f}, processor time "
                  f"{ours['cpu_ms_per_step'] / theirs['cpu_ms_per_step']:.2f}")
        ratio = runs["sorvek", 2]["peak_rss_mb"] / runs["torch", 2]["peak_rss_mb"]
        print(f"sorvek / PyTorch peak RSS (2 threads): {ratio:.2f}")
    else:
        print("(PyTorch not found: pass --torch-python)")


# ---- a worker: one framework, one thread count --------------------------------------------------

def torch_gpt(torch, vocab, context, layers, heads, width):
    """The example's model written in PyTorch, with the same parameter names."""
    nn, F = torch.nn, torch.nn.functional

    class Attention(nn.Module):
        def __init__(self):
            super().__init__()
            self.c_attn = nn.Linear(width, 3 * width)
            self.c_proj = nn.Linear(width, width)

        def forward(self, x):
            B, T, C = x.shape
            q, k, v = self.c_attn(x).split(C, dim=2)
            q, k, v = (t.view(B, T, heads, C // heads).transpose(1, 2) for t in (q, k, v))
            y = F.scaled_dot_product_attention(q, k, v, is_causal=True)
            return self.c_proj(y.transpose(1, 2).contiguous().view(B, T, C))

    class MLP(nn.Module):
        def __init__(self):
            super().__init__()
            self.c_fc = nn.Linear(width, 4 * width)
            self.c_proj = nn.Linear(4 * width, width)

        def forward(self, x):
            return self.c_proj(F.gelu(self.c_fc(x), approximate="tanh"))

    class Block(nn.Module):
        def __init__(self):
            super().__init__()
            self.ln_1, self.attn = nn.LayerNorm(width), Attention()
            self.ln_2, self.mlp = nn.LayerNorm(width), MLP()

        def forward(self, x):
            x = x + self.attn(self.ln_1(x))
            return x + self.mlp(self.ln_2(x))

    class GPT(nn.Module):
        def __init__(self):
            super().__init__()
            self.wte, self.wpe = nn.Embedding(vocab, width), nn.Embedding(context, width)
            self.h = nn.ModuleList([Block() for _ in range(layers)])
            self.ln_f = nn.LayerNorm(width)

        def forward(self, idx, targets):
            B, T = idx.shape
            x = self.wte(idx) + self.wpe(torch.arange(T))
            for block in self.h:
                x = block(x)
            logits = F.linear(self.ln_f(x), self.wte.weight)
            return logits, F.cross_entropy(logits.view(B * T, -1), targets.view(B * T))

    return GPT()


def worker(options):
    settings = json.loads(pathlib.Path(options.settings).read_text())
    folder = pathlib.Path(settings["folder"])
    shape = [settings[k] for k in ("vocab", "context", "layers", "heads", "width")]
    if options.worker == "torch":
        import torch as lib

        lib.set_num_threads(options.threads)
        model = torch_gpt(lib, *shape)
        weights = {k: lib.from_numpy(v) for k, v in np.load(folder / "weights.npz").items()}
    else:
        import sorvek as lib

        model = load_example().GPT(*shape)
        weights = dict(np.load(folder / "weights.npz"))
    model.load_state_dict(weights)
    batches = np.load(folder / "batches.npz")
    xs, ys = batches["x"], batches["y"]
    decay = [p for p in model.parameters() if p.dim() >= 2]
    no_decay = [p for p in model.parameters() if p.dim() < 2]
    optimizer = lib.optim.AdamW([{"params": decay, "weight_decay": settings["weight_decay"]},
                                 {"params": no_decay, "weight_decay": 0.0}],
                                lr=settings["lr"], betas=tuple(settings["betas"]))
    factors = settings["factors"]
    scheduler = lib.optim.lr_scheduler.LambdaLR(optimizer, lambda step: factors[step])
    losses, times, cpu_times = [], [], []
    started = time.perf_counter()
    for step in range(len(xs)):
        begin, cpu_begin = time.perf_counter(), time.process_time()
        _, loss = model(lib.tensor(xs[step]), lib.tensor(ys[step]))
        optimizer.zero_grad(set_to_none=True)
        loss.backward()
        lib.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        optimizer.step()
        scheduler.step()
        losses.append(loss.item())
        times.append(time.perf_counter() - begin)
        cpu_times.append(time.process_time() - cpu_begin)
    seconds = time.perf_counter() - started
    steady = times[min(5, len(times) - 1):]  # after the first steps' allocations and caches
    # The median resists the pauses a shared machine adds; the best step had none.
    result = {"losses": losses, "seconds": seconds,
              "ms_per_step": 1000 * float(np.median(steady)),
              "best_ms_per_step": 1000 * float(np.min(steady)),
              # Processor time of all the process's threads: on one thread, a figure other
              # programs on the machine barely move.
              "cpu_ms_per_step": 1000 * float(np.median(cpu_times[min(5, len(times) - 1):]))}
    if "val_x" in batches:
        with lib.no_grad():
            model.eval()
            result["val_loss"] = float(np.mean([
                model(lib.tensor(x), lib.tensor(y))[1].item()
                for x, y in zip(batches["val_x"], batches["val_y"])]))
    result["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(result))


if __name__ == "__main__":
    main()
