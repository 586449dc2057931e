// Front-ends of comparisons, logic, selection and the any/all reductions. Operands of mixed
// dtypes are cast to the promoted one first. Only where records: the others give bool or integer
// results, so their operands go in detached and nothing records.
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/frontends.h"
#include "autograd/gradient_shapes.h"
#include "autograd/routing.h"
#include "cpu/compare.h"
#include "cuda/compare.h"
#include "tensor/broadcast.h"
#include "tensor/checks.h"
#include "tensor/views.h"

namespace {

// The routing step's backward hook of the operations that never record.
auto no_backward = [](const auto&, const TensorPtr&) -> BackwardFn { return nullptr; };

// The checks of the backends that a cast would otherwise come before: shapes that broadcast and
// every operand on the first one's device.
void check_operands(const std::vector<const Tensor*>& operands, const char* operation) {
  broadcast_operands(operands, operation);
  for (const Tensor* t : operands) {
    operands[0]->is_cuda() ? require_cuda(*t, operation) : require_host(*t, operation);
  }
}

// Both operands checked, detached and cast to their promoted dtype.
std::array<TensorPtr, 2> promoted(const TensorPtr& a, const TensorPtr& b, const char* operation) {
  check_operands({a.get(), b.get()}, operation);
  const DType common = promote_types(a->dtype, b->dtype);
  return {cast_op(detach(a), common), cast_op(detach(b), common)};
}

// A number beside tensor a, as a 0-d tensor of the dtype they meet in.
TensorPtr number_beside(const TensorPtr& a, const Scalar& s) {
  return scalar_tensor(s, number_dtype(a->dtype, s), a->device);
}

void require_bool(const Tensor& t, const char* operation, const char* what) {
  if (t.dtype != DType::bool_) {
    throw std::runtime_error(std::string(operation) + "(): " + what +
                             " must be a bool tensor, got '" + dtype_name(t.dtype) + "'");
  }
}

}  // namespace

TensorPtr compare(CompareOp op, TensorPtr a, TensorPtr b) {
  auto host = [op](const TensorPtr& x, const TensorPtr& y) { return compare_cpu(op, x, y); };
  auto cuda = [op](const TensorPtr& x, const TensorPtr& y) { return cuda_compare(op, x, y); };
  auto [x, y] = promoted(a, b, compare_name(op));
  return route({compare_name(op), Contiguity::none}, {std::move(x), std::move(y)},
               DeviceEntries{host, host}, DeviceEntries{cuda, cuda}, no_backward);
}

TensorPtr compare(CompareOp op, TensorPtr a, const Scalar& s) {
  TensorPtr b = number_beside(a, s);
  return compare(op, std::move(a), std::move(b));
}

TensorPtr bitwise(BitwiseOp op, TensorPtr a, TensorPtr b) {
  auto host = [op](const TensorPtr& x, const TensorPtr& y) { return bitwise_cpu(op, x, y); };
  auto cuda = [op](const TensorPtr& x, const TensorPtr& y) { return cuda_bitwise(op, x, y); };
  auto [x, y] = promoted(a, b, bitwise_name(op));
  return route({bitwise_name(op), Contiguity::none}, {std::move(x), std::move(y)},
               DeviceEntries{host, host}, DeviceEntries{cuda, cuda}, no_backward);
}

TensorPtr bitwise(BitwiseOp op, TensorPtr a, const Scalar& s) {
  TensorPtr b = number_beside(a, s);
  return bitwise(op, std::move(a), std::move(b));
}

TensorPtr bitwise_not(TensorPtr x) {
  return route({"bitwise_not", Contiguity::none}, {detach(x)},
               DeviceEntries{bitwise_not_cpu, bitwise_not_cpu},
               DeviceEntries{cuda_bitwise_not, cuda_bitwise_not}, no_backward);
}

TensorPtr logical(BitwiseOp op, TensorPtr a, TensorPtr b) {
  check_operands({a.get(), b.get()}, logical_name(op));
  return bitwise(op, cast_op(detach(a), DType::bool_), cast_op(detach(b), DType::bool_));
}

