// Registration steps of the `_C` module body, called in this order by the module entry, and the
// conversions between Python objects and the native layers' plain descriptions.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "tensor/indexing.h"
#include "tensor/interchange.h"
#include "tensor/tensor.h"

namespace py = pybind11;

using TensorClass = py::class_<Tensor, TensorPtr>;

void register_dtype(py::module_& m);
TensorClass register_tensor_class(py::module_& m);
void register_tensor_methods(TensorClass& cls);
void register_module_functions(py::module_& m);
// Internal fused entries of the Python package's optimizers.
void register_optim_functions(py::module_& m);
// Memory shared with other libraries: DLPack and the CUDA array interface out, DLPack in.
void register_dlpack_export(TensorClass& cls);
void register_dlpack_import(py::module_& m);

// A Python index object (an int, a slice, or a tuple of them) as one item per dimension.
std::vector<IndexItem> index_items(py::handle index);
// NumPy arrays in and out; both copy.
TensorPtr tensor_from_numpy(const py::array& array, const std::string& device, bool requires_grad);
py::array tensor_to_numpy(const Tensor& t);
