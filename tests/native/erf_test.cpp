// The host's float32 erf against the double erf over a dense sweep of float32 inputs, with and
// without fused multiply-adds, and GELU's gradients on every instruction set this processor runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/vector_math.h"
#include "tensor/element_ops.h"
#include "tensor/host_math.h"

namespace {

float from_bits(uint32_t bits) {
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// |result - reference| in units of the last place of a float32 near the reference.
double ulp_error(float result, double reference) {
  const int exponent = std::ilogb(reference);
  const double ulp = std::ldexp(1.0, (exponent < -126 ? -126 : exponent) - 23);
  return std::fabs(static_cast<double>(result) - reference) / ulp;
}

// The largest error over every 61st float32 bit pattern (both signs, subnormals, every binade,
// past where erf reaches 1) and every float in [3.5, 4.5], where it saturates; NaNs stay NaN.
template <bool Fused>
double max_erf_error() {
  double worst = 0.0;
  auto check = [&](uint32_t bits) {
    const float x = from_bits(bits);
    const float result = host_math::erf<Fused>(x);
    if (std::isnan(x)) {
      EXPECT_TRUE(std::isnan(result));
      return;
    }
    const double error = ulp_error(result, std::erf(static_cast<double>(x)));
    if (error > worst) worst = error;
  };
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 61)
    check(static_cast<uint32_t>(bits));
  uint32_t low, high;
  const float ends[] = {3.5f, 4.5f};
  std::memcpy(&low, &ends[0], sizeof low);
  std::memcpy(&high, &ends[1], sizeof high);
  for (uint32_t bits = low; bits <= high; ++bits) check(bits);
  return worst;
}

TEST(HostErf, WithinTheBoundWithFusedMultiplyAdds) {
  EXPECT_LE(max_erf_error<true>(), 0.51);
}
TEST(HostErf, WithinTheBoundWithout) {
  EXPECT_LE(max_erf_error<false>(), 0.51);
}

TEST(HostErf, ExactAtZeroAndTheInfinities) {
  const float inf = INFINITY;
  EXPECT_EQ(host_math::erf<true>(inf), 1.0f);
  EXPECT_EQ(host_math::erf<true>(-inf), -1.0f);
  EXPECT_EQ(host_math::erf<true>(100.0f), 1.0f);
  EXPECT_TRUE(std::signbit(host_math::erf<true>(-0.0f)));
  EXPECT_EQ(host_math::erf<true>(0.0f), 0.0f);
}

std::vector<VectorIsa> runnable_isas() {
  std::vector<VectorIsa> isas;
  for (VectorIsa isa : {VectorIsa::sse2, VectorIsa::avx2, VectorIsa::avx512}) {
    if (isa <= host_vector_isa()) isas.push_back(isa);
  }
  return isas;
}

// Every instruction set rounds the same double value: AVX2 and AVX-512 agree exactly, the SSE2
// baseline (no FMA) differs by one ulp where the value falls next to a rounding boundary.
template <typename F>
void expect_the_same_gradients_on_every_isa() {
  std::vector<float> x, g;
  for (int i = -300000; i <= 300000; ++i) {
    x.push_back(static_cast<float>(i) * 1e-4f);  // [-30, 30], both signs of the tails
    g.push_back(1.0f + static_cast<float>(i % 7) * 0.125f);
  }
  std::vector<float> widest(x.size()), other(x.size());
  const int64_t n = static_cast<int64_t>(x.size());
  map_host_grad<F>(host_vector_isa(), g.data(), x.data(), widest.data(), n);
  for (VectorIsa isa : runnable_isas()) {
    map_host_grad<F>(isa, g.data(), x.data(), other.data(), n);
    int64_t differing = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      if (widest[i] == other[i]) continue;
      ++differing;
      EXPECT_EQ(std::nextafter(widest[i], other[i]), other[i]) << "input " << x[i];
    }
    EXPECT_LE(differing, isa == VectorIsa::sse2 ? n / 10000 : 0);
  }
}

TEST(HostErf, GeluGradientsAreTheSameOnEveryInstructionSet) {
  expect_the_same_gradients_on_every_isa<Gelu>();
}
TEST(HostErf, TanhGeluGradientsAreTheSameOnEveryInstructionSet) {
  expect_the_same_gradients_on_every_isa<GeluTanh>();
}

}  // namespace