TensorPtr logical_not(TensorPtr x) {
  return bitwise_not(cast_op(detach(x), DType::bool_));
}

TensorPtr float_class(FloatClass test, TensorPtr x) {
  auto host = [test](const TensorPtr& t) { return float_class_cpu(test, t); };
  auto cuda = [test](const TensorPtr& t) { return cuda_float_class(test, t); };
  return route({float_class_name(test), Contiguity::none}, {detach(x)}, DeviceEntries{host, host},
               DeviceEntries{cuda, cuda}, no_backward);
}

// The operands go in as (a, b, cond), so that the routing path is that of the values.
TensorPtr where_op(TensorPtr cond, TensorPtr a, TensorPtr b) {
  require_bool(*cond, "where", "the condition");
  check_operands({cond.get(), a.get(), b.get()}, "where");  // in the caller's order
  const DType common = promote_types(a->dtype, b->dtype);
  a = cast_op(std::move(a), common);
  b = cast_op(std::move(b), common);
  auto backward = [](const std::array<TensorPtr, 3>& ops, const TensorPtr&) -> BackwardFn {
    const TensorPtr cond = ops[2];
    const Shape a_shape = ops[0]->shape, b_shape = ops[1]->shape;
    const bool grad_a = ops[0]->requires_grad, grad_b = ops[1]->requires_grad;
    return [=](const TensorPtr& g) -> TensorList {
      const TensorPtr zero = scalar_tensor(Scalar(0.0), DType::float32, g->device);
      return {grad_a ? reduce_grad_to_shape(where_op(cond, g, zero), a_shape, 0) : nullptr,
              grad_b ? reduce_grad_to_shape(where_op(cond, zero, g), b_shape, 0) : nullptr,
              nullptr};
    };
  };
  return route({"where", Contiguity::none}, {std::move(a), std::move(b), detach(cond)},
               DeviceEntries{where_cpu, where_cpu}, DeviceEntries{cuda_where, cuda_where},
               backward);
}

TensorPtr masked_fill(TensorPtr x, TensorPtr mask, const Scalar& value) {
  require_bool(*mask, "masked_fill", "the mask");
  if (broadcast_operands({x.get(), mask.get()}, "masked_fill").shape != x->shape) {
    throw std::invalid_argument("masked_fill(): a mask of shape " + shape_text(mask->shape) +
                                " does not broadcast to the tensor's shape " +
                                shape_text(x->shape));
  }
  TensorPtr fill = scalar_tensor(value, x->dtype, x->device);
  return where_op(std::move(mask), std::move(fill), std::move(x));
}

namespace {

TensorPtr route_any_all(bool all, TensorPtr x, const AxisSplit& split) {
  // An empty operand is never read (its axis has length 0, or so does the result, which then
  // raises the constructor's error), so one element stands in for it: neither the cast nor the
  // contiguity step can copy an empty view, having no empty tensor to copy it to.
  if (x->size == 0) x = scalar_tensor(Scalar::of_integer(0), DType::bool_, x->device);
  auto host = [all, split](const TensorPtr& t) { return any_all_cpu(all, t, split); };
  auto cuda = [all, split](const TensorPtr& t) { return cuda_any_all(all, t, split); };
  return route({all ? "all" : "any", Contiguity::both_paths}, {cast_op(detach(x), DType::bool_)},
               DeviceEntries{host, host}, DeviceEntries{cuda, cuda}, no_backward);
}

}  // namespace

TensorPtr any_all(bool all, TensorPtr x) {
  const AxisSplit split{0, 1, x->size, 1, {1}};
  return route_any_all(all, std::move(x), split);
}

TensorPtr any_all(bool all, TensorPtr x, int32_t dim, bool keepdim) {
  const AxisSplit split =
      split_axis(x->shape, dim, keepdim, all ? "all() dim out of range" : "any() dim out of range");
  return route_any_all(all, std::move(x), split);
}
