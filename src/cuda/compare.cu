// GPU comparisons, logic and selection. The kernels of this file:
//   broadcast_map_kernel<bool, Op, T, T>     Op one of the comparisons (> and >= reflected)
//   broadcast_map_kernel<T, Op, T, T>        Op one of BitAnd, BitOr, BitXor (int32, int64, bool)
//   broadcast_map_kernel<T, BitNot, T>       int32, int64, bool
//   broadcast_map_kernel<bool, Test, T>      Test one of IsNan, IsInf, IsFinite
//   broadcast_map_kernel<T, Select, bool, T, T>
//   any_all_kernel<Op>                       Op BitOr (any) or BitAnd (all), one thread per result
#include "cuda/compare.h"

#include "cuda/broadcast_map.h"

namespace {

using BitwiseTypes = ElementTypes<int32_t, int64_t, bool>;

// Result element p is (o, i) = (p / inner, p % inner); its axis is read in increasing k.
template <typename Op>
__global__ void any_all_kernel(const bool* __restrict__ in, bool* __restrict__ out, int n_out,
                               int axis, int inner, bool identity, Op op) {
  for (int64_t p = first_index(); p < n_out; p += grid_step()) {
    const int64_t base = p / inner * axis * inner + p % inner;
    bool acc = identity;
    for (int k = 0; k < axis; ++k) acc = op(acc, in[base + int64_t{k} * inner]);
    out[p] = acc;
  }
}

}  // namespace

TensorPtr cuda_compare(CompareOp op, const TensorPtr& a, const TensorPtr& b) {
  const char* name = compare_name(op);
  require_same_dtype(*a, *b, name);
  return visit_dtype(EveryType{}, a->dtype, {name}, [&](auto zero) {
    using T = decltype(zero);
    return visit_compare(op, [&](auto f) { return mapped_tensor_cuda<bool, T, T>(name, f, a, b); });
  });
}

TensorPtr cuda_bitwise(BitwiseOp op, const TensorPtr& a, const TensorPtr& b) {
  const char* name = bitwise_name(op);
  require_same_dtype(*a, *b, name);
  return visit_dtype(BitwiseTypes{}, a->dtype, {name}, [&](auto zero) {
    using T = decltype(zero);
    return visit_bitwise(op, [&](auto f) { return mapped_tensor_cuda<T, T, T>(name, f, a, b); });
  });
}

TensorPtr cuda_bitwise_not(const TensorPtr& x) {
  return visit_dtype(BitwiseTypes{}, x->dtype, {"bitwise_not"}, [&](auto zero) {
    using T = decltype(zero);
    return mapped_tensor_cuda<T, T>("bitwise_not", BitNot{}, x);
  });
}

TensorPtr cuda_float_class(FloatClass test, const TensorPtr& x) {
  const char* name = float_class_name(test);
  return visit_dtype(EveryType{}, x->dtype, {name}, [&](auto zero) {
    using T = decltype(zero);
    return visit_float_class(test, [&](auto f) { return mapped_tensor_cuda<bool, T>(name, f, x); });
  });
}

TensorPtr cuda_where(const TensorPtr& a, const TensorPtr& b, const TensorPtr& cond) {
  require_same_dtype(*a, *b, "where");
  return visit_dtype(EveryType{}, a->dtype, {"where"}, [&](auto zero) {
    using T = decltype(zero);
    return mapped_tensor_cuda<T, bool, T, T>("where", Select{}, cond, a, b);
  });
}

TensorPtr cuda_any_all(bool all, const TensorPtr& x, const AxisSplit& split) {
  const char* name = all ? "all" : "any";
  require_cuda(*x, name);
  require_contiguous(*x, name);
  TensorPtr out = new_tensor(split.reduced_shape, "cuda", DType::bool_);
  const int n_out = out->size;
  const bool* in = static_cast<const bool*>(x->data);
  bool* result = static_cast<bool*>(out->data);
  auto launch = [&](auto op) {
    launch_kernel(any_all_kernel<decltype(op)>, dim3(capped_blocks_for(n_out)), dim3(kBlockThreads),
                  0, in, result, n_out, split.axis, split.inner, all, op);
  };
  all ? launch(BitAnd{}) : launch(BitOr{});
  check_launch();
  return out;
}
