// Entry points for the calls that do almost nothing but make one small tensor (`t.T`, `t[0]`,
// the creation helpers), written against the C API: pybind11's generic dispatch (an overload
// loop, argument vectors, type lookups, the search for an existing Python object) cost several
// times the work itself. Each handles the common form of its call only and hands every other
// form, and every error, to the general path, so behaviour and messages stay that path's.
#include <pybind11/pybind11.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "autograd/frontends.h"
#include "autograd/graph.h"
#include "bindings/bindings.h"
#include "cpu/fill.h"
#include "tensor/device_name.h"

namespace {

const py::detail::type_info* tensor_info = nullptr;
PyTypeObject* tensor_type = nullptr;
// pybind11's table of the Python objects of C++ objects (one per interpreter, and the module
// refuses sub-interpreters), where pybind11 finds the object of a tensor it returns.
py::detail::instance_map* instances = nullptr;
// The DType members, compared by identity: the package's defaults are these objects.
PyObject* dtype_objects[5] = {};
constexpr DType kDTypes[5] = {DType::float32, DType::float64, DType::int32, DType::int64,
                              DType::bool_};
// The general forms, called for anything the fast forms do not take.
PyObject* general_getitem = nullptr;  // the package's __getitem__ (NumPy indexing rules)

// The tensor a Python object holds, or null for anything else (an object of another type, or a
// Tensor that was never initialised: the general path reports those).
TensorPtr* held(PyObject* obj) {
  if (Py_TYPE(obj) != tensor_type && !PyType_IsSubtype(Py_TYPE(obj), tensor_type)) return nullptr;
  auto* inst = reinterpret_cast<py::detail::instance*>(obj);
  if (!inst->simple_layout || !inst->simple_holder_constructed) return nullptr;
  return reinterpret_cast<TensorPtr*>(&inst->simple_value_holder[1]);
}

// A new Python object for a tensor made by this call. Nothing else holds such a tensor, so no
// Python object can refer to it yet and pybind11's search for one is skipped; the object is laid
// out and registered as pybind11 lays out and registers a returned holder (the check at
// registration confirms the simple layout), so every other binding finds and reads it.
PyObject* wrap(TensorPtr t) {
  if (t.use_count() != 1) return py::cast(std::move(t)).release().ptr();
  PyObject* self = tensor_type->tp_alloc(tensor_type, 0);
  if (self == nullptr) return nullptr;
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  inst->simple_layout = true;
  inst->owned = true;
  inst->simple_value_holder[0] = t.get();
  instances->emplace(t.get(), inst);  // pybind11's register_instance for a type without bases
  inst->simple_instance_registered = true;
  new (&inst->simple_value_holder[1]) TensorPtr(std::move(t));
  inst->simple_holder_constructed = true;
  return self;
}

destructor general_dealloc = nullptr;  // pybind11's

// pybind11's release of an object, in the steps it takes for a Tensor object of the simple
// layout (deregister, release the tensor with any pending Python error kept aside, clear weak
// references, free), without looking the type's layout up again. Anything else, subclass
// objects included, goes to pybind11's own.
void tensor_dealloc(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (type != tensor_type || !inst->simple_layout || !inst->simple_instance_registered ||
      !inst->simple_holder_constructed || inst->has_patients) {
    general_dealloc(self);
    return;
  }
  auto range = instances->equal_range(inst->simple_value_holder[0]);
  while (range.first != range.second && range.first->second != inst) ++range.first;
  if (range.first == range.second) {
    py::pybind11_fail("tensor_dealloc(): Tried to deallocate unregistered instance!");
  }
  instances->erase(range.first);
  {
    // A tensor over another library's memory may release it through Python.
    py::error_scope scope;
    reinterpret_cast<TensorPtr*>(&inst->simple_value_holder[1])->~TensorPtr();
  }
  if (inst->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The Python error of the exception being handled, as pybind11 would raise it.
PyObject* raise_current() {
  py::detail::try_translate_exceptions();
  return nullptr;
}

// Tensor.T: a property, pybind11's getter included, whose read of a Tensor object skips the
// property's call of that getter (help() and stub generators still see pybind11's property).
// Anything the short read does not take goes through the property as usual.
PyObject* T_get(PyObject* property, PyObject* self, PyObject* type) {
  TensorPtr* t = self == nullptr ? nullptr : held(self);
  if (t == nullptr) return PyProperty_Type.tp_descr_get(property, self, type);
  try {
    return wrap(transpose_all_op(*t));
  } catch (...) {
    return raise_current();
  }
}

PyType_Slot T_property_slots[] = {{Py_tp_descr_get, (void*)T_get}, {0, nullptr}};
PyType_Spec T_property_spec = {"sorvek._C._TransposeProperty", 0, 0, Py_TPFLAGS_DEFAULT,
                               T_property_slots};

bool basic_item(PyObject* item) {
  return PyLong_CheckExact(item) || PySlice_Check(item);
}

// t[index] for an int, a slice, or a tuple of them: the native view. Everything else (None,
// Ellipsis, advanced indices, NumPy integers) goes to the package's NumPy-rules indexing.
PyObject* fast_getitem(PyObject* self, PyObject* index) {
  TensorPtr* t = held(self);
  bool basic = t != nullptr && basic_item(index);
  if (t != nullptr && PyTuple_CheckExact(index)) {
    basic = true;
    for (Py_ssize_t i = 0; basic && i < PyTuple_GET_SIZE(index); ++i) {
      basic = basic_item(PyTuple_GET_ITEM(index, i));
    }
  }
  if (!basic) return PyObject_CallFunctionObjArgs(general_getitem, self, index, nullptr);
  // Kept between calls: its allocation would cost as much as the rest of a basic index.
  thread_local std::vector<IndexItem> items;
  try {
    index_items(index, items);
    return wrap(getitem_op(*t, items));
  } catch (...) {
    return raise_current();
  }
}

PyMethodDef getitem_method = {"__getitem__", (PyCFunction)(void (*)())fast_getitem, METH_O,
                              "__getitem__($self, index, /)\n--\n\n"
                              "t[index]: views for ints and slices, NumPy's rules otherwise."};

// --- creation ---

// The DType of a member object, or false for any other object.
bool dtype_of(PyObject* obj, DType& dtype) {
  for (int i = 0; i < 5; ++i) {
    if (obj == dtype_objects[i]) {
      dtype = kDTypes[i];
      return true;
    }
  }
  return false;
}

// A plain int that fits 64 bits (bool excluded).
bool exact_int(PyObject* obj, long long& value) {
  if (!PyLong_CheckExact(obj)) return false;
  int overflow = 0;
  value = PyLong_AsLongLongAndOverflow(obj, &overflow);
  return overflow == 0;
}

// The number a fill writes, as creation.fill_number gives it for plain Python numbers; false for
// anything it would convert through NumPy.
bool fill_scalar(PyObject* fill, DType dtype, Scalar& value) {
  long long v = 0;
  constexpr long long kExactInDouble = 1LL << 53;
  switch (dtype) {
    case DType::float32:
    case DType::float64:
      if (PyFloat_CheckExact(fill)) {
        value = Scalar(PyFloat_AS_DOUBLE(fill));
        return true;
      }
      if (exact_int(fill, v) && -kExactInDouble <= v && v <= kExactInDouble) {
        value = Scalar::of_integer(v);
        return true;
      }
      return false;
    case DType::int64:
    case DType::int32:
      if (!exact_int(fill, v)) return false;
      if (dtype == DType::int32 && (v < INT32_MIN || v > INT32_MAX)) return false;
      value = Scalar::of_integer(v);
      return true;
    case DType::bool_:
      if (!PyBool_Check(fill) && !PyLong_CheckExact(fill) && !PyFloat_CheckExact(fill)) {
        return false;
      }
      value = Scalar::of_integer(PyObject_IsTrue(fill));
      value.boolean = true;
      return true;
  }
  return false;
}

// The dtype full() gives a plain number without a dtype: float32, int64 or bool.
bool inferred_dtype(PyObject* fill, DType& dtype) {
  if (PyBool_Check(fill)) {
    dtype = DType::bool_;
  } else if (PyLong_CheckExact(fill)) {
    dtype = DType::int64;
  } else if (PyFloat_CheckExact(fill)) {
    dtype = DType::float32;
  } else {
    return false;
  }
  return true;
}

// A shape of plain positive ints whose element count a tensor can hold.
bool checked_shape(PyObject* sequence, Shape& shape) {
  PyObject** items = PySequence_Fast_ITEMS(sequence);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence);
  shape.resize(static_cast<size_t>(n));
  long long count = 1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    long long size = 0;
    if (!exact_int(items[i], size) || size <= 0 || size > INT32_MAX) return false;
    count *= size;
    if (count > INT32_MAX) return false;
    shape[static_cast<size_t>(i)] = static_cast<int32_t>(size);
  }
  return true;
}

// `f(2, 3)`, `f((2, 3))` or `f([2, 3])` given as the tuple of f's positional arguments.
bool shape_of_args(PyObject* args, Shape& shape) {
  if (!PyTuple_CheckExact(args)) return false;
  if (PyTuple_GET_SIZE(args) == 1) {
    PyObject* only = PyTuple_GET_ITEM(args, 0);
    if (PyTuple_CheckExact(only) || PyList_CheckExact(only)) return checked_shape(only, shape);
  }
  return checked_shape(args, shape);
}

// The stored name of a device argument; false for a name the general path must report.
bool device_of(PyObject* device, std::string& name) {
  if (!PyUnicode_CheckExact(device)) return false;
  if (PyUnicode_CompareWithASCIIString(device, "cpu") == 0) {
    name = "cpu";
    return true;
  }
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(device, &length);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  try {
    name = device_name(std::string(text, static_cast<size_t>(length)));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The new tensor, with requires_grad as asked, or None when its setting fails (the general path
// then raises that error).
PyObject* finish(TensorPtr t, PyObject* requires_grad) {
  if (requires_grad == Py_True) {
    try {
      set_requires_grad(*t, true);
    } catch (const std::exception&) {
      Py_RETURN_NONE;
    }
  }
  return wrap(std::move(t));
}

// _new_tensor(shape_args, fill, dtype, device, requires_grad): `fill` None leaves the memory
// as it is (empty); `dtype` None takes full()'s dtype of the fill.
PyObject* new_tensor_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 5) {
    PyErr_SetString(PyExc_TypeError, "_new_tensor() takes 5 arguments");
    return nullptr;
  }
  PyObject* fill = args[1];
  Shape shape;
  DType dtype = DType::float32;
  std::string device;
  Scalar value;
  const bool typed = args[2] == Py_None ? fill != Py_None && inferred_dtype(fill, dtype)
                                        : dtype_of(args[2], dtype);
  if (!typed || !shape_of_args(args[0], shape) || !device_of(args[3], device) ||
      (fill != Py_None && !fill_scalar(fill, dtype, value)) ||
      (args[4] != Py_False && args[4] != Py_True)) {
    Py_RETURN_NONE;
  }
  try {
    return finish(fill == Py_None ? new_tensor(shape, device, dtype)
                                  : full_tensor(shape, device, dtype, value),
                  args[4]);
  } catch (...) {
    return raise_current();
  }
}

// _new_like(t, fill, dtype, device, requires_grad): the same over t's shape, with t's dtype and
// device where dtype or device is None.
PyObject* new_like_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 5) {
    PyErr_SetString(PyExc_TypeError, "_new_like() takes 5 arguments");
    return nullptr;
  }
  TensorPtr* source = held(args[0]);
  if (source == nullptr) Py_RETURN_NONE;
  const Tensor& t = **source;
  DType dtype = t.dtype;
  std::string device = t.device;
  Scalar value;
  for (int32_t size : t.shape) {
    if (size <= 0) Py_RETURN_NONE;
  }
  if ((args[2] != Py_None && !dtype_of(args[2], dtype)) ||
      (args[3] != Py_None && !device_of(args[3], device)) ||
      (args[1] != Py_None && !fill_scalar(args[1], dtype, value)) ||
      (args[4] != Py_False && args[4] != Py_True)) {
    Py_RETURN_NONE;
  }
  try {
    return finish(args[1] == Py_None ? new_tensor(t.shape, device, dtype)
                                     : full_tensor(t.shape, device, dtype, value),
                  args[4]);
  } catch (...) {
    return raise_current();
  }
}

