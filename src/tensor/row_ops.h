// The per-row formulas of the reductions over several dimensions, the running sum and softmax:
// each reads one contiguous row of n elements, and host loops and GPU kernels both call them.
// Float rows accumulate in double (softmax in the element type), integer rows in int64, which
// wraps.
#pragma once

#include <math.h>

#include <cstdint>
#include <type_traits>

#include "tensor/dtype.h"
#include "tensor/element_ops.h"

enum class RowReduce : int32_t {
  sum,
  prod,
  mean,
  var,
  std,
  amax,
  amin,
  argmax,
  argmin,
  logsumexp,
  norm1,
  norm2,
  norm_inf
};

// The result dtype of a reduction of `dtype` rows: int64 for positions and integer sums and
// products, else the operand's.
inline DType row_reduce_dtype(RowReduce kind, DType dtype) {
  if (kind == RowReduce::argmax || kind == RowReduce::argmin) return DType::int64;
  if (is_integer(dtype) && (kind == RowReduce::sum || kind == RowReduce::prod)) {
    return DType::int64;
  }
  return dtype;
}

template <typename T>
using RowAcc = std::conditional_t<std::is_integral_v<T>, int64_t, double>;

template <typename T>
SORVEK_HD inline bool is_nan(T v) {
  return v != v;  // never true for integers
}

// One reduced value of a row. Maxima and minima propagate NaN (the first NaN is the position);
// otherwise the first extreme wins. Callers reject n == 0 for the kinds without an empty value.
struct RowReduction {
  RowReduce kind;
  double correction = 1.0;  // var and std divide by max(0, n - correction)

  template <typename T, typename Out>
  SORVEK_HD Out operator()(const T* x, int64_t n) const {
    using Acc = RowAcc<T>;
    switch (kind) {
      case RowReduce::sum: {
        Acc acc = 0;
        for (int64_t i = 0; i < n; ++i) acc = AddOp{}(acc, static_cast<Acc>(x[i]));
        return static_cast<Out>(acc);
      }
      case RowReduce::prod: {
        Acc acc = 1;
        for (int64_t i = 0; i < n; ++i) acc = MulOp{}(acc, static_cast<Acc>(x[i]));
        return static_cast<Out>(acc);
      }
      case RowReduce::mean:
        return static_cast<Out>(mean(x, n));
      case RowReduce::var:
      case RowReduce::std: {
        const double v = squared_deviations(x, n) / (n > correction ? n - correction : 0.0);
        return static_cast<Out>(kind == RowReduce::var ? v : sqrt(v));
      }
      case RowReduce::amax:
      case RowReduce::argmax:
      case RowReduce::amin:
      case RowReduce::argmin: {
        const bool largest = kind == RowReduce::amax || kind == RowReduce::argmax;
        const int64_t at = extreme(x, n, largest);
        if (kind == RowReduce::argmax || kind == RowReduce::argmin) return static_cast<Out>(at);
        return static_cast<Out>(x[at]);
      }
      case RowReduce::logsumexp: {
        if (n == 0) return static_cast<Out>(-INFINITY);
        const double top = static_cast<double>(x[extreme(x, n, true)]);
        // An infinite maximum would give inf - inf; it is the answer itself.
        if (top == INFINITY || top == -INFINITY || is_nan(top)) return static_cast<Out>(top);
        double sum = 0;
        for (int64_t i = 0; i < n; ++i) sum += exp(static_cast<double>(x[i]) - top);
        return static_cast<Out>(top + log(sum));
      }
      case RowReduce::norm1:
      case RowReduce::norm2: {
        double acc = 0;
        for (int64_t i = 0; i < n; ++i) {
          const double v = fabs(static_cast<double>(x[i]));
          acc += kind == RowReduce::norm1 ? v : v * v;
        }
        return static_cast<Out>(kind == RowReduce::norm1 ? acc : sqrt(acc));
      }
      case RowReduce::norm_inf: {
        double best = 0;
        for (int64_t i = 0; i < n; ++i) {
          const double v = fabs(static_cast<double>(x[i]));
          if (is_nan(v)) return static_cast<Out>(v);
          best = v > best ? v : best;
        }
        return static_cast<Out>(best);
      }
    }
    return Out{};
  }

  template <typename T>
  SORVEK_HD static double mean(const T* x, int64_t n) {
    double acc = 0;
    for (int64_t i = 0; i < n; ++i) acc += static_cast<double>(x[i]);
    return acc / static_cast<double>(n);
  }
  // Two passes (mean, then squared deviations) rather than one sum of squares, which cancels.
  template <typename T>
  SORVEK_HD static double squared_deviations(const T* x, int64_t n) {
    const double m = mean(x, n);
    double acc = 0;
    for (int64_t i = 0; i < n; ++i) acc += (x[i] - m) * (x[i] - m);
    return acc;
  }
  // Position of the first largest (or smallest) element, or of the first NaN; 0 for n == 0.
  template <typename T>
  SORVEK_HD static int64_t extreme(const T* x, int64_t n, bool largest) {
    int64_t at = 0;
    for (int64_t i = 0; i < n && !is_nan(x[at]); ++i) {
      if (is_nan(x[i]) || (largest ? x[i] > x[at] : x[i] < x[at])) at = i;
    }
    return at;
  }
};

