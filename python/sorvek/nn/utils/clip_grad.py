"""Gradient clipping in place: by the total norm of all gradients, or by value.

The total norm stays on the device: one norm per gradient, the norms combined into one, the
coefficient min(1, max_norm / (total + 1e-6)) kept as a one-element tensor that scales every
gradient, so nothing is read back to the host unless `error_if_nonfinite` asks for a check.
Gradients of one dtype on one device go through the native list operations (one pass per
gradient for the norm, one for the scale, or one for the clamp); mixed ones through tensor
operations."""

import math

from ..._C import (Tensor, _clip_grad_norm_, _foreach_clamp_, _foreach_clip_by_norm_,
                   _foreach_norm, cat, isfinite)
from ...creation import zeros
from ...grad import no_grad


def _grads(parameters) -> list:
    if isinstance(parameters, Tensor):
        parameters = [parameters]
    return [p.grad for p in parameters if p.grad is not None]


def _norm(t: Tensor, p: float) -> Tensor:
    """The p-norm of all of t's values, a one-element tensor on t's device."""
    if p in (1.0, 2.0, math.inf):
        return t.norm(p)
    return t.abs().pow(p).sum().pow(1.0 / p)


def clip_grad_norm_(parameters, max_norm: float, norm_type: float = 2.0,
                    error_if_nonfinite: bool = False) -> Tensor:
    """Scale the gradients of `parameters` (a tensor or an iterable of them; those without a
    gradient are skipped) in place so that their total `norm_type`-norm, as if all gradients
    were one vector, is at most `max_norm`. Returns the total norm before clipping, a
    one-element tensor on the first gradient's device."""
    max_norm, norm_type = float(max_norm), float(norm_type)
    if not (norm_type > 0.0):
        raise ValueError(f"clip_grad_norm_(): norm_type must be positive or inf, got {norm_type}")
    grads = _grads(parameters)
    if not grads:
        return zeros(1)
    if not error_if_nonfinite:
        total = _clip_grad_norm_(grads, max_norm, norm_type)
        if total is not None:
            return total
    else:
        total = _foreach_norm(grads, norm_type)
        if total is not None:
            _require_finite(total, norm_type)
            _foreach_clip_by_norm_(grads, total, max_norm)
            return total
    return _clip_mixed_grad_norm_(grads, max_norm, norm_type, error_if_nonfinite)


def _require_finite(total: Tensor, norm_type: float) -> None:
    if not isfinite(total).item():
        raise RuntimeError(f"The total norm of order {norm_type} for gradients from "
                           "`parameters` is non-finite, so it cannot be clipped. To disable "
                           "this error and scale the gradients by the non-finite norm "
                           "anyway, set `error_if_nonfinite=False`")


def _clip_mixed_grad_norm_(grads: list, max_norm: float, norm_type: float,
                           error_if_nonfinite: bool) -> Tensor:
    """clip_grad_norm_ of gradients on several devices or of several dtypes (or any the native
    path does not take) through tensor operations."""
    device = grads[0].device
    # The norms are combined in float64 when a gradient is float64, as its norm would lose
    # precision in float32.
    dtype = "float64" if any(g.dtype == "float64" for g in grads) else "float32"
    grads = [g for g in grads if g.numel()]  # nothing to add or scale, and tensor ops refuse them
    if not grads:
        return zeros(1, dtype=dtype, device=device)
    with no_grad():
        norms = [_norm(g, norm_type).to(device, dtype) for g in grads]
        total = _norm(cat(norms), norm_type)
        if error_if_nonfinite:
            _require_finite(total, norm_type)
        coefficient = (max_norm / (total + 1e-6)).clamp(max=1.0)
        for g in grads:
            scale = coefficient.to(g.device, g.dtype)
            if g.dtype != "float32":  # only float32 multiplies broadcast a one-element tensor
                scale = scale.expand(g.shape).contiguous()
            g.mul_(scale)
    return total


def clip_grad_value_(parameters, clip_value: float) -> None:
    """Clamp the gradients of `parameters` in place to [-clip_value, clip_value]."""
    clip_value = float(clip_value)
    grads = _grads(parameters)
    if _foreach_clamp_(grads, -clip_value, clip_value):
        return
    with no_grad():
        for g in grads:
            if g.numel():  # nothing to clamp, and clamp_ refuses an empty tensor
                g.clamp_(-clip_value, clip_value)
