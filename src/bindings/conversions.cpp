// Conversions between Python objects and the plain descriptions the native layers take: NumPy
// arrays to and from host arrays, and index objects to index items.
#include <pybind11/numpy.h>

#include "bindings/bindings.h"
#include "tensor/copy.h"
#include "tensor/device_name.h"

namespace {

py::dtype numpy_dtype(DType dtype) {
  switch (dtype) {
    case DType::float32:
      return py::dtype::of<float>();
    case DType::float64:
      return py::dtype::of<double>();
    case DType::int32:
      return py::dtype::of<int32_t>();
    case DType::int64:
      return py::dtype::of<int64_t>();
    case DType::bool_:
      return py::dtype::of<bool>();
  }
  throw std::runtime_error("Unknown dtype");
}

IndexItem index_item(py::handle item) {
  IndexItem described;
  if (PyLong_Check(item.ptr())) {
    described.kind = IndexItem::Kind::integer;
    int overflow = 0;
    described.value = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    if (overflow != 0) {
      described.huge = true;
      described.text = py::str(item).cast<std::string>();
    }
  } else if (PySlice_Check(item.ptr())) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(item.ptr(), &start, &stop, &step) < 0) {
      PyErr_Clear();
      described.kind = IndexItem::Kind::invalid_slice;
    } else {
      described.kind = IndexItem::Kind::slice;
      described.start = start;
      described.stop = stop;
      described.step = step;
    }
  } else {
    described.kind = IndexItem::Kind::other;
    described.text = py::str(py::type::handle_of(item)).cast<std::string>();
  }
  return described;
}

// The array as a C-contiguous array of the element type T in the machine's byte order: the array
// itself when it is one already, else a converted copy (a big-endian array is byte-swapped here,
// never copied byte for byte).
template <typename T>
py::array native_c_array(const py::array& array) {
  py::array converted = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!converted) throw py::error_already_set();
  return converted;
}

}  // namespace

void index_items(py::handle index, std::vector<IndexItem>& items) {
  items.clear();
  if (PyTuple_Check(index.ptr())) {  // a tuple or a tuple subclass: one item per dimension
    for (py::handle item : py::reinterpret_borrow<py::tuple>(index)) {
      items.push_back(index_item(item));
    }
  } else {
    items.push_back(index_item(index));
  }
}

std::vector<IndexItem> index_items(py::handle index) {
  std::vector<IndexItem> items;
  index_items(index, items);
  return items;
}

TensorPtr tensor_from_numpy(const py::array& array, const std::string& device, bool requires_grad) {
  const std::string target = device_name(device);
  const py::dtype dtype = array.dtype();
  // Both checks come before any conversion: an unsupported array allocates nothing, and a
  // broadcast array (zero strides) is not expanded into more elements than a tensor holds.
  const DType tensor_dtype = dtype_of_array(dtype.kind(), dtype.itemsize());
  shape_of_array(std::vector<int64_t>(array.shape(), array.shape() + array.ndim()));
  const py::array source = visit_dtype(EveryType{}, tensor_dtype, {"from_numpy"}, [&](auto zero) {
    return native_c_array<decltype(zero)>(array);
  });
  HostArray host{dtype.kind(), dtype.itemsize(), {}, source.data()};
  for (py::ssize_t d = 0; d < source.ndim(); ++d) host.shape.push_back(source.shape(d));
  return from_host_array(host, target, requires_grad);
}

py::array tensor_to_numpy(const Tensor& t) {
  std::vector<py::ssize_t> shape(t.shape.begin(), t.shape.end());
  py::array array(numpy_dtype(t.dtype), shape);
  gather_to_host(t, array.mutable_data());
  return array;
}
