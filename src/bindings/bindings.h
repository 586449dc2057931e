// Registration steps of the `_C` module body, called in this order by the module entry, and the
// conversions between Python objects and the native layers' plain descriptions.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "tensor/indexing.h"
#include "tensor/interchange.h"
#include "tensor/scalar.h"
#include "tensor/tensor.h"

namespace py = pybind11;

// A Python number as a Scalar: an int (or any object with __index__, such as a NumPy integer)
// exactly when it fits 64 bits, anything else that converts to a float as a double. Exactness
// matters on the typed paths, which would otherwise see the number rounded through float32.
namespace pybind11::detail {
template <>
struct type_caster<Scalar> {
  PYBIND11_TYPE_CASTER(Scalar, const_name("int | float"));
  bool load(handle src, bool convert) {
    if (PyLong_Check(src.ptr()) || (!PyFloat_Check(src.ptr()) && PyIndex_Check(src.ptr()))) {
      const object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
      if (!index) {
        PyErr_Clear();
        return false;
      }
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
      if (overflow == 0) {
        value = Scalar::of_integer(v);
        value.boolean = PyBool_Check(src.ptr());
        return true;
      }
      const double d = PyLong_AsDouble(index.ptr());  // beyond 64 bits: as close as a double is
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      value = Scalar(d);
      return true;
    }
    make_caster<double> real;
    if (!real.load(src, convert)) return false;
    value = Scalar(cast_op<double>(real));
    return true;
  }
};
}  // namespace pybind11::detail

using TensorClass = py::class_<Tensor, TensorPtr>;

void register_dtype(py::module_& m);
TensorClass register_tensor_class(py::module_& m);
void register_tensor_methods(TensorClass& cls);
void register_tensor_protocols(TensorClass& cls);
void register_module_functions(py::module_& m);
// Casts and item(); comparisons, logic, where and any/all as methods and module functions.
void register_tensor_casts(TensorClass& cls);
void register_tensor_compare(TensorClass& cls);
void register_compare_functions(py::module_& m);
// Shapes, views and indexing: Tensor methods and module functions.
void register_shape_functions(py::module_& m, TensorClass& cls);
// Reductions over several dimensions, min, cumsum, norm and softmax (methods and functions).
void register_reductions(py::module_& m, TensorClass& cls);
// A reduction's dim argument: None (every dimension), an int, or a tuple or list of ints.
std::optional<std::vector<int32_t>> reduction_dims(const py::object& dim);
// Elementwise math (pow, clamp, sin, gelu, ...) and the in-place operators.
void register_elementwise_math(py::module_& m, TensorClass& cls);
void register_autograd_functions(py::module_& m);
// Internal fused entries of the Python package's optimizers.
void register_optim_functions(py::module_& m);
// Internal fused entries of gradient clipping over lists of tensors.
void register_foreach_functions(py::module_& m);
// The normalisation layers' fused operations (layer_norm).
void register_normalization(py::module_& m);
// Fused scaled dot-product attention.
void register_attention(py::module_& m);
void register_creation_functions(py::module_& m);
// Memory shared with other libraries: DLPack and the CUDA array interface out, DLPack in.
void register_dlpack_export(TensorClass& cls);
void register_dlpack_import(py::module_& m);
void register_distributed(py::module_& m, TensorClass& cls);
// The C-API entries of the smallest calls (t.T, t[index], the creation helpers' common cases);
// last, as it replaces what the steps before it defined.
void register_fast_calls(py::module_& m, TensorClass& cls);

// A Python index object (an int, a slice, or a tuple of them) as one item per dimension.
std::vector<IndexItem> index_items(py::handle index);
// The same into `items`, whose capacity a caller may reuse.
void index_items(py::handle index, std::vector<IndexItem>& items);
// NumPy arrays in and out; both copy.
TensorPtr tensor_from_numpy(const py::array& array, const std::string& device, bool requires_grad);
py::array tensor_to_numpy(const Tensor& t);
