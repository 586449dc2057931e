// Every per-element formula of the system, each one small functor that host loops and GPU
// kernels both call, so a formula is written once. SORVEK_HD makes them device functions under
// nvcc; the host-only compile (and the emulated build) defines it away.
//
// Element semantics: IEEE for floats; wrapping add, sub and mul and truncating division for
// integers. A GPU computes the float32 exp, log, tanh and sigmoid with the device math library
// (operator()); host arrays go through each functor's `host` form (tensor/host_math.h), which
// the host's vectorised loops in cpu/vector_math.cpp call.
#pragma once

#include <math.h>

#include <cstdint>
#include <type_traits>

#ifdef __CUDACC__
#define SORVEK_HD __host__ __device__
#else
#define SORVEK_HD
#endif

#ifndef __CUDACC__
#include "tensor/host_math.h"
#endif

// ---- two-operand arithmetic -------------------------------------------------------------------

// POW_BASE_GRAD and POW_EXPONENT_GRAD are the factors of pow's two gradients, for its backward.
enum class ElementwiseOp : int32_t {
  ADD = 0,
  SUB = 1,
  MUL = 2,
  DIV = 3,
  POW = 4,
  MAXIMUM = 5,
  MINIMUM = 6,
  POW_BASE_GRAD = 7,
  POW_EXPONENT_GRAD = 8,
};

inline const char* op_name(ElementwiseOp op) {
  constexpr const char* names[] = {"add",     "sub",           "mul",
                                   "div",     "pow",           "maximum",
                                   "minimum", "pow_base_grad", "pow_exponent_grad"};
  return names[static_cast<int32_t>(op)];
}
// The name of the same operation with a scalar operand (clamp's bounds are maximum and minimum
// with a scalar).
inline const char* scalar_op_name(ElementwiseOp op) {
  constexpr const char* names[] = {"add_scalar", "sub_scalar",    "mul_scalar",
                                   "div_scalar", "pow_scalar",    "clamp_min",
                                   "clamp_max",  "pow_base_grad", "pow_exponent_grad"};
  return names[static_cast<int32_t>(op)];
}
// The name of the reflected operation, the scalar on the left (s - t is "rsub_scalar").
inline const char* reflected_scalar_op_name(ElementwiseOp op) {
  constexpr const char* names[] = {"add_scalar",  "rsub_scalar",   "mul_scalar",
                                   "rdiv_scalar", "rpow_scalar",   "clamp_min",
                                   "clamp_max",   "pow_base_grad", "pow_exponent_grad"};
  return names[static_cast<int32_t>(op)];
}

// Integer add, sub and mul wrap: computed on the unsigned type, where overflow is defined.
template <typename T>
SORVEK_HD inline T wrapping(std::make_unsigned_t<T> value) {
  return static_cast<T>(value);
}
template <typename T>
using Unsigned = std::make_unsigned_t<T>;

struct AddOp {
  template <typename T>
  SORVEK_HD T operator()(T a, T b) const {
    if constexpr (std::is_integral_v<T>) return wrapping<T>(Unsigned<T>(a) + Unsigned<T>(b));
    return a + b;
  }
};
struct SubOp {
  template <typename T>
  SORVEK_HD T operator()(T a, T b) const {
    if constexpr (std::is_integral_v<T>) return wrapping<T>(Unsigned<T>(a) - Unsigned<T>(b));
    return a - b;
  }
};
struct MulOp {
  template <typename T>
  SORVEK_HD T operator()(T a, T b) const {
    if constexpr (std::is_integral_v<T>) return wrapping<T>(Unsigned<T>(a) * Unsigned<T>(b));
    return a * b;
  }
};
// Integer division truncates toward zero; the smallest value divided by -1 wraps to itself like
// the other operations. A zero divisor gives 0 here: callers detect it and raise instead.
struct DivOp {
  template <typename T>
  SORVEK_HD T operator()(T a, T b) const {
    if constexpr (std::is_integral_v<T>) {
      if (b == 0) return 0;
      if (b == -1) return wrapping<T>(Unsigned<T>(0) - Unsigned<T>(a));
    }
    return a / b;
  }
};

