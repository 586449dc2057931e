"""Sharing memory with other libraries: DLPack in and out, on the host and the GPU, and the CUDA
array interface. Sharing is checked by writing through one side and reading the other; lifetimes
with a producer that counts its deleter calls and with the emulator's live allocations."""

import ctypes
import gc

import numpy as np
import pytest

import sorvek
from helpers import DTYPES, host, requires_gpu

# --- a DLPack producer written with ctypes, so tests control every field ---------------------

KDL_CPU, KDL_CUDA = 1, 2
KDL_INT, KDL_UINT, KDL_FLOAT, KDL_BFLOAT, KDL_COMPLEX, KDL_BOOL = 0, 1, 2, 4, 5, 6
READ_ONLY, IS_COPIED = 1, 2


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32),
                ("dtype", DLDataType), ("shape", ctypes.POINTER(ctypes.c_int64)),
                ("strides", ctypes.POINTER(ctypes.c_int64)), ("byte_offset", ctypes.c_uint64)]


class DLManagedTensor(ctypes.Structure):
    pass


DLManagedTensor._fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p),
                            ("deleter", ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor)))]


class DLPackVersion(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32)]


class DLManagedTensorVersioned(ctypes.Structure):
    pass


DLManagedTensorVersioned._fields_ = [
    ("version", DLPackVersion), ("manager_ctx", ctypes.c_void_p),
    ("deleter", ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensorVersioned))),
    ("flags", ctypes.c_uint64), ("dl_tensor", DLTensor)]

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.c_void_p]
_CapsuleDestructor = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

_live_producers = set()  # a producer lives until its deleter ran, as its managed tensor must


class Producer:
    """One managed tensor over `address`, described field by field; it holds `keep` (the buffer's
    owner) until its deleter runs, and counts the deleter's calls."""

    def __init__(self, keep, address, shape, strides=None, dtype=(KDL_FLOAT, 32, 1),
                 device=(KDL_CPU, 0), byte_offset=0, versioned=True, flags=0, version=(1, 0),
                 claimed_device=None):
        self.keep, self.device, self.deleter_calls = keep, claimed_device or device, 0
        self.stream = "never asked"
        self.shape = (ctypes.c_int64 * max(len(shape), 1))(*shape)
        self.strides = None if strides is None else (ctypes.c_int64 * max(len(shape), 1))(*strides)
        kind = DLManagedTensorVersioned if versioned else DLManagedTensor
        self.name = b"dltensor_versioned" if versioned else b"dltensor"
        self.managed = kind()
        dl = self.managed.dl_tensor
        dl.data, dl.device, dl.ndim = address, DLDevice(*device), len(shape)
        dl.dtype, dl.shape, dl.byte_offset = DLDataType(*dtype), self.shape, byte_offset
        dl.strides = self.strides
        self.deleter = dict(kind._fields_)["deleter"](self._delete)
        self.managed.deleter = self.deleter
        if versioned:
            self.managed.version, self.managed.flags = DLPackVersion(*version), flags
        self.destructor = _CapsuleDestructor(self._destroy_capsule)
        _live_producers.add(self)

    def _delete(self, _managed):
        self.deleter_calls += 1
        self.keep = None
        _live_producers.discard(self)

    def _destroy_capsule(self, capsule):
        if _capsule_name(capsule) == self.name:  # never consumed: the capsule still owns it
            self._delete(None)

    def __dlpack__(self, stream=None, max_version=None):
        self.stream = stream
        return _capsule_new(ctypes.addressof(self.managed), self.name,
                            ctypes.cast(self.destructor, ctypes.c_void_p))

    def __dlpack_device__(self):
        return self.device


