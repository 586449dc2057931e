// The host's float32 exp, log, tanh, sigmoid, erf and GELU (with its gradients), which the
// element functors' `host` forms call and the vectorised loops of cpu/vector_math.cpp build once
// per instruction set.
//
// The code is straight-line (selects, no branches or calls) so that loops over arrays vectorise,
// and forced inline: an out-of-line copy built for one instruction set must never serve another.
// Fused says whether the loop's processor has fused multiply-adds:
// - exp and sigmoid take a float to double, evaluate there to about 2^-32 and round once: within
//   0.51 ulp of the exact value (0.503 over every float32), fused or not (the two agree except
//   where a value falls within a few double ulps of a float rounding boundary);
// - log and tanh with FMA evaluate in float, twice the lanes per register, carrying the rounding
//   errors of the critical sums as second floats: within 0.67 and 0.78 ulp, checked against every
//   float32 input (the C library's tanhf is off by 2.1); without FMA they take the double route
//   (0.51 ulp), and the two differ in the last bit for about one input in a thousand.
#pragma once

#include <cstdint>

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

// e^r - 1 for |r| <= ln2 / 2 (and a little beyond) to 2^-32 relative: r + r^2 P(r), P of one
// degree less, for results rounded to float only (at most 0.504 ulp from the rounding and this).
template <bool Fused>
[[gnu::always_inline]] inline double expm1_reduced_for_float(double r) {
  double p = 0x1.a125285dbcbf1p-13;
  p = mul_add<Fused>(p, r, 0x1.6d4362097d81ap-10);
  p = mul_add<Fused>(p, r, 0x1.1110e0de7be2bp-7);
  p = mul_add<Fused>(p, r, 0x1.5554e8d9c7d96p-5);
  p = mul_add<Fused>(p, r, 0x1.5555555a7c16bp-3);
  p = mul_add<Fused>(p, r, 0x1.0000000b9847ep-1);
  return mul_add<Fused>(p, r * r, r);
}

// e^x = 2^k (1 + q) with k = round(x / ln2), r = x - k ln2 and q = e^r - 1; `scale` is 2^k.
struct ExpSplit {
  double scale, q;
};
// Valid for x in [-708, 709], where 2^k is a normal double; k is rounded by adding and
// subtracting 1.5 * 2^52, which leaves it in the low bits of the sum. ForFloat: the shorter
// polynomial, and x / ln2 + 1.5 * 2^52 in one fused step (k may then round the other way at a
// half, which leaves r just past ln2 / 2, inside the polynomial's fit).
template <bool Fused, bool ForFloat = false>
[[gnu::always_inline]] inline ExpSplit exp_split(double x) {
  constexpr double kShifter = 0x1.8p52;
  const double shifted = ForFloat ? mul_add<Fused>(x, 0x1.71547652b82fep0, kShifter)
                                  : x * 0x1.71547652b82fep0 + kShifter;
  const double k = shifted - kShifter;
  const double r = mul_add<Fused>(k, -0x1.62e42fefa39efp-1, x);
  const uint64_t exponent = bits_of(shifted) - bits_of(kShifter) + 1023;  // k + 1023
  const double q = ForFloat ? expm1_reduced_for_float<Fused>(r) : expm1_reduced<Fused>(r);
  return {__builtin_bit_cast(double, exponent << 52), q};
}

// e^x for x in [-708, 709] (beyond, a meaningless value); ForFloat: to 2^-32, for a result that
// is rounded to float.
template <bool Fused, bool ForFloat = false>
[[gnu::always_inline]] inline double exp_in_double(double x) {
  const ExpSplit e = exp_split<Fused, ForFloat>(x);
  return mul_add<Fused>(e.scale, e.q, e.scale);
}

// e^x - 1 for x in [-708, 0]: 2^k q + (2^k - 1), whose two terms never cancel badly.
template <bool Fused>
[[gnu::always_inline]] inline double expm1_of_negative(double x) {
  const ExpSplit e = exp_split<Fused>(x);
  return mul_add<Fused>(e.scale, e.q, e.scale - 1.0);
}

// 1 / d for d in [1, 16]: the float quotient refined by one Newton step in double (2^-46).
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

// ---- float forms for processors with FMA ------------------------------------------------------
// a + b as the rounded sum and its exact error, for |a| >= |b| (or a = 0).
struct FloatPair {
  float hi, lo;
};
[[gnu::always_inline]] inline FloatPair fast_two_sum(float a, float b) {
  const float hi = a + b;
  return {hi, (a - hi) + b};
}

