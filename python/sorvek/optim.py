"""Optimizers: SGD (momentum, Nesterov, weight decay), Adam and AdamW. Each step updates every
parameter that has a gradient in place, with one fused native pass per parameter on its device;
nothing is recorded."""

from . import _C
from ._C import Tensor
from .creation import zeros_like


def _dense(t: Tensor) -> Tensor:
    return t if t.is_contiguous() else t.contiguous()


class Optimizer:
    """The parameters to update and their per-parameter state."""

    def __init__(self, params):
        self.params = list(params)
        if not self.params:
            raise ValueError("the optimizer got an empty parameter list")
        seen = set()
        for i, p in enumerate(self.params):
            if not isinstance(p, Tensor):
                raise TypeError(f"the optimizer expects tensors, got {type(p).__name__}")
            if not p.is_leaf:
                raise ValueError("can't optimize a non-leaf Tensor")
            if p.dtype != "float32":
                raise RuntimeError(f"parameter {i} is {p.dtype}; the optimizers support float32 "
                                   "parameters only")
            if id(p) in seen:  # it would be stepped twice per step
                raise ValueError(f"the optimizer got parameter {i} more than once")
            seen.add(id(p))
        self.state = [dict() for _ in self.params]

    def zero_grad(self) -> None:
        """Empty the gradient of every parameter."""
        for p in self.params:
            p.zero_grad()

    def _with_grads(self):
        """(parameter, dense gradient, state) for every parameter with a gradient, each checked
        against its parameter first, so that a step that cannot update them all updates none.
        Assigning `.grad` already checks its shape, dtype and device."""
        work = []
        for i, (p, state) in enumerate(zip(self.params, self.state)):
            grad = p.grad
            if grad is None:
                continue
            if not p.is_contiguous():
                raise ValueError(f"step(): parameter {i} is not contiguous")
            work.append((p, grad, state))
        return [(p, _dense(grad), state) for p, grad, state in work]

    def step(self) -> None:
        raise NotImplementedError


def _require(condition: bool, message: str) -> None:
    if not condition:
        raise ValueError(message)


class SGD(Optimizer):
    """p -= lr * d, where d is the gradient plus weight_decay * p, smoothed by momentum:
    buf = momentum * buf + (1 - dampening) * d (buf = d on the first step), then d = buf, or
    d + momentum * buf with nesterov."""

    def __init__(self, params, lr: float, momentum: float = 0.0, dampening: float = 0.0,
                 weight_decay: float = 0.0, nesterov: bool = False):
        _require(lr >= 0.0, f"invalid learning rate: {lr}")
        _require(momentum >= 0.0, f"invalid momentum: {momentum}")
        _require(weight_decay >= 0.0, f"invalid weight_decay: {weight_decay}")
        _require(not nesterov or (momentum > 0.0 and dampening == 0.0),
                 "nesterov momentum needs momentum > 0 and dampening 0")
        super().__init__(params)
        self.lr, self.momentum, self.dampening = lr, momentum, dampening
        self.weight_decay, self.nesterov = weight_decay, nesterov

    def step(self) -> None:
        work = self._with_grads()
        # Every new buffer is allocated before any parameter changes (the first step writes all
        # of it).
        buffers = [state.get("momentum_buffer") for _, _, state in work]
        if self.momentum != 0.0:
            buffers = [Tensor(p.shape, p.device) if b is None else b
                       for (p, _, _), b in zip(work, buffers)]
        for (p, grad, state), buffer in zip(work, buffers):
            _C._sgd_step(param=p, grad=grad, momentum_buffer=buffer, lr=self.lr,
                         momentum=self.momentum, dampening=self.dampening,
                         weight_decay=self.weight_decay, nesterov=self.nesterov,
                         first_step="momentum_buffer" not in state)
            # Kept only once an update succeeded, so a failed step is retried as the same step.
            if self.momentum != 0.0:
                state["momentum_buffer"] = buffer


class Adam(Optimizer):
    """Adam: m = b1 m + (1 - b1) g, v = b2 v + (1 - b2) g^2,
    p -= lr / (1 - b1^t) * m / (sqrt(v) / sqrt(1 - b2^t) + eps), with weight_decay * p added to
    g (L2 regularisation)."""

    decoupled = False

    def __init__(self, params, lr: float = 1e-3, betas=(0.9, 0.999), eps: float = 1e-8,
                 weight_decay: float = 0.0):
        _require(lr >= 0.0, f"invalid learning rate: {lr}")
        _require(eps >= 0.0, f"invalid epsilon: {eps}")
        _require(all(0.0 <= b < 1.0 for b in betas) and len(betas) == 2,
                 f"invalid betas: {betas} (each in [0, 1))")
        _require(weight_decay >= 0.0, f"invalid weight_decay: {weight_decay}")
        super().__init__(params)
        self.lr, self.betas, self.eps, self.weight_decay = lr, tuple(betas), eps, weight_decay

    def step(self) -> None:
        work = self._with_grads()
        # The averages of every parameter are made before any parameter changes, and stored
        # only once all of them exist.
        fresh = [None if state else (zeros_like(p), zeros_like(p)) for p, _, state in work]
        for (_, _, state), averages in zip(work, fresh):
            if averages is not None:
                state.update(step=0, exp_avg=averages[0], exp_avg_sq=averages[1])
        for p, grad, state in work:
            step = state["step"] + 1
            _C._adam_step(param=p, grad=grad, exp_avg=state["exp_avg"],
                          exp_avg_sq=state["exp_avg_sq"], step=step, lr=self.lr,
                          beta1=self.betas[0], beta2=self.betas[1], eps=self.eps,
                          weight_decay=self.weight_decay, decoupled=self.decoupled)
            state["step"] = step  # counted once the update succeeded


class AdamW(Adam):
    """Adam with decoupled weight decay: p *= 1 - lr * weight_decay before the Adam update, instead
    of adding the decay to the gradient."""

    decoupled = True

    def __init__(self, params, lr: float = 1e-3, betas=(0.9, 0.999), eps: float = 1e-8,
                 weight_decay: float = 1e-2):
        super().__init__(params, lr, betas, eps, weight_decay)


__all__ = ["SGD", "Adam", "AdamW", "Optimizer"]