// _arange(start, stop, step, dtype, device, requires_grad) over plain ints whose values all fit
// the dtype exactly (no bool): the count and values as creation.arange computes them.
PyObject* arange_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 6) {
    PyErr_SetString(PyExc_TypeError, "_fast_arange() takes 6 arguments");
    return nullptr;
  }
  long long start = 0, stop = 0, step = 0;
  const bool one_bound = args[1] == Py_None;
  if (!exact_int(args[0], one_bound ? stop : start) || (!one_bound && !exact_int(args[1], stop)) ||
      !exact_int(args[2], step) || step == 0) {
    Py_RETURN_NONE;
  }
  DType dtype = DType::int64;
  std::string device;
  if ((args[3] != Py_None && !dtype_of(args[3], dtype)) || dtype == DType::bool_ ||
      !device_of(args[4], device) || (args[5] != Py_False && args[5] != Py_True)) {
    Py_RETURN_NONE;
  }
  // ceil((stop - start) / step), in 128 bits: the difference of two int64 may not fit 64.
  const __int128 span = static_cast<__int128>(stop) - start;
  __int128 count = span / step;
  if (count * step != span && (span > 0) == (step > 0)) ++count;
  if (count <= 0 || count > INT32_MAX) Py_RETURN_NONE;
  const __int128 last = start + (count - 1) * static_cast<__int128>(step);
  const __int128 low = last < start ? last : start, high = last < start ? start : last;
  const __int128 min = dtype == DType::int32 ? INT32_MIN : INT64_MIN;
  const __int128 max = dtype == DType::int32 ? INT32_MAX : INT64_MAX;
  if (low < min || high > max) Py_RETURN_NONE;
  try {
    return finish(arange_tensor(static_cast<int64_t>(count), start, step, device, dtype), args[5]);
  } catch (...) {
    return raise_current();
  }
}

