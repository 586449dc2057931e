"""Matrix products on every device: BLAS / cuBLAS for floats, own loop / tiled kernel for
integers, broadcast batches; on the GPU also the TF32 switch, launch geometry and failures."""

import ctypes
import subprocess
import sys

import numpy as np
import pytest

import sorvek
from helpers import EMULATOR_LIBRARY, LaunchRecord, host, requires_gpu
from sorvek import DType, Tensor

INNER_MISMATCH = {"cpu": "^Shape mismatch: inner dimensions must match for matmul$",
                  "cuda": "^Shape mismatch: inner dimensions must match for matmul$"}


@pytest.mark.parametrize("np_type", [np.float32, np.float64, np.int32, np.int64])
@pytest.mark.parametrize("shape_a, shape_b", [
    ((2, 3), (3, 4)), ((5, 2, 3), (3, 4)), ((2, 1, 3, 4), (5, 4, 6)), ((1, 3, 4), (7, 4, 2)),
    ((3, 4), (2, 4, 5)), ((1, 1), (1, 1)), ((33, 65), (65, 17)), ((3, 1, 2, 4), (1, 2, 4, 5))])
def test_products_match_numpy(device, np_type, shape_a, shape_b):
    rng = np.random.default_rng(7)
    a = rng.integers(-9, 9, size=shape_a).astype(np_type)
    b = rng.integers(-9, 9, size=shape_b).astype(np_type)
    out = host(a, np_type, device) @ host(b, np_type, device)
    expected = np.matmul(a, b)
    assert out.shape == list(expected.shape) and out.dtype == np.dtype(np_type).name
    assert out.device == device
    # Small integers are exact in any summation order, so floats compare exactly too.
    np.testing.assert_array_equal(out.to_numpy(), expected)
    for named in (sorvek.cpu_matmul, sorvek.cuda_matmul):  # both route by device, despite the names
        np.testing.assert_array_equal(named(host(a, np_type, device), host(b, np_type, device)).to_numpy(), expected)


@pytest.mark.parametrize("shape_a, shape_b, message", [
    ((2, 3), (4, 5), None),
    ((2, 2, 3), (3, 3, 4), "^Batch dimensions are not broadcastable for matmul$"),
    ((3,), (3, 2), "^matmul requires tensors with at least 2 dimensions$"),
    ((2, 3), (3,), "^matmul requires tensors with at least 2 dimensions$"),
])
@pytest.mark.parametrize("dtype", [DType.float32, DType.int32])
def test_shape_errors(device, shape_a, shape_b, message, dtype):
    with pytest.raises(ValueError, match=message or INNER_MISMATCH[device]):
        Tensor(list(shape_a), device, dtype) @ Tensor(list(shape_b), device, dtype)


def test_transposed_operand_is_read_in_place(device):
    values = np.arange(6).reshape(2, 3)
    a = host(values, device=device)
    np.testing.assert_array_equal((a.T @ a).to_numpy(), values.T @ values)
    np.testing.assert_array_equal((a.T.contiguous() @ a).to_numpy(), values.T @ values)
    with pytest.raises(ValueError, match=INNER_MISMATCH[device]):
        a.T @ a.T  # a view keeps the shape check


def test_integer_products_wrap(device):
    def product(x, y, np_type):
        return (host(x, np_type, device) @ host(y, np_type, device)).to_numpy().tolist()
    assert product([[65536]], [[65536]], np.int32) == [[0]]
    assert product([[2**31 - 1, 1]], [[1], [1]], np.int32) == [[-2**31]]
    assert product([[2**40]], [[2**30]], np.int64) == [[0]]
    assert product([[-2**31, -2**31]], [[-2**31], [3]], np.int32) == [[-2**31]]  # 2^62 - 3 * 2^31


def test_mixed_dtypes_are_refused(device):
    with pytest.raises(RuntimeError, match=r"^matmul\(\): operands have different dtypes \('float64' and 'float32'\)$"):
        host(np.ones((2, 2)), np.float64, device) @ host(np.ones((2, 2)), device=device)
    with pytest.raises(RuntimeError, match=r"^matmul\(\): operands have different dtypes \('int64' and 'int32'\)$"):
        host(np.ones((2, 2)), np.int64, device) @ host(np.ones((2, 2)), np.int32, device)
    with pytest.raises(RuntimeError, match="does not yet support dtype 'int32'"):
        host(np.ones((2, 2)), device=device) @ host(np.ones((2, 2)), np.int32, device)