SORVEK_HD inline float pow_of(float a, float b) {
  return powf(a, b);
}
SORVEK_HD inline double pow_of(double a, double b) {
  return pow(a, b);
}
SORVEK_HD inline float log_of(float v) {
  return logf(v);
}
SORVEK_HD inline double log_of(double v) {
  return log(v);
}

// Floats: the C library's pow. Integers: exact by repeated squaring, wrapping like MulOp; a
// negative exponent gives 1 / a truncated toward zero (1, -1 or 0; 0 for a zero base).
struct PowOp {
  template <typename T>
  SORVEK_HD T operator()(T a, T b) const {
    if constexpr (std::is_integral_v<T>) {
      if (b < 0) return a == 1 ? T(1) : (a == -1 ? (b % 2 == 0 ? T(1) : T(-1)) : T(0));
      T result = 1;
      for (; b > 0; b /= 2) {
        if (b % 2 == 1) result = MulOp{}(result, a);
        a = MulOp{}(a, a);
      }
      return result;
    } else {
      return pow_of(a, b);
    }
  }
};
// NaN in either operand gives NaN (a NaN clamp bound too), as PyTorch's maximum and clamp do.
struct MaximumOp {
  template <typename T>
  SORVEK_HD T operator()(T a, T b) const {
    if constexpr (!std::is_integral_v<T>) {
      if (a != a) return a;
      if (b != b) return b;
    }
    return a > b ? a : b;
  }
};
struct MinimumOp {
  template <typename T>
  SORVEK_HD T operator()(T a, T b) const {
    if constexpr (!std::is_integral_v<T>) {
      if (a != a) return a;
      if (b != b) return b;
    }
    return a < b ? a : b;
  }
};
// d pow(a, b) / da = b * a^(b - 1), taken as 0 where b is 0 (a^0 is constant, also at a = 0,
// where the formula would give 0 * inf). Floats only: integers carry no gradients.
struct PowBaseGrad {
  template <typename T>
  SORVEK_HD T operator()(T a, T b) const {
    if constexpr (std::is_integral_v<T>) {
      return T(0);
    } else {
      return b == T(0) ? T(0) : b * pow_of(a, b - T(1));
    }
  }
};
// d pow(a, b) / db = a^b * log(a), taken as 0 where a is 0 and b >= 0 (0 * -inf otherwise).
struct PowExponentGrad {
  template <typename T>
  SORVEK_HD T operator()(T a, T b) const {
    if constexpr (std::is_integral_v<T>) {
      return T(0);
    } else {
      return a == T(0) && b >= T(0) ? T(0) : pow_of(a, b) * log_of(a);
    }
  }
};

// Calls fn with the functor of `op`.
template <typename Fn>
decltype(auto) visit_op(ElementwiseOp op, Fn&& fn) {
  switch (op) {
    case ElementwiseOp::ADD:
      return fn(AddOp{});
    case ElementwiseOp::SUB:
      return fn(SubOp{});
    case ElementwiseOp::MUL:
      return fn(MulOp{});
    case ElementwiseOp::POW:
      return fn(PowOp{});
    case ElementwiseOp::MAXIMUM:
      return fn(MaximumOp{});
    case ElementwiseOp::MINIMUM:
      return fn(MinimumOp{});
    case ElementwiseOp::POW_BASE_GRAD:
      return fn(PowBaseGrad{});
    case ElementwiseOp::POW_EXPONENT_GRAD:
      return fn(PowExponentGrad{});
    case ElementwiseOp::DIV:
      break;
  }
  return fn(DivOp{});
}

// The side of the scalar in arithmetic with a scalar: x op s, or s op x for the reflected
// operators (s - t, s / t).
enum class ScalarSide : int32_t { right, left };

// Op with its operands swapped: f(x, s) = op(s, x). Computing s / t directly keeps 1 / inf at 0,
// where a rewrite such as (t * 0 + s) / t meets inf * 0.
template <typename Op>
struct Reflected {
  Op op;
  template <typename T>
  SORVEK_HD T operator()(T x, T s) const {
    return op(s, x);
  }
};

