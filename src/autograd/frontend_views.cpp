// The recording forms of the views, device moves and indexing: the bare tensor operation, then,
// when grad mode is on and the source requires grad, a node whose backward function carries the
// result's gradient back to the source.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "autograd/frontends.h"
#include "autograd/grad_mode.h"
#include "autograd/graph.h"
#include "device/memory.h"
#include "tensor/access.h"
#include "tensor/copy.h"
#include "tensor/device_name.h"
#include "tensor/views.h"

namespace {

// The recording step of the views, and of their backward functions in a pass that records: one
// input, the source. The backward function comes from `make_backward`, called only when the
// result records: a view taken with nothing to record (inference, plain indexing) builds no
// closure.
template <typename MakeBackward>
TensorPtr recorded(const TensorPtr& source, const TensorPtr& result, const char* name,
                   MakeBackward make_backward) {
  if (wants_grad(std::array{source})) {
    record(result, name, {source}, BackwardFn(make_backward()), kSavesNothing);
  }
  return result;
}

// What indexing selected, kept for its backward pass.
struct Selection {
  Shape source_shape;
  std::string device;
  DType dtype;
  std::vector<IndexRecord> records;
  Shape result_shape;
};

// The view of `t` (contiguous, of the source's shape) that the selection's records pick out.
TensorPtr selection_view(const TensorPtr& t, const Selection& s) {
  int64_t offset = 0;
  Shape strides;
  for (size_t l = 0; l < s.records.size(); ++l) {
    const IndexRecord& r = s.records[l];
    const int64_t stride = t->strides[l];
    offset += (r.is_int ? r.index : r.start) * stride;
    // Held at the 32-bit limits as the forward view's: such a step selects one element at most.
    if (!r.is_int)
      strides.push_back(static_cast<int32_t>(
          std::clamp<int64_t>(r.step * stride, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max())));
  }
  return make_view(t, static_cast<int32_t>(offset), s.result_shape, strides);
}

// A zero tensor of the source's shape with g's elements at the selected positions. The positions
// are distinct, so writing equals accumulating. A float32 gradient on the source's device is
// written through the selection's view of the zeros (one kernel on the GPU, one strided pass on
// the host); otherwise g crosses between host and GPU once each way.
TensorPtr scatter_selection(const Selection& s, const TensorPtr& g) {
  if (g->shape != s.result_shape || g->dtype != s.dtype) {
    throw std::invalid_argument("getitem backward: gradient of shape " + shape_text(g->shape) +
                                " and dtype " + dtype_name(g->dtype) + " does not match the " +
                                dtype_name(s.dtype) + " selection of shape " +
                                shape_text(s.result_shape));
  }
  if (is_float32(s.dtype) && g->device == s.device) {
    TensorPtr out = new_tensor(s.source_shape, s.device, s.dtype);
    fill_zero(*out);
    if (g->size > 0) copy_(*selection_view(out, s), *g);
    return out;
  }
  const size_t element = dtype_size(s.dtype);
  std::vector<char> values(element * static_cast<size_t>(g->size));
  gather_to_host(*g, values.data());
  TensorPtr out = new_tensor(s.source_shape, s.device, s.dtype);
  std::vector<char> dense(element * static_cast<size_t>(out->size), 0);
  const Shape source_strides = contiguous_strides(s.source_shape);
  Shape q(s.result_shape.size(), 0);  // row-major position in the selection
  for (int32_t k = 0; k < g->size; ++k) {
    int64_t offset = 0;
    size_t o = 0;  // the selection's dimension that the next non-int source dimension maps to
    for (size_t l = 0; l < s.records.size(); ++l) {
      const IndexRecord& r = s.records[l];
      const int64_t index = r.is_int ? r.index : int64_t{q[o++]} * r.step + r.start;
      offset += index * source_strides[l];
    }
    std::memcpy(dense.data() + offset * int64_t(element), values.data() + int64_t{k} * element,
                element);
    for (size_t d = q.size(); d-- > 0;) {  // advance q like an odometer
      if (++q[d] < s.result_shape[d]) break;
      q[d] = 0;
    }
  }
  if (out->is_cuda()) {
    copy_to_device(out->data, dense.data(), dense.size());
  } else {
    std::memcpy(out->data, dense.data(), dense.size());
  }
  return out;
}

}  // namespace

TensorPtr to_device_op(const TensorPtr& t, const std::string& device) {
  TensorPtr result = to_device(t, device_name(device));
  if (result == t) return result;
  return recorded(t, result, "to_device", [&] {
    return [source_device = t->device](const TensorPtr& g) -> TensorList {
      return {to_device_op(g, source_device)};
    };
  });
}

TensorPtr transpose_op(const TensorPtr& t, int32_t dim0, int32_t dim1) {
  return recorded(t, transpose(t, dim0, dim1), "transpose", [=] {
    return [dim0, dim1](const TensorPtr& g) {
      return TensorList{contiguous_op(transpose_op(g, dim0, dim1))};
    };
  });
}

TensorPtr transpose_all_op(const TensorPtr& t) {
  return recorded(t, transpose_all(t), "transpose_all", [] {
    return [](const TensorPtr& g) { return TensorList{contiguous_op(transpose_all_op(g))}; };
  });
}

TensorPtr view_op(const TensorPtr& t, const Shape& shape) {
  return recorded(t, view(t, shape), "view", [&] {
    return [source_shape = t->shape](const TensorPtr& g) {
      return TensorList{reshape_op(g, source_shape)};
    };
  });
}

TensorPtr reshape_op(const TensorPtr& t, const Shape& shape) {
  return recorded(t, reshape(t, shape), "reshape", [&] {
    return [source_shape = t->shape](const TensorPtr& g) {
      return TensorList{reshape_op(g, source_shape)};
    };
  });
}

TensorPtr getitem_op(const TensorPtr& t, const std::vector<IndexItem>& items) {
  // The selection's records are only kept for a backward pass.
  if (!wants_grad(std::array{t})) return getitem(t, items);
  Selection selection{t->shape, t->device, t->dtype, {}, {}};
  TensorPtr result = getitem(t, items, &selection.records);
  selection.result_shape = result->shape;
  // In a pass that records, the scatter records too: its adjoint is the same selection.
  return recorded(t, result, "getitem", [&] {
    return [selection = std::move(selection), items](const TensorPtr& g) {
      return TensorList{recorded(g, scatter_selection(selection, g), "getitem_backward", [&] {
        return [items](const TensorPtr& gg) { return TensorList{getitem_op(gg, items)}; };
      })};
    };
  });
}
