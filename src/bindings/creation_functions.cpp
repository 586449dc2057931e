// The native entry of the constant-filled creation helpers (`sorvek.full`, `zeros`, `ones` and
// their `_like` forms), which check their arguments in Python and call this once.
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
}
