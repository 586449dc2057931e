// Host layer normalisation: rows in parallel, each one pass for its statistics (sums in lanes)
// and one for the normalised write; the backward one pass for the row's gradient sums and one for
// the input's gradient. The weight's and bias's gradients, sums over rows, are summed per chunk of
// rows and the chunks then folded in order: the chunks depend on the row count only, so the sums
// are the same for any number of threads.
#include "cpu/layer_norm.h"

#include <algorithm>
#include <vector>

#include "cpu/vector_math.h"
#include "tensor/checks.h"
#include "tensor/interpreter_lock.h"
#include "tensor/parallel.h"

namespace {

// The parameter gradients' chunks of rows: enough for every thread, few enough that their
// partial sums (2 * n doubles each) stay small.
constexpr int64_t kGradChunks = 32;

void check_operand(const TensorPtr& t, const char* operation) {
  if (!t) return;
  require_host(*t, operation);
  require_contiguous(*t, operation);
}

int64_t row_count(const Tensor& x, int32_t n) {
  return n > 0 ? x.size / n : 0;
}

// A row's sums with element k added into lane k % kLanes and the lanes combined in order: the
// additions of one accumulator would wait on each other, lanes vectorise.
constexpr int kLanes = 8;

template <typename Sums, typename Add>
[[gnu::always_inline]] inline Sums lane_sums(int64_t n, Add add) {
  // Each of the two sums in an array of lanes of its own: an array of pairs would vectorise
  // through shuffles. Element k's terms come from add on zero sums.
  double first[kLanes] = {}, second[kLanes] = {};
  auto add_at = [&](int j, int64_t k) {
    Sums term;
    add(term, k);
    const auto [a, b] = term;
    first[j] += a;
    second[j] += b;
  };
  int64_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
#pragma omp simd
    for (int j = 0; j < kLanes; ++j) add_at(j, k + j);
  }
  for (int j = 0; k < n; ++k, ++j) add_at(j, k);
  Sums total{first[0], second[0]};
  for (int j = 1; j < kLanes; ++j) total = total + Sums{first[j], second[j]};
  return total;
}

// One row's forward: its statistics and normalised values. Built, like the backward's row, once
// per instruction set below: at the baseline's width the double arithmetic would be the
// bottleneck. The AVX2 and AVX-512 builds fuse multiply-adds and agree with each other; the
// baseline's normalised values can differ from theirs in the last bit.
[[gnu::always_inline]] inline void forward_row(const float* row, const float* wk, const float* bk,
                                               int64_t n, double eps, float* out, float* mean,
                                               float* rstd) {
  const LayerNormSums<double> s = lane_sums<LayerNormSums<double>>(
      n, [&](LayerNormSums<double>& lane, int64_t k) { lane.add(row[k], row[0]); });
  float m, rs;
  LayerNormRow{eps}.finish(s, n, row[0], &m, &rs);
  *mean = m;
  *rstd = rs;
#pragma omp simd
  for (int64_t k = 0; k < n; ++k) out[k] = LayerNormRow::value(row[k], m, rs, wk[k], bk[k]);
}

// One row's backward: dx (when wanted) from the row's gradient sums, and the row's terms of the
// parameter gradients added to pw and pb (when wanted).
[[gnu::always_inline]] inline void grad_row(const float* row, const float* g, const float* wk,
                                            float m, float rs, int64_t n, float* dx, double* pw,
                                            double* pb) {
  if (dx) {
    const LayerNormGradSums<double> s =
        lane_sums<LayerNormGradSums<double>>(n, [&](LayerNormGradSums<double>& lane, int64_t k) {
          LayerNormRow::add_grad(lane, row[k], g[k], wk[k], m, rs);
        });
#pragma omp simd
    for (int64_t k = 0; k < n; ++k) {
      dx[k] = LayerNormRow::input_grad(row[k], g[k], wk[k], m, rs, s, n);
    }
  }
  if (pw) {
#pragma omp simd
    for (int64_t k = 0; k < n; ++k) {
      pw[k] += static_cast<double>(g[k]) * LayerNormRow::xhat(row[k], m, rs);
      pb[k] += g[k];
    }
  }
}

#define SORVEK_AVX512 "avx512f,avx512dq,avx512vl,avx512bw,fma,prefer-vector-width=512"

using ForwardRow = void (*)(const float*, const float*, const float*, int64_t, double, float*,
                            float*, float*);
using GradRow = void (*)(const float*, const float*, const float*, float, float, int64_t, float*,
                         double*, double*);

// The two rows' builds: AVX-512, AVX2, and the baseline.
struct RowKernels {
  ForwardRow forward;
  GradRow grad;
};

[[gnu::target(SORVEK_AVX512)]] void forward_row_avx512(const float* row, const float* wk,
                                                       const float* bk, int64_t n, double eps,
                                                       float* out, float* mean, float* rstd) {
  forward_row(row, wk, bk, n, eps, out, mean, rstd);
}
[[gnu::target("avx2,fma")]] void forward_row_avx2(const float* row, const float* wk,
                                                  const float* bk, int64_t n, double eps,
                                                  float* out, float* mean, float* rstd) {
  forward_row(row, wk, bk, n, eps, out, mean, rstd);
}
void forward_row_sse2(const float* row, const float* wk, const float* bk, int64_t n, double eps,
                      float* out, float* mean, float* rstd) {
  forward_row(row, wk, bk, n, eps, out, mean, rstd);
}