// The float32 gradient of one row of a RowReduction: out[i] = d result / d x[i] times g, from
// the row x, its reduced value r and the incoming gradient g. Ties of a maximum or minimum share
// the gradient evenly, or with first_only all of it goes to the first (max(dim) and min(dim)).
struct RowReductionGrad {
  RowReduce kind;
  double correction = 1.0;
  bool first_only = false;

  SORVEK_HD void operator()(const float* x, int64_t n, float r, float g, float* out) const {
    switch (kind) {
      case RowReduce::var:
      case RowReduce::std: {
        const double m = RowReduction::mean(x, n);
        const double divisor = n > correction ? n - correction : 0.0;
        const double scale = kind == RowReduce::var ? 2.0 * g / divisor : g / (divisor * r);
        for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>((x[i] - m) * scale);
        return;
      }
      case RowReduce::prod: {
        int64_t zeros = 0, zero_at = 0;
        double others = 1;  // the product of the non-zero elements
        for (int64_t i = 0; i < n; ++i) {
          if (x[i] == 0.0f) {
            ++zeros;
            zero_at = i;
          } else {
            others *= x[i];
          }
        }
        // With a zero, only that element's gradient survives, and none with two.
        for (int64_t i = 0; i < n; ++i) {
          out[i] = zeros == 0 ? static_cast<float>(g * others / x[i]) : 0.0f;
        }
        if (zeros == 1) out[zero_at] = static_cast<float>(g * others);
        return;
      }
      case RowReduce::logsumexp:
        for (int64_t i = 0; i < n; ++i) out[i] = g * expf(x[i] - r);
        return;
      case RowReduce::norm1:
        for (int64_t i = 0; i < n; ++i) out[i] = g * Sign{}(x[i]);
        return;
      case RowReduce::norm2:
        // The norm has no derivative at 0; the zero subgradient, as PyTorch.
        for (int64_t i = 0; i < n; ++i) out[i] = r == 0.0f ? 0.0f : g * x[i] / r;
        return;
      default:
        share_among_ties(x, n, r, g, out);
    }
  }

  SORVEK_HD void share_among_ties(const float* x, int64_t n, float r, float g, float* out) const {
    const bool absolute = kind == RowReduce::norm_inf;
    auto tie = [&](float v) {
      const float value = absolute ? fabsf(v) : v;
      return value == r || (is_nan(value) && is_nan(r));
    };
    int64_t count = 0;
    for (int64_t i = 0; i < n; ++i) {
      const bool hit = tie(x[i]) && !(first_only && count > 0);
      count += hit;
      out[i] = hit ? 1.0f : 0.0f;
    }
    const float share = count > 0 ? g / static_cast<float>(count) : 0.0f;
    for (int64_t i = 0; i < n; ++i) out[i] *= absolute ? share * Sign{}(x[i]) : share;
  }
};

// The running sum of a row, from its start or (reverse, the gradient) from its end.
struct RowScan {
  bool reverse = false;

  template <typename T, typename Out>
  SORVEK_HD void operator()(const T* x, int64_t n, Out* out) const {
    RowAcc<T> acc = 0;
    for (int64_t k = 0; k < n; ++k) {
      const int64_t i = reverse ? n - 1 - k : k;
      acc = AddOp{}(acc, static_cast<RowAcc<T>>(x[i]));
      out[i] = static_cast<Out>(acc);
    }
  }
};

SORVEK_HD inline float exp_of(float v) {
  return expf(v);
}
SORVEK_HD inline double exp_of(double v) {
  return exp(v);
}

// Softmax and log-softmax of a row in three passes: its maximum, e = exp(x - max) and their sum
// s, then the result from norm = row_norm(s). The backward takes the result y, the gradient g
// and the row's dot = sum of dot_term(y, g).
struct SoftmaxRow {
  bool log = false;

  template <typename T>
  SORVEK_HD T row_norm(T s) const {
    return log ? static_cast<T>(::log(static_cast<double>(s))) : s;
  }
  template <typename T>
  SORVEK_HD T value(T x, T e, T max, T norm) const {
    return log ? (x - max) - norm : e / norm;
  }
  SORVEK_HD float dot_term(float y, float g) const { return log ? g : g * y; }
  SORVEK_HD float grad(float y, float g, float dot) const {
    return log ? g - expf(y) * dot : y * (g - dot);
  }
};
