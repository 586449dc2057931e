"""Checkpoints of whole training states: nested dicts, lists and tuples of tensors, numbers,
strings and None round-trip through one .npz file readable by NumPy alone; what cannot be stored
is refused before anything is written; malformed manifests are refused; .safetensors files are
read and written through the safetensors package."""

import json
import math
import zipfile

import numpy as np
import pytest
import safetensors.numpy

import sorvek
from sorvek import nn


def training_state(device="cpu"):
    sorvek.manual_seed(3)
    net = nn.Sequential(nn.Conv1d(2, 3, kernel_size=3), nn.Flatten(), nn.LayerNorm(12))
    net.to(device)
    return {
        "model": net.state_dict(),
        "optimizer": {
            # PyTorch's optimizers key their state by parameter index.
            "state": {0: {"step": 7, "exp_avg": sorvek.full((3, 2, 3), 0.5, device=device),
                          "mask": sorvek.tensor([True, False], device=device)},
                      1: {"step": 7, "exp_avg": sorvek.zeros(3, dtype="float64", device=device)}},
            "param_groups": [{"lr": 1e-3, "betas": (0.9, 0.999), "params": [0, 1],
                              "name": "all", "foreign": None, "amsgrad": False}],
        },
        "scheduler": {"last_epoch": 12, "gamma": 0.1},
        "step": 12,
        "floats": [float("nan"), float("inf"), -float("inf"), -0.0, 0.1, 1e300],
        "big": 2 ** 80,
        "seen": sorvek.tensor([12], dtype="int64", device=device),
    }


def assert_same(loaded, expected, device):
    """The same tree: container types, key types and order, leaf types and values, and tensors of
    the same dtype and values on `device`."""
    if isinstance(expected, sorvek.Tensor):
        assert isinstance(loaded, sorvek.Tensor) and loaded.device == device
        assert loaded.dtype == expected.dtype
        np.testing.assert_array_equal(loaded.numpy(), expected.numpy())
    elif isinstance(expected, dict):
        assert isinstance(loaded, dict) and list(loaded) == list(expected)
        assert [type(k) for k in loaded] == [type(k) for k in expected]
        for key in expected:
            assert_same(loaded[key], expected[key], device)
    elif isinstance(expected, (list, tuple)):
        assert type(loaded) is type(expected) and len(loaded) == len(expected)
        for a, b in zip(loaded, expected):
            assert_same(a, b, device)
    elif isinstance(expected, float):
        assert type(loaded) is float
        assert (math.isnan(loaded) and math.isnan(expected)) or (
            loaded == expected and math.copysign(1, loaded) == math.copysign(1, expected))
    else:
        assert type(loaded) is type(expected) and loaded == expected


@pytest.mark.parametrize("load_device", ["cpu", "cuda"])
def test_a_training_state_round_trips(tmp_path, device, load_device):
    if load_device == "cuda" and not sorvek.is_available():
        pytest.skip("no GPU")
    state = training_state(device)
    path = tmp_path / "ckpt.npz"
    sorvek.save(state, path)
    loaded = sorvek.load(path, device=load_device)
    assert type(loaded).__name__ == "OrderedDict"
    assert_same(loaded, state, load_device)
    # The model's part loads straight into a fresh model.
    fresh = nn.Sequential(nn.Conv1d(2, 3, kernel_size=3), nn.Flatten(), nn.LayerNorm(12))
    fresh.load_state_dict(loaded["model"])
    assert not list(tmp_path.glob("*.partial"))


def test_the_nested_file_is_readable_without_sorvek(tmp_path):
    path = tmp_path / "ckpt.npz"
    sorvek.save(training_state(), path)
    with np.load(path) as archive:
        np.testing.assert_array_equal(archive["optimizer/state/0/exp_avg"], np.full((3, 2, 3), 0.5))
        assert archive["model/2.weight"].shape == (12,)
        assert archive["optimizer/state/0/mask"].dtype == np.bool_
        manifest = json.loads(zipfile.ZipFile(path).read("__manifest__.json"))
    assert manifest["format"] == "sorvek-checkpoint"


def test_keys_with_the_separator_and_clashing_segments_round_trip(tmp_path):
    t = [sorvek.full(2, float(i)) for i in range(6)]
    state = {"a/b": t[0], "a": {"b": t[1]}, "a%2Fb": t[2], "x": {"0": t[3], 0: t[4]},
             "": {"": t[5]}, "odd keys": {"%": 1, "/": 2, "": None}}
    sorvek.save(state, tmp_path / "k.npz")
    assert_same(sorvek.load(tmp_path / "k.npz"), state, "cpu")


