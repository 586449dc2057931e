"""sorvek: a small tensor and automatic-differentiation library with a C++/CUDA core.

The native module `sorvek._C` does the work; this package names what it offers, so that
`import sorvek` is all a program needs: `sorvek.Tensor`, `sorvek.DType`, `sorvek.from_numpy`, ...
"""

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
    from_numpy,
    generate_randint,
    generate_random,
    im2col_1d,
    is_available,
)

__all__ = [
    "HAS_CUDA",
    "HAS_CUDNN",
    "DType",
    "Tensor",
    "conv1d_cudnn",
    "cpu_add",
    "cpu_matmul",
    "cpu_sub",
    "cuda_matmul",
    "device_count",
    "empty_cache",
    "fill_cpu_randint",
    "fill_cpu_random",
    "from_numpy",
    "generate_randint",
    "generate_random",
    "im2col_1d",
    "is_available",
]
