// The vectorised host kernels on every instruction set this processor runs: AVX2 and AVX-512
// agree bit for bit, the SSE2 baseline (no fused multiply-add) within one ulp: exp and sigmoid
// rarely, log and tanh (evaluated in double there) for about one value in a thousand; sums agree
// exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/vector_math.h"
#include "tensor/element_ops.h"

namespace {

// Every 4099th float32 bit pattern: both signs, subnormals, every binade, infinities, NaNs.
std::vector<float> float32_sweep() {
  std::vector<float> values;
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4099) {
    const uint32_t pattern = static_cast<uint32_t>(bits);
    float v;
    std::memcpy(&v, &pattern, sizeof v);
    values.push_back(v);
  }
  return values;
}

std::vector<VectorIsa> runnable_isas() {
  std::vector<VectorIsa> isas;
  for (VectorIsa isa : {VectorIsa::sse2, VectorIsa::avx2, VectorIsa::avx512}) {
    if (isa <= host_vector_isa()) isas.push_back(isa);
  }
  return isas;
}

int64_t bits_apart(float a, float b) {
  int32_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return std::abs(int64_t{x} - int64_t{y});
}

// `sse2_share`: at most this fraction of the values may differ on the SSE2 baseline.
template <typename F>
void expect_the_same_values_on_every_isa(double sse2_share) {
  const std::vector<float> x = float32_sweep();
  std::vector<float> widest(x.size()), other(x.size());
  map_host_math<F>(host_vector_isa(), x.data(), widest.data(), static_cast<int64_t>(x.size()));
  for (VectorIsa isa : runnable_isas()) {
    map_host_math<F>(isa, x.data(), other.data(), static_cast<int64_t>(x.size()));
    int64_t differing = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const int64_t apart = bits_apart(widest[i], other[i]);
      if (apart == 0) continue;
      ++differing;
      EXPECT_EQ(apart, 1) << "input " << x[i];
    }
    if (isa == VectorIsa::sse2) {
      EXPECT_LE(differing, static_cast<int64_t>(static_cast<double>(x.size()) * sse2_share));
    } else {
      EXPECT_EQ(differing, 0);
    }
  }
}

TEST(VectorMath, ExpIsTheSameOnEveryInstructionSet) {
  expect_the_same_values_on_every_isa<Exp>(1e-5);
}
TEST(VectorMath, LogIsTheSameOnEveryInstructionSet) {
  expect_the_same_values_on_every_isa<Log>(2e-3);
}
TEST(VectorMath, TanhIsTheSameOnEveryInstructionSet) {
  expect_the_same_values_on_every_isa<Tanh>(2e-3);
}
TEST(VectorMath, SigmoidIsTheSameOnEveryInstructionSet) {
  expect_the_same_values_on_every_isa<Sigmoid>(1e-5);
}

TEST(VectorMath, GeluIsTheSameOnEveryInstructionSet) {
  expect_the_same_values_on_every_isa<Gelu>(1e-4);
}
TEST(VectorMath, TanhGeluIsTheSameOnEveryInstructionSet) {
  expect_the_same_values_on_every_isa<GeluTanh>(1e-4);
}

TEST(VectorMath, SumsAreExactlyTheSameOnEveryInstructionSet) {
  std::vector<float> x(1000003);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 1.0f / static_cast<float>(i + 1) - 0.25f;
  for (int64_t n : {0, 1, 15, 16, 17, 1000, 1000003}) {
    const double expected = sum_in_double(VectorIsa::sse2, x.data(), n);
    for (VectorIsa isa : runnable_isas()) EXPECT_EQ(sum_in_double(isa, x.data(), n), expected);
  }
  std::vector<float> ones(20000000, 1.0f);
  EXPECT_EQ(sum_in_double(host_vector_isa(), ones.data(), 20000000), 20000000.0);
}

}  // namespace
