"""The GPT example (`scripts/example gpt`): a tiny model on a tiny corpus learns on each device, a
run stopped and resumed from its checkpoint continues exactly as an uninterrupted one, and the
text encoding and top-k sampling helpers."""

import importlib.util
import pathlib

import numpy as np
import pytest

import sorvek
from helpers import DEVICES

PROGRAM = pathlib.Path(__file__).resolve().parent.parent / "examples" / "gpt.py"
_spec = importlib.util.spec_from_file_location("gpt_example", PROGRAM)
gpt = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(gpt)

TINY = ["--layers", "1", "--heads", "2", "--width", "16", "--context", "8", "--batch", "8",
        "--warmup", "2", "--lr", "2e-2", "--min-lr", "2e-3", "--eval-batches", "2",
        "--sample-chars", "0", "--seed", "3", "--dropout", "0.1"]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """Two small, repetitive .py files (and a file that is not .py, which must be left out)."""
    folder = tmp_path_factory.mktemp("corpus")
    lines = [f"def f{i}(x):\n    return x * {i} + {i % 7}\n" for i in range(150)]
    (folder / "a.py").write_text("".join(lines[:100]))
    (folder / "b.py").write_text("".join(lines[100:]) + "# caf\u00e9\n")
    (folder / "notes.txt").write_text("not part of the corpus")
    return folder


def run(corpus, out, device, *extra):
    return gpt.main([*TINY, "--corpus", str(corpus), "--out", str(out), "--device", device,
                     *extra])


@pytest.mark.parametrize("device", DEVICES)
def test_the_loss_falls_and_a_resumed_run_continues_exactly(corpus, tmp_path, device, capsys):
    whole = run(corpus, tmp_path / "whole", device, "--steps", "12", "--eval-interval", "6")
    first, last = np.mean(whole["train"][:3]), np.mean(whole["train"][-3:])
    assert first > 4.0 and last < first - 1.0  # from about ln(97) towards the corpus' few chars
    assert [step for step, _ in whole["val"]] == [6, 12]
    assert whole["val"][-1][1] < whole["val"][0][1]
    assert (tmp_path / "whole" / "gpt_loss.png").stat().st_size > 10000

    split = tmp_path / "split"
    stopped = run(corpus, split, device, "--steps", "12", "--eval-interval", "6",
                  "--stop-after", "5")
    assert stopped["train"] == whole["train"][:5] and stopped["val"] == []
    # The resumed run takes its options from the checkpoint, whatever the command line says.
    resumed = gpt.main(["--out", str(split), "--device", device, "--resume", "--sample-chars",
                        "0", "--steps", "5", "--lr", "1.0"])
    assert resumed == whole
    ends = [sorvek.load(folder / gpt.CHECKPOINT)["model"] for folder in (tmp_path / "whole", split)]
    assert list(ends[0]) == list(ends[1])
    for name in ends[0]:
        np.testing.assert_array_equal(ends[0][name].numpy(), ends[1][name].numpy(), err_msg=name)
    assert "2 files, " in capsys.readouterr().out


@pytest.mark.parametrize("device", DEVICES)
def test_generation_continues_the_prompt_with_known_characters(corpus, tmp_path, device, capsys):
    run(corpus, tmp_path, device, "--steps", "3", "--sample-chars", "40", "--top-k", "5")
    out = capsys.readouterr().out
    text = out.split("top-k 5):\n", 1)[1].split("\n\nwall time", 1)[0]
    assert text.startswith("def ") and len(text) == 44
    assert set(text) <= set(gpt.ALPHABET)


def test_encoding_maps_other_characters_to_one_symbol_and_round_trips():
    text = "x = 1\n\tcaf\u00e9 ~\u2603"
    ids = gpt.encode(text)
    assert ids.dtype == np.uint8 and len(ids) == len(text) and ids.max() < len(gpt.ALPHABET)
    assert gpt.decode(ids) == "x = 1\n\ufffdcaf\ufffd ~\ufffd"


@pytest.mark.parametrize("k, expected", [(1, [[3.0], [9.0]]), (2, [[2.0], [5.0]]),
                                         (4, [[-1.0], [0.0]]), (99, [[-1.0], [0.0]])])
def test_top_k_keeps_the_k_largest_logits(k, expected):
    logits = np.array([[2.0, -1.0, 3.0, 0.5], [0.0, 9.0, 5.0, 1.0]], dtype=np.float32)
    np.testing.assert_array_equal(gpt._top_k_floor(logits, k), expected)


def test_resume_without_a_checkpoint_says_so(tmp_path):
    with pytest.raises(SystemExit, match="no checkpoint"):
        gpt.main(["--out", str(tmp_path), "--resume"])