def numpy_producer(array, **fields):
    """A producer over a NumPy array's buffer with the array's shape and element strides."""
    itemsize = array.itemsize
    fields.setdefault("strides", [s // itemsize for s in array.strides])
    return Producer(array, array.ctypes.data, array.shape, **fields)


class Wrapped:
    """A producer that hands out a capsule made elsewhere."""

    def __init__(self, capsule, device):
        self.capsule, self.device = capsule, device

    def __dlpack__(self, **_):
        return self.capsule

    def __dlpack_device__(self):
        return self.device


def gpu_address(t):
    return t.__cuda_array_interface__["data"][0]


NUMPY_OF = {"float32": np.float32, "float64": np.float64, "int32": np.int32, "int64": np.int64}


# --- sharing and layouts --------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [d.name for d in DTYPES])
def test_round_trip_shares_memory(device, dtype):
    t = sorvek.arange(6, dtype=dtype, device=device).reshape([2, 3])
    u = sorvek.from_dlpack(t)
    assert (u.shape, u.dtype, u.device, u.is_contiguous()) == ([2, 3], dtype, device, True)
    u[1].copy_(host([7, 8, 9], NUMPY_OF[dtype], device))
    assert t.tolist() == [[0, 1, 2], [7, 8, 9]]
    if device == "cpu":
        a = np.from_dlpack(t)
        assert a.dtype == NUMPY_OF[dtype] and a.flags.writeable
        a[0, 0] = 5
        assert t.tolist() == u.tolist() == [[5, 1, 2], [7, 8, 9]]
        back = sorvek.from_dlpack(a)  # NumPy -> sorvek: the same buffer again
        back[0].copy_(host([4, 4, 4], NUMPY_OF[dtype]))
        assert a[0].tolist() == [4, 4, 4]
    else:
        assert gpu_address(u) == gpu_address(t)


@pytest.mark.parametrize("make_view", [
    lambda t: t.T,
    lambda t: t[:, ::2],
    lambda t: t[::-1, 1:3],
    lambda t: t[2],
    lambda t: t[1:, ::-3],
], ids=["transposed", "every-other-column", "reversed-rows", "row", "reversed-columns"])
def test_views_keep_their_layout(device, make_view):
    t = sorvek.arange(12, dtype="float32", device=device).reshape([3, 4])
    v = make_view(t)
    u = sorvek.from_dlpack(v)
    assert (u.shape, u.strides, u.tolist()) == (v.shape, v.strides, v.tolist())
    u.copy_(sorvek.full(v.shape, -1.0, device=device))
    assert (t.numpy() == -1).sum() == v.size  # the writes landed on exactly the view's elements
    if device == "cpu":
        a = np.from_dlpack(v)
        assert a.strides == tuple(4 * s for s in v.strides) and a.tolist() == v.tolist()
    else:
        assert gpu_address(u) == gpu_address(v)


@pytest.mark.parametrize("layout", [
    lambda a: a.T, lambda a: a[::2, ::-1], lambda a: a[:, 1:2], lambda a: a[1],
    lambda a: np.asfortranarray(a),
], ids=["transposed", "strided-reversed", "column", "row", "fortran"])
def test_numpy_layouts_are_shared_as_they_are(layout):
    a = layout(np.arange(24, dtype=np.float32).reshape(4, 6))
    t = sorvek.from_dlpack(a)
    assert t.shape == list(a.shape) and t.tolist() == a.tolist()
    stepped = [n > 1 for n in a.shape]  # a length-1 dimension's stride is never used
    assert ([s for s, used in zip(t.strides, stepped) if used] ==
            [s // 4 for s, used in zip(a.strides, stepped) if used])
    t.copy_(host(np.full(a.shape, -7)))
    assert (a == -7).all()


def test_zero_dimensional_and_single_element_arrays():
    a = np.array(2.5, dtype=np.float32)
    t = sorvek.from_dlpack(a)
    assert (t.shape, t.item()) == ([], 2.5)
    assert np.from_dlpack(t).shape == ()
    column = np.arange(3.0)[:, None][1:2]  # a length-1 dimension with a stride of its own
    assert sorvek.from_dlpack(column).is_contiguous()


def test_empty_views_export_without_an_address(device):
    empty = sorvek.arange(4, device=device)[2:2]
    if device == "cpu":
        assert np.from_dlpack(empty).shape == (0,)
    else:
        assert empty.__cuda_array_interface__["data"] == (0, False)


def test_numpy_and_to_numpy_keep_copying():
    t = sorvek.arange(3)
    t.numpy()[0] = 9
    t.to_numpy()[1] = 9
    assert t.tolist() == [0, 1, 2]


# --- lifetimes ------------------------------------------------------------------------------

def test_producer_memory_is_released_once_after_every_view():
    producer = numpy_producer(np.arange(12, dtype=np.float32).reshape(3, 4))
    t = sorvek.from_dlpack(producer)
    views = [t.T, t[1], t.reshape([12])]
    del t
    gc.collect()
    assert views[1].tolist() == [4, 5, 6, 7]
    views.pop(), views.pop()
    assert producer.deleter_calls == 0
    views.clear()
    assert producer.deleter_calls == 1 and producer.keep is None


def test_strided_import_is_released_once():
    producer = numpy_producer(np.arange(12.0, dtype=np.float32).reshape(3, 4)[::-1, ::2])
    t = sorvek.from_dlpack(producer)
    assert t.tolist() == [[8, 10], [4, 6], [0, 2]]
    del t
    assert producer.deleter_calls == 1


def test_exports_outlive_the_tensor():
    t = sorvek.arange(5)
    a = np.from_dlpack(t)
    capsule = t.__dlpack__()
    del t
    gc.collect()
    assert a.tolist() == [0, 1, 2, 3, 4]
    assert sorvek.from_dlpack(Wrapped(capsule, (KDL_CPU, 0))).tolist() == [0, 1, 2, 3, 4]


@requires_gpu
@pytest.mark.parametrize("consume", [False, True], ids=["never-consumed", "consumed"])
def test_gpu_export_frees_device_memory_once(emulator, consume):
    sorvek.empty_cache()
    t = sorvek.arange(1000, dtype="int64", device="cuda")
    live = emulator.live_allocations()
    capsule = t.__dlpack__(max_version=(1, 0))
    imported = sorvek.from_dlpack(Wrapped(capsule, (KDL_CUDA, 0))) if consume else None
    del t
    # A released block waits in the cache until empty_cache frees it (a second free would abort).
    sorvek.empty_cache()
    assert emulator.live_allocations() == live
    if consume:
        assert "used_dltensor_versioned" in repr(capsule)
        assert imported.tolist()[-1] == 999
    del capsule
    sorvek.empty_cache()
    assert emulator.live_allocations() == live - (not consume)
    del imported
    sorvek.empty_cache()
    assert emulator.live_allocations() == live - 1


@requires_gpu
def test_gpu_producer_memory_never_enters_the_block_cache(emulator):
    sorvek.empty_cache()
    live = emulator.live_allocations()
    owner = sorvek.zeros(777, dtype="int32", device="cuda")
    # 4-byte elements of a memory sorvek does not own as float32, described as float32
    producer = Producer(owner, gpu_address(owner), [777], device=(KDL_CUDA, 0))
    del owner
    t = sorvek.from_dlpack(producer)
    assert producer.stream == 1  # asked to make its work visible on the legacy default stream
    t.copy_(sorvek.full([777], 0.5, device="cuda"))
    assert t.sum().item() == pytest.approx(388.5)
    sorvek.empty_cache()
    before = sorvek._allocator_stats()
    del t
    assert producer.deleter_calls == 1 and producer.keep is None
    fresh = sorvek.zeros(777, device="cuda")  # a miss: no block of that count was cached
    assert sorvek._allocator_stats() == (before[0], before[1] + 1)
    del fresh
    sorvek.empty_cache()  # the owner's int32 block waits in its cache until here
    assert emulator.live_allocations() == live


# --- what is refused ------------------------------------------------------------------------

REFUSED = [
    ({"dtype": (KDL_UINT, 8, 1)},
     "unsupported dtype uint8. Supported: float32, float64, int32, int64, bool."),
    ({"dtype": (KDL_FLOAT, 16, 1)}, "unsupported dtype float16."),
    ({"dtype": (KDL_BFLOAT, 16, 1)}, "unsupported dtype bfloat16."),
    ({"dtype": (KDL_COMPLEX, 64, 1)}, "unsupported dtype complex64."),
    ({"dtype": (KDL_FLOAT, 32, 4)}, "unsupported dtype float32 x4."),
    ({"dtype": (8, 8, 1)}, "unsupported dtype (type code 8, 8 bits)."),
    ({"device": (3, 0)}, "unsupported device (3, 0)"),
    ({"device": (10, 0)}, "unsupported device (10, 0)"),
    ({"device": (KDL_CUDA, 1)}, "unsupported device (2, 1)"),
    ({"device": (3, 0), "claimed_device": (KDL_CPU, 0)}, "unsupported device (3, 0)"),
    ({"byte_offset": 2}, "byte offset 2 is not a whole number of float32 elements"),
    ({"flags": READ_ONLY}, "the producer's memory is read-only"),
    ({"version": (2, 0)}, "the producer's DLPack version 2.0 is not supported"),
    ({"shape": [2, 3], "strides": [1 << 31, 1]}, "stride 2147483648 exceeds"),
    ({"shape": [1 << 31]}, "dimension 2147483648 exceeds 2147483647"),
    ({"shape": [1 << 16, 1 << 16], "strides": [0, 0]}, "more than 2147483647 elements"),
    ({"shape": [2, 2], "strides": [1 << 30, 1 << 30]}, "span more than 2147483647 elements"),
    ({"shape": [2], "address_shift": 1}, "the data address is not aligned to the 4-byte float32"),
    ({"shape": [2], "address_shift": None}, "the producer gave no data address"),
]


@pytest.mark.parametrize("versioned", [True, False], ids=["versioned", "unversioned"])
@pytest.mark.parametrize("fields, message", REFUSED, ids=[m.split(".")[0] for _, m in REFUSED])
def test_refused_producers_are_released_by_their_capsule(fields, message, versioned):
    if not versioned and ("flags" in fields or "version" in fields):
        pytest.skip("only the versioned capsule carries flags and a version")
    fields = dict(fields)
    buffer = np.zeros(8, dtype=np.float32)
    shift = fields.pop("address_shift", 0)
    address = None if shift is None else buffer.ctypes.data + shift
    producer = Producer(buffer, address, fields.pop("shape", [2, 3]), versioned=versioned,
                        **fields)
    with pytest.raises(BufferError) as error:
        sorvek.from_dlpack(producer)
    assert str(error.value).startswith("from_dlpack(): ") and message in str(error.value)
    gc.collect()
    if "device" in fields and "claimed_device" not in fields:
        assert producer.stream == "never asked"  # refused on __dlpack_device__ alone
        _live_producers.discard(producer)
    else:
        assert producer.deleter_calls == 1  # the refused capsule released it, exactly once


def test_dimensions_of_length_zero_are_refused_as_from_numpy_does():
    producer = numpy_producer(np.zeros((2, 0), dtype=np.float32))
    with pytest.raises(ValueError, match="^Tensor dimensions must be positive$"):
        sorvek.from_dlpack(producer)
    gc.collect()
    assert producer.deleter_calls == 1


@pytest.mark.parametrize("array, message", [
    (np.zeros(3, dtype=np.float16), "unsupported dtype float16"),
    (np.zeros(3, dtype=np.uint32), "unsupported dtype uint32"),
    (np.zeros(3, dtype=np.complex64), "unsupported dtype complex64"),
    (np.arange(3, dtype=">f4"), "native byte order"),
    (np.frombuffer(bytearray(13), dtype=np.float32, offset=1), "not aligned"),
    (np.broadcast_to(np.float32(1), (3,)), "read-only"),
    (np.lib.stride_tricks.as_strided(np.zeros(8, np.float32), (3,), (6,)), "strides"),
], ids=["float16", "uint32", "complex64", "big-endian", "unaligned", "read-only",
        "partial-element-strides"])
def test_numpy_arrays_that_cannot_be_shared(array, message):
    with pytest.raises(BufferError, match=message):
        sorvek.from_dlpack(array)


def test_other_objects_and_consumed_capsules_are_type_errors():
    with pytest.raises(TypeError, match=r"^from_dlpack\(\): expected an object with __dlpack__"):
        sorvek.from_dlpack([1.0, 2.0])
    capsule = sorvek.arange(3).__dlpack__()
    sorvek.from_dlpack(Wrapped(capsule, (KDL_CPU, 0)))
    with pytest.raises(TypeError, match="not an unconsumed DLPack capsule"):
        sorvek.from_dlpack(Wrapped(capsule, (KDL_CPU, 0)))


def test_producers_without_max_version_give_the_unversioned_capsule():
    array = np.arange(4.0)

    class Old:
        def __dlpack__(self, stream=None):
            return array.__dlpack__(stream=stream)

        def __dlpack_device__(self):
            return array.__dlpack_device__()

    t = sorvek.from_dlpack(Old())
    t.copy_(host([1, 2, 3, 4], np.float64))
    assert array.tolist() == [1, 2, 3, 4]


# --- the export's arguments -----------------------------------------------------------------

def test_dlpack_versions_and_names(device):
    t = sorvek.arange(3, device=device)
    assert t.__dlpack_device__() == ((KDL_CUDA if device == "cuda" else KDL_CPU), 0)
    assert "dltensor_versioned" in repr(t.__dlpack__(max_version=(1, 3)))
    for older in (None, (0, 8)):
        assert '"dltensor"' in repr(t.__dlpack__(max_version=older))
    with pytest.raises(TypeError, match="max_version must be None or a"):
        t.__dlpack__(max_version=1)
    same = t.__dlpack_device__()
    assert "dltensor" in repr(t.__dlpack__(dl_device=same))
    other = (KDL_CPU, 0) if device == "cuda" else (KDL_CUDA, 0)
    with pytest.raises(BufferError, match=f"cannot export a tensor on '{device}' to device"):
        t.__dlpack__(dl_device=other)


def test_copy_argument():
    t = sorvek.arange(4.0).reshape([2, 2]).T
    shared, copied = np.from_dlpack(t, copy=False), np.from_dlpack(t, copy=True)
    copied[0, 0] = shared[1, 1] = 9
    assert t.tolist() == [[0, 2], [1, 9]] and copied.tolist() == [[9, 2], [1, 3]]
    capsule = t.__dlpack__(max_version=(1, 0), copy=True)
    managed = ctypes.cast(_capsule_pointer(capsule, b"dltensor_versioned"),
                          ctypes.POINTER(DLManagedTensorVersioned))
    assert managed.contents.flags == IS_COPIED
    with pytest.raises(TypeError, match="copy must be None, True or False"):
        t.__dlpack__(copy=1)



def test_host_stream_must_be_none():
    with pytest.raises(ValueError, match="stream must be None for a tensor on the host"):
        sorvek.arange(2).__dlpack__(stream=1)


@requires_gpu
@pytest.mark.parametrize("stream", [None, 1, 2, -1, 0x7F001234])
def test_gpu_streams_accepted(stream):
    t = sorvek.arange(3, device="cuda")
    u = sorvek.from_dlpack(Wrapped(t.__dlpack__(stream=stream), (KDL_CUDA, 0)))
    assert u.tolist() == [0, 1, 2]


@requires_gpu
@pytest.mark.parametrize("stream, error", [(0, ValueError), (-2, ValueError), ("1", TypeError)])
def test_gpu_streams_refused(stream, error):
    with pytest.raises(error, match="stream"):
        sorvek.arange(3, device="cuda").__dlpack__(stream=stream)


def test_tensors_that_require_grad_are_shared_only_detached(device):
    p = sorvek.ones(3, device=device, requires_grad=True)
    with pytest.raises(BufferError, match=r"^__dlpack__\(\): cannot share a tensor that requires grad; use .detach\(\) first$"):
        p.__dlpack__()
    assert sorvek.from_dlpack(p.detach()).tolist() == [1, 1, 1]


# --- the CUDA array interface ---------------------------------------------------------------

def test_no_cuda_array_interface_on_the_host():
    assert not hasattr(sorvek.arange(3), "__cuda_array_interface__")


@requires_gpu
@pytest.mark.parametrize("dtype, typestr", [("float32", "<f4"), ("float64", "<f8"),
                                            ("int32", "<i4"), ("int64", "<i8")])
def test_cuda_array_interface(dtype, typestr):
    t = sorvek.arange(12, dtype=dtype, device="cuda").reshape([3, 4])
    itemsize = int(typestr[-1])
    interface = t.__cuda_array_interface__
    assert interface == {"shape": (3, 4), "typestr": typestr, "data": (gpu_address(t), False),
                         "strides": None, "version": 3, "stream": 1}
    view = t[1:, ::-2].__cuda_array_interface__
    assert view["shape"] == (2, 2) and view["strides"] == (4 * itemsize, -2 * itemsize)
    assert view["data"][0] == gpu_address(t) + 7 * itemsize
    with pytest.raises(BufferError, match="requires grad"):
        sorvek.ones(2, device="cuda", requires_grad=True).__cuda_array_interface__


# --- PyTorch, when installed ----------------------------------------------------------------

@pytest.mark.parametrize("dtype", ["float32", "int64"])
def test_torch_shares_host_memory_both_ways(dtype):
    torch = pytest.importorskip("torch")
    t = sorvek.arange(6, dtype=dtype).reshape([2, 3])
    seen_by_torch = torch.from_dlpack(t)
    seen_by_torch[0, 0] = 40
    assert t.tolist()[0][0] == 40
    transposed = torch.from_dlpack(t.T)
    assert transposed.stride() == (1, 3) and transposed.tolist() == t.T.tolist()
    source = torch.arange(6, dtype=getattr(torch, dtype)).reshape(2, 3)
    seen_by_sorvek = sorvek.from_dlpack(source.T)
    assert seen_by_sorvek.strides == [1, 3]
    source[0, 1] = 50
    assert seen_by_sorvek.tolist() == [[0, 3], [50, 4], [2, 5]]
    del source, seen_by_torch, transposed
    assert seen_by_sorvek.tolist()[1] == [50, 4]  # still held by the sorvek tensor
