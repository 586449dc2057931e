"""Host operations against NumPy (and PyTorch's CPU build when it is installed), float32, in one
run with the candidates' samples interleaved: every contiguous elementwise, scalar and unary
operation at 1k, 64k, 1M and 16M elements, per-call overhead, sums and maxima, matrix products.
Ratios above 1 mean sorvek is slower.

Run: PYTHONPATH=build/real/python .venv/bin/python bench/bench_host_ops.py [--quick] [--busy]
  --quick  1M and 16M elements only, fewer samples
  --busy   keep the second core busy with a spinning process and time single calls of 2-thread
           operations, reporting the median, the slowest call and the calls over 10x the median
  --shared the library beside other work: each parallel operation's median call with all cores
           threads against one thread (OMP_NUM_THREADS=1, in a child process), idle and with a
           spinning process pinned to the last core; sorvek and NumPy matrix products alternating
           in one process against each alone; small calls (creation helpers, views) against
           NumPy; the import's time and resident memory against NumPy's
  --small  the small calls and the import of --shared only
  --layouts [--torch-python PYTHON]  transposed and sliced operands, batched products, axis
           reductions and a Conv1d training step; PyTorch's times from PYTHON in a subprocess
           with the same OMP_NUM_THREADS
"""

import argparse
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import sorvek
from common import best_times

try:  # an optional benchmark requirement, never a dependency
    import torch
except ImportError:
    torch = None


def operations(a, b, p):
    """(name, sorvek call, numpy call, torch call or None) over float32 operands a and b in
    [-1, 1) and p in [0.5, 1.5)."""
    ta, tb, tp = sorvek.from_numpy(a), sorvek.from_numpy(b), sorvek.from_numpy(p)
    two, slope = np.float32(2.0), np.float32(0.01)
    if torch is not None:
        xa, xb, xp = torch.from_numpy(a), torch.from_numpy(b), torch.from_numpy(p)
    ops = [
        ("a + b", lambda: ta + tb, lambda: a + b, lambda: xa + xb),
        ("a - b", lambda: ta - tb, lambda: a - b, lambda: xa - xb),
        ("a * b", lambda: ta * tb, lambda: a * b, lambda: xa * xb),
        ("a / p", lambda: ta / tp, lambda: a / p, lambda: xa / xp),
        ("a * 2.0", lambda: ta * 2.0, lambda: a * two, lambda: xa * 2.0),
        ("a + 2.0", lambda: ta + 2.0, lambda: a + two, lambda: xa + 2.0),
        ("-a", lambda: -ta, lambda: -a, lambda: -xa),
        ("relu", ta.relu, lambda: np.maximum(a, 0), lambda: xa.relu()),
        ("leaky_relu", ta.leaky_relu, lambda: np.where(a > 0, a, a * slope),
         lambda: torch.nn.functional.leaky_relu(xa, 0.01)),
        ("sigmoid", ta.sigmoid, lambda: 1 / (np.exp(-a) + 1), lambda: xa.sigmoid()),
        ("tanh", ta.tanh, lambda: np.tanh(a), lambda: xa.tanh()),
        ("exp", ta.exp, lambda: np.exp(a), lambda: xa.exp()),
        ("log of p", tp.log, lambda: np.log(p), lambda: xp.log()),
        ("sqrt of p", tp.sqrt, lambda: np.sqrt(p), lambda: xp.sqrt()),
        ("abs", ta.abs, lambda: np.abs(a), lambda: xa.abs()),
        ("sign", ta.sign, lambda: np.sign(a), lambda: xa.sign()),
    ]
    return ops if torch is not None else [(n, s, m, None) for n, s, m, _ in ops]


def reduction_rows(rng):
    m = rng.standard_normal((1024, 1024), dtype=np.float32)
    v = rng.standard_normal(1024, dtype=np.float32)
    big = rng.standard_normal(1 << 24, dtype=np.float32)
    tm, tv, tbig = sorvek.from_numpy(m), sorvek.from_numpy(v), sorvek.from_numpy(big)
    rows = [
        ("sum of all (1024, 1024)", tm.sum, m.sum),
        ("sum of all (16M,)", tbig.sum, big.sum),
        ("sum over axis 0 of (1024, 1024)", lambda: tm.sum(0), lambda: m.sum(axis=0)),
        ("sum over axis 1 of (1024, 1024)", lambda: tm.sum(1), lambda: m.sum(axis=1)),
        ("max over axis 0 of (1024, 1024)", lambda: tm.max(0), lambda: m.max(axis=0)),
        ("max over axis 1 of (1024, 1024)", lambda: tm.max(1), lambda: m.max(axis=1)),
        ("broadcast (1024, 1024) + (1024,)", lambda: tm + tv, lambda: m + v),
    ]
    for side in (64, 256, 1024):
        x = rng.standard_normal((side, side), dtype=np.float32)
        tx = sorvek.from_numpy(x)
        rows.append((f"matmul ({side}, {side})", lambda tx=tx: tx @ tx, lambda x=x: x @ x))
    return rows


