"""Device names at every entry that takes one: the accepted forms, the stored name, the errors
for other names, and the error for a GPU device where no GPU is usable."""

import numpy as np
import pytest

import sorvek
from helpers import HAS_GPU, requires_gpu
from sorvek import DType, Tensor

# Every entry that takes a device name, as a function of that name returning a tensor or module.
ENTRIES = {
    "Tensor(shape, device)": lambda d: Tensor([2], d),
    "Tensor(shape, device, dtype)": lambda d: Tensor([2], d, DType.int64),
    "from_numpy": lambda d: sorvek.from_numpy(np.ones(2, np.float32), d),
    "Tensor.to": lambda d: sorvek.ones(2).to(d),
    "Tensor.to(target_device=)": lambda d: sorvek.ones(2).to(target_device=d),
    "Tensor.to_device": lambda d: sorvek.ones(2, dtype="int32").to_device(d),
    "tensor": lambda d: sorvek.tensor([1.0, 2.0], device=d),
    "zeros": lambda d: sorvek.zeros(2, device=d),
    "full": lambda d: sorvek.full(2, 3, device=d),
    "arange": lambda d: sorvek.arange(3, device=d),
    "ones_like": lambda d: sorvek.ones_like(sorvek.ones(2), device=d),
    "rand": lambda d: sorvek.rand(2, device=d),
    "Module.to": lambda d: sorvek.nn.Linear(2, 2).to(d),
}


def device_of(result):
    if isinstance(result, sorvek.nn.Module):
        devices = {t.device for t in result.state_dict().values()}
        assert len(devices) == 1
        return devices.pop()
    return result.device


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
@pytest.mark.parametrize("name, stored", [
    ("cpu", "cpu"),
    pytest.param("cuda", "cuda", marks=requires_gpu),
    pytest.param("cuda:0", "cuda", marks=requires_gpu),
])
def test_accepted_names_are_stored_by_their_canonical_form(entry, name, stored):
    assert device_of(entry(name)) == stored


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
@pytest.mark.parametrize("name", ["gpu", "banana", "CPU", "Cuda", "", "cuda:1", "cuda:", "cuda:00",
                                  " cuda", "cpu:0"])
def test_other_names_are_value_errors_naming_the_accepted_forms(entry, name):
    with pytest.raises(ValueError, match=f"^unsupported device '{name}': .*use 'cpu', 'cuda' or "
                                         "'cuda:0'$"):
        entry(name)


@requires_gpu
def test_a_move_between_names_of_one_device_is_no_move():
    t = sorvek.ones(2, device="cuda")
    assert t.to("cuda:0") is t
    x = sorvek.ones(3, requires_grad=True)
    (x.to("cuda:0") * 2.0).sum().backward()  # the gradient goes back to the host by name
    assert x.grad.device == "cpu" and x.grad.tolist() == [2.0, 2.0, 2.0]


class CudaProducer:
    """A DLPack producer whose memory claims to be on CUDA device 0."""

    def __dlpack_device__(self):
        return (2, 0)

    def __dlpack__(self, **kwargs):
        raise AssertionError("the capsule must not be asked for without a usable GPU")


@pytest.mark.skipif(HAS_GPU, reason="needs a build without a usable GPU")
@pytest.mark.parametrize("entry", [*ENTRIES.values(), lambda d: sorvek.from_dlpack(CudaProducer())],
                         ids=[*ENTRIES.keys(), "from_dlpack"])
@pytest.mark.parametrize("name", ["cuda", "cuda:0"])
def test_a_gpu_device_without_a_usable_gpu_is_a_runtime_error(entry, name):
    with pytest.raises(RuntimeError, match="^CUDA is not available: no usable GPU was found$"):
        entry(name)
