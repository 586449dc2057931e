// GPU unary functions and activations, float32 and typed, and the backward kernels of the
// float32 ones: every entry maps one or two contiguous arrays elementwise through an element
// functor, with the launch shape (split vector, fused vector or plain) stated at each entry.
//
// The kernels of this file by name, and the template instantiation each one is:
//   <op>_forward_scalar_kernel      pointwise_scalar_kernel<float, F, float>
//   <op>_forward_vec4_kernel        pointwise_vector_kernel<float, F, float>
//     op relu, leaky_relu, sigmoid, tanh, exp, log: F = Relu, LeakyRelu<float>, Sigmoid, Tanh,
//     Exp, Log; sign_scalar_kernel and sign_vec4_kernel_f32 likewise with F = Sign
//   <op>_backward_scalar_kernel     pointwise_scalar_kernel<float, FBackward, float, float>
//   <op>_backward_vec4_kernel       pointwise_vector_kernel<float, FBackward, float, float>
//     op relu, leaky_relu, sigmoid, tanh, exp, log, with the functor of the same name
//   sqrt_forward_kernel             pointwise_fused_kernel<float, Sqrt, float>
//   sqrt_f64_kernel                 pointwise_fused_kernel<double, Sqrt, double>
//   abs_forward_kernel              pointwise_fused_kernel<float, Abs, float>
//   sqrt_backward_kernel            pointwise_fused_kernel<float, SqrtBackward, float, float>
//   abs_backward_kernel             pointwise_fused_kernel<float, AbsBackward, float, float>
//   reflected_div_backward_kernel   pointwise_fused_kernel<float, ReflectedDivBackward, float,
//                                   float>
//   <math>_forward_kernel<T>        pointwise_fused_kernel<T, F, T> with T = float, double
//   <math>_integer_kernel<T>        pointwise_scalar_kernel<float, OfFloat<F>, T> with
//                                   T = int32_t, int64_t
//   <math>_backward_kernel          pointwise_fused_kernel<float, GradOf<F>, float, float>
//     math sin, cos, reciprocal, rsqrt, gelu, gelu_tanh, silu, softplus: F = Sin, Cos,
//     Reciprocal, Rsqrt, Gelu, GeluTanh, Silu, Softplus
//   relu_kernel_typed<T>            pointwise_fused_kernel<T, Relu, T>
//   leaky_relu_scalar_kernel_typed  pointwise_scalar_kernel<T, LeakyRelu<double>, T>
//   leaky_relu_vec4_kernel_i32, leaky_relu_vec2_kernel_f64, leaky_relu_vec2_kernel_i64
//                                   pointwise_vector_kernel<T, LeakyRelu<double>, T>
//   abs_scalar_kernel_typed<T>      pointwise_scalar_kernel<T, Abs, T>
//   sign_scalar_kernel_typed<T>     pointwise_scalar_kernel<T, Sign, T>
// with T = double, int32_t, int64_t.
#include "cuda/unary.h"

#include <stdexcept>
#include <string>
#include <type_traits>

#include "cuda/pointwise_kernels.h"
#include "tensor/checks.h"
#include "tensor/copy.h"
#include "tensor/element_ops.h"

