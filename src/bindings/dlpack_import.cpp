// Tensors over another library's memory: `from_dlpack` takes the DLPack capsule of any object
// with `__dlpack__` and makes a tensor that shares its memory. The tensor keeps the producer's
// managed tensor and calls its deleter once, when the tensor and every view of it are gone.
// Everything the tensor record cannot hold faithfully is refused before the capsule is taken
// over, so a refused capsule is still released by its own destructor.
#include <limits>
#include <type_traits>

#include "bindings/bindings.h"
#include "bindings/dlpack.h"
#include "device/memory.h"

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

[[noreturn]] void refuse(const std::string& reason) {
  throw py::buffer_error("from_dlpack(): " + reason);
}

// "float16", "uint8", "bool", "complex64", ... as the message names a DLPack type.
std::string dlpack_type_text(const DLDataType& type) {
  const std::string bits = std::to_string(type.bits);
  std::string text;
  switch (type.code) {
    case kDLInt:
      text = "int" + bits;
      break;
    case kDLUInt:
      text = "uint" + bits;
      break;
    case kDLFloat:
      text = "float" + bits;
      break;
    case kDLBfloat:
      text = "bfloat" + bits;
      break;
    case kDLComplex:
      text = "complex" + bits;
      break;
    case kDLBool:
      text = "bool";
      break;
    default:
      text = "(type code " + std::to_string(type.code) + ", " + bits + " bits)";
      break;
  }
  if (type.lanes != 1) text += " x" + std::to_string(type.lanes);
  return text;
}

DType sorvek_dtype(const DLDataType& type) {
  for (DType dtype : {DType::float32, DType::float64, DType::int32, DType::int64, DType::bool_}) {
    const DLDataType own = dlpack_dtype(dtype);
    if (type.code == own.code && type.bits == own.bits && type.lanes == own.lanes) return dtype;
  }
  refuse("unsupported dtype " + dlpack_type_text(type) +
         ". Supported: float32, float64, int32, int64, bool.");
}

std::string sorvek_device(int64_t device_type, int64_t device_id) {
  const std::string device =
      "(" + std::to_string(device_type) + ", " + std::to_string(device_id) + ")";
  if (device_type == kDLCPU) return "cpu";
  if (device_type != kDLCUDA) {
    refuse("unsupported device " + device + "; sorvek shares memory on the host (1, 0) and " +
           "on the current CUDA device (2, 0)");
  }
  if (device_id != 0) {
    refuse("unsupported device " + device + "; sorvek computes on CUDA device 0 only");
  }
  require_usable_gpu();
  return "cuda";
}

// Where the elements are, in the terms of the tensor record: element zero is `offset` elements
// past `lowest`, the lowest address any element occupies, and every element lies within `span`
// elements from there.
struct Placement {
  DType dtype;
  std::string device;
  Shape shape;
  Shape strides;
  char* lowest;
  int32_t offset;
  int32_t span;
};

// The shape, checked as the owning constructor checks shapes.
Shape checked_shape(const DLTensor& dl) {
  if (dl.ndim < 0) refuse("negative ndim " + std::to_string(dl.ndim));
  Shape shape;
  int64_t count = 1;
  for (int32_t d = 0; d < dl.ndim; ++d) {
    const int64_t dim = dl.shape[d];
    if (dim <= 0) throw std::invalid_argument("Tensor dimensions must be positive");
    if (dim > kInt32Max) refuse("dimension " + std::to_string(dim) + " exceeds 2147483647");
    count *= dim;  // both factors below 2^31: no overflow
    if (count > kInt32Max) refuse("the tensor has more than 2147483647 elements");
    shape.push_back(static_cast<int32_t>(dim));
  }
  return shape;
}

// Strides in elements (row-major when the producer gives none). A dimension of length 1 is never
// stepped over, so its stride, which producers set freely, becomes the row-major one.
Shape checked_strides(const DLTensor& dl, const Shape& shape) {
  Shape strides = contiguous_strides(shape);
  if (dl.strides == nullptr) return strides;
  for (size_t d = 0; d < shape.size(); ++d) {
    const int64_t stride = dl.strides[d];
    if (shape[d] == 1) continue;
    if (stride > kInt32Max || stride < -kInt32Max) {
      refuse("stride " + std::to_string(stride) + " exceeds the 32-bit range of tensor strides");
    }
    strides[d] = static_cast<int32_t>(stride);
  }
  return strides;
}