// x = m 2^e with m in [sqrt(1/2), sqrt(2)), subnormals scaled into the normal range first.
struct LogArgument {
  float m;
  int32_t e;
};
[[gnu::always_inline]] inline LogArgument split_log_argument(float x) {
  // Subnormals are multiplied by 2^23 (exact), others by 1: a factor built from its exponent
  // bits, not a select of the scaled value, for which the compiler would split what follows.
  const uint32_t adjust = x < 0x1p-126f ? 23u << 23 : 0u;
  const float scaled = x * __builtin_bit_cast(float, 0x3f800000u + adjust);
  const uint32_t offset = bits_of(scaled) - 0x3f3504f3u;  // bits of sqrt(1/2)
  const int32_t exponent = static_cast<int32_t>(offset) >> 23;
  const float m =
      __builtin_bit_cast(float, bits_of(scaled) - (static_cast<uint32_t>(exponent) << 23));
  return {m, exponent - static_cast<int32_t>(adjust >> 23)};
}

// logf's results where the formula does not apply: infinity, 0, negative inputs and NaN. One
// unsigned comparison tells the positive finite inputs (bit patterns 1 to 0x7f7fffff) from the
// rest, whose value is then selected.
[[gnu::always_inline]] inline float log_special_values(float x, float result) {
  float special = x + x;                                                  // inf, and NaN quieted
  special = x < 0.0f ? __builtin_bit_cast(float, 0xffc00000u) : special;  // -NaN, as logf
  special = x == 0.0f ? -__builtin_inff() : special;
  return bits_of(x) - 1u < 0x7f7fffffu ? result : special;
}

// log(1 + f) = f - f^2/2 + f^3 P(f) for f = m - 1 (exact) in [-0.293, 0.415], P fitted to 2^-28.
// f - f^2/2 and e ln2 + log(1 + f) are kept as unrounded pairs, so the one rounding that matters
// is the last.
[[gnu::always_inline]] inline float log_fused(float x) {
  const LogArgument arg = split_log_argument(x);
  const float f = arg.m - 1.0f;
  float p = 0x1.1d8ea6p-4f;
  p = __builtin_fmaf(p, f, -0x1.d635bcp-4f);
  p = __builtin_fmaf(p, f, 0x1.dea282p-4f);
  p = __builtin_fmaf(p, f, -0x1.fcf4c6p-4f);
  p = __builtin_fmaf(p, f, 0x1.23d21ap-3f);
  p = __builtin_fmaf(p, f, -0x1.555b4ap-3f);
  p = __builtin_fmaf(p, f, 0x1.999d5ap-3f);
  p = __builtin_fmaf(p, f, -0x1.fffffcp-3f);
  p = __builtin_fmaf(p, f, 0x1.555554p-2f);
  const float half_f = 0.5f * f;
  const float square_hi = half_f * f;  // f^2/2 = square_hi + square_lo exactly
  const float square_lo = __builtin_fmaf(half_f, f, -square_hi);
  const FloatPair series = fast_two_sum(f, -square_hi);
  const float cube_term = ((f * f) * f) * p;
  // ln2 = 0x1.62e4p-1 + 0x1.7f7d1cp-20: the first part has 16 bits, so e times it is exact.
  const float e = static_cast<float>(arg.e);
  const float low = __builtin_fmaf(e, 0x1.7f7d1cp-20f, (series.lo - square_lo) + cube_term);
  const FloatPair total = fast_two_sum(e * 0x1.62e4p-1f, series.hi);  // |e ln2| > |series| or e = 0
  return log_special_values(x, total.hi + (total.lo + low));
}

