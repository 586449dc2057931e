// Host fused losses: one pass over the data each, no intermediate tensors (cross-entropy's
// exponentials go through a row of scratch space, or the gradient's own row).
#include "cpu/losses.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cpu/vector_math.h"
#include "tensor/checks.h"
#include "tensor/copy.h"
#include "tensor/element_ops.h"
#include "tensor/parallel.h"

namespace {

// The loops read both operands as host arrays of the first one's shape.
void require_host_operands(const Tensor& a, const Tensor& b, const char* operation) {
  require_same_shape(a, b, operation);
  require_host(a, operation);
  require_host(b, operation);
}

// Cross-entropy's rows are short: their loops keep kLanes accumulators in registers and take
// the last n % kLanes elements into one more, where a tail indexing the lanes would send them
// through memory, and a long array's wider sum would spend more on its setup and fold than on
// its additions.
constexpr int kLanes = 8;

// The row's maximum with NaN logits skipped. Equal values in different lanes differ at most in
// the sign of a zero, which no x - max depends on.
[[gnu::always_inline]] inline float row_max(const float* x, int32_t classes) {
  float lanes[kLanes];
  for (float& m : lanes) m = -std::numeric_limits<float>::infinity();
  int32_t j = 0;
  for (; j + kLanes <= classes; j += kLanes) {
#pragma omp simd
    for (int l = 0; l < kLanes; ++l) lanes[l] = x[j + l] > lanes[l] ? x[j + l] : lanes[l];
  }
  float m = -std::numeric_limits<float>::infinity();
  for (; j < classes; ++j) m = x[j] > m ? x[j] : m;
  for (float lane : lanes) m = lane > m ? lane : m;
  return m;
}

// The sum of v[0, n) in double: element j in lane j % kLanes below the last multiple of kLanes,
// the rest in one sum, all combined in order; the same for every thread count and instruction
// set.
[[gnu::always_inline]] inline double row_sum(const float* v, int32_t n) {
  double lanes[kLanes] = {};
  int32_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
#pragma omp simd
    for (int l = 0; l < kLanes; ++l) lanes[l] += static_cast<double>(v[j + l]);
  }
  double total = 0.0;
  for (; j < n; ++j) total += static_cast<double>(v[j]);
  for (double lane : lanes) total += lane;
  return total;
}

// The row's maximum and the sum of e, e[j] = exp(x[j] - max) by the vectorised exp.
[[gnu::always_inline]] inline CrossEntropyRow row_exps(VectorIsa isa, const float* x,
                                                       int32_t classes, float* e) {
  const float m = row_max(x, classes);
  for (int32_t j = 0; j < classes; ++j) e[j] = x[j] - m;
  map_host_math<Exp>(isa, e, e, classes);
  return {m, static_cast<float>(row_sum(e, classes))};
}

// A row's loss, its exponentials and then its terms through e.
[[gnu::always_inline]] inline float loss_row(VectorIsa isa, const float* x, const float* t,
                                             int32_t classes, float* e) {
  const CrossEntropyRow stats = row_exps(isa, x, classes, e);
  const float lse = logf(stats.sum);
  // The terms replace the exponentials; one running sum of them would wait on each addition.
  for (int32_t j = 0; j < classes; ++j) e[j] = stats.host_log_likelihood(x[j], t[j], lse);
  return -static_cast<float>(row_sum(e, classes));
}

// A row's gradient, its exponentials first taking the gradient's place.
[[gnu::always_inline]] inline void grad_row(VectorIsa isa, const float* x, const float* t,
                                            int32_t classes, float scale, float* r) {
  const CrossEntropyRow stats = row_exps(isa, x, classes, r);
  for (int32_t j = 0; j < classes; ++j) r[j] = stats.grad_of_exp(r[j], t[j], scale);
}

// The row loops built once per instruction set: at the baseline's width they would cost more
// than the exponentials. No formula of theirs has a multiply-add to fuse, so every build gives
// the same values.
#define SORVEK_AVX512 "avx512f,avx512dq,avx512vl,avx512bw,fma,prefer-vector-width=512"

[[gnu::target(SORVEK_AVX512)]] float loss_row_avx512(const float* x, const float* t,
                                                     int32_t classes, float* e) {
  return loss_row(VectorIsa::avx512, x, t, classes, e);
}
[[gnu::target("avx2,fma")]] float loss_row_avx2(const float* x, const float* t, int32_t classes,
                                                float* e) {
  return loss_row(VectorIsa::avx2, x, t, classes, e);
}
float loss_row_sse2(const float* x, const float* t, int32_t classes, float* e) {
  return loss_row(VectorIsa::sse2, x, t, classes, e);
}

