// GPU arithmetic between a tensor and a scalar on either side: float32 in one fused float4 launch
// with the scalar held in a register, float64/int32/int64 in a plain launch.
//
// The kernels of this file by name, and the template instantiation each one is:
//   scalar_elementwise_vectorized<op>  pointwise_fused_kernel<float, RightScalar<Op, float>, float>
//   scalar_op_scalar_kernel<T, Op>     pointwise_scalar_kernel<T, RightScalar<Op, T>, T>
// with Op one of AddOp, SubOp, MulOp, DivOp, Reflected<SubOp>, Reflected<DivOp> (integer division
// by the elements: Reflected<FlaggedDivOp>) and T = double, int32_t, int64_t.
#include "cuda/scalar.h"

#include <stdexcept>
#include <type_traits>

#include "cuda/pointwise_kernels.h"
#include "cuda/zero_divisor.h"
#include "tensor/checks.h"

namespace {

// f(x, s) for a fixed scalar s: x op s, or s op x when Op is Reflected.
template <typename Op, typename T>
struct RightScalar {
  Op op;
  T s;
  __device__ T operator()(T x) const { return op(x, s); }
};

}  // namespace

TensorPtr cuda_scalar_op_f32(ElementwiseOp op, ScalarSide side, const TensorPtr& x, float s) {
  // Created first, as on the host: an operand with no elements fails here whatever its layout.
  TensorPtr out = new_tensor(x->shape, "cuda");
  require_cuda(*x, "this operation");
  require_contiguous(*x, "Elementwise CUDA op");
  float* r = data_f32(*out);
  const float* in = data_f32(*x);
  const int32_t n = out->size;
  visit_scalar_op(op, side, [&](auto f) {
    launch_pointwise_fused(fused_vector_grid(n), r, n, RightScalar<decltype(f), float>{f, s}, in);
  });
  check_launch();
  return out;
}

TensorPtr cuda_scalar_op_typed(ElementwiseOp op, ScalarSide side, const TensorPtr& x,
                               const Scalar& s) {
  const char* name = op_name(op);
  return visit_dtype(TypedTypes{}, x->dtype, {scalar_op_name(op)}, [&](auto zero) {
    using T = decltype(zero);
    require_cuda(*x, name);
    const T t = scalar_as<T>(s);
    const bool integer_division = std::is_integral_v<T> && op == ElementwiseOp::DIV;
    if (integer_division && side == ScalarSide::right && t == 0) {
      throw_integer_division_by_zero(name);
    }
    // Created before the layout check, as on the host: an operand with no elements fails here.
    TensorPtr out = new_tensor(x->shape, "cuda", x->dtype);
    if (!x->is_contiguous()) {
      throw std::invalid_argument(
          "Scalar ops require a contiguous tensor for non-float32 dtypes. Call .contiguous() "
          "first.");
    }
    T* r = static_cast<T*>(out->data);
    const T* in = static_cast<const T*>(x->data);
    if (integer_division && side == ScalarSide::left) {
      // Every element is a divisor: the kernel reports a zero one.
      const DeviceFlag zero_divisor;
      const Reflected<FlaggedDivOp> f{{zero_divisor.get()}};
      launch_pointwise_plain(r, out->size, RightScalar<decltype(f), T>{f, t}, in);
      check_launch();
      if (zero_divisor.raised()) throw_integer_division_by_zero(name);
      return out;
    }
    visit_scalar_op(op, side, [&](auto f) {
      launch_pointwise_plain(r, out->size, RightScalar<decltype(f), T>{f, t}, in);
    });
    check_launch();
    return out;
  });
}