// tanh a = (1 - E) / (1 + E) with E = e^(-2a) = s (1 + p), s = 2^k, p = e^r - 1 and
// 2a = -k ln2 - r, |r| <= ln2 / 2. p stays an unrounded pair; 1 - s and 1 + s are exact below
// a = 8, so numerator and denominator are exact pairs, and the quotient corrects its own
// remainder. From a = 8 on, tanh a = 1 - 2E far below float precision. a is clamped to 10, where
// the float result is 1.
[[gnu::always_inline]] inline float tanh_fused(float x) {
  const float a = magnitude(x);
  const float y = -2.0f * (a < 10.0f ? a : 10.0f);
  constexpr float kShifter = 0x1.8p23f;  // rounds y / ln2 to the integer k in its low bits
  const float shifted = __builtin_fmaf(y, 0x1.715476p0f, kShifter);
  const float k = shifted - kShifter;
  float r = __builtin_fmaf(k, -0x1.62e4p-1f, y);  // exact: ln2's first 16 bits
  r = __builtin_fmaf(k, -0x1.7f7d1cp-20f, r);
  float pr = 0x1.a124eep-13f;  // e^r - 1 = r + r^2 P(r), P fitted to 2^-30
  pr = __builtin_fmaf(pr, r, 0x1.6d4320p-10f);
  pr = __builtin_fmaf(pr, r, 0x1.1110e0p-7f);
  pr = __builtin_fmaf(pr, r, 0x1.5554eap-5f);
  pr = __builtin_fmaf(pr, r, 0x1.555556p-3f);
  pr = __builtin_fmaf(pr, r, 0x1.0p-1f);
  const FloatPair p = fast_two_sum(r, (r * r) * pr);
  const float s = __builtin_bit_cast(float, (bits_of(shifted) - bits_of(kShifter) + 127u) << 23);
  const float sp_hi = s * p.hi, sp_lo = s * p.lo;  // exact: s is a power of two
  const float one_minus_s = 1.0f - s, one_plus_s = 1.0f + s;
  const FloatPair num = fast_two_sum(one_minus_s, -sp_hi);  // 1 - s is 0 or at least 1/2
  const FloatPair den = fast_two_sum(one_plus_s, sp_hi);
  const float num_lo = num.lo - sp_lo, den_lo = den.lo + sp_lo;
  const float inverse = 1.0f / den.hi;
  const float q = num.hi * inverse;
  const float remainder = __builtin_fmaf(-q, den.hi, num.hi) + __builtin_fmaf(-q, den_lo, num_lo);
  float result = __builtin_fmaf(remainder, inverse, q);
  result = a >= 8.0f ? __builtin_fmaf(-2.0f * s, 1.0f + p.hi, 1.0f) : result;
  return unless_nan(x, with_sign_of(result, x));
}

// ---- the functions --------------------------------------------------------------------------
// Out-of-range inputs are computed like the rest (the value is garbage but the arithmetic is
// harmless) and replaced afterwards: selects on the float result keep the compiler from folding
// clamped constants into the evaluation.

// expf: overflow past 88.72 to infinity, underflow through the subnormals to 0 below -103.97.
template <bool Fused>
[[gnu::always_inline]] inline float exp(float x) {
  float result = static_cast<float>(exp_in_double<Fused, true>(x));
  result = x > 100.0f ? __builtin_inff() : result;
  result = x < -110.0f ? 0.0f : result;
  return unless_nan(x, result);
}

// logf: log(m) + e ln2 with x = m 2^e; without FMA, log(m) = 2 atanh(s) in double with
// s = f / (2 + f), f = m - 1, summed as the odd series in s (|s| <= 0.172, to 2^-34).
template <bool Fused>
[[gnu::always_inline]] inline float log(float x) {
  if constexpr (Fused) {
    return log_fused(x);
  } else {
    const LogArgument arg = split_log_argument(x);
    const double f = static_cast<double>(arg.m) - 1.0;
    const double d = 2.0 + f;
    const double inverse = reciprocal<false>(d);
    const double s0 = f * inverse;
    const double s = (-s0 * d + f) * inverse + s0;
    const double z = s * s;
    double p = 0x1.745d1745d1746p-3;   // 2/11
    p = p * z + 0x1.c71c71c71c71cp-3;  // 2/9
    p = p * z + 0x1.2492492492492p-2;  // 2/7
    p = p * z + 0x1.999999999999ap-2;  // 2/5
    p = p * z + 0x1.5555555555555p-1;  // 2/3
    const double log_m = s * z * p + 2.0 * s;
    const double e = static_cast<double>(arg.e);
    return log_special_values(x, static_cast<float>(e * 0x1.62e42fefa39efp-1 + log_m));
  }
}

// tanhf; without FMA in double: e^(-2|x|) - 1 = -t, tanh|x| = t / (2 - t); beyond |x| = 10 the
// float result is 1.
template <bool Fused>
[[gnu::always_inline]] inline float tanh(float x) {
  if constexpr (Fused) {
    return tanh_fused(x);
  } else {
    const float size = magnitude(x);
    const double t = -expm1_of_negative<false>(-2.0 * static_cast<double>(size));
    float result = static_cast<float>(t * reciprocal<false>(2.0 - t));
    result = size > 10.0f ? 1.0f : result;
    return unless_nan(x, with_sign_of(result, x));
  }
}

