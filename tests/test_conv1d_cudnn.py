"""cuDNN 1-D convolution through its front-end: results against a NumPy cross-correlation, the
front-end's checks and messages, the per-configuration algorithm cache with its log line, and the
GPU error paths under the emulator's fault injection. The backward passes and the math types are
covered by the native tests (tests/native/cuda_conv1d_test.cpp)."""

import ctypes
import itertools
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import sorvek
from helpers import EMULATOR_LIBRARY, HAS_GPU, Emulator, requires_gpu

DEVICE_MESSAGE = "conv1d_cudnn: both input and weight must be on device='cuda'."
DTYPE_MESSAGE = (
    "conv1d_cudnn: only float32 is supported. cuDNN's double-precision conv support is "
    "unreliable/slow across versions and it has no integer conv path at all \u2014 sorvek "
    "intentionally does not route those dtypes here. Use conv1d_im2col (matmul-based) instead.")
LOG_LINE = re.compile(r"\[conv1d_cudnn\] shape=\((\d+),(\d+),(\d+)\)->\((\d+),(\d+),(\d+)\) "
                      r"K=(\d+) chosen algo=\d+ time=\d+\.\d{4}ms workspace=\d+MB\n")


def exactly(message):
    return "^" + re.escape(message) + "$"


def assert_close(actual, expected):
    """Exact on the emulator; cuDNN's FFT and Winograd algorithms may round on a real GPU."""
    np.testing.assert_allclose(actual, expected, rtol=1e-5, atol=1e-3)


def output_length(length, k, stride, padding, dilation):
    return (2 * padding + length - dilation * (k - 1) - 1) // stride + 1


def reference(x, w, stride, padding, dilation):
    """Cross-correlation: y[n, o, t] = sum over c, k of w[o, c, k] * x[n, c, t*stride - padding +
    k*dilation], positions outside the signal reading zero."""
    k = w.shape[2]
    l_out = output_length(x.shape[2], k, stride, padding, dilation)
    padded = np.pad(x.astype(np.float64), ((0, 0), (0, 0), (padding, padding)))
    y = np.zeros((x.shape[0], w.shape[0], l_out))
    for tap in range(k):
        start = tap * dilation
        window = padded[:, :, start:start + stride * (l_out - 1) + 1:stride]
        y += np.einsum("ncl,oc->nol", window, w[:, :, tap])
    return y


def small_integers(shape, seed):
    """Values whose products and sums float32 (and TF32) hold exactly."""
    return np.random.default_rng(seed).integers(-4, 5, shape).astype(np.float32)


# Every call gives a signal length that no other test has searched, so a test that counts searches
# starts from a configuration the process has not cached.
_unsearched_lengths = itertools.count(200)


def fresh_operands(n=2, c_in=3, c_out=2, k=3):
    length = next(_unsearched_lengths)
    return (sorvek.from_numpy(small_integers((n, c_in, length), length), "cuda"),
            sorvek.from_numpy(small_integers((c_out, c_in, k), length + 1), "cuda"))


def log_lines(capfd):
    return LOG_LINE.findall(capfd.readouterr().err)


@pytest.fixture(scope="module", autouse=True)
def small_search_workspace():
    """The first search sizes the process's search workspace from the free device memory; on a
    small emulated device it is a few MiB instead of 1 GiB of host memory."""
    if HAS_GPU and EMULATOR_LIBRARY.exists():
        emu = Emulator(EMULATOR_LIBRARY)
        emu.lib.gpuemu_set_total_memory.argtypes = [ctypes.c_ulonglong]
        emu.lib.gpuemu_set_total_memory(64 << 20)
        try:
            sorvek.conv1d_cudnn(*fresh_operands(), 1, 0, 1)
        finally:
            emu.clear()
    yield


# (N, C_in, L_in, C_out, K, stride, padding, dilation): plain windows, padding, stride, dilation
# with padding, a one-tap kernel with a stride above it, one output position, a wide kernel.
@requires_gpu
@pytest.mark.parametrize("n, c_in, length, c_out, k, stride, padding, dilation", [
    (1, 1, 5, 1, 3, 1, 0, 1), (2, 3, 7, 4, 3, 1, 1, 1), (2, 3, 9, 2, 3, 2, 0, 1),
    (1, 2, 10, 3, 3, 1, 2, 2), (3, 2, 8, 2, 1, 3, 0, 1), (2, 2, 4, 3, 4, 1, 0, 1),
    (1, 4, 16, 5, 5, 2, 3, 3)])
