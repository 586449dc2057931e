// Host norms, scales and clamps of tensor lists. The norm's element loop keeps 16 double lanes,
// built once per instruction set (like cpu/vector_math.cpp's sums), so a float32 square costs one
// widening multiply-add per element and the loop stays a single pass; blocks of kSumBlock elements
// run in parallel for long tensors and are combined in block order. The clamp is built per
// instruction set too, so that its NaN-keeping selects vectorise at the processor's width.
#include "cpu/foreach.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cpu/vector_math.h"
#include "tensor/dtype.h"
#include "tensor/element_ops.h"
#include "tensor/interpreter_lock.h"
#include "tensor/parallel.h"
#include "tensor/strided.h"

namespace {

enum class Order { two, one, inf, other };

Order order_of(double p) {
  if (p == 2.0) return Order::two;
  if (p == 1.0) return Order::one;
  if (p == INFINITY) return Order::inf;
  return Order::other;
}

// The larger of two, NaN once either is NaN: the inf-norm is NaN when any element is, as the
// sums of the other orders are.
inline double max_keeping_nan(double a, double b) {
  return b > a || b != b ? b : a;
}

template <Order O>
inline double merge(double a, double b) {
  if constexpr (O == Order::inf) {
    return max_keeping_nan(a, b);
  } else {
    return a + b;
  }
}

template <Order O>
[[gnu::always_inline]] inline double step(double acc, double v, double p) {
  if constexpr (O == Order::two) {
    return acc + v * v;
  } else if constexpr (O == Order::one) {
    return acc + std::fabs(v);
  } else if constexpr (O == Order::inf) {
    return max_keeping_nan(acc, std::fabs(v));
  } else {
    return acc + std::pow(std::fabs(v), p);
  }
}

// Element i goes to lane i % 16; the lanes are merged pairwise. Every lane starts at 0, the
// identity of the sums and, as absolute values are never below it, of the maximum.
template <Order O, typename T>
[[gnu::always_inline]] inline double fold_loop(const T* x, int64_t n, double p) {
  constexpr int kLanes = 16;
  double acc[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) acc[l] = step<O>(acc[l], static_cast<double>(x[i + l]), p);
  }
  for (int l = 0; i + l < n; ++l) acc[l] = step<O>(acc[l], static_cast<double>(x[i + l]), p);
  for (int width = kLanes / 2; width > 0; width /= 2) {
    for (int l = 0; l < width; ++l) acc[l] = merge<O>(acc[l], acc[l + width]);
  }
  return acc[0];
}

#define SORVEK_AVX512 "avx512f,avx512dq,avx512vl,avx512bw,fma,prefer-vector-width=512"

template <Order O, typename T>
[[gnu::target(SORVEK_AVX512)]] double fold_avx512(const T* x, int64_t n, double p) {
  return fold_loop<O, T>(x, n, p);
}
template <Order O, typename T>
[[gnu::target("avx2,fma")]] double fold_avx2(const T* x, int64_t n, double p) {
  return fold_loop<O, T>(x, n, p);
}
template <Order O, typename T>
double fold_sse2(const T* x, int64_t n, double p) {
  return fold_loop<O, T>(x, n, p);
}

template <typename T>
[[gnu::always_inline]] inline void clamp_loop(T* x, int64_t n, T lo, T hi) {
#pragma omp simd
  for (int64_t i = 0; i < n; ++i) x[i] = MinimumOp{}(MaximumOp{}(x[i], lo), hi);
}

template <typename T>
[[gnu::target(SORVEK_AVX512)]] void clamp_avx512(T* x, int64_t n, T lo, T hi) {
  clamp_loop(x, n, lo, hi);
}
template <typename T>
[[gnu::target("avx2,fma")]] void clamp_avx2(T* x, int64_t n, T lo, T hi) {
  clamp_loop(x, n, lo, hi);
}
template <typename T>
void clamp_sse2(T* x, int64_t n, T lo, T hi) {
  clamp_loop(x, n, lo, hi);
}

#undef SORVEK_AVX512