// 1 / (1 + e^-x): with e = e^-|x| in (0, 1], 1 / (1 + e) for x >= 0 and e / (1 + e) below.
template <bool Fused>
[[gnu::always_inline]] inline float sigmoid(float x) {
  const float size = magnitude(x);
  const double e = exp_in_double<Fused, true>(-static_cast<double>(size));
  const double inverse = reciprocal<Fused>(1.0 + e);
  float result = static_cast<float>(x >= 0.0f ? inverse : e * inverse);
  result = size > 110.0f ? (x > 0.0f ? 1.0f : 0.0f) : result;
  return unless_nan(x, result);
}

// ---- erf and GELU: evaluated in double, rounded once ------------------------------------------

// erf(a) for a in [0, 1]: a P(s), s = a^2, P in 2s - 1 fitted for relative error 2^-34.7.
template <bool Fused>
[[gnu::always_inline]] inline double erf_near_zero(double a) {
  const double t = mul_add<Fused>(a * a, 2.0, -1.0);
  double p = -0x1.434bf9333bb15p-24;
  p = mul_add<Fused>(p, t, 0x1.4a9c8edb5ee98p-20);
  p = mul_add<Fused>(p, t, -0x1.263a5a1618697p-16);
  p = mul_add<Fused>(p, t, 0x1.c827df913086fp-13);
  p = mul_add<Fused>(p, t, -0x1.2b902a0b97964p-9);
  p = mul_add<Fused>(p, t, 0x1.4543691b282e6p-6);
  p = mul_add<Fused>(p, t, -0x1.1fd16292f6173p-3);
  p = mul_add<Fused>(p, t, 0x1.ee51eb238588ep-1);
  return a * p;
}

// e^(a^2) erfc(a) for a in [1, 10.5]: G(v) v with v = 1/a, G(v) = a e^(a^2) erfc(a) fitted in
// v mapped from [0.099, 1] to [-1, 1] for relative error 2^-32 (2^-30 at 10.5, just past the fit,
// where only the subnormal gradients of GELU still need it). erfc needs no cancellation, so GELU's
// tail for negative x keeps its relative accuracy down to where it underflows.
template <bool Fused>
[[gnu::always_inline]] inline double scaled_erfc_far(double a) {
  const double v = reciprocal<Fused>(a);
  const double t = (v - 0x1.195810624dd2fp-1) * 0x1.1c20f57cbb866p+1;
  double p = 0x1.517b9f92fa298p-23;
  p = mul_add<Fused>(p, t, 0x1.b7a3250eefa41p-19);
  p = mul_add<Fused>(p, t, -0x1.6e70405ff0442p-17);
  p = mul_add<Fused>(p, t, 0x1.100e42a6a17b2p-17);
  p = mul_add<Fused>(p, t, 0x1.f3ab309d6bdb3p-17);
  p = mul_add<Fused>(p, t, -0x1.fc294c5598b50p-15);
  p = mul_add<Fused>(p, t, 0x1.2ffb68a8399fcp-13);
  p = mul_add<Fused>(p, t, -0x1.efaec8bfff3abp-13);
  p = mul_add<Fused>(p, t, 0x1.a52da79601d51p-14);
  p = mul_add<Fused>(p, t, 0x1.e5b6a4d90245bp-11);
  p = mul_add<Fused>(p, t, -0x1.06371aabc2312p-8);
  p = mul_add<Fused>(p, t, 0x1.273fd8b16c936p-7);
  p = mul_add<Fused>(p, t, -0x1.10d0a546112b2p-8);
  p = mul_add<Fused>(p, t, -0x1.39b81f0de789ap-4);
  p = mul_add<Fused>(p, t, 0x1.013f9c53d19aep-1);
  return p * v;
}

// Both halves are evaluated and one is selected (clamped arguments keep the other harmless).
constexpr double kErfSplit = 1.0, kErfcEnd = 10.5;

// erff within 0.501 ulp over every float32, fused or not: 1 from |x| = 3.92 on, where
// erfc(x) < 2^-25.
template <bool Fused>
[[gnu::always_inline]] inline float erf(float x) {
  const float size = magnitude(x);
  const double a = size < 10.0f ? size : 10.0f;
  const double near = erf_near_zero<Fused>(a < kErfSplit ? a : kErfSplit);
  const double far =
      1.0 - exp_in_double<Fused>(-(a * a)) * scaled_erfc_far<Fused>(a > kErfSplit ? a : kErfSplit);
  const float result = static_cast<float>(a < kErfSplit ? near : far);
  return unless_nan(x, with_sign_of(result, x));
}