def test_matches_cross_correlation(n, c_in, length, c_out, k, stride, padding, dilation):
    x = small_integers((n, c_in, length), 1)
    w = small_integers((c_out, c_in, k), 2)
    y = sorvek.conv1d_cudnn(sorvek.from_numpy(x, "cuda"), sorvek.from_numpy(w, "cuda"), stride,
                            padding, dilation)
    assert y.device == "cuda" and y.dtype == "float32"
    assert_close(y.to_numpy(), reference(x, w, stride, padding, dilation))


@requires_gpu
def test_strided_operands_and_keyword_arguments():
    x = small_integers((3, 2, 6), 3)  # stored as (6, 2, 3), viewed transposed
    w = small_integers((2, 2, 3), 4)  # stored as (3, 2, 2)
    xt = sorvek.from_numpy(np.ascontiguousarray(x.transpose(2, 1, 0)), "cuda").transpose(0, 2)
    wt = sorvek.from_numpy(np.ascontiguousarray(w.transpose(2, 1, 0)), "cuda").transpose(0, 2)
    assert not xt.is_contiguous() and not wt.is_contiguous()
    y = sorvek.conv1d_cudnn(x=xt, w=wt, stride=2, padding=1, dilation=1)
    assert_close(y.to_numpy(), reference(x, w, 2, 1, 1))


@requires_gpu
@pytest.mark.parametrize("length, k, stride, padding, dilation, l_out", [
    (5, 3, 2, 0, 1, 2), (2, 3, 1, 1, 1, 2), (4, 2, 1, 0, 3, 1), (3, 3, 1, 0, 1, 1)])
def test_output_length(length, k, stride, padding, dilation, l_out):
    x = sorvek.from_numpy(np.ones((1, 1, length), np.float32), "cuda")
    w = sorvek.from_numpy(np.ones((1, 1, k), np.float32), "cuda")
    assert sorvek.conv1d_cudnn(x, w, stride, padding, dilation).shape == [1, 1, l_out]


@requires_gpu
@pytest.mark.parametrize("length, k, stride, padding, dilation, message", [
    (2, 3, 1, 0, 1, "conv1d_cudnn: computed output length <= 0."),
    (4, 2, 1, 0, 4, "conv1d_cudnn: computed output length <= 0."),
    # dilation * (K - 1) = 2**32 would wrap to 0 in 32-bit arithmetic and pass as length 5
    (5, 5, 1, 0, 2**30, "conv1d_cudnn: computed output length <= 0."),
    # 2 * padding = 2**31 would wrap negative; the true length is 2**31 + 1
    (1, 1, 1, 2**30, 1, "conv1d_cudnn: computed output length 2147483649 exceeds 2147483647"),
    # within range as a whole, but cuDNN would wrap these spans in 32 bits
    (1, 3, 1, 2**30, 2**30, "conv1d_cudnn: dilation * (kernel_size - 1) = 2147483648 exceeds "
                            "2147483647"),
    (1, 2, 1, 2**30, 2**31 - 1, "conv1d_cudnn: 2 * padding + length = 2147483649 exceeds "
                                "2147483647"),
    (5, 3, 0, 0, 1, "conv1d_cudnn: stride must be positive, got 0"),
    (5, 3, -2, 0, 1, "conv1d_cudnn: stride must be positive, got -2"),
])
def test_output_length_errors(length, k, stride, padding, dilation, message):
    x = sorvek.from_numpy(np.ones((1, 1, length), np.float32), "cuda")
    w = sorvek.from_numpy(np.ones((1, 1, k), np.float32), "cuda")
    with pytest.raises(ValueError, match=exactly(message)):
        sorvek.conv1d_cudnn(x, w, stride, padding, dilation)