[[gnu::target(SORVEK_AVX512)]] void grad_row_avx512(const float* x, const float* t, int32_t classes,
                                                    float scale, float* r) {
  grad_row(VectorIsa::avx512, x, t, classes, scale, r);
}
[[gnu::target("avx2,fma")]] void grad_row_avx2(const float* x, const float* t, int32_t classes,
                                               float scale, float* r) {
  grad_row(VectorIsa::avx2, x, t, classes, scale, r);
}
void grad_row_sse2(const float* x, const float* t, int32_t classes, float scale, float* r) {
  grad_row(VectorIsa::sse2, x, t, classes, scale, r);
}

#undef SORVEK_AVX512

struct CrossEntropyRowLoops {
  float (*loss)(const float*, const float*, int32_t, float*);
  void (*grad)(const float*, const float*, int32_t, float, float*);
};

CrossEntropyRowLoops row_loops() {
  return for_host_isa(CrossEntropyRowLoops{loss_row_avx512, grad_row_avx512},
                      CrossEntropyRowLoops{loss_row_avx2, grad_row_avx2},
                      CrossEntropyRowLoops{loss_row_sse2, grad_row_sse2});
}

}  // namespace

float huber_loss_cpu(const TensorPtr& pred, const TensorPtr& target, float delta) {
  require_contiguous(*pred, *target, "HuberLoss");
  require_host_operands(*pred, *target, "huber_loss");
  const int64_t n = pred->size;
  if (n == 0) throw std::runtime_error("HuberLoss: cannot reduce an empty tensor");
  const float* p = data_f32(*pred);
  const float* t = data_f32(*target);
  const HuberTerm term{delta};
  const double sum = blocked_sum(n, [=](int64_t begin, int64_t end) {
    double block = 0.0;
    for (int64_t i = begin; i < end; ++i) block += static_cast<double>(term(p[i], t[i]));
    return block;
  });
  return static_cast<float>(sum);
}

TensorPtr huber_backward_cpu(const TensorPtr& a, const TensorPtr& b, float delta, float scale) {
  require_host_operands(*a, *b, "huber_loss");
  TensorPtr out = new_tensor(a->shape, "cpu");
  const TensorPtr ad = contiguous(a), bd = contiguous(b);
  const float* x = data_f32(*ad);
  const float* y = data_f32(*bd);
  float* r = data_f32(*out);
  const int64_t n = a->size;
  const HuberGrad grad{delta, scale};
  parallel_ranges(n, n, [=](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) r[i] = grad(x[i], y[i]);
  });
  return out;
}

TensorPtr cross_entropy_cpu(const TensorPtr& logits, const TensorPtr& onehot) {
  require_contiguous(*logits, *onehot, "cross_entropy");
  require_host_operands(*logits, *onehot, "cross_entropy");
  const int32_t rows = logits->shape[0], classes = logits->shape[1];
  TensorPtr out = new_tensor({rows}, "cpu");
  const float* x = data_f32(*logits);
  const float* t = data_f32(*onehot);
  float* r = data_f32(*out);
  const auto loss = row_loops().loss;
  parallel_ranges(rows, int64_t{rows} * classes, [=](int64_t first, int64_t last) {
    std::vector<float> e(static_cast<size_t>(classes));
    for (int64_t row = first; row < last; ++row) {
      r[row] = loss(x + row * classes, t + row * classes, classes, e.data());
    }
  });
  return out;
}

TensorPtr cross_entropy_backward_cpu(const TensorPtr& logits, const TensorPtr& onehot,
                                     float scale) {
  require_host_operands(*logits, *onehot, "cross_entropy");
  const int32_t rows = logits->shape[0], classes = logits->shape[1];
  TensorPtr out = new_tensor(logits->shape, "cpu");
  const TensorPtr ld = contiguous(logits), od = contiguous(onehot);
  const float* x = data_f32(*ld);
  const float* t = data_f32(*od);
  float* r = data_f32(*out);
  const auto grad = row_loops().grad;
  parallel_ranges(rows, int64_t{rows} * classes, [=](int64_t first, int64_t last) {
    for (int64_t row = first; row < last; ++row) {
      grad(x + row * classes, t + row * classes, classes, scale, r + row * classes);
    }
  });
  return out;
}
