"""Grad mode from Python: `no_grad` and `enable_grad` as context managers and decorators over the
native process-wide switch, and `set_grad_enabled` for a plain switch."""

import functools

from ._C import _is_grad_enabled, _set_grad_enabled


def is_grad_enabled() -> bool:
    """Whether operations on tensors that require grad record a graph."""
    return _is_grad_enabled()


class _GradModeBlock:
    """A block with grad mode set to `mode`; the previous mode comes back on exit, also when the
    block raises. As a decorator, each call of the function is such a block."""

    mode: bool

    def __enter__(self):
        self._previous = _is_grad_enabled()
        _set_grad_enabled(self.mode)
        return self

    def __exit__(self, *exc_info) -> None:
        _set_grad_enabled(self._previous)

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
    """`with sorvek.no_grad():` or `@sorvek.no_grad()`: nothing inside records a graph."""

    mode = False


class enable_grad(_GradModeBlock):
    """Recording on inside, for example within a `no_grad` block."""

    mode = True


class set_grad_enabled(_GradModeBlock):
    """`sorvek.set_grad_enabled(False)` switches recording off at once; used in a `with`
    statement, the previous mode comes back on exit."""

    def __init__(self, mode: bool):
        self.mode = bool(mode)
        self._previous = _is_grad_enabled()
        _set_grad_enabled(self.mode)

    def __enter__(self):
        return self