@pytest.mark.parametrize("k, padding, dilation, span", [
    (3, 2**30, 2**30, r"dilation \* \(kernel_size - 1\) = 2147483648 exceeds"),
    (2, 2**30 - 1, 2**31 - 1, r"2 \* padding \+ length = 2147483650 exceeds"),
])
def test_conv1d_refuses_32_bit_spans_on_every_device(device, k, padding, dilation, span):
    """The layer's function takes the host's columns or cuDNN; both refuse the same windows."""
    x = sorvek.from_numpy(np.ones((1, 1, 4), np.float32), device)
    w = sorvek.from_numpy(np.ones((1, 1, k), np.float32), device)
    with pytest.raises(ValueError, match=span):
        sorvek.nn.functional.conv1d(x, w, padding=padding, dilation=dilation)


@requires_gpu
@pytest.mark.parametrize("x_shape, w_shape, message", [
    ((3, 8), (2, 3, 3),
     "conv1d_cudnn: expected input of shape (batch, channels, length), got rank 2"),
    ((1, 3, 8), (6, 3),
     "conv1d_cudnn: expected weight of shape (out_channels, in_channels, kernel_size), got rank 2"),
    ((1, 3, 8), (2, 3, 1, 3),
     "conv1d_cudnn: expected weight of shape (out_channels, in_channels, kernel_size), got rank 4"),
    ((1, 3, 8), (2, 4, 3), "conv1d_cudnn: weight has 4 input channels but the input has 3"),
])
def test_operand_shapes_are_checked(x_shape, w_shape, message):
    x = sorvek.from_numpy(np.ones(x_shape, np.float32), "cuda")
    w = sorvek.from_numpy(np.ones(w_shape, np.float32), "cuda")
    with pytest.raises(ValueError, match=exactly(message)):
        sorvek.conv1d_cudnn(x, w, 1, 0, 1)


def test_operands_must_be_on_the_gpu():
    host = sorvek.from_numpy(np.ones((1, 1, 4), np.float32))
    with pytest.raises(RuntimeError, match=exactly(DEVICE_MESSAGE)):
        sorvek.conv1d_cudnn(host, host, 1, 0, 1)
    # the device check comes before the dtype check
    with pytest.raises(RuntimeError, match=exactly(DEVICE_MESSAGE)):
        sorvek.conv1d_cudnn(sorvek.from_numpy(np.ones((1, 1, 4))), host, 1, 0, 1)
    if HAS_GPU:
        gpu = sorvek.from_numpy(np.ones((1, 1, 4), np.float32), "cuda")
        for x, w in [(gpu, host), (host, gpu)]:
            with pytest.raises(RuntimeError, match=exactly(DEVICE_MESSAGE)):
                sorvek.conv1d_cudnn(x, w, 1, 0, 1)


@requires_gpu
@pytest.mark.parametrize("x_type, w_type", [(np.float64, np.float32), (np.float32, np.int32),
                                            (np.int64, np.int64)])
def test_operands_must_be_float32(x_type, w_type):
    x = sorvek.from_numpy(np.ones((1, 1, 4), x_type), "cuda")
    w = sorvek.from_numpy(np.ones((1, 1, 2), w_type), "cuda")
    with pytest.raises(RuntimeError, match=exactly(DTYPE_MESSAGE)):
        sorvek.conv1d_cudnn(x, w, 1, 0, 1)


@requires_gpu
def test_one_search_and_log_line_per_configuration(capfd):
    x, w = fresh_operands(n=2, c_in=3, c_out=2, k=3)
    length = x.shape[2]
    capfd.readouterr()
    sorvek.conv1d_cudnn(x, w, 1, 1, 1)
    assert log_lines(capfd) == [("2", "3", str(length), "2", "2", str(length), "3")]
    sorvek.conv1d_cudnn(x, w, 1, 1, 1)
    assert log_lines(capfd) == []
    # only the batch size changes: a new configuration, searched and logged once
    x3 = sorvek.from_numpy(small_integers((3, 3, length), 5), "cuda")
    sorvek.conv1d_cudnn(x3, w, 1, 1, 1)
    sorvek.conv1d_cudnn(x3, w, 1, 1, 1)
    assert log_lines(capfd) == [("3", "3", str(length), "3", "2", str(length), "3")]
    # so does a new stride
    sorvek.conv1d_cudnn(x3, w, 2, 1, 1)
    assert len(log_lines(capfd)) == 1