// Calls fn with the functor f for which f(x, s) is the result with the scalar s on `side`.
template <typename Fn>
decltype(auto) visit_scalar_op(ElementwiseOp op, ScalarSide side, Fn&& fn) {
  if (side == ScalarSide::left) {
    if (op == ElementwiseOp::SUB) return fn(Reflected<SubOp>{});
    if (op == ElementwiseOp::DIV) return fn(Reflected<DivOp>{});
    if (op == ElementwiseOp::POW) return fn(Reflected<PowOp>{});
  }
  return visit_op(op, fn);  // the others commute
}

// ---- conversions ------------------------------------------------------------------------------

template <typename T>
struct IntegerLimits;
template <>
struct IntegerLimits<int32_t> {
  static constexpr int32_t min = INT32_MIN, max = INT32_MAX;
};
template <>
struct IntegerLimits<int64_t> {
  static constexpr int64_t min = INT64_MIN, max = INT64_MAX;
};

// A double converted to an integer type, truncated toward zero and saturated at the type's
// limits (NaN gives 0), where a plain cast would be undefined.
template <typename T>
SORVEK_HD inline T saturating_cast(double v) {
  if (v != v) return 0;
  if (v <= static_cast<double>(IntegerLimits<T>::min)) return IntegerLimits<T>::min;
  if (v >= static_cast<double>(IntegerLimits<T>::max)) return IntegerLimits<T>::max;
  return static_cast<T>(v);
}

// ---- unary functions and activations ----------------------------------------------------------

SORVEK_HD inline float sqrt_of(float v) {
  return sqrtf(v);
}
SORVEK_HD inline double sqrt_of(double v) {
  return sqrt(v);
}

// x if x > 0, else 0: NaN and -0 give +0.
struct Relu {
  template <typename T>
  SORVEK_HD T operator()(T x) const {
    return x > T(0) ? x : T(0);
  }
};

// x if x > 0, else x * slope; integers take the double product truncated and saturated.
template <typename Slope>
struct LeakyRelu {
  Slope slope;
  template <typename T>
  SORVEK_HD T operator()(T x) const {
    if (x > T(0)) return x;
    if constexpr (std::is_integral_v<T>) {
      return saturating_cast<T>(static_cast<double>(x) * slope);
    } else {
      return x * slope;
    }
  }
};

// The transcendental functors: `host` is what host arrays compute (see host_math above).
struct Sigmoid {
  SORVEK_HD float operator()(float x) const { return 1.0f / (expf(-x) + 1.0f); }
#ifndef __CUDACC__
  template <bool Fused>
  [[gnu::always_inline]] static float host(float x) {
    return host_math::sigmoid<Fused>(x);
  }
#endif
};
struct Tanh {
  SORVEK_HD float operator()(float x) const { return tanhf(x); }
#ifndef __CUDACC__
  template <bool Fused>
  [[gnu::always_inline]] static float host(float x) {
    return host_math::tanh<Fused>(x);
  }
#endif
};
struct Exp {
  SORVEK_HD float operator()(float x) const { return expf(x); }
#ifndef __CUDACC__
  template <bool Fused>
  [[gnu::always_inline]] static float host(float x) {
    return host_math::exp<Fused>(x);
  }
#endif
};
// 0 gives -infinity, a negative input NaN.
struct Log {
  SORVEK_HD float operator()(float x) const { return logf(x); }
#ifndef __CUDACC__
  template <bool Fused>
  [[gnu::always_inline]] static float host(float x) {
    return host_math::log<Fused>(x);
  }
#endif
};
// Correctly rounded; a negative input gives NaN.
struct Sqrt {
  template <typename T>
  SORVEK_HD T operator()(T x) const {
    return sqrt_of(x);
  }
};
// Floats: the sign bit cleared (-0 gives +0); integers: wrapping, the smallest value maps to
// itself.
struct Abs {
  template <typename T>
  SORVEK_HD T operator()(T x) const {
    if constexpr (std::is_integral_v<T>) {
      return x < T(0) ? wrapping<T>(Unsigned<T>(0) - Unsigned<T>(x)) : x;
    } else if constexpr (std::is_same_v<T, float>) {
      return fabsf(x);
    } else {
      return fabs(x);
    }
  }
};
// 1, -1 or 0 (NaN and +-0 give 0).
struct Sign {
  template <typename T>
  SORVEK_HD T operator()(T x) const {
    return x > T(0) ? T(1) : (x < T(0) ? T(-1) : T(0));
  }
};

