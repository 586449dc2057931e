// GPU elementwise arithmetic between two tensors: float32 operands of equal shapes in one fused
// float4 launch, broadcast float32 operands one thread per result element through their strides,
// and float64/int32/int64 operands of equal shapes in a split vector launch.
//
// The kernels of this file by name, and the template instantiation each one is:
//   vector_elementwise_vectorized<op>   pointwise_fused_kernel<float, Op, float, float>
//   broadcast_elementwise_kernel<op>    broadcast_elementwise_kernel<Op>
//   elementwise_scalar_kernel<T, Op>    pointwise_scalar_kernel<T, Op, T, T>
//   elementwise_vec4_kernel_i32<Op>     pointwise_vector_kernel<int32_t, Op, int32_t, int32_t>
//   elementwise_vec2_kernel_f64<Op>     pointwise_vector_kernel<double, Op, double, double>
//   elementwise_vec2_kernel_i64<Op>     pointwise_vector_kernel<int64_t, Op, int64_t, int64_t>
// with Op one of AddOp, SubOp, MulOp, DivOp (integer division: FlaggedDivOp, cuda/zero_divisor.h).
#include "cuda/elementwise.h"

#include <stdexcept>
#include <string>
#include <type_traits>

#include "cuda/pointwise_kernels.h"
#include "cuda/zero_divisor.h"
#include "device/strided_gather.h"
#include "tensor/checks.h"
#include "tensor/shape_rules.h"

namespace {

// Result sizes and both operands' sizes and strides aligned to the result rank, passed by value
// as a kernel parameter (164 bytes) rather than copied to device memory.
struct BroadcastShapeInfo {
  int out_shape[MAX_DIMS];
  int a_shape[MAX_DIMS];
  int a_strides[MAX_DIMS];
  int b_shape[MAX_DIMS];
  int b_strides[MAX_DIMS];
  int ndim;
};

// Element offset of an operand for result element idx: its coordinates along the result's
// dimensions, times the operand's strides except where the operand is broadcast (size 1).
__device__ inline int broadcast_offset(int idx, const int* out_shape, const int* shape,
                                       const int* strides, int ndim) {
  int offset = 0;
  for (int d = ndim - 1; d >= 0; --d) {
    const int c = idx % out_shape[d];
    idx /= out_shape[d];
    if (shape[d] != 1) offset += c * strides[d];
  }
  return offset;
}

template <typename Op>
__global__ void broadcast_elementwise_kernel(const float* __restrict__ a,
                                             const float* __restrict__ b, float* __restrict__ out,
                                             BroadcastShapeInfo info, int n, Op op) {
  // 64-bit: the last block of an uncapped grid may reach past the 32-bit range.
  const int64_t i = int64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const int idx = static_cast<int>(i);
  const int a_off = broadcast_offset(idx, info.out_shape, info.a_shape, info.a_strides, info.ndim);
  const int b_off = broadcast_offset(idx, info.out_shape, info.b_shape, info.b_strides, info.ndim);
  out[idx] = op(__ldg(a + a_off), __ldg(b + b_off));
}

void require_both_on_gpu(const Tensor& a, const Tensor& b, ElementwiseOp op) {
  require_cuda(a, op_name(op));
  require_cuda(b, op_name(op));
}

// The typed launcher of one element type and operation.
template <typename T, typename Op>
void cuda_elementwise_typed_launch(const T* a, const T* b, T* out, int32_t n, Op op) {
  launch_pointwise_split(out, n, op, a, b);
}

}  // namespace

TensorPtr cuda_elementwise_f32(ElementwiseOp op, const TensorPtr& a, const TensorPtr& b) {
  if (a->shape == b->shape) return cuda_elementwise_same_shape_f32(op, a, b);
  return cuda_elementwise_broadcast_f32(op, a, b);
}

TensorPtr cuda_elementwise_same_shape_f32(ElementwiseOp op, const TensorPtr& a,
                                          const TensorPtr& b) {
  if (a->shape != b->shape) {
    throw std::invalid_argument("Shape mismatch in elementwise op: " + shape_text(a->shape) +
                                " vs " + shape_text(b->shape));
  }
  require_both_on_gpu(*a, *b, op);
  // Created first, as on the host: operands with no elements fail here whatever their layout.
  TensorPtr out = new_tensor(a->shape, "cuda");
  require_contiguous(*a, *b, "Elementwise CUDA op");
  float* z = data_f32(*out);
  const float* y = data_f32(*b);
  const float* x = data_f32(*a);
  const int32_t n = a->size;
  visit_op(op, [&](auto f) { launch_pointwise_fused(fused_vector_grid(n), z, n, f, x, y); });
  check_launch();
  return out;
}

TensorPtr cuda_elementwise_broadcast_f32(ElementwiseOp op, const TensorPtr& a, const TensorPtr& b) {
  const BroadcastLayout layout = broadcast_layout(*a, *b);
  require_both_on_gpu(*a, *b, op);
  TensorPtr out = new_tensor(layout.out_shape, "cuda");
  const int ndim = static_cast<int>(layout.out_shape.size());
  if (ndim > MAX_DIMS) {
    throw std::runtime_error("broadcast_elementwise: tensor rank exceeds MAX_DIMS (" +
                             std::to_string(MAX_DIMS) + ")");
  }
  BroadcastShapeInfo info{};
  info.ndim = ndim;
  for (int d = 0; d < ndim; ++d) {
    info.out_shape[d] = layout.out_shape[d];
    info.a_shape[d] = layout.a_dims[d];
    info.a_strides[d] = layout.a_steps[d];
    info.b_shape[d] = layout.b_dims[d];
    info.b_strides[d] = layout.b_steps[d];
  }
  float* z = data_f32(*out);
  const float* y = data_f32(*b);
  const float* x = data_f32(*a);
  const int32_t n = out->size;
  visit_op(op, [&](auto f) {
    // One thread per result element, no grid-stride loop: the grid covers n uncapped.
    launch_kernel(broadcast_elementwise_kernel<decltype(f)>, dim3(blocks_for(n)),
                  dim3(kBlockThreads), 0, x, y, z, info, n, f);
  });
  check_launch();
  return out;
}

TensorPtr cuda_elementwise_typed(ElementwiseOp op, const TensorPtr& a, const TensorPtr& b) {
  const char* name = op_name(op);
  return visit_dtype(TypedTypes{}, a->dtype, {name}, [&](auto zero) {
    using T = decltype(zero);
    if (a->shape != b->shape) {
      throw std::invalid_argument("Broadcasting is not yet supported for non-float32 dtypes.");
    }
    require_both_on_gpu(*a, *b, op);
    require_same_dtype(*a, *b, name);
    TensorPtr out = new_tensor(a->shape, "cuda", a->dtype);
    // Both are read as plain arrays of T.
    require_contiguous(*a, *b, "Elementwise CUDA op");
    const T* x = static_cast<const T*>(a->data);
    const T* y = static_cast<const T*>(b->data);
    T* z = static_cast<T*>(out->data);
    visit_op(op, [&](auto f) {
      if constexpr (std::is_integral_v<T> && std::is_same_v<decltype(f), DivOp>) {
        const DeviceFlag zero_divisor;
        cuda_elementwise_typed_launch(x, y, z, a->size, FlaggedDivOp{zero_divisor.get()});
        if (zero_divisor.raised()) throw_integer_division_by_zero(name);
      } else {
        cuda_elementwise_typed_launch(x, y, z, a->size, f);
      }
    });
    return out;
  });
}
