"""Hostile input from Python: wrong types and None where tensors belong, integers past 32 and 64
bits for sizes, dims, seeds and bounds, shapes whose element count overflows, operands on
different devices or of different dtypes. Each raises a clear exception, and a failed in-place
operation leaves its destination as it was. (Arrays NumPy can make, indices and slices are
covered by the property tests against NumPy and by the interchange and indexing tests.)"""

import numpy as np
import pytest

import sorvek
from helpers import DEVICES, host
from sorvek import DType, Tensor


def t2(device="cpu"):
    return host(np.arange(4).reshape(2, 2), np.float32, device)


# ---- wrong types and None --------------------------------------------------------------------------

TENSOR_POSITIONS = {
    "copy_": lambda bad: t2().copy_(bad),
    "operator +": lambda bad: t2() + bad,
    "operator -": lambda bad: t2() - bad,
    "reflected *": lambda bad: bad * t2() if bad is not None else t2().__rmul__(bad),
    "operator @": lambda bad: t2() @ bad,
    "huber_loss": lambda bad: t2().huber_loss(bad),
    "backward": lambda bad: (t2() * 1.0).backward(bad) if bad is not None else t2().backward("x"),
    "grad": lambda bad: setattr(t2(), "grad", bad if bad is not None else "x"),
    "cpu_matmul": lambda bad: sorvek.cpu_matmul(t2(), bad),
    "cuda_matmul": lambda bad: sorvek.cuda_matmul(bad, t2()),
    "cpu_add": lambda bad: sorvek.cpu_add(bad, t2()),
    "cpu_sub": lambda bad: sorvek.cpu_sub(t2(), bad),
    "from_numpy": lambda bad: sorvek.from_numpy(bad),
    "im2col_1d": lambda bad: sorvek.im2col_1d(bad, 1, 1, 0, 1, 1),
    "conv1d_cudnn": lambda bad: sorvek.conv1d_cudnn(bad, bad, 1, 0, 1),
    "_cross_entropy_fused": lambda bad: sorvek._cross_entropy_fused(t2(), bad),
    "_huber_loss_fused": lambda bad: sorvek._huber_loss_fused(bad, t2()),
    "fill_cpu_random": lambda bad: sorvek.fill_cpu_random(bad, 1),
    "fill_cpu_randint": lambda bad: sorvek.fill_cpu_randint(bad, 0, 5, 1),
    "generate_random": lambda bad: sorvek.generate_random(bad, 1),
    "generate_randint": lambda bad: sorvek.generate_randint(bad, 0, 5, 1),
}


@pytest.mark.parametrize("bad", [None, "a", [1.0, 2.0], np.ones((2, 2), np.float32), 1j],
                         ids=["None", "str", "list", "ndarray", "complex"])
@pytest.mark.parametrize("call", TENSOR_POSITIONS.values(), ids=TENSOR_POSITIONS.keys())
def test_objects_that_are_not_tensors_are_refused(call, bad):
    if call is TENSOR_POSITIONS["from_numpy"] and isinstance(bad, np.ndarray):
        pytest.skip("an array is what from_numpy takes")
    with pytest.raises(TypeError):
        call(bad)


def test_arguments_of_the_wrong_type_are_refused():
    t = t2()
    for call in [lambda: Tensor("ab", "cpu"), lambda: Tensor([2], None), lambda: Tensor([2], "cpu", 3),
                 lambda: t.view(None), lambda: t.reshape(["a"]), lambda: t.transpose(0.5, 1),
                 lambda: t.max("a"), lambda: t.leaky_relu("a"), lambda: t.to(None),
                 lambda: t.huber_loss(t, "a"), lambda: sorvek.fill_cpu_random(t, 1.5),
                 lambda: sorvek.im2col_1d(t, "a", 1, 0, 1, 1), lambda: t.item(1)]:
        with pytest.raises(TypeError):
            call()
    # t[None] is a new axis now; an object that is no index is refused as before.
    with pytest.raises(RuntimeError, match="^Index must be int or slice, got <class 'object'>$"):
        t[object()]


# ---- integers past 32 and 64 bits, and element counts that overflow ------------------------------

BIG = [2**31, -2**31 - 1, 2**63, 2**64, -2**70]


