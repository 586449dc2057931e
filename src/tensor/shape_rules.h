// Shape rules shared by the host and GPU backends: broadcasting of elementwise operands, the
// matrix-product batch rule, and the reduced shape of a reduction over one axis.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tensor/tensor.h"

// Operand layouts aligned to the broadcast result: sizes (1 for a missing leading dimension) and
// strides (0 for a missing one).
struct BroadcastLayout {
  Shape out_shape;
  Shape a_dims, a_steps;
  Shape b_dims, b_steps;
};

// Throws std::invalid_argument("Shapes are not broadcastable for elementwise op: ...").
BroadcastLayout broadcast_layout(const Tensor& a, const Tensor& b);

// The checked geometry of a matrix product a @ b. The operands may be views: their matrices
// are placed by their batch strides, and read by the backend through their last two strides.
struct MatmulGeometry {
  Shape batch_shape;  // broadcast of the operands' batch shapes
  int32_t batches;    // product of batch_shape
  int32_t m, k, n;
  // Per batch dimension, the element step between an operand's matrices; 0 where it broadcasts.
  std::vector<int64_t> a_steps, b_steps;
  Shape result_shape() const;
  // Element offset (from data) of the operand matrix that takes part in result batch i.
  int64_t a_offset(int64_t i) const;
  int64_t b_offset(int64_t i) const;
};

// Throws std::invalid_argument with the product's messages, the same on every device.
MatmulGeometry matmul_geometry(const Tensor& a, const Tensor& b);
// The geometry, then the operands' place and types as a backend reads them: both on the
// backend's device (`on_cuda`), both of a's dtype, and float32 for the float32 entries.
MatmulGeometry checked_matmul_operands(const Tensor& a, const Tensor& b, bool on_cuda,
                                       bool float32_entry);

// The values of a maximum over one axis and, per value, the position of that maximum.
using MaxResult = std::pair<TensorPtr, std::vector<int32_t>>;

// A reduction over one axis as outer x axis x inner, with the normalised dim.
struct AxisSplit {
  int32_t dim;
  int32_t outer, axis, inner;
  Shape reduced_shape;
};

// Normalises dim (negative counts from the end); throws std::out_of_range(out_of_range_message).
AxisSplit split_axis(const Shape& shape, int32_t dim, bool keepdim,
                     const char* out_of_range_message);
