"""Several Python threads using the library at once, on both devices: operations on tensors of
their own and on shared ones give the single-threaded results, and long host operations let
the other threads run (they give the interpreter lock up around their loops); a loop whose helper
threads cannot run keeps one-thread speed."""

import os
import subprocess
import sys
import threading
import time

import numpy as np

import sorvek
from helpers import SANITIZED, host

THREADS = 4


def run_in_threads(work, count=THREADS):
    """Runs work(i) in `count` threads at once; re-raises the first failure."""
    failures = []
    start = threading.Barrier(count)

    def body(i):
        try:
            start.wait()
            work(i)
        except BaseException as error:  # handed to the main thread
            failures.append(error)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


def expected_step(a, b):
    """NumPy's values for one round of `step`."""
    product = a @ b
    return product.sum(0), np.maximum(product + 1.0, 0), a.T.copy()


def step(ta, tb):
    product = ta @ tb
    return product.sum(0), (product + 1.0).relu(), ta.T.contiguous()


# On the host the operands are large enough for the loops to run without the interpreter lock
# (so the threads really overlap); the emulated GPU runs every GPU thread on the host, so its
# operands are smaller.
SIZES = {"cpu": (512, 512, 512), "cuda": (48, 40, 24)}


def test_threads_on_their_own_tensors(device):
    m, k, n = SIZES[device]

    def work(i):
        rng = np.random.default_rng(i)
        for _ in range(4):
            a = rng.integers(-4, 4, (m, k)).astype(np.float32)
            b = rng.integers(-4, 4, (k, n)).astype(np.float32)
            ta, tb = host(a, device=device), host(b, device=device)
            for got, want in zip(step(ta, tb), expected_step(a, b)):
                np.testing.assert_array_equal(got.to_numpy(), want)
            # A training step on a leaf of this thread's own.
            w = sorvek.from_numpy(b, device, requires_grad=True)
            (ta @ w).sum().backward()
            np.testing.assert_array_equal(w.grad.to_numpy(), np.broadcast_to(a.sum(0)[:, None], b.shape))
            out = host(np.zeros((k, m)), device=device)
            out.copy_(ta.T)
            np.testing.assert_array_equal(out.to_numpy(), a.T)

    run_in_threads(work)


def test_threads_on_shared_tensors(device):
    m, k, n = SIZES[device]
    rng = np.random.default_rng(5)
    a = rng.integers(-4, 4, (m, k)).astype(np.float32)
    b = rng.integers(-4, 4, (k, n)).astype(np.float32)
    ta, tb = host(a, device=device), host(b, device=device)
    shared_leaf = sorvek.from_numpy(b, device, requires_grad=True)  # read, never written
    expected = expected_step(a, b)

    def work(i):
        for _ in range(4):
            for got, want in zip(step(ta, tb), expected):
                np.testing.assert_array_equal(got.to_numpy(), want)
            np.testing.assert_array_equal((ta @ shared_leaf).to_numpy(), a @ b)
            np.testing.assert_array_equal(np.asarray(ta[i]), a[i])

    run_in_threads(work)
    assert shared_leaf.grad is None
    np.testing.assert_array_equal(ta.to_numpy(), a)  # the shared operands are untouched


def runs_during(operation, repeats=3):
    """How many times this thread ran Python while another thread was inside `operation`, run
    `repeats` times there: the most, over the repeats."""
    done, spans, ticks = threading.Event(), [], []

    def work():
        for _ in range(repeats):
            started = time.perf_counter()
            operation()
            spans.append((started, time.perf_counter()))
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    while not done.is_set():
        time.sleep(0.001)  # mostly asleep, so the operation has the cores
        ticks.append(time.perf_counter())
    worker.join()
    return max(sum(start < tick < end for tick in ticks) for start, end in spans)


def test_a_long_host_matmul_lets_other_threads_run():
    a = sorvek.from_numpy(np.ones((2048, 2048), np.float32))
    # Holding the lock through a product (~0.1 s here), the product would leave this thread no
    # turn at all while it runs.
    assert runs_during(lambda: a @ a) >= 5


PINNED_TO_ONE_CORE = """
import os, statistics, time
import numpy as np
import sorvek
a = np.linspace(-1, 1, 1 << 20, dtype=np.float32)
t = sorvek.from_numpy(a)
t + t, t.tanh(), t.sum()  # the host loops' threads exist now
for tid in os.listdir("/proc/self/task"):  # every thread of the process on one core
    os.sched_setaffinity(int(tid), {min(os.sched_getaffinity(0))})
def median(fn):
    times = []
    for _ in range(21):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)
for ours, theirs in [(lambda: t + t, lambda: a + a), (t.tanh, lambda: np.tanh(a)), (t.sum, a.sum)]:
    print(median(ours) / median(theirs))
"""


def test_host_loops_do_not_wait_for_a_thread_that_cannot_run():
    # With its helper threads on the same core as the caller, as when another program keeps the
    # other cores busy, a loop must run at about one-thread speed: waiting for a helper to be
    # scheduled made these 80-160x NumPy's time.
    result = subprocess.run([sys.executable, "-c", PINNED_TO_ONE_CORE], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    ratios = [float(line) for line in result.stdout.split()]
    # The sanitizer build's loops run several times slower against NumPy's uninstrumented ones;
    # the fault stays far above either bound.
    assert len(ratios) == 3 and max(ratios) < (40 if SANITIZED else 5), ratios


POOL_AFTER_A_FIRST_PRODUCT = """
import os
import numpy as np
import sorvek
before = len(os.listdir("/proc/self/task"))
m = sorvek.from_numpy(np.ones((512, 512), np.float32))
m @ m  # the first host loop of the process is a product
sorvek.from_numpy(np.ones(1 << 20, np.float32)).tanh()
print(len(os.listdir("/proc/self/task")) - before)
"""


def test_a_first_product_does_not_size_the_pool_at_one_thread():
    # A product runs its GEMM pieces with its own thread's OpenMP count set to 1; the pool's size
    # was read there when a product was the first loop, and every later loop ran on one thread.
    env = dict(os.environ, OMP_NUM_THREADS="2")
    result = subprocess.run([sys.executable, "-c", POOL_AFTER_A_FIRST_PRODUCT], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) >= 1  # the pool's worker beside the caller
