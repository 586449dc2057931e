// `_grad`, the native side of sorvek.autograd.grad.
#include <pybind11/stl.h>

#include "autograd/graph.h"
#include "bindings/bindings.h"

// One of the `_C` registration steps, which the module entry calls in the order bindings.h lists.
void register_autograd_functions(py::module_& m) {
  // Binds grad itself with six named arguments and no defaults, so each Python call must pass
  // every one.
  m.def("_grad", &grad, py::arg("outputs"), py::arg("inputs"), py::arg("grad_outputs"),
        py::arg("retain_graph"), py::arg("create_graph"), py::arg("allow_unused"),
        "The gradients of outputs with respect to inputs, without touching any grad.");
}
