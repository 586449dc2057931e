"""SGD with momentum, Nesterov momentum and weight decay, one fused native pass per parameter."""

from .. import _C
from .._C import Tensor
from .optimizer import Optimizer, require


class SGD(Optimizer):
    """p -= lr * d, where d is the gradient plus weight_decay * p, smoothed by momentum:
    buf = momentum * buf + (1 - dampening) * d (buf = d on the first step), then d = buf, or
    d + momentum * buf with nesterov."""

    def __init__(self, params, lr: float = 1e-3, momentum: float = 0.0, dampening: float = 0.0,
                 weight_decay: float = 0.0, nesterov: bool = False):
        super().__init__(params, dict(lr=lr, momentum=momentum, dampening=dampening,
                                      weight_decay=weight_decay, nesterov=nesterov))

    _state_keys = ("momentum_buffer",)

    def _check_group(self, group: dict) -> None:
        require(group["lr"] >= 0.0, f"invalid learning rate: {group['lr']}")
        require(group["momentum"] >= 0.0, f"invalid momentum: {group['momentum']}")
        require(group["weight_decay"] >= 0.0, f"invalid weight_decay: {group['weight_decay']}")
        require(not group["nesterov"] or (group["momentum"] > 0.0 and group["dampening"] == 0.0),
                "nesterov momentum needs momentum > 0 and dampening 0")

    def _update(self) -> None:
        work = self._with_grads()
        # Every new buffer is allocated before any parameter changes (the first step writes all
        # of it).
        buffers = [None if state is None else state.get("momentum_buffer")
                   for _, _, state, _ in work]
        buffers = [Tensor(p.shape, p.device) if b is None and group["momentum"] != 0.0 else b
                   for (p, _, _, group), b in zip(work, buffers)]
        for (p, grad, state, group), buffer in zip(work, buffers):
            first = state is None or "momentum_buffer" not in state
            _C._sgd_step(param=p, grad=grad, momentum_buffer=buffer, lr=group["lr"],
                         momentum=group["momentum"], dampening=group["dampening"],
                         weight_decay=group["weight_decay"], nesterov=group["nesterov"],
                         first_step=first)
            # Kept only once an update succeeded, so a failed step is retried as the same step.
            if group["momentum"] != 0.0:
                self.state.setdefault(p, {})["momentum_buffer"] = buffer
