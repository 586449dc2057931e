"""The package's exported names: `from sorvek import *` gives the user API and none of the
low-level entry points, which stay reachable as attributes."""

import pathlib
import re

import sorvek

README = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text()

# The low-level entry points: per-device kernels and fills, and the build flags.
LOW_LEVEL = {"conv1d_cudnn", "cpu_add", "cpu_matmul", "cpu_sub", "cuda_matmul", "fill_cpu_randint",
             "fill_cpu_random", "generate_randint", "generate_random", "im2col_1d", "HAS_CUDA",
             "HAS_CUDNN"}


def low_level(name):
    return (name in LOW_LEVEL or name.startswith(("cpu_", "cuda_", "fill_", "_"))
            or name.endswith("_cpu"))


def star_import():
    namespace = {}
    exec("from sorvek import *", namespace)
    return {name for name in namespace if name != "__builtins__"}


def test_star_import_gives_the_user_api_only():
    names = star_import()
    assert names == set(sorvek.__all__)
    assert sorted(n for n in names if low_level(n)) == []
    assert {"Tensor", "tensor", "zeros", "no_grad", "save", "load", "manual_seed", "float32",
            "nn", "optim", "autograd", "cat", "where", "softmax"} <= names


def test_every_exported_name_exists_once():
    assert len(sorvek.__all__) == len(set(sorvek.__all__))
    assert [n for n in sorvek.__all__ if not hasattr(sorvek, n)] == []


def test_low_level_entry_points_stay_attributes():
    for name in LOW_LEVEL:
        assert getattr(sorvek, name) is not None
        assert hasattr(sorvek._C, name)


def test_the_readme_uses_exported_or_low_level_names():
    used = set(re.findall(r"\bsorvek\.([A-Za-z_][A-Za-z0-9_]*)", README))
    assert used, "the README names no sorvek functions"
    assert sorted(n for n in used if n not in sorvek.__all__ and not low_level(n)) == []
