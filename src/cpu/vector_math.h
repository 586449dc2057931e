// Host float32 kernels vectorised for the widest instruction set the processor has: arrays
// through the transcendental functors' `host` forms (exp, log, tanh, sigmoid), and float sums
// accumulated in double. AVX2 and AVX-512 give identical results (both fuse multiply-adds). The
// SSE2 baseline has no fused multiply-add: its exp and sigmoid can differ from theirs in the last
// bit of a rare value, its log and tanh (evaluated in double there) for about one value in a
// thousand, all within the same error bounds. Sums are identical on all three.
#pragma once

#include <cstdint>

enum class VectorIsa { sse2, avx2, avx512 };

// The widest of the three that this processor runs, detected once.
VectorIsa host_vector_isa();

// The one of three builds of a kernel (one per instruction set) that this processor runs.
template <typename Kernels>
Kernels for_host_isa(Kernels avx512, Kernels avx2, Kernels sse2) {
  switch (host_vector_isa()) {
    case VectorIsa::avx512:
      return avx512;
    case VectorIsa::avx2:
      return avx2;
    case VectorIsa::sse2:
      break;
  }
  return sse2;
}

// y[i] = F::host(x[i]) for i in [0, n) with `isa`'s loop; x and y may be the same array. Defined
// for F = Exp, Log, Tanh, Sigmoid, Gelu and GeluTanh.
template <typename F>
void map_host_math(VectorIsa isa, const float* x, float* y, int64_t n);

// y[i] = F::host_grad(g[i], x[i]): the incoming gradient times F's derivative at the forward
// input, for F = Gelu and GeluTanh; y may be g or x.
//
// GELU (both forms) and its gradients evaluate in double and round once: values within 0.51 ulp
// of the exact ones, gradients too except near their zero (x = -0.75), where the cancelling sum
// leaves an absolute error below 1e-10 |g|. erf: a polynomial in x^2 below |x| = 1, e^(-x^2)
// times a polynomial in 1/x above; erff built on it is within 0.501 ulp of erf over every float32.
// The exact form's x Phi(x) takes erfc for negative x, so its tail keeps full relative accuracy
// down to where it underflows (-14.33), where 0.5 x (1 + erf) would lose it; the tanh form is
// x sigmoid(2u), equal to 0.5 x (1 + tanh u) without its cancellation. x = -inf gives -0 and
// +inf gives inf, with gradients 0 and 1 (the formulas' limits, not inf * 0).
template <typename F>
void map_host_grad(VectorIsa isa, const float* g, const float* x, float* y, int64_t n);

// The sum of x[0, n) in double: element i goes to accumulator i % 16, each accumulator adds in
// increasing i, and the 16 are combined pairwise. Exact for n below 2^29 floats of one binade.
double sum_in_double(VectorIsa isa, const float* x, int64_t n);

// acc[l] += x[k * stride + l] for k in [0, rows) and l in [0, lanes): column sums of a block of
// floats in double, each column adding in increasing k.
void add_columns_in_double(VectorIsa isa, const float* x, int64_t rows, int64_t stride,
                           int32_t lanes, double* acc);
