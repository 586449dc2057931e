// Module functions of the normalisation layers' fused operations.
#include <pybind11/stl.h>

#include "autograd/frontends.h"
#include "bindings/bindings.h"

void register_normalization(py::module_& m) {
  // The lambda only forwards to layer_norm_op. A None weight or bias arrives as an empty
  // TensorPtr, and eps is 1e-5 unless given.
  m.def(
      "layer_norm",
      [](const TensorPtr& x, const Shape& normalized_shape, const TensorPtr& weight,
         const TensorPtr& bias,
         double eps) { return layer_norm_op(x, normalized_shape, weight, bias, eps); },
      "Layer normalisation of float32 input over its trailing dimensions normalized_shape (a "
      "list of ints), times weight plus bias (each of that shape, or None); one fused pass per "
      "row.",
      py::arg("input").none(false), py::arg("normalized_shape"), py::arg("weight") = py::none(),
      py::arg("bias") = py::none(), py::arg("eps") = 1e-5);
}
