"""Layers: Linear, Conv1d, Sequential, Identity, the elementwise activations and Flatten. Weights
start as PyTorch documents: uniform in (-1/sqrt(fan_in), 1/sqrt(fan_in)) for the weight and the
bias, drawn on the host from the package's generator (so `sorvek.manual_seed` fixes them, on every
device)."""

import math

from .._C import Tensor
from .._names import resolve_device
from ..random import rand
from . import functional as F
from .module import Module


def uniform_parameter(shape, bound: float, device: str = "cpu") -> Tensor:
    """A float32 parameter uniform in [-bound, bound), drawn on the host, then moved."""
    t = rand(*shape) * (2.0 * bound) - bound
    if resolve_device(device) != "cpu":
        t = t.to(resolve_device(device))
    t.requires_grad = True
    return t


class Linear(Module):
    """y = x @ weight.T + bias, with weight (out_features, in_features) and bias (out_features,);
    the transposed weight is a view that the matrix product reads in place."""

    def __init__(self, in_features: int, out_features: int, bias: bool = True,
                 device: str = "cpu"):
        super().__init__()
        self.in_features, self.out_features = in_features, out_features
        bound = 1.0 / math.sqrt(in_features)
        self.weight = uniform_parameter((out_features, in_features), bound, device)
        self.bias = uniform_parameter((out_features,), bound, device) if bias else None

    def forward(self, x: Tensor) -> Tensor:
        return F.linear(x, self.weight, self.bias)

    def extra_repr(self) -> str:
        return (f"in_features={self.in_features}, out_features={self.out_features}, "
                f"bias={self.bias is not None}")


class Conv1d(Module):
    """1-D convolution over (batch, in_channels, length): weight (out_channels, in_channels,
    kernel_size), bias (out_channels,)."""

    def __init__(self, in_channels: int, out_channels: int, kernel_size: int, stride: int = 1,
                 padding: int = 0, dilation: int = 1, bias: bool = True, device: str = "cpu"):
        super().__init__()
        self.in_channels, self.out_channels, self.kernel_size = (in_channels, out_channels,
                                                                 kernel_size)
        self.stride, self.padding, self.dilation = stride, padding, dilation
        bound = 1.0 / math.sqrt(in_channels * kernel_size)
        self.weight = uniform_parameter((out_channels, in_channels, kernel_size), bound, device)
        self.bias = uniform_parameter((out_channels,), bound, device) if bias else None

    def forward(self, x: Tensor) -> Tensor:
        return F.conv1d(x, self.weight, self.bias, self.stride, self.padding, self.dilation)

    def extra_repr(self) -> str:
        return (f"{self.in_channels}, {self.out_channels}, kernel_size={self.kernel_size}, "
                f"stride={self.stride}, padding={self.padding}, dilation={self.dilation}")


class Sequential(Module):
    """The given modules applied in order; they are registered as "0", "1", ..."""

    def __init__(self, *modules: Module):
        super().__init__()
        for i, module in enumerate(modules):
            setattr(self, str(i), module)

    def forward(self, x):
        for module in self._modules.values():
            x = module(x)
        return x

    def __getitem__(self, index: int) -> Module:
        return list(self._modules.values())[index]

    def __len__(self) -> int:
        return len(self._modules)

    def __iter__(self):
        return iter(self._modules.values())


class Identity(Module):
    """Its input, unchanged (a placeholder where a model may or may not have a layer); any
    constructor arguments are ignored."""

    def __init__(self, *args, **kwargs):
        super().__init__()

    def forward(self, x):
        return x


class ReLU(Module):
    def forward(self, x: Tensor) -> Tensor:
        return x.relu()


class LeakyReLU(Module):
    def __init__(self, negative_slope: float = 0.01):
        super().__init__()
        self.negative_slope = negative_slope

    def forward(self, x: Tensor) -> Tensor:
        return x.leaky_relu(self.negative_slope)

    def extra_repr(self) -> str:
        return f"negative_slope={self.negative_slope}"


class Sigmoid(Module):
    def forward(self, x: Tensor) -> Tensor:
        return x.sigmoid()


class Tanh(Module):
    def forward(self, x: Tensor) -> Tensor:
        return x.tanh()


class Flatten(Module):
    """Dimensions from `start_dim` on merged into one: (batch, c, l) -> (batch, c * l)."""

    def __init__(self, start_dim: int = 1):
        super().__init__()
        self.start_dim = start_dim

    def forward(self, x: Tensor) -> Tensor:
        return x.reshape(list(x.shape[:self.start_dim]) + [-1])
