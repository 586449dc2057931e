// Every per-element formula of the system, each one small functor that host loops and GPU
// kernels both call, so a formula is written once. SORVEK_HD makes them device functions under
// nvcc; the host-only compile (and the emulated build) defines it away.
//
// Element semantics: IEEE for floats; wrapping add, sub and mul and truncating division for
// integers. A GPU computes the float32 exp, log, tanh and sigmoid with the device math library
// (operator()); host arrays go through each functor's `host` form below (evaluated in double,
// rounded once), which the host's vectorised loops in cpu/vector_math.cpp call.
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
// ---- host float32 transcendentals -------------------------------------------------------------
// Each function takes a float to double, evaluates there to about 2^-36 relative error and rounds
// once, so its result is within 0.51 ulp of the exact value (the C library's tanhf is off by
// 2.1). The code is straight-line (selects, no branches or calls) so that loops over arrays
// vectorise. Fused picks fused multiply-adds (processors with FMA) or a rounded product and sum;
// the two agree except where a value falls within a few double ulps of a float rounding
// boundary. Everything is forced inline: these functions are compiled into loops built for
// several instruction sets, and an out-of-line copy built for one must never serve another.
namespace host_math {

template <bool Fused>
[[gnu::always_inline]] inline double mul_add(double a, double b, double c) {
  if constexpr (Fused) {
    return __builtin_fma(a, b, c);
  } else {
    return a * b + c;
  }
}

[[gnu::always_inline]] inline uint64_t bits_of(double v) {
  return __builtin_bit_cast(uint64_t, v);
}
[[gnu::always_inline]] inline uint32_t bits_of(float v) {
  return __builtin_bit_cast(uint32_t, v);
}

// e^r - 1 for |r| <= ln2 / 2: r + r^2 P(r), P fitted for relative error
// 2^-36.5 (its coefficients are those of the Taylor series to about 6 digits).
template <bool Fused>
[[gnu::always_inline]] inline double expm1_reduced(double r) {
  double p = 0x1.9f5b2154f6257p-16;
  p = mul_add<Fused>(p, r, 0x1.a18877757c223p-13);
  p = mul_add<Fused>(p, r, 0x1.6c182729cd541p-10);
  p = mul_add<Fused>(p, r, 0x1.1110a014ede82p-7);
  p = mul_add<Fused>(p, r, 0x1.5555546b42d93p-5);
  p = mul_add<Fused>(p, r, 0x1.5555557f6ddd8p-3);
  p = mul_add<Fused>(p, r, 0x1.00000000503cap-1);
  return mul_add<Fused>(p, r * r, r);
}

// e^x = 2^k (1 + q) with k = round(x / ln2), r = x - k ln2 and q = e^r - 1; `scale` is 2^k.
struct ExpSplit {
  double scale, q;
};
// Valid for x in [-1000, 1000]; k is rounded by adding and subtracting 1.5 * 2^52, which leaves it
// in the low bits of the sum.
template <bool Fused>
[[gnu::always_inline]] inline ExpSplit exp_split(double x) {
  constexpr double kShifter = 0x1.8p52;
  const double shifted = x * 0x1.71547652b82fep0 + kShifter;
  const double k = shifted - kShifter;
  const double r = mul_add<Fused>(k, -0x1.62e42fefa39efp-1, x);
  const uint64_t exponent = bits_of(shifted) - bits_of(kShifter) + 1023;  // k + 1023
  return {__builtin_bit_cast(double, exponent << 52), expm1_reduced<Fused>(r)};
}

// e^x for x in [-1000, 1000] (beyond, a meaningless finite value).
template <bool Fused>
[[gnu::always_inline]] inline double exp_in_double(double x) {
  const ExpSplit e = exp_split<Fused>(x);
  return mul_add<Fused>(e.scale, e.q, e.scale);
}

// e^x - 1 for x in [-1000, 0]: 2^k q + (2^k - 1), whose two terms never cancel badly.
template <bool Fused>
[[gnu::always_inline]] inline double expm1_of_negative(double x) {
  const ExpSplit e = exp_split<Fused>(x);
  return mul_add<Fused>(e.scale, e.q, e.scale - 1.0);
}

// 1 / d for d in [1, 4]: the float quotient refined by one Newton step in double (2^-46).
template <bool Fused>
[[gnu::always_inline]] inline double reciprocal(double d) {
  const double guess = 1.0f / static_cast<float>(d);
  return mul_add<Fused>(guess, mul_add<Fused>(-d, guess, 1.0), guess);
}

[[gnu::always_inline]] inline float magnitude(float x) {
  return __builtin_bit_cast(float, bits_of(x) & 0x7fffffffu);
}
[[gnu::always_inline]] inline float with_sign_of(float value, float x) {
  return __builtin_bit_cast(float, (bits_of(value) & 0x7fffffffu) | (bits_of(x) & 0x80000000u));
}
// What the C library returns for a NaN input: the NaN itself, quieted.
[[gnu::always_inline]] inline float unless_nan(float x, float result) {
  return x != x ? x + x : result;
}

// Out-of-range inputs are computed like the rest (the value is garbage but the arithmetic is
// harmless) and replaced afterwards: selects on the float result keep the compiler from folding
// clamped constants into the evaluation.

// expf: overflow past 88.72 to infinity, underflow through the subnormals to 0 below -103.97.
template <bool Fused>
[[gnu::always_inline]] inline float exp(float x) {
  float result = static_cast<float>(exp_in_double<Fused>(x));
  result = x > 100.0f ? __builtin_inff() : result;
  result = x < -110.0f ? 0.0f : result;
  return unless_nan(x, result);
}

// logf: log(m) + e ln2 with x = m 2^e, m in [sqrt(1/2), sqrt(2)); log(m) = 2 atanh(s) with
// s = f / (2 + f), f = m - 1, summed as the odd series in s (|s| <= 0.172, to 2^-34).
template <bool Fused>
[[gnu::always_inline]] inline float log(float x) {
  const bool subnormal = x < 0x1p-126f;
  const float scaled = subnormal ? x * 0x1p23f : x;       // exact
  const uint32_t offset = bits_of(scaled) - 0x3f3504f3u;  // bits of sqrt(1/2)
  const int32_t exponent = static_cast<int32_t>(offset) >> 23;
  const float m =
      __builtin_bit_cast(float, bits_of(scaled) - (static_cast<uint32_t>(exponent) << 23));
  const double f = static_cast<double>(m) - 1.0;
  const double d = 2.0 + f;
  const double inverse = reciprocal<Fused>(d);
  const double s0 = f * inverse;
  const double s = mul_add<Fused>(mul_add<Fused>(-s0, d, f), inverse, s0);
  const double z = s * s;
  double p = 0x1.745d1745d1746p-3;                 // 2/11
  p = mul_add<Fused>(p, z, 0x1.c71c71c71c71cp-3);  // 2/9
  p = mul_add<Fused>(p, z, 0x1.2492492492492p-2);  // 2/7
  p = mul_add<Fused>(p, z, 0x1.999999999999ap-2);  // 2/5
  p = mul_add<Fused>(p, z, 0x1.5555555555555p-1);  // 2/3
  const double log_m = mul_add<Fused>(s * z, p, 2.0 * s);
  const double e = static_cast<double>(exponent - (subnormal ? 23 : 0));
  float result = static_cast<float>(mul_add<Fused>(e, 0x1.62e42fefa39efp-1, log_m));
  result = x == __builtin_inff() ? x : result;
  result = x == 0.0f ? -__builtin_inff() : result;
  result = x < 0.0f ? __builtin_bit_cast(float, 0xffc00000u) : result;  // -NaN, as logf
  return unless_nan(x, result);
}

// tanhf: e^(-2|x|) - 1 = -t, tanh|x| = t / (2 - t); beyond |x| = 10 the float result is 1.
template <bool Fused>
[[gnu::always_inline]] inline float tanh(float x) {
  const float size = magnitude(x);
  const double t = -expm1_of_negative<Fused>(-2.0 * static_cast<double>(size));
  float result = static_cast<float>(t * reciprocal<Fused>(2.0 - t));
  result = size > 10.0f ? 1.0f : result;
  return unless_nan(x, with_sign_of(result, x));
}

// 1 / (1 + e^-x): with e = e^-|x| in (0, 1], 1 / (1 + e) for x >= 0 and e / (1 + e) below.
template <bool Fused>
[[gnu::always_inline]] inline float sigmoid(float x) {
  const float size = magnitude(x);
  const double e = exp_in_double<Fused>(-static_cast<double>(size));
  const double inverse = reciprocal<Fused>(1.0 + e);
  float result = static_cast<float>(x >= 0.0f ? inverse : e * inverse);
  result = size > 110.0f ? (x > 0.0f ? 1.0f : 0.0f) : result;
  return unless_nan(x, result);
}

}  // namespace host_math
#endif

