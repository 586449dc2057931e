// The in-place write check, copy_ as an in-place operation, and the histories of views whose
// owning tensor was written through another view.
#include "autograd/inplace.h"

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "autograd/frontends.h"
#include "autograd/grad_mode.h"
#include "autograd/graph.h"
#include "device/memory.h"
#include "tensor/copy.h"

namespace {

bool is_leaf_requiring_grad(const Tensor& t) {
  return t.requires_grad && !t.grad_fn;
}

// Where a view's elements lie in its owning tensor, which is always dense row-major: one
// position per element of the view, in the view's row-major order.
struct Region {
  std::shared_ptr<const std::vector<int64_t>> positions;
  Shape owner_shape;
  std::string owner_device;
};

Region region_of(const Tensor& view) {
  const Tensor& owner = owning_tensor(view);
  const int64_t element = static_cast<int64_t>(dtype_size(view.dtype));
  const int64_t offset =
      (static_cast<const char*>(view.data) - static_cast<const char*>(owner.data)) / element;
  auto positions = std::make_shared<std::vector<int64_t>>();
  positions->reserve(static_cast<size_t>(view.size));
  Shape index(view.shape.size(), 0);
  for (int32_t k = 0; k < view.size; ++k) {
    int64_t position = offset;
    for (size_t d = 0; d < index.size(); ++d) position += int64_t{index[d]} * view.strides[d];
    positions->push_back(position);
    for (size_t d = index.size(); d-- > 0;) {  // advance like an odometer
      if (++index[d] < view.shape[d]) break;
      index[d] = 0;
    }
  }
  return {std::move(positions), owner.shape, owner.device};
}

int64_t element_count(const Shape& shape) {
  int64_t count = 1;
  for (int32_t dim : shape) count *= dim;
  return count;
}

// g's elements in row-major order on the host (one transfer from the GPU); the positions index
// them, so any other element count is refused.
std::vector<float> host_values(const TensorPtr& g, int64_t count) {
  require_float32(g->dtype, "this operation");
  if (g->size != count) {
    throw std::invalid_argument("in-place write backward: gradient of shape " +
                                shape_text(g->shape) + " does not have " + std::to_string(count) +
                                " elements");
  }
  std::vector<float> values(static_cast<size_t>(g->size));
  gather_to_host(*g, values.data());
  return values;
}

TensorPtr tensor_of(const std::vector<float>& values, const Shape& shape,
                    const std::string& device) {
  TensorPtr t = new_tensor(shape, device);
  const size_t bytes = values.size() * sizeof(float);
  if (t->is_cuda()) {
    copy_to_device(t->data, values.data(), bytes);
  } else if (bytes > 0) {
    std::memcpy(t->data, values.data(), bytes);
  }
  return t;
}

// The gradient of a view as a region of its owning tensor: g's elements at their positions,
// zero elsewhere (summed where a view repeats a position).
BackwardFn region_backward(Region region) {
  return [region = std::move(region)](const TensorPtr& g) -> TensorList {
    // Linear in g: only a gradient with a graph of its own needs a recording form.
    if (recording() && g->requires_grad) throw_no_double_backward("as_strided");
    const std::vector<int64_t>& positions = *region.positions;
    const std::vector<float> values = host_values(g, static_cast<int64_t>(positions.size()));
    std::vector<float> dense(static_cast<size_t>(element_count(region.owner_shape)), 0.0f);
    for (size_t k = 0; k < positions.size(); ++k) dense[positions[k]] += values[k];
    return {tensor_of(dense, region.owner_shape, region.owner_device)};
  };
}

// The history an owning tensor has now, as an edge (it is never a leaf that requires grad here:
// writes into those raise, and a written alias of one records into the alias alone).
Edge history_of(const Tensor& owner) {
  return {owner.grad_fn, nullptr};
}

// t's history becomes that of its region of its owning tensor's current history. The owner is
// not kept by the node: t keeps it through its base.
void record_as_region(Tensor& t) {
  const Tensor& owner = owning_tensor(t);
  record_edges(t, "as_strided", {history_of(owner)}, region_backward(region_of(t)));
  t.rebases = owner.rebases;
}

// The owner's new history after `region` of it was overwritten with src: the source's gradient
// is the gradient's elements in the region, the previous history's is the gradient with the
// region zeroed.
BackwardFn copy_slices_backward(Region region, bool to_previous, bool to_source,
                                const Tensor& src) {
  const Shape src_shape = src.shape;
  const std::string src_device = src.device;
  return [=, region = std::move(region)](const TensorPtr& g) -> TensorList {
    if (recording() && g->requires_grad) throw_no_double_backward("copy_slices");
    std::vector<float> dense = host_values(g, element_count(region.owner_shape));
    const std::vector<int64_t>& positions = *region.positions;
    TensorPtr source_grad;
    if (to_source) {
      std::vector<float> values(positions.size());
      for (size_t k = 0; k < positions.size(); ++k) values[k] = dense[positions[k]];
      source_grad = tensor_of(values, src_shape, src_device);
    }
    TensorPtr previous_grad;
    if (to_previous) {
      for (const int64_t position : positions) dense[position] = 0.0f;
      previous_grad = tensor_of(dense, region.owner_shape, region.owner_device);
    }
    return {previous_grad, source_grad};
  };
}

}  // namespace

