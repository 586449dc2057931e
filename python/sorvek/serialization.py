"""Checkpoints: a state dict, or a tree of dicts, lists and tuples holding tensors, numbers,
strings and None (a model, an optimizer and a step counter in one file), saved as a NumPy .npz
archive readable with `numpy.load` alone, and loaded back with its tensors on a chosen device.
Nothing is ever pickled.

A flat dict of named tensors is stored as one .npy member per tensor, named by its key (the
layout `numpy.savez` writes). Any other tree adds a member `__manifest__.json` that describes it;
its tensors are members named by their path of keys, such as `model/0.weight.npy`. A path ending
in `.safetensors` is read and written in the safetensors format instead (flat dicts of tensors).
"""

import contextlib
import json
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
_MANIFEST = "__manifest__.json"
_FORMAT = "sorvek-checkpoint"
_VERSION = 1
# Deeper trees are refused: checkpoints are shallow, and a hostile manifest must not exhaust the
# interpreter's stack.
_MAX_DEPTH = 64


def save(obj: Mapping, path) -> None:
    """Save `obj` to `path`: a dict with string keys whose values are tensors (or NumPy arrays),
    numbers, strings, None, or dicts (string or int keys), lists and tuples of them. A path
    ending in `.safetensors` takes a flat dict of tensors and writes the safetensors format.

    Everything is checked before anything is written; what cannot be stored raises TypeError
    naming its key path. The file is written to a new temporary file beside `path` and renamed
    over it at the end, so an interrupted save never leaves a truncated checkpoint under the real
    name, and of concurrent saves to one path the last one wins.
    """
    if not isinstance(obj, Mapping):
        raise TypeError(f"save() expects a state dict (a mapping of names to tensors), got "
                        f"{type(obj).__name__}")
    for key in obj:
        if not isinstance(key, str):
            raise TypeError(f"save(): state dict keys are strings, got {key!r}")
    path = os.fspath(path)
    if _is_safetensors(path):
        _write_atomically(path, _safetensors_bytes(obj))
        return
    if all(isinstance(v, (Tensor, np.ndarray)) for v in obj.values()):
        members = {key + ".npy": _array(value, (key,)) for key, value in obj.items()}
        manifest = None
    else:
        members = {}
        manifest = {"format": _FORMAT, "version": _VERSION,
                    "tree": _describe(obj, (), members, set(), 0)}

    def write(file):
        # The layout numpy.savez writes, without its keyword arguments that could clash with
        # names.
        with zipfile.ZipFile(file, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
            for name, array in members.items():
                with archive.open(name, "w", force_zip64=True) as member:
                    np.lib.format.write_array(member, array, allow_pickle=False)
            if manifest is not None:
                archive.writestr(_MANIFEST, json.dumps(manifest, indent=1))

    _write_atomically(path, write)


def _is_safetensors(path: str) -> bool:
    return path.lower().endswith(".safetensors")


def _show(keys) -> str:
    """A key path as messages show it: 'optimizer/state/0/exp_avg'."""
    return repr("/".join(str(k) for k in keys))


def _array(value, keys) -> np.ndarray:
    """The NumPy array a tensor leaf is stored as, or TypeError."""
    if isinstance(value, Tensor):
        value = value.to_numpy()
    if not isinstance(value, np.ndarray) or value.dtype.name not in _SUPPORTED:
        what = (f"an array of {value.dtype}" if isinstance(value, np.ndarray)
                else type(value).__name__)
        raise TypeError(f"save(): {_show(keys)} is not a tensor (got {what})")
    return value


def _segment(key) -> str:
    """A key as one segment of a member name: '%' and the separator '/' escaped, so that distinct
    string keys give distinct segments."""
    return str(key).replace("%", "%25").replace("/", "%2F")


def _describe(value, keys, members, open_containers, depth):
    """The manifest node of `value` at key path `keys`; its tensors go into `members` (member
    name to array)."""
    if depth > _MAX_DEPTH:
        raise TypeError(f"save(): {_show(keys)} is nested more than {_MAX_DEPTH} levels deep")
    if isinstance(value, (Tensor, np.ndarray)):
        base = "/".join(_segment(k) for k in keys)
        name, n = base, 1
        # An int key and a string key of the same digits share a segment; keep names unique.
        while name + ".npy" in members:
            name, n = f"{base}%~{n}", n + 1
        members[name + ".npy"] = _array(value, keys)
        return {"type": "tensor", "member": name + ".npy"}
    if value is None:
        return {"type": "none"}
    if isinstance(value, bool):
        return {"type": "bool", "value": value}
    if isinstance(value, int) and not isinstance(value, np.generic):
        return {"type": "int", "value": int(value)}
    if isinstance(value, float) and not isinstance(value, np.generic):
        return {"type": "float", "value": repr(float(value))}  # exact, and nan and inf too
    if isinstance(value, str):
        return {"type": "str", "value": str(value)}
    if isinstance(value, (Mapping, list, tuple)):
        if id(value) in open_containers:
            raise TypeError(f"save(): {_show(keys)} contains itself")
        open_containers.add(id(value))
        if isinstance(value, Mapping):
            items = []
            for key, item in value.items():
                if isinstance(key, bool) or not isinstance(key, (str, int)):
                    raise TypeError(f"save(): {_show(keys + (key,))}: dict keys are strings or "
                                    f"ints, got {type(key).__name__}")
                key_node = {"type": "str", "value": key} if isinstance(key, str) else {
                    "type": "int", "value": int(key)}
                items.append([key_node, _describe(item, keys + (key,), members, open_containers,
                                                  depth + 1)])
            node = {"type": "dict", "items": items}
        else:
            node = {"type": "list" if isinstance(value, list) else "tuple",
                    "items": [_describe(item, keys + (i,), members, open_containers, depth + 1)
                              for i, item in enumerate(value)]}
        open_containers.discard(id(value))
        return node
    raise TypeError(f"save(): {_show(keys)} is not a tensor, number, string, None, dict, list or "
                    f"tuple (got {type(value).__name__})")


def _safetensors_bytes(obj: Mapping):
    """The writer of a flat dict of tensors in the safetensors format."""
    from safetensors.numpy import save as safetensors_save

    arrays = {}
    for key, value in obj.items():
        if not isinstance(value, (Tensor, np.ndarray)):
            raise TypeError(f"save(): a .safetensors file holds a flat dict of tensors; "
                            f"{_show((key,))} is {type(value).__name__}")
        # The safetensors writer copies the array's memory as if it were dense.
        arrays[key] = np.ascontiguousarray(_array(value, (key,)))
    data = safetensors_save(arrays)
    return lambda file: file.write(data)


def _write_atomically(path: str, write) -> None:
    """Runs write(file) on a new temporary file beside `path`, then renames it to `path`."""
    # A fresh file of a unique name beside the target, created exclusively (never through a
    # planted link), so that concurrent saves to one path each write their own and the last
    # rename wins.
    fd, partial = tempfile.mkstemp(prefix=os.path.basename(path) + ".", suffix=".partial",
                                   dir=os.path.dirname(os.path.abspath(path)))
    try:
        with os.fdopen(fd, "wb") as file:
            os.fchmod(file.fileno(), 0o666 & ~_umask())  # as open() would create it
            write(file)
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


def load(path, device: str = "cpu"):
    """What was saved at `path`, with its tensors on `device`: a state dict (an OrderedDict of
    tensors) for a flat dict of tensors, a .safetensors file or a plain `numpy.savez` archive;
    otherwise the saved tree (dicts, lists, tuples, numbers, strings, None and tensors), with an
    OrderedDict at the top. A file that is missing raises OSError; one that is truncated, of
    another format or holds something other than tensors raises ValueError, before any tensor is
    made."""
    device = resolve_device(device)
    path = os.fspath(path)
    if _is_safetensors(path):
        return _load_safetensors(path, device)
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
        names = archive.zip.namelist()
        try:
            manifest = archive.zip.read(_MANIFEST) if _MANIFEST in names else None
            # Read by member name: with a manifest, the member names are the manifest's.
            arrays = [(name, archive[name]) for name in names if name != _MANIFEST]
        except Exception as error:
            raise ValueError(f"{path} is damaged (truncated or corrupt): {error}") from error
    for name, array in arrays:
        key = name[:-4] if name.endswith(".npy") else name
        if not isinstance(array, np.ndarray):  # NumPy gives the raw bytes of a non-.npy member
            raise ValueError(f"{path}: member {key!r} is not a .npy array, so the file is not a "
                             "sorvek checkpoint")
        if array.dtype.name not in _SUPPORTED or array.size == 0:
            raise ValueError(f"{path}: {key!r} is not a tensor of a sorvek dtype "
                             f"({array.dtype}, shape {array.shape})")
    if manifest is None:
        return OrderedDict((name[:-4], from_array(array, device)) for name, array in arrays)
    tree = _read_manifest(path, manifest, dict(arrays))
    return _build(tree, dict(arrays), device, 0)


class _Malformed(Exception):
    pass


def _read_manifest(path: str, data: bytes, arrays: dict):
    """The manifest's tree, checked throughout: every node well formed, and the tensor members
    exactly the archive's .npy members, each used once. Anything else raises ValueError."""
    try:
        manifest = json.loads(data.decode("utf-8"))
        if not isinstance(manifest, dict) or set(manifest) != {"format", "version", "tree"}:
            raise _Malformed("not a manifest object")
        if manifest["format"] != _FORMAT or manifest["version"] != _VERSION:
            raise _Malformed(f"format {manifest['format']!r} version {manifest['version']!r}, "
                             f"expected {_FORMAT!r} version {_VERSION}")
        tree = manifest["tree"]
        if not isinstance(tree, dict) or tree.get("type") != "dict":
            raise _Malformed("the top of the tree is not a dict")
        used = []
        _check_node(tree, used, 0)
    except (_Malformed, ValueError, RecursionError) as error:  # JSON and UTF-8 errors included
        raise ValueError(f"{path}: the checkpoint's manifest is malformed: {error}") from None
    if sorted(used) != sorted(arrays):
        missing = sorted(set(used) - set(arrays))
        extra = sorted(set(arrays) - set(used))
        twice = sorted({m for m in used if used.count(m) > 1})
        raise ValueError(f"{path}: the checkpoint's manifest does not match its members "
                         f"(missing {missing}, not described {extra}, used twice {twice})")
    return tree


# The fields of each node type besides "type", and the JSON types of their values.
_NODE_FIELDS = {
    "tensor": {"member": str}, "none": {}, "bool": {"value": bool}, "int": {"value": int},
    "float": {"value": str}, "str": {"value": str}, "list": {"items": list},
    "tuple": {"items": list}, "dict": {"items": list},
}


def _check_node(node, used, depth):
    if depth > _MAX_DEPTH:
        raise _Malformed(f"nested more than {_MAX_DEPTH} levels deep")
    if not isinstance(node, dict) or node.get("type") not in _NODE_FIELDS:
        raise _Malformed(f"not a node: {_short(node)}")
    fields = _NODE_FIELDS[node["type"]]
    if set(node) != {"type", *fields}:
        raise _Malformed(f"unexpected fields in {_short(node)}")
    for field, kind in fields.items():
        value = node[field]
        if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            raise _Malformed(f"field {field!r} of {_short(node)}")
    kind = node["type"]
    if kind == "tensor":
        used.append(node["member"])
    elif kind == "float":
        try:
            float(node["value"])
        except ValueError:
            raise _Malformed(f"not a float: {_short(node)}") from None
    elif kind in ("list", "tuple"):
        for item in node["items"]:
            _check_node(item, used, depth + 1)
    elif kind == "dict":
        keys = set()
        for pair in node["items"]:
            if not isinstance(pair, list) or len(pair) != 2:
                raise _Malformed(f"not a key and a value: {_short(pair)}")
            key, item = pair
            _check_node(key, used, depth + 1)
            if key["type"] not in ("str", "int"):
                raise _Malformed(f"a dict key is not a string or an int: {_short(key)}")
            if (key["type"], key["value"]) in keys:
                raise _Malformed(f"dict key {key['value']!r} appears twice")
            keys.add((key["type"], key["value"]))
            _check_node(item, used, depth + 1)


def _short(value) -> str:
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def _build(node, arrays, device, depth):
    """The value of a checked manifest node."""
    kind = node["type"]
    if kind == "tensor":
        return from_array(arrays[node["member"]], device)
    if kind == "none":
        return None
    if kind in ("bool", "int", "str"):
        return node["value"]
    if kind == "float":
        return float(node["value"])
    if kind == "dict":
        pairs = ((key["value"], _build(item, arrays, device, depth + 1))
                 for key, item in node["items"])
        return OrderedDict(pairs) if depth == 0 else dict(pairs)
    items = [_build(item, arrays, device, depth + 1) for item in node["items"]]
    return items if kind == "list" else tuple(items)


def _load_safetensors(path: str, device: str) -> "OrderedDict[str, Tensor]":
    from safetensors import safe_open

    try:
        with safe_open(path, framework="numpy") as file:
            arrays = [(key, file.get_tensor(key)) for key in file.keys()]
    except OSError:
        raise
    except Exception as error:  # the reader's own error type, and dtypes NumPy lacks
        raise ValueError(f"{path} is not a readable .safetensors file: {error}") from error
    for key, array in arrays:
        if array.dtype.name not in _SUPPORTED or array.size == 0:
            raise ValueError(f"{path}: {key!r} is not a tensor of a sorvek dtype "
                             f"({array.dtype}, shape {array.shape})")
    return OrderedDict((key, from_array(array, device)) for key, array in arrays)
