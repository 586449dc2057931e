"""Optimizers: SGD (momentum, Nesterov, weight decay), Adam and AdamW, over parameter groups.
Each step updates every parameter that has a gradient in place, with one fused native pass per
parameter on its device; nothing is recorded. `sorvek.optim.lr_scheduler` changes the groups'
learning rates between steps."""

from . import lr_scheduler
from .adam import Adam, AdamW
from .optimizer import Optimizer
from .sgd import SGD

__all__ = ["SGD", "Adam", "AdamW", "Optimizer", "lr_scheduler"]
