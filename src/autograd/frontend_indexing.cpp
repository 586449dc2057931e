// Front-ends of the index-driven copies: index_select (and indexing by one index tensor), gather,
// scatter_add, take (indexing by positions) and put (assignment through positions). Index values
// are read on the host and checked before any element is read, except those of index_select and
// gather on the GPU with a GPU index, checked by their kernels and reported at the next
// synchronisation; gradients are scatter-added target by target (index_kernels.h), the same on
// both devices.
#include <array>
#include <string>
#include <vector>

#include "autograd/inplace.h"
#include "autograd/routing.h"
#include "autograd/shape_frontends.h"
#include "cpu/indexing.h"
#include "cuda/indexing.h"
#include "tensor/access.h"
#include "tensor/copy.h"
#include "tensor/shape_views.h"

namespace {

using One = std::array<TensorPtr, 1>;

void require_integer_index(const Tensor& index, const char* operation) {
  if (!is_integer(index.dtype)) {
    throw std::runtime_error(std::string(operation) +
                             "(): index must be an int32 or int64 tensor, got " +
                             dtype_name(index.dtype));
  }
}

// The index tensor's values, row-major, as int64.
std::vector<int64_t> index_values(const Tensor& index, const char* operation) {
  require_integer_index(index, operation);
  std::vector<int64_t> values(static_cast<size_t>(index.size));
  if (index.dtype == DType::int64) {
    gather_to_host(index, values.data());
  } else {
    std::vector<int32_t> narrow_values(values.size());
    gather_to_host(index, narrow_values.data());
    values.assign(narrow_values.begin(), narrow_values.end());
  }
  return values;
}

[[noreturn]] void index_out_of_range(const char* operation, int64_t value, int32_t dim,
                                     int64_t size) {
  throw std::out_of_range(std::string(operation) + "(): index " + std::to_string(value) +
                          " is out of bounds for dimension " + std::to_string(dim) + " with size " +
                          std::to_string(size));
}

TensorPtr zeros(const Shape& shape, const std::string& device, DType dtype) {
  TensorPtr z = new_tensor(shape, device, dtype);
  zero_fill(*z, dtype);
  return z;
}

// Element offset, through t's strides, of row-major position p.
int64_t offset_of(const Tensor& t, int64_t p) {
  int64_t offset = 0;
  for (size_t d = t.shape.size(); d-- > 0;) {
    offset += (p % t.shape[d]) * int64_t{t.strides[d]};
    p /= t.shape[d];
  }
  return offset;
}

std::vector<int64_t> offsets_of(const Tensor& t, const std::vector<int64_t>& positions) {
  std::vector<int64_t> offsets(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) offsets[i] = offset_of(t, positions[i]);
  return offsets;
}

TensorPtr take_on(const Tensor& t, const std::vector<int64_t>& offsets, const Shape& shape) {
  return t.is_cuda() ? cuda_take(t, offsets, shape) : take_cpu(t, offsets, shape);
}

// A zero tensor of `shape` with g's elements added at row-major `positions` (repeats sum).
TensorPtr scatter_added(const TensorPtr& g, const Shape& shape,
                        const std::vector<int64_t>& positions) {
  TensorPtr out = zeros(shape, g->device, g->dtype);
  const TensorPtr dense = contiguous(g);
  const RowLists lists = group_by_target(positions, out->size);
  dense->is_cuda() ? cuda_add_listed(*out, *dense, lists) : add_listed_cpu(*out, *dense, lists);
  return out;
}

// The elements at checked row-major positions, recorded with a scatter-add backward.
TensorPtr take_positions(const char* name, TensorPtr t, std::vector<int64_t> positions,
                         const Shape& shape) {
  auto entry = [&](const TensorPtr& x) { return take_on(*x, offsets_of(*x, positions), shape); };
  auto backward = [&](const One& ops, const TensorPtr&) -> BackwardFn {
    return [shape = ops[0]->shape, positions](const TensorPtr& g) -> TensorList {
      return {scatter_added(g, shape, positions)};
    };
  };
  return route({name, Contiguity::none, kSavesNothing}, {std::move(t)}, DeviceEntries{entry, entry},
               DeviceEntries{entry, entry}, backward);
}

// Row-major position in `shape` of the coordinates `c`.
int64_t position_of(const Shape& shape, const std::vector<int64_t>& c) {
  int64_t p = 0;
  for (size_t d = 0; d < shape.size(); ++d) p = p * shape[d] + c[d];
  return p;
}

// The coordinates of every element of `index` (row-major), with `dim`'s replaced by the index
// value, as row-major positions in `target` (and, when `also` is given, the unreplaced
// coordinates as positions in `also`). Shapes and values are checked first.
void check_index_shape(const char* operation, const Tensor& index, int32_t dim, const Shape& target,
                       const Shape* also) {
  const size_t rank = target.size();
  if (index.shape.size() != rank) {
    throw std::invalid_argument(
        std::string(operation) + "(): index must have as many dimensions as the tensor (" +
        std::to_string(rank) + "), got " + std::to_string(index.shape.size()));
  }
  for (size_t d = 0; d < rank; ++d) {
    const bool bad = (int32_t(d) != dim && index.shape[d] > target[d]) ||
                     (also != nullptr && index.shape[d] > (*also)[d]);
    if (bad) {
      throw std::invalid_argument(std::string(operation) + "(): index of shape " +
                                  shape_text(index.shape) + " does not fit tensor shape " +
                                  shape_text(target) +
                                  (also ? " and source shape " + shape_text(*also) : "") +
                                  " at dimension " + std::to_string(d));
    }
  }
}

std::vector<int64_t> indexed_positions(const char* operation, const Tensor& index, int32_t dim,
                                       const Shape& target, const Shape* also,
                                       std::vector<int64_t>* also_positions) {
  check_index_shape(operation, index, dim, target, also);
  const size_t rank = target.size();
  const std::vector<int64_t> values = index_values(index, operation);
  std::vector<int64_t> positions(values.size());
  if (also_positions) also_positions->resize(values.size());
  std::vector<int64_t> c(rank, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    const int64_t v = values[i];
    if (v < 0 || v >= target[dim]) index_out_of_range(operation, v, dim, target[dim]);
    if (also_positions) (*also_positions)[i] = position_of(*also, c);
    const int64_t own = c[dim];
    c[dim] = v;
    positions[i] = position_of(target, c);
    c[dim] = own;
    for (size_t d = rank; d-- > 0;) {  // next coordinates, like an odometer
      if (++c[d] < index.shape[d]) break;
      c[d] = 0;
    }
  }
  return positions;
}

// Whether the GPU checks the index: both on the GPU, and neither an empty view (then every index
// is out of range, or there is none: the host's check says which, and what it costs is nothing).
bool on_device(const Tensor& t, const Tensor& index) {
  return t.is_cuda() && index.is_cuda() && t.size > 0 && index.size > 0;
}

// index_select with the rows and the index on the GPU: reading the index back to check it would
// wait for the device, so the kernel checks it (a bad row surfaces at the next synchronisation).
TensorPtr index_select_on_device(TensorPtr t, int32_t d, const TensorPtr& index,
                                 bool wrap_negative) {
  require_integer_index(*index, "index_select");
  const TensorPtr rows = cuda_checked_rows(*contiguous(index), t->shape[d], wrap_negative, d);
  auto entry = [&](const TensorPtr& x) { return cuda_select_rows_at(*x, d, *rows); };
  auto backward = [&](const One& ops, const TensorPtr&) -> BackwardFn {
    return [shape = ops[0]->shape, d, rows](const TensorPtr& g) -> TensorList {
      return {cuda_sum_rows_at(*contiguous(g), shape, d, *rows)};
    };
  };
  return route({"index_select", Contiguity::both_paths, kSavesNothing}, {std::move(t)},
               DeviceEntries{entry, entry}, DeviceEntries{entry, entry}, backward);
}

// gather with the source and the index on the GPU, checked by the kernel as index_select is.
TensorPtr gather_on_device(TensorPtr t, int32_t d, const TensorPtr& index) {
  check_index_shape("gather", *index, d, t->shape, nullptr);
  require_integer_index(*index, "gather");
  const TensorPtr positions = cuda_gather_positions(*contiguous(index), t->shape, d);
  auto entry = [&](const TensorPtr& x) { return cuda_take_at(*x, *positions, index->shape); };
  auto backward = [&](const One& ops, const TensorPtr&) -> BackwardFn {
    return [shape = ops[0]->shape, positions](const TensorPtr& g) -> TensorList {
      return {cuda_scatter_added_at(*contiguous(g), shape, *positions)};
    };
  };
  return route({"gather", Contiguity::both_paths, kSavesNothing}, {std::move(t)},
               DeviceEntries{entry, entry}, DeviceEntries{entry, entry}, backward);
}

}  // namespace