// ---- gradients of the activations: (incoming gradient g, saved forward value) -----------------

// Saved forward input x.
struct ReluBackward {
  SORVEK_HD float operator()(float g, float x) const { return x > 0.0f ? g : 0.0f; }
};
struct LeakyReluBackward {
  float slope;
  SORVEK_HD float operator()(float g, float x) const { return x > 0.0f ? g : g * slope; }
};
struct LogBackward {
  SORVEK_HD float operator()(float g, float x) const { return g / x; }
};
struct AbsBackward {
  SORVEK_HD float operator()(float g, float x) const { return g * Sign{}(x); }
};
// Saved forward output y.
struct SigmoidBackward {
  SORVEK_HD float operator()(float g, float y) const { return (y * g) * (1.0f - y); }
};
struct TanhBackward {
  SORVEK_HD float operator()(float g, float y) const { return (1.0f - y * y) * g; }
};
struct ExpBackward {
  SORVEK_HD float operator()(float g, float y) const { return g * y; }
};
struct SqrtBackward {
  SORVEK_HD float operator()(float g, float y) const { return (g * 0.5f) / y; }
};
// s / x from the forward input x: -s / x^2, as (-s / x) / x so that x = inf gives -0 and x = 0
// gives -inf (for s > 0), where x * x would overflow or underflow first.
struct ReflectedDivBackward {
  float s;
  SORVEK_HD float operator()(float g, float x) const { return g * ((-s / x) / x); }
};

// ---- elementwise math: float32 and float64 functions with their gradients ----------------------

SORVEK_HD inline float sin_of(float v) {
  return sinf(v);
}
SORVEK_HD inline double sin_of(double v) {
  return sin(v);
}
SORVEK_HD inline float cos_of(float v) {
  return cosf(v);
}
SORVEK_HD inline double cos_of(double v) {
  return cos(v);
}
SORVEK_HD inline float exp_of(float v) {
  return expf(v);
}
SORVEK_HD inline double exp_of(double v) {
  return exp(v);
}
SORVEK_HD inline float erf_of(float v) {
  return erff(v);
}
SORVEK_HD inline double erf_of(double v) {
  return erf(v);
}
SORVEK_HD inline float tanh_of(float v) {
  return tanhf(v);
}
SORVEK_HD inline double tanh_of(double v) {
  return tanh(v);
}
SORVEK_HD inline float log1p_of(float v) {
  return log1pf(v);
}
SORVEK_HD inline double log1p_of(double v) {
  return log1p(v);
}

