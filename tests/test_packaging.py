"""What the installed package needs is what the wheel declares: every module the package imports
is its own, the standard library's, or a declared runtime dependency (scripts/wheel_smoke_test
installs the wheel into an empty environment)."""

import ast
import pathlib
import re
import sys
import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent


def imported_modules(path):
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            yield from (alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            yield node.module.split(".")[0]


def test_every_third_party_import_is_a_declared_dependency():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    declared = {re.match(r"[A-Za-z0-9_.-]+", r).group().lower().replace("-", "_")
                for r in project["dependencies"]}
    sources = sorted((ROOT / "python" / "sorvek").rglob("*.py"))
    assert sources
    third_party = {module for path in sources for module in imported_modules(path)
                   if module not in sys.stdlib_module_names and module != "sorvek"}
    assert third_party <= declared, f"imported but not declared: {third_party - declared}"