TensorPtr index_select_op(TensorPtr t, int32_t dim, const TensorPtr& index, bool wrap_negative) {
  const char* name = "index_select";
  const int32_t d = resolve_dim(dim, t->shape.size(), name);
  if (index->shape.size() > 1) {
    throw std::invalid_argument("index_select(): index must have at most one dimension, got " +
                                shape_text(index->shape));
  }
  if (on_device(*t, *index)) return index_select_on_device(std::move(t), d, index, wrap_negative);
  std::vector<int64_t> rows = index_values(*index, name);
  const int64_t size = t->shape[d];
  for (int64_t& r : rows) {
    if (r < -size || r >= size || (r < 0 && !wrap_negative)) index_out_of_range(name, r, d, size);
    if (r < 0) r += size;
  }
  auto host = [&](const TensorPtr& x) { return select_rows_cpu(*x, d, rows); };
  auto cuda = [&](const TensorPtr& x) { return cuda_select_rows(*x, d, rows); };
  auto backward = [&](const One& ops, const TensorPtr&) -> BackwardFn {
    return [shape = ops[0]->shape, d, rows](const TensorPtr& g) -> TensorList {
      // Grouped at backward time: a forward pass that is never differentiated pays nothing.
      const RowLists lists = group_by_target(rows, shape[d]);
      const TensorPtr dense = contiguous(g);
      return {dense->is_cuda() ? cuda_sum_selected_rows(*dense, shape, d, lists)
                               : sum_selected_rows_cpu(*dense, shape, d, lists)};
    };
  };
  return route({name, Contiguity::both_paths, kSavesNothing}, {std::move(t)},
               DeviceEntries{host, host}, DeviceEntries{cuda, cuda}, backward);
}

