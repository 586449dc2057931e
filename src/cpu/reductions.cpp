// Host reductions. Each result element of a maximum, and of a float64 or integer sum, accumulates
// along the axis in increasing k, exactly as a sequential loop would; float32 sums accumulate in
// double over a fixed partition of their elements (see sum_f32). Results are independent, so
// groups of them run in parallel and side by side (see for_each_lane_group); no result depends
// on the number of threads.
#include "cpu/reductions.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "cpu/vector_math.h"
#include "tensor/access.h"
#include "tensor/checks.h"
#include "tensor/copy.h"
#include "tensor/interpreter_lock.h"
#include "tensor/parallel.h"
#include "tensor/shape_rules.h"

namespace {

constexpr int32_t kBlock = 256;  // neighbouring result elements handled together
constexpr int32_t kRows = 8;     // rows reduced side by side when the axis is the last one

// A group of result elements reduced together. Lane l reads element k along the axis at
// first + l * lane_step + k * k_step and writes result element out + l.
struct LaneGroup {
  int64_t first, lane_step, k_step, out;
  int32_t lanes;
};

// Columns per group when the axis is not the last one: at least kBlock, and as many as give each
// thread one run (at most kWideBlock), so that a group walks the axis reading long contiguous
// runs. Runs of a few hundred columns with a power-of-two row pitch touch a new page per read
// and fall on the same cache sets; a column's result does not depend on the grouping.
constexpr int32_t kWideBlock = 4096;

int32_t column_block(const AxisSplit& split) {
  const int64_t threads = host_threads();
  const int64_t per_thread = (int64_t{split.inner} * split.outer + threads - 1) / threads;
  return static_cast<int32_t>(
      std::clamp<int64_t>(std::min<int64_t>(per_thread, split.inner), kBlock, kWideBlock));
}

// fn(group) over all result elements, in parallel. With inner > 1 a group is a run of
// neighbouring columns (contiguous lanes, at most column_block); with inner == 1 it is kRows
// rows, whose independent sequential sums then overlap instead of waiting on one another.
template <typename Fn>
void for_each_lane_group(const AxisSplit& split, Fn fn) {
  const bool rows = split.inner == 1;
  const int32_t block = rows ? kBlock : column_block(split);
  const int64_t per_outer = rows ? 1 : (int64_t{split.inner} + block - 1) / block;
  const int64_t groups =
      rows ? (int64_t{split.outer} + kRows - 1) / kRows : int64_t{split.outer} * per_outer;
  const int64_t work = int64_t{split.outer} * split.axis * split.inner;
  parallel_ranges(groups, work, [&](int64_t first, int64_t last) {
    for (int64_t g = first; g < last; ++g) {
      if (rows) {
        const int64_t o = g * kRows;
        fn(LaneGroup{o * split.axis, split.axis, 1, o,
                     static_cast<int32_t>(std::min<int64_t>(kRows, split.outer - o))});
      } else {
        const int64_t o = g / per_outer;
        const int32_t j0 = static_cast<int32_t>(g % per_outer * block);
        fn(LaneGroup{o * split.axis * split.inner + j0, 1, split.inner, o * split.inner + j0,
                     std::min(split.inner - j0, block)});
      }
    }
  });
}

// The float32 sum of n contiguous elements, as the float nearest to the sum of the partition's
// block sums (sum_in_double per block of kSumBlock) added in order. `parallel` splits the blocks
// across threads; the result is the same either way.
float sum_f32(const float* x, int64_t n, bool parallel) {
  auto block_sum = [x](int64_t begin, int64_t end) {
    return sum_in_double(host_vector_isa(), x + begin, end - begin);
  };
  if (parallel) return static_cast<float>(blocked_sum(n, block_sum));
  double total = 0.0;
  for (int64_t begin = 0; begin < n; begin += kSumBlock) {
    total += block_sum(begin, std::min(n, begin + kSumBlock));
  }
  return static_cast<float>(total);
}

// Integer sums wrap in the 64-bit accumulator: add as unsigned to keep that defined.
template <typename Acc, typename In>
Acc accumulate(Acc acc, In v) {
  if constexpr (std::is_integral_v<Acc>) {
    return static_cast<Acc>(static_cast<uint64_t>(acc) +
                            static_cast<uint64_t>(static_cast<Acc>(v)));
  } else {
    return acc + static_cast<Acc>(v);
  }
}

// Calls step(l, value) for lanes l of group g at axis position k; a unit lane step is spelled
// out so the loop vectorises.
template <typename T, typename Step>
inline void visit_lanes(const T* x, const LaneGroup& g, int32_t k, Step step) {
  const T* at = x + g.first + k * g.k_step;
  if (g.lane_step == 1) {
    for (int32_t l = 0; l < g.lanes; ++l) step(l, at[l]);
  } else {
    for (int32_t l = 0; l < g.lanes; ++l) step(l, at[l * g.lane_step]);
  }
}

template <typename In, typename Acc>
void sum_axis_loop(const In* x, const AxisSplit& split, Acc* out) {
  const WithoutInterpreterLock unlocked(int64_t{split.outer} * split.axis * split.inner);
  for_each_lane_group(split, [&](const LaneGroup& g) {
    std::vector<Acc> acc(static_cast<size_t>(g.lanes), Acc{});
    for (int32_t k = 0; k < split.axis; ++k) {
      visit_lanes(x, g, k, [&](int32_t l, In v) { acc[l] = accumulate(acc[l], v); });
    }
    std::copy(acc.begin(), acc.end(), out + g.out);
  });
}

// The maximum of a row and the first position holding it. Element 0 seeds kRowLanes lanes; lane
// l then takes elements 1 + b * kRowLanes + l in block order b, keeping the block of its best,
// and the lanes are merged by value, then by position: the same value and position as the
// sequential scan (a NaN at k = 0 stays, later NaNs are skipped, the first of equal maxima wins,
// -0 and +0 counting as equal). The lane loop is marked simd: a fixed trip count is otherwise
// unrolled into scalar code.
template <typename T>
void max_row(const T* x, int32_t n, T* value, int32_t* position);

// The maximum of a row without its position: kRowLanes lanes seeded by element 0, merged by
// value. A zero maximum goes through max_row, since which of -0 and +0 comes first decides it.
template <typename T>
T max_row_value(const T* x, int32_t n) {
  constexpr int32_t kRowLanes = 16;
  T best[kRowLanes];
  for (int32_t l = 0; l < kRowLanes; ++l) best[l] = x[0];
  int32_t k = 1;
  for (; k + kRowLanes <= n; k += kRowLanes) {
#pragma omp simd
    for (int32_t l = 0; l < kRowLanes; ++l) best[l] = best[l] < x[k + l] ? x[k + l] : best[l];
  }
  for (int32_t l = 0; k + l < n; ++l) best[l] = best[l] < x[k + l] ? x[k + l] : best[l];
  T v = x[0];
  for (int32_t l = 0; l < kRowLanes; ++l) v = v < best[l] ? best[l] : v;
  if (v == T(0)) max_row(x, n, &v, nullptr);
  return v;
}

template <typename T>
void max_row(const T* x, int32_t n, T* value, int32_t* position) {
  constexpr int32_t kRowLanes = 16;
  T best[kRowLanes];
  int32_t block[kRowLanes];  // -1: element 0
  for (int32_t l = 0; l < kRowLanes; ++l) {
    best[l] = x[0];
    block[l] = -1;
  }
  const int32_t blocks = (n - 1) / kRowLanes;
  auto take = [&](const T* at, int32_t b, int32_t lanes) {
#pragma omp simd
    for (int32_t l = 0; l < lanes; ++l) {
      const T v = at[l];
      const int32_t mask = -static_cast<int32_t>(best[l] < v);
      best[l] = best[l] < v ? v : best[l];
      block[l] = (b & mask) | (block[l] & ~mask);
    }
  };
  for (int32_t b = 0; b < blocks; ++b) take(x + 1 + b * kRowLanes, b, kRowLanes);
  take(x + 1 + blocks * kRowLanes, blocks, n - 1 - blocks * kRowLanes);
  T v = x[0];
  int32_t p = 0;
  for (int32_t l = 0; l < kRowLanes; ++l) {
    const int32_t q = block[l] < 0 ? 0 : 1 + block[l] * kRowLanes + l;
    if (v < best[l] || (v == best[l] && q < p)) {
      v = best[l];
      p = q;
    }
  }
  *value = v;
  if (position != nullptr) *position = p;
}

// Strict less-than: the first maximum wins, a NaN at k = 0 stays, later NaNs are skipped. The
// position update is a bit mask rather than a branch so that the loop vectorises; without
// `positions` (nothing will need them) the loop keeps only the values. Rows (the last axis) go
// through max_row, vectorised along the row.
template <typename T>
void max_axis_loop(const T* x, const AxisSplit& split, T* values, int32_t* positions) {
  const int64_t work = int64_t{split.outer} * split.axis * split.inner;
  const WithoutInterpreterLock unlocked(work);
  if (split.inner == 1) {
    parallel_ranges(split.outer, work, [&](int64_t first, int64_t last) {
      for (int64_t o = first; o < last; ++o) {
        if (positions == nullptr) {
          values[o] = max_row_value(x + o * split.axis, split.axis);
        } else {
          max_row(x + o * split.axis, split.axis, values + o, positions + o);
        }
      }
    });
    return;
  }
  for_each_lane_group(split, [&](const LaneGroup& g) {
    std::vector<T> best(static_cast<size_t>(g.lanes));
    std::vector<int32_t> pos(static_cast<size_t>(g.lanes), 0);
    visit_lanes(x, g, 0, [&](int32_t l, T v) { best[l] = v; });
    if (positions == nullptr) {
      for (int32_t k = 1; k < split.axis; ++k) {
        visit_lanes(x, g, k, [&](int32_t l, T v) { best[l] = best[l] < v ? v : best[l]; });
      }
    } else {
      for (int32_t k = 1; k < split.axis; ++k) {
        visit_lanes(x, g, k, [&](int32_t l, T v) {
          const int32_t mask = -static_cast<int32_t>(best[l] < v);
          best[l] = best[l] < v ? v : best[l];
          pos[l] = (k & mask) | (pos[l] & ~mask);
        });
      }
      std::copy(pos.begin(), pos.end(), positions + g.out);
    }
    std::copy(best.begin(), best.end(), values + g.out);
  });
}

// The typed sums: float64 accumulates in double, the integer types and bool in int64.
template <typename T>
using SumOf = std::conditional_t<std::is_integral_v<T>, int64_t, T>;

template <typename Fn>
TensorPtr visit_typed_sum(const TensorPtr& x, Fn fn) {
  return visit_dtype(TypedOrBool{}, x->dtype, {"sum"}, [&](auto zero) {
    using In = decltype(zero);
    return fn(In{}, SumOf<In>{});
  });
}

MaxResult max_axis(const TensorPtr& x, int32_t dim, bool keepdim, bool with_positions, auto zero) {
  using T = decltype(zero);
  require_contiguous(*x, "max()");
  require_host(*x, "max");
  const AxisSplit split = split_axis(x->shape, dim, keepdim, "max() dim out of range");
  if (split.axis == 0) throw std::invalid_argument("max(): cannot reduce an empty dimension");
  TensorPtr values = new_tensor(split.reduced_shape, "cpu", x->dtype);
  std::vector<int32_t> positions;
  if (with_positions) positions.resize(static_cast<size_t>(split.outer) * split.inner);
  max_axis_loop(static_cast<const T*>(x->data), split, static_cast<T*>(values->data),
                with_positions ? positions.data() : nullptr);
  return {values, std::move(positions)};
}

}  // namespace