# ---- GPU only ------------------------------------------------------------------------------------

@requires_gpu
@pytest.mark.parametrize("np_type", [np.float32, np.float64, np.int32])
def test_operands_on_different_devices_are_refused(np_type):
    ones = np.ones((2, 2), np_type)
    with pytest.raises(RuntimeError, match=r"^matmul\(\): operand is on device 'cpu' but the operation runs on 'cuda'"):
        host(ones, np_type, "cuda") @ host(ones, np_type)
    with pytest.raises(RuntimeError, match=r"^matmul\(\): operand is on device 'cuda' but the operation runs on the host"):
        host(ones, np_type) @ host(ones, np_type, "cuda")


@requires_gpu
def test_broadcast_batches_read_the_right_matrices():
    # Distinct matrices per batch index, so a wrong offset shows in the values.
    a = np.arange(4 * 1 * 3 * 2, dtype=np.float64).reshape(4, 1, 3, 2)
    b = np.arange(5 * 2 * 6, dtype=np.float64).reshape(5, 2, 6) - 30
    out = host(a, np.float64, "cuda") @ host(b, np.float64, "cuda")
    np.testing.assert_array_equal(out.to_numpy(), np.matmul(a, b))
    rng = np.random.default_rng(1)
    x, y = rng.standard_normal((3, 7, 5)).astype(np.float32), rng.standard_normal((5, 9)).astype(np.float32)
    np.testing.assert_allclose((host(x, device="cuda") @ host(y, device="cuda")).to_numpy(), x @ y, rtol=1e-5, atol=1e-5)


@requires_gpu
def test_tf32_switch_rounds_float32_inputs():
    # 1 + 2^-20 keeps its low mantissa bit in float32 but rounds to 1 in TF32's 10 bits.
    a = host([[1 + 2**-20, 1.0]], device="cuda")
    b = host([[1.0], [1.0]], device="cuda")
    d = host([[1 + 2**-20, 1.0]], np.float64, "cuda")
    before = sorvek._get_tf32_enabled()
    try:
        sorvek._set_tf32_enabled(True)
        assert sorvek._get_tf32_enabled() is True
        assert (a @ b).to_numpy().tolist() == [[2.0]]
        assert (d @ host([[1.0], [1.0]], np.float64, "cuda")).to_numpy().tolist() == [[2 + 2**-20]]  # float64 unaffected
        sorvek._set_tf32_enabled(False)
        assert (a @ b).to_numpy().tolist() == [[2 + 2**-20]]
    finally:
        sorvek._set_tf32_enabled(before)


def test_named_entry_point_docstrings():
    assert sorvek.cuda_matmul.__doc__.endswith("\n\ncuBLAS GPU matrix multiplication\n")
    assert sorvek.cpu_matmul.__doc__.endswith("\n\nCPU matrix multiplication (autograd-aware)\n")


def test_switches_start_as_documented_and_store_their_values():
    code = ("import sorvek; print(sorvek._get_tf32_enabled(), sorvek._get_cudnn_tf32_enabled()); "
            "sorvek._set_tf32_enabled(True); sorvek._set_cudnn_tf32_enabled(False); "
            "print(sorvek._get_tf32_enabled(), sorvek._get_cudnn_tf32_enabled())")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split("\n")[:2] == ["False True", "True False"]


def full_launches(emulator, action):
    """(grid_x, grid_y, block_x, block_y) of each launch `action` makes."""
    emulator.launches(action)
    records = []
    for i in range(emulator.lib.gpuemu_launch_log_size()):
        r = LaunchRecord()
        emulator.lib.gpuemu_launch_log_entry(i, ctypes.byref(r))
        records.append((r.grid_x, r.grid_y, r.block_x, r.block_y))
    return records


