"""Checkpoints: save and load of state dicts as .npz archives readable by NumPy alone; damaged or
foreign files and state dicts that do not fit are rejected and leave the model as it was."""

import pickle
import threading
import zipfile

import numpy as np
import pytest

import sorvek
from helpers import DEVICES
from sorvek import nn


def model():
    net = nn.Sequential(nn.Conv1d(2, 3, kernel_size=3), nn.Flatten(), nn.Linear(3 * 4, 2))
    net.register_buffer("seen", sorvek.tensor([12], dtype="int64"))
    return net


def values(module):
    return {k: v.numpy() for k, v in module.state_dict().items()}


@pytest.mark.parametrize("device", DEVICES)
def test_round_trip_to_a_fresh_model_on_each_device(tmp_path, device):
    sorvek.manual_seed(4)
    saved = model()
    path = tmp_path / "model.npz"
    sorvek.save(saved.state_dict(), path)
    state = sorvek.load(path, device=device)
    assert list(state) == list(saved.state_dict())
    assert all(t.device == device for t in state.values())
    sorvek.manual_seed(5)
    fresh = model().to(device)
    fresh.load_state_dict(state)
    for key, expected in values(saved).items():
        np.testing.assert_array_equal(values(fresh)[key], expected)
    assert values(fresh)["seen"].dtype == np.int64
    assert not list(tmp_path.glob("*.partial"))


def test_the_file_is_a_plain_npz_archive(tmp_path):
    path = tmp_path / "state.npz"
    arrays = {"file": np.arange(3, dtype=np.int32), "allow_pickle": np.ones((2, 2)),
              "a/b.c": np.float32([1.5])}
    sorvek.save({**arrays, "t": sorvek.tensor([[1.0, 2.0]], dtype="float32")}, str(path))
    with np.load(path) as archive:
        assert archive.files == ["file", "allow_pickle", "a/b.c", "t"]
        for key, array in arrays.items():
            np.testing.assert_array_equal(archive[key], array)
            assert archive[key].dtype == array.dtype
        np.testing.assert_array_equal(archive["t"], [[1.0, 2.0]])


@pytest.mark.parametrize("obj, message", [
    ([sorvek.ones(1)], "save\\(\\) expects a state dict"),
    ({1: sorvek.ones(1)}, "state dict keys are strings"),
    # Lists of numbers are checkpoint values now; a set inside one is not.
    ({"x": [1.0, {2.0}]}, "'x/1' is not a tensor"),
    ({"x": np.ones(2, np.float16)}, "'x' is not a tensor"),
])
def test_save_refuses_what_is_not_a_state_dict(tmp_path, obj, message):
    with pytest.raises(TypeError, match=message):
        sorvek.save(obj, tmp_path / "x.npz")
    assert not list(tmp_path.iterdir())


