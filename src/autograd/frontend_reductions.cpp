// Front-ends of the matrix product and the reductions, and their backward functions.
#include <array>
#include <vector>

#include "autograd/frontends.h"
#include "autograd/grad_mode.h"
#include "autograd/gradient_shapes.h"
#include "autograd/routing.h"
#include "cpu/matmul.h"
#include "cpu/reductions.h"
#include "cuda/matmul.h"
#include "cuda/reductions.h"
#include "tensor/shape_rules.h"
#include "tensor/views.h"

namespace {

// The matrices of t transposed (its last two dimensions swapped), as a recording view: the
// product reads it through a transpose flag, so the gradients cost no copy, and a pass that
// creates a graph differentiates them again.
TensorPtr transposed_matrices(const TensorPtr& t) {
  const int32_t rank = static_cast<int32_t>(t->shape.size());
  return transpose_op(t, rank - 2, rank - 1);
}

// g repeated along every dimension that the reduction removed (g has size 1 there); an empty
// dimension is repeated 0 times, so the gradient keeps the operand's shape.
TensorPtr broadcast_to(TensorPtr g, const Shape& shape) {
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] != 1) g = broadcast_axis(g, static_cast<int32_t>(d), shape[d]);
  }
  return g;
}

}  // namespace

TensorPtr matmul(TensorPtr a, TensorPtr b) {
  auto host_typed = [](const TensorPtr& x, const TensorPtr& y) {
    return x->dtype == DType::float64 ? matmul_cpu_f64(x, y) : matmul_cpu_int(x, y);
  };
  auto cuda_typed = [](const TensorPtr& x, const TensorPtr& y) {
    return x->dtype == DType::float64 ? cuda_matmul_f64(x, y) : cuda_matmul_int(x, y);
  };
  // Batch dimensions that broadcasting added or stretched are summed back; the matrices are not.
  // An operand that does not require grad gets no gradient: the pass would throw it away.
  auto backward = [](const std::array<TensorPtr, 2>& ops, const TensorPtr&) -> BackwardFn {
    const TensorPtr a = ops[0], b = ops[1];
    return [a, b](const TensorPtr& g) -> TensorList {
      // A host float32 matrix against a batch (a convolution's weight against its columns):
      // the products summed as they are made.
      const bool summed_on_host = !recording() && !g->is_cuda() && is_float32(g->dtype) &&
                                  a->shape.size() == 2 && b->shape.size() > 2;
      if (a->requires_grad && summed_on_host) {
        return {matmul_batch_sum_cpu_f32(g, transposed_matrices(b)),
                b->requires_grad
                    ? reduce_grad_to_shape(matmul(transposed_matrices(a), g), b->shape, 2)
                    : nullptr};
      }
      return {
          a->requires_grad ? reduce_grad_to_shape(matmul(g, transposed_matrices(b)), a->shape, 2)
                           : nullptr,
          b->requires_grad ? reduce_grad_to_shape(matmul(transposed_matrices(a), g), b->shape, 2)
                           : nullptr};
    };
  };
  return route({"matmul", Contiguity::none, kSavesOperands}, {std::move(a), std::move(b)},
               DeviceEntries{matmul_cpu_f32, host_typed},
               DeviceEntries{cuda_matmul_f32, cuda_typed}, backward);
}

// The typed sums take no contiguity step: their backends reject strided operands.
TensorPtr sum_all(TensorPtr x) {
  auto backward = [](const std::array<TensorPtr, 1>& ops, const TensorPtr&) -> BackwardFn {
    const Shape shape = ops[0]->shape;
    return [shape](const TensorPtr& g) -> TensorList {
      return {broadcast_to(reshape_op(g, Shape(shape.size(), 1)), shape)};
    };
  };
  return route({"sum_all", Contiguity::float32_path, kSavesNothing}, {std::move(x)},
               DeviceEntries{sum_all_cpu, sum_all_cpu_typed},
               DeviceEntries{cuda_sum_all, cuda_sum_all_typed}, backward);
}

