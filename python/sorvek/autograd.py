"""`sorvek.autograd.grad`: gradients of outputs with respect to chosen inputs, returned rather than
accumulated into `.grad`.

With `create_graph=True` (here or in `Tensor.backward`) the backward pass records the operations
that compute the gradients, so that they can be differentiated again (a gradient penalty, a
Hessian-vector product). A gradient stored in a leaf's `.grad` by such a pass holds a graph that
may refer back to the leaf itself (d(x*x)/dx = 2*x keeps x), a reference cycle that is freed
when the gradient is cleared (`x.grad = None`). `autograd.grad` stores nothing, so it forms no
such cycle.
"""

from collections.abc import Sequence

from ._C import Tensor, _grad


def _as_list(value, name: str, allow_none: bool = False) -> list:
    if isinstance(value, Tensor) or (allow_none and value is None):
        return [value]
    if isinstance(value, Sequence) and not isinstance(value, (str, bytes)):
        items = list(value)
        for item in items:
            if not (isinstance(item, Tensor) or (allow_none and item is None)):
                raise TypeError(f"{name} must hold Tensors, got {type(item).__name__}")
        return items
    raise TypeError(f"{name} must be a Tensor or a sequence of Tensors, got {type(value).__name__}")


def grad(outputs, inputs, grad_outputs=None, retain_graph=None, create_graph=False,
         allow_unused=None) -> tuple:
    """The gradients of outputs (weighted by grad_outputs) with respect to inputs, as a tuple."""
    outputs = _as_list(outputs, "outputs")
    inputs = _as_list(inputs, "inputs")
    if grad_outputs is None:
        grad_outputs = [None] * len(outputs)
    else:
        grad_outputs = _as_list(grad_outputs, "grad_outputs", allow_none=True)
        if len(grad_outputs) != len(outputs):
            raise RuntimeError(f"grad_outputs has {len(grad_outputs)} entries but there are "
                               f"{len(outputs)} outputs")
    if retain_graph is None:
        retain_graph = create_graph
    return tuple(_grad(outputs, inputs, grad_outputs, bool(retain_graph), bool(create_graph),
                       bool(allow_unused)))


__all__ = ["grad"]
