// The in-place arithmetic and fills (t += u, t.add_(u), t.clamp_(min), t.fill_(v)): the
// out-of-place result written back through copy_op, which checks the write, bumps the version
// and, while recording, continues the tensor's history (or its owning tensor's, for a view)
// through the write.
#include <array>
#include <stdexcept>
#include <string>

#include "autograd/frontends.h"
#include "autograd/grad_mode.h"
#include "autograd/graph.h"
#include "autograd/inplace.h"
#include "tensor/copy.h"

namespace {

// The type names of the message PyTorch users know for this refusal.
const char* torch_type_name(DType dtype) {
  switch (dtype) {
    case DType::float32:
      return "Float";
    case DType::float64:
      return "Double";
    case DType::int32:
      return "Int";
    case DType::int64:
      return "Long";
    case DType::bool_:
      break;
  }
  return "Bool";
}

[[noreturn]] void throw_cannot_cast(DType result, DType dst) {
  throw std::runtime_error(std::string("result type ") + torch_type_name(result) +
                           " can't be cast to the desired output type " + torch_type_name(dst));
}

// An integer tensor cannot hold a float result: a true quotient, or arithmetic with a float.
void require_castable(ElementwiseOp op, const Tensor& dst, bool float_operand, DType operand) {
  if (!is_integer(dst.dtype)) return;
  if (float_operand) throw_cannot_cast(operand, dst.dtype);
  if (op == ElementwiseOp::DIV) throw_cannot_cast(DType::float32, dst.dtype);
}

// Writes `result` into dst, which must keep its shape (no broadcasting of the destination).
TensorPtr write_back(const TensorPtr& dst, const TensorPtr& result) {
  if (result->shape != dst->shape) {
    throw std::runtime_error("output with shape " + shape_text(dst->shape) +
                             " doesn't match the broadcast shape " + shape_text(result->shape));
  }
  copy_op(dst, result);
  return dst;
}

// A recorded copy of t ("clone", its gradient passed through): what an operation whose backward
// function reads dst's values reads instead of dst, whose values the write replaces.
TensorPtr snapshot(const TensorPtr& t) {
  TensorPtr copy = new_tensor(t->shape, t->device, t->dtype);
  copy_(*copy, *t);
  record(
      copy, "clone", {t}, [](const TensorPtr& g) -> TensorList { return {g}; }, kSavesNothing);
  return copy;
}

// Sums and differences need no values; the reading operations with a scalar are the bounds.
bool reads_operands(ElementwiseOp op, bool scalar) {
  if (scalar) return op == ElementwiseOp::MAXIMUM || op == ElementwiseOp::MINIMUM;
  return op != ElementwiseOp::ADD && op != ElementwiseOp::SUB;
}

}  // namespace

TensorPtr inplace_op(ElementwiseOp op, const TensorPtr& dst, const TensorPtr& other) {
  // Refused before any work, so a refused write records nothing.
  check_inplace(*dst);
  require_castable(op, *dst, !is_integer(other->dtype), other->dtype);
  if (!reads_operands(op, false) || !wants_grad(std::array{dst, other})) {
    return write_back(dst, elementwise(op, dst, other));
  }
  // An operand sharing dst's memory (dst itself, or a view of it) is read as it was too.
  const TensorPtr before = snapshot(dst);
  return write_back(
      dst, elementwise(op, before, shares_storage(*dst, *other) ? snapshot(other) : other));
}

TensorPtr inplace_op(ElementwiseOp op, const TensorPtr& dst, const Scalar& s) {
  check_inplace(*dst);
  require_castable(op, *dst, !s.integral, DType::float32);
  const bool keep_values = reads_operands(op, true) && wants_grad(std::array{dst});
  return write_back(dst, scalar_op(op, keep_values ? snapshot(dst) : dst, s));
}

TensorPtr fill_inplace(const TensorPtr& dst, const Scalar& value) {
  check_inplace(*dst);
  TensorPtr filled = new_tensor(dst->shape, "cpu", dst->dtype);
  visit_dtype(AllTypes{}, dst->dtype, {"fill_"}, [&](auto zero) {
    using T = decltype(zero);
    const T v = scalar_as<T>(value);
    T* elements = static_cast<T*>(filled->data);
    for (int32_t i = 0; i < filled->size; ++i) elements[i] = v;
  });
  return write_back(dst, to_device(filled, dst->device));
}
