// Module function of the fused scaled dot-product attention (the Python function draws the
// dropout factors and calls it).
#include <pybind11/stl.h>

#include "autograd/frontend_attention.h"
#include "bindings/bindings.h"

void register_attention(py::module_& m) {
  m.def("_scaled_dot_product_attention", &scaled_dot_product_attention_op,
        "softmax(scale * query @ key^T + mask) @ value over the last two dimensions, fused; "
        "dropout_factors (0 or 1 / (1 - p), of the weights' full shape) or None.",
        py::arg("query").none(false), py::arg("key").none(false), py::arg("value").none(false),
        py::arg("attn_mask") = py::none(), py::arg("dropout_factors") = py::none(),
        py::arg("is_causal") = false, py::arg("scale") = py::none());
}
