// The vectorised loops of the host transcendentals and of GELU's gradients, one per instruction
// set. Each is the same loop over the functor's host form, compiled for its target by a function
// attribute, so the host forms (forced inline) are built into each loop with that loop's vector
// width.
#include "cpu/vector_math.h"

#include "tensor/element_ops.h"

namespace {

// Always inlined, so each target-attributed caller below compiles this loop with its own
// instruction set; Fused picks the host form that may use fused multiply-adds. Each y[i] is
// written only after x[i] is read, so y may alias x.
template <typename F, bool Fused>
[[gnu::always_inline]] inline void map_loop(const float* x, float* y, int64_t n) {
#pragma omp simd
  for (int64_t i = 0; i < n; ++i) y[i] = F::template host<Fused>(x[i]);
}

// y[i] depends only on g[i] and x[i] at the same index, so writing over g or x in place gives the
// same result as separate arrays.
template <typename F, bool Fused>
[[gnu::always_inline]] inline void grad_loop(const float* g, const float* x, float* y, int64_t n) {
#pragma omp simd
  for (int64_t i = 0; i < n; ++i) y[i] = F::template host_grad<Fused>(g[i], x[i]);
}

// Sixteen accumulators: as many lanes as one AVX-512 register pair holds, and the same
// association on every instruction set.
[[gnu::always_inline]] inline double sum_loop(const float* x, int64_t n) {
  constexpr int kLanes = 16;
  double acc[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) acc[l] += static_cast<double>(x[i + l]);
  }
  // The tail keeps element i in accumulator i % 16. For n = 20 the main loop covers 0..15, then
  // x[16..19] go into acc[0..3].
  for (int l = 0; i + l < n; ++l) acc[l] += static_cast<double>(x[i + l]);
  // The fixed tree adds acc[8..15] into acc[0..7], then widths 4, 2 and 1. The association depends
  // only on n, so every instruction set returns the same double.
  for (int width = kLanes / 2; width > 0; width /= 2) {
    for (int l = 0; l < width; ++l) acc[l] += acc[l + width];
  }
  return acc[0];
}

// Adds into acc rather than assigning, so the caller must size acc for `lanes` doubles and
// initialise it. The rows are walked in increasing k and only the lanes of one row are vectorised,
// so each column's order is fixed.
[[gnu::always_inline]] inline void columns_loop(const float* x, int64_t rows, int64_t stride,
                                                int32_t lanes, double* acc) {
  for (int64_t k = 0; k < rows; ++k) {
    const float* row = x + k * stride;
#pragma omp simd
    for (int32_t l = 0; l < lanes; ++l) acc[l] += static_cast<double>(row[l]);
  }
}

// The same feature string is given to every AVX-512 variant. It is undefined after the last of
// them so it stays local to this file.
#define SORVEK_AVX512 "avx512f,avx512dq,avx512vl,avx512bw,fma,prefer-vector-width=512"

template <typename F>
[[gnu::target(SORVEK_AVX512)]] void map_avx512(const float* x, float* y, int64_t n) {
  map_loop<F, true>(x, y, n);
}
template <typename F>
[[gnu::target("avx2,fma")]] void map_avx2(const float* x, float* y, int64_t n) {
  map_loop<F, true>(x, y, n);
}
// No target attribute, so this builds for the baseline. Fused is false because SSE2 has no fused
// multiply-add.
template <typename F>
void map_sse2(const float* x, float* y, int64_t n) {
  map_loop<F, false>(x, y, n);
}

template <typename F>
[[gnu::target(SORVEK_AVX512)]] void grad_avx512(const float* g, const float* x, float* y,
                                                int64_t n) {
  grad_loop<F, true>(g, x, y, n);
}
template <typename F>
[[gnu::target("avx2,fma")]] void grad_avx2(const float* g, const float* x, float* y, int64_t n) {
  grad_loop<F, true>(g, x, y, n);
}
template <typename F>
void grad_sse2(const float* g, const float* x, float* y, int64_t n) {
  grad_loop<F, false>(g, x, y, n);
}

