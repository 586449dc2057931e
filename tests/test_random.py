"""Random fills: the host's against an independent MT19937 (NumPy's, with its legacy seeding), the
GPU's cuRAND generator with its reseed rule and integer mapping, and the rules both share."""

import subprocess
import sys

import numpy as np
import pytest

import sorvek
from helpers import EMULATOR_LIBRARY, HAS_GPU, requires_gpu
from sorvek import DType, Tensor

# The uniform and integer fill of each device.
FILLS = {"cpu": (sorvek.fill_cpu_random, sorvek.fill_cpu_randint),
         "cuda": (sorvek.generate_random, sorvek.generate_randint)}


class Draws:
    """The raw 32-bit outputs of MT19937 seeded with the low 32 bits of a seed."""

    def __init__(self, seed):
        self.bits = np.random.MT19937()
        self.bits._legacy_seeding(seed & 0xFFFFFFFF)

    def __call__(self):
        return int(self.bits.random_raw())


def uniform_below(draw, n):
    words = 32 if n <= 2**32 else 64
    fresh = (lambda: draw()) if words == 32 else (lambda: (draw() << 32) | draw())
    product = n * fresh()
    low = product % 2**words
    if low < n:
        threshold = (2**words - n) % n
        while low < threshold:
            product = n * fresh()
            low = product % 2**words
    return product >> words


def expected_floats(dtype, n, seed):
    draw = Draws(seed)
    if dtype == DType.float32:
        return np.array([(draw() >> 8) * 2.0**-24 for _ in range(n)], np.float32)
    return np.array([((r1 >> 11) + (draw() << 21)) * 2.0**-53 for r1 in (draw() for _ in range(n))], np.float64)


def expected_ints(dtype, n, low, high, seed):
    draw = Draws(seed)
    bits = 32 if dtype == DType.int32 else 64
    lo, span = low % 2**bits, (high - 1 - low) % 2**bits
    values = []
    for _ in range(n):
        if bits == 32 and span == 2**32 - 1:
            offset = draw()
        else:
            offset = uniform_below(draw, span + 1)
        v = (lo + offset) % 2**bits
        values.append(v - 2**bits if v >= 2**(bits - 1) else v)
    return values


@pytest.mark.parametrize("dtype", [DType.float32, DType.float64])
@pytest.mark.parametrize("seed", [0, 42, 2**32 + 42, 2**64 - 1])
def test_uniform_fill_is_bit_exact(dtype, seed):
    t = Tensor([3, 67], "cpu", dtype)
    assert sorvek.fill_cpu_random(t, seed) is None
    np.testing.assert_array_equal(t.to_numpy().ravel(), expected_floats(dtype, 201, seed))


def test_uniform_fill_properties():
    a, b = Tensor([5000], "cpu"), Tensor([5000], "cpu")
    sorvek.fill_cpu_random(a, 7)
    sorvek.fill_cpu_random(b, 7 + 2**32)  # only the low 32 bits seed the engine
    values = a.to_numpy()
    assert (values == b.to_numpy()).all()
    assert values.min() >= 0 and values.max() < 1
    assert (values * 2**24 == np.floor(values * 2**24)).all()
    d = Tensor([5000], "cpu", DType.float64)
    sorvek.fill_cpu_random(d, 7)
    assert not np.array_equal(d.to_numpy().astype(np.float32), values)


@pytest.mark.parametrize("dtype", [DType.int32, DType.int64])
@pytest.mark.parametrize("low, high", [
    (0, 1), (-3, 3), (0, 10**6), (-2**31, 2**31 - 1), (5, 2**31 + 5), (0, 2**32),
    (-2**40, 2**40), (-2**63, 2**63 - 1), (2**62, 2**62 + 3)])
def test_integer_fill_is_bit_exact(dtype, low, high):
    t = Tensor([131], "cpu", dtype)
    sorvek.fill_cpu_randint(t, low, high, 99)
    assert t.to_numpy().tolist() == expected_ints(dtype, 131, low, high, 99)
    if dtype == DType.int64 or (-2**31 <= low and high <= 2**31):  # else truncated to 32 bits
        assert all(low <= v < high for v in t.to_numpy().tolist())


