"""The host's float32 exp, log, tanh and sigmoid: error against a float64 reference over a dense
sweep of float32 values, the C library's results at special values, and results that do not
depend on the number of threads."""

import ctypes

import numpy as np
import pytest

from helpers import host, outputs_per_thread_count

# exp and sigmoid evaluate in double and round once. With fused multiply-adds log and tanh
# evaluate in float: these are their largest errors over every float32 input (without FMA, 0.51).
MAX_ULP = {"exp": 0.51, "log": 0.67, "tanh": 0.78, "sigmoid": 0.51}


def sigmoid64(x):
    return 1 / (1 + np.exp(-x))


REFERENCES = {"exp": np.exp, "log": np.log, "tanh": np.tanh, "sigmoid": sigmoid64}


def libm(name):
    f = getattr(ctypes.CDLL("libm.so.6"), name)
    f.restype, f.argtypes = ctypes.c_float, [ctypes.c_float]
    return lambda v: np.float32(f(float(v)))


def float32_sweep(step):
    """Every step-th float32 bit pattern, both signs: zeros, subnormals, normals of every binade,
    infinities and NaNs."""
    bits = np.arange(0, 1 << 32, step, dtype=np.uint64).astype(np.uint32)
    return np.concatenate([bits, np.array([0, 1, 0x7F800000, 0xFF800000], np.uint32)]).view(np.float32)


def ulp_error(result, reference):
    """|result - reference| in units of the last place of a float32 near the reference."""
    exponent = np.frexp(reference)[1].astype(np.float64) - 1
    ulp = np.exp2(np.maximum(exponent, -126) - 23)
    return np.abs(result.astype(np.float64) - reference) / ulp


@pytest.mark.parametrize("name", REFERENCES)
def test_error_within_the_bound_over_a_dense_sweep(name):
    x = float32_sweep(509)  # 8.4 million values
    with np.errstate(all="ignore"):
        reference = REFERENCES[name](x.astype(np.float64))
        result = getattr(host(x), name)().to_numpy()
    nan = np.isnan(reference)
    assert np.array_equal(np.isnan(result), nan)
    representable = ~nan & (np.abs(reference) <= np.finfo(np.float32).max)
    assert np.max(ulp_error(result[representable], reference[representable])) <= MAX_ULP[name]
    infinite = ~nan & ~representable  # log(0), log(inf) and exp beyond 88.72, as infinities
    assert np.all(np.abs(result[infinite]) == np.inf)
    assert np.array_equal(np.sign(result[infinite]), np.sign(reference[infinite]))


F32 = np.finfo(np.float32)
SPECIAL = np.array(
    [np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0, F32.tiny, -F32.tiny, F32.smallest_subnormal,
     -F32.smallest_subnormal, F32.max, -F32.max, 1e-30, -1e-30, 9.01, -9.01, 10.0, 10.5, -20.0],
    np.float32)
# Where expf overflows (past 0x42b17217), leaves the normal range (below 0xc2aeac50) and reaches
# 0 (below 0xc2cff1b4), with the neighbours on either side.
BOUNDARIES = np.array([0x42B17217, 0x42B17218, 0xC2AEAC4F, 0xC2AEAC50, 0xC2CFF1B4, 0xC2CFF1B5,
                       0xC2CFF1B3], np.uint32).view(np.float32)


@pytest.mark.parametrize("name", ["exp", "log", "tanh"])
def test_special_values_are_the_c_library_results(name):
    x = np.concatenate([SPECIAL, BOUNDARIES])
    expected = np.array([libm(name + "f")(v) for v in x], np.float32)
    result = getattr(host(x), name)().to_numpy()
    np.testing.assert_array_equal(result.view(np.uint32), expected.view(np.uint32))


def test_sigmoid_special_values():
    x = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 200.0, -200.0, 1e-30], np.float32)
    out = host(x).sigmoid().to_numpy()
    assert np.isnan(out[0])
    assert out[1:].tolist() == [1.0, 0.0, 0.5, 0.5, 1.0, 0.0, 0.5]


def test_results_do_not_depend_on_the_thread_count():
    script = (
        "import numpy as np, sorvek\n"
        "x = np.random.default_rng(2).standard_normal(1_000_003).astype(np.float32) * 30\n"
        "t = sorvek.from_numpy(x)\n"
        "parts = [t.exp(), t.abs().log(), t.tanh(), t.sigmoid()]\n"
        "print(b''.join(p.to_numpy().tobytes() for p in parts).hex())\n"
    )
    assert len(outputs_per_thread_count(script)) == 1
