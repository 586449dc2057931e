// Tensor methods and module functions of the shape, view and indexing operations, and the
// internal position-based entries that Python indexing (sorvek/_indexing.py) builds on.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>

#include "autograd/frontends.h"
#include "autograd/shape_frontends.h"
#include "bindings/bindings.h"
#include "tensor/shape_views.h"

namespace {

int32_t size_of(py::handle a, const char* operation) {
  // Only floats and objects without __index__ are refused, so a bool passes and True reads as size
  // 1.
  if (PyFloat_Check(a.ptr()) || !PyIndex_Check(a.ptr())) {
    throw py::type_error(std::string(operation) + "(): sizes must be ints, got " +
                         py::str(py::type::handle_of(a)).cast<std::string>());
  }
  // The argument is held as a Python int, so the overflow-checking conversion below reads an int
  // object.
  const py::int_ number(py::reinterpret_borrow<py::object>(a));
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  // A size the argument type cannot hold is refused like any other unconvertible argument.
  if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
    // For example, 2**31 (2147483648) is above INT32_MAX and is refused with this type error.
    throw py::type_error(std::string(operation) + "(): size " +
                         py::str(number).cast<std::string>() + " does not fit a 32-bit int");
  }
  return static_cast<int32_t>(value);
}

// Sizes given as separate ints or as one list or tuple: t.view(2, 3) and t.view([2, 3]).
Shape sizes_of(const py::args& args, const char* operation) {
  py::handle items = args;
  // A single list or tuple argument is unpacked, so t.view(2, 3) and t.view((2, 3)) read the same
  // sizes. A deeper nesting reaches size_of as a list and is a type error, and no arguments give
  // an empty Shape.
  if (args.size() == 1 && (PyList_Check(args[0].ptr()) || PyTuple_Check(args[0].ptr()))) {
    items = args[0];
  }
  Shape sizes;
  for (py::handle a : items) sizes.push_back(size_of(a, operation));
  return sizes;
}

std::vector<int64_t> positions_of(
    const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& array) {
  // forcecast converts an array of another dtype to int64, and c_style makes it contiguous. So
  // this copy of data()..data()+size() lists a multi-dimensional array's entries in row-major
  // order.
  return std::vector<int64_t>(array.data(), array.data() + array.size());
}

}  // namespace