// Each functor: operator()(x) the value, grad(g, x) the incoming gradient g times the
// derivative at the forward input x.
struct Sin {
  template <typename T>
  SORVEK_HD T operator()(T x) const {
    return sin_of(x);
  }
  template <typename T>
  SORVEK_HD T grad(T g, T x) const {
    return g * cos_of(x);
  }
};
struct Cos {
  template <typename T>
  SORVEK_HD T operator()(T x) const {
    return cos_of(x);
  }
  template <typename T>
  SORVEK_HD T grad(T g, T x) const {
    return -g * sin_of(x);
  }
};
// 0 gives inf (of 0's sign).
struct Reciprocal {
  template <typename T>
  SORVEK_HD T operator()(T x) const {
    return T(1) / x;
  }
  template <typename T>
  SORVEK_HD T grad(T g, T x) const {
    const T y = T(1) / x;  // -1 / x^2 as -y * y, which stays finite where x * x would overflow
    return -g * y * y;
  }
};
// A negative input gives NaN, 0 gives inf.
struct Rsqrt {
  template <typename T>
  SORVEK_HD T operator()(T x) const {
    return T(1) / sqrt_of(x);
  }
  template <typename T>
  SORVEK_HD T grad(T g, T x) const {
    const T y = T(1) / sqrt_of(x);
    return -(g * T(0.5)) * y * y * y;
  }
};
// x * Phi(x), Phi the standard normal distribution function.
struct Gelu {
  template <typename T>
  SORVEK_HD T operator()(T x) const {
    return T(0.5) * x * (T(1) + erf_of(x * T(0.70710678118654752440)));
  }
  template <typename T>
  SORVEK_HD T grad(T g, T x) const {
    const T cdf = T(0.5) * (T(1) + erf_of(x * T(0.70710678118654752440)));
    const T pdf = exp_of(T(-0.5) * x * x) * T(0.39894228040143267794);
    return g * (cdf + x * pdf);
  }
#ifndef __CUDACC__
  // Host float32 arrays: in double, rounded once (tensor/host_math.h).
  template <bool Fused>
  [[gnu::always_inline]] static float host(float x) {
    return host_math::gelu<Fused>(x);
  }
  template <bool Fused>
  [[gnu::always_inline]] static float host_grad(float g, float x) {
    return host_math::gelu_grad<Fused>(g, x);
  }
#endif
};
// The tanh approximation: 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))).
struct GeluTanh {
  template <typename T>
  SORVEK_HD T operator()(T x) const {
    return T(0.5) * x * (T(1) + tanh_of(inner(x)));
  }
  template <typename T>
  SORVEK_HD T grad(T g, T x) const {
    const T t = tanh_of(inner(x));
    const T inner_grad = T(0.79788456080286535588) * (T(1) + T(3 * 0.044715) * x * x);
    return g * (T(0.5) * (T(1) + t) + T(0.5) * x * (T(1) - t * t) * inner_grad);
  }
  template <typename T>
  SORVEK_HD static T inner(T x) {
    return T(0.79788456080286535588) * (x + T(0.044715) * x * x * x);
  }
#ifndef __CUDACC__
  template <bool Fused>
  [[gnu::always_inline]] static float host(float x) {
    return host_math::gelu_tanh<Fused>(x);
  }
  template <bool Fused>
  [[gnu::always_inline]] static float host_grad(float g, float x) {
    return host_math::gelu_tanh_grad<Fused>(g, x);
  }
#endif
};
// x * sigmoid(x).
struct Silu {
  template <typename T>
  SORVEK_HD T operator()(T x) const {
    return x / (T(1) + exp_of(-x));
  }
  template <typename T>
  SORVEK_HD T grad(T g, T x) const {
    const T s = T(1) / (T(1) + exp_of(-x));
    return g * s * (T(1) + x * (T(1) - s));
  }
};
// log(1 + exp(beta x)) / beta, and x itself where beta x > threshold (where the two agree to
// the precision of the type and exp would overflow soon).
struct Softplus {
  double beta, threshold;
  template <typename T>
  SORVEK_HD T operator()(T x) const {
    const T z = x * T(beta);
    return z > T(threshold) ? x : log1p_of(exp_of(z)) / T(beta);
  }
  template <typename T>
  SORVEK_HD T grad(T g, T x) const {
    const T z = x * T(beta);
    return z > T(threshold) ? g : g / (T(1) + exp_of(-z));
  }
};

// The backward entries' functor of one of the above: (g, x) -> grad(g, x).
template <typename F>
struct GradOf {
  F f;
  template <typename T>
  SORVEK_HD T operator()(T g, T x) const {
    return f.grad(g, x);
  }
};

// F of an integer element converted to float32: sin, cos, reciprocal and rsqrt of integer
// tensors give float32 results.
template <typename F>
struct OfFloat {
  F f;
  template <typename T>
  SORVEK_HD float operator()(T x) const {
    return f(static_cast<float>(x));
  }
};

