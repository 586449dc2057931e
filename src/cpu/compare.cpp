// Host comparisons, logic and selection: each one strided map of its element functor.
#include "cpu/compare.h"

#include "cpu/broadcast_map.h"

namespace {

using BitwiseTypes = ElementTypes<int32_t, int64_t, bool>;

}  // namespace

// The two visits fix the element type T from a's dtype and the functor from op. mapped_tensor_cpu
// then checks that both operands are on the host, broadcasts them and writes a bool tensor,
// reading each operand through its own strides.
TensorPtr compare_cpu(CompareOp op, const TensorPtr& a, const TensorPtr& b) {
  const char* name = compare_name(op);
  require_same_dtype(*a, *b, name);
  return visit_dtype(EveryType{}, a->dtype, {name}, [&](auto zero) {
    using T = decltype(zero);
    return visit_compare(op, [&](auto f) { return mapped_tensor_cpu<bool, T, T>(name, f, a, b); });
  });
}

// Only int32, int64 and bool are dispatched, and the result keeps the operands' type.
TensorPtr bitwise_cpu(BitwiseOp op, const TensorPtr& a, const TensorPtr& b) {
  const char* name = bitwise_name(op);
  require_same_dtype(*a, *b, name);
  return visit_dtype(BitwiseTypes{}, a->dtype, {name}, [&](auto zero) {
    using T = decltype(zero);
    return visit_bitwise(op, [&](auto f) { return mapped_tensor_cpu<T, T, T>(name, f, a, b); });
  });
}

TensorPtr bitwise_not_cpu(const TensorPtr& x) {
  return visit_dtype(BitwiseTypes{}, x->dtype, {"bitwise_not"}, [&](auto zero) {
    using T = decltype(zero);
    return mapped_tensor_cpu<T, T>("bitwise_not", BitNot{}, x);
  });
}

TensorPtr float_class_cpu(FloatClass test, const TensorPtr& x) {
  const char* name = float_class_name(test);
  return visit_dtype(EveryType{}, x->dtype, {name}, [&](auto zero) {
    using T = decltype(zero);
    return visit_float_class(test, [&](auto f) { return mapped_tensor_cpu<bool, T>(name, f, x); });
  });
}

TensorPtr where_cpu(const TensorPtr& a, const TensorPtr& b, const TensorPtr& cond) {
  require_same_dtype(*a, *b, "where");
  return visit_dtype(EveryType{}, a->dtype, {"where"}, [&](auto zero) {
    using T = decltype(zero);
    // The condition's bytes read as integers (a bool tensor holds 0 or 1): the compiler then
    // vectorises the select, which it does not over bool loads.
    auto select = [](uint8_t c, T x, T y) { return Select{}(c != 0, x, y); };
    // The In list (uint8_t, T, T) must follow the operand order cond, a, b, because each type
    // casts the matching operand's data pointer; reordering one without the other would read the
    // wrong buffers as the wrong type.
    return mapped_tensor_cpu<T, uint8_t, T, T>("where", select, cond, a, b);
  });
}

// x is taken as contiguous [outer, axis, inner]. For shape (2, 3, 4) reduced over the middle axis,
// element (o, k, i) sits at (o * 3 + k) * 4 + i and its result (o, i) at o * 4 + i. Ranges of
// outer indices run in parallel, each writing its own slice of the result.
TensorPtr any_all_cpu(bool all, const TensorPtr& x, const AxisSplit& split) {
  const char* name = all ? "all" : "any";
  require_host(*x, name);
  require_contiguous(*x, name);
  TensorPtr out = new_tensor(split.reduced_shape, x->device, DType::bool_);
  const bool* in = static_cast<const bool*>(x->data);
  bool* result = static_cast<bool*>(out->data);
  // Widened to 64 bits before multiplying, so the product of three int32 counts cannot overflow.
  const int64_t work = int64_t{split.outer} * split.axis * split.inner;
  const WithoutInterpreterLock unlocked(work);
  auto reduce = [&](auto f) {
    parallel_ranges(split.outer, work, [&](int64_t first, int64_t last) {
      for (int64_t o = first; o < last; ++o) {
        for (int32_t i = 0; i < split.inner; ++i) {
          bool acc = all;  // the identity: all of nothing is true, any of nothing false
          for (int32_t k = 0; k < split.axis; ++k) {
            acc = f(acc, in[(o * split.axis + k) * split.inner + i]);
          }
          result[o * split.inner + i] = acc;
        }
      }
    });
  };
  // Every element along the axis is combined; there is no early exit once the answer is already
  // fixed.
  all ? reduce(BitAnd{}) : reduce(BitOr{});
  return out;
}