def test_fill_errors_leave_the_tensor_unchanged(device):
    random, randint = FILLS[device]
    t = sorvek.from_numpy(np.arange(4, dtype=np.int32), device)
    with pytest.raises(RuntimeError, match=r"^rand\(\) only supports float32/float64 dtypes. Use randint\(\) for integer types.$"):
        random(t, 1)
    f = sorvek.from_numpy(np.arange(4, dtype=np.float32), device)
    with pytest.raises(RuntimeError, match=r"^randint\(\) only supports int32/int64 dtypes.$"):
        randint(f, 0, 5, 1)
    with pytest.raises(ValueError, match=r"^randint\(\): high must be greater than low$"):
        randint(t, 5, 5, 1)
    with pytest.raises(ValueError, match=r"^randint\(\): high must be greater than low$"):
        randint(t, 3, -3, 1)
    assert t.to_numpy().tolist() == [0, 1, 2, 3] and f.to_numpy().tolist() == [0, 1, 2, 3]
    with pytest.raises(TypeError):
        random(f, -1)  # seeds are unsigned


@pytest.mark.parametrize("dtype", [DType.float32, DType.float64])
def test_uniform_values_lie_in_the_unit_interval(device, dtype):
    random, _ = FILLS[device]
    t = Tensor([4099], device, dtype)
    random(t, 5)
    values = t.to_numpy()
    assert values.dtype == np.dtype(str(dtype).split(".")[-1])
    assert (values >= 0).all() and (values <= 1).all() and len(np.unique(values)) > 4000
    assert 0.45 < values.mean() < 0.55


@pytest.mark.parametrize("dtype", [DType.int32, DType.int64])
@pytest.mark.parametrize("low, high", [(0, 1), (-3, 3), (0, 10), (-2**31, -1), (2**31 - 9, 2**31)])
def test_integer_values_lie_in_the_range(device, dtype, low, high):
    _, randint = FILLS[device]
    t = Tensor([1003], device, dtype)
    randint(t, low, high, 11)
    values = t.to_numpy()
    assert values.min() >= low and values.max() < high
    if high - low <= 10:
        assert set(values.tolist()) == set(range(low, high))
    else:
        assert len(np.unique(values)) > 990


@pytest.mark.parametrize("low, high", [(-2**62, 2**62 - 1), (2**40, 2**40 + 7), (-2**63, -2**63 + 2)])
def test_wide_int64_ranges(device, low, high):
    _, randint = FILLS[device]
    t = Tensor([1003], device, DType.int64)
    randint(t, low, high, 11)
    values = t.to_numpy().tolist()
    assert min(values) >= low and max(values) < high
    assert len(set(values)) == (high - low if high - low < 10 else len(values))


def test_views_are_filled_through_their_strides_only():
    base = sorvek.from_numpy(np.full((4, 6), -1.0, np.float32))
    view = base[::-1, ::2]
    sorvek.fill_cpu_random(view, 3)
    expected = np.full((4, 6), -1.0, np.float32)
    expected[::-1, ::2] = expected_floats(DType.float32, 12, 3).reshape(4, 3)
    np.testing.assert_array_equal(base.to_numpy(), expected)


@pytest.mark.skipif(not HAS_GPU, reason="needs a GPU build to make a GPU tensor")
def test_gpu_tensors_are_refused():
    with pytest.raises(RuntimeError, match="tensor is on device 'cuda'"):
        sorvek.fill_cpu_random(Tensor([4], "cuda"), 1)
    with pytest.raises(RuntimeError, match="tensor is on device 'cuda'"):
        sorvek.fill_cpu_randint(Tensor([4], "cuda", DType.int32), 0, 4, 1)


# ---- GPU only ------------------------------------------------------------------------------------

def gpu_fill(fill, seed, *args, shape=(10,), dtype=DType.float32, restart=True):
    """The values of a new GPU tensor filled by fill(t, *args, seed); with restart, from the start
    of seed's sequence (a call with another seed first makes the generator re-seed)."""
    if restart:
        sorvek.generate_random(Tensor([1], "cuda"), seed ^ 1)
    t = Tensor(list(shape), "cuda", dtype)
    fill(t, *args, seed)
    return t.to_numpy()


@requires_gpu
def test_same_seed_continues_and_another_seed_restarts():
    first = gpu_fill(sorvek.generate_random, 7)
    second = gpu_fill(sorvek.generate_random, 7, restart=False)
    assert not np.array_equal(first, second)  # one sequence, continued
    gpu_fill(sorvek.generate_random, 8, restart=False)
    np.testing.assert_array_equal(gpu_fill(sorvek.generate_random, 7, restart=False), first)
    # Integer fills draw from the same generator.
    ints = gpu_fill(sorvek.generate_randint, 7, 0, 1000, dtype=DType.int32)
    assert not np.array_equal(gpu_fill(sorvek.generate_randint, 7, 0, 1000, dtype=DType.int32, restart=False), ints)
    f64 = gpu_fill(sorvek.generate_random, 7, dtype=DType.float64)
    assert f64.dtype == np.float64 and not np.array_equal(f64.astype(np.float32), first)