namespace {

// ---- launch shapes, as callables over (out, n, f, inputs...) -----------------------------------

// Split vector launch; the activations skip the launch check (a failed launch surfaces at the
// next check of any operation), sign and the typed leaky relu perform it.
struct SplitLaunch {
  bool checked;
  template <typename T, typename F, typename... In>
  void operator()(T* out, int32_t n, F f, const In*... in) const {
    launch_pointwise_split(out, n, f, in...);
    if (checked) check_launch();
  }
};

// Fused vector launch followed by the launch check, its grid given by grid(n, W).
struct FusedLaunch {
  int (*grid)(int32_t n, int width);
  template <typename T, typename F, typename... In>
  void operator()(T* out, int32_t n, F f, const In*... in) const {
    launch_pointwise_fused(grid(n, Vector<T>::width), out, n, f, in...);
    check_launch();
  }
};

// Plain launch followed by the launch check.
struct PlainLaunch {
  template <typename T, typename F, typename... In>
  void operator()(T* out, int32_t n, F f, const In*... in) const {
    launch_pointwise_plain(out, n, f, in...);
    check_launch();
  }
};

// sqrt and abs: a thread per element, capped; the grid-stride loops cover the rest.
int element_grid(int32_t n, int /*width*/) {
  return capped_blocks_for(n);
}

// Typed relu: a thread per vector, 1 to 4096 blocks; more blocks than that add little for a
// memory-bound map, and the grid-stride loops cover any count.
constexpr int kReluTypedMaxBlocks = 4096;
int relu_typed_grid(int32_t n, int width) {
  const int blocks = capped_blocks_for(n / width, kReluTypedMaxBlocks);
  return blocks > 0 ? blocks : 1;
}

// ---- operands ---------------------------------------------------------------------------------

// The elements of t as T: float32 through its guard, other types after the caller's dispatch.
template <typename T>
T* elements_of(const Tensor& t) {
  if constexpr (std::is_same_v<T, float>) {
    return data_f32(t);
  } else {
    return static_cast<T*>(t.data);
  }
}

// g as a contiguous float32 GPU array of exactly `count` elements.
TensorPtr dense_gradient(const TensorPtr& g, int32_t count) {
  require_cuda(*g, "this operation");
  require_gradient_size(*g, count);
  return contiguous(g);
}

// ---- entry shapes -----------------------------------------------------------------------------

// out = f(x) of x's shape and element type T; x is contiguous.
template <typename T, typename F, typename Launch>
TensorPtr map_elements(const TensorPtr& x, const char* operation, F f, Launch launch) {
  require_cuda(*x, operation);
  TensorPtr out = new_tensor(x->shape, "cuda", dtype_of<T>);
  T* r = elements_of<T>(*out);
  const T* in = elements_of<T>(*x);
  launch(r, out->size, f, in);
  return out;
}

// A float32 forward entry: x must be contiguous.
template <typename F, typename Launch>
TensorPtr map_f32(const TensorPtr& x, const char* name, F f, Launch launch) {
  require_contiguous(*x, name);
  return map_elements<float>(x, "this operation", f, launch);
}

// A typed forward entry: float64, int32 or int64, read as a plain array.
template <typename F, typename Launch>
TensorPtr map_typed(const TensorPtr& x, const char* name, F f, Launch launch) {
  return visit_dtype(TypedTypes{}, x->dtype, {name}, [&](auto zero) {
    return map_elements<decltype(zero)>(contiguous(x), name, f, launch);
  });
}

// result[i] = f(g[i], x[i]) from the forward input x.
template <typename F, typename Launch>
TensorPtr backward_from_input(const TensorPtr& g, const TensorPtr& x, F f, Launch launch) {
  require_cuda(*x, "this operation");
  TensorPtr out = new_tensor(x->shape, "cuda");
  float* r = data_f32(*out);
  const TensorPtr gd = dense_gradient(g, x->size);
  const float* gv = data_f32(*gd);
  const TensorPtr xd = contiguous(x);
  const float* xv = data_f32(*xd);
  launch(r, out->size, f, gv, xv);
  return out;
}

// result[i] = f(g[i], y[i]) from `count` saved output values at y.
template <typename F, typename Launch>
TensorPtr backward_from_output(const TensorPtr& g, const float* y, int32_t count,
                               const Shape& shape, F f, Launch launch) {
  TensorPtr out = new_tensor(shape, "cuda");
  // The kernel writes `count` elements: the result must hold exactly that many.
  if (out->size != count) {
    throw std::invalid_argument("saved output of " + std::to_string(count) +
                                " elements does not match the result shape " + shape_text(shape));
  }
  float* r = data_f32(*out);
  const TensorPtr gd = dense_gradient(g, count);
  launch(r, count, f, static_cast<const float*>(data_f32(*gd)), y);
  return out;
}

constexpr SplitLaunch kSplitUnchecked{false};
constexpr SplitLaunch kSplitChecked{true};
constexpr FusedLaunch kFusedPerElement{element_grid};

}  // namespace

TensorPtr cuda_relu(const TensorPtr& x) {
  return map_f32(x, "relu", Relu{}, kSplitUnchecked);
}
TensorPtr cuda_leaky_relu(const TensorPtr& x, float slope) {
  return map_f32(x, "leaky_relu", LeakyRelu<float>{slope}, kSplitUnchecked);
}
TensorPtr cuda_sigmoid(const TensorPtr& x) {
  return map_f32(x, "sigmoid", Sigmoid{}, kSplitUnchecked);
}
TensorPtr cuda_tanh(const TensorPtr& x) {
  return map_f32(x, "tanh", Tanh{}, kSplitUnchecked);
}
TensorPtr cuda_exp(const TensorPtr& x) {
  return map_f32(x, "exp", Exp{}, kSplitUnchecked);
}
TensorPtr cuda_log(const TensorPtr& x) {
  return map_f32(x, "log", Log{}, kSplitUnchecked);
}
TensorPtr cuda_sqrt(const TensorPtr& x) {
  return map_f32(x, "sqrt", Sqrt{}, kFusedPerElement);
}
TensorPtr cuda_abs(const TensorPtr& x) {
  return map_f32(x, "abs", Abs{}, kFusedPerElement);
}
TensorPtr cuda_sign(const TensorPtr& x) {
  return map_f32(x, "sign", Sign{}, kSplitChecked);
}

