// Comparisons, logic, selection and any/all: the Tensor operators and methods and the module
// functions. An operand that is a number becomes a 0-d tensor of the dtype it meets the tensor in.
#include <pybind11/stl.h>

#include "autograd/frontends.h"
#include "bindings/bindings.h"
#include "bindings/operand.h"

namespace {

// A tensor operand goes to the tensor-tensor compare; otherwise its number goes to the number
// overload, which gives it the dtype it meets a's dtype in.
TensorPtr compared(CompareOp op, const TensorPtr& a, Operand&& b) {
  return b.tensor ? compare(op, a, std::move(b.tensor)) : compare(op, a, b.number);
}

// Dispatches the same way as compared(), for the bitwise operations.
TensorPtr bitwise_of(BitwiseOp op, const TensorPtr& a, Operand&& b) {
  return b.tensor ? bitwise(op, a, std::move(b.tensor)) : bitwise(op, a, b.number);
}

// A where() operand: a tensor as it is, a number as a 0-d tensor beside the other operand (or,
// when both are numbers, of their own promoted dtype) on the condition's device.
TensorPtr where_operand(const Operand& value, const Operand& beside, const Tensor& cond) {
  if (value.tensor) return value.tensor;
  // With a tensor beside it, the number takes the dtype it meets that tensor in. With two numbers,
  // as in where(cond, 1, 2.5), each number's own dtype is promoted with the other's, so both 0-d
  // operands get one shared dtype.
  const DType dtype = beside.tensor ? number_dtype(beside.tensor->dtype, value.number)
                                    : promote_types(own_number_dtype(value.number),
                                                    own_number_dtype(beside.number));
  // The device is the condition's, so a number never brings a device of its own to where_op.
  return scalar_tensor(value.number, dtype, cond.device);
}

TensorPtr where_of(const TensorPtr& cond, const Operand& a, const Operand& b) {
  // where_operand is called twice with the operands swapped, so each number's dtype is chosen
  // beside the other operand.
  return where_op(cond, where_operand(a, b, *cond), where_operand(b, a, *cond));
}

TensorPtr any_all_of(bool all, const TensorPtr& t, const std::optional<int32_t>& dim,
                     bool keepdim) {
  // Without dim the reduction covers every element and keepdim is not passed on.
  return dim ? any_all(all, t, *dim, keepdim) : any_all(all, t);
}

// One row of the comparison table: the operator name and the method name bound to the same
// function, the operation, and the docstring both share.
struct Comparison {
  const char* dunder;
  const char* method;
  CompareOp op;
  const char* doc;
};

// Each row gives two bindings in register_tensor_compare.
constexpr Comparison kComparisons[] = {
    {"__eq__", "eq", CompareOp::EQ, "Elementwise a == b as a bool tensor."},
    {"__ne__", "ne", CompareOp::NE, "Elementwise a != b as a bool tensor."},
    {"__lt__", "lt", CompareOp::LT, "Elementwise a < b as a bool tensor."},
    {"__le__", "le", CompareOp::LE, "Elementwise a <= b as a bool tensor."},
    {"__gt__", "gt", CompareOp::GT, "Elementwise a > b as a bool tensor."},
    {"__ge__", "ge", CompareOp::GE, "Elementwise a >= b as a bool tensor."},
};

// One row of the bitwise table: the operator, its reflected form, the operation and the docstring.
struct Bitwise {
  const char* dunder;
  const char* reflected;
  BitwiseOp op;
  const char* doc;
};

constexpr Bitwise kBitwise[] = {
    {"__and__", "__rand__", BitwiseOp::AND, "Elementwise a & b (logical on bool)."},
    {"__or__", "__ror__", BitwiseOp::OR, "Elementwise a | b (logical on bool)."},
    {"__xor__", "__rxor__", BitwiseOp::XOR, "Elementwise a ^ b (logical on bool)."},
};

}  // namespace