def write_truncated(path, good):
    data = good.read_bytes()
    path.write_bytes(data[:len(data) // 2])


def write_cut_member(path, good):
    # The central directory intact, one member's data cut short: only reading the array fails.
    with zipfile.ZipFile(good) as source, zipfile.ZipFile(path, "w") as target:
        for info in source.infolist():
            data = source.read(info)
            target.writestr(info.filename, data[:-7] if info.filename == "2.bias.npy" else data)


BAD_FILES = [
    ("empty", lambda path, good: path.write_bytes(b""), "is not a sorvek checkpoint"),
    ("text", lambda path, good: path.write_text("weights: 1 2 3\n"), "is not a sorvek checkpoint"),
    ("truncated", write_truncated, "is not a sorvek checkpoint"),
    ("cut member", write_cut_member, "is damaged"),
    ("pickle", lambda path, good: path.write_bytes(pickle.dumps({"0.weight": [1.0]})),
     "is not a sorvek checkpoint"),
    ("single array", lambda path, good: np.save(open(path, "wb"), np.ones(3)),
     "holds a single NumPy array"),
    ("object array", lambda path, good: np.savez(path, x=np.array([{}], dtype=object)),
     "is damaged"),
    ("float16 array", lambda path, good: np.savez(path, x=np.ones(2, np.float16)),
     "'x' is not a tensor of a sorvek dtype"),
    ("zip of other files", lambda path, good: zipfile.ZipFile(path, "w").close(), None),
]


@pytest.mark.parametrize("write, message", [c[1:] for c in BAD_FILES], ids=[c[0] for c in BAD_FILES])
def test_bad_checkpoints_are_rejected_and_the_model_is_unchanged(tmp_path, write, message):
    net = model()
    good = tmp_path / "good.npz"
    sorvek.save(net.state_dict(), good)
    before = values(net)
    path = tmp_path / "bad.npz"
    write(path, good)
    with pytest.raises(ValueError, match=message or "missing keys: seen, 0.weight, 0.bias"):
        net.load_state_dict(sorvek.load(path))
    for key, value in values(net).items():
        np.testing.assert_array_equal(value, before[key])


def test_a_checkpoint_of_another_model_is_rejected_by_name(tmp_path):
    other = nn.Sequential(nn.Linear(4, 2))
    sorvek.save(other.state_dict(), tmp_path / "other.npz")
    net = model()
    before = values(net)
    with pytest.raises(ValueError) as error:
        net.load_state_dict(sorvek.load(tmp_path / "other.npz"))
    assert "missing keys: seen, 2.weight, 2.bias\n" in str(error.value)
    assert "0.weight: shape (2, 4) in the state dict, (3, 2, 3) in the model" in str(error.value)
    assert all(np.array_equal(v, before[k]) for k, v in values(net).items())


def test_a_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        sorvek.load(tmp_path / "absent.npz")
    with pytest.raises(ValueError, match="unsupported device 'gpu'"):
        sorvek.load(tmp_path / "absent.npz", device="gpu")


# ---- how the file is written -------------------------------------------------------------------


def test_a_link_planted_at_the_old_temporary_name_is_not_followed(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    path = tmp_path / "model.npz"
    (tmp_path / "model.npz.partial").symlink_to(victim)
    sorvek.save({"w": sorvek.ones(2)}, path)
    assert victim.read_text() == "precious"
    np.testing.assert_array_equal(sorvek.load(path)["w"].numpy(), [1.0, 1.0])


def test_concurrent_saves_to_one_path_all_succeed_and_the_last_wins(tmp_path):
    path = tmp_path / "model.npz"
    errors, done = [], []

    def saver(k):
        try:
            for i in range(10):
                sorvek.save({"w": sorvek.full(64, float(k * 10 + i))}, path)
                done.append(k * 10 + i)
        except Exception as error:  # noqa: BLE001 - collected for the assertion below
            errors.append(error)

    threads = [threading.Thread(target=saver, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == [] and len(done) == 80
    loaded = sorvek.load(path)["w"].numpy()
    assert loaded.min() == loaded.max() and loaded[0] in done  # one whole save, not a mixture
    assert [p.name for p in tmp_path.iterdir()] == ["model.npz"]


def test_a_failed_save_removes_its_temporary_file_and_keeps_the_old_checkpoint(tmp_path,
                                                                                monkeypatch):
    path = tmp_path / "model.npz"
    sorvek.save({"w": sorvek.ones(2)}, path)
    before = path.read_bytes()
    writes = []
    real = np.lib.format.write_array

    def failing_write(member, array, allow_pickle):
        writes.append(array)
        if len(writes) == 2:  # the second member: the temporary file has some data already
            raise OSError("disk full")
        real(member, array, allow_pickle=allow_pickle)

    monkeypatch.setattr(np.lib.format, "write_array", failing_write)
    with pytest.raises(OSError, match="disk full"):
        sorvek.save({"a": sorvek.zeros(2), "b": sorvek.zeros(2)}, path)
    assert [p.name for p in tmp_path.iterdir()] == ["model.npz"]
    assert path.read_bytes() == before


def test_the_saved_file_has_the_mode_open_would_give_it(tmp_path):
    sorvek.save({"w": sorvek.ones(2)}, tmp_path / "model.npz")
    (tmp_path / "plain").touch()
    assert (tmp_path / "model.npz").stat().st_mode == (tmp_path / "plain").stat().st_mode


def test_a_member_that_is_not_a_npy_array_is_a_value_error(tmp_path):
    path = tmp_path / "model.npz"
    sorvek.save({"w": sorvek.ones(2)}, path)
    with zipfile.ZipFile(path, "a") as archive:
        archive.writestr("notes.txt", "trained on Tuesday")
    with pytest.raises(ValueError, match="'notes.txt' is not a .npy array"):
        sorvek.load(path)