TensorPtr gather_op(TensorPtr t, int32_t dim, const TensorPtr& index) {
  const int32_t d = resolve_dim(dim, t->shape.size(), "gather");
  if (on_device(*t, *index)) return gather_on_device(std::move(t), d, index);
  std::vector<int64_t> positions =
      indexed_positions("gather", *index, d, t->shape, nullptr, nullptr);
  return take_positions("gather", std::move(t), std::move(positions), index->shape);
}

TensorPtr scatter_add_op(TensorPtr self, int32_t dim, const TensorPtr& index, TensorPtr src) {
  const int32_t d = resolve_dim(dim, self->shape.size(), "scatter_add");
  if (self->dtype != src->dtype || self->device != src->device) {
    throw std::runtime_error(std::string("scatter_add(): self (") + dtype_name(self->dtype) +
                             " on " + self->device + ") and src (" + dtype_name(src->dtype) +
                             " on " + src->device + ") must have the same dtype and device");
  }
  std::vector<int64_t> from;
  const std::vector<int64_t> targets =
      indexed_positions("scatter_add", *index, d, self->shape, &src->shape, &from);
  auto entry = [&](const TensorPtr& s, const TensorPtr& x) {
    TensorPtr out = new_tensor(s->shape, s->device, s->dtype);
    copy_(*out, *contiguous(s));
    if (targets.empty()) return out;
    const TensorPtr values = take_on(*x, offsets_of(*x, from), {int32_t(from.size())});
    const RowLists lists = group_by_target(targets, out->size);
    out->is_cuda() ? cuda_add_listed(*out, *values, lists) : add_listed_cpu(*out, *values, lists);
    return out;
  };
  auto backward = [&](const std::array<TensorPtr, 2>& ops, const TensorPtr&) -> BackwardFn {
    return [src_shape = ops[1]->shape, targets, from](const TensorPtr& g) -> TensorList {
      TensorPtr src_grad = zeros(src_shape, g->device, g->dtype);
      if (!targets.empty()) {
        const TensorPtr dense = contiguous(g);
        const TensorPtr picked = take_on(*dense, targets, {int32_t(targets.size())});
        dense->is_cuda() ? cuda_put(*src_grad, from, *picked) : put_cpu(*src_grad, from, *picked);
      }
      return {g, src_grad};
    };
  };
  return route({"scatter_add", Contiguity::none, kSavesNothing}, {std::move(self), std::move(src)},
               DeviceEntries{entry, entry}, DeviceEntries{entry, entry}, backward);
}