TensorPtr sum_all_cpu(const TensorPtr& x) {
  require_contiguous(*x, "sum()");
  require_host(*x, "sum");
  TensorPtr out = new_tensor({1}, "cpu");
  const float* v = data_f32(*x);
  float total;
  {
    const WithoutInterpreterLock unlocked(x->size);
    total = sum_f32(v, x->size, true);
  }
  data_f32(*out)[0] = total;
  return out;
}

TensorPtr sum_all_cpu_typed(const TensorPtr& x) {
  return visit_typed_sum(x, [&](auto in_zero, auto acc_zero) {
    using In = decltype(in_zero);
    using Acc = decltype(acc_zero);
    require_contiguous(*x, "sum()");
    require_host(*x, "sum");
    TensorPtr out = new_tensor({1}, "cpu", dtype_of<Acc>);
    const In* v = static_cast<const In*>(x->data);
    Acc acc = 0;
    {
      const WithoutInterpreterLock unlocked(x->size);
      for (int32_t i = 0; i < x->size; ++i) acc = accumulate(acc, v[i]);
    }
    static_cast<Acc*>(out->data)[0] = acc;
    return out;
  });
}

TensorPtr sum_axis_cpu(const TensorPtr& x, int32_t dim, bool keepdim) {
  require_contiguous(*x, "sum()");
  require_host(*x, "sum");
  const AxisSplit split = split_axis(x->shape, dim, keepdim, "sum() dim out of range");
  TensorPtr out = new_tensor(split.reduced_shape, "cpu");
  float* r = data_f32(*out);
  const float* v = data_f32(*x);
  if (split.inner > 1) {  // each lane adds in double, in increasing k
    for_each_lane_group(split, [&](const LaneGroup& g) {
      std::vector<double> acc(static_cast<size_t>(g.lanes), 0.0);
      add_columns_in_double(host_vector_isa(), v + g.first, split.axis, g.k_step, g.lanes,
                            acc.data());
      std::copy(acc.begin(), acc.end(), r + g.out);
    });
  } else if (split.outer == 1) {
    r[0] = sum_f32(v, split.axis, true);
  } else {
    parallel_ranges(split.outer, int64_t{split.outer} * split.axis,
                    [=](int64_t first, int64_t last) {
                      for (int64_t o = first; o < last; ++o)
                        r[o] = sum_f32(v + o * split.axis, split.axis, false);
                    });
  }
  return out;
}