def overhead_rows():
    s = np.ones(4, np.float32)
    t = sorvek.from_numpy(s)
    return [
        ("per call: a + b, 4 elements", lambda: t + t, lambda: s + s),
        ("per call: a * 2.0, 4 elements", lambda: t * 2.0, lambda: s * np.float32(2.0)),
        ("per call: relu, 4 elements", t.relu, lambda: np.maximum(s, 0)),
        ("per call: sum, 4 elements", t.sum, s.sum),
    ]


# Strided operands, batched and convolution products, axis reductions. The PyTorch column comes
# from a separate interpreter (--torch-python), which times the same rows in a subprocess.
LAYOUT_SETUP = """
import numpy as np
rng = np.random.default_rng(0)
m = rng.standard_normal((1024, 1024), dtype=np.float32)
big = rng.standard_normal((4096, 4096), dtype=np.float32)
bat = rng.standard_normal((256, 64, 64), dtype=np.float32)
mid = rng.standard_normal((64, 128, 128), dtype=np.float32)
"""

# (name, sorvek expression, numpy expression, torch expression) over t(x) = the library's tensor
# of array x; `lib` is sorvek or torch.
LAYOUT_ROWS = [
    ("a.T + a.T (1024, 1024)", "tm.T + tm.T", "m.T + m.T", "tm.T + tm.T"),
    ("relu(a.T) (1024, 1024)", "tm.T.relu()", "np.maximum(m.T, 0)", "tm.T.relu()"),
    ("exp(a.T) (1024, 1024)", "tm.T.exp()", "np.exp(m.T)", "tm.T.exp()"),
    ("a[:, ::2] * 2 (1024, 1024)", "tm[:, ::2] * 2.0", "m[:, ::2] * np.float32(2)",
     "tm[:, ::2] * 2.0"),
    ("(256, 64, 64) @ (256, 64, 64)", "tbat @ tbat", "bat @ bat", "tbat @ tbat"),
    ("(64, 128, 128) @ (64, 128, 128)", "tmid @ tmid", "mid @ mid", "tmid @ tmid"),
    ("sum over axis 0 of (4096, 4096)", "tbig.sum(0)", "big.sum(axis=0)", "tbig.sum(0)"),
    ("sum over axis 1 of (4096, 4096)", "tbig.sum(1)", "big.sum(axis=1)", "tbig.sum(1)"),
    ("max over axis 0 of (4096, 4096)", "tbig.max(0)", "big.max(axis=0)", "tbig.amax(0)"),
    ("max over axis 1 of (4096, 4096)", "tbig.max(1)", "big.max(axis=1)", "tbig.amax(1)"),
    ("max over axis 1 of (1024, 1024)", "tm.max(1)", "m.max(axis=1)", "tm.amax(1)"),
]

# One training step (forward, cross-entropy, backward, Adam) of examples/digits.py's Conv1d net
# on a batch of 64; `lib` provides nn, optim and tensor creation.
CONV_STEP = """
model = nn.Sequential(nn.Conv1d(8, 32, kernel_size=3, padding=1), nn.ReLU(),
                      nn.Conv1d(32, 32, kernel_size=3, padding=1), nn.ReLU(),
                      nn.Flatten(), nn.Linear(32 * 8, 10))
optimizer = optim.Adam(model.parameters(), lr=2e-3)
loss_fn = nn.CrossEntropyLoss()
images = t(np.random.default_rng(0).standard_normal((64, 8, 8), dtype=np.float32))
labels = np.random.default_rng(1).integers(0, 10, 64)

def conv_step():
    loss = loss_fn(model(images), target(labels))
    optimizer.zero_grad()
    loss.backward()
    optimizer.step()
"""

