"""The GPU emulator's own checks, run from its selftest program (emulated build only)."""

import os
import pathlib
import re
import subprocess

import numpy as np
import pytest

import sorvek
from helpers import SANITIZED, native_test_env, requires_gpu

# build/<variant>/python/sorvek/_C.so -> build/<variant>/gpuemu/gpuemu_selftest
SELFTEST = pathlib.Path(sorvek._C.__file__).parents[2] / "gpuemu" / "gpuemu_selftest"

pytestmark = pytest.mark.skipif(not SELFTEST.exists(), reason="needs the emulated GPU build")


def run(case, **settings):
    """Runs one case; `settings` set GPUEMU_* variables (thread_order="reverse": its thread order)
    over those of this process."""
    env = native_test_env()
    env.update({"GPUEMU_" + name.upper(): value for name, value in settings.items()})
    return subprocess.run([str(SELFTEST), case], capture_output=True, text=True, timeout=120,
                          env=env)


def output_of(case, **settings):
    result = run(case, **settings)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == "ok"
    return lines[:-1]


@pytest.mark.parametrize("case", [
    "elementwise_grid_stride",
    "shared_memory_reduction",
    "atomics",
    "three_dimensional_indices",
    "invalid_configurations",
    "allocation_failure",
    "cublas_gemm",
    "curand_sequences",
    "cudnn_convolution",
    "poisoned_memory",
])
@pytest.mark.parametrize("order", ["forward", "reverse", "shuffle:3"])
def test_emulated_platform_behaves_like_the_device(case, order):
    output_of(case, thread_order=order, poison="1")


@pytest.mark.parametrize("case, message", [
    ("misaligned_vector_access", "16-byte vector kernel argument: misaligned 16-byte vector access"),
    ("freed_memory_argument", "kernel argument: .* is not inside a live device allocation"),
    ("host_memory_argument", "kernel argument: .* is not inside a live device allocation"),
    ("copy_kind_mismatch", "cudaMemcpy device-to-host destination: host range .* lies in device memory"),
    ("copy_past_allocation", "cudaMemcpy device-to-host source: .* is not inside a live device allocation"),
])
def test_device_faults_are_trapped(case, message):
    result = run(case)
    assert result.returncode != 0
    assert result.stdout == ""
    assert re.search("gpuemu: " + message, result.stderr), result.stderr


def turn_orders(order):
    """Per block and barrier phase, the threads of a 16-thread block in the order they ran."""
    return [[int(t) for t in line.split()] for line in output_of("thread_order", thread_order=order)]


def test_thread_order_within_a_barrier_phase():
    forward, backward = list(range(16)), list(range(15, -1, -1))
    assert turn_orders("forward") == [forward] * 4
    assert turn_orders("reverse") == [backward] * 4
    shuffled = turn_orders("shuffle:7")
    assert all(sorted(phase) == forward for phase in shuffled)
    assert len({tuple(phase) for phase in shuffled}) == 4  # redrawn per phase and per block
    assert turn_orders("shuffle:7") == shuffled  # one seed, one order
    assert turn_orders("shuffle:8") != shuffled
    assert turn_orders("shuffle") == turn_orders("shuffle:1")


@pytest.mark.parametrize("order, without_barrier", [
    ("forward", "right"),  # each thread's left neighbour has already run: the bug hides
    ("reverse", "wrong"),
    ("shuffle", "wrong"),
    ("shuffle:12345", "wrong"),
])
@pytest.mark.parametrize("poison", ["1", "0"])
def test_a_missing_barrier_shows_in_other_thread_orders(order, without_barrier, poison):
    assert output_of("missing_barrier", thread_order=order, poison=poison) == [
        "without the barrier: " + without_barrier]


@pytest.mark.parametrize("variable, value, message", [
    ("thread_order", "sideways", "GPUEMU_THREAD_ORDER=sideways: expected forward, reverse, shuffle or shuffle:SEED"),
    ("thread_order", "shuffle:x", "GPUEMU_THREAD_ORDER=shuffle:x: expected"),
    ("poison", "yes", "GPUEMU_POISON=yes: expected 0 or 1"),
])
def test_malformed_settings_are_refused(variable, value, message):
    result = run("atomics", **{variable: value})
    assert result.returncode != 0
    assert "gpuemu: " + message in result.stderr


@requires_gpu
@pytest.mark.skipif(os.environ.get("GPUEMU_POISON") == "0", reason="poisoning turned off")
def test_fresh_device_tensors_hold_the_poison_pattern():
    sorvek.empty_cache()  # fresh allocations, not blocks released by earlier tests
    assert np.isnan(sorvek.Tensor([5], "cuda", sorvek.DType.float64).to_numpy()).all()
    assert (sorvek.Tensor([5], "cuda", sorvek.DType.int32).to_numpy() == -1).all()


@pytest.mark.skipif(not SANITIZED, reason="needs the sanitizer build")
@pytest.mark.parametrize("case, report", [
    ("kernel_reads_past_allocation",
     r"AddressSanitizer: heap-buffer-overflow .*\nREAD of size 4 .*\n.* in unguarded_copy_kernel "),
    ("kernel_writes_past_shared_memory",
     r"AddressSanitizer: heap-buffer-overflow .*\nWRITE of size 4 .*\n.* in fill_shared_kernel "),
    ("kernel_signed_overflow",
     r"runtime error: signed integer overflow: 2147483647 \+ 1 .*\n.* in increment_kernel "),
])
def test_sanitizers_catch_kernel_faults_at_the_faulting_line(case, report):
    result = run(case)
    assert result.returncode != 0
    assert result.stdout == ""
    assert re.search(report, result.stderr), result.stderr
