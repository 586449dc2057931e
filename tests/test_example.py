"""The digits example (scripts/example runs it on the real build): a short run on each device
reports its results, makes its files, and prints the same numbers when run again with the same
seed."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import sorvek
from helpers import DEVICES

PROGRAM = pathlib.Path(__file__).resolve().parent.parent / "examples" / "digits.py"


def run(*args):
    # This build's package, whichever build the tests run against.
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(sorvek.__file__).parent.parent))
    result = subprocess.run([sys.executable, str(PROGRAM), *args], env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("device", DEVICES)
def test_a_short_run_reports_and_repeats_itself(tmp_path, device):
    args = ["--device", device, "--epochs", "2", "--steps", "3", "--seed", "4"]
    first = run(*args, "--out", str(tmp_path / "first"))
    again = run(*args, "--out", str(tmp_path / "again"))
    assert f"device {device}, seed 4, 2 epochs, batch 64" in first
    assert "MLP epoch  2/2  loss" in first and "Conv1d epoch  2/2  loss" in first
    assert re.search(r"MLP     test accuracy 0\.\d{4}", first)
    assert "the reloaded MLP scores" in first and "(the same)" in first
    assert re.search(r"targets: MLP test accuracy >= 97%: (met|missed); whole run < 30 s: ", first)
    for folder in ("first", "again"):
        assert (tmp_path / folder / "digits_curves.png").stat().st_size > 10000
        assert (tmp_path / folder / "digits_mlp.npz").exists()

    def numbers(out):  # everything but the paths, the wall time and the timing target
        return [line for line in out.splitlines()
                if not line.startswith(("wall time", "targets", "curves", "checkpoint"))]

    assert numbers(first) == numbers(again)


def test_help_lists_the_options():
    out = run("--help")
    for option in ("--device", "--epochs", "--seed", "--out", "--steps"):
        assert option in out