@requires_gpu
def test_a_repeat_reuses_the_cached_choice(emulator):
    x, w = fresh_operands()
    expected = sorvek.conv1d_cudnn(x, w, 1, 0, 1).to_numpy()
    sorvek.empty_cache()
    live, stats = emulator.live_allocations(), sorvek._allocator_stats()
    y = sorvek.conv1d_cudnn(x, w, 1, 0, 1)
    # nothing but the result: no scratch result, search workspace or new algorithm workspace
    assert emulator.live_allocations() == live + 1
    assert sorvek._allocator_stats()[1] == stats[1] + 1
    np.testing.assert_array_equal(y.to_numpy(), expected)


@requires_gpu
def test_result_overwrites_stale_memory():
    x, w = fresh_operands()
    xs, ws = x.to_numpy(), w.to_numpy()
    first = sorvek.conv1d_cudnn(x, w, 2, 1, 1)  # the configuration is cached from here on
    shape = first.shape
    del first
    stale = sorvek.from_numpy(np.full(shape, 1e6, np.float32), "cuda")
    del stale  # the next result of this size starts from this block
    assert_close(sorvek.conv1d_cudnn(x, w, 2, 1, 1).to_numpy(), reference(xs, ws, 2, 1, 1))


def kept_allocations(emulator, action):
    """Device allocations `action` leaves behind once the block cache is emptied."""
    sorvek.empty_cache()
    live = emulator.live_allocations()
    action()
    sorvek.empty_cache()
    return emulator.live_allocations() - live


def expect_failure(action, message):
    with pytest.raises(RuntimeError, match=exactly(message)):
        action()


# (cuDNN function, status, message, log lines of the failing call, log lines of the retry): a
# failure before the entry is made leaves no entry, so the retry searches (and logs) again; a
# failed convolution call keeps the entry its search made.
@requires_gpu
@pytest.mark.parametrize("function, status, message, failing_logs, retry_logs", [
    ("cudnnCreateTensorDescriptor", 2000, "create xDesc: CUDNN_STATUS_BAD_PARAM", 0, 1),
    ("cudnnCreateFilterDescriptor", 4000, "create wDesc: CUDNN_STATUS_INTERNAL_ERROR", 0, 1),
    ("cudnnCreateConvolutionDescriptor", 1001, "create convDesc: CUDNN_STATUS_NOT_INITIALIZED",
     0, 1),
    ("cudnnSetTensor4dDescriptor", 2000, "set xDesc: CUDNN_STATUS_BAD_PARAM", 0, 1),
    ("cudnnSetFilter4dDescriptor", 3000, "set wDesc: CUDNN_STATUS_NOT_SUPPORTED", 0, 1),
    ("cudnnSetConvolution2dDescriptor", 2000, "set convDesc: CUDNN_STATUS_BAD_PARAM", 0, 1),
    ("cudnnSetConvolutionMathType", 3000, "set math type: CUDNN_STATUS_NOT_SUPPORTED", 0, 1),
    ("cudnnFindConvolutionForwardAlgorithmEx", 4000,
     "find fwd algo (Ex): CUDNN_STATUS_INTERNAL_ERROR", 0, 1),
    ("cudnnGetConvolutionForwardWorkspaceSize", 2000,
     "get fwd workspace size: CUDNN_STATUS_BAD_PARAM", 1, 1),
    ("cudnnConvolutionForward", 5000, "conv forward: CUDNN_STATUS_EXECUTION_FAILED", 1, 0),
])
def test_cudnn_status_failures(emulator, capfd, function, status, message, failing_logs,
                               retry_logs):
    x, w = fresh_operands()
    expected = reference(x.to_numpy(), w.to_numpy(), 1, 0, 1)

    def fail_then_retry():
        emulator.fail_next_call(function, status)
        expect_failure(lambda: sorvek.conv1d_cudnn(x, w, 1, 0, 1), "cuDNN error in " + message)
        assert len(log_lines(capfd)) == failing_logs
        assert_close(sorvek.conv1d_cudnn(x, w, 1, 0, 1).to_numpy(), expected)
        assert len(log_lines(capfd)) == retry_logs

    capfd.readouterr()
    kept = kept_allocations(emulator, fail_then_retry)
    # what a clean first call leaves (the cached algorithm's workspace), nothing more
    xc, wc = fresh_operands()
    assert kept == kept_allocations(emulator, lambda: sorvek.conv1d_cudnn(xc, wc, 1, 0, 1))


