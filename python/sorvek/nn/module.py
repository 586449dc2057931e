"""`Module`: the base of every layer and model. Tensors and modules assigned as attributes are
registered by name: a tensor that requires grad is a parameter (trained by the optimizers), any
other tensor a buffer (saved with the state but not trained), a Module a submodule.
`register_buffer(..., persistent=False)` makes a buffer that moves with the module but stays out
of its state dict."""

from collections import OrderedDict
from typing import Iterator

import numpy as np

from .._C import Tensor
from .._names import resolve_device
from ..creation import from_array
from ..grad import no_grad


class Module:
    training: bool

    def __init__(self) -> None:
        object.__setattr__(self, "_parameters", OrderedDict())
        object.__setattr__(self, "_buffers", OrderedDict())
        object.__setattr__(self, "_modules", OrderedDict())
        object.__setattr__(self, "_non_persistent_buffers", set())
        object.__setattr__(self, "training", True)

    def __setstate__(self, state) -> None:
        # Modules pickled before buffers could be non-persistent have no such set.
        state.setdefault("_non_persistent_buffers", set())
        self.__dict__.update(state)

    def forward(self, *args, **kwargs):
        raise NotImplementedError(f"{type(self).__name__} has no forward()")

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    # ---- registration by attribute ----------------------------------------------------------

    def _registries(self):
        try:
            return self.__dict__["_parameters"], self.__dict__["_buffers"], self.__dict__["_modules"]
        except KeyError:
            raise AttributeError(f"{type(self).__name__}.__init__() must call "
                                 "super().__init__() before assigning attributes") from None

    def __setattr__(self, name: str, value) -> None:
        parameters, buffers, modules = self._registries()
        if isinstance(value, Tensor):
            registry = parameters if value.requires_grad else buffers
        elif isinstance(value, Module):
            registry = modules
        elif value is None and any(name in r for r in (parameters, buffers, modules)):
            registry = next(r for r in (parameters, buffers, modules) if name in r)
        else:
            for r in (parameters, buffers, modules):
                r.pop(name, None)
            object.__setattr__(self, name, value)
            return
        for r in (parameters, buffers, modules):
            if r is not registry:
                r.pop(name, None)
        if registry is not buffers:
            self._non_persistent_buffers.discard(name)
        self.__dict__.pop(name, None)
        registry[name] = value

    def __getattr__(self, name: str):
        # Reached only when ordinary lookup fails: the registered tensors and submodules.
        for registry in ("_parameters", "_buffers", "_modules"):
            entries = self.__dict__.get(registry)
            if entries is not None and name in entries:
                return entries[name]
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")

    def __delattr__(self, name: str) -> None:
        for registry in self._registries():
            if name in registry:
                del registry[name]
                self._non_persistent_buffers.discard(name)
                return
        object.__delattr__(self, name)

    def _check_new_name(self, kind: str, name, tensor, own: dict) -> None:
        # A dotted or empty name could never be found again in a state dict, and a name already
        # held by another kind of attribute would silently stop meaning it.
        if not isinstance(name, str):
            raise TypeError(f"{kind} name should be a string, got {type(name).__name__}")
        if not name or "." in name:
            raise KeyError(f"{kind} name must be non-empty and without a dot, got {name!r}")
        if hasattr(self, name) and name not in own:
            raise KeyError(f"attribute '{name}' already exists")
        if tensor is not None and not isinstance(tensor, Tensor):
            raise TypeError(f"cannot assign '{type(tensor).__name__}' object to {kind} "
                            f"'{name}' (a Tensor or None is required)")

    def register_parameter(self, name: str, tensor) -> None:
        """Register `tensor` (or None) as a parameter, marking it as requiring grad."""
        parameters = self._registries()[0]
        self._check_new_name("parameter", name, tensor, parameters)
        if tensor is not None:
            tensor.requires_grad = True
        parameters[name] = tensor

    def register_buffer(self, name: str, tensor, persistent: bool = True) -> None:
        """Register `tensor` (or None) as a buffer: moved by `to`, never trained, and saved in the
        state dict unless `persistent` is False."""
        buffers = self._registries()[1]
        self._check_new_name("buffer", name, tensor, buffers)
        buffers[name] = tensor
        if persistent:
            self._non_persistent_buffers.discard(name)
        else:
            self._non_persistent_buffers.add(name)

    # ---- walking the tree -------------------------------------------------------------------

    def named_modules(self, prefix: str = "") -> Iterator[tuple[str, "Module"]]:
        """This module and every submodule, depth first, each once, with its dotted name."""
        seen = set()

        def walk(module, path):
            if id(module) in seen:
                return
            seen.add(id(module))
            yield path, module
            for name, child in module._modules.items():
                if child is not None:
                    yield from walk(child, f"{path}.{name}" if path else name)

        yield from walk(self, prefix)

    def modules(self) -> Iterator["Module"]:
        for _, module in self.named_modules():
            yield module

    def named_children(self) -> Iterator[tuple[str, "Module"]]:
        """The direct submodules, each once (under its first name)."""
        seen = set()
        for name, child in self._modules.items():
            if child is not None and id(child) not in seen:
                seen.add(id(child))
                yield name, child

    def children(self) -> Iterator["Module"]:
        for _, child in self.named_children():
            yield child

    def _named_tensors(self, registry: str, recurse: bool):
        seen = set()
        owners = self.named_modules() if recurse else [("", self)]
        for path, module in owners:
            for name, t in getattr(module, registry).items():
                if t is None or id(t) in seen:
                    continue
                seen.add(id(t))
                yield (f"{path}.{name}" if path else name), t

    def named_parameters(self, recurse: bool = True) -> Iterator[tuple[str, Tensor]]:
        """(dotted name, parameter) pairs; a parameter shared by two modules appears once."""
        return self._named_tensors("_parameters", recurse)

    def parameters(self, recurse: bool = True) -> Iterator[Tensor]:
        for _, t in self.named_parameters(recurse):
            yield t

    def named_buffers(self, recurse: bool = True) -> Iterator[tuple[str, Tensor]]:
        return self._named_tensors("_buffers", recurse)

    def buffers(self, recurse: bool = True) -> Iterator[Tensor]:
        for _, t in self.named_buffers(recurse):
            yield t

    # ---- training state ---------------------------------------------------------------------

    def train(self, mode: bool = True) -> "Module":
        """Set training mode (or evaluation mode with False) on this module and its submodules."""
        for module in self.modules():
            object.__setattr__(module, "training", bool(mode))
        return self

    def eval(self) -> "Module":
        return self.train(False)

    def zero_grad(self, set_to_none: bool = True) -> None:
        """Drop the gradient of every parameter (None), or with set_to_none=False fill the
        existing gradients with zeros."""
        for p in self.parameters():
            if set_to_none:
                p.zero_grad()
            elif p.grad is not None:
                with no_grad():
                    p.grad.zero_()

    def requires_grad_(self, requires_grad: bool = True) -> "Module":
        """Set requires_grad on every parameter: False freezes them (they stay parameters)."""
        for p in self.parameters():
            p.requires_grad_(requires_grad)
        return self

    def apply(self, fn) -> "Module":
        """Call fn on every submodule (children first, depth first) and then on this module, as
        initialisation code does."""
        for child in self.children():
            child.apply(fn)
        fn(self)
        return self

    def to(self, device) -> "Module":
        """Move every parameter and buffer, and every gradient, to `device` ("cpu", "cuda",
        "cuda:0") in place: each stays the same tensor object, so optimizers made before keep
        working and tied parameters stay tied. Every copy is made before any tensor changes, so
        a failure (out of memory) leaves the model as it was."""
        device = resolve_device(device)
        moves = []
        with no_grad():
            seen = set()
            for module in self.modules():
                for registry in (module._parameters, module._buffers):
                    for t in registry.values():
                        if t is None or id(t) in seen:
                            continue
                        seen.add(id(t))
                        grad = t.grad
                        if t.device != device or (grad is not None and grad.device != device):
                            moves.append((t, t.detach().to(device),
                                          None if grad is None else grad.to(device)))
            for t, moved, grad in moves:
                t._set_data(moved)
                t.grad = grad
        return self

    def cpu(self) -> "Module":
        return self.to("cpu")

    def cuda(self) -> "Module":
        return self.to("cuda")

    # ---- state ------------------------------------------------------------------------------

    def state_dict(self) -> "OrderedDict[str, Tensor]":
        """Every parameter and persistent buffer by dotted name, as tensors sharing their memory
        (detached from the graph)."""
        state = OrderedDict()
        for path, module in self.named_modules():
            for registry in (module._parameters, module._buffers):
                for name, t in registry.items():
                    if t is not None and not (registry is module._buffers and
                                              name in module._non_persistent_buffers):
                        state[f"{path}.{name}" if path else name] = t.detach()
        return state

    def load_state_dict(self, state_dict, strict: bool = True) -> None:
        """Copy the tensors (or NumPy arrays) of `state_dict` into the parameters and buffers of the
        same names. Every name, shape and dtype is checked before anything is copied: a state
        dict that does not fit raises ValueError naming the keys, and leaves the module as it
        was. With strict=False, missing and unexpected keys are allowed."""
        own = self.state_dict()
        missing = [key for key in own if key not in state_dict]
        unexpected = [key for key in state_dict if key not in own]
        problems = []
        if strict and missing:
            problems.append("missing keys: " + ", ".join(missing))
        if strict and unexpected:
            problems.append("unexpected keys: " + ", ".join(unexpected))
        sources = {}
        for key, target in own.items():
            if key not in state_dict:
                continue
            value = state_dict[key]
            if isinstance(value, np.ndarray):
                value = from_array(value)
            if not isinstance(value, Tensor):
                problems.append(f"{key}: expected a tensor or NumPy array, got "
                                f"{type(value).__name__}")
            elif value.shape != target.shape:
                problems.append(f"{key}: shape {tuple(value.shape)} in the state dict, "
                                f"{tuple(target.shape)} in the model")
            elif value.dtype != target.dtype:
                problems.append(f"{key}: dtype {value.dtype} in the state dict, {target.dtype} "
                                "in the model")
            else:
                sources[key] = value
        if problems:
            raise ValueError(f"the state dict does not fit {type(self).__name__}:\n  " +
                             "\n  ".join(problems))
        with no_grad():
            # Every source is made dense and moved first, so that nothing is written unless all
            # of them could be.
            for key, value in sources.items():
                dense = value if value.is_contiguous() else value.contiguous()
                sources[key] = dense.to(own[key].device)
            for key, value in sources.items():
                own[key].copy_(value)

    # ---- text -------------------------------------------------------------------------------

    def extra_repr(self) -> str:
        return ""

    def __repr__(self) -> str:
        children = [f"  ({name}): " + repr(child).replace("\n", "\n  ")
                    for name, child in self._modules.items() if child is not None]
        if not children:
            return f"{type(self).__name__}({self.extra_repr()})"
        return f"{type(self).__name__}(\n" + "\n".join(children) + "\n)"
