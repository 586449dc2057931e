"""The README stays true: its tour runs block after block, and its table of operations matches
what each operation accepts on every device."""

import pathlib
import re

import numpy as np
import pytest

import sorvek
from helpers import DEVICES
from sorvek import nn, optim

README = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text()
ALL_DTYPES = ["float32", "float64", "int32", "int64", "bool"]


def test_the_tour_runs(tmp_path, monkeypatch, capsys):
    blocks = re.findall(r"```python\n(.*?)```", README, re.DOTALL)
    assert len(blocks) >= 5
    monkeypatch.chdir(tmp_path)  # the tour writes a checkpoint
    namespace = {}
    for number, block in enumerate(blocks, 1):
        exec(compile(block, f"README.md python block {number}", "exec"), namespace)
    out = capsys.readouterr().out
    assert "int64 [2, 3] [3, 12]" in out and "[[-18.0], [-26.0]]" in out
    assert "missing keys: weight, bias" in out
    assert float(re.search(r"training accuracy (\d+)%", out).group(1)) >= 90


def operation_rows():
    """(operation, examples, dtypes by device) for each row of the table."""
    table = README.split("<!-- operations table: checked by tests/test_readme.py -->")[1]
    rows = []
    for line in table.strip().splitlines()[2:]:
        if not line.startswith("|"):
            break
        name, examples, dtypes = [cell.strip() for cell in line.strip("|").split("|")]
        listed = dtypes.split("(")[0].split()
        on_gpu = re.search(r"\(cuda: ([a-z0-9 ]+)", dtypes)
        rows.append((name, re.findall(r"`([^`]+)`", examples),
                     {"cpu": listed, "cuda": on_gpu.group(1).split() if on_gpu else listed}))
    return rows


def operands(dtype, device):
    def make(values):
        return sorvek.tensor(np.asarray(values), dtype=dtype, device=device)

    p = make([[1, 2], [3, 4]])
    if dtype.startswith("float"):  # only float tensors can require grad
        p.requires_grad = True
        p.grad = make([[2, 1], [1, 3]])
    return {"a": make([[1, 2], [3, 4]]), "b": make([[2, 1], [1, 3]]),
            "x": make(np.arange(1, 7).reshape(1, 2, 3)), "w": make(np.arange(8).reshape(2, 2, 2)),
            "p": p, "sorvek": sorvek, "nn": nn, "optim": optim}


ROWS = operation_rows()


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("name, examples, dtypes", ROWS, ids=[row[0] for row in ROWS])
def test_the_table_of_operations(device, name, examples, dtypes):
    assert examples and set(dtypes[device]) <= set(ALL_DTYPES)
    for dtype in ALL_DTYPES:
        for example in examples:
            if dtype in dtypes[device]:
                eval(example, operands(dtype, device))
            else:
                with pytest.raises((ValueError, RuntimeError)):
                    eval(example, operands(dtype, device))
