"""Neural-network building blocks: `Module` and its registration of parameters, the layers, the
activations and the losses; `sorvek.nn.functional` holds the same computations as functions."""

from . import functional
from . import utils
from .layers import Conv1d, Flatten, LeakyReLU, Linear, ReLU, Sequential, Sigmoid, Tanh
from .losses import CrossEntropyLoss, HuberLoss, MSELoss
from .module import Module
from .activation import GELU, LogSoftmax, SiLU, Softmax
from .batchnorm import BatchNorm1d
from .container import ModuleDict, ModuleList
from .dropout import Dropout
from .layers import Identity
from .pooling import AvgPool1d, MaxPool1d
from .sparse import Embedding
from . import init
from .normalization import LayerNorm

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
    "LayerNorm",
    "utils",
]
# Layers, containers and activations of the training kit.
__all__ += [
    "AvgPool1d",
    "BatchNorm1d",
    "Dropout",
    "Embedding",
    "GELU",
    "Identity",
    "LogSoftmax",
    "MaxPool1d",
    "ModuleDict",
    "ModuleList",
    "SiLU",
    "Softmax",
    "init",
]
