"""Whether this build computes on the GPU, for the tests of the Python package: the GPU kernels
arrive separately, and until every one the package uses is there, its GPU tests skip."""

import numpy as np
import pytest

import sorvek
from helpers import HAS_GPU

PENDING = "the CUDA backend for this operation is not available yet"


def _gpu_computes() -> bool:
    """A tiny forward and backward pass through what the package calls on "cuda"."""
    if not HAS_GPU:
        return False
    if not all(hasattr(sorvek._C, name) for name in
               ("generate_random", "generate_randint", "conv1d_cudnn")):
        return False
    try:
        x = sorvek.from_numpy(np.ones((2, 3), np.float32), "cuda")
        w = sorvek.from_numpy(np.ones((3, 2), np.float32), "cuda", requires_grad=True)
        b = sorvek.from_numpy(np.zeros(2, np.float32), "cuda", requires_grad=True)
        loss = sorvek._cross_entropy_fused((x @ w + b).relu(), x[:, :2].contiguous())
        loss.backward()
    except RuntimeError as error:
        if str(error).endswith(PENDING):
            return False
        raise
    return True


GPU_COMPUTES = _gpu_computes()
requires_gpu_compute = pytest.mark.skipif(
    not GPU_COMPUTES, reason="needs a GPU build whose CUDA operations have all landed")

# The devices to compute on: "cuda" is listed whenever a GPU is usable and skips while pending.
COMPUTE_DEVICES = ["cpu"] + ([pytest.param("cuda", marks=requires_gpu_compute)] if HAS_GPU else [])