PyMethodDef module_entries[] = {
    {"_new_tensor", (PyCFunction)(void (*)())new_tensor_entry, METH_FASTCALL,
     "_new_tensor(shape_args, fill, dtype, device, requires_grad, /)\n--\n\n"
     "The tensor of the creation helpers' common case, or None for the general path."},
    {"_new_like", (PyCFunction)(void (*)())new_like_entry, METH_FASTCALL,
     "_new_like(t, fill, dtype, device, requires_grad, /)\n--\n\n"
     "The tensor of the _like helpers' common case, or None for the general path."},
    {"_fast_arange", (PyCFunction)(void (*)())arange_entry, METH_FASTCALL,
     "_fast_arange(start, stop, step, dtype, device, requires_grad, /)\n--\n\n"
     "arange over plain ints that fit the dtype, or None for the general path."},
};

}  // namespace

void register_fast_calls(py::module_& m, TensorClass& cls) {
  tensor_info = py::detail::get_type_info(typeid(Tensor));
  tensor_type = tensor_info->type;
  instances = &py::detail::get_internals().registered_instances;
  if (!tensor_info->simple_ancestors) throw std::runtime_error("Tensor has bound base classes");
  // wrap() writes the simple layout; a type that had another one would be misread.
  {
    py::object probe =
        py::reinterpret_steal<py::object>(py::detail::make_new_instance(tensor_type));
    if (!reinterpret_cast<py::detail::instance*>(probe.ptr())->simple_layout) {
      throw std::runtime_error("Tensor instances do not have pybind11's simple layout");
    }
  }
  // The short release path assumes what it skips: no garbage collector tracking, no __dict__.
  if (!PyType_HasFeature(tensor_type, Py_TPFLAGS_HAVE_GC) &&
      !PyType_HasFeature(tensor_type, Py_TPFLAGS_MANAGED_DICT) && tensor_type->tp_dictoffset == 0) {
    general_dealloc = tensor_type->tp_dealloc;
    tensor_type->tp_dealloc = tensor_dealloc;
  }
  const py::object dtypes = m.attr("DType");
  const char* names[5] = {"float32", "float64", "int32", "int64", "bool"};
  for (int i = 0; i < 5; ++i) dtype_objects[i] = py::object(dtypes.attr(names[i])).release().ptr();

  const py::object general = cls.attr("T");
  const py::object property_type = py::reinterpret_steal<py::object>(
      PyType_FromSpecWithBases(&T_property_spec, (PyObject*)&PyProperty_Type));
  if (!property_type) throw py::error_already_set();
  cls.attr("T") =
      property_type(general.attr("fget"), py::none(), py::none(), general.attr("__doc__"));

  const py::object module_name = m.attr("__name__");
  for (PyMethodDef& entry : module_entries) {
    py::object function =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&entry, nullptr, module_name.ptr()));
    if (!function) throw py::error_already_set();
    m.add_object(entry.ml_name, function);
  }
  m.def(
      "_install_getitem",
      [](py::object general) {
        if (general_getitem != nullptr) Py_DECREF(general_getitem);
        general_getitem = general.release().ptr();
        py::object method =
            py::reinterpret_steal<py::object>(PyDescr_NewMethod(tensor_type, &getitem_method));
        if (!method) throw py::error_already_set();
        py::setattr(reinterpret_cast<PyObject*>(tensor_type), "__getitem__", method);
        // The subscript slot straight to the function rather than through a lookup of
        // __getitem__ (assigning __getitem__ again resets it, as for any type).
        tensor_type->tp_as_mapping->mp_subscript = fast_getitem;
        PyType_Modified(tensor_type);
      },
      "Make Tensor.__getitem__ the native views for ints and slices, and `general(t, index)` "
      "for every other index.",
      py::arg("general"));
}