enum class MathFn : int32_t { sin, cos, reciprocal, rsqrt, gelu, gelu_tanh, silu, softplus };
// The functions that take integer tensors (and give float32).
inline bool takes_integers(MathFn fn) {
  return fn == MathFn::sin || fn == MathFn::cos || fn == MathFn::reciprocal || fn == MathFn::rsqrt;
}
// The parameters of the functions that take some: softplus's beta and threshold.
struct MathArgs {
  double beta = 1.0, threshold = 20.0;
};

inline const char* math_name(MathFn fn) {
  constexpr const char* names[] = {"sin",  "cos",  "reciprocal", "rsqrt",
                                   "gelu", "gelu", "silu",       "softplus"};
  return names[static_cast<int32_t>(fn)];
}

// Calls fn with the functor of `math`.
template <typename Fn>
decltype(auto) visit_math(MathFn math, const MathArgs& args, Fn&& fn) {
  switch (math) {
    case MathFn::sin:
      return fn(Sin{});
    case MathFn::cos:
      return fn(Cos{});
    case MathFn::reciprocal:
      return fn(Reciprocal{});
    case MathFn::rsqrt:
      return fn(Rsqrt{});
    case MathFn::gelu:
      return fn(Gelu{});
    case MathFn::gelu_tanh:
      return fn(GeluTanh{});
    case MathFn::silu:
      return fn(Silu{});
    case MathFn::softplus:
      break;
  }
  return fn(Softplus{args.beta, args.threshold});
}

// ---- fused losses -----------------------------------------------------------------------------

// Huber term of one element: quadratic up to delta (inclusive), linear beyond; a NaN difference
// takes the linear branch.
struct HuberTerm {
  float delta;
  SORVEK_HD float operator()(float pred, float target) const {
    const float d = fabsf(pred - target);
    return delta >= d ? (d * 0.5f) * d : (d - delta * 0.5f) * delta;
  }
};
// Its gradient with respect to pred, times scale; a NaN difference stays NaN.
struct HuberGrad {
  float delta, scale;
  SORVEK_HD float operator()(float pred, float target) const {
    const float diff = pred - target;
    const float clipped = diff > delta ? delta : (diff < -delta ? -delta : diff);
    return clipped * scale;
  }
};

// One row of softmax cross-entropy, from the row maximum `max` and `sum` of expf(x - max).
struct CrossEntropyRow {
  float max, sum;
  // The term the row loss subtracts for logit x and target t: t * log softmax(x), 0 where t is 0
  // so that a masked class (x = -inf) adds nothing instead of 0 * -inf = NaN.
  SORVEK_HD float log_likelihood(float x, float t, float log_sum) const {
    return t == 0.0f ? 0.0f : ((x - max) - log_sum) * t;
  }
#ifndef __CUDACC__
  // The same value with the term computed either way and its bits masked: a select of
  // arithmetic that could trap stays a branch, and the host loop over a row would not vectorise.
  float host_log_likelihood(float x, float t, float log_sum) const {
    const float term = ((x - max) - log_sum) * t;
    const uint32_t keep = t == 0.0f ? 0u : ~0u;
    return __builtin_bit_cast(float, __builtin_bit_cast(uint32_t, term) & keep);
  }
#endif
  // d loss / d x, times scale.
  SORVEK_HD float grad(float x, float t, float scale) const {
    return grad_of_exp(expf(x - max), t, scale);
  }
  // The same from e = exp(x - max): the host takes a row's exponentials from its vectorised exp.
  SORVEK_HD float grad_of_exp(float e, float t, float scale) const {
    return (e / sum - t) * scale;
  }
};

// ---- random integers --------------------------------------------------------------------------

// A uniform u in (0, 1] to low + v, v = u * range truncated: in float for int32 (cuRAND's float
// uniforms), in double for int64. u = 1 gives v = range, mapped to the last value high - 1. The
// product can exceed the type's range (float(2^31 - 1) rounds up to 2^31), where a plain
// conversion is undefined, hence the saturating one. The sum wraps like the host's int32 fill,
// which also keeps only the low 32 bits of low.
template <typename T>
struct UniformToRange {
  T low, range;
  SORVEK_HD T operator()(float u) const {
    using Real = std::conditional_t<sizeof(T) == 4, float, double>;
    const T v = saturating_cast<T>(static_cast<Real>(u) * static_cast<Real>(range));
    return AddOp{}(low, v < range ? v : T(range - 1));
  }
};

