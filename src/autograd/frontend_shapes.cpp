// Front-ends of the dimension views (permute, unsqueeze, squeeze, expand, narrow), of cat and of
// tril/triu, with their backward functions.
#include <array>
#include <string>

#include "autograd/block_gradients.h"
#include "autograd/frontends.h"
#include "autograd/gradient_shapes.h"
#include "autograd/graph.h"
#include "autograd/routing.h"
#include "autograd/shape_frontends.h"
#include "cpu/indexing.h"
#include "cuda/indexing.h"
#include "tensor/access.h"
#include "tensor/copy.h"
#include "tensor/shape_views.h"
#include "tensor/views.h"

namespace {

using One = std::array<TensorPtr, 1>;

// A view routed like every operation: the same view on both devices and paths, no saved values.
template <typename MakeView, typename Backward>
TensorPtr routed_view(const char* name, TensorPtr t, MakeView make, Backward backward) {
  const DeviceEntries entries{make, make};
  return route({name, Contiguity::none, kSavesNothing}, {std::move(t)}, entries, entries, backward);
}

// Back to the source's shape: the gradient of views that only add or drop unit dimensions. The
// view gradients are recording operations, so a pass that creates a graph keeps g's.
auto reshape_back(const One& ops, const TensorPtr&) -> BackwardFn {
  const Shape shape = ops[0]->shape;
  return [shape](const TensorPtr& g) -> TensorList { return {reshape_op(g, shape)}; };
}

}  // namespace

TensorPtr permute_op(TensorPtr t, const std::vector<int32_t>& dims) {
  auto backward = [dims](const One& ops, const TensorPtr&) -> BackwardFn {
    std::vector<int32_t> inverse(dims.size());
    const int32_t rank = static_cast<int32_t>(dims.size());
    for (int32_t i = 0; i < rank; ++i) inverse[dims[i] < 0 ? dims[i] + rank : dims[i]] = i;
    (void)ops;
    return [inverse](const TensorPtr& g) -> TensorList {
      return {contiguous_op(permute_op(g, inverse))};
    };
  };
  return routed_view(
      "permute", std::move(t), [&](const TensorPtr& x) { return permute(x, dims); }, backward);
}

TensorPtr unsqueeze_op(TensorPtr t, int32_t dim) {
  return routed_view(
      "unsqueeze", std::move(t), [dim](const TensorPtr& x) { return unsqueeze(x, dim); },
      reshape_back);
}

TensorPtr squeeze_op(TensorPtr t, std::optional<int32_t> dim) {
  return routed_view(
      "squeeze", std::move(t), [dim](const TensorPtr& x) { return squeeze(x, dim); }, reshape_back);
}

// The stride-0 dimensions read one element many times: its gradient is their sum.
TensorPtr expand_op(TensorPtr t, const Shape& sizes) {
  auto backward = [](const One& ops, const TensorPtr&) -> BackwardFn {
    const Shape shape = ops[0]->shape;
    return [shape](const TensorPtr& g) -> TensorList {
      return {reshape_op(reduce_grad_to_shape(g, shape, 0), shape)};
    };
  };
  return routed_view(
      "expand", std::move(t), [&](const TensorPtr& x) { return expand(x, sizes); }, backward);
}

// The gradient is zero outside the range: g goes into place as one block. The node names its
// block, so a pass that does not record gathers the blocks of one input (a split's pieces) into
// one gradient instead of running this for each.
TensorPtr narrow_op(TensorPtr t, int32_t dim, int64_t start, int64_t length) {
  std::shared_ptr<const BlockGradient> block;
  auto backward = [&](const One& ops, const TensorPtr&) -> BackwardFn {
    const Shape& shape = ops[0]->shape;
    const int32_t d = resolve_dim(dim, shape.size(), "narrow");  // checked by the view already
    block = std::make_shared<const BlockGradient>(
        BlockGradient{shape, ops[0]->device, d, start < 0 ? start + shape[d] : start, length});
    return [block](const TensorPtr& g) -> TensorList { return {place_blocks({{g, block}})}; };
  };
  TensorPtr out = routed_view(
      "narrow", std::move(t), [=](const TensorPtr& x) { return narrow(x, dim, start, length); },
      backward);
  if (block && out->grad_fn) out->grad_fn->block = block;
  return out;
}

