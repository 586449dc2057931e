// Tensor methods and module functions of the reductions over several dimensions, min, cumsum,
// norm and softmax. A dim argument is None, an int or a tuple (or list) of ints.
#include <pybind11/stl.h>

#include <climits>
#include <cmath>

#include "autograd/frontends.h"
#include "bindings/bindings.h"

namespace {

// One dim: an int (or an object with __index__, such as a NumPy integer); one beyond 32 bits is
// out of range like any other, not a failed conversion.
int32_t one_dim(const py::handle& dim) {
  // bool is refused here even though it has __index__, so dim=True is a type error and not
  // dimension 1. Anything without __index__, float included, gets the same type error.
  if (PyBool_Check(dim.ptr()) || PyFloat_Check(dim.ptr()) || !PyIndex_Check(dim.ptr())) {
    throw py::type_error("dim must be an int or a tuple of ints, got " +
                         std::string(py::str(py::type::of(dim).attr("__name__"))));
  }
  // PyNumber_Index returns a new reference, which reinterpret_steal takes over. A null result
  // means Python has already raised, and error_already_set carries that exception on.
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(dim.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  // On overflow, PyLong_AsLongLongAndOverflow sets overflow instead of raising. So 2**70 and 2**31
  // both end in the same out_of_range: the first by overflow, the second (2147483648 > INT32_MAX)
  // by the range test.
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
    throw std::out_of_range("dimension out of range (got " + std::string(py::str(dim)) + ")");
  }
  return static_cast<int32_t>(value);
}

ReduceDims dims_of(const py::object& dim) {
  // None gives nullopt, which the reductions read as all dimensions.
  if (dim.is_none()) return std::nullopt;
  if (py::isinstance<py::tuple>(dim) || py::isinstance<py::list>(dim)) {
    // Items are kept in the order given, negative values included, and duplicates or an empty
    // tuple are passed on unchanged to the reduction. For example, (0, -1) becomes {0, -1}, and a
    // plain 1 becomes {1}.
    std::vector<int32_t> dims;
    for (const py::handle item : dim) dims.push_back(one_dim(item));
    return dims;
  }
  return std::vector<int32_t>{one_dim(dim)};
}

// norm's p: a number, or "fro" (the 2-norm of the elements).
double norm_order(const py::object& p) {
  // "fro" maps to 2.0 and any other string is an invalid_argument. Everything else goes through a
  // double cast, so float('inf') is accepted while the string "inf" is refused.
  if (py::isinstance<py::str>(p)) {
    if (p.cast<std::string>() == "fro") return 2.0;
    throw std::invalid_argument("norm(): p must be 1, 2, inf or 'fro', got '" +
                                p.cast<std::string>() + "'");
  }
  return p.cast<double>();
}

// A reduction method with the signature (dim=None, keepdim=False).
void def_reduction(TensorClass& cls, const char* name, RowReduce kind, const char* doc) {
  // kind is captured by value, so each registered method keeps its own RowReduce after
  // def_reduction returns.
  cls.def(
      name,
      [kind](const TensorPtr& t, const py::object& dim, bool keepdim) {
        return reduce_op(kind, t, dims_of(dim), keepdim);
      },
      doc, py::arg("dim") = py::none(), py::arg("keepdim") = false);
}

}  // namespace

void register_reductions(py::module_& m, TensorClass& cls) {
  def_reduction(cls, "mean", RowReduce::mean, "Mean over dim (an int or a tuple; all if None).");
  def_reduction(cls, "prod", RowReduce::prod,
                "Product over dim (all if None); integers give int64.");
  def_reduction(cls, "amax", RowReduce::amax,
                "Maxima over dim (all if None); ties share the gradient.");
  def_reduction(cls, "amin", RowReduce::amin,
                "Minima over dim (all if None); ties share the gradient.");
  def_reduction(cls, "argmax", RowReduce::argmax,
                "int64 positions of the first maxima over dim (of the flattened tensor if None).");
  def_reduction(cls, "argmin", RowReduce::argmin,
                "int64 positions of the first minima over dim (of the flattened tensor if None).");
  // var and std share one lambda that passes correction on to reduce_op. correction comes after
  // the keyword-only marker, so it cannot be given positionally; its default of 1.0 divides by n -
  // 1.
  for (const auto& [name, kind] :
       {std::pair{"var", RowReduce::var}, std::pair{"std", RowReduce::std}}) {
    cls.def(
        name,
        [kind](const TensorPtr& t, const py::object& dim, double correction, bool keepdim) {
          return reduce_op(kind, t, dims_of(dim), keepdim, correction);
        },
        kind == RowReduce::var ? "Variance over dim (all if None), divided by n - correction."
                               : "Standard deviation over dim (all if None), from n - correction.",
        py::arg("dim") = py::none(), py::kw_only(), py::arg("correction") = 1.0,
        py::arg("keepdim") = false);
  }
  cls.def(
      "min",
      [](const TensorPtr& t, const py::object& dim, bool keepdim) {
        // dim=None takes the all-elements path. Any other dim goes through one_dim, so min accepts
        // a single int only, and a tuple raises the type error that one_dim raises.
        if (dim.is_none()) return extreme_all(t, false);
        return min_axis(t, one_dim(dim), keepdim);
      },
      "Minimum of all elements, or the minima over dim (values only; positions from argmin).",
      py::arg("dim") = py::none(), py::arg("keepdim") = false);
  cls.def(
      "logsumexp",
      [](const TensorPtr& t, const py::object& dim, bool keepdim) {
        // dim is required here: none(false) refuses None before dims_of runs, so logsumexp has no
        // all-elements form.
        return reduce_op(RowReduce::logsumexp, t, dims_of(dim), keepdim);
      },
      "log(sum(exp(x))) over dim, computed without overflow.", py::arg("dim").none(false),
      py::arg("keepdim") = false);
  cls.def(
      "norm",
      [](const TensorPtr& t, const py::object& p, const py::object& dim, bool keepdim) {
        // p is turned into a double before norm_op sees it, so "fro" and 2 give the same call.
        return norm_op(t, norm_order(p), dims_of(dim), keepdim);
      },
      "The p-norm (p = 1, 2, inf or 'fro') over dim (all if None).", py::arg("p") = 2.0,
      py::arg("dim") = py::none(), py::arg("keepdim") = false);
  cls.def(
      "cumsum", [](const TensorPtr& t, int32_t dim) { return cumsum_op(t, dim); },
      "Running sum along dim; integers give int64.", py::arg("dim"));
  // Each name is registered twice with the same lambda: as a Tensor method and as a module
  // function whose first argument is called input.
  for (const auto& [name, log] : {std::pair{"softmax", false}, std::pair{"log_softmax", true}}) {
    const char* doc = log ? "Log of softmax along dim, computed in one fused pass per row."
                          : "Softmax along dim, computed in one fused pass per row.";
    cls.def(
        name, [log](const TensorPtr& t, int32_t dim) { return softmax_op(t, dim, log); }, doc,
        py::arg("dim"));
    m.def(
        name, [log](const TensorPtr& t, int32_t dim) { return softmax_op(t, dim, log); }, doc,
        py::arg("input").none(false), py::arg("dim"));
  }
}

// The dims of sum and max, which also take None, an int or a tuple.
ReduceDims reduction_dims(const py::object& dim) {
  // sum and max get the same parsing and errors as the reductions here by going through this
  // function.
  return dims_of(dim);
}
