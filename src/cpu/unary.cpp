// Host unary functions, activations, their backward kernels and scalar arithmetic. Every float32
// entry is one parallel loop over a contiguous array, or the broadcast map's walk (tiled where
// transposed) over a strided operand's own layout, so that views need no copy first. exp, log,
// tanh, sigmoid and GELU (with its gradient) run their functors' host forms through the
// vectorised kernels.
#include "cpu/unary.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "cpu/broadcast_map.h"
#include "cpu/vector_math.h"
#include "tensor/checks.h"
#include "tensor/copy.h"
#include "tensor/parallel.h"
#include "tensor/strided.h"

namespace {

template <typename F>
concept HasHostForm = requires(float x) {
  F::template host<true>(x);
};

// An element of a transcendental costs about as much as eight of an arithmetic loop.
constexpr int64_t kHostMathWork = 8;

// y[i] = f(in[i]) for i in [0, n), split across threads; in may be y.
template <typename F>
void map_array(F f, const float* in, float* y, int64_t n) {
  const int64_t work = HasHostForm<F> ? n * kHostMathWork : n;
  parallel_ranges(n, work, [=](int64_t begin, int64_t end) {
    if constexpr (HasHostForm<F>) {
      map_host_math<F>(host_vector_isa(), in + begin, y + begin, end - begin);
    } else {
      for (int64_t i = begin; i < end; ++i) y[i] = f(in[i]);
    }
  });
}

// result[i] = f(x[i]) over x's elements in row-major order.
template <typename F>
TensorPtr map_f32(const TensorPtr& x, F f) {
  TensorPtr out = new_tensor(x->shape, "cpu");
  float* y = data_f32(*out);
  require_host(*x, "this operation");
  if (x->is_contiguous()) {
    map_array(f, data_f32(*x), y, x->size);
    return out;
  }
  require_float32(x->dtype, "get_scalar_flat");
  const float* in = static_cast<const float*>(x->data);
  const BroadcastOperands layout{x->shape, {x->strides}};
  if constexpr (HasHostForm<F>) {
    // The vectorised kernels read dense arrays: gather (in tiles) into the result, then map it.
    broadcast_map_cpu([](float v) { return v; }, y, layout, in);
    map_array(f, y, y, x->size);
  } else {
    broadcast_map_cpu(f, y, layout, in);
  }
  return out;
}

// g as a contiguous float32 host array of exactly `count` elements.
TensorPtr dense_gradient(const TensorPtr& g, int64_t count) {
  require_host(*g, "this operation");
  require_gradient_size(*g, count);
  return contiguous(g);
}

// The gradient of a backward entry that reads the forward input: kernel(g, x, result, begin, end)
// over ranges of the dense gradient and input, `work` per element as the pool weighs it.
template <typename Kernel>
TensorPtr backward_over_input(const TensorPtr& g, const TensorPtr& x, int64_t work, Kernel kernel) {
  TensorPtr out = new_tensor(x->shape, "cpu");
  float* r = data_f32(*out);
  const TensorPtr gd = dense_gradient(g, x->size);
  const float* gv = data_f32(*gd);
  const TensorPtr xd = contiguous(x);
  const float* xv = data_f32(*xd);
  parallel_ranges(x->size, x->size * work,
                  [=](int64_t begin, int64_t end) { kernel(gv, xv, r, begin, end); });
  return out;
}

// result[i] = f(g[i], x[i]).
template <typename F>
TensorPtr backward_from_input(const TensorPtr& g, const TensorPtr& x, F f) {
  return backward_over_input(
      g, x, 1, [f](const float* gv, const float* xv, float* r, int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) r[i] = f(gv[i], xv[i]);
      });
}

// result[i] = F::host_grad(g[i], x[i]) through the vectorised kernels.
template <typename F>
TensorPtr backward_host_math(const TensorPtr& g, const TensorPtr& x) {
  return backward_over_input(
      g, x, kHostMathWork,
      [](const float* gv, const float* xv, float* r, int64_t begin, int64_t end) {
        map_host_grad<F>(host_vector_isa(), gv + begin, xv + begin, r + begin, end - begin);
      });
}