TORCH_LAYOUT_SCRIPT = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
import torch
from torch import nn, optim
from common import best_times
torch.set_num_threads(int(sys.argv[2]))
t = torch.from_numpy
target = torch.from_numpy
exec(sys.argv[3])
for name in ("m", "big", "bat", "mid"):
    globals()["t" + name] = t(globals()[name])
exec(sys.argv[4])
calls = [eval("lambda: " + expr) for expr in json.loads(sys.argv[5])] + [conv_step]
print(json.dumps(best_times(calls, int(sys.argv[6]))))
"""


def torch_layout_times(torch_python, repeat):
    """The PyTorch times of LAYOUT_ROWS and the Conv1d step, from `torch_python` in a
    subprocess with as many threads as this process's OpenMP."""
    import json
    import os
    import subprocess
    threads = os.environ.get("OMP_NUM_THREADS", str(os.cpu_count()))
    bench_dir = os.path.dirname(os.path.abspath(__file__))
    exprs = json.dumps([row[3] for row in LAYOUT_ROWS])
    out = subprocess.run([torch_python, "-c", TORCH_LAYOUT_SCRIPT, bench_dir, threads,
                          LAYOUT_SETUP, CONV_STEP, exprs, str(repeat)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def layout_table(torch_python, repeat=25):
    """Strided operands, batched products, axis reductions and the Conv1d training step."""
    from sorvek import nn, optim
    scope = {"np": np, "nn": nn, "optim": optim, "t": sorvek.from_numpy,
             "target": lambda labels: labels}
    exec(LAYOUT_SETUP, scope)
    for name in ("m", "big", "bat", "mid"):
        scope["t" + name] = sorvek.from_numpy(scope[name])
    exec(CONV_STEP, scope)
    torch_times = torch_layout_times(torch_python, repeat) if torch_python else None
    header = f"{'case (float32)':36} {'sorvek':>13} {'numpy':>13} {'ratio':>6}"
    print(header + (f" {'torch':>13} {'ratio':>6}" if torch_times else ""))
    for i, (name, ours, theirs, _) in enumerate(LAYOUT_ROWS):
        times = best_times([eval("lambda: " + ours, scope), eval("lambda: " + theirs, scope)],
                           repeat)
        print_row(name, times + ([torch_times[i]] if torch_times else []))
    step = best_times([scope["conv_step"]], repeat)[0]
    line = f"{'Conv1d training step, batch 64':36} {step * 1e6:11.2f}us"
    if torch_times:
        line += f" {'':13} {'':6} {torch_times[-1] * 1e6:11.2f}us {step / torch_times[-1]:6.2f}"
    print(line, flush=True)


def print_row(case, times):
    ours, theirs = times[0], times[1]
    line = f"{case:36} {ours * 1e6:11.2f}us {theirs * 1e6:11.2f}us {ours / theirs:6.2f}"
    if len(times) > 2:
        line += f" {times[2] * 1e6:11.2f}us {ours / times[2]:6.2f}"
    print(line, flush=True)


def table(quick):
    rng = np.random.default_rng(0)
    header = f"{'case (float32)':36} {'sorvek':>13} {'numpy':>13} {'ratio':>6}"
    if torch is not None:
        header += f" {'torch':>13} {'ratio':>6}"
    print(header)
    repeat = 15 if quick else 25
    for n in ((1 << 20, 1 << 24) if quick else (1 << 10, 1 << 16, 1 << 20, 1 << 24)):
        a = rng.uniform(-1, 1, n).astype(np.float32)
        b = rng.uniform(-1, 1, n).astype(np.float32)
        p = np.abs(a) + np.float32(0.5)
        for name, ours, theirs, torch_call in operations(a, b, p):
            fns = [ours, theirs] + ([torch_call] if torch_call else [])
            print_row(f"{name} ({n})", best_times(fns, repeat))
    for name, ours, theirs in reduction_rows(rng) + overhead_rows():
        print_row(name, best_times([ours, theirs], repeat))


def spin():
    while True:
        pass


def busy(calls=300):
    """Single calls of 2-thread operations while another process spins on a core."""
    rng = np.random.default_rng(1)
    a = rng.uniform(-1, 1, 1 << 20).astype(np.float32)
    m = rng.standard_normal((256, 256), dtype=np.float32)
    ta, tm, tiny = sorvek.from_numpy(a), sorvek.from_numpy(m), sorvek.from_numpy(a[:4].copy())
    logits = sorvek.from_numpy(rng.standard_normal((4096, 64), dtype=np.float32))
    onehot = sorvek.from_numpy(np.eye(64, dtype=np.float32)[rng.integers(0, 64, 4096)])
    cases = [("a + b (1M)", lambda: ta + ta), ("tanh (1M)", ta.tanh), ("sum (1M)", ta.sum),
             ("matmul (256, 256)", lambda: tm @ tm),
             ("cross_entropy (4096, 64)", lambda: sorvek._cross_entropy_fused(logits, onehot)),
             ("a + b (4 elements)", lambda: tiny + tiny)]
    spinner = multiprocessing.Process(target=spin, daemon=True)
    spinner.start()
    try:
        print(f"{'case, second core busy':28} {'median':>10} {'slowest':>10} {'> 10x median':>13}")
        for name, fn in cases:
            fn()
            times = []
            for _ in range(calls):
                start = time.perf_counter()
                fn()
                times.append(time.perf_counter() - start)
            median = statistics.median(times)
            outliers = sum(t > 10 * median for t in times)
            print(f"{name:28} {median * 1e6:8.1f}us {max(times) * 1e6:8.1f}us "
                  f"{outliers:6d} / {calls}", flush=True)
    finally:
        spinner.terminate()
        spinner.join()


def median_call(fn, calls=201):
    """Median wall time of one call, over single calls (after one warm-up call)."""
    fn()
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def parallel_cases():
    rng = np.random.default_rng(2)
    big = sorvek.from_numpy(rng.uniform(-1, 1, 1 << 20).astype(np.float32))
    mid = sorvek.from_numpy(rng.uniform(-1, 1, 1 << 16).astype(np.float32))
    m256 = sorvek.from_numpy(rng.standard_normal((256, 256), dtype=np.float32))
    m1024 = sorvek.from_numpy(rng.standard_normal((1024, 1024), dtype=np.float32))
    return [("a + b (64k)", lambda: mid + mid), ("a + b (1M)", lambda: big + big),
            ("tanh (1M)", big.tanh), ("sum (1M)", big.sum),
            ("matmul (256, 256)", lambda: m256 @ m256), ("matmul (1024, 1024)", lambda: m1024 @ m1024)]


def pinned_spinner():
    """A process spinning on the last core this process may use."""
    core = max(os.sched_getaffinity(0))
    return subprocess.Popen(["taskset", "-c", str(core), sys.executable, "-c", "while True: pass"])


def parallel_medians():
    """{case: [idle median, busy median]} of this process's parallel operations."""
    cases = parallel_cases()
    out = {name: [median_call(fn)] for name, fn in cases}
    spinner = pinned_spinner()
    try:
        time.sleep(0.2)
        for name, fn in cases:
            out[name].append(median_call(fn))
    finally:
        spinner.kill()
        spinner.wait()
    return out


def shared_core_rows():
    """Each parallel operation with all threads against one thread, idle and beside a spinning
    process: the busy ratio is the busy median over the one-thread busy median."""
    ours = parallel_medians()
    child = subprocess.run([sys.executable, __file__, "--medians-json"], capture_output=True,
                           text=True, check=True, env={**os.environ, "OMP_NUM_THREADS": "1"})
    one = json.loads(child.stdout)
    print(f"{'case, threads vs one thread':28} {'idle':>10} {'idle 1t':>10} {'speed-up':>8} "
          f"{'busy':>10} {'busy 1t':>10} {'ratio':>6}")
    for name, (idle, busy_time) in ours.items():
        idle1, busy1 = one[name]
        print(f"{name:28} {idle * 1e6:8.1f}us {idle1 * 1e6:8.1f}us {idle1 / idle:8.2f} "
              f"{busy_time * 1e6:8.1f}us {busy1 * 1e6:8.1f}us {busy_time / busy1:6.2f}", flush=True)


def numpy_interleaved_rows(side=256, rounds=201):
    """Matrix products of sorvek and NumPy alternating in one process, each call's median against
    the median of the same call repeated alone."""
    rng = np.random.default_rng(3)
    x = rng.standard_normal((side, side), dtype=np.float32)
    t = sorvek.from_numpy(x)
    ours, theirs = (lambda: t @ t), (lambda: x @ x)
    alone = [median_call(ours), median_call(theirs)]
    ours(), theirs()
    mixed = [[], []]
    for _ in range(rounds):
        for i, fn in enumerate((ours, theirs)):
            start = time.perf_counter()
            fn()
            mixed[i].append(time.perf_counter() - start)
    print(f"{'matmul, alternating':28} {'alone':>10} {'alternating':>12} {'ratio':>6}")
    for name, one, calls in zip((f"sorvek ({side}, {side})", f"numpy ({side}, {side})"), alone,
                                mixed):
        both = statistics.median(calls)
        print(f"{name:28} {one * 1e6:8.1f}us {both * 1e6:10.1f}us {both / one:6.2f}", flush=True)


def small_call_rows():
    """Creation helpers and views of a few elements against NumPy's."""
    s = np.ones((2, 2), np.float32)
    t = sorvek.from_numpy(s)
    rows = [
        ("zeros(4)", lambda: sorvek.zeros(4), lambda: np.zeros(4, np.float32)),
        ("ones(4)", lambda: sorvek.ones(4), lambda: np.ones(4, np.float32)),
        ("full(4, 2.0)", lambda: sorvek.full(4, 2.0), lambda: np.full(4, 2.0, np.float32)),
        ("empty(4)", lambda: sorvek.empty(4), lambda: np.empty(4, np.float32)),
        ("arange(4)", lambda: sorvek.arange(4), lambda: np.arange(4)),
        ("zeros_like((2, 2))", lambda: sorvek.zeros_like(t), lambda: np.zeros_like(s)),
        ("t.T of (2, 2)", lambda: t.T, lambda: s.T),
        ("t[0] of (2, 2)", lambda: t[0], lambda: s[0]),
        ("t + t of (2, 2)", lambda: t + t, lambda: s + s),
    ]
    print(f"{'small call':28} {'sorvek':>10} {'numpy':>10} {'ratio':>6}")
    for name, ours, theirs in rows:
        a, b = best_times([ours, theirs], 15)
        print(f"{name:28} {a * 1e6:8.2f}us {b * 1e6:8.2f}us {a / b:6.2f}", flush=True)


IMPORT_PROBE = """
import time
start = time.perf_counter()
import {module}
elapsed = time.perf_counter() - start
status = dict(line.split(":", 1) for line in open("/proc/self/status"))
print(elapsed, int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0]))
"""


def import_rows(runs=7):
    """`import sorvek` against `import numpy` in fresh interpreters: best time, resident memory
    after the import and its peak."""
    print(f"{'import':28} {'time':>10} {'VmRSS':>9} {'VmHWM':>9}")
    # Bytecode caches allowed and written by a first, untimed import, as an installed package
    # has them: otherwise each run would time the compiler on sorvek's sources (not NumPy's).
    env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
    subprocess.run([sys.executable, "-c", "import sorvek"], env=env, check=True)
    samples = {"sorvek": [], "numpy": []}
    for _ in range(runs):  # interleaved, so that a busy moment slows both alike
        for module in samples:
            out = subprocess.run([sys.executable, "-c", IMPORT_PROBE.format(module=module)],
                                 capture_output=True, text=True, check=True, env=env).stdout.split()
            samples[module].append((float(out[0]), int(out[1]), int(out[2])))
    for module, runs_of in samples.items():
        best = min(runs_of)
        print(f"{module:28} {best[0] * 1e3:8.1f}ms {best[1] / 1024:7.1f}MB {best[2] / 1024:7.1f}MB",
              flush=True)
    ratio = min(samples["sorvek"])[0] / min(samples["numpy"])[0]
    print(f"{'sorvek / numpy':28} {ratio:8.2f}x", flush=True)


def shared():
    shared_core_rows()
    numpy_interleaved_rows()
    small_call_rows()
    import_rows()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--busy", action="store_true")
    parser.add_argument("--shared", action="store_true")
    parser.add_argument("--small", action="store_true",
                        help="small calls and the import only (the last two parts of --shared)")
    parser.add_argument("--medians-json", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--layouts", action="store_true",
                        help="strided operands, batched products, axis reductions, Conv1d step")
    parser.add_argument("--torch-python", metavar="PYTHON",
                        help="with --layouts: an interpreter with torch for the PyTorch column")
    args = parser.parse_args()
    if args.medians_json:  # the one-thread child of --shared
        print(json.dumps(parallel_medians()))
    elif args.shared:
        shared()
    elif args.small:
        small_call_rows()
        import_rows()
    elif args.layouts:
        layout_table(args.torch_python)
    elif args.busy:
        busy()
    else:
        table(args.quick)


if __name__ == "__main__":
    main()
