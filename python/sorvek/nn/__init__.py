"""Neural-network building blocks: `Module` and its registration of parameters, the layers, the
activations and the losses; `sorvek.nn.functional` holds the same computations as functions,
`sorvek.nn.init` the initialisers, `sorvek.nn.utils` gradient clipping and
`sorvek.nn.parallel` data-parallel training."""

from . import functional, init, parallel, utils
from .activation import GELU, LogSoftmax, SiLU, Softmax
from .batchnorm import BatchNorm1d
from .container import ModuleDict, ModuleList
from .dropout import Dropout
from .layers import (Conv1d, Flatten, Identity, LeakyReLU, Linear, ReLU, Sequential, Sigmoid,
                     Tanh)
from .losses import CrossEntropyLoss, HuberLoss, MSELoss
from .module import Module
from .normalization import LayerNorm
from .pooling import AvgPool1d, MaxPool1d
from .sparse import Embedding

__all__ = [
    "AvgPool1d",
    "BatchNorm1d",
    "Conv1d",
    "CrossEntropyLoss",
    "Dropout",
    "Embedding",
    "Flatten",
    "GELU",
    "HuberLoss",
    "Identity",
    "LayerNorm",
    "LeakyReLU",
    "Linear",
    "LogSoftmax",
    "MSELoss",
    "MaxPool1d",
    "Module",
    "ModuleDict",
    "ModuleList",
    "ReLU",
    "Sequential",
    "SiLU",
    "Sigmoid",
    "Softmax",
    "Tanh",
    "functional",
    "init",
    "parallel",
    "utils",
]
