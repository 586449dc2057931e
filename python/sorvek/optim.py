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
        for p in self.params:
            if not isinstance(p, Tensor):
                raise TypeError(f"the optimizer expects tensors, got {type(p).__name__}")
        self.state = [dict() for _ in self.params]

    def zero_grad(self) -> None:
        """Empty the gradient of every parameter."""
        for p in self.params:
            p.zero_grad()

    def _with_grads(self):
        for p, state in zip(self.params, self.state):
            if p.grad is not None:
                yield p, _dense(p.grad), state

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
        for p, grad, state in self._with_grads():
            buffer = state.get("momentum_buffer")
            first_step = buffer is None
            if self.momentum != 0.0 and first_step:
                buffer = Tensor(p.shape, p.device)  # the first step writes all of it
            _C._sgd_step(param=p, grad=grad, momentum_buffer=buffer, lr=self.lr,
                         momentum=self.momentum, dampening=self.dampening,
                         weight_decay=self.weight_decay, nesterov=self.nesterov,
                         first_step=first_step)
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
        for p, grad, state in self._with_grads():
            if not state:  # both averages are made before either is stored
                state.update(step=0, exp_avg=zeros_like(p), exp_avg_sq=zeros_like(p))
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
