"""Layers: Linear, Conv1d, Sequential, Identity, the elementwise activations and Flatten. Weights
start as PyTorch's do: kaiming_uniform_(a=sqrt(5)), that is uniform in (-1/sqrt(fan_in),
1/sqrt(fan_in)), and the bias uniform in the same bounds, drawn on the host from the package's
generator (so `sorvek.manual_seed` gives the same weights on every device) and then moved."""

import math

from .._C import Tensor
from ..creation import empty
from . import functional as F
from . import init
from .module import Module


def host_parameter(*shape) -> Tensor:
    """An uninitialised float32 parameter on the host, for reset_parameters() to fill."""
    return empty(*shape, requires_grad=True)


def reset_weight_and_bias(weight: Tensor, bias) -> None:
    """PyTorch's initialisation of Linear and Conv1d."""
    init.kaiming_uniform_(weight, a=math.sqrt(5))
    if bias is not None:
        fan_in, _ = init._calculate_fan_in_and_fan_out(weight)
        bound = 1.0 / math.sqrt(fan_in) if fan_in > 0 else 0.0
        init.uniform_(bias, -bound, bound)


class Linear(Module):
    """y = x @ weight.T + bias, with weight (out_features, in_features) and bias (out_features,);
    the transposed weight is a view that the matrix product reads in place."""

    def __init__(self, in_features: int, out_features: int, bias: bool = True,
                 device: str = "cpu"):
        super().__init__()
        self.in_features, self.out_features = in_features, out_features
        self.weight = host_parameter(out_features, in_features)
        self.bias = host_parameter(out_features) if bias else None
        self.reset_parameters()
        self.to(device)

    def reset_parameters(self) -> None:
        reset_weight_and_bias(self.weight, self.bias)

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
        self.weight = host_parameter(out_channels, in_channels, kernel_size)
        self.bias = host_parameter(out_channels) if bias else None
        self.reset_parameters()
        self.to(device)

    def reset_parameters(self) -> None:
        reset_weight_and_bias(self.weight, self.bias)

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

    def __getitem__(self, index):
        """The module at `index`, or a Sequential of the modules of a slice."""
        if isinstance(index, slice):
            return Sequential(*list(self._modules.values())[index])
        return list(self._modules.values())[index]

    def append(self, module: Module) -> "Sequential":
        if not isinstance(module, Module):
            raise TypeError(f"Sequential holds Modules, got {type(module).__name__}")
        self._modules[str(len(self._modules))] = module
        return self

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