@requires_gpu
def test_empty_tensors_leave_the_generator_alone():
    first = gpu_fill(sorvek.generate_random, 21)
    empty = Tensor([4], "cuda")[0:0]
    sorvek.generate_random(empty, 22)  # would re-seed if it reached the generator
    empty_ints = Tensor([4], "cuda", DType.int64)[0:0]
    sorvek.generate_randint(empty_ints, 0, 5, 22)
    assert not np.array_equal(gpu_fill(sorvek.generate_random, 21, restart=False), first)
    with pytest.raises(RuntimeError, match=r"^randint\(\) only supports"):
        sorvek.generate_randint(empty, 0, 5, 22)
    with pytest.raises(ValueError, match="high must be greater than low"):
        sorvek.generate_randint(empty_ints, 5, 5, 22)


@requires_gpu
@pytest.mark.parametrize("dtype, low, high", [
    (DType.int32, 0, 10), (DType.int32, -5, 2**24 + 7), (DType.int32, -2**31, -1),
    (DType.int64, -3, 3), (DType.int64, 0, 2**40 + 1), (DType.int64, -2**62, 2**62 - 1)])
def test_integers_map_the_same_uniforms(dtype, low, high):
    u = gpu_fill(sorvek.generate_random, 31, shape=(1001,))
    values = gpu_fill(sorvek.generate_randint, 31, low, high, shape=(1001,), dtype=dtype)
    if dtype == DType.int32:
        products = u * np.float32(high - low)  # in single precision
    else:
        products = u.astype(np.float64) * float(high - low)
    # Truncated; u = 1 (a product of high - low) gives the last value.
    assert values.tolist() == [low + min(int(p), high - low - 1) for p in products]


@requires_gpu
@pytest.mark.parametrize("dtype, low, high, most", [
    (DType.int32, -2**31, 2**31 - 1, 2**31 - 1), (DType.int32, 0, 2**31, 2**31 - 1),
    (DType.int64, -2**63, 2**63 - 1, 2**63 - 1), (DType.int64, -2, 2**63 - 1, 2**63 - 1)])
def test_ranges_beyond_the_element_type_are_refused(dtype, low, high, most):
    t = sorvek.from_numpy(np.zeros(3, str(dtype).split(".")[-1]), "cuda")
    name = str(dtype).split(".")[-1]
    with pytest.raises(ValueError, match=rf"^randint\(\): high - low must be at most {most} for an {name} tensor on the GPU, got {high - low}$"):
        sorvek.generate_randint(t, low, high, 1)
    assert t.to_numpy().tolist() == [0, 0, 0]


@requires_gpu
def test_only_contiguous_gpu_tensors_are_filled():
    assert sorvek.generate_random.__doc__.endswith("\n\nFill GPU Tensor with random numbers\n")
    with pytest.raises(RuntimeError, match=r"^generate_random\(\): the tensor is on device 'cpu'; use the host fill"):
        sorvek.generate_random(Tensor([4], "cpu"), 1)
    with pytest.raises(RuntimeError, match=r"^generate_randint\(\): the tensor is on device 'cpu'"):
        sorvek.generate_randint(Tensor([4], "cpu", DType.int32), 0, 4, 1)
    base = sorvek.from_numpy(np.zeros((4, 6), np.float32), "cuda")
    with pytest.raises(ValueError, match=r"^generate_random\(\): the tensor is not contiguous"):
        sorvek.generate_random(base[:, ::2], 1)
    ints = sorvek.from_numpy(np.zeros((4, 6), np.int32), "cuda")
    with pytest.raises(ValueError, match=r"^generate_randint\(\): the tensor is not contiguous"):
        sorvek.generate_randint(ints.T, 0, 3, 1)
    assert not base.to_numpy().any() and not ints.to_numpy().any()
    sorvek.generate_random(base[1:3], 1)  # a contiguous view: only its rows change
    filled = base.to_numpy()
    assert not filled[[0, 3]].any() and filled[1:3].all()