[[gnu::target(SORVEK_AVX512)]] double sum_avx512(const float* x, int64_t n) {
  return sum_loop(x, n);
}
[[gnu::target("avx2,fma")]] double sum_avx2(const float* x, int64_t n) {
  return sum_loop(x, n);
}
double sum_sse2(const float* x, int64_t n) {
  return sum_loop(x, n);
}

[[gnu::target(SORVEK_AVX512)]] void columns_avx512(const float* x, int64_t rows, int64_t stride,
                                                   int32_t lanes, double* acc) {
  columns_loop(x, rows, stride, lanes, acc);
}
[[gnu::target("avx2,fma")]] void columns_avx2(const float* x, int64_t rows, int64_t stride,
                                              int32_t lanes, double* acc) {
  columns_loop(x, rows, stride, lanes, acc);
}
void columns_sse2(const float* x, int64_t rows, int64_t stride, int32_t lanes, double* acc) {
  columns_loop(x, rows, stride, lanes, acc);
}

#undef SORVEK_AVX512

// Requires all four AVX-512 subsets named in the target string, and FMA alongside AVX2, because
// those loops are compiled assuming them. __builtin_cpu_init runs before any
// __builtin_cpu_supports query.
VectorIsa detect_vector_isa() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw")) {
    return VectorIsa::avx512;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return VectorIsa::avx2;
  return VectorIsa::sse2;
}

}  // namespace

VectorIsa host_vector_isa() {
  // A function-local static, so detection runs once, with thread-safe initialisation, and later
  // calls only read it.
  static const VectorIsa isa = detect_vector_isa();
  return isa;
}

// Both the sse2 case and any value outside the enum fall through to the baseline loop.
template <typename F>
void map_host_math(VectorIsa isa, const float* x, float* y, int64_t n) {
  switch (isa) {
    case VectorIsa::avx512:
      return map_avx512<F>(x, y, n);
    case VectorIsa::avx2:
      return map_avx2<F>(x, y, n);
    case VectorIsa::sse2:
      break;
  }
  map_sse2<F>(x, y, n);
}

// Explicit instantiations: these are the only functors whose map_host_math is emitted here, and
// any other F fails to link.
template void map_host_math<Exp>(VectorIsa, const float*, float*, int64_t);
template void map_host_math<Log>(VectorIsa, const float*, float*, int64_t);
template void map_host_math<Tanh>(VectorIsa, const float*, float*, int64_t);
template void map_host_math<Sigmoid>(VectorIsa, const float*, float*, int64_t);
template void map_host_math<Gelu>(VectorIsa, const float*, float*, int64_t);
template void map_host_math<GeluTanh>(VectorIsa, const float*, float*, int64_t);

template <typename F>
void map_host_grad(VectorIsa isa, const float* g, const float* x, float* y, int64_t n) {
  switch (isa) {
    case VectorIsa::avx512:
      return grad_avx512<F>(g, x, y, n);
    case VectorIsa::avx2:
      return grad_avx2<F>(g, x, y, n);
    case VectorIsa::sse2:
      break;
  }
  grad_sse2<F>(g, x, y, n);
}

// Only the GELU functors get gradient loops here.
template void map_host_grad<Gelu>(VectorIsa, const float*, const float*, float*, int64_t);
template void map_host_grad<GeluTanh>(VectorIsa, const float*, const float*, float*, int64_t);

// The same dispatch as map_host_math; sum_loop fixes the order, so the choice changes speed, not
// the result.
double sum_in_double(VectorIsa isa, const float* x, int64_t n) {
  switch (isa) {
    case VectorIsa::avx512:
      return sum_avx512(x, n);
    case VectorIsa::avx2:
      return sum_avx2(x, n);
    case VectorIsa::sse2:
      break;
  }
  return sum_sse2(x, n);
}

// The dispatch falls back to the baseline for sse2 and for any other value.
void add_columns_in_double(VectorIsa isa, const float* x, int64_t rows, int64_t stride,
                           int32_t lanes, double* acc) {
  switch (isa) {
    case VectorIsa::avx512:
      return columns_avx512(x, rows, stride, lanes, acc);
    case VectorIsa::avx2:
      return columns_avx2(x, rows, stride, lanes, acc);
    case VectorIsa::sse2:
      break;
  }
  columns_sse2(x, rows, stride, lanes, acc);
}
