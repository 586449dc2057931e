// Elementwise math and the in-place operators: Tensor methods (t.pow(2), t.clamp(0, 1), t += u,
// t.add_(u, alpha=2), t.fill_(0)) and the module functions of the same operations (pow, clamp,
// maximum, sin, gelu, ...).
#include <pybind11/stl.h>

#include <optional>

#include "autograd/frontends.h"
#include "bindings/bindings.h"
#include "bindings/operand.h"

namespace {

// A tensor exponent goes through the binary elementwise POW. A number goes to pow_scalar with the
// tensor as the base, which is the default side. __rpow__ and module pow pass ScalarSide::left to
// make the number the base instead.
TensorPtr power(const TensorPtr& t, const Operand& exponent) {
  return exponent.tensor ? elementwise(ElementwiseOp::POW, t, exponent.tensor)
                         : pow_scalar(t, exponent.number);
}

// One clamp bound: a tensor is maximum or minimum with it, a number the scalar form.
TensorPtr bound(ElementwiseOp op, const TensorPtr& t, const Operand& b, bool in_place) {
  // In place, each bound is applied to t itself through inplace_op, and x becomes what inplace_op
  // returns. Out of place, a number bound becomes a one-sided clamp: MAXIMUM with b means clamp(t,
  // b, None), so b is the lower bound.
  if (in_place) return b.tensor ? inplace_op(op, t, b.tensor) : inplace_op(op, t, b.number);
  if (b.tensor) return elementwise(op, t, b.tensor);
  return op == ElementwiseOp::MAXIMUM ? clamp(t, b.number, std::nullopt)
                                      : clamp(t, std::nullopt, b.number);
}

TensorPtr clamp_bounds(const TensorPtr& t, const std::optional<Operand>& min,
                       const std::optional<Operand>& max, bool in_place) {
  // Both bounds missing is refused here, before any work is done, for the method, the module
  // function and the in-place forms alike.
  if (!min && !max) {
    throw std::runtime_error("clamp(): At least one of 'min' or 'max' must not be None");
  }
  TensorPtr x = t;
  // The min bound is applied first and the max bound then works on its result. With crossed bounds
  // the max wins: for min=5, max=3 and x=1, we get max(1, 5) = 5 and then min(5, 3) = 3.
  if (min) x = bound(ElementwiseOp::MAXIMUM, x, *min, in_place);
  if (max) x = bound(ElementwiseOp::MINIMUM, x, *max, in_place);
  return x;
}

// other * alpha, the operand of add_ and sub_.
Operand scaled(const TensorPtr& dst, Operand other, const Scalar& alpha) {
  // An alpha of 1, whether integral or 1.0, returns other untouched. This happens before the float
  // check below, so int_tensor.add_(u, alpha=1.0) is accepted.
  const bool one = alpha.integral ? alpha.integer == 1 : alpha.real == 1.0;
  if (one) return other;
  // A non-unit float alpha is refused for integer destinations, whether other is a tensor or a
  // number.
  if (is_integer(dst->dtype) && !alpha.integral) {
    throw std::runtime_error(
        "For integral input tensors, argument alpha must not be a floating point number.");
  }
  if (other.tensor) {
    // A tensor operand is replaced by a new scaled tensor from scalar_op MUL. The in-place op then
    // reads that new tensor, not the caller's.
    other.tensor = scalar_op(ElementwiseOp::MUL, other.tensor, alpha);
  } else if (int64_t product = 0;
             other.number.integral && alpha.integral &&
             !__builtin_mul_overflow(other.number.integer, alpha.integer, &product)) {
    // Two integral factors whose product fits 64 bits stay integral, for example 3 * 4 gives the
    // integer 12.
    other.number = Scalar::of_integer(product);
  } else {  // a float, or a product beyond 64 bits: as close as a double is
    // Either form is read as a double. For example, an integral 2^62 times alpha=4 overflows
    // above, so it lands here as the double 1.8446744073709552e19.
    const auto real = [](const Scalar& s) { return s.integral ? double(s.integer) : s.real; };
    other.number = Scalar(real(other.number) * real(alpha));
  }
  return other;
}

TensorPtr in_place(ElementwiseOp op, const TensorPtr& t, const Operand& other) {
  return other.tensor ? inplace_op(op, t, other.tensor) : inplace_op(op, t, other.number);
}

// `name` is the dunder operator, which takes other positionally only. `method` is the named
// in-place method. none(false) makes pybind11 reject None before the lambda runs.
void register_inplace(TensorClass& cls, const char* name, const char* method, ElementwiseOp op) {
  cls.def(
      name, [op](const TensorPtr& t, const Operand& other) { return in_place(op, t, other); },
      py::arg("other").none(false), py::pos_only());
  if (op == ElementwiseOp::ADD || op == ElementwiseOp::SUB) {
    cls.def(
        method,
        [op](const TensorPtr& t, const Operand& other, const Scalar& alpha) {
          // alpha is folded into the operand first, so t.sub_(u, alpha=2) applies t -= u * 2 as a
          // single in-place SUB.
          return in_place(op, t, scaled(t, other, alpha));
        },
        "In place: self op other * alpha.", py::arg("other").none(false), py::kw_only(),
        py::arg("alpha") = 1);
  } else {
    cls.def(
        method, [op](const TensorPtr& t, const Operand& other) { return in_place(op, t, other); },
        "In place: self op other.", py::arg("other").none(false));
  }
}

// Each entry is bound both as a Tensor method and as a module function, and both run through
// math_op.
struct Math {
  const char* name;
  MathFn fn;
  const char* doc;
};
constexpr Math kMethods[] = {
    {"sin", MathFn::sin, "Elementwise sine (float32 for an integer tensor)."},
    {"cos", MathFn::cos, "Elementwise cosine (float32 for an integer tensor)."},
    {"reciprocal", MathFn::reciprocal, "Elementwise 1 / x (float32 for an integer tensor)."},
    {"rsqrt", MathFn::rsqrt, "Elementwise 1 / sqrt(x) (float32 for an integer tensor)."},
};

// Functions that were Tensor methods only, at module level too (sorvek.relu(x)).
struct Unary {
  const char* name;
  TensorPtr (*call)(TensorPtr);
  const char* doc;
};
// These entries are bound at module level only by the loop below; their Tensor methods are
// registered elsewhere.
constexpr Unary kFunctions[] = {
    {"relu", relu, "Elementwise max(x, 0)."},
    {"sigmoid", sigmoid, "Elementwise 1 / (1 + exp(-x)) (float32)."},
    {"tanh", tanh_op, "Elementwise hyperbolic tangent (float32)."},
    {"exp", exp_op, "Elementwise exponential (float32)."},
    {"log", log_op, "Elementwise natural logarithm (float32)."},
    {"sqrt", sqrt_op, "Elementwise square root (float tensors)."},
    {"abs", abs_op, "Elementwise absolute value."},
    {"sign", sign, "Elementwise sign: -1, 0 or 1."},
};

}  // namespace