[[gnu::target(SORVEK_AVX512)]] void grad_row_avx512(const float* row, const float* g,
                                                    const float* wk, float m, float rs, int64_t n,
                                                    float* dx, double* pw, double* pb) {
  grad_row(row, g, wk, m, rs, n, dx, pw, pb);
}
[[gnu::target("avx2,fma")]] void grad_row_avx2(const float* row, const float* g, const float* wk,
                                               float m, float rs, int64_t n, float* dx, double* pw,
                                               double* pb) {
  grad_row(row, g, wk, m, rs, n, dx, pw, pb);
}
void grad_row_sse2(const float* row, const float* g, const float* wk, float m, float rs, int64_t n,
                   float* dx, double* pw, double* pb) {
  grad_row(row, g, wk, m, rs, n, dx, pw, pb);
}

#undef SORVEK_AVX512

RowKernels row_kernels() {
  return for_host_isa(RowKernels{forward_row_avx512, grad_row_avx512},
                      RowKernels{forward_row_avx2, grad_row_avx2},
                      RowKernels{forward_row_sse2, grad_row_sse2});
}

}  // namespace

LayerNormResult layer_norm_cpu(const TensorPtr& x, const TensorPtr& weight, const TensorPtr& bias,
                               int32_t n, double eps) {
  for (const TensorPtr& t : {x, weight, bias}) check_operand(t, "layer_norm");
  const int64_t rows = row_count(*x, n);
  LayerNormResult r{new_tensor(x->shape, "cpu"), new_tensor({static_cast<int32_t>(rows)}, "cpu"),
                    new_tensor({static_cast<int32_t>(rows)}, "cpu")};
  const float* xs = data_f32(*x);
  const float* w = weight ? data_f32(*weight) : nullptr;
  const float* b = bias ? data_f32(*bias) : nullptr;
  float *ys = data_f32(*r.y), *means = data_f32(*r.mean), *rstds = data_f32(*r.rstd);
  // Absent parameters read as ones and zeros: the loops then have no branch and vectorise.
  const std::vector<float> ones(w ? 0 : n, 1.0f), zeros(b ? 0 : n, 0.0f);
  const float* wk = w ? w : ones.data();
  const float* bk = b ? b : zeros.data();
  const ForwardRow forward = row_kernels().forward;
  const WithoutInterpreterLock unlocked(x->size);
  parallel_ranges(rows, x->size, [&](int64_t first, int64_t last) {
    for (int64_t i = first; i < last; ++i) {
      forward(xs + i * n, wk, bk, n, eps, ys + i * n, &means[i], &rstds[i]);
    }
  });
  return r;
}

LayerNormGrads layer_norm_backward_cpu(const TensorPtr& dy, const TensorPtr& x,
                                       const TensorPtr& mean, const TensorPtr& rstd,
                                       const TensorPtr& weight, int32_t n,
                                       const LayerNormWanted& wanted) {
  for (const TensorPtr& t : {dy, x, mean, rstd, weight}) check_operand(t, "layer_norm backward");
  require_gradient_size(*dy, x->size);
  const int64_t rows = row_count(*x, n);
  LayerNormGrads grads;
  if (wanted.input) grads.input = new_tensor(x->shape, "cpu");
  if (wanted.weight) grads.weight = new_tensor(wanted.param_shape, "cpu");
  if (wanted.bias) grads.bias = new_tensor(wanted.param_shape, "cpu");
  const bool params = wanted.weight || wanted.bias;
  const float *xs = data_f32(*x), *gs = data_f32(*dy), *means = data_f32(*mean),
              *rstds = data_f32(*rstd);
  const float* w = weight ? data_f32(*weight) : nullptr;
  float* dx = grads.input ? data_f32(*grads.input) : nullptr;
  // Chunk c's sums of dy * xhat and of dy over its rows, per column.
  const int64_t chunks = params ? std::min(rows, kGradChunks) : 0;
  std::vector<double> partial_w(params ? chunks * n : 0), partial_b(params ? chunks * n : 0);
  {
    // Absent weights read as ones: the loops then have no branch and vectorise.
    const std::vector<float> ones(w ? 0 : n, 1.0f);
    const float* wk = w ? w : ones.data();
    const WithoutInterpreterLock unlocked(x->size);
    const GradRow grad = row_kernels().grad;
    auto row_pass = [&](int64_t i, double* pw, double* pb) {
      grad(xs + i * n, gs + i * n, wk, means[i], rstds[i], n, dx ? dx + i * n : nullptr, pw, pb);
    };
    if (params) {
      parallel_ranges(chunks, x->size, [&](int64_t first, int64_t last) {
        for (int64_t c = first; c < last; ++c) {
          for (int64_t i = rows * c / chunks; i < rows * (c + 1) / chunks; ++i) {
            row_pass(i, &partial_w[c * n], &partial_b[c * n]);
          }
        }
      });
    } else {
      parallel_ranges(rows, x->size, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) row_pass(i, nullptr, nullptr);
      });
    }
  }
  if (params) {
    float* gw = grads.weight ? data_f32(*grads.weight) : nullptr;
    float* gb = grads.bias ? data_f32(*grads.bias) : nullptr;
    for (int64_t k = 0; k < n; ++k) {
      double sw = 0.0, sb = 0.0;
      for (int64_t c = 0; c < chunks; ++c) {
        sw += partial_w[c * n + k];
        sb += partial_b[c * n + k];
      }
      if (gw) gw[k] = static_cast<float>(sw);
      if (gb) gb[k] = static_cast<float>(sb);
    }
  }
  return grads;
}