TensorPtr take_op(TensorPtr t, const std::vector<int64_t>& positions, const Shape& shape) {
  int64_t count = 1;
  for (int32_t n : shape) count *= n;
  if (count != int64_t(positions.size())) {
    throw std::invalid_argument("take(): " + std::to_string(positions.size()) +
                                " positions for a result of shape " + shape_text(shape));
  }
  for (int64_t p : positions) {
    if (p < 0 || p >= t->size) {
      throw std::out_of_range("take(): position " + std::to_string(p) +
                              " is out of bounds for a tensor of " + std::to_string(t->size) +
                              " elements");
    }
  }
  return take_positions("take", std::move(t), positions, shape);
}

void put_op(const TensorPtr& t, const std::vector<int64_t>& positions, TensorPtr values) {
  if (values->dtype != t->dtype) {
    throw std::runtime_error(std::string("index assignment: value of dtype ") +
                             dtype_name(values->dtype) + " into a tensor of dtype " +
                             dtype_name(t->dtype));
  }
  if (values->size != int64_t(positions.size())) {
    throw std::invalid_argument("index assignment: " + std::to_string(values->size) +
                                " values for " + std::to_string(positions.size()) + " positions");
  }
  std::vector<bool> seen(static_cast<size_t>(t->size), false);
  for (int64_t p : positions) {
    if (p < 0 || p >= t->size) {
      throw std::out_of_range("index assignment: position " + std::to_string(p) +
                              " is out of bounds for a tensor of " + std::to_string(t->size) +
                              " elements");
    }
    // Repeated targets would make the GPU's result depend on thread order.
    if (seen[size_t(p)]) throw std::invalid_argument("index assignment: repeated position");
    seen[size_t(p)] = true;
  }
  check_inplace(*t);
  if (wants_grad(std::array{t, values})) {
    throw std::runtime_error(
        "index assignment through index tensors, lists or masks cannot be recorded for "
        "autograd; assign through ints and slices, or under no_grad()");
  }
  if (positions.empty()) return;
  values = to_device(contiguous(values), t->device);
  write_in_place(*t, [&] {
    const std::vector<int64_t> offsets = offsets_of(*t, positions);
    t->is_cuda() ? cuda_put(*t, offsets, *values) : put_cpu(*t, offsets, *values);
  });
}
