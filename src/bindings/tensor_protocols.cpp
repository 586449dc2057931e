// The Python protocols NumPy and the interpreter look for on an array-like object: conversion to
// a NumPy array (__array__), truth value (__bool__) and iteration over the first dimension
// (__iter__), with the meanings NumPy gives them. Without them, np.asarray(t) builds an array of
// the wrong shape, bool(t) follows len(t), and list() of a 0-d tensor is empty.
#include "bindings/bindings.h"
#include "tensor/copy.h"

namespace {

// np.asarray(t), np.array(t, dtype): always a copy, which `copy=False` cannot accept.
py::object to_array(const Tensor& t, const py::object& dtype, const py::object& copy) {
  if (!copy.is_none() && !copy.cast<bool>()) {
    throw py::value_error("Unable to avoid copy while creating an array as requested.");
  }
  py::object array = tensor_to_numpy(t);
  return dtype.is_none() ? array : array.attr("astype")(dtype);
}

// The truth of a one-element tensor is that of its element, as for a NumPy array.
bool truth(const Tensor& t) {
  if (t.size != 1) {
    throw py::value_error(t.size == 0 ? "The truth value of an empty tensor is ambiguous"
                                      : "The truth value of a tensor with more than one element is "
                                        "ambiguous");
  }
  return visit_dtype(EveryType{}, t.dtype, {"__bool__"}, [&](auto zero) {
    decltype(zero) value;
    gather_to_host(t, &value);
    return value != decltype(zero){0};
  });
}

// The subtensors t[0], t[1], ... one by one, through indexing (so they record like t[i]).
py::object iterate(const py::object& self) {
  const Tensor& t = self.cast<const Tensor&>();
  if (t.shape.empty()) throw py::type_error("iteration over a 0-d tensor");
  const py::module_ builtins = py::module_::import("builtins");
  return builtins.attr("map")(self.attr("__getitem__"), builtins.attr("range")(t.shape[0]));
}

}  // namespace

void register_tensor_protocols(TensorClass& cls) {
  cls.def("__array__", &to_array, py::arg("dtype") = py::none(), py::arg("copy") = py::none());
  // NumPy defers to the tensor's own operators (or raises) instead of converting it to an array,
  // so np.float32(2) * t is a tensor and np.add(t, 1) a TypeError.
  cls.attr("__array_ufunc__") = py::none();
  cls.def("__bool__", &truth);
  cls.def("__iter__", &iterate);
}
