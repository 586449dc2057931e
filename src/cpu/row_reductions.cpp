// Host row loops: rows run in parallel, each one through its row formula.
#include "cpu/row_reductions.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "cpu/vector_math.h"
#include "tensor/access.h"
#include "tensor/checks.h"
#include "tensor/interpreter_lock.h"
#include "tensor/parallel.h"

namespace {

// fn(row) for every row, rows in parallel, without the interpreter lock for long work.
template <typename Fn>
void for_each_row(const TensorPtr& rows, Fn fn) {
  const int64_t count = rows->shape[0], work = int64_t{rows->size};
  const WithoutInterpreterLock unlocked(work);
  parallel_ranges(count, work, [&](int64_t first, int64_t last) {
    for (int64_t r = first; r < last; ++r) fn(r);
  });
}

void check_rows(const TensorPtr& rows, const char* operation) {
  require_contiguous(*rows, operation);
  require_host(*rows, operation);
}

// A float32 row's sum in double: the vectorised sums of blocks, the blocks in parallel for long
// rows.
double row_sum(VectorIsa isa, const float* row, int64_t n) {
  return blocked_sum(
      n, [&](int64_t begin, int64_t end) { return sum_in_double(isa, row + begin, end - begin); });
}

// Independent accumulators of the row loops: enough to fill AVX-512 registers.
constexpr int kLanes = 16;

// The row's largest element (-inf for an empty row; NaNs are passed over), lane-wise so that
// the loop vectorises: the maximum does not depend on the order.
template <typename T>
T row_max(const T* x, int64_t n) {
  T lanes[kLanes];
  std::fill(lanes, lanes + kLanes, -INFINITY);
  int64_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    for (int j = 0; j < kLanes; ++j) lanes[j] = std::max(lanes[j], x[k + j]);
  }
  T max = -INFINITY;
  for (; k < n; ++k) max = std::max(max, x[k]);
  for (T lane : lanes) max = std::max(max, lane);
  return max;
}

}  // namespace

TensorPtr reduce_rows_cpu(const TensorPtr& rows, const RowReduction& op) {
  check_rows(rows, "reduction");
  const int64_t n = rows->shape[1];
  TensorPtr out = new_tensor({rows->shape[0]}, "cpu", row_reduce_dtype(op.kind, rows->dtype));
  visit_dtype(AllTypes{}, rows->dtype, {"reduction"}, [&](auto zero) {
    using T = decltype(zero);
    const T* x = static_cast<const T*>(rows->data);
    visit_dtype(AllTypes{}, out->dtype, {"reduction"}, [&](auto out_zero) {
      using Out = decltype(out_zero);
      Out* r = static_cast<Out*>(out->data);
      if constexpr (std::is_same_v<T, float>) {
        if (op.kind == RowReduce::sum || op.kind == RowReduce::mean) {
          // The existing float32 sum's vectorised double sums, over blocks in parallel for long
          // rows: the functor's value up to the order of the double additions.
          const double divisor = op.kind == RowReduce::mean ? static_cast<double>(n) : 1.0;
          const VectorIsa isa = host_vector_isa();
          for_each_row(rows, [&](int64_t i) {
            r[i] = static_cast<Out>(row_sum(isa, x + i * n, n) / divisor);
          });
          return;
        }
        if ((op.kind == RowReduce::var || op.kind == RowReduce::std) && n > 0) {
          // The functor's two folds (the mean, then the squared deviations from it), each over
          // blocks in parallel like the sums above, so one long row uses every thread.
          const VectorIsa isa = host_vector_isa();
          for_each_row(rows, [&](int64_t i) {
            const float* row = x + i * n;
            const double mean = row_sum(isa, row, n) / static_cast<double>(n);
            const double squares = blocked_sum(n, [&](int64_t begin, int64_t end) {
              double acc = 0.0;
              for (int64_t k = begin; k < end; ++k) {
                const double d = static_cast<double>(row[k]) - mean;
                acc += d * d;
              }
              return acc;
            });
            r[i] = op.template finish<Out>(RowState<RowAcc<T>>{squares, 0}, n, mean);
          });
          return;
        }
      }
      for_each_row(rows, [&](int64_t i) { r[i] = op.template operator()<T, Out>(x + i * n, n); });
    });
  });
  return out;
}

TensorPtr reduce_columns_cpu(const TensorPtr& columns, const RowReduction& op) {
  check_rows(columns, "reduction");
  if (op.kind != RowReduce::sum && op.kind != RowReduce::mean) {
    throw std::invalid_argument("reduce_columns_cpu: only sums and means");
  }
  const int64_t n = columns->shape[0], count = columns->shape[1];
  const double divisor = op.kind == RowReduce::mean ? static_cast<double>(n) : 1.0;
  TensorPtr out = new_tensor({columns->shape[1]}, "cpu");
  const float* x = data_f32(*columns);
  float* r = data_f32(*out);
  constexpr int64_t kLanes = 256;  // neighbouring columns added together
  const VectorIsa isa = host_vector_isa();
  const WithoutInterpreterLock unlocked(columns->size);
  parallel_ranges((count + kLanes - 1) / kLanes, columns->size, [&](int64_t first, int64_t last) {
    for (int64_t b = first; b < last; ++b) {
      const int64_t j0 = b * kLanes;
      const int32_t lanes = static_cast<int32_t>(std::min(kLanes, count - j0));
      double acc[kLanes] = {};
      add_columns_in_double(isa, x + j0, n, count, lanes, acc);
      for (int32_t l = 0; l < lanes; ++l) r[j0 + l] = static_cast<float>(acc[l] / divisor);
    }
  });
  return out;
}