def test_a_flat_state_dict_stays_a_plain_archive_and_numpy_savez_files_load(tmp_path):
    sorvek.save({"w": sorvek.ones(2), "n": np.arange(3)}, tmp_path / "flat.npz")
    assert zipfile.ZipFile(tmp_path / "flat.npz").namelist() == ["w.npy", "n.npy"]
    np.savez(tmp_path / "plain.npz", b=np.float64([1.5]), a=np.array([True]))
    loaded = sorvek.load(tmp_path / "plain.npz")
    assert list(loaded) == ["b", "a"] and loaded["a"].dtype == "bool"


class Opaque:
    pass


def cycle():
    items = [1]
    items.append(items)
    return {"loop": items}


def deep(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return {"deep": value}


@pytest.mark.parametrize("obj, message", [
    ({"tags": {"a", "b"}}, r"'tags' is not a tensor, number, string, None, dict, list or tuple "
                           r"\(got set\)"),
    ({"opt": {"state": {0: {"x": Opaque()}}}}, r"'opt/state/0/x' is not a tensor.*Opaque"),
    ({"n": [np.int64(3)]}, r"'n/0' is not a tensor.*int64"),
    ({"h": {"w": np.ones(2, np.float16)}}, r"'h/w' is not a tensor \(got an array of float16\)"),
    ({"d": {1.5: 1}}, r"'d/1.5': dict keys are strings or ints, got float"),
    ({"d": {(1, 2): 1}}, r"dict keys are strings or ints, got tuple"),
    ({"d": {True: 1}}, r"dict keys are strings or ints, got bool"),
    (cycle(), r"'loop/1' contains itself"),
    (deep(100), r"nested more than 64 levels deep"),
])
def test_what_cannot_be_stored_is_refused_before_writing(tmp_path, obj, message):
    with pytest.raises(TypeError, match=message):
        sorvek.save({"model": {"w": sorvek.ones(2)}, **obj}, tmp_path / "x.npz")
    assert not list(tmp_path.iterdir())


def rewrite(path, manifest=None, drop=None, add=None):
    """The archive at `path` with its manifest replaced (bytes or a JSON value), a member dropped
    or one added."""
    with zipfile.ZipFile(path) as source:
        members = {name: source.read(name) for name in source.namelist()}
    if manifest is not None:
        members["__manifest__.json"] = (manifest if isinstance(manifest, bytes)
                                        else json.dumps(manifest).encode())
    if drop:
        del members[drop]
    if add:
        members[add] = members["w.npy"]
    with zipfile.ZipFile(path, "w") as target:
        for name, data in members.items():
            target.writestr(name, data)


def tree(*items):
    return {"format": "sorvek-checkpoint", "version": 1,
            "tree": {"type": "dict", "items": [[{"type": "str", "value": "w"},
                                                {"type": "tensor", "member": "w.npy"}],
                                               *items]}}


def item(node, key="k"):
    return [{"type": "str", "value": key}, node]


HOSTILE = [
    ("not json", dict(manifest=b"{not json"), "manifest is malformed"),
    ("not utf-8", dict(manifest=b"\xff\xfe"), "manifest is malformed"),
    ("a list", dict(manifest=[1, 2]), "not a manifest object"),
    ("other format", dict(manifest={**tree(), "format": "pickle"}), "format 'pickle'"),
    ("newer version", dict(manifest={**tree(), "version": 2}), "version 2"),
    ("unknown node", dict(manifest=tree(item({"type": "pickle", "value": "x"}))), "not a node"),
    ("extra field", dict(manifest=tree(item({"type": "none", "code": "x"}))), "unexpected fields"),
    ("bool as int", dict(manifest=tree(item({"type": "int", "value": True}))), "field 'value'"),
    ("bad float", dict(manifest=tree(item({"type": "float", "value": "1.2.3"}))), "not a float"),
    ("key not a string", dict(manifest=tree(item({"type": "none"}, key=None))),
     r"field 'value' of \{'type': 'str', 'value': None\}"),
    ("none key", dict(manifest=tree([{"type": "none"}, {"type": "none"}])),
     "dict key is not a string or an int"),
    ("twice the key", dict(manifest=tree(item({"type": "int", "value": 1}, key="w"))),
     "key 'w' appears twice"),
    ("bad pair", dict(manifest=tree([{"type": "str", "value": "k"}])), "not a key and a value"),
    ("top not a dict", dict(manifest={**tree(), "tree": {"type": "list", "items": []}}),
     "top of the tree is not a dict"),
    ("too deep", dict(manifest=b'{"format": "sorvek-checkpoint", "version": 1, "tree": ' +
                      b'{"type": "list", "items": [' * 100000 + b']}' * 100000 + b'}'),
     "manifest is malformed"),
    ("missing member", dict(manifest=tree(item({"type": "tensor", "member": "../../etc.npy"}))),
     r"missing \['../../etc.npy'\]"),
    ("member used twice", dict(manifest=tree(item({"type": "tensor", "member": "w.npy"}))),
     r"used twice \['w.npy'\]"),
    ("member not described", dict(add="extra.npy"), r"not described \['extra.npy'\]"),
]


@pytest.mark.parametrize("change, message", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_a_malformed_manifest_is_a_value_error(tmp_path, change, message):
    path = tmp_path / "ckpt.npz"
    sorvek.save({"w": sorvek.ones(2), "step": 3}, path)
    rewrite(path, **change)
    with pytest.raises(ValueError, match=message):
        sorvek.load(path)


# ---- safetensors -------------------------------------------------------------------------------


def test_weights_exported_as_safetensors_load_into_the_same_architecture(tmp_path, device):
    # The names and layouts a PyTorch export of this architecture has: Conv1d (out, in, k),
    # LayerNorm (features,), float32.
    rng = np.random.default_rng(0)
    weights = {"0.weight": rng.normal(size=(3, 2, 3)), "0.bias": rng.normal(size=3),
               "3.weight": rng.normal(size=12), "3.bias": rng.normal(size=12)}
    weights = {k: v.astype(np.float32) for k, v in weights.items()}
    path = tmp_path / "model.safetensors"
    safetensors.numpy.save_file(weights, str(path))
    net = nn.Sequential(nn.Conv1d(2, 3, kernel_size=3), nn.ReLU(), nn.Flatten(), nn.LayerNorm(12))
    net.to(device).load_state_dict(sorvek.load(path, device=device))

    x = rng.normal(size=(5, 2, 6)).astype(np.float32)
    windows = np.stack([x[:, :, i:i + 3] for i in range(4)], axis=-1)  # (5, 2, 3, 4)
    conv = np.einsum("oik,bikl->bol", weights["0.weight"], windows) + weights["0.bias"][:, None]
    h = np.maximum(conv, 0).reshape(5, 12)
    h = (h - h.mean(1, keepdims=True)) / np.sqrt(h.var(1, keepdims=True) + 1e-5)
    expected = h * weights["3.weight"] + weights["3.bias"]
    out = net(sorvek.from_numpy(x, device))
    np.testing.assert_allclose(out.numpy(), expected, rtol=1e-4, atol=1e-5)


def test_safetensors_round_trip_every_dtype(tmp_path, device):
    state = {"f32": sorvek.tensor([[1.5, -2.0]], device=device),
             "f64": sorvek.tensor([1e300], dtype="float64", device=device),
             "i32": sorvek.tensor([-(2 ** 31)], dtype="int32", device=device),
             "i64": sorvek.tensor([2 ** 62], dtype="int64", device=device),
             "b": sorvek.tensor([True, False, True], device=device),
             "strided": np.arange(8, dtype=np.int64)[::2]}
    path = tmp_path / "s.safetensors"
    sorvek.save(state, path)
    assert sorted(safetensors.numpy.load_file(str(path))) == sorted(state)
    loaded = sorvek.load(path, device=device)
    for key, value in state.items():
        expected = value if isinstance(value, np.ndarray) else value.numpy()
        assert loaded[key].device == device and loaded[key].dtype == expected.dtype.name
        np.testing.assert_array_equal(loaded[key].numpy(), expected)


@pytest.mark.parametrize("obj, message", [
    ({"model": {"w": sorvek.ones(2)}}, r"holds a flat dict of tensors; 'model' is dict"),
    ({"step": 3}, r"'step' is int"),
    ({"h": np.ones(2, np.float16)}, r"'h' is not a tensor"),
])
def test_safetensors_save_takes_a_flat_dict_of_tensors(tmp_path, obj, message):
    with pytest.raises(TypeError, match=message):
        sorvek.save(obj, tmp_path / "x.safetensors")
    assert not list(tmp_path.iterdir())


def test_bad_safetensors_files_are_value_errors(tmp_path):
    path = tmp_path / "half.safetensors"
    safetensors.numpy.save_file({"h": np.ones(2, np.float16)}, str(path))
    with pytest.raises(ValueError, match="'h' is not a tensor of a sorvek dtype"):
        sorvek.load(path)
    good = tmp_path / "good.safetensors"
    sorvek.save({"w": sorvek.ones(4)}, good)
    for data in (b"", b"not a safetensors file", good.read_bytes()[:-3]):
        path.write_bytes(data)
        with pytest.raises(ValueError, match="is not a readable .safetensors file"):
            sorvek.load(path)
    with pytest.raises(FileNotFoundError):
        sorvek.load(tmp_path / "absent.safetensors")
