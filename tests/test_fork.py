"""A process forked after the parent ran parallel host loops (multiprocessing's default start
method on Linux, as data-loading workers use) must run them too, instead of waiting forever for
the parent's OpenMP threads."""

import multiprocessing
import warnings

import pytest

import sorvek

# Large enough that the elementwise loop, the sum and the matrix product all split across threads.
N = 1 << 20


def _work():
    t = sorvek.ones(N)
    m = sorvek.ones(256, 256)
    return (t * 2.0).sum().item(), (m @ m).sum().item()


def _child(queue):
    queue.put(_work())


def test_forked_child_runs_parallel_host_loops():
    expected = _work()  # the parent's thread pool now exists
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    with warnings.catch_warnings():
        # Python warns that forking a process with threads may deadlock: that is the fault here.
        warnings.simplefilter("ignore", DeprecationWarning)
        child = context.Process(target=_child, args=(queue,))
        child.start()
    child.join(timeout=60)
    if child.is_alive():
        child.kill()
        child.join()
        pytest.fail("the forked child hung in its first parallel host loop")
    assert child.exitcode == 0
    assert queue.get(timeout=10) == expected