Placement placement_of(const DLTensor& dl) {
  Placement p;
  p.device = sorvek_device(dl.device.device_type, dl.device.device_id);
  p.dtype = sorvek_dtype(dl.dtype);
  p.shape = checked_shape(dl);
  p.strides = checked_strides(dl, p.shape);
  const uint64_t itemsize = dtype_size(p.dtype);
  const std::string dtype = dtype_name(p.dtype);
  if (dl.byte_offset % itemsize != 0) {
    refuse("byte offset " + std::to_string(dl.byte_offset) + " is not a whole number of " + dtype +
           " elements");
  }
  if (dl.data == nullptr) refuse("the producer gave no data address");
  char* first = static_cast<char*>(dl.data) + dl.byte_offset;
  if (reinterpret_cast<uintptr_t>(first) % itemsize != 0) {
    refuse("the data address is not aligned to the " + std::to_string(itemsize) + "-byte " + dtype +
           " elements");
  }
  // Elements reached before and after element zero; each term is below 2^62 and the sums stop
  // growing past 2^31, so nothing overflows.
  int64_t below = 0, above = 0;
  for (size_t d = 0; d < p.shape.size(); ++d) {
    const int64_t reach = int64_t{p.shape[d] - 1} * p.strides[d];
    if (reach < 0) {
      below -= reach;
    } else {
      above += reach;
    }
    if (below + above >= kInt32Max) refuse("the elements span more than 2147483647 elements");
  }
  p.offset = static_cast<int32_t>(below);
  p.span = static_cast<int32_t>(below + above + 1);
  p.lowest = first - below * static_cast<int64_t>(itemsize);
  return p;
}

// The tensor over the placement: an owning tensor over external memory when the producer's
// layout is row-major, else a view with the producer's strides of an owning tensor over the span.
TensorPtr tensor_over(const Placement& p, std::shared_ptr<void> keep_alive) {
  if (p.strides == contiguous_strides(p.shape)) {
    return external_tensor(p.lowest, p.shape, p.device, p.dtype, std::move(keep_alive));
  }
  TensorPtr owner = external_tensor(p.lowest, {p.span}, p.device, p.dtype, std::move(keep_alive));
  return make_view(std::move(owner), p.offset, p.shape, p.strides);
}

template <typename Managed>
TensorPtr take_over(PyObject* capsule) {
  auto* managed =
      static_cast<Managed*>(PyCapsule_GetPointer(capsule, DLPackCapsule<Managed>::fresh));
  if (managed == nullptr) throw py::error_already_set();
  if constexpr (std::is_same_v<Managed, DLManagedTensorVersioned>) {
    if (managed->version.major != kDLPackVersion.major) {
      refuse("the producer's DLPack version " + std::to_string(managed->version.major) + "." +
             std::to_string(managed->version.minor) + " is not supported (sorvek reads 1.x)");
    }
    if (managed->flags & kDLPackFlagReadOnly) {
      refuse(
          "the producer's memory is read-only, and sorvek tensors are writable; copy it "
          "first (for NumPy, sorvek.from_numpy)");
    }
  }
  const Placement placement = placement_of(managed->dl_tensor);
  // From here on the tensor owns the managed tensor, and the consumed capsule no longer does.
  if (PyCapsule_SetName(capsule, DLPackCapsule<Managed>::used) != 0) throw py::error_already_set();
  std::shared_ptr<void> keep_alive(managed, [](void* owned) {
    auto* m = static_cast<Managed*>(owned);
    if (m->deleter != nullptr) m->deleter(m);
  });
  return tensor_over(placement, std::move(keep_alive));
}

// The producer's capsule, asking for the versioned kind first; producers that do not know
// max_version raise TypeError and are asked again without it. A GPU producer makes its work
// visible on the legacy default stream (1), where sorvek's work runs.
py::object request_capsule(const py::object& producer, bool cuda) {
  auto arguments = [cuda](bool versioned) {
    py::dict named;
    if (cuda) named["stream"] = 1;
    if (versioned) {
      named["max_version"] = py::make_tuple(kDLPackVersion.major, kDLPackVersion.minor);
    }
    return named;
  };
  try {
    return producer.attr("__dlpack__")(**arguments(true));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_TypeError)) throw;
  }
  return producer.attr("__dlpack__")(**arguments(false));
}

TensorPtr from_dlpack(const py::object& producer) {
  if (!py::hasattr(producer, "__dlpack__") || !py::hasattr(producer, "__dlpack_device__")) {
    throw py::type_error(
        "from_dlpack(): expected an object with __dlpack__ and "
        "__dlpack_device__ (a NumPy array, another library's tensor), got " +
        py::str(py::type::handle_of(producer)).cast<std::string>());
  }
  const py::tuple device = producer.attr("__dlpack_device__")();
  const std::string name = sorvek_device(device[0].cast<int64_t>(), device[1].cast<int64_t>());
  const py::object capsule = request_capsule(producer, name == "cuda");
  PyObject* raw = capsule.ptr();
  if (PyCapsule_IsValid(raw, DLPackCapsule<DLManagedTensorVersioned>::fresh)) {
    return take_over<DLManagedTensorVersioned>(raw);
  }
  if (PyCapsule_IsValid(raw, DLPackCapsule<DLManagedTensor>::fresh)) {
    return take_over<DLManagedTensor>(raw);
  }
  throw py::type_error("from_dlpack(): __dlpack__ returned " +
                       py::repr(capsule).cast<std::string>() +
                       ", not an unconsumed DLPack capsule");
}

}  // namespace

void register_dlpack_import(py::module_& m) {
  m.def("from_dlpack", &from_dlpack,
        "A tensor sharing the memory of `obj`, any object with __dlpack__ (a NumPy array, "
        "another library's tensor on the host or on 'cuda'); it keeps that memory alive and "
        "releases it once no tensor or view uses it.",
        py::arg("obj"));
}