TensorPtr sum_axis(TensorPtr x, int32_t dim, bool keepdim) {
  auto host_float32 = [=](const TensorPtr& t) { return sum_axis_cpu(t, dim, keepdim); };
  auto host_typed = [=](const TensorPtr& t) { return sum_axis_cpu_typed(t, dim, keepdim); };
  auto cuda_float32 = [=](const TensorPtr& t) { return cuda_sum_axis(t, dim, keepdim); };
  auto cuda_typed = [=](const TensorPtr& t) { return cuda_sum_axis_typed(t, dim, keepdim); };
  auto backward = [=](const std::array<TensorPtr, 1>& ops, const TensorPtr&) -> BackwardFn {
    const int32_t rank = static_cast<int32_t>(ops[0]->shape.size());
    const int32_t axis = dim < 0 ? dim + rank : dim;  // the backend has range-checked it
    const int32_t size = ops[0]->shape[axis];
    return [=](const TensorPtr& g) -> TensorList {
      TensorPtr kept = g;
      if (!keepdim && rank > 1) {  // put back the reduced dimension, with length 1
        Shape shape = g->shape;
        shape.insert(shape.begin() + axis, 1);
        kept = reshape_op(g, shape);
      }
      return {broadcast_axis(kept, axis, size)};
    };
  };
  return route({"sum_axis", Contiguity::float32_path, kSavesNothing}, {std::move(x)},
               DeviceEntries{host_float32, host_typed}, DeviceEntries{cuda_float32, cuda_typed},
               backward);
}

TensorPtr max_axis(TensorPtr x, int32_t dim, bool keepdim) {
  // The float32 path's positions of the maxima, for the backward function: on the host or, on
  // "cuda", as an int32 device tensor.
  std::vector<int32_t> positions;
  TensorPtr device_positions;
  auto host_float32 = [&](const TensorPtr& t) {
    // Positions are kept only when the result will record its backward function.
    MaxResult found = max_axis_cpu(t, dim, keepdim, wants_grad(std::array{t}));
    positions = std::move(found.second);
    return found.first;
  };
  auto host_typed = [=](const TensorPtr& t) { return max_axis_cpu_typed(t, dim, keepdim); };
  auto cuda_float32 = [&](const TensorPtr& t) {
    auto [values, found] = cuda_max_axis(t, dim, keepdim, wants_grad(std::array{t}));
    device_positions = std::move(found);
    return values;
  };
  auto cuda_typed = [=](const TensorPtr& t) { return cuda_max_axis_typed(t, dim, keepdim); };
  // Each reduced element's gradient goes to the position of its (first) maximum. In a pass that
  // records: g repeated along the axis times the constant mask of those positions.
  auto backward = [&](const std::array<TensorPtr, 1>& ops, const TensorPtr&) -> BackwardFn {
    const Shape shape = ops[0]->shape;
    const AxisSplit split = split_axis(shape, dim, keepdim, "max() dim out of range");
    const bool on_cuda = ops[0]->is_cuda();
    return [=, positions = std::move(positions),
            device_positions = std::move(device_positions)](const TensorPtr& g) -> TensorList {
      auto scatter = [&](const TensorPtr& grad) {
        return on_cuda
                   ? cuda_max_axis_backward(grad, device_positions, shape, split.axis, split.inner)
                   : max_axis_backward_cpu(grad, positions, shape, split.axis, split.inner);
      };
      if (!recording()) return {scatter(g)};
      Shape kept = shape;
      kept[split.dim] = 1;
      const TensorPtr mask = scatter(ones_like_f32(*g));
      return {elementwise(ElementwiseOp::MUL,
                          broadcast_axis(reshape_op(g, kept), split.dim, shape[split.dim]), mask)};
    };
  };
  return route({"max_axis", Contiguity::both_paths, kSavesNothing}, {std::move(x)},
               DeviceEntries{host_float32, host_typed}, DeviceEntries{cuda_float32, cuda_typed},
               backward);
}