// result[i] = f(g[i], y[i]) for a backward entry that reads the saved forward output.
template <typename F>
TensorPtr backward_from_output(const TensorPtr& g, const float* y, int32_t count,
                               const Shape& shape, F f) {
  TensorPtr out = new_tensor(shape, "cpu");
  float* r = data_f32(*out);
  const TensorPtr gd = dense_gradient(g, count);
  const float* gv = data_f32(*gd);
  parallel_ranges(count, count, [=](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) r[i] = f(gv[i], y[i]);
  });
  return out;
}

// result[i] = f(x[i]) of x's own type on "cpu", for the typed forward entries.
template <typename F>
TensorPtr map_typed(const TensorPtr& x, const char* operation, bool parallel, F f) {
  return visit_dtype(TypedTypes{}, x->dtype, {operation}, [&](auto zero) {
    using T = decltype(zero);
    require_host(*x, operation);
    const TensorPtr xd = contiguous(x);
    TensorPtr out = new_tensor(x->shape, "cpu", x->dtype);
    const T* in = static_cast<const T*>(xd->data);
    T* r = static_cast<T*>(out->data);
    parallel_ranges(x->size, parallel ? x->size : 0, [=](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) r[i] = f(in[i]);
    });
    return out;
  });
}

// result[i] = f(x[i]) for a float64 x, on "cpu".
template <typename F>
TensorPtr map_f64(const TensorPtr& x, const char* operation, F f) {
  require_host(*x, operation);
  const TensorPtr xd = contiguous(x);
  TensorPtr out = new_tensor(x->shape, "cpu", DType::float64);
  const double* in = static_cast<const double*>(xd->data);
  double* r = static_cast<double*>(out->data);
  parallel_ranges(x->size, x->size, [=](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) r[i] = f(in[i]);
  });
  return out;
}

}  // namespace

TensorPtr relu_cpu(const TensorPtr& x) {
  return map_f32(x, Relu{});
}
TensorPtr leaky_relu_cpu(const TensorPtr& x, float slope) {
  return map_f32(x, LeakyRelu<float>{slope});
}
TensorPtr sigmoid_cpu(const TensorPtr& x) {
  return map_f32(x, Sigmoid{});
}
TensorPtr tanh_cpu(const TensorPtr& x) {
  return map_f32(x, Tanh{});
}
TensorPtr exp_cpu(const TensorPtr& x) {
  return map_f32(x, Exp{});
}
TensorPtr log_cpu(const TensorPtr& x) {
  return map_f32(x, Log{});
}
TensorPtr sqrt_cpu(const TensorPtr& x) {
  return map_f32(x, Sqrt{});
}
TensorPtr abs_cpu(const TensorPtr& x) {
  return map_f32(x, Abs{});
}
TensorPtr sign_cpu(const TensorPtr& x) {
  return map_f32(x, Sign{});
}

TensorPtr relu_cpu_typed(const TensorPtr& x) {
  return map_typed(x, "relu", false, Relu{});
}
TensorPtr leaky_relu_cpu_typed(const TensorPtr& x, double slope) {
  return map_typed(x, "leaky_relu", false, LeakyRelu<double>{slope});
}
TensorPtr abs_cpu_typed(const TensorPtr& x) {
  return map_typed(x, "abs", true, Abs{});
}
TensorPtr sign_cpu_typed(const TensorPtr& x) {
  return map_typed(x, "sign", true, Sign{});
}

TensorPtr relu_backward_cpu(const TensorPtr& g, const TensorPtr& x) {
  return backward_from_input(g, x, ReluBackward{});
}
TensorPtr leaky_relu_backward_cpu(const TensorPtr& g, const TensorPtr& x, float slope) {
  return backward_from_input(g, x, LeakyReluBackward{slope});
}
TensorPtr log_backward_cpu(const TensorPtr& g, const TensorPtr& x) {
  return backward_from_input(g, x, LogBackward{});
}
TensorPtr abs_backward_cpu(const TensorPtr& g, const TensorPtr& x) {
  return backward_from_input(g, x, AbsBackward{});
}