TensorPtr reduce_empty_rows_cpu(int32_t rows, DType dtype, const RowReduction& op) {
  TensorPtr out = new_tensor({rows}, "cpu", row_reduce_dtype(op.kind, dtype));
  visit_dtype(AllTypes{}, dtype, {"reduction"}, [&](auto zero) {
    using T = decltype(zero);
    visit_dtype(AllTypes{}, out->dtype, {"reduction"}, [&](auto out_zero) {
      using Out = decltype(out_zero);
      std::fill_n(static_cast<Out*>(out->data), rows, op.template operator()<T, Out>(nullptr, 0));
    });
  });
  return out;
}

TensorPtr reduce_rows_backward_cpu(const TensorPtr& x, const TensorPtr& r, const TensorPtr& g,
                                   const RowReductionGrad& op) {
  check_rows(x, "reduction backward");
  require_gradient_size(*g, x->shape[0]);
  const int64_t n = x->shape[1];
  TensorPtr out = new_tensor(x->shape, "cpu");
  const float *xv = data_f32(*x), *rv = data_f32(*r), *gv = data_f32(*g);
  float* o = data_f32(*out);
  for_each_row(x, [&](int64_t i) { op(xv + i * n, n, rv[i], gv[i], o + i * n); });
  return out;
}

TensorPtr scan_rows_cpu(const TensorPtr& rows, const RowScan& op) {
  check_rows(rows, "cumsum");
  const int64_t n = rows->shape[1];
  const DType out_type = is_integer(rows->dtype) ? DType::int64 : rows->dtype;
  TensorPtr out = new_tensor(rows->shape, "cpu", out_type);
  visit_dtype(AllTypes{}, rows->dtype, {"cumsum"}, [&](auto zero) {
    using T = decltype(zero);
    using Out = std::conditional_t<std::is_integral_v<T>, int64_t, T>;
    const T* x = static_cast<const T*>(rows->data);
    Out* o = static_cast<Out*>(out->data);
    for_each_row(rows, [&](int64_t i) { op(x + i * n, n, o + i * n); });
  });
  return out;
}

TensorPtr softmax_rows_cpu(const TensorPtr& rows, const SoftmaxRow& op) {
  const char* name = op.log ? "log_softmax" : "softmax";
  check_rows(rows, name);
  const int64_t n = rows->shape[1];
  TensorPtr out = new_tensor(rows->shape, "cpu", rows->dtype);
  const VectorIsa isa = host_vector_isa();
  visit_dtype(FloatTypes{}, rows->dtype, {name}, [&](auto zero) {
    using T = decltype(zero);
    const T* xs = static_cast<const T*>(rows->data);
    T* os = static_cast<T*>(out->data);
    for_each_row(rows, [&](int64_t i) {
      const SoftmaxRow rule = op;  // a copy the row's stores cannot alias: its branch hoists
      const T* x = xs + i * n;
      T* o = os + i * n;
      const T max = row_max(x, n);
      T s = 0;
      if constexpr (std::is_same_v<T, float>) {  // Exp's vectorised host form, sums in double
        for (int64_t k = 0; k < n; ++k) o[k] = x[k] - max;
        map_host_math<Exp>(isa, o, o, n);
        s = static_cast<float>(sum_in_double(isa, o, n));
      } else {
        for (int64_t k = 0; k < n; ++k) {
          o[k] = exp_of(x[k] - max);
          s += o[k];
        }
      }
      const T norm = rule.row_norm(s);
      for (int64_t k = 0; k < n; ++k) o[k] = rule.value(x[k], o[k], max, norm);
    });
  });
  return out;
}

TensorPtr softmax_rows_backward_cpu(const TensorPtr& y, const TensorPtr& g, const SoftmaxRow& op) {
  check_rows(y, "softmax backward");
  require_gradient_size(*g, y->size);
  const int64_t n = y->shape[1];
  TensorPtr out = new_tensor(y->shape, "cpu");
  const float *yv = data_f32(*y), *gv = data_f32(*g);
  float* o = data_f32(*out);
  for_each_row(y, [&](int64_t i) {
    const SoftmaxRow rule = op;  // a copy the row's stores cannot alias: its branch hoists
    const int64_t at = i * n;
    // Lane-wise partial sums (lane k % kLanes), combined in lane order: one chain of dependent
    // additions per row would bound the row by the adder's latency.
    float lanes[kLanes] = {};
    int64_t k = 0;
    for (; k + kLanes <= n; k += kLanes) {
      for (int j = 0; j < kLanes; ++j) lanes[j] += rule.dot_term(yv[at + k + j], gv[at + k + j]);
    }
    for (int j = 0; k < n; ++k, ++j) lanes[j] += rule.dot_term(yv[at + k], gv[at + k]);
    float dot = 0;
    for (float lane : lanes) dot += lane;
    for (k = 0; k < n; ++k) o[at + k] = rule.grad(yv[at + k], gv[at + k], dot);
  });
  return out;
}