// ---- optimizer updates: one parameter element and its state, updated in place -----------------

// SGD with weight decay (added to the gradient) and momentum; `buffer` is the element's momentum
// buffer, which the first step sets to the gradient and later steps decay. Without momentum the
// buffer is neither read nor written.
struct SgdStep {
  float lr, momentum, dampening, weight_decay;
  bool nesterov, first_step;
  SORVEK_HD void operator()(float& param, float grad, float& buffer) const {
    float d = grad + weight_decay * param;
    if (momentum != 0.0f) {
      buffer = first_step ? d : buffer * momentum + (1.0f - dampening) * d;
      d = nesterov ? d + momentum * buffer : buffer;
    }
    param = param - lr * d;
  }
};

// Adam: moving averages of the gradient and of its square, bias-corrected by the factors the
// caller computes from the step count (1 - beta1^t and sqrt(1 - beta2^t)). Weight decay is added
// to the gradient, or with `decoupled` (AdamW) shrinks the parameter before the update.
struct AdamStep {
  float lr, beta1, beta2, eps, weight_decay;
  bool decoupled;
  float bias_correction1, bias_correction2_sqrt;
  SORVEK_HD void operator()(float& param, float grad, float& exp_avg, float& exp_avg_sq) const {
    if (decoupled) {
      param = param * (1.0f - lr * weight_decay);
    } else {
      grad = grad + weight_decay * param;
    }
    exp_avg = beta1 * exp_avg + (1.0f - beta1) * grad;
    exp_avg_sq = beta2 * exp_avg_sq + (1.0f - beta2) * grad * grad;
    const float denom = sqrtf(exp_avg_sq) / bias_correction2_sqrt + eps;
    param = param - (lr / bias_correction1) * (exp_avg / denom);
  }
};

// ---- casts, comparisons, logic and selection --------------------------------------------------

// One element converted to Out. To bool: nonzero (NaN is true). Floats to integers truncate and
// saturate, NaN giving 0, where a plain conversion is undefined; integers narrow by wrapping;
// everything else converts exactly or rounds to nearest.
template <typename Out>
struct CastTo {
  template <typename In>
  SORVEK_HD Out operator()(In v) const {
    if constexpr (std::is_same_v<Out, bool>) {
      return v != In(0);
    } else if constexpr (std::is_integral_v<Out> && std::is_floating_point_v<In>) {
      return saturating_cast<Out>(static_cast<double>(v));
    } else if constexpr (std::is_integral_v<Out>) {
      return static_cast<Out>(static_cast<std::make_unsigned_t<Out>>(v));
    } else {
      return static_cast<Out>(v);
    }
  }
};

enum class CompareOp : int32_t { EQ = 0, NE = 1, LT = 2, LE = 3, GT = 4, GE = 5 };

inline const char* compare_name(CompareOp op) {
  constexpr const char* names[] = {"eq", "ne", "lt", "le", "gt", "ge"};
  return names[static_cast<int32_t>(op)];
}

// IEEE comparisons: every one with a NaN is false except !=.
struct Equal {
  template <typename T>
  SORVEK_HD bool operator()(T a, T b) const {
    return a == b;
  }
};
struct NotEqual {
  template <typename T>
  SORVEK_HD bool operator()(T a, T b) const {
    return a != b;
  }
};
struct Less {
  template <typename T>
  SORVEK_HD bool operator()(T a, T b) const {
    return a < b;
  }
};
struct LessEqual {
  template <typename T>
  SORVEK_HD bool operator()(T a, T b) const {
    return a <= b;
  }
};

