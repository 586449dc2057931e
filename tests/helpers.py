"""Helpers shared by the tests: the devices and dtypes this build can run, host tensors from
values, the float32-only guard's text, and the GPU emulator's fault injection."""

import ctypes
import importlib.util
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import sorvek

HAS_GPU = sorvek.is_available()
DEVICES = ["cpu", "cuda"] if HAS_GPU else ["cpu"]
DTYPES = [sorvek.DType.float32, sorvek.DType.float64, sorvek.DType.int32, sorvek.DType.int64]

requires_gpu = pytest.mark.skipif(not HAS_GPU, reason="no usable GPU in this build")

# The float32-only guard's text after the operation name, for a given dtype name.
GUARD = ("() does not yet support dtype '{}'. Only float32 is currently fully implemented for "
         "this operation; float64/int32/int64 support is being added incrementally.")


def host(values, dtype=np.float32, device="cpu"):
    """A tensor holding `values` as `dtype`, on the host unless a device is given."""
    return sorvek.from_numpy(np.asarray(values, dtype=dtype), device)


# Whether this interpreter runs under AddressSanitizer, as the sanitizer build needs.
SANITIZED = any("libasan" in line for line in open("/proc/self/maps"))


def native_test_env():
    """The environment for a native test program: ours, with leak checking on. The interpreter
    runs with it off (it keeps objects until exit by design); other builds ignore the setting."""
    env = dict(os.environ)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        # Reports go to the pipe the test reads, not to the suite's report files.
        options = [o for o in env.get(name, "").split(":") if o and not o.startswith("log_path=")]
        if name == "ASAN_OPTIONS":
            options.append("detect_leaks=1")
        env[name] = ":".join(options)
    return env


# The emulated build places the emulator library beside `_C`.
EMULATOR_LIBRARY = pathlib.Path(sorvek._C.__file__).with_name("libgpuemu.so")


class LaunchRecord(ctypes.Structure):
    _fields_ = [("grid_x", ctypes.c_uint), ("grid_y", ctypes.c_uint), ("grid_z", ctypes.c_uint),
                ("block_x", ctypes.c_uint), ("block_y", ctypes.c_uint), ("block_z", ctypes.c_uint),
                ("shared_bytes", ctypes.c_ulong)]


class Emulator:
    """ctypes face of the GPU emulator's fault injection and launch log."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path))
        self.lib.gpuemu_fail_next_call.argtypes = [ctypes.c_char_p, ctypes.c_int]
        self.lib.gpuemu_live_allocations.restype = ctypes.c_long
        self.lib.gpuemu_launch_log_size.restype = ctypes.c_long
        self.lib.gpuemu_launch_log_entry.argtypes = [ctypes.c_long, ctypes.POINTER(LaunchRecord)]

    def fail_allocation(self, nth=1):
        self.lib.gpuemu_fail_allocation(nth)

    def fail_next_launch(self, error):
        self.lib.gpuemu_fail_next_launch(error)

    def fail_next_call(self, function, status):
        self.lib.gpuemu_fail_next_call(function.encode(), status)

    def cudnn_search_outcome(self, outcome):
        """How the next cuDNN algorithm searches answer: 0 as usual, 1 every candidate failing,
        2 no candidate at all (until changed or cleared)."""
        self.lib.gpuemu_cudnn_search_outcome(outcome)

    def live_allocations(self):
        return self.lib.gpuemu_live_allocations()

    def clear(self):
        self.lib.gpuemu_clear_faults()

    def launches(self, action):
        """The launches `action()` makes, as (grid_x, block_x, shared_bytes) tuples in order."""
        self.lib.gpuemu_launch_log_start()
        try:
            action()
        finally:
            self.lib.gpuemu_launch_log_stop()
        records = []
        for i in range(self.lib.gpuemu_launch_log_size()):
            r = LaunchRecord()
            self.lib.gpuemu_launch_log_entry(i, ctypes.byref(r))
            records.append((r.grid_x, r.block_x, r.shared_bytes))
        return records


def outputs_per_thread_count(script, counts=("1", "2", "3")):
    """The set of standard outputs of `script` run by this interpreter with each OMP_NUM_THREADS:
    one element when the results do not depend on the number of threads."""
    outputs = set()
    for threads in counts:
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                             text=True, check=True)
        outputs.add(run.stdout)
    return outputs


def load_example(name):
    """examples/NAME.py as a module, so tests use the example's own models and helpers."""
    path = pathlib.Path(__file__).resolve().parent.parent / "examples" / f"{name}.py"
    spec = importlib.util.spec_from_file_location(f"{name}_example", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
