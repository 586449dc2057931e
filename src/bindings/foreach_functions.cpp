// Internal module functions of gradient clipping over a list of tensors: each returns None (or
// False) for a list the fused path does not take, and the Python caller then goes the general way.
#include <pybind11/stl.h>

#include "autograd/frontends.h"
#include "bindings/bindings.h"

namespace {

// An empty TensorPtr, which the fused path returns for a list it does not take, becomes Python
// None; any other result goes to Python as a Tensor.
py::object tensor_or_none(TensorPtr t) {
  return t ? py::cast(std::move(t)) : py::none();
}

}  // namespace

void register_foreach_functions(py::module_& m) {
  m.def(
      "_foreach_norm",
      [](const std::vector<TensorPtr>& tensors, double norm_type) {
        // A null result from foreach_total_norm reaches Python as the None that sends the caller
        // down the general path.
        return tensor_or_none(foreach_total_norm(tensors, norm_type));
      },
      "The norm_type-norm of all the elements of the tensors as one vector, a one-element "
      "tensor of their dtype on their device; None when they are not all float32 or all float64 "
      "on one device, without requires_grad, each laid out densely.",
      py::arg("tensors"), py::arg("norm_type"));
  // foreach_clip_by_total_norm_ is bound as it is, so its bool result is the False of the
  // docstring; none(false) makes pybind11 refuse a None total before the call.
  m.def("_foreach_clip_by_norm_", &foreach_clip_by_total_norm_,
        "Scales the tensors in place by min(1, max_norm / (total + 1e-6)), total a norm from "
        "_foreach_norm of the same tensors; False (nothing done) for a list _foreach_norm does "
        "not take.",
        py::arg("tensors"), py::arg("total").none(false), py::arg("max_norm"));
  m.def(
      "_clip_grad_norm_",
      [](const std::vector<TensorPtr>& tensors, double max_norm, double norm_type) {
        // clip_grad_norm_op gives both norm and scaling, and an empty result from it likewise
        // becomes None.
        return tensor_or_none(clip_grad_norm_op(tensors, max_norm, norm_type));
      },
      "_foreach_norm and _foreach_clip_by_norm_ in one call: the total norm, the tensors "
      "scaled by its coefficient; None (nothing done) for a list _foreach_norm does not take.",
      py::arg("tensors"), py::arg("max_norm"), py::arg("norm_type"));
  // foreach_clamp_ is bound as it is and returns its own bool.
  m.def("_foreach_clamp_", &foreach_clamp_,
        "Limits every element of the tensors to [min, max] in place (NaN stays NaN); False "
        "(nothing done) for a list _foreach_norm does not take.",
        py::arg("tensors"), py::arg("min"), py::arg("max"));
}
