"""sorvek: a small tensor and automatic-differentiation library with a C++/CUDA core.

The native module `sorvek._C` does the work; this package names what it offers and adds what a
program needs around it: creation helpers, seeded random tensors, grad mode as a context manager,
`sorvek.nn` (modules, layers, losses), `sorvek.optim` (SGD, Adam, AdamW) and checkpoints
(`sorvek.save`, `sorvek.load`). `sorvek.from_dlpack` and `numpy.from_dlpack(tensor)` share memory
with other libraries; `from_numpy` and `Tensor.numpy()` copy.
"""

from . import _fills, _indexing, _shapes, _tensor, autograd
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
    all,
    any,
    cat,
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
    gather,
    im2col_1d,
    index_select,
    is_available,
    isfinite,
    isinf,
    isnan,
    logical_and,
    logical_not,
    logical_or,
    logical_xor,
    where,
    narrow,
    scatter_add,
    tril,
    triu,
    log_softmax,
    softmax,
)
# Elementwise math at module level, as sorvek.pow(x, 2) or sorvek.relu(x).
from ._C import (abs, clamp, clip, cos, exp, log, maximum, minimum, pow, reciprocal, relu, rsqrt,
                 sigmoid, sign, sin, sqrt, square, tanh)
from ._names import float32, float64, int32, int64
from .creation import (arange, empty, eye, full, full_like, linspace, ones, ones_like, tensor, zeros,
                       zeros_like)
from .grad import enable_grad, is_grad_enabled, no_grad, set_grad_enabled
from .random import (initial_seed, manual_seed, multinomial, rand, randint, randn,
                     randperm)
from ._shapes import (chunk, flatten, permute, reshape, split, squeeze, stack, swapaxes, swapdims,
                      transpose, unsqueeze)

_tensor.install()
_shapes.install()
_indexing.install()

# sorvek.bool, the dtype, as torch.bool; the package itself never needs the builtin here.
bool = DType.bool  # noqa: A001
_fills.install()

# The parts a program may never use (modules, optimizers, datasets, collectives, checkpoints)
# load on first access, so that `import sorvek` costs little more than NumPy: sorvek.nn,
# `from sorvek import nn` and `import sorvek.nn` work as before (PEP 562). Importing them has no
# effect on what is loaded already.
_ON_FIRST_USE = {"nn": "nn", "optim": "optim", "utils": "utils", "distributed": "distributed",
                 "serialization": "serialization", "load": "serialization",
                 "save": "serialization"}


def __getattr__(name):
    module = _ON_FIRST_USE.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import import_module
    value = import_module(f"{__name__}.{module}")
    if name != module:
        value = getattr(value, name)
        globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_ON_FIRST_USE))

# The user API, what `from sorvek import *` gives. The low-level entry points (the per-device
# kernels cpu_*, cuda_*, fill_*, *_cpu, conv1d_cudnn, im2col_1d, generate_random, ...) and the
# build flags stay attributes of the package and of sorvek._C without being exported. New user
# names are appended to this list or in a block of their own below.
__all__ = [
    "DType",
    "Tensor",
    "all",
    "any",
    "arange",
    "autograd",
    "bool",
    "device_count",
    "empty",
    "empty_cache",
    "enable_grad",
    "eye",
    "float32",
    "float64",
    "from_dlpack",
    "from_numpy",
    "full",
    "full_like",
    "initial_seed",
    "int32",
    "int64",
    "is_available",
    "is_grad_enabled",
    "isfinite",
    "isinf",
    "isnan",
    "linspace",
    "load",
    "logical_and",
    "logical_not",
    "logical_or",
    "logical_xor",
    "log_softmax",
    "manual_seed",
    "multinomial",
    "nn",
    "no_grad",
    "ones",
    "ones_like",
    "optim",
    "rand",
    "randint",
    "randn",
    "randperm",
    "save",
    "set_grad_enabled",
    "softmax",
    "tensor",
    "where",
    "zeros",
    "zeros_like",
    # shapes, views and indexing
    "cat",
    "chunk",
    "flatten",
    "gather",
    "index_select",
    "narrow",
    "permute",
    "reshape",
    "scatter_add",
    "split",
    "squeeze",
    "stack",
    "swapaxes",
    "swapdims",
    "transpose",
    "tril",
    "triu",
    "unsqueeze",
]
# The elementwise math functions.
__all__ += [
    "abs",
    "clamp",
    "clip",
    "cos",
    "exp",
    "log",
    "maximum",
    "minimum",
    "pow",
    "reciprocal",
    "relu",
    "rsqrt",
    "sigmoid",
    "sign",
    "sin",
    "sqrt",
    "square",
    "tanh",
]
# Datasets and batch loading.
__all__ += ["utils"]
# Data-parallel collectives over MPI and NCCL.
__all__ += ["distributed"]
