// The native entries of the creation helpers that fill (`sorvek.full`, `zeros`, `ones`, their
// `_like` forms, and `arange` over ints), which check their arguments in Python and call one.
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "cpu/fill.h"
#include "tensor/device_name.h"

void register_creation_functions(py::module_& m) {
  m.def(
      "_full",
      [](const Shape& shape, const Scalar& value, DType dtype, const std::string& device) {
        return full_tensor(shape, device_name(device), dtype, value);
      },
      "A new tensor of shape with every element value in dtype, on device.", py::arg("shape"),
      py::arg("value"), py::arg("dtype"), py::arg("device"));
  m.def(
      "_arange",
      [](int64_t count, int64_t start, int64_t step, DType dtype, const std::string& device) {
        return arange_tensor(count, start, step, device_name(device), dtype);
      },
      "count values start + i * step, exact in int64, in dtype on device.", py::arg("count"),
      py::arg("start"), py::arg("step"), py::arg("dtype"), py::arg("device"));
}
