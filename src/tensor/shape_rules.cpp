// Broadcast, matrix-product batch and reduced-shape rules.
#include "tensor/shape_rules.h"

#include <algorithm>
#include <stdexcept>

#include "tensor/checks.h"

BroadcastLayout broadcast_layout(const Tensor& a, const Tensor& b) {
  const size_t n = std::max(a.shape.size(), b.shape.size());
  BroadcastLayout layout;
  for (size_t i = 0; i < n; ++i) {
    // Aligned at the last dimension: position i is dimension i - (n - rank) of each operand.
    const ptrdiff_t da = ptrdiff_t(i) - ptrdiff_t(n - a.shape.size());
    const ptrdiff_t db = ptrdiff_t(i) - ptrdiff_t(n - b.shape.size());
    const int32_t sa = da < 0 ? 1 : a.shape[da], sb = db < 0 ? 1 : b.shape[db];
    if (sa != sb && sa != 1 && sb != 1) {
      throw std::invalid_argument("Shapes are not broadcastable for elementwise op: " +
                                  shape_text(a.shape) + " vs " + shape_text(b.shape));
    }
    // A size-1 dimension stretches to the other size, including 0: an empty operand gives an
    // empty result rather than one element read from it.
    layout.out_shape.push_back(sa == 1 ? sb : sa);
    layout.a_dims.push_back(sa);
    layout.a_steps.push_back(da < 0 ? 0 : a.strides[da]);
    layout.b_dims.push_back(sb);
    layout.b_steps.push_back(db < 0 ? 0 : b.strides[db]);
  }
  return layout;
}

namespace {

// t's batch strides aligned to the broadcast batch shape: 0 for a missing or size-1 dimension.
std::vector<int64_t> batch_steps(const Tensor& t, const Shape& batch_shape) {
  const ptrdiff_t shift = ptrdiff_t(t.shape.size()) - 2 - ptrdiff_t(batch_shape.size());
  std::vector<int64_t> steps(batch_shape.size(), 0);
  for (size_t d = 0; d < batch_shape.size(); ++d) {
    const ptrdiff_t position = shift + ptrdiff_t(d);
    if (position >= 0 && t.shape[position] != 1) steps[d] = t.strides[position];
  }
  return steps;
}

int64_t offset_of(int64_t i, const Shape& batch_shape, const std::vector<int64_t>& steps) {
  int64_t offset = 0;
  for (ptrdiff_t d = ptrdiff_t(batch_shape.size()) - 1; d >= 0; --d) {
    offset += steps[d] * (i % batch_shape[d]);
    i /= batch_shape[d];
  }
  return offset;
}

}  // namespace

Shape MatmulGeometry::result_shape() const {
  Shape shape = batch_shape;
  shape.push_back(m);
  shape.push_back(n);
  return shape;
}

int64_t MatmulGeometry::a_offset(int64_t i) const {
  return offset_of(i, batch_shape, a_steps);
}

int64_t MatmulGeometry::b_offset(int64_t i) const {
  return offset_of(i, batch_shape, b_steps);
}

MatmulGeometry matmul_geometry(const Tensor& a, const Tensor& b) {
  if (a.shape.size() < 2 || b.shape.size() < 2) {
    throw std::invalid_argument("matmul requires tensors with at least 2 dimensions");
  }
  MatmulGeometry g;
  g.m = a.shape[a.shape.size() - 2];
  g.k = a.shape.back();
  g.n = b.shape.back();
  if (g.k != b.shape[b.shape.size() - 2])
    throw std::invalid_argument("Shape mismatch: inner dimensions must match for matmul");
  const size_t la = a.shape.size() - 2, lb = b.shape.size() - 2, n = std::max(la, lb);
  g.batch_shape.assign(n, 1);
  for (size_t i = 0; i < n; ++i) {  // innermost batch dimension first
    const int32_t p = i < la ? a.shape[la - 1 - i] : 1, q = i < lb ? b.shape[lb - 1 - i] : 1;
    if (p != q && p != 1 && q != 1) {
      throw std::invalid_argument("Batch dimensions are not broadcastable for matmul");
    }
    // As for elementwise broadcasting, a size-1 dimension stretches to the other size, including
    // 0: an empty batch gives an empty result instead of one matrix read from an empty operand.
    g.batch_shape[n - 1 - i] = p == 1 ? q : p;
  }
  int64_t batches = 1;
  for (int32_t size : g.batch_shape) batches *= size;
  g.batches = static_cast<int32_t>(batches);
  g.a_steps = batch_steps(a, g.batch_shape);
  g.b_steps = batch_steps(b, g.batch_shape);
  return g;
}

MatmulGeometry checked_matmul_operands(const Tensor& a, const Tensor& b, bool on_cuda,
                                       bool float32_entry) {
  MatmulGeometry g = matmul_geometry(a, b);
  for (const Tensor* t : {&a, &b})
    on_cuda ? require_cuda(*t, "matmul") : require_host(*t, "matmul");
  if (float32_entry) {
    require_float32(a.dtype, "this operation");
    require_float32(b.dtype, "this operation");
  }
  require_same_dtype(a, b, "matmul");
  return g;
}

AxisSplit split_axis(const Shape& shape, int32_t dim, bool keepdim,
                     const char* out_of_range_message) {
  const int32_t rank = static_cast<int32_t>(shape.size());
  const int64_t d = dim < 0 ? int64_t{dim} + rank : dim;
  if (d < 0 || d >= rank) throw std::out_of_range(out_of_range_message);
  AxisSplit split{static_cast<int32_t>(d), 1, shape[d], 1, {}};
  for (int32_t i = 0; i < rank; ++i) {
    if (i < d) split.outer *= shape[i];
    if (i > d) split.inner *= shape[i];
    if (i != d) {
      split.reduced_shape.push_back(shape[i]);
    } else if (keepdim) {
      split.reduced_shape.push_back(1);
    }
  }
  if (split.reduced_shape.empty()) split.reduced_shape.push_back(1);
  return split;
}