TensorPtr sum_axis_cpu_typed(const TensorPtr& x, int32_t dim, bool keepdim) {
  return visit_typed_sum(x, [&](auto in_zero, auto acc_zero) {
    using In = decltype(in_zero);
    using Acc = decltype(acc_zero);
    require_contiguous(*x, "sum()");
    require_host(*x, "sum");
    const AxisSplit split = split_axis(x->shape, dim, keepdim, "sum() dim out of range");
    TensorPtr out = new_tensor(split.reduced_shape, "cpu", dtype_of<Acc>);
    sum_axis_loop(static_cast<const In*>(x->data), split, static_cast<Acc*>(out->data));
    return out;
  });
}

MaxResult max_axis_cpu(const TensorPtr& x, int32_t dim, bool keepdim, bool with_positions) {
  require_float32(x->dtype, "this operation");
  return max_axis(x, dim, keepdim, with_positions, float{});
}

TensorPtr max_axis_cpu_typed(const TensorPtr& x, int32_t dim, bool keepdim) {
  return visit_dtype(TypedTypes{}, x->dtype, {"max"},
                     [&](auto zero) { return max_axis(x, dim, keepdim, false, zero).first; });
}

TensorPtr max_axis_backward_cpu(const TensorPtr& g, const std::vector<int32_t>& positions,
                                const Shape& input_shape, int32_t axis_size, int32_t inner) {
  TensorPtr out = new_tensor(input_shape, "cpu");
  fill_zero(*out);
  const TensorPtr gd = contiguous(g);
  if (gd->size != static_cast<int64_t>(positions.size())) {
    throw std::invalid_argument("max backward: gradient size does not match the positions");
  }
  const float* gv = data_f32(*gd);
  float* r = data_f32(*out);
  const int64_t outer = static_cast<int64_t>(positions.size()) / inner;
  for (int64_t i = 0; i < outer; ++i) {
    for (int32_t j = 0; j < inner; ++j) {
      r[j + inner * (i * axis_size + positions[i * inner + j])] = gv[i * inner + j];
    }
  }
  return out;
}

TensorPtr broadcast_axis_cpu(const TensorPtr& g, int32_t dim, int32_t size) {
  if (!g->is_contiguous()) throw std::invalid_argument("broadcast requires a contiguous tensor.");
  const int32_t rank = static_cast<int32_t>(g->shape.size());
  if (dim < 0) dim += rank;
  if (dim < 0 || dim >= rank) throw std::out_of_range("broadcast dim out of range");
  Shape shape = g->shape;
  shape[dim] = size;
  TensorPtr out = new_tensor(shape, "cpu");
  int64_t outer = 1, inner = 1;
  for (int32_t d = 0; d < rank; ++d) {
    if (d < dim) outer *= g->shape[d];
    if (d > dim) inner *= g->shape[d];
  }
  const float* gv = data_f32(*g);
  float* r = data_f32(*out);
  for (int64_t o = 0; o < outer; ++o) {
    for (int32_t k = 0; k < size; ++k)
      std::copy(gv + o * inner, gv + (o + 1) * inner, r + (o * size + k) * inner);
  }
  return out;
}