void check_inplace(const Tensor& t) {
  if (!recording()) return;
  if (is_leaf_requiring_grad(t)) {
    throw std::runtime_error(
        "a leaf Variable that requires grad is being used in an in-place operation.");
  }
  // Through the views recorded as such; a detached tensor (no history) shares memory with its
  // source but is a leaf of its own.
  for (const Tensor* u = &t; u->grad_fn && u->base; u = u->base.get()) {
    if (is_leaf_requiring_grad(*u->base)) {
      throw std::runtime_error(
          "a view of a leaf Variable that requires grad is being used in an in-place "
          "operation.");
    }
  }
}

void copy_op(const TensorPtr& dst, const TensorPtr& src) {
  check_inplace(*dst);
  Tensor& owner = owning_tensor(*dst);
  // An alias of a leaf that requires grad (a detached one) is written alone; any other view's
  // write is part of its owner's history.
  const bool alias_of_leaf = dst->base && is_leaf_requiring_grad(owner);
  const bool in_graph = dst->requires_grad || (!alias_of_leaf && owner.requires_grad);
  const bool records = wants_grad(std::array{src}) || (in_graph && recording());
  if (!records) {
    copy_(*dst, *src);
    bump_version(*dst);
    return;
  }
  if (!is_float32(dst->dtype)) throw_typed_autograd(dst->dtype);
  const Edge source = edge_of(src);
  // The source's history may read the source by address (a result its backward differentiates
  // from), so the node keeps it alive, unless it is dst's own memory, which dst keeps.
  TensorList kept;
  if (!shares_storage(*src, *dst)) kept.push_back(src);
  copy_(*dst, *src);
  bump_version(*dst);
  if (!dst->base || alias_of_leaf) {
    // The whole tensor is the copy now; an alias of a leaf records into itself, so the leaf
    // stays a leaf.
    const std::string src_device = src->device;
    record_edges(
        *dst, "copy_", {source},
        [src_device](const TensorPtr& g) -> TensorList {
          return {to_device_op(contiguous_op(g), src_device)};
        },
        std::move(kept));
    if (!dst->base) ++dst->rebases;
    return;
  }
  Region region = region_of(*dst);
  const Edge previous = history_of(owner);
  record_edges(owner, "copy_slices", {previous, source},
               copy_slices_backward(std::move(region), previous.node != nullptr,
                                    source.node || source.leaf, *src),
               std::move(kept));
  ++owner.rebases;
  record_as_region(*dst);
}

void refresh_view_history(const TensorPtr& t) {
  if (!history_outdated(*t)) return;
  Tensor& owner = owning_tensor(*t);
  if (is_leaf_requiring_grad(*t) || !owner.grad_fn) {
    t->rebases = owner.rebases;  // a leaf of its own (a detached alias given requires_grad)
    return;
  }
  record_as_region(*t);
}
