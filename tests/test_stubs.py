"""The generated type stubs of the native module cover every public name it has."""

import ast
import pathlib

import pytest

import sorvek

STUB = pathlib.Path(sorvek._C.__file__).with_name("_C.pyi")


@pytest.mark.skipif(not STUB.exists(), reason="this build has no stub generator")
def test_the_stub_names_every_function_and_method():
    tree = ast.parse(STUB.read_text())
    top = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    top |= {target.id for node in tree.body if isinstance(node, ast.AnnAssign)
            for target in [node.target]}
    public = {name for name in dir(sorvek._C) if not name.startswith("__")}
    assert public <= top
    tensor = next(node for node in tree.body if getattr(node, "name", None) == "Tensor")
    methods = {node.name for node in tensor.body if isinstance(node, ast.FunctionDef)}
    assert {"backward", "to_numpy", "numpy", "tolist", "item", "huber_loss"} <= methods