@pytest.mark.parametrize("np_type", [np.int32, np.int64])
def test_integer_kernel_tiles_with_zero_padded_edges(emulator, np_type):
    rng = np.random.default_rng(3)
    info = np.iinfo(np_type)
    a, b = (rng.integers(info.min, info.max, size=(33, 33), dtype=np_type) for _ in range(2))
    ta, tb = host(a, np_type, "cuda"), host(b, np_type, "cuda")
    out = []
    assert full_launches(emulator, lambda: out.append(ta @ tb)) == [(2, 2, 8, 8)]
    # NumPy's int64 product wraps modulo 2^64, which keeps the low 32 bits exact for int32.
    expected = (a.astype(np.int64) @ b.astype(np.int64)).astype(np_type)
    np.testing.assert_array_equal(out[0].to_numpy(), expected)
    batched = host(np.ones((3, 40, 1), np_type), np_type, "cuda")
    row = host(np.ones((1, 70), np_type), np_type, "cuda")
    assert full_launches(emulator, lambda: batched @ row) == [(3, 2, 8, 8)] * 3  # one launch per matrix


@requires_gpu
def test_integer_rows_beyond_the_grid_are_refused():
    tall = Tensor([65535 * 32 + 1, 1], "cuda", DType.int32)
    with pytest.raises(ValueError, match=r"^matmul: the GPU integer product handles at most 2097120 rows"):
        tall @ Tensor([1, 1], "cuda", DType.int32)


@pytest.mark.parametrize("np_type, function, name", [
    (np.float32, "cublasSgemmStridedBatched", "SGEMM"),
    (np.float64, "cublasDgemmStridedBatched", "DGEMM")])
def test_gemm_failure_is_reported_and_leaks_nothing(emulator, np_type, function, name):
    a, b = host(np.ones((2, 3, 4)), np_type, "cuda"), host(np.ones((4, 5)), np_type, "cuda")
    a @ b  # warm the block cache for the result size
    live = emulator.live_allocations()
    emulator.fail_next_call(function, 13)
    with pytest.raises(RuntimeError, match=f"^cuBLAS {name} failed at batch index 0$"):
        a @ b
    assert emulator.live_allocations() == live
    np.testing.assert_array_equal((a @ b).to_numpy(), np.full((2, 3, 5), 4.0))


@pytest.mark.parametrize("np_type", [np.float32, np.float64, np.int32, np.int64])
def test_result_allocation_failure(emulator, np_type):
    sorvek.empty_cache()
    a, b = host(np.ones((3, 4)), np_type, "cuda"), host(np.ones((4, 6)), np_type, "cuda")
    live = emulator.live_allocations()
    emulator.fail_allocation(1)
    with pytest.raises(RuntimeError, match="^Sorvek out of memory!$"):
        a @ b
    assert emulator.live_allocations() == live
    assert (a @ b).to_numpy().tolist() == [[4] * 6] * 3


def test_integer_launch_failure(emulator):
    a = host(np.ones((2, 3, 4)), np.int64, "cuda")
    b = host(np.ones((4, 2)), np.int64, "cuda")
    live = emulator.live_allocations()
    emulator.fail_next_launch(719)
    with pytest.raises(RuntimeError, match="^CUDA kernel launch failed: unspecified launch failure$"):
        a @ b
    assert emulator.live_allocations() == live
    assert (a @ b).to_numpy().tolist() == [[[4, 4]] * 3] * 2


def test_failed_cublas_creation_fails_the_products(emulator):
    # The handle is created once per process, so its failure needs a fresh one.
    code = ("import ctypes, sys, numpy as np, sorvek\n"
            "ctypes.CDLL(sys.argv[1]).gpuemu_fail_next_call(b'cublasCreate_v2', 3)\n"
            "a = sorvek.from_numpy(np.ones((2, 2), np.float32), 'cuda')\n"
            "try:\n    a @ a\nexcept RuntimeError as e:\n    print(e)")
    out = subprocess.run([sys.executable, "-c", code, str(EMULATOR_LIBRARY)], capture_output=True,
                         text=True, check=True)
    assert out.stdout.strip() == "cuBLAS SGEMM failed at batch index 0"
