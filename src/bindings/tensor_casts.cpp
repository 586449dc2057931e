// Tensor methods of dtype conversion: to() with a device, a dtype or another tensor, the dtype
// shorthands float() ... bool(), type_as(), and item() as the Python number of the element.
#include <pybind11/stl.h>

#include <optional>

#include "autograd/frontends.h"
#include "bindings/bindings.h"
#include "tensor/copy.h"

namespace {

// A dtype given as a DType or by its name; nothing for any other string (a device name).
std::optional<DType> dtype_argument(const py::handle& value) {
  if (py::isinstance<DType>(value)) return value.cast<DType>();
  if (!py::isinstance<py::str>(value)) return std::nullopt;
  const std::string name = value.cast<std::string>();
  for (DType dtype : {DType::float32, DType::float64, DType::int32, DType::int64, DType::bool_}) {
    if (name == dtype_name(dtype)) return dtype;
  }
  return std::nullopt;
}

// t.to(device), t.to(dtype), t.to(device, dtype), t.to(other): the cast first, on t's device.
TensorPtr to(const TensorPtr& t, const py::object& target, const py::object& dtype) {
  std::optional<std::string> device;
  std::optional<DType> new_dtype;
  if (py::isinstance<Tensor>(target)) {
    const Tensor& other = target.cast<const Tensor&>();
    device = other.device;
    new_dtype = other.dtype;
  } else if (const std::optional<DType> named = dtype_argument(target)) {
    new_dtype = named;
  } else if (py::isinstance<py::str>(target)) {
    device = target.cast<std::string>();
  } else if (!target.is_none()) {
    throw py::type_error("to(): expected a device name, a dtype or a Tensor, got " +
                         py::str(py::type::handle_of(target)).cast<std::string>());
  }
  if (!dtype.is_none()) {
    const std::optional<DType> given = dtype_argument(dtype);
    if (!given) throw py::value_error("to(): unknown dtype " + py::repr(dtype).cast<std::string>());
    if (new_dtype && *new_dtype != *given) {
      throw py::type_error("to(): the dtype is given twice");
    }
    new_dtype = given;
  }
  TensorPtr result = new_dtype ? cast_op(t, *new_dtype) : t;
  return device ? to_device_op(result, *device) : result;
}

// One element as a Python float, int or bool.
py::object item_value(const Tensor& t) {
  if (t.size != 1) {
    throw std::runtime_error("item() only works on tensors with exactly one element, got size=" +
                             std::to_string(t.size));
  }
  return visit_dtype(EveryType{}, t.dtype, {"item"}, [&](auto zero) -> py::object {
    using T = decltype(zero);
    T value;
    gather_to_host(t, &value);
    if constexpr (std::is_same_v<T, bool>) {
      return py::bool_(value);
    } else if constexpr (std::is_integral_v<T>) {
      return py::int_(value);
    } else {
      return py::float_(static_cast<double>(value));
    }
  });
}

void register_shorthand(TensorClass& cls, const char* name, DType dtype, const char* doc) {
  cls.def(
      name, [dtype](const TensorPtr& t) { return cast_op(t, dtype); }, doc);
}

}  // namespace

void register_tensor_casts(TensorClass& cls) {
  // A device (or dtype, or tensor) given positionally is never None; the dtype alone goes by
  // keyword.
  const char* doc =
      "This tensor on another device and/or with another dtype (itself if neither "
      "changes).";
  cls.def("to", &to, doc, py::arg("target_device").none(false), py::arg("dtype") = py::none());
  cls.def(
      "to", [](const TensorPtr& t, const py::object& dtype) { return to(t, py::none(), dtype); },
      doc, py::kw_only(), py::arg("dtype"));
  register_shorthand(cls, "float", DType::float32, "This tensor as float32.");
  register_shorthand(cls, "double", DType::float64, "This tensor as float64.");
  register_shorthand(cls, "int", DType::int32, "This tensor as int32.");
  register_shorthand(cls, "long", DType::int64, "This tensor as int64.");
  register_shorthand(cls, "bool", DType::bool_, "This tensor as bool (nonzero elements are True).");
  cls.def(
      "type_as", [](const TensorPtr& t, const Tensor& other) { return cast_op(t, other.dtype); },
      "This tensor with the dtype of `other`.", py::arg("other").none(false));
  cls.def("item", &item_value, "The one element as a Python float, int or bool.");
}