TensorPtr sigmoid_backward_cpu(const TensorPtr& g, const float* y, int32_t count,
                               const Shape& shape) {
  return backward_from_output(g, y, count, shape, SigmoidBackward{});
}
TensorPtr tanh_backward_cpu(const TensorPtr& g, const float* y, int32_t count, const Shape& shape) {
  return backward_from_output(g, y, count, shape, TanhBackward{});
}
TensorPtr exp_backward_cpu(const TensorPtr& g, const float* y, int32_t count, const Shape& shape) {
  return backward_from_output(g, y, count, shape, ExpBackward{});
}
TensorPtr sqrt_backward_cpu(const TensorPtr& g, const float* y, int32_t count, const Shape& shape) {
  return backward_from_output(g, y, count, shape, SqrtBackward{});
}

TensorPtr scalar_op_cpu_f32(ElementwiseOp op, ScalarSide side, const TensorPtr& a, float s) {
  return visit_scalar_op(op, side,
                         [&](auto f) { return map_f32(a, [f, s](float v) { return f(v, s); }); });
}

TensorPtr scalar_op_cpu_typed(ElementwiseOp op, ScalarSide side, const TensorPtr& a,
                              const Scalar& s) {
  return visit_dtype(TypedTypes{}, a->dtype, {op_name(op)}, [&](auto zero) {
    using T = decltype(zero);
    require_host(*a, op_name(op));
    const T t = scalar_as<T>(s);
    const bool integer_division = std::is_integral_v<T> && op == ElementwiseOp::DIV;
    if (integer_division && side == ScalarSide::right && t == 0) {
      throw_integer_division_by_zero(op_name(op));
    }
    const TensorPtr ad = contiguous(a);
    const T* in = static_cast<const T*>(ad->data);
    // With the scalar on the left every element is a divisor.
    if (integer_division && side == ScalarSide::left &&
        std::find(in, in + a->size, T{0}) != in + a->size) {
      throw_integer_division_by_zero(op_name(op));
    }
    TensorPtr out = new_tensor(a->shape, a->device, a->dtype);
    T* r = static_cast<T*>(out->data);
    visit_scalar_op(op, side, [&](auto f) {
      for (int32_t i = 0; i < a->size; ++i) r[i] = f(in[i], t);
    });
    return out;
  });
}

TensorPtr reflected_div_backward_cpu(const TensorPtr& g, const TensorPtr& x, float s) {
  return backward_from_input(g, x, ReflectedDivBackward{s});
}

TensorPtr sqrt_cpu_f64(const TensorPtr& x) {
  return map_f64(x, "sqrt", Sqrt{});
}

TensorPtr math_cpu(MathFn fn, const MathArgs& args, const TensorPtr& x) {
  return visit_math(fn, args, [&](auto f) {
    if (is_float32(x->dtype)) {
      if constexpr (HasHostForm<decltype(f)>) return map_f32(x, f);  // GELU's vectorised forms
      return map_f32(x, [f](float v) { return f(v); });
    }
    if (x->dtype == DType::float64) {
      return map_f64(x, math_name(fn), [f](double v) { return f(v); });
    }
    return visit_dtype(IntegerTypes{}, x->dtype, {math_name(fn)}, [&](auto zero) {
      using T = decltype(zero);
      require_host(*x, math_name(fn));
      const TensorPtr xd = contiguous(x);
      TensorPtr out = new_tensor(x->shape, "cpu");
      const T* in = static_cast<const T*>(xd->data);
      float* r = data_f32(*out);
      const OfFloat<decltype(f)> of_float{f};
      parallel_ranges(x->size, x->size, [=](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) r[i] = of_float(in[i]);
      });
      return out;
    });
  });
}

TensorPtr math_backward_cpu(MathFn fn, const MathArgs& args, const TensorPtr& g,
                            const TensorPtr& x) {
  return visit_math(fn, args, [&](auto f) {
    if constexpr (HasHostForm<decltype(f)>) return backward_host_math<decltype(f)>(g, x);
    return backward_from_input(g, x, GradOf<decltype(f)>{f});
  });
}