// Phi(x), the standard normal distribution function, as erfc(-x / sqrt 2) / 2, from `gaussian`
// = e^(-x^2 / 2) (which the gradient shares): 0 and 1 where the argument passes
// scaled_erfc_far's range.
template <bool Fused>
[[gnu::always_inline]] inline double normal_cdf(double x, double gaussian) {
  const double a = __builtin_fabs(x) * 0x1.6a09e667f3bcdp-1;
  double near = erf_near_zero<Fused>(a < kErfSplit ? a : kErfSplit);
  near = mul_add<Fused>(x < 0.0 ? -near : near, 0.5, 0.5);
  const double half_tail =
      0.5 * gaussian *
      scaled_erfc_far<Fused>(a > kErfSplit ? (a < kErfcEnd ? a : kErfcEnd) : kErfSplit);
  double result = a < kErfSplit ? near : (x > 0.0 ? 1.0 - half_tail : half_tail);
  result = a > kErfcEnd ? (x > 0.0 ? 1.0 : 0.0) : result;
  return result;
}

// e^(-x^2 / 2), exact x^2; |x| is clamped to 37, past which every use selects its limit instead.
template <bool Fused>
[[gnu::always_inline]] inline double gaussian(double x) {
  const double size = __builtin_fabs(x) < 37.0 ? x : 37.0;
  return exp_in_double<Fused>(-0.5 * (size * size));
}

// x Phi(x) rounded once: -0 below -20 (the value underflows from -14.33 on; -inf would give
// -inf * 0), x itself for large x.
template <bool Fused>
[[gnu::always_inline]] inline float gelu(float x) {
  const double xd = x;
  const float result = static_cast<float>(xd * normal_cdf<Fused>(xd, gaussian<Fused>(xd)));
  return unless_nan(x, x < -20.0f ? -0.0f : result);
}

// g (Phi(x) + x phi(x)), phi the normal density; its limits 1 and 0 beyond |x| = 37, where
// x phi(x) is far below the float precision of the sum (and e^(-x^2 / 2) leaves exp_in_double's
// range; infinities would give inf * 0).
template <bool Fused>
[[gnu::always_inline]] inline float gelu_grad(float g, float x) {
  const double xd = x;
  const double e = gaussian<Fused>(xd);
  double slope = mul_add<Fused>(xd, e * 0x1.9884533d43651p-2, normal_cdf<Fused>(xd, e));
  slope = __builtin_fabs(xd) < 37.0 ? slope : (xd > 0.0 ? 1.0 : 0.0);
  return unless_nan(x, static_cast<float>(static_cast<double>(g) * slope));
}

// The tanh form 0.5 x (1 + tanh u), u = sqrt(2 / pi) (x + 0.044715 x^3), as x sigmoid(2u): the
// same function without the cancellation of 1 + tanh u for negative x. `z` is 2u, `up` sigmoid(z)
// and `down` sigmoid(-z) = 1 - up, both without cancellation; |z| is clamped to 200, beyond which
// up and down are 0 and 1 to far below the float precision of the results.
struct TanhGeluParts {
  double z, up, down;
};
template <bool Fused>
[[gnu::always_inline]] inline TanhGeluParts tanh_gelu_parts(double x) {
  const double z = 2.0 * 0x1.9884533d43651p-1 * mul_add<Fused>(0.044715 * x, x * x, x);
  const double size = __builtin_fabs(z) < 200.0 ? __builtin_fabs(z) : 200.0;
  const double e = exp_in_double<Fused>(-size);
  const double inverse = reciprocal<Fused>(1.0 + e);
  const double small = e * inverse;
  return {z, z >= 0.0 ? inverse : small, z >= 0.0 ? small : inverse};
}

template <bool Fused>
[[gnu::always_inline]] inline float gelu_tanh(float x) {
  const double xd = x;
  const float result = static_cast<float>(xd * tanh_gelu_parts<Fused>(xd).up);
  return unless_nan(x, x < -20.0f ? -0.0f : result);
}

// g (s + 2x s (1 - s) u'), s = sigmoid(2u); 1 and 0 where |2u| passes 200 (|x| > 14), where the
// second term is below e^-190.
template <bool Fused>
[[gnu::always_inline]] inline float gelu_tanh_grad(float g, float x) {
  const double xd = x;
  const TanhGeluParts s = tanh_gelu_parts<Fused>(xd);
  const double inner_grad = 0x1.9884533d43651p-1 * mul_add<Fused>(3.0 * 0.044715 * xd, xd, 1.0);
  double slope = mul_add<Fused>(2.0 * xd * s.up * s.down, inner_grad, s.up);
  slope = __builtin_fabs(s.z) < 200.0 ? slope : (xd > 0.0 ? 1.0 : 0.0);
  return unless_nan(x, static_cast<float>(static_cast<double>(g) * slope));
}

}  // namespace host_math