TensorPtr cat_op(const std::vector<TensorPtr>& tensors, int32_t dim) {
  if (tensors.empty()) throw std::invalid_argument("cat(): expected a non-empty list of tensors");
  const TensorPtr& first = tensors[0];
  const size_t rank = first->shape.size();
  if (rank == 0) throw std::invalid_argument("cat(): zero-dimensional tensors cannot be joined");
  const int32_t d = resolve_dim(dim, rank, "cat");
  int64_t total = 0;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = *tensors[i];
    if (t.dtype != first->dtype || t.device != first->device) {
      throw std::runtime_error("cat(): tensor " + std::to_string(i) + " (" + dtype_name(t.dtype) +
                               " on " + t.device + ") differs in dtype or device from tensor 0 (" +
                               dtype_name(first->dtype) + " on " + first->device + ")");
    }
    bool fits = t.shape.size() == rank;
    for (size_t k = 0; fits && k < rank; ++k)
      fits = int32_t(k) == d || t.shape[k] == first->shape[k];
    if (!fits) {
      throw std::invalid_argument("cat(): tensor " + std::to_string(i) + " of shape " +
                                  shape_text(t.shape) + " does not match tensor 0 of shape " +
                                  shape_text(first->shape) + " outside dimension " +
                                  std::to_string(d));
    }
    total += t.shape[d];
  }
  if (total > INT32_MAX) throw std::invalid_argument("cat(): the result is too large");
  const bool records = wants_grad(tensors);
  if (records && !is_float32(first->dtype)) throw_typed_autograd(first->dtype);
  Shape shape = first->shape;
  shape[d] = static_cast<int32_t>(total);
  TensorPtr out = new_tensor(shape, first->device, first->dtype);
  int64_t inner = 1;
  for (size_t k = size_t(d) + 1; k < rank; ++k) inner *= shape[k];
  int64_t offset = 0;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // start and length along d, per tensor
  for (const TensorPtr& t : tensors) {
    if (t->size > 0) {
      const TensorPtr dense = contiguous(t);
      const int64_t length = int64_t{t->shape[d]} * inner;
      out->is_cuda() ? cuda_copy_block(*out, offset * inner, *dense, length, total * inner)
                     : copy_block_cpu(*out, offset * inner, *dense, length, total * inner);
    }
    ranges.emplace_back(offset, t->shape[d]);
    offset += t->shape[d];
  }
  if (records) {
    record(
        out, "cat", tensors,
        [ranges, d](const TensorPtr& g) {
          TensorList grads;
          for (const auto& [start, length] : ranges) {
            grads.push_back(contiguous(narrow(g, d, start, length)));
          }
          return grads;
        },
        kSavesNothing);
  }
  return out;
}

TensorPtr triangle_op(TensorPtr t, int64_t diagonal, bool lower) {
  const char* name = lower ? "tril" : "triu";
  if (t->shape.size() < 2) {
    throw std::invalid_argument(std::string(name) +
                                "(): expected a tensor of at least 2 "
                                "dimensions, got " +
                                std::to_string(t->shape.size()));
  }
  auto host = [=](const TensorPtr& x) { return triangle_cpu(*x, diagonal, lower); };
  auto cuda = [=](const TensorPtr& x) { return cuda_triangle(*x, diagonal, lower); };
  auto backward = [=](const One&, const TensorPtr&) -> BackwardFn {
    return [=](const TensorPtr& g) -> TensorList {
      const TensorPtr dense = contiguous(g);
      return {dense->is_cuda() ? cuda_triangle(*dense, diagonal, lower)
                               : triangle_cpu(*dense, diagonal, lower)};
    };
  };
  return route({name, Contiguity::both_paths, kSavesNothing}, {std::move(t)},
               DeviceEntries{host, host}, DeviceEntries{cuda, cuda}, backward);
}
