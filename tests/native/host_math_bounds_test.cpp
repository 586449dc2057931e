// The host's float32 exp, log, tanh and sigmoid against their error bounds on every instruction
// set this processor runs: every 1021st float32 bit pattern by default, all 2^32 of them with
// SORVEK_EXHAUSTIVE=1 (minutes per function and instruction set). The reference is the C library's
// double function; where the error it shows comes within 1e-6 ulp of the bound, the long double one
// decides. NaN inputs and results must match, and overflow must give the infinity of the right
// sign.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "cpu/vector_math.h"
#include "tensor/element_ops.h"

namespace {

float from_bits(uint32_t bits) {
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// |result - reference| in units of the last place of a float32 near the reference.
template <typename Real>
double ulp_error(float result, Real reference) {
  const int exponent = std::ilogb(reference);
  const Real ulp = std::ldexp(Real(1), (exponent < -126 ? -126 : exponent) - 23);
  return static_cast<double>(std::fabs(static_cast<Real>(result) - reference) / ulp);
}

struct ExpRef {
  template <typename Real>
  static Real at(Real x) {
    return std::exp(x);
  }
};
struct LogRef {
  template <typename Real>
  static Real at(Real x) {
    return std::log(x);
  }
};
struct TanhRef {
  template <typename Real>
  static Real at(Real x) {
    return std::tanh(x);
  }
};
struct SigmoidRef {
  template <typename Real>
  static Real at(Real x) {
    return Real(1) / (Real(1) + std::exp(-x));
  }
};

// Float32 results of magnitude from here on round to infinity.
constexpr double kOverflow = 0x1.ffffffp127;

struct Worst {
  double error = 0.0;
  float input = 0.0f;
  int64_t failures = 0;  // NaN or infinity where the reference has none, or the reverse
};

// The worst error of F over the bit patterns b = start + k * stride in [first, last).
template <typename F, typename Ref>
Worst worst_over(VectorIsa isa, double bound, uint64_t first, uint64_t last, uint64_t stride) {
  constexpr size_t kChunk = 1 << 16;
  std::vector<float> x(kChunk), y(kChunk);
  Worst worst;
  for (uint64_t begin = first; begin < last;) {
    size_t count = 0;
    for (; count < kChunk && begin < last; ++count, begin += stride) {
      x[count] = from_bits(static_cast<uint32_t>(begin));
    }
    map_host_math<F>(isa, x.data(), y.data(), static_cast<int64_t>(count));
    for (size_t i = 0; i < count; ++i) {
      const double reference = Ref::at(static_cast<double>(x[i]));
      if (std::isnan(reference) || std::isnan(y[i])) {
        if (std::isnan(reference) != std::isnan(y[i])) ++worst.failures;
        continue;
      }
      if (std::fabs(reference) >= kOverflow || std::isinf(y[i])) {
        if (std::fabs(reference) < kOverflow || y[i] != std::copysign(INFINITY, reference)) {
          ++worst.failures;
        }
        continue;
      }
      double error = ulp_error(y[i], reference);
      if (error > bound - 1e-6) {
        error = ulp_error(y[i], Ref::at(static_cast<long double>(x[i])));
      }
      if (error > worst.error) worst = {error, x[i], worst.failures};
    }
  }
  return worst;
}

// Every stride-th bit pattern, split between two threads.
template <typename F, typename Ref>
Worst worst_error(VectorIsa isa, double bound, uint64_t stride) {
  constexpr uint64_t kEnd = uint64_t{1} << 32;
  const uint64_t middle = (kEnd / 2 / stride) * stride;
  Worst halves[2];
  std::thread other([&] { halves[1] = worst_over<F, Ref>(isa, bound, middle, kEnd, stride); });
  halves[0] = worst_over<F, Ref>(isa, bound, 0, middle, stride);
  other.join();
  Worst worst = halves[0].error >= halves[1].error ? halves[0] : halves[1];
  worst.failures = halves[0].failures + halves[1].failures;
  return worst;
}

uint64_t sweep_stride() {
  const char* exhaustive = std::getenv("SORVEK_EXHAUSTIVE");
  return exhaustive != nullptr && std::strcmp(exhaustive, "1") == 0 ? 1 : 1021;
}

const char* isa_name(VectorIsa isa) {
  constexpr const char* names[] = {"sse2", "avx2", "avx512"};
  return names[static_cast<int>(isa)];
}

// `fused_bound` on the processors with fused multiply-adds, `sse2_bound` on the baseline.
template <typename F, typename Ref>
void expect_within(const char* name, double fused_bound, double sse2_bound) {
  const uint64_t stride = sweep_stride();
  for (VectorIsa isa : {VectorIsa::sse2, VectorIsa::avx2, VectorIsa::avx512}) {
    if (isa > host_vector_isa()) continue;
    const double bound = isa == VectorIsa::sse2 ? sse2_bound : fused_bound;
    const Worst worst = worst_error<F, Ref>(isa, bound, stride);
    std::printf("%s %s (every %llu): max error %.6f ulp at %a\n", name, isa_name(isa),
                static_cast<unsigned long long>(stride), worst.error,
                static_cast<double>(worst.input));
    EXPECT_LE(worst.error, bound) << name << " on " << isa_name(isa) << " at " << worst.input;
    EXPECT_EQ(worst.failures, 0) << name << " on " << isa_name(isa);
  }
}

TEST(HostMathBounds, Exp) {
  expect_within<Exp, ExpRef>("exp", 0.51, 0.51);
}
TEST(HostMathBounds, Log) {
  expect_within<Log, LogRef>("log", 0.67, 0.51);
}
TEST(HostMathBounds, Tanh) {
  expect_within<Tanh, TanhRef>("tanh", 0.78, 0.51);
}
TEST(HostMathBounds, Sigmoid) {
  expect_within<Sigmoid, SigmoidRef>("sigmoid", 0.51, 0.51);
}

}  // namespace