void register_shape_functions(py::module_& m, TensorClass& cls) {
  cls.def(
      "view", [](const TensorPtr& t, const py::args& s) { return view_op(t, sizes_of(s, "view")); },
      "The same elements in another shape (one size may be -1); no copy.");
  cls.def(
      "reshape",
      [](const TensorPtr& t, const py::args& s) { return reshape_op(t, sizes_of(s, "reshape")); },
      "The same elements in another shape; a view when possible, else a copy.");
  cls.def(
      "permute",
      [](const TensorPtr& t, const py::args& s) {
        // permute reads its dims with the same size parser, so it accepts separate ints or one
        // list, then narrows the Shape to int32.
        const Shape dims = sizes_of(s, "permute");
        return permute_op(t, std::vector<int32_t>(dims.begin(), dims.end()));
      },
      "A view with the dimensions in the given order.");
  cls.def("unsqueeze", &unsqueeze_op, py::arg("dim"), "A view with a length-1 dimension at dim.");
  cls.def(
      "squeeze",
      [](TensorPtr t, const py::object& dim) {
        if (dim.is_none()) return squeeze_op(t, std::nullopt);
        if (!PyTuple_Check(dim.ptr()) && !PyList_Check(dim.ptr())) {
          // A single dim is handed to squeeze_op as given, without resolving it here.
          return squeeze_op(t, size_of(dim, "squeeze"));
        }
        // Several dims: resolved against the original rank, then removed from the last one
        // down so that each removal leaves the others' positions alone.
        std::vector<int32_t> dims;
        for (py::handle d : dim) {
          dims.push_back(
              resolve_dim(size_of(d, "squeeze"), std::max<size_t>(t->shape.size(), 1), "squeeze"));
        }
        // Sorted in descending order. For shape (1, 3, 1) with dims (0, -1), the resolved {0, 2}
        // becomes {2, 0}: dim 2 is squeezed first, then dim 0, leaving shape (3).
        std::sort(dims.rbegin(), dims.rend());
        // After sorting, equal dims are adjacent. On a rank-3 tensor, (2, -1) resolves to {2, 2}
        // and is refused here.
        if (std::adjacent_find(dims.begin(), dims.end()) != dims.end()) {
          throw py::value_error("squeeze(): dimension repeated in dims");
        }
        // t is the lambda's own copy of the pointer, so each reassignment only moves to the next
        // view.
        for (int32_t d : dims) t = squeeze_op(t, d);
        return t;
      },
      py::arg("dim") = py::none(),
      "A view without the length-1 dimensions (or only those of dim, an int or a tuple).");
  cls.def(
      "expand",
      [](const TensorPtr& t, const py::args& s) { return expand_op(t, sizes_of(s, "expand")); },
      "A view repeating length-1 dimensions (stride 0); -1 keeps a size.");
  cls.def("narrow", &narrow_op, py::arg("dim"), py::arg("start"), py::arg("length"),
          "A view of elements [start, start + length) of dim.");
  // The bool passed to triangle_op picks the lower triangle (true) or the upper one (false); the
  // module-level tril and triu pass the same values.
  cls.def(
      "tril", [](const TensorPtr& t, int64_t diagonal) { return triangle_op(t, diagonal, true); },
      py::arg("diagonal") = 0, "The lower triangle of the last two dimensions, zeros above.");
  cls.def(
      "triu", [](const TensorPtr& t, int64_t diagonal) { return triangle_op(t, diagonal, false); },
      py::arg("diagonal") = 0, "The upper triangle of the last two dimensions, zeros below.");
  cls.def(
      "index_select",
      [](const TensorPtr& t, int32_t dim, const TensorPtr& index) {
        // The false flag keeps index_select's own index rule; only _index_rows passes true, which
        // makes negative indices count from the end.
        return index_select_op(t, dim, index, false);
      },
      py::arg("dim"), py::arg("index").none(false), "The rows `index` along dim.");
  cls.def("gather", &gather_op, py::arg("dim"), py::arg("index").none(false),
          "out[i][j] = self[index[i][j]][j] (dim 0) and likewise along dim.");
  cls.def("scatter_add", &scatter_add_op, py::arg("dim"), py::arg("index").none(false),
          py::arg("src").none(false),
          "A copy of self with src's elements added at the positions index names along dim.");
  // numel returns the stored element count, and dim and ndim both return the number of entries in
  // shape.
  cls.def(
      "numel", [](const Tensor& t) { return t.size; }, "The number of elements.");
  cls.def(
      "dim", [](const Tensor& t) { return t.shape.size(); }, "The number of dimensions.");
  cls.def_property_readonly(
      "ndim", [](const Tensor& t) { return t.shape.size(); }, "The number of dimensions.");

  // cat joins along dimension 0 when dim is not given.
  m.def("cat", &cat_op, py::arg("tensors"), py::arg("dim") = 0,
        "The tensors joined along dim (equal sizes elsewhere).");
  m.def(
      "tril", [](const TensorPtr& t, int64_t diagonal) { return triangle_op(t, diagonal, true); },
      py::arg("input").none(false), py::arg("diagonal") = 0,
      "The lower triangle of the last two dimensions, zeros above.");
  m.def(
      "triu", [](const TensorPtr& t, int64_t diagonal) { return triangle_op(t, diagonal, false); },
      py::arg("input").none(false), py::arg("diagonal") = 0,
      "The upper triangle of the last two dimensions, zeros below.");
  m.def(
      "index_select",
      [](const TensorPtr& t, int32_t dim, const TensorPtr& index) {
        return index_select_op(t, dim, index, false);
      },
      py::arg("input").none(false), py::arg("dim"), py::arg("index").none(false),
      "The rows `index` along dim.");
  m.def("gather", &gather_op, py::arg("input").none(false), py::arg("dim"),
        py::arg("index").none(false),
        "out[i][j] = input[index[i][j]][j] (dim 0), likewise along dim.");
  m.def("scatter_add", &scatter_add_op, py::arg("input").none(false), py::arg("dim"),
        py::arg("index").none(false), py::arg("src").none(false),
        "A copy of input with src's elements added at the positions index names along dim.");
  m.def("narrow", &narrow_op, py::arg("input").none(false), py::arg("dim"), py::arg("start"),
        py::arg("length"), "A view of elements [start, start + length) of dim.");
  m.def(
      "_index_rows",
      [](const TensorPtr& t, const TensorPtr& index) { return index_select_op(t, 0, index, true); },
      py::arg("input").none(false), py::arg("index").none(false),
      "Rows of dimension 0, negative indices counting from the end (indexing's rule).");
  m.def(
      "_take",
      [](const TensorPtr& t,
         const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& positions,
         const Shape& shape) { return take_op(t, positions_of(positions), shape); },
      py::arg("input").none(false), py::arg("positions"), py::arg("shape"),
      "The elements at row-major positions, as a tensor of shape.");
  m.def(
      "_put",
      [](const TensorPtr& t,
         const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& positions,
         const TensorPtr& values) { put_op(t, positions_of(positions), values); },
      py::arg("input").none(false), py::arg("positions"), py::arg("values").none(false),
      "Writes values at distinct row-major positions, in place.");
}