// One tensor's merged lanes: blocks of kSumBlock elements, each folded by this processor's
// loop, merged in block order (the partition depends on n alone).
template <Order O, typename T>
double tensor_fold(const T* x, int64_t n, double p) {
  using Fold = double (*)(const T*, int64_t, double);
  const Fold fold = for_host_isa<Fold>(fold_avx512<O, T>, fold_avx2<O, T>, fold_sse2<O, T>);
  const int64_t blocks = (n + kSumBlock - 1) / kSumBlock;
  if (blocks <= 1) return fold(x, n, p);
  std::vector<double> partial(static_cast<size_t>(blocks));
  parallel_ranges(blocks, n, [&](int64_t first, int64_t last) {
    for (int64_t b = first; b < last; ++b) {
      const int64_t begin = b * kSumBlock;
      partial[b] = fold(x + begin, std::min(n, begin + kSumBlock) - begin, p);
    }
  });
  double acc = 0.0;
  for (double part : partial) acc = merge<O>(acc, part);
  return acc;
}

// The lowest-addressed element: a permuted view's data pointer need not be its first in memory.
template <typename T>
T* first_in_memory(const Tensor& t) {
  return static_cast<T*>(t.data) + reachable_span(t.shape, t.strides).lowest;
}

int64_t elements(const std::vector<TensorPtr>& tensors) {
  int64_t n = 0;
  for (const TensorPtr& t : tensors) n += t->size;
  return n;
}

template <Order O>
double merged_folds(const std::vector<TensorPtr>& tensors, double p) {
  double acc = 0.0;
  for (const TensorPtr& t : tensors) {
    if (t->size == 0) continue;
    const double part = visit_dtype(FloatTypes{}, t->dtype, {"norm"}, [&](auto zero) {
      using T = decltype(zero);
      return tensor_fold<O, T>(first_in_memory<const T>(*t), t->size, p);
    });
    acc = merge<O>(acc, part);
  }
  return acc;
}

}  // namespace

double total_norm_cpu(const std::vector<TensorPtr>& tensors, double p) {
  const WithoutInterpreterLock unlocked(elements(tensors));
  switch (order_of(p)) {
    case Order::two:
      return std::sqrt(merged_folds<Order::two>(tensors, p));
    case Order::one:
      return merged_folds<Order::one>(tensors, p);
    case Order::inf:
      return merged_folds<Order::inf>(tensors, p);
    case Order::other:
      break;
  }
  return std::pow(merged_folds<Order::other>(tensors, p), 1.0 / p);
}

void scale_cpu(const std::vector<TensorPtr>& tensors, double scale) {
  const WithoutInterpreterLock unlocked(elements(tensors));
  for (const TensorPtr& t : tensors) {
    visit_dtype(FloatTypes{}, t->dtype, {"scale"}, [&](auto zero) {
      using T = decltype(zero);
      T* x = first_in_memory<T>(*t);
      const T factor = static_cast<T>(scale);
      const int64_t n = t->size;
      parallel_ranges(n, n, [&](int64_t begin, int64_t end) {
        const T f = factor;  // a local copy: through the reference the loop would not vectorise
        for (int64_t i = begin; i < end; ++i) x[i] *= f;
      });
    });
  }
}

void clamp_cpu(const std::vector<TensorPtr>& tensors, double lo, double hi) {
  const WithoutInterpreterLock unlocked(elements(tensors));
  for (const TensorPtr& t : tensors) {
    visit_dtype(FloatTypes{}, t->dtype, {"clamp"}, [&](auto zero) {
      using T = decltype(zero);
      T* x = first_in_memory<T>(*t);
      const T low = static_cast<T>(lo), high = static_cast<T>(hi);
      const int64_t n = t->size;
      using Clamp = void (*)(T*, int64_t, T, T);
      const Clamp clamp = for_host_isa<Clamp>(clamp_avx512<T>, clamp_avx2<T>, clamp_sse2<T>);
      parallel_ranges(
          n, n, [&](int64_t begin, int64_t end) { clamp(x + begin, end - begin, low, high); });
    });
  }
}
