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
// The name of the reflected operation, the scalar on the left (s - t is "rsub_scalar").
inline const char* reflected_scalar_op_name(ElementwiseOp op) {
  constexpr const char* names[] = {"add_scalar", "rsub_scalar", "mul_scalar", "rdiv_scalar"};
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
  }
  return visit_op(op, fn);  // add and mul commute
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