TensorPtr cuda_sqrt_f64(const TensorPtr& x) {
  return visit_dtype(ElementTypes<double>{}, x->dtype, {"sqrt"}, [&](double) {
    require_contiguous(*x, "sqrt");
    return map_elements<double>(x, "sqrt", Sqrt{}, kFusedPerElement);
  });
}

TensorPtr cuda_relu_typed(const TensorPtr& x) {
  return map_typed(x, "relu", Relu{}, FusedLaunch{relu_typed_grid});
}
TensorPtr cuda_leaky_relu_typed(const TensorPtr& x, double slope) {
  return map_typed(x, "leaky_relu", LeakyRelu<double>{slope}, kSplitChecked);
}
TensorPtr cuda_abs_typed(const TensorPtr& x) {
  return map_typed(x, "abs", Abs{}, PlainLaunch{});
}
TensorPtr cuda_sign_typed(const TensorPtr& x) {
  return map_typed(x, "sign", Sign{}, PlainLaunch{});
}

TensorPtr cuda_relu_backward(const TensorPtr& g, const TensorPtr& x) {
  return backward_from_input(g, x, ReluBackward{}, kSplitUnchecked);
}
TensorPtr cuda_leaky_relu_backward(const TensorPtr& g, const TensorPtr& x, float slope) {
  return backward_from_input(g, x, LeakyReluBackward{slope}, kSplitUnchecked);
}
TensorPtr cuda_log_backward(const TensorPtr& g, const TensorPtr& x) {
  return backward_from_input(g, x, LogBackward{}, kSplitUnchecked);
}
TensorPtr cuda_abs_backward(const TensorPtr& g, const TensorPtr& x) {
  return backward_from_input(g, x, AbsBackward{}, kFusedPerElement);
}
TensorPtr cuda_reflected_div_backward(const TensorPtr& g, const TensorPtr& x, float s) {
  return backward_from_input(g, x, ReflectedDivBackward{s}, kFusedPerElement);
}

TensorPtr cuda_math(MathFn fn, const MathArgs& args, const TensorPtr& x) {
  return visit_math(fn, args, [&](auto f) {
    if (is_float32(x->dtype)) return map_f32(x, math_name(fn), f, kFusedPerElement);
    require_contiguous(*x, math_name(fn));
    if (x->dtype == DType::float64) {
      return map_elements<double>(x, math_name(fn), f, kFusedPerElement);
    }
    return visit_dtype(IntegerTypes{}, x->dtype, {math_name(fn)}, [&](auto zero) {
      using T = decltype(zero);
      require_cuda(*x, math_name(fn));
      TensorPtr out = new_tensor(x->shape, "cuda");
      PlainLaunch{}(data_f32(*out), out->size, OfFloat<decltype(f)>{f},
                    static_cast<const T*>(x->data));
      return out;
    });
  });
}
TensorPtr cuda_math_backward(MathFn fn, const MathArgs& args, const TensorPtr& g,
                             const TensorPtr& x) {
  return visit_math(fn, args, [&](auto f) {
    return backward_from_input(g, x, GradOf<decltype(f)>{f}, kFusedPerElement);
  });
}

TensorPtr cuda_sigmoid_backward(const TensorPtr& g, const float* y, int32_t count,
                                const Shape& shape) {
  return backward_from_output(g, y, count, shape, SigmoidBackward{}, kSplitUnchecked);
}
TensorPtr cuda_tanh_backward(const TensorPtr& g, const float* y, int32_t count,
                             const Shape& shape) {
  return backward_from_output(g, y, count, shape, TanhBackward{}, kSplitUnchecked);
}
TensorPtr cuda_exp_backward(const TensorPtr& g, const float* y, int32_t count, const Shape& shape) {
  return backward_from_output(g, y, count, shape, ExpBackward{}, kSplitUnchecked);
}
TensorPtr cuda_sqrt_backward(const TensorPtr& g, const float* y, int32_t count,
                             const Shape& shape) {
  return backward_from_output(g, y, count, shape, SqrtBackward{}, kFusedPerElement);
}