@requires_gpu
@pytest.mark.parametrize("outcome, message", [
    (2, "conv1d_cudnn: no forward algorithm candidates succeeded during search."),
    (1, "conv1d_cudnn: all forward algorithm candidates reported failure status."),
])
def test_searches_without_a_successful_candidate(emulator, capfd, outcome, message):
    x, w = fresh_operands()
    capfd.readouterr()

    def fail_then_retry():
        emulator.cudnn_search_outcome(outcome)
        expect_failure(lambda: sorvek.conv1d_cudnn(x, w, 1, 0, 1), message)
        expect_failure(lambda: sorvek.conv1d_cudnn(x, w, 1, 0, 1), message)  # still no entry
        emulator.cudnn_search_outcome(0)
        sorvek.conv1d_cudnn(x, w, 1, 0, 1)

    kept = kept_allocations(emulator, fail_then_retry)
    assert len(log_lines(capfd)) == 1
    xc, wc = fresh_operands()
    assert kept == kept_allocations(emulator, lambda: sorvek.conv1d_cudnn(xc, wc, 1, 0, 1))


# Device allocations of a call: on a new configuration 1 is the scratch result and 2 the chosen
# algorithm's workspace (the result then reuses the scratch block); on a cached one 1 is the
# result.
@requires_gpu
@pytest.mark.parametrize("cached, nth", [(False, 1), (False, 2), (True, 1)])
def test_allocation_failures(emulator, capfd, cached, nth):
    x, w = fresh_operands()
    if cached:
        sorvek.conv1d_cudnn(x, w, 1, 0, 1)
    capfd.readouterr()

    def fail_then_retry():
        sorvek.empty_cache()
        emulator.fail_allocation(nth)
        expect_failure(lambda: sorvek.conv1d_cudnn(x, w, 1, 0, 1), "Sorvek out of memory!")
        sorvek.conv1d_cudnn(x, w, 1, 0, 1)

    kept = kept_allocations(emulator, fail_then_retry)
    assert len(log_lines(capfd)) == (0 if cached else 2 if nth == 2 else 1)
    if not cached:
        xc, wc = fresh_operands()
        assert kept == kept_allocations(emulator, lambda: sorvek.conv1d_cudnn(xc, wc, 1, 0, 1))
    else:
        assert kept == 0


FIRST_USE = """
import ctypes, sys
import numpy as np
import sorvek

emu = ctypes.CDLL(sys.argv[1])
emu.gpuemu_fail_next_call.argtypes = [ctypes.c_char_p, ctypes.c_int]
emu.gpuemu_set_total_memory.argtypes = [ctypes.c_ulonglong]
emu.gpuemu_live_allocations.restype = ctypes.c_long
emu.gpuemu_set_total_memory(64 << 20)
x = sorvek.from_numpy(np.ones((1, 2, 6), np.float32), "cuda")
w = sorvek.from_numpy(np.ones((3, 2, 2), np.float32), "cuda")

def attempt():
    try:
        return str(sorvek.conv1d_cudnn(x, w, 1, 0, 1).to_numpy()[0, 0, 0])
    except RuntimeError as e:
        return str(e)

emu.gpuemu_fail_next_call(b"cudnnCreate", 4000)
print(attempt())
sorvek.empty_cache()
live = emu.gpuemu_live_allocations()
emu.gpuemu_fail_allocation(2)  # 1 is the scratch result, 2 the search workspace
print(attempt())
sorvek.empty_cache()
print(emu.gpuemu_live_allocations() - live)
print(attempt())
"""


@requires_gpu
def test_first_use_failures_are_retried(emulator):
    """The handle and the search workspace are made on first use, so this runs in a fresh
    process: a failed cudnnCreate and a failed search workspace allocation both leave the next
    call free to try again."""
    out = subprocess.run([sys.executable, "-c", FIRST_USE, str(EMULATOR_LIBRARY)],
                         capture_output=True, text=True, encoding="utf-8", timeout=120,
                         env=dict(os.environ, PYTHONUTF8="1"))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "cudnnCreate failed \u2014 is libcudnn installed and does its version match your CUDA "
        "toolkit?",
        "Sorvek out of memory!",
        "0",
        "4.0",
    ]
    assert len(LOG_LINE.findall(out.stderr)) == 1