void register_elementwise_math(py::module_& m, TensorClass& cls) {
  for (const Unary& unary : kFunctions) {
    m.def(unary.name, unary.call, unary.doc, py::arg("input").none(false));
  }
  for (const Math& math : kMethods) {
    const MathFn fn = math.fn;
    // The same lambda is bound to the class and to the module, so t.sin() and sin(t) follow one
    // path.
    auto call = [fn](const TensorPtr& t) { return math_op(fn, t); };
    cls.def(math.name, call, math.doc);
    m.def(math.name, call, math.doc, py::arg("input").none(false));
  }
  // The tensor is passed as both operands of MUL.
  auto square = [](const TensorPtr& t) { return elementwise(ElementwiseOp::MUL, t, t); };
  cls.def("square", square, "Elementwise x * x.");
  m.def("square", square, "Elementwise x * x.", py::arg("input").none(false));

  cls.def("__pow__", &power, py::arg("other").none(false), py::pos_only());
  // For 2 ** t, Python calls t.__rpow__(2), and the number becomes the base through
  // ScalarSide::left.
  cls.def(
      "__rpow__",
      [](const TensorPtr& t, const Scalar& base) { return pow_scalar(t, base, ScalarSide::left); },
      py::arg("other"), py::pos_only());
  cls.def("pow", &power, "Elementwise self ** exponent (a tensor or a number).",
          py::arg("exponent").none(false));
  m.def(
      "pow",
      [](const Operand& input, const Operand& exponent) {
        // If input is a tensor, the call matches t.pow(exponent). Otherwise the exponent must be a
        // tensor, and the number input becomes the base. Two numbers raise TypeError.
        if (input.tensor) return power(input.tensor, exponent);
        if (!exponent.tensor) throw py::type_error("pow(): input or exponent must be a Tensor");
        return pow_scalar(exponent.tensor, input.number, ScalarSide::left);
      },
      "Elementwise input ** exponent; either may be a number.", py::arg("input").none(false),
      py::arg("exponent").none(false));

  // clamp and clip are aliases that share one lambda and doc. The module form adds the leading
  // input argument.
  for (const char* name : {"clamp", "clip"}) {
    auto call = [](const TensorPtr& t, const std::optional<Operand>& min,
                   const std::optional<Operand>& max) { return clamp_bounds(t, min, max, false); };
    const char* doc = "Elementwise min(max(x, min), max); either bound may be None.";
    cls.def(name, call, doc, py::arg("min") = py::none(), py::arg("max") = py::none());
    m.def(name, call, doc, py::arg("input").none(false), py::arg("min") = py::none(),
          py::arg("max") = py::none());
  }
  // The in-place forms are bound as methods only and return what the in-place chain in
  // clamp_bounds returns.
  for (const char* name : {"clamp_", "clip_"}) {
    cls.def(
        name,
        [](const TensorPtr& t, const std::optional<Operand>& min,
           const std::optional<Operand>& max) { return clamp_bounds(t, min, max, true); },
        "In place: clamp(self, min, max).", py::arg("min") = py::none(),
        py::arg("max") = py::none());
  }
  // Both parameters are TensorPtr, so unlike the clamp bounds, a plain number is not taken here.
  for (const auto& [name, op] : {std::pair{"maximum", ElementwiseOp::MAXIMUM},
                                 std::pair{"minimum", ElementwiseOp::MINIMUM}}) {
    auto call = [op](const TensorPtr& a, const TensorPtr& b) { return elementwise(op, a, b); };
    const char* doc = op == ElementwiseOp::MAXIMUM ? "Elementwise maximum (NaN propagates)."
                                                   : "Elementwise minimum (NaN propagates).";
    cls.def(name, call, doc, py::arg("other").none(false));
    m.def(name, call, doc, py::arg("input").none(false), py::arg("other").none(false));
  }

  m.def(
      "gelu",
      [](const TensorPtr& t, const std::string& approximate) {
        // The check is an exact, case-sensitive string comparison, and it runs before math_op, so
        // a bad value never reaches the kernel.
        if (approximate != "none" && approximate != "tanh") {
          throw py::value_error("gelu(): approximate must be 'none' or 'tanh', got '" +
                                approximate + "'");
        }
        return math_op(approximate == "tanh" ? MathFn::gelu_tanh : MathFn::gelu, t);
      },
      "x * Phi(x), or its tanh approximation with approximate='tanh'.",
      py::arg("input").none(false), py::kw_only(), py::arg("approximate") = "none");
  m.def(
      "silu", [](const TensorPtr& t) { return math_op(MathFn::silu, t); }, "x * sigmoid(x).",
      py::arg("input").none(false));
  m.def(
      "softplus",
      [](const TensorPtr& t, double beta, double threshold) {
        // beta and threshold are passed through to math_op as the function's parameters. The
        // defaults are 1.0 and 20.0.
        return math_op(MathFn::softplus, t, {beta, threshold});
      },
      "log(1 + exp(beta * x)) / beta, linear where beta * x > threshold.",
      py::arg("input").none(false), py::arg("beta") = 1.0, py::arg("threshold") = 20.0);

  // Each call binds both the operator (t += u) and the named method (t.add_(u)). Only ADD and SUB
  // get alpha.
  register_inplace(cls, "__iadd__", "add_", ElementwiseOp::ADD);
  register_inplace(cls, "__isub__", "sub_", ElementwiseOp::SUB);
  register_inplace(cls, "__imul__", "mul_", ElementwiseOp::MUL);
  register_inplace(cls, "__itruediv__", "div_", ElementwiseOp::DIV);
  cls.def(
      "fill_", [](const TensorPtr& t, const Scalar& value) { return fill_inplace(t, value); },
      "In place: every element set to value.", py::arg("value"));
  // zero_ is fill_inplace with an integral 0, so the same call serves integer, float and bool
  // tensors.
  cls.def(
      "zero_", [](const TensorPtr& t) { return fill_inplace(t, Scalar::of_integer(0)); },
      "In place: every element set to 0.");
}
