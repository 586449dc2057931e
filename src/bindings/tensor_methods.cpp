// Methods, operators and the `T` property of Tensor, in registration order. A binary operator is
// one function whose other operand is a number or a Tensor: pybind11 sets up and tears down a
// whole call for each overload it tries, so with two overloads every Tensor operand paid for a
// failed number overload first.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>

#include "autograd/frontends.h"
#include "autograd/graph.h"
#include "autograd/inplace.h"
#include "bindings/bindings.h"
#include "bindings/operand.h"
#include "tensor/access.h"
#include "tensor/copy.h"
#include "tensor/views.h"

namespace {

// The other operand of a binary operator, never None.
py::arg other() {
  return py::arg("other").none(false);
}

void register_arithmetic(TensorClass& cls, const char* name, const char* reflected,
                         ElementwiseOp op) {
  cls.def(
      name,
      [op](const TensorPtr& a, Operand&& b) {
        return b.tensor ? elementwise(op, a, std::move(b.tensor)) : scalar_op(op, a, b.number);
      },
      other(), py::pos_only());
  cls.def(reflected, [op](const TensorPtr& a, const Scalar& s) {
    return scalar_op(op, a, s, ScalarSide::left);
  });
}

// sum's dim, which may be any object: an int beyond 32 bits is out of range like any other
// (not a failed conversion); objects that are not ints raise the binding library's cast error.
int32_t sum_dim(const py::object& dim) {
  if (PyLong_Check(dim.ptr())) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(dim.ptr(), &overflow);
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
      throw std::out_of_range("sum() dim out of range");
    }
  }
  return dim.cast<int32_t>();
}

}  // namespace

void register_tensor_methods(TensorClass& cls) {
  cls.def("to_numpy", &tensor_to_numpy);
  cls.def("is_contiguous", &Tensor::is_contiguous);
  cls.def("relu", [](const TensorPtr& t) { return relu(t); });
  cls.def("sigmoid", [](const TensorPtr& t) { return sigmoid(t); });
  cls.def("tanh", [](const TensorPtr& t) { return tanh_op(t); });
  cls.def(
      "copy_", [](const TensorPtr& t, const TensorPtr& source) { copy_op(t, source); },
      py::arg("source").none(false), py::pos_only());
  cls.def(
      "leaky_relu", [](const TensorPtr& t, double slope) { return leaky_relu(t, slope); },
      py::arg("slope") = 0.01);
  cls.def(
      "max",
      [](const TensorPtr& t, const py::object& dim, bool keepdim) {
        if (dim.is_none()) return extreme_all(t, true);
        // An int dim converts as a plain int argument would: anything else is a TypeError.
        py::detail::make_caster<int32_t> axis;
        if (!axis.load(dim, true)) throw py::type_error("max(): dim must be an int or None");
        return max_axis(t, py::detail::cast_op<int32_t>(axis), keepdim);
      },
      "Maximum of all elements, or the maxima over dim (values only; positions from argmax).",
      py::arg("dim") = py::none(), py::arg("keepdim") = false);
  cls.def("__neg__", [](const TensorPtr& t) { return scalar_op(ElementwiseOp::MUL, t, -1.0f); });
  cls.def("contiguous", [](const TensorPtr& t) { return contiguous_op(t); });
  cls.def("to_device", &to_device_op, py::arg("target_device"));
  cls.def("transpose", &transpose_op, py::arg("dim0"), py::arg("dim1"));
  cls.def("transpose2d", [](const TensorPtr& t) { return transpose2d(t); });
  cls.def_property_readonly("T", &transpose_all_op);
  cls.def(
      "backward",
      [](const TensorPtr& t, TensorPtr grad_output, std::optional<bool> retain_graph,
         bool create_graph) {
        // As in PyTorch, a pass that creates a graph keeps it unless told otherwise.
        backward(t, std::move(grad_output), retain_graph.value_or(create_graph), create_graph);
      },
      py::arg("grad_output") = py::none(), py::arg("retain_graph") = py::none(),
      py::arg("create_graph") = false,
      "Accumulate the gradients of this tensor into the leaves' grad (create_graph records them).");
  cls.def(
      "requires_grad_",
      [](const TensorPtr& t, bool requires_grad) {
        set_requires_grad(*t, requires_grad);
        return t;
      },
      py::arg("requires_grad") = true, "Set requires_grad in place and return this tensor.");
  cls.def("retain_grad", &retain_grad,
          "Keep this computed tensor's gradient in its grad in backward passes.");
  cls.def_property_readonly(
      "retains_grad", [](const Tensor& t) { return retains_grad(t); },
      "Whether backward passes keep this computed tensor's gradient.");
  cls.def("zero_grad", [](Tensor& t) { assign_grad(t, nullptr); });
  cls.def("__repr__", &tensor_text);
  cls.def("__str__", &tensor_text);
  cls.def("__len__", &len);
  cls.def("exp", [](const TensorPtr& t) { return exp_op(t); });
  cls.def("log", [](const TensorPtr& t) { return log_op(t); });
  cls.def(
      "huber_loss",
      [](const TensorPtr& t, const TensorPtr& target, float delta) {
        return huber_loss(t, target, delta);
      },
      py::arg("target").none(false), py::arg("delta") = 1.0f);
  cls.def(
      "sum",
      [](const TensorPtr& t, py::object dim, bool keepdim) {
        if (dim.is_none()) return sum_all(t);
        if (py::isinstance<py::tuple>(dim) || py::isinstance<py::list>(dim)) {
          return reduce_op(RowReduce::sum, t, reduction_dims(dim), keepdim);
        }
        return sum_axis(t, sum_dim(dim), keepdim);
      },
      "Sum of all elements, or over dim (an int or a tuple); integers give int64.",
      py::arg("dim") = py::none(), py::arg("keepdim") = false);
  cls.def("detach", [](const TensorPtr& t) { return detach(t); });
  cls.def("__getitem__", [](const TensorPtr& t, const py::object& index) {
    return getitem_op(t, index_items(index));
  });
  register_arithmetic(cls, "__add__", "__radd__", ElementwiseOp::ADD);
  register_arithmetic(cls, "__sub__", "__rsub__", ElementwiseOp::SUB);
  register_arithmetic(cls, "__mul__", "__rmul__", ElementwiseOp::MUL);
  register_arithmetic(cls, "__truediv__", "__rtruediv__", ElementwiseOp::DIV);
  cls.def(
      "__matmul__", [](const TensorPtr& a, const TensorPtr& b) { return matmul(a, b); }, other(),
      py::pos_only());
  cls.def("sqrt", [](const TensorPtr& t) { return sqrt_op(t); });
  cls.def("sign", [](const TensorPtr& t) { return sign(t); });
  cls.def("abs", [](const TensorPtr& t) { return abs_op(t); });
}
