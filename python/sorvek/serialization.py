"""Checkpoints: a state dict saved as a NumPy .npz archive (one .npy member per tensor, readable
with `numpy.load` alone) and loaded back as tensors on a chosen device."""

import contextlib
import os
import tempfile
import zipfile
from collections import OrderedDict
from collections.abc import Mapping

import numpy as np

from ._C import Tensor
from ._names import resolve_device
from .creation import from_array

_SUPPORTED = ("float32", "float64", "int32", "int64", "bool")


def save(obj: Mapping, path) -> None:
    """Save a state dict (names to tensors or NumPy arrays) to `path` as an .npz archive.

    The archive is written to a new temporary file beside `path` and renamed over it at the end,
    so an interrupted save never leaves a truncated checkpoint under the real name, and of
    concurrent saves to one path the last one wins.
    """
    if not isinstance(obj, Mapping):
        raise TypeError(f"save() expects a state dict (a mapping of names to tensors), got "
                        f"{type(obj).__name__}")
    arrays = {}
    for key, value in obj.items():
        if not isinstance(key, str):
            raise TypeError(f"save(): state dict keys are strings, got {key!r}")
        if isinstance(value, Tensor):
            value = value.to_numpy()
        if not isinstance(value, np.ndarray) or value.dtype.name not in _SUPPORTED:
            raise TypeError(f"save(): {key!r} is not a tensor (got {type(value).__name__})")
        arrays[key] = value
    path = os.fspath(path)
    # A fresh file of a unique name beside the target, created exclusively (never through a
    # planted link), so that concurrent saves to one path each write their own and the last
    # rename wins.
    fd, partial = tempfile.mkstemp(prefix=os.path.basename(path) + ".", suffix=".partial",
                                   dir=os.path.dirname(os.path.abspath(path)))
    try:
        with os.fdopen(fd, "wb") as file:
            os.fchmod(file.fileno(), 0o666 & ~_umask())  # as open() would create it
            # The layout numpy.savez writes, without its keyword arguments that could clash with
            # names.
            with zipfile.ZipFile(file, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
                for key, array in arrays.items():
                    with archive.open(key + ".npy", "w", force_zip64=True) as member:
                        np.lib.format.write_array(member, array, allow_pickle=False)
            file.flush()
            os.fsync(file.fileno())  # the data is on disk before the name points at it
        os.replace(partial, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.remove(partial)
        raise


def _umask() -> int:
    """The process's file creation mask, read without changing it (os.umask would, for a moment
    that other threads could create files in)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def load(path, device: str = "cpu") -> "OrderedDict[str, Tensor]":
    """The state dict saved at `path`, as tensors on `device`. A file that is missing raises
    OSError; one that is truncated, of another format or holds something other than tensors
    raises ValueError, before any tensor is made."""
    device = resolve_device(device)
    path = os.fspath(path)
    try:
        archive = np.load(path, allow_pickle=False)
    except (FileNotFoundError, IsADirectoryError, PermissionError):
        raise
    except Exception as error:  # numpy reports a damaged or foreign file in many ways
        raise ValueError(f"{path} is not a sorvek checkpoint (an .npz archive of tensors): "
                         f"{error}") from error
    if not isinstance(archive, np.lib.npyio.NpzFile):
        raise ValueError(f"{path} holds a single NumPy array, not a checkpoint (an .npz archive "
                         "of tensors)")
    with archive:
        try:
            arrays = [(key, archive[key]) for key in archive.files]
        except Exception as error:
            raise ValueError(f"{path} is damaged (truncated or corrupt): {error}") from error
    for key, array in arrays:
        if not isinstance(array, np.ndarray):  # NumPy gives the raw bytes of a non-.npy member
            raise ValueError(f"{path}: member {key!r} is not a .npy array, so the file is not a "
                             "sorvek checkpoint")
        if array.dtype.name not in _SUPPORTED or array.size == 0:
            raise ValueError(f"{path}: {key!r} is not a tensor of a sorvek dtype "
                             f"({array.dtype}, shape {array.shape})")
    return OrderedDict((key, from_array(array, device)) for key, array in arrays)
