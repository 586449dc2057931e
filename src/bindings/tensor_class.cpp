// The DType enum and the Tensor class: constructors, attribute properties, and the replacement
// of the tensor behind a Python object.
#include <pybind11/stl.h>

#include "autograd/graph.h"
#include "bindings/bindings.h"
#include "tensor/device_name.h"
#include "tensor/views.h"

namespace {

// Points the Python object `self` at a new tensor over `source`'s memory (a view of it, with
// self's requires_grad and no gradient), so the object keeps its identity and every Python
// reference to it sees the new data. The tensor it held before is left as it was: its views and
// recorded graphs keep it, and its memory, alive for as long as they need them, and it is freed
// with the last of them.
void set_data(const py::handle& self, const TensorPtr& source) {
  const Tensor& current = self.cast<const Tensor&>();  // also refuses an uninitialised object
  if (source->dtype != current.dtype || source->shape != current.shape) {
    throw std::invalid_argument(
        std::string("_set_data(): the source is ") + dtype_name(source->dtype) + " of shape " +
        shape_text(source->shape) + ", the tensor " + dtype_name(current.dtype) + " of shape " +
        shape_text(current.shape));
  }
  TensorPtr replacement = detach(source);
  replacement->requires_grad = current.requires_grad;
  auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
  const py::detail::type_info* type = py::detail::get_type_info(typeid(Tensor));
  py::detail::value_and_holder slot = instance->get_value_and_holder(type);
  // pybind11 finds the Python object of a returned tensor through this registration.
  py::detail::deregister_instance(instance, slot.value_ptr(), type);
  slot.holder<TensorPtr>() = std::move(replacement);
  slot.value_ptr() = slot.holder<TensorPtr>().get();
  py::detail::register_instance(instance, slot.value_ptr(), type);
}

}  // namespace

void register_dtype(py::module_& m) {
  py::enum_<DType>(m, "DType")
      .value("float32", DType::float32)
      .value("float64", DType::float64)
      .value("int32", DType::int32)
      .value("int64", DType::int64)
      .value("bool", DType::bool_);
}

TensorClass register_tensor_class(py::module_& m) {
  // Local to this module (no other module binds Tensor): pybind11 looks a C++ type up in the
  // module's own table before the shared one, so every Tensor argument and result is then found
  // by the first lookup.
  TensorClass cls(m, "Tensor", py::module_local());
  cls.def(py::init([](const Shape& shape, const std::string& device) {
       return new_tensor(shape, device_name(device));
     }))
      .def(py::init([](const Shape& shape, const std::string& device, DType dtype) {
        return new_tensor(shape, device_name(device), dtype);
      }));
  cls.def("_set_data", &set_data, py::arg("source").none(false),
          "Make this object the tensor over source's memory (same dtype and shape), in place.");
  cls.def_property_readonly("is_leaf", [](const Tensor& t) { return !t.grad_fn; });
  cls.def_property_readonly("dtype",
                            [](const Tensor& t) { return std::string(dtype_name(t.dtype)); })
      .def_property_readonly("device", [](const Tensor& t) { return t.device; })
      .def_property_readonly("size", [](const Tensor& t) { return t.size; })
      .def_property_readonly("shape", [](const Tensor& t) { return t.shape; })
      .def_property_readonly("strides", [](const Tensor& t) { return t.strides; })
      .def_property(
          "requires_grad", [](const Tensor& t) { return t.requires_grad; },
          [](Tensor& t, bool flag) { set_requires_grad(t, flag); })
      .def_property_readonly("_version", [](const Tensor& t) { return version(t); })
      .def_property(
          "grad", [](const Tensor& t) { return t.grad; },
          [](Tensor& t, TensorPtr grad) { assign_grad(t, std::move(grad)); });
  return cls;
}
