"""Importing the package: the real build loads no CUDA library at import (the runtime loads the
driver on the first CUDA call, and cuBLAS, cuRAND and cuDNN are opened on first use), and a
machine without a GPU still sees device_count() 0 without an exception."""

import subprocess
import sys

import pytest

import sorvek
from helpers import EMULATOR_LIBRARY

PROBE = """
import sorvek
maps = [line.split()[-1] for line in open("/proc/self/maps")]
print(" ".join(sorted({path.rsplit("/", 1)[-1] for path in maps if path.startswith("/")})))
print(sorvek.device_count(), sorvek.is_available())
"""


def imported():
    """(the file names of the shared objects mapped right after `import sorvek`, and
    device_count(), is_available() as printed) in a fresh interpreter."""
    out = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True,
                         check=True, timeout=120).stdout.splitlines()
    return out[0].split(), out[1]


@pytest.mark.skipif(EMULATOR_LIBRARY.exists(),
                    reason="the emulated builds link the GPU stand-ins directly")
def test_import_loads_no_cuda_library():
    libraries, _ = imported()
    assert "_C" in " ".join(libraries)  # the probe saw the module itself
    loaded = [name for name in libraries
              if name.startswith(("libcublas", "libcudnn", "libcurand", "libcudart", "libcuda."))]
    assert loaded == []


def test_device_count_after_a_light_import():
    _, devices = imported()
    if not sorvek.is_available():
        assert devices == "0 False"
    else:
        assert int(devices.split()[0]) >= 1


LAZY_PROBE = """
import sys
import sorvek
print(" ".join(sorted(name for name in sys.modules if name.startswith("sorvek."))))
print(" ".join(sorted(name for name in ("json", "zipfile", "tempfile", "subprocess", "ctypes.util")
                      if name in sys.modules)))
"""


def test_import_leaves_the_optional_parts_for_first_use():
    out = subprocess.run([sys.executable, "-c", LAZY_PROBE], capture_output=True, text=True,
                         check=True, timeout=120).stdout.splitlines()
    loaded = out[0].split()
    for name in ("nn", "optim", "utils", "distributed", "serialization"):
        assert f"sorvek.{name}" not in loaded
    assert out[1] == ""  # what only checkpoints and collectives use


def test_the_optional_parts_are_reachable_as_before():
    # In a fresh interpreter: this one may have imported them already.
    script = """
import sorvek
from sorvek import load, nn, save
import sorvek.optim
from sorvek import *
assert nn is sorvek.nn and sorvek.nn.Linear is nn.layers.Linear
assert load is sorvek.serialization.load and save is sorvek.serialization.save
assert distributed is sorvek.distributed and utils is sorvek.utils and optim is sorvek.optim
assert sorvek.utils.data.DataLoader is not None and sorvek.optim.Adam is not None
assert {"nn", "optim", "utils", "distributed", "load", "save"} <= set(dir(sorvek))
try:
    sorvek.no_such_name
except AttributeError as error:
    assert str(error) == "module 'sorvek' has no attribute 'no_such_name'", error
else:
    raise AssertionError("no AttributeError")
assert not hasattr(sorvek, "_private_nothing")
"""
    subprocess.run([sys.executable, "-c", script], check=True, timeout=120)