def test_int32_split_vector_launch(emulator):
    seed = 41
    base = Tensor([11], "cuda", DType.int32)
    aligned, misaligned = base[0:10], base[1:11]  # data at element 0 and at element 1
    sorvek.generate_random(Tensor([1], "cuda"), seed ^ 1)
    # Two vectors of four and a one-block tail of 2; misaligned: the scalar kernel alone.
    assert emulator.launches(lambda: sorvek.generate_randint(aligned, -50, 50, seed)) == [(1, 256, 0), (1, 256, 0)]
    expected = aligned.to_numpy()
    sorvek.generate_random(Tensor([1], "cuda"), seed ^ 1)
    assert emulator.launches(lambda: sorvek.generate_randint(misaligned, -50, 50, seed)) == [(1, 256, 0)]
    np.testing.assert_array_equal(misaligned.to_numpy(), expected)
    wide = Tensor([3000], "cuda", DType.int32)  # 750 vectors: 3 blocks, no tail
    assert emulator.launches(lambda: sorvek.generate_randint(wide, 0, 9, seed)) == [(3, 256, 0)]
    longs = Tensor([3000], "cuda", DType.int64)  # plain launch over every element
    assert emulator.launches(lambda: sorvek.generate_randint(longs, 0, 9, seed)) == [(12, 256, 0)]


@pytest.mark.parametrize("function, dtype", [
    ("curandGenerateUniform", DType.float32), ("curandGenerateUniform", DType.int32),
    ("curandGenerateUniformDouble", DType.float64)])
def test_generation_failure(emulator, function, dtype):
    t = Tensor([6], "cuda", dtype)
    if dtype == DType.int32:
        def fill():
            sorvek.generate_randint(t, 0, 9, 3)
    else:
        def fill():
            sorvek.generate_random(t, 3)
    sorvek.empty_cache()
    live = emulator.live_allocations()
    emulator.fail_next_call(function, 201)
    with pytest.raises(RuntimeError, match="^cuRAND generation failed$"):
        fill()
    sorvek.empty_cache()
    assert emulator.live_allocations() == live  # the uniform buffer of randint is returned
    fill()


@pytest.mark.parametrize("dtype, inject, message", [
    (DType.int32, lambda emu: emu.fail_next_launch(719), "randint kernel launch failed: unspecified launch failure"),
    (DType.int64, lambda emu: emu.fail_next_launch(719), "randint kernel launch failed: unspecified launch failure"),
    (DType.int32, lambda emu: emu.fail_allocation(1), "Sorvek out of memory!")])
def test_randint_failures_free_the_buffer(emulator, dtype, inject, message):
    t = Tensor([9], "cuda", dtype)
    sorvek.empty_cache()  # the uniform buffer is then allocated anew
    live = emulator.live_allocations()
    inject(emulator)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        sorvek.generate_randint(t, 0, 9, 3)
    sorvek.empty_cache()  # a buffer returned to the cache is freed, a leaked one stays
    assert emulator.live_allocations() == live
    sorvek.generate_randint(t, 0, 9, 3)  # and no stale error fails the next launch check
    assert 0 <= t.to_numpy().min() and t.to_numpy().max() < 9


def test_failed_seeding_is_reported_and_retried(emulator):
    reference = gpu_fill(sorvek.generate_random, 52)
    sorvek.generate_random(Tensor([1], "cuda"), 53)
    emulator.fail_next_call("curandSetPseudoRandomGeneratorSeed", 201)
    with pytest.raises(RuntimeError, match="^Failed to seed cuRAND generator$"):
        gpu_fill(sorvek.generate_random, 52, restart=False)
    # Not left marked as seeded with 52: the next call seeds it and starts 52's sequence.
    np.testing.assert_array_equal(gpu_fill(sorvek.generate_random, 52, restart=False), reference)


def test_failed_creation_is_reported_and_retried(emulator):
    # The generator is created once per process, so its failure needs a fresh one.
    code = ("import ctypes, sys, sorvek\n"
            "ctypes.CDLL(sys.argv[1]).gpuemu_fail_next_call(b'curandCreateGenerator', 102)\n"
            "t = sorvek.Tensor([5], 'cuda')\n"
            "try:\n    sorvek.generate_random(t, 1)\nexcept RuntimeError as e:\n    print(e)\n"
            "sorvek.generate_random(t, 1)\n"
            "print(0 < t.to_numpy().min() and t.to_numpy().max() <= 1)")
    out = subprocess.run([sys.executable, "-c", code, str(EMULATOR_LIBRARY)], capture_output=True,
                         text=True, check=True)
    assert out.stdout.split("\n")[:2] == ["Failed to create cuRAND generator", "True"]