@pytest.mark.parametrize("value", BIG)
def test_integers_beyond_the_argument_range_are_refused(value):
    t = t2()
    conversions = [lambda: Tensor([value], "cpu"), lambda: t.view([value, -1]),
                   lambda: t.reshape([value]), lambda: t.transpose(value, 0), lambda: t.max(value),
                   lambda: sorvek.im2col_1d(t.reshape([1, 1, 4]), value, 1, 0, 1, 1)]
    if not 0 <= value < 2**64:  # seeds are unsigned 64-bit
        conversions.append(lambda: sorvek.fill_cpu_random(t, value))
    if not -2**63 <= value < 2**63:  # randint bounds are 64-bit
        conversions.append(lambda: sorvek.fill_cpu_randint(host([0], np.int64), 0, value, 1))
    for call in conversions:
        with pytest.raises(TypeError):
            call()
    # Where any Python int is accepted, one this far out of range says so.
    with pytest.raises(IndexError, match="^sum\\(\\) dim out of range$"):
        t.sum(value)
    with pytest.raises(IndexError, match=f"^Index {value} out of range on dimension 0"):
        t[value]
    assert t[abs(value):].size == 0 and t[::value].shape[0] == 1


# (operands, operation) whose result would have more elements than a tensor can count.
OVERFLOWING = {
    "broadcast": (lambda d: (Tensor([65536, 1], d), Tensor([1, 65536], d)), lambda a, b: a + b),
    "matmul": (lambda d: (Tensor([65536, 1], d), Tensor([1, 65536], d)), lambda a, b: a @ b),
    "matmul batch": (lambda d: (Tensor([65536, 1, 1], d), Tensor([1, 1, 65536], d)),
                     lambda a, b: a @ b),
    "im2col": (lambda d: (Tensor([1, 1, 4], d), None),
               lambda a, b: sorvek.im2col_1d(a, 65536, 1, 0, 1, 65536)),
    "constructor": (lambda d: (d, None), lambda d, b: Tensor([65536, 65536], d)),
    "constructor, 3 dims": (lambda d: (d, None), lambda d, b: Tensor([2048, 2048, 1024], d)),
}


@pytest.mark.parametrize("operands, operation", OVERFLOWING.values(), ids=OVERFLOWING.keys())
def test_element_counts_beyond_32_bits_are_refused_before_allocating(device, operands, operation):
    a, b = operands(device)
    misses = sorvek._allocator_stats()[1]
    with pytest.raises(ValueError, match="more than 2147483647 elements|exceeds 2147483647"):
        operation(a, b)
    assert sorvek._allocator_stats()[1] == misses  # no device allocation was attempted


def test_view_shapes_whose_product_overflows_are_refused():
    t = t2()
    for shape in ([65536, 65536, 65536, -1], [2**31 - 1, 2**31 - 1, 2**31 - 1], [-1, 65536, 65536]):
        with pytest.raises(ValueError, match=r"^view\(\)"):
            t.view(shape)
    # An empty tensor infers 0 for any other sizes; these would need strides past 32 bits.
    for shape in ([-1, 65536, 65536], [65536, -1, 65536, 65536], [-1, 2**31 - 1, 2]):
        for reshaping in (t[0:0].view, t[0:0].reshape):
            with pytest.raises(ValueError, match="other than the inferred one hold more than 2147483647"):
                reshaping(shape)
    assert t[0:0].view([65536, -1, 32767]).shape == [65536, 0, 32767]


# ---- operands that do not belong together; nothing is overwritten ---------------------------------

@pytest.mark.skipif(len(DEVICES) < 2, reason="needs the GPU")
def test_operands_on_different_devices_are_refused():
    cpu, gpu = t2(), t2("cuda")
    for call in [lambda: cpu + gpu, lambda: gpu * cpu, lambda: cpu @ gpu, lambda: gpu @ cpu,
                 lambda: cpu.huber_loss(gpu), lambda: sorvek._cross_entropy_fused(gpu, cpu),
                 lambda: sorvek.fill_cpu_random(gpu, 1), lambda: sorvek.generate_random(cpu, 1)]:
        with pytest.raises(RuntimeError, match="device"):
            call()


def test_operands_of_different_dtypes_are_refused(device):
    f, i, l = t2(device), host([[1, 2], [3, 4]], np.int32, device), host([[1, 2], [3, 4]], np.int64, device)
    for call in [lambda: f + i, lambda: i + l, lambda: i @ l, lambda: f @ l, lambda: f.huber_loss(i)]:
        with pytest.raises(RuntimeError, match="dtype|only float32"):
            call()


def test_failed_in_place_operations_leave_the_destination_unchanged(device):
    dst = t2(device)
    for source in [Tensor([2, 3], device), Tensor([4], device), host([[9, 9], [9, 9]], np.int32, device)]:
        with pytest.raises(ValueError):
            dst.copy_(source)
    with pytest.raises(RuntimeError):
        host([[1, 2], [3, 4]], np.int64, device).T.copy_(host([[9, 9], [9, 9]], np.int64, device))
    fill = sorvek.fill_cpu_randint if device == "cpu" else sorvek.generate_randint
    with pytest.raises(RuntimeError):
        fill(dst, 0, 5, 1)  # a float tensor for an integer fill
    assert dst.to_numpy().tolist() == [[0, 1], [2, 3]]
