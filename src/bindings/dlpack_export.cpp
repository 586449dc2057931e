// Handing a tensor's memory to another library without a copy: `__dlpack__` and
// `__dlpack_device__` on every tensor, and the CUDA array interface of GPU tensors. An exported
// capsule holds a reference to the tensor, so the memory lives until the consumer releases it.
#include <pybind11/stl.h>

#include <memory>
#include <type_traits>

#include "bindings/bindings.h"
#include "bindings/dlpack.h"
#include "device/memory.h"
#include "tensor/copy.h"

namespace {

// The managed tensor handed out, with the tensor and the 64-bit shape and strides it points to.
template <typename Managed>
struct Export {
  TensorPtr tensor;
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  Managed managed{};
};

// The deleter. Consumers may call it from any thread and without the interpreter lock, which
// releasing a tensor needs (the block cache has no lock of its own). Once the interpreter has
// shut down, the memory is left to the process exit.
template <typename Managed>
void release_export(Managed* managed) {
  if (!Py_IsInitialized()) return;
  const PyGILState_STATE state = PyGILState_Ensure();
  delete static_cast<Export<Managed>*>(managed->manager_ctx);
  PyGILState_Release(state);
}

// A capsule that no consumer took over still owns its managed tensor; a consumed one was renamed,
// and its consumer calls the deleter.
template <typename Managed>
void destroy_capsule(PyObject* capsule) {
  const char* name = DLPackCapsule<Managed>::fresh;
  if (!PyCapsule_IsValid(capsule, name)) return;
  auto* managed = static_cast<Managed*>(PyCapsule_GetPointer(capsule, name));
  managed->deleter(managed);
}

DLDevice dlpack_device(const Tensor& t) {
  return {t.is_cuda() ? kDLCUDA : kDLCPU, 0};
}

template <typename Managed>
py::capsule export_capsule(TensorPtr t, uint64_t flags) {
  auto exported = std::make_unique<Export<Managed>>();
  exported->shape.assign(t->shape.begin(), t->shape.end());
  exported->strides.assign(t->strides.begin(), t->strides.end());
  DLTensor& dl = exported->managed.dl_tensor;
  dl.data = t->size == 0 ? nullptr : t->data;  // no element, no address
  dl.device = dlpack_device(*t);
  dl.ndim = static_cast<int32_t>(t->shape.size());
  dl.dtype = dlpack_dtype(t->dtype);
  dl.shape = exported->shape.data();
  dl.strides = exported->strides.data();
  dl.byte_offset = 0;
  exported->managed.manager_ctx = exported.get();
  exported->managed.deleter = &release_export<Managed>;
  if constexpr (std::is_same_v<Managed, DLManagedTensorVersioned>) {
    exported->managed.version = kDLPackVersion;
    exported->managed.flags = flags;
  }
  exported->tensor = std::move(t);
  PyObject* capsule =
      PyCapsule_New(&exported->managed, DLPackCapsule<Managed>::fresh, &destroy_capsule<Managed>);
  if (capsule == nullptr) throw py::error_already_set();
  exported.release();  // the capsule owns it now
  return py::reinterpret_steal<py::capsule>(capsule);
}

// Whether the consumer can read the versioned capsule: max_version is None (it cannot) or a
// (major, minor) tuple of ints.
bool wants_versioned(const py::object& max_version) {
  if (max_version.is_none()) return false;
  if (!py::isinstance<py::tuple>(max_version) || py::len(max_version) != 2 ||
      !py::isinstance<py::int_>(max_version[py::int_(0)]) ||
      !py::isinstance<py::int_>(max_version[py::int_(1)])) {
    throw py::type_error(
        "__dlpack__(): max_version must be None or a (major, minor) tuple of ints");
  }
  return max_version[py::int_(0)].cast<int64_t>() >= int64_t{kDLPackVersion.major};
}

// Makes sorvek's work visible to a consumer on `stream`. All sorvek work runs in issue order on
// the legacy default stream: a consumer there (None or 1) sees it in order, -1 asks for no
// synchronisation, and for the per-thread default stream (2) or a stream of the consumer's own,
// waiting for the device is the simple sufficient step. 0 is ambiguous and refused.
void synchronize_for(const Tensor& t, const py::object& stream) {
  if (!t.is_cuda()) {
    if (!stream.is_none()) {
      throw py::value_error("__dlpack__(): stream must be None for a tensor on the host");
    }
    return;
  }
  if (stream.is_none()) return;
  if (!py::isinstance<py::int_>(stream)) {
    throw py::type_error("__dlpack__(): stream must be None or an int");
  }
  const py::int_ value(stream);
  if (value.equal(py::int_(1)) || value.equal(py::int_(-1))) return;
  if (value.equal(py::int_(0)) || value < py::int_(0)) {
    throw py::value_error("__dlpack__(): stream " + py::str(stream).cast<std::string>() +
                          " is not a CUDA stream (use None, 1, 2, -1 or a stream handle)");
  }
  device_synchronize();
}

// Refuses a requested device other than the tensor's own: exporting never moves a tensor.
void check_requested_device(const Tensor& t, const py::object& dl_device) {
  if (dl_device.is_none()) return;
  const DLDevice own = dlpack_device(t);
  if (!dl_device.equal(py::make_tuple(own.device_type, own.device_id))) {
    throw py::buffer_error("__dlpack__(): cannot export a tensor on '" + t.device + "' to device " +
                           py::str(dl_device).cast<std::string>() + "; move it with .to() first");
  }
}

// The tensor itself, or with copy=True a new row-major copy on the same device (a tensor without
// elements has nothing to share and is handed out as it is).
TensorPtr exported_memory(const TensorPtr& t, const py::object& copy) {
  if (!copy.is_none() && !py::isinstance<py::bool_>(copy)) {
    throw py::type_error("__dlpack__(): copy must be None, True or False");
  }
  if (copy.is_none() || !copy.cast<bool>() || t->size == 0) return t;
  TensorPtr gathered = contiguous(t);
  if (gathered != t) return gathered;
  TensorPtr duplicate = new_tensor(t->shape, t->device, t->dtype);
  copy_(*duplicate, *t);
  return duplicate;
}

// A tensor that records gradients is not handed out: writes through another library would
// change values its graph has saved, unseen. detach() gives the explicit, shareable view.
void refuse_requires_grad(const Tensor& t, const char* what) {
  if (t.requires_grad) {
    throw py::buffer_error(std::string(what) +
                           ": cannot share a tensor that requires grad; use .detach() first");
  }
}

py::capsule dlpack(const TensorPtr& t, const py::object& stream, const py::object& max_version,
                   const py::object& dl_device, const py::object& copy) {
  refuse_requires_grad(*t, "__dlpack__()");
  const bool versioned = wants_versioned(max_version);
  check_requested_device(*t, dl_device);
  TensorPtr memory = exported_memory(t, copy);
  synchronize_for(*memory, stream);
  if (!versioned) return export_capsule<DLManagedTensor>(std::move(memory), 0);
  const uint64_t flags = memory != t ? kDLPackFlagIsCopied : 0;
  return export_capsule<DLManagedTensorVersioned>(std::move(memory), flags);
}

// Version 3 of the CUDA array interface: strides in bytes (None when row-major), the address (0
// without elements) and the stream the data is produced on, the legacy default stream.
py::dict cuda_array_interface(const Tensor& t) {
  if (!t.is_cuda()) {
    throw py::attribute_error(
        "__cuda_array_interface__ is only defined for tensors on 'cuda'; on the host, use "
        "numpy.from_dlpack(tensor) to share memory");
  }
  refuse_requires_grad(t, "__cuda_array_interface__");
  const int64_t itemsize = static_cast<int64_t>(dtype_size(t.dtype));
  py::list strides;
  for (int32_t stride : t.strides) strides.append(int64_t{stride} * itemsize);
  const std::string typestr =
      t.dtype == DType::bool_
          ? std::string("|b1")
          : std::string("<") + (is_integer(t.dtype) ? 'i' : 'f') + std::to_string(itemsize);
  const uintptr_t address = t.size == 0 ? 0 : reinterpret_cast<uintptr_t>(t.data);
  py::dict interface;
  interface["shape"] = py::tuple(py::cast(t.shape));
  interface["typestr"] = typestr;
  interface["data"] = py::make_tuple(address, false);
  interface["strides"] =
      t.is_contiguous() ? py::object(py::none()) : py::object(py::tuple(strides));
  interface["version"] = 3;
  interface["stream"] = 1;
  return interface;
}

}  // namespace

void register_dlpack_export(TensorClass& cls) {
  cls.def("__dlpack__", &dlpack,
          "A DLPack capsule sharing this tensor's memory; the capsule keeps the tensor alive "
          "until its consumer releases it.",
          py::kw_only(), py::arg("stream") = py::none(), py::arg("max_version") = py::none(),
          py::arg("dl_device") = py::none(), py::arg("copy") = py::none());
  cls.def(
      "__dlpack_device__",
      [](const Tensor& t) {
        const DLDevice device = dlpack_device(t);
        return py::make_tuple(device.device_type, device.device_id);
      },
      "(1, 0) for a tensor on the host, (2, 0) for one on 'cuda'.");
  cls.def_property_readonly("__cuda_array_interface__", &cuda_array_interface,
                            "The CUDA array interface (version 3) of a tensor on 'cuda'.");
}
