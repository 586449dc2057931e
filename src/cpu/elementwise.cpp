// Host elementwise arithmetic. Contiguous equal shapes run one parallel vectorisable loop; every
// other float32 case is the broadcast map's walk with per-operand strides (0 along broadcast
// dimensions): by rows, or in tiles where an operand is transposed.
#include "cpu/elementwise.h"

#include <algorithm>

#include "cpu/broadcast_map.h"

#include "tensor/checks.h"
#include "tensor/copy.h"
#include "tensor/interpreter_lock.h"
#include "tensor/parallel.h"
#include "tensor/shape_rules.h"
#include "tensor/strided.h"

namespace {

// Each index is independent, so ranges of [0, n) run in parallel, with n also passed as the work
// estimate. The lambda holds its own copies of op and the pointers.
template <typename Op>
void contiguous_loop(Op op, const float* a, const float* b, float* out, int64_t n) {
  const WithoutInterpreterLock unlocked(n);
  parallel_ranges(n, n, [=](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) out[i] = op(a[i], b[i]);
  });
}

// out (row-major, out_shape) = a op b, where a and b are read through steps aligned to out_shape.
template <typename Op>
void strided_loop(Op op, const float* a, const Shape& a_steps, const float* b, const Shape& b_steps,
                  const Shape& out_shape, float* out) {
  // Both operands go through the broadcast map, which tiles the last two dimensions when one
  // operand is a transposed view and otherwise walks rows.
  broadcast_map_cpu(op, out, BroadcastOperands{out_shape, {a_steps, b_steps}}, a, b);
}

// Steps with 0 along the dimensions an operand is broadcast over (its size there is 1).
Shape broadcast_steps(const Shape& dims, const Shape& steps) {
  // Example: a of shape (1, 4) with steps (4, 1) under an output of (3, 4) gets steps (0, 1), so
  // each of the three output rows reads a's single row.
  Shape result(steps.size());
  for (size_t d = 0; d < steps.size(); ++d) result[d] = dims[d] == 1 ? 0 : steps[d];
  return result;
}

void require_both_on_host(const Tensor& a, const Tensor& b, ElementwiseOp op) {
  require_host(a, op_name(op));
  require_host(b, op_name(op));
}

}  // namespace

// Equal shapes only; any difference in shape goes to the broadcast path. Views with other strides
// are read in place through their own strides rather than copied first.
TensorPtr elementwise_cpu_f32(ElementwiseOp op, const TensorPtr& a, const TensorPtr& b) {
  if (a->shape != b->shape) return elementwise_broadcast_cpu_f32(op, a, b);
  require_both_on_host(*a, *b, op);
  TensorPtr out = new_tensor(a->shape, "cpu");
  visit_op(op, [&](auto f) {
    if (a->is_contiguous() && b->is_contiguous()) {
      const float* x = data_f32(*a);
      const float* y = data_f32(*b);
      contiguous_loop(f, x, y, data_f32(*out), a->size);
    } else {
      require_float32(a->dtype, "get_scalar_flat");
      require_float32(b->dtype, "get_scalar_flat");
      strided_loop(f, static_cast<const float*>(a->data), a->strides,
                   static_cast<const float*>(b->data), b->strides, a->shape, data_f32(*out));
    }
  });
  return out;
}

TensorPtr elementwise_broadcast_cpu_f32(ElementwiseOp op, const TensorPtr& a, const TensorPtr& b) {
  // The layout aligns both operands to the output's rank. broadcast_steps then zeroes the steps of
  // their size-1 dimensions, so one strided walk covers every broadcast case.
  const BroadcastLayout layout = broadcast_layout(*a, *b);
  require_both_on_host(*a, *b, op);
  TensorPtr out = new_tensor(layout.out_shape, "cpu");
  const float* y = data_f32(*b);
  const float* x = data_f32(*a);
  visit_op(op, [&](auto f) {
    strided_loop(f, x, broadcast_steps(layout.a_dims, layout.a_steps), y,
                 broadcast_steps(layout.b_dims, layout.b_steps), layout.out_shape, data_f32(*out));
  });
  return out;
}

// For the dtypes in TypedTypes, shapes must match exactly. Both operands are made contiguous so
// that a plain indexed loop can read them, and that loop runs serially on the calling thread.
TensorPtr elementwise_cpu_typed(ElementwiseOp op, const TensorPtr& a, const TensorPtr& b) {
  return visit_dtype(TypedTypes{}, a->dtype, {op_name(op)}, [&](auto zero) {
    using T = decltype(zero);
    if (a->shape != b->shape) {
      throw std::invalid_argument("Broadcasting is not yet supported for non-float32 dtypes.");
    }
    require_both_on_host(*a, *b, op);
    require_same_dtype(*a, *b, op_name(op));
    const TensorPtr da = contiguous(a), db = contiguous(b);
    const T* x = static_cast<const T*>(da->data);
    const T* y = static_cast<const T*>(db->data);
    if constexpr (std::is_integral_v<T>) {
      // For integer types, the whole divisor is checked before dividing, so a zero anywhere throws
      // before any output is allocated or computed.
      if (op == ElementwiseOp::DIV && std::find(y, y + db->size, T{0}) != y + db->size) {
        throw_integer_division_by_zero(op_name(op));
      }
    }
    TensorPtr out = new_tensor(a->shape, a->device, a->dtype);
    T* z = static_cast<T*>(out->data);
    const WithoutInterpreterLock unlocked(a->size);
    visit_op(op, [&](auto f) {
      for (int32_t i = 0; i < a->size; ++i) z[i] = f(x[i], y[i]);
    });
    return out;
  });
}
