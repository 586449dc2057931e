"""The optimizer base: parameter groups (each a dict of its parameters and hyperparameters), the
per-parameter state, zero_grad, and state dicts that refer to parameters by their position."""

from collections.abc import Mapping

from .._C import Tensor
from ..creation import zeros_like
from ..grad import enable_grad, no_grad


def dense(t: Tensor) -> Tensor:
    return t if t.is_contiguous() else t.contiguous()


def require(condition: bool, message: str) -> None:
    if not condition:
        raise ValueError(message)


def _state_copy(value, param: Tensor, index: int, key):
    """A loaded state value for `param`: tensors copied onto the parameter's device and dtype
    (never shared with the loaded dict), checked against its shape so that no later step meets a
    state tensor it cannot use half-way through its parameters."""
    if not isinstance(value, Tensor):
        return value
    if tuple(value.shape) != tuple(param.shape):
        raise ValueError(f"loaded state {key!r} of parameter {index} has shape "
                         f"{tuple(value.shape)} but the parameter has shape {tuple(param.shape)}")
    if value.device != param.device or value.dtype != param.dtype:
        return value.detach().to(param.device, param.dtype)  # a new tensor
    copy = zeros_like(param)
    with no_grad():
        copy.copy_(dense(value))
    return copy


class Optimizer:
    """The parameters to update, in groups with their own hyperparameters, and the state of
    each parameter (`state`, a dict keyed by the parameter tensor).

    `params` is an iterable of tensors (one group) or of dicts {"params": [...], "lr": ...}; a
    group's missing hyperparameters take the values of `defaults`. Subclasses check a group's
    hyperparameters in `_check_group` and implement `_update`, reading them from the group on
    every step (a scheduler changes `group["lr"]` between steps); `_state_keys` are the entries
    a parameter's state has once it has any.
    """

    _state_keys: tuple = ()

    def __init__(self, params, defaults: Mapping):
        self.defaults = dict(defaults)
        self.state: dict = {}
        self.param_groups: list = []
        if isinstance(params, Tensor):
            raise TypeError("params argument given to the optimizer should be an iterable of "
                            "Tensors or dicts, but got a Tensor")
        groups = list(params)
        if not groups:
            raise ValueError("optimizer got an empty parameter list")
        if not isinstance(groups[0], Mapping):
            groups = [{"params": groups}]
        for group in groups:
            self.add_param_group(group)

    def _check_group(self, group: dict) -> None:
        """Raise ValueError for hyperparameters the update rule cannot use."""

    def add_param_group(self, param_group: Mapping) -> None:
        """Add a group of parameters with their own hyperparameters (defaults for the others)."""
        if not isinstance(param_group, Mapping):
            raise TypeError(f"param_group must be a dict, but got {type(param_group).__name__}")
        group = dict(param_group)
        params = group.get("params")
        if isinstance(params, Tensor):
            params = [params]
        elif isinstance(params, (set, frozenset)):
            raise TypeError("optimizer parameters need to be organized in ordered collections, "
                            "but the ordering of tensors in sets will change between runs. "
                            "Please use a list instead.")
        elif params is None:
            raise ValueError("a parameter group needs its 'params'")
        group["params"] = params = list(params)
        first = sum(len(g["params"]) for g in self.param_groups)  # positions across groups
        seen = set()
        for i, p in enumerate(params, first):
            if not isinstance(p, Tensor):
                raise TypeError(f"optimizer can only optimize Tensors, but one of the params is "
                                f"{type(p).__name__}")
            if not p.is_leaf:
                raise ValueError("can't optimize a non-leaf Tensor")
            if p.dtype != "float32":
                raise RuntimeError(f"parameter {i} is {p.dtype}; the optimizers support float32 "
                                   "parameters only")
            if id(p) in seen:  # it would be stepped twice per step
                raise ValueError(f"the optimizer got parameter {i} more than once")
            seen.add(id(p))
        if any(id(p) in seen for g in self.param_groups for p in g["params"]):
            raise ValueError("some parameters appear in more than one parameter group")
        for name, default in self.defaults.items():
            group.setdefault(name, default)
        self._check_group(group)
        self.param_groups.append(group)

    @property
    def lr(self) -> float:
        """The learning rate of every group, when they share one."""
        rates = {g["lr"] for g in self.param_groups}
        if len(rates) != 1:
            raise AttributeError("the parameter groups have different learning rates: read "
                                 "param_groups[i]['lr']")
        return rates.pop()

    @lr.setter
    def lr(self, value: float) -> None:
        # Kept for callers that set one rate for the whole optimizer: it reaches every group.
        for group in self.param_groups:
            checked = dict(group, lr=value)
            self._check_group(checked)
        for group in self.param_groups:
            group["lr"] = value

    def zero_grad(self, set_to_none: bool = True) -> None:
        """Empty the gradient of every parameter (`set_to_none`), or fill it with zeros."""
        for group in self.param_groups:
            for p in group["params"]:
                if set_to_none or p.grad is None:
                    p.zero_grad()
                else:
                    with no_grad():
                        p.grad.zero_()

    def _with_grads(self):
        """(parameter, dense gradient, state or None, group) for every parameter with a
        gradient, each checked against its parameter first, so that a step that cannot update
        them all updates none. Assigning `.grad` already checks its shape, dtype and device."""
        work = []
        index = 0
        for group in self.param_groups:
            for p in group["params"]:
                grad = p.grad
                if grad is not None:
                    if not p.is_contiguous():
                        raise ValueError(f"step(): parameter {index} is not contiguous")
                    work.append((p, grad, self.state.get(p), group))
                index += 1
        return [(p, dense(grad), state, group) for p, grad, state, group in work]

    def state_dict(self) -> dict:
        """{"state": {position: {...}}, "param_groups": [{..., "params": [positions]}]}: the
        parameters by their position across the groups, the state tensors themselves."""
        positions, groups = {}, []
        for group in self.param_groups:
            packed = {k: v for k, v in group.items() if k != "params"}
            packed["params"] = [positions.setdefault(id(p), len(positions))
                                for p in group["params"]]
            groups.append(packed)
        state = {positions[id(p)]: dict(s) for p, s in self.state.items()}
        return {"state": state, "param_groups": groups}

    def load_state_dict(self, state_dict: Mapping) -> None:
        """Take the hyperparameters and state of `state_dict` (from `state_dict()` of an
        optimizer with groups of the same sizes). Everything is checked and copied before any of
        it replaces what this optimizer has."""
        saved_groups = state_dict["param_groups"]
        if len(saved_groups) != len(self.param_groups):
            raise ValueError("loaded state dict has a different number of parameter groups")
        if any(len(g["params"]) != len(s["params"])
               for g, s in zip(self.param_groups, saved_groups)):
            raise ValueError("loaded state dict contains a parameter group that doesn't match "
                             "the size of optimizer's group")
        by_position = {}
        for group, saved in zip(self.param_groups, saved_groups):
            by_position.update(zip(saved["params"], group["params"]))
        groups = []
        for i, (group, saved) in enumerate(zip(self.param_groups, saved_groups)):
            missing = [k for k in self.defaults if k not in saved]
            if missing:
                raise ValueError(f"loaded parameter group {i} lacks {missing} (the state dict of "
                                 "another optimizer?)")
            loaded = {k: v for k, v in saved.items() if k != "params"}
            loaded["params"] = group["params"]
            self._check_group(loaded)
            groups.append(loaded)
        state = {}
        for key, values in state_dict["state"].items():
            if key not in by_position:
                raise ValueError(f"loaded state dict has state for parameter {key!r}, which "
                                 "no parameter group lists")
            param = by_position[key]
            missing = [k for k in self._state_keys if values and k not in values]
            if missing:  # a step would fail on it half-way through the parameters
                raise ValueError(f"loaded state of parameter {key} lacks {missing} (the state "
                                 f"dict of another optimizer?)")
            state[param] = {k: _state_copy(v, param, key, k) for k, v in values.items()}
        self.param_groups[:] = groups
        self.state = state

    def step(self, closure=None):
        """Update every parameter that has a gradient. `closure`, if given, is called first
        with grad mode on (it recomputes the loss and its gradients) and its result returned."""
        loss = None
        if closure is not None:
            with enable_grad():
                loss = closure()
        self._update()
        return loss

    def _update(self) -> None:
        raise NotImplementedError
