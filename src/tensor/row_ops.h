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

// A partial reduction: the accumulated value and, for maxima and minima, its position (-1 for
// none yet).
template <typename Acc>
struct RowState {
  Acc value;
  int64_t at;
};

// One reduced value of a row, as a fold: load each element (given the row's shift, its mean for
// var and std, its maximum for logsumexp, found by a first fold), combine the partial states,
// finish. combine is associative and, for maxima and minima, picks by value and then the lower
// position, so a sequential loop and a block's tree give the same extreme. Maxima and minima
// propagate NaN (the first NaN is the position). Callers reject n == 0 for the kinds without an
// empty value.
struct RowReduction {
  RowReduce kind;
  double correction = 1.0;  // var and std divide by max(0, n - correction)

  SORVEK_HD bool extreme() const {
    return kind == RowReduce::amax || kind == RowReduce::amin || kind == RowReduce::argmax ||
           kind == RowReduce::argmin || kind == RowReduce::norm_inf;
  }
  SORVEK_HD bool largest() const {
    return kind == RowReduce::amax || kind == RowReduce::argmax || kind == RowReduce::norm_inf;
  }
  // The fold whose result is the shift, or none.
  SORVEK_HD bool shifted() const {
    return kind == RowReduce::var || kind == RowReduce::std || kind == RowReduce::logsumexp;
  }
  SORVEK_HD RowReduction shift_fold() const {
    return {kind == RowReduce::logsumexp ? RowReduce::amax : RowReduce::mean};
  }

  template <typename T>
  SORVEK_HD RowState<RowAcc<T>> identity() const {
    return {static_cast<RowAcc<T>>(kind == RowReduce::prod ? 1 : 0), -1};
  }

  template <typename T>
  SORVEK_HD RowState<RowAcc<T>> load(T v, int64_t i, double shift) const {
    using Acc = RowAcc<T>;
    switch (kind) {
      case RowReduce::norm1:
      case RowReduce::norm_inf:
        return {static_cast<Acc>(fabs(static_cast<double>(v))), i};
      case RowReduce::norm2:
        return {static_cast<Acc>(static_cast<double>(v) * static_cast<double>(v)), i};
      case RowReduce::var:
      case RowReduce::std:
        return {static_cast<Acc>((v - shift) * (v - shift)), i};
      case RowReduce::logsumexp:
        return {static_cast<Acc>(exp(static_cast<double>(v) - shift)), i};
      default:
        return {static_cast<Acc>(v), i};
    }
  }

  template <typename Acc>
  SORVEK_HD RowState<Acc> combine(RowState<Acc> a, RowState<Acc> b) const {
    if (kind == RowReduce::prod) return {MulOp{}(a.value, b.value), 0};
    if (!extreme()) return {AddOp{}(a.value, b.value), 0};
    if (a.at < 0 || b.at < 0) return a.at < 0 ? b : a;
    const bool a_nan = is_nan(a.value), b_nan = is_nan(b.value);
    const bool b_wins = a_nan || b_nan ? b_nan && (!a_nan || b.at < a.at)
                                       : (largest() ? b.value > a.value : b.value < a.value) ||
                                             (b.value == a.value && b.at < a.at);
    return b_wins ? b : a;
  }

  template <typename Out, typename Acc>
  SORVEK_HD Out finish(RowState<Acc> s, int64_t n, double shift) const {
    switch (kind) {
      case RowReduce::argmax:
      case RowReduce::argmin:
        return static_cast<Out>(s.at);
      case RowReduce::mean:
        return static_cast<Out>(static_cast<double>(s.value) / static_cast<double>(n));
      case RowReduce::var:
      case RowReduce::std: {
        const double v = s.value / (n > correction ? n - correction : 0.0);
        return static_cast<Out>(kind == RowReduce::var ? v : sqrt(v));
      }
      case RowReduce::logsumexp:
        if (n == 0) return static_cast<Out>(-INFINITY);
        // An infinite or NaN maximum would give inf - inf; it is the answer itself.
        if (shift == INFINITY || shift == -INFINITY || is_nan(shift))
          return static_cast<Out>(shift);
        return static_cast<Out>(shift + log(static_cast<double>(s.value)));
      case RowReduce::norm2:
        return static_cast<Out>(sqrt(static_cast<double>(s.value)));
      default:
        return static_cast<Out>(s.value);
    }
  }

  // The whole fold over a row, in increasing position.
  template <typename T, typename Out>
  SORVEK_HD Out operator()(const T* x, int64_t n) const {
    const double shift = shifted() ? shift_fold().template operator()<T, double>(x, n) : 0.0;
    RowState<RowAcc<T>> s = identity<T>();
    for (int64_t i = 0; i < n; ++i) s = combine(s, load(x[i], i, shift));
    return finish<Out>(s, n, shift);
  }

  template <typename T>
  SORVEK_HD static double mean(const T* x, int64_t n) {
    return RowReduction{RowReduce::mean}.template operator()<T, double>(x, n);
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
