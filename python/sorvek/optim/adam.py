"""Adam and AdamW, one fused native pass per parameter. The step count is kept as a Python int
(`state[p]["step"]`), not a tensor: the update reads it on the host anyway."""

from .. import _C
from ..creation import zeros_like
from .optimizer import Optimizer, require


class Adam(Optimizer):
    """Adam: m = b1 m + (1 - b1) g, v = b2 v + (1 - b2) g^2,
    p -= lr / (1 - b1^t) * m / (sqrt(v) / sqrt(1 - b2^t) + eps), with weight_decay * p added to
    g (L2 regularisation)."""

    decoupled = False

    def __init__(self, params, lr: float = 1e-3, betas=(0.9, 0.999), eps: float = 1e-8,
                 weight_decay: float = 0.0):
        super().__init__(params, dict(lr=lr, betas=tuple(betas), eps=eps,
                                      weight_decay=weight_decay))

    _state_keys = ("step", "exp_avg", "exp_avg_sq")

    def _check_group(self, group: dict) -> None:
        betas = group["betas"]
        require(group["lr"] >= 0.0, f"invalid learning rate: {group['lr']}")
        require(group["eps"] >= 0.0, f"invalid epsilon: {group['eps']}")
        require(len(betas) == 2 and all(0.0 <= b < 1.0 for b in betas),
                f"invalid betas: {betas} (each in [0, 1))")
        require(group["weight_decay"] >= 0.0, f"invalid weight_decay: {group['weight_decay']}")

    def _update(self) -> None:
        work = self._with_grads()
        # The averages of every parameter are made before any parameter changes, and stored
        # only once all of them exist.
        fresh = [None if state else (zeros_like(p), zeros_like(p)) for p, _, state, _ in work]
        for (p, _, _, _), averages in zip(work, fresh):
            if averages is not None:
                self.state[p] = dict(step=0, exp_avg=averages[0], exp_avg_sq=averages[1])
        for p, grad, _, group in work:
            state = self.state[p]
            step = int(state["step"]) + 1
            beta1, beta2 = group["betas"]
            _C._adam_step(param=p, grad=grad, exp_avg=state["exp_avg"],
                          exp_avg_sq=state["exp_avg_sq"], step=step, lr=group["lr"],
                          beta1=beta1, beta2=beta2, eps=group["eps"],
                          weight_decay=group["weight_decay"], decoupled=self.decoupled)
            state["step"] = step  # counted once the update succeeded


class AdamW(Adam):
    """Adam with decoupled weight decay: p *= 1 - lr * weight_decay before the Adam update, instead
    of adding the decay to the gradient."""

    decoupled = True

    def __init__(self, params, lr: float = 1e-3, betas=(0.9, 0.999), eps: float = 1e-8,
                 weight_decay: float = 1e-2):
        super().__init__(params, lr, betas, eps, weight_decay)
