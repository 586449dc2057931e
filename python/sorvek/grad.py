"""Grad mode from Python: `no_grad` and `enable_grad` as context managers and decorators over the
native per-thread switch, and `set_grad_enabled` for a plain switch."""

import functools
import threading

from ._C import _is_grad_enabled, _set_grad_enabled

# The mode each entered block found, per thread and per block object: one block object may be
# entered by several threads at once (a module-level `no_grad()` used as a context manager), and
# each must get back its own thread's mode on exit.
_entered = threading.local()


def _saved_modes() -> dict:
    modes = getattr(_entered, "modes", None)
    if modes is None:
        modes = _entered.modes = {}
    return modes


def is_grad_enabled() -> bool:
    """Whether operations on tensors that require grad record a graph in this thread."""
    return _is_grad_enabled()


class _GradModeBlock:
    """A block with this thread's grad mode set to `mode`; the previous mode comes back on exit,
    also when the block raises. As a decorator, each call of the function is such a block."""

    mode: bool

    def __enter__(self):
        _saved_modes().setdefault(id(self), []).append(_is_grad_enabled())
        _set_grad_enabled(self.mode)
        return self

    def __exit__(self, *exc_info) -> None:
        modes = _saved_modes()
        stack = modes[id(self)]
        previous = stack.pop()
        if not stack:
            del modes[id(self)]
        _set_grad_enabled(previous)

    def __call__(self, function):
        mode = self.mode

        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            block = _GradModeBlock()
            block.mode = mode
            with block:
                return function(*args, **kwargs)

        return wrapper


class no_grad(_GradModeBlock):
    """`with sorvek.no_grad():` or `@sorvek.no_grad()`: nothing inside records a graph (in this
    thread)."""

    mode = False


class enable_grad(_GradModeBlock):
    """Recording on inside, for example within a `no_grad` block."""

    mode = True


class set_grad_enabled(_GradModeBlock):
    """`sorvek.set_grad_enabled(False)` switches this thread's recording off at once; used in a
    `with` statement, the previous mode comes back on exit."""

    def __init__(self, mode: bool):
        self.mode = bool(mode)
        self._previous = _is_grad_enabled()
        _set_grad_enabled(self.mode)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info) -> None:
        _set_grad_enabled(self._previous)