// Binds the comparisons, bitwise and logical operations, float classification, where, masked_fill
// and any/all as Tensor methods and operators, with tensor or number operands.
void register_tensor_compare(TensorClass& cls) {
  for (const Comparison& c : kComparisons) {
    // Captures only the operation by value, so the bound function does not refer to the loop's
    // table row.
    auto fn = [op = c.op](const TensorPtr& a, Operand&& b) {
      return compared(op, a, std::move(b));
    };
    // An operand of another kind (None, a string) gives NotImplemented, so == falls back to
    // identity and is False, as for any Python object.
    cls.def(c.dunder, fn, py::arg("other").none(false), py::is_operator(), c.doc);
    // Unlike the operator, the named method has no is_operator, so an operand that does not
    // convert raises TypeError instead of returning NotImplemented.
    cls.def(c.method, fn, c.doc, py::arg("other").none(false));
  }
  // Defining __eq__ drops the inherited hash; tensors hash by identity, as in PyTorch.
  cls.attr("__hash__") = py::module_::import("builtins").attr("object").attr("__hash__");
  for (const Bitwise& b : kBitwise) {
    auto fn = [op = b.op](const TensorPtr& a, Operand&& o) {
      return bitwise_of(op, a, std::move(o));
    };
    cls.def(b.dunder, fn, py::arg("other").none(false), py::is_operator(), b.doc);
    // The reflected form reuses the same function with the tensor as a, so 1 & t computes t & 1.
    // For AND, OR and XOR the order does not change the result.
    cls.def(b.reflected, fn, py::arg("other").none(false), py::is_operator(), b.doc);
    cls.def(bitwise_name(b.op), fn, b.doc, py::arg("other").none(false));
    // The logical form accepts only tensor operands, never numbers.
    cls.def(
        logical_name(b.op),
        [op = b.op](const TensorPtr& a, const TensorPtr& o) { return logical(op, a, o); },
        "Elementwise logical operation of the nonzero elements, as a bool tensor.",
        py::arg("other").none(false));
  }
  // __invert__ and bitwise_not share one function.
  cls.def("__invert__", &bitwise_not, "Elementwise ~a (logical not on bool).");
  cls.def("bitwise_not", &bitwise_not, "Elementwise ~a (logical not on bool).");
  cls.def("logical_not", &logical_not, "Elementwise: whether the element is zero.");
  cls.def(
      "isnan", [](const TensorPtr& t) { return float_class(FloatClass::NAN_, t); },
      "Elementwise: whether the element is NaN.");
  cls.def(
      "isinf", [](const TensorPtr& t) { return float_class(FloatClass::INF, t); },
      "Elementwise: whether the element is +-infinity.");
  cls.def(
      "isfinite", [](const TensorPtr& t) { return float_class(FloatClass::FINITE, t); },
      "Elementwise: whether the element is neither infinite nor NaN.");
  cls.def(
      "where",
      [](const TensorPtr& t, const TensorPtr& condition, const Operand& other) {
        // The method's own tensor is the where input, wrapped as a tensor operand with no number;
        // `other` may be a tensor or a number.
        return where_of(condition, Operand{t, {}}, other);
      },
      "This tensor's elements where `condition` holds, else `other`'s.",
      py::arg("condition").none(false), py::arg("other").none(false));
  cls.def(
      "masked_fill",
      [](const TensorPtr& t, const TensorPtr& mask, const Scalar& value) {
        return masked_fill(t, mask, value);
      },
      "A copy with `value` where `mask` holds.", py::arg("mask").none(false), py::arg("value"));
  cls.def(
      "any",
      [](const TensorPtr& t, std::optional<int32_t> dim, bool keepdim) {
        // any_all_of's first argument picks the operation: false for any, true for all.
        return any_all_of(false, t, dim, keepdim);
      },
      "Whether any element is nonzero (along `dim` when given).", py::arg("dim") = py::none(),
      py::arg("keepdim") = false);
  cls.def(
      "all",
      [](const TensorPtr& t, std::optional<int32_t> dim, bool keepdim) {
        // Same as any, with true selecting all.
        return any_all_of(true, t, dim, keepdim);
      },
      "Whether every element is nonzero (along `dim` when given).", py::arg("dim") = py::none(),
      py::arg("keepdim") = false);
}

// The module forms take the tensor as a named `input` argument, whereas the methods receive it as
// self.
void register_compare_functions(py::module_& m) {
  // where_of is bound directly, so `input` and `other` may each be a tensor or a number, as in the
  // method form.
  m.def("where", &where_of, "Elements of `input` where `condition` holds, else of `other`.",
        py::arg("condition").none(false), py::arg("input").none(false),
        py::arg("other").none(false));
  m.def(
      "isnan", [](const TensorPtr& t) { return float_class(FloatClass::NAN_, t); },
      "Elementwise: whether the element is NaN.", py::arg("input").none(false));
  m.def(
      "isinf", [](const TensorPtr& t) { return float_class(FloatClass::INF, t); },
      "Elementwise: whether the element is +-infinity.", py::arg("input").none(false));
  m.def(
      "isfinite", [](const TensorPtr& t) { return float_class(FloatClass::FINITE, t); },
      "Elementwise: whether the element is neither infinite nor NaN.",
      py::arg("input").none(false));
  // The three logical operations are registered in a loop, each under its logical_name with a
  // lambda capturing its op.
  for (BitwiseOp op : {BitwiseOp::AND, BitwiseOp::OR, BitwiseOp::XOR}) {
    m.def(
        logical_name(op),
        [op](const TensorPtr& a, const TensorPtr& b) { return logical(op, a, b); },
        "Elementwise logical operation of the nonzero elements, as a bool tensor.",
        py::arg("input").none(false), py::arg("other").none(false));
  }
  m.def("logical_not", &logical_not, "Elementwise: whether the element is zero.",
        py::arg("input").none(false));
  // These module functions mirror the methods above, adding a required, non-None `input`.
  m.def(
      "any",
      [](const TensorPtr& t, std::optional<int32_t> dim, bool keepdim) {
        return any_all_of(false, t, dim, keepdim);
      },
      "Whether any element is nonzero (along `dim` when given).", py::arg("input").none(false),
      py::arg("dim") = py::none(), py::arg("keepdim") = false);
  m.def(
      "all",
      [](const TensorPtr& t, std::optional<int32_t> dim, bool keepdim) {
        return any_all_of(true, t, dim, keepdim);
      },
      "Whether every element is nonzero (along `dim` when given).", py::arg("input").none(false),
      py::arg("dim") = py::none(), py::arg("keepdim") = false);
}
