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
#include "tensor/access.h"
#include "tensor/copy.h"
#include "tensor/views.h"

namespace {

// The other operand of an arithmetic operator: a Tensor, or else a number.
struct Operand {
  TensorPtr tensor;
  Scalar number;  // the value when `tensor` is empty
};

}  // namespace

// An Operand is read in the order two overloads (number, then Tensor) were tried: first each
// without conversions, then each with them. So a number-like object is a number exactly when it
// was before, and a Tensor is never converted to a number.
namespace pybind11::detail {
template <>
struct type_caster<Operand> {
  PYBIND11_TYPE_CASTER(Operand, make_caster<TensorPtr>::name + const_name(" | ") +
                                    make_caster<Scalar>::name);
  bool load(handle src, bool convert) {
    for (const bool with_conversions : {false, true}) {
      if (with_conversions && !convert) break;
      if (load_number(src, with_conversions) || load_tensor(src, with_conversions)) return true;
    }
    return false;
  }

 private:
  bool load_number(handle src, bool convert) {
    make_caster<Scalar> number;
    if (!number.load(src, convert)) return false;
    value.number = cast_op<Scalar>(number);
    return true;
  }
  bool load_tensor(handle src, bool convert) {
    make_caster<TensorPtr> tensor;
    if (!tensor.load(src, convert)) return false;
    value.tensor = std::move(static_cast<TensorPtr&>(tensor));
    return true;
  }
};
}  // namespace pybind11::detail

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
      [](const TensorPtr& t, int32_t dim, bool keepdim) { return max_axis(t, dim, keepdim); },
      py::arg("dim"), py::arg("keepdim") = false);
  cls.def("__neg__", [](const TensorPtr& t) { return scalar_op(ElementwiseOp::MUL, t, -1.0f); });
  cls.def("contiguous", [](const TensorPtr& t) { return contiguous_op(t); });
  cls.def("to", &to_device_op, py::arg("target_device"));
  cls.def("to_device", &to_device_op, py::arg("target_device"));
  cls.def("transpose", &transpose_op);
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
  cls.def("item", [](const Tensor& t) { return item(t); });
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
  cls.def("view", &view_op);
  cls.def("reshape", &reshape_op);
  cls.def(
      "sum",
      [](const TensorPtr& t, py::object dim, bool keepdim) {
        if (dim.is_none()) return sum_all(t);
        return sum_axis(t, sum_dim(dim), keepdim);
      },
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
