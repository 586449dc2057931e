"""Neural-network building blocks: `Module` and its registration of parameters, the layers, the
activations and the losses; `sorvek.nn.functional` holds the same computations as functions."""

from . import functional
from . import utils
from .layers import Conv1d, Flatten, LeakyReLU, Linear, ReLU, Sequential, Sigmoid, Tanh
from .losses import CrossEntropyLoss, HuberLoss, MSELoss
from .module import Module

__all__ = [
    "Conv1d",
    "CrossEntropyLoss",
    "Flatten",
    "HuberLoss",
    "LeakyReLU",
    "Linear",
    "MSELoss",
    "Module",
    "ReLU",
    "Sequential",
    "Sigmoid",
    "Tanh",
    "functional",
    "utils",
]