// ---- two-operand arithmetic -------------------------------------------------------------------

enum class ElementwiseOp : int32_t { ADD = 0, SUB = 1, MUL = 2, DIV = 3 };

inline const char* op_name(ElementwiseOp op) {
  constexpr const char* names[] = {"add", "sub", "mul", "div"};
  return names[static_cast<int32_t>(op)];
}
// The name of the same operation with a scalar operand.
inline const char* scalar_op_name(ElementwiseOp op) {
  constexpr const char* names[] = {"add_scalar", "sub_scalar", "mul_scalar", "div_scalar"};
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
    case ElementwiseOp::DIV:
      break;
  }
  return fn(DivOp{});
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
// Its gradient with respect to pred, times scale.
struct HuberGrad {
  float delta, scale;
  SORVEK_HD float operator()(float pred, float target) const {
    const float diff = pred - target;
    const float clipped = delta >= fabsf(diff) ? diff : (diff > 0.0f ? delta : -delta);
    return clipped * scale;
  }
};

// One row of softmax cross-entropy, from the row maximum `max` and `sum` of expf(x - max).
struct CrossEntropyRow {
  float max, sum;
  // The term the row loss subtracts for logit x and target t: t * log softmax(x).
  SORVEK_HD float log_likelihood(float x, float t, float log_sum) const {
    return ((x - max) - log_sum) * t;
  }
  // d loss / d x, times scale.
  SORVEK_HD float grad(float x, float t, float scale) const {
    return (expf(x - max) / sum - t) * scale;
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
