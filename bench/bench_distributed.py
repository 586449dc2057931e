"""Data-parallel training costs: the step time of the GPT example's model with 1 and 2
processes (mpirun over loopback TCP on this machine), the time one all-reduce of all its
gradients takes, and how much of that DistributedDataParallel's bucket overlap hides behind the
backward pass.

Per process count it measures, on rank 0, the fastest of --steps steps after a warm-up (the
three kinds taken in turn, so that load from other programs falls on all of them alike):
  local    forward + backward + AdamW step with no gradient sync (inside no_sync())
  ddp      the same step with DDP averaging the gradients (buckets overlapping backward)
  reduce   one all_reduce("mean") of a flat tensor of all the gradients, alone
and reports exposed = ddp - local (what synchronisation adds to a step) and
hidden = reduce - exposed (the part of the reduction the overlap took off the step).

The model is examples/gpt.py's at its default size (4 layers, 4 heads, width 128, context 64),
on random characters, with AdamW as the example trains it.

Run: PYTHONPATH=build/emulated/python .venv/bin/python bench/bench_distributed.py
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "distributed"))
sys.path.insert(0, str(ROOT / "examples"))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--steps", type=int, default=10)
    parser.add_argument("--batch", type=int, default=12, help="sequences per process and step")
    parser.add_argument("--width", type=int, default=128)
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--bucket-mb", type=float, nargs="+", default=[25.0, 0.5],
                        help="DDP bucket sizes to compare")
    parser.add_argument("--processes", type=int, nargs="+", default=[1, 2])
    return parser.parse_args()


def fastest_times(kinds, steps):
    """The fastest run of each callable, calling them in turn."""
    for kind in kinds:
        kind()
    best = [float("inf")] * len(kinds)
    for _ in range(steps):
        for i, kind in enumerate(kinds):
            start = time.perf_counter()
            kind()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def worker(args):
    import numpy as np

    import gpt
    import sorvek
    import sorvek.distributed as dist
    from sorvek.nn.parallel import DistributedDataParallel

    dist.init("mpi")
    sorvek.manual_seed(0)
    context = 64
    model = gpt.GPT(len(gpt.ALPHABET), context, args.layers, 4, args.width)
    ddp = DistributedDataParallel(model, bucket_cap_mb=args.bucket_mb[0])
    opt = sorvek.optim.AdamW(model.parameters(), lr=1e-3)
    rng = np.random.default_rng(dist.rank())
    ids = rng.integers(0, len(gpt.ALPHABET), size=(args.batch, context + 1))
    x, y = sorvek.tensor(ids[:, :-1]), sorvek.tensor(ids[:, 1:])

    def step():
        opt.zero_grad()
        ddp(x, y)[1].backward()
        opt.step()

    def local_step():
        with ddp.no_sync():
            step()

    count = sum(p.numel() for p in model.parameters())
    flat = sorvek.zeros(count)
    local, synced, reduce = fastest_times(
        [local_step, step, lambda: dist.all_reduce(flat, "mean")], args.steps)
    if dist.rank() == 0:
        print(json.dumps({"processes": dist.world_size(), "parameters": count,
                          "local": local, "ddp": synced, "reduce": reduce,
                          "buckets": len(ddp._buckets)}), flush=True)


def main():
    args = parse_args()
    if args.worker:
        worker(args)
        return
    from launch import mpirun_command
    print(f"{'processes':>9} {'params':>9} {'buckets':>7} {'local':>9} {'ddp':>9} "
          f"{'reduce':>9} {'exposed':>9} {'hidden':>9}")
    runs = [(n, mb) for n in args.processes for mb in (args.bucket_mb if n > 1 else [25.0])]
    for n, mb in runs:
        argv = [__file__, "--worker", "--steps", str(args.steps), "--batch", str(args.batch),
                "--width", str(args.width), "--layers", str(args.layers), "--bucket-mb", str(mb)]
        out = subprocess.run(mpirun_command(n, argv), capture_output=True, text=True,
                             timeout=1200, env=dict(os.environ), check=True).stdout
        row = json.loads(out.strip().splitlines()[-1])
        exposed = row["ddp"] - row["local"]
        hidden = max(0.0, row["reduce"] - exposed) if n > 1 else 0.0
        print(f"{n:9d} {row['parameters']:9d} {row['buckets']:7d} "
              f"{row['local'] * 1e3:7.1f}ms {row['ddp'] * 1e3:7.1f}ms "
              f"{row['reduce'] * 1e3:7.1f}ms {exposed * 1e3:7.1f}ms {hidden * 1e3:7.1f}ms")


if __name__ == "__main__":
    main()