// Calls fn with the functor f for which f(a, b) is `a op b`; > and >= are < and <= swapped.
template <typename Fn>
decltype(auto) visit_compare(CompareOp op, Fn&& fn) {
  switch (op) {
    case CompareOp::EQ:
      return fn(Equal{});
    case CompareOp::NE:
      return fn(NotEqual{});
    case CompareOp::LT:
      return fn(Less{});
    case CompareOp::LE:
      return fn(LessEqual{});
    case CompareOp::GT:
      return fn(Reflected<Less>{});
    case CompareOp::GE:
      break;
  }
  return fn(Reflected<LessEqual>{});
}

// Bitwise operations on integers; on bool they are the logical ones.
enum class BitwiseOp : int32_t { AND = 0, OR = 1, XOR = 2 };

inline const char* bitwise_name(BitwiseOp op) {
  constexpr const char* names[] = {"bitwise_and", "bitwise_or", "bitwise_xor"};
  return names[static_cast<int32_t>(op)];
}
inline const char* logical_name(BitwiseOp op) {
  constexpr const char* names[] = {"logical_and", "logical_or", "logical_xor"};
  return names[static_cast<int32_t>(op)];
}

struct BitAnd {
  template <typename T>
  SORVEK_HD T operator()(T a, T b) const {
    return static_cast<T>(a & b);
  }
};
struct BitOr {
  template <typename T>
  SORVEK_HD T operator()(T a, T b) const {
    return static_cast<T>(a | b);
  }
};
struct BitXor {
  template <typename T>
  SORVEK_HD T operator()(T a, T b) const {
    return static_cast<T>(a ^ b);
  }
};
// ~x: the complement of an integer, the negation of a bool.
struct BitNot {
  template <typename T>
  SORVEK_HD T operator()(T x) const {
    if constexpr (std::is_same_v<T, bool>) {
      return !x;
    } else {
      return static_cast<T>(~x);
    }
  }
};

template <typename Fn>
decltype(auto) visit_bitwise(BitwiseOp op, Fn&& fn) {
  switch (op) {
    case BitwiseOp::AND:
      return fn(BitAnd{});
    case BitwiseOp::OR:
      return fn(BitOr{});
    case BitwiseOp::XOR:
      break;
  }
  return fn(BitXor{});
}

// isnan, isinf and isfinite; integers and bools are always finite.
enum class FloatClass : int32_t { NAN_ = 0, INF = 1, FINITE = 2 };

inline const char* float_class_name(FloatClass test) {
  constexpr const char* names[] = {"isnan", "isinf", "isfinite"};
  return names[static_cast<int32_t>(test)];
}

struct IsNan {
  template <typename T>
  SORVEK_HD bool operator()(T x) const {
    return x != x;
  }
};
struct IsInf {
  template <typename T>
  SORVEK_HD bool operator()(T x) const {
    if constexpr (std::is_floating_point_v<T>) {
      return isinf(x);
    } else {
      return false;
    }
  }
};
struct IsFinite {
  template <typename T>
  SORVEK_HD bool operator()(T x) const {
    if constexpr (std::is_floating_point_v<T>) {
      return isfinite(x);
    } else {
      return true;
    }
  }
};

template <typename Fn>
decltype(auto) visit_float_class(FloatClass test, Fn&& fn) {
  switch (test) {
    case FloatClass::NAN_:
      return fn(IsNan{});
    case FloatClass::INF:
      return fn(IsInf{});
    case FloatClass::FINITE:
      break;
  }
  return fn(IsFinite{});
}

// where(cond, a, b) of one element.
struct Select {
  template <typename T>
  SORVEK_HD T operator()(bool cond, T a, T b) const {
    return cond ? a : b;
  }
};

// The clipping coefficient of a total norm, min(1, max_norm / (total + 1e-6)), in the total's
// type (max_norm and 1e-6 rounded to it); a NaN total gives NaN. The host applies it to the
// total it computed; the GPU scale kernels read the total on the device.
struct ClipCoefficient {
  double max_norm;

  template <typename T>
  SORVEK_HD T operator()(T total) const {
    const T c = static_cast<T>(max_norm) / (total + static_cast<T>(1e-6));
    return c < T(1) || c != c ? c : T(1);
  }
};
