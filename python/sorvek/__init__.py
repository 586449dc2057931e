"""sorvek: a small tensor and automatic-differentiation library with a C++/CUDA core.

The native module `sorvek._C` does the work; this package names what it offers and adds what a
program needs around it: creation helpers, seeded random tensors, grad mode as a context manager,
`sorvek.nn` (modules, layers, losses), `sorvek.optim` (SGD, Adam, AdamW) and checkpoints
(`sorvek.save`, `sorvek.load`). `sorvek.from_dlpack` and `numpy.from_dlpack(tensor)` share memory
with other libraries; `from_numpy` and `Tensor.numpy()` copy.
"""

from . import _tensor, autograd, nn, optim
from ._C import (
    HAS_CUDA,
    HAS_CUDNN,
    DType,
    Tensor,
    _allocator_stats,
    _cross_entropy_fused,
    _get_cudnn_tf32_enabled,
    _get_tf32_enabled,
    _huber_loss_fused,
    _is_grad_enabled,
    _set_cudnn_tf32_enabled,
    _set_grad_enabled,
    _set_tf32_enabled,
    _synchronize,
    conv1d_cudnn,
    cpu_add,
    cpu_matmul,
    cpu_sub,
    cuda_matmul,
    device_count,
    empty_cache,
    fill_cpu_randint,
    fill_cpu_random,
    from_dlpack,
    from_numpy,
    generate_randint,
    generate_random,
    im2col_1d,
    is_available,
)
from ._names import float32, float64, int32, int64
from .creation import arange, full, ones, ones_like, tensor, zeros, zeros_like
from .grad import enable_grad, is_grad_enabled, no_grad, set_grad_enabled
from .random import initial_seed, manual_seed, rand, randint, randn
from .serialization import load, save

_tensor.install()

__all__ = [
    "HAS_CUDA",
    "HAS_CUDNN",
    "DType",
    "Tensor",
    "arange",
    "autograd",
    "conv1d_cudnn",
    "cpu_add",
    "cpu_matmul",
    "cpu_sub",
    "cuda_matmul",
    "device_count",
    "empty_cache",
    "enable_grad",
    "fill_cpu_randint",
    "fill_cpu_random",
    "float32",
    "float64",
    "from_dlpack",
    "from_numpy",
    "full",
    "generate_randint",
    "generate_random",
    "im2col_1d",
    "initial_seed",
    "int32",
    "int64",
    "is_available",
    "is_grad_enabled",
    "load",
    "manual_seed",
    "nn",
    "no_grad",
    "ones",
    "ones_like",
    "optim",
    "rand",
    "randint",
    "randn",
    "save",
    "set_grad_enabled",
    "tensor",
    "zeros",
    "zeros_like",
]
