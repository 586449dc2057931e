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

// The row's maximum with NaN logits skipped; in lanes, as a single running maximum would wait on
// each comparison. Equal values in different lanes differ at most in the sign of a zero, which
// no x - max depends on.
float row_max(const float* x, int32_t classes) {
  constexpr int kLanes = 8;
  float lanes[kLanes];
  for (float& m : lanes) m = -std::numeric_limits<float>::infinity();
  int32_t j = 0;
  for (; j + kLanes <= classes; j += kLanes) {
#pragma omp simd
    for (int l = 0; l < kLanes; ++l) lanes[l] = x[j + l] > lanes[l] ? x[j + l] : lanes[l];
  }
  for (int l = 0; j < classes; ++j, ++l) lanes[l] = x[j] > lanes[l] ? x[j] : lanes[l];
  float m = lanes[0];
  for (int l = 1; l < kLanes; ++l) m = lanes[l] > m ? lanes[l] : m;
  return m;
}

// The row's maximum and the sum of e, e[j] = exp(x[j] - max) by the vectorised exp, the sum
// taken in double.
CrossEntropyRow row_exps(VectorIsa isa, const float* x, int32_t classes, float* e) {
  const float m = row_max(x, classes);
  for (int32_t j = 0; j < classes; ++j) e[j] = x[j] - m;
  map_host_math<Exp>(isa, e, e, classes);
  return {m, static_cast<float>(sum_in_double(isa, e, classes))};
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
  const VectorIsa isa = host_vector_isa();
  parallel_ranges(rows, int64_t{rows} * classes, [=](int64_t first, int64_t last) {
    std::vector<float> e(static_cast<size_t>(classes));
    for (int64_t row = first; row < last; ++row) {
      const float* xr = x + row * classes;
      const float* tr = t + row * classes;
      const CrossEntropyRow stats = row_exps(isa, xr, classes, e.data());
      const float lse = logf(stats.sum);
      // The terms replace the exponentials; one running sum of them would wait on each addition.
      for (int32_t j = 0; j < classes; ++j) e[j] = stats.host_log_likelihood(xr[j], tr[j], lse);
      r[row] = -static_cast<float>(sum_in_double(isa, e.data(), classes));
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
  const VectorIsa isa = host_vector_isa();
  parallel_ranges(rows, int64_t{rows} * classes, [=](int64_t first, int64_t last) {
    for (int64_t row = first; row < last; ++row) {
      const float* xr = x + row * classes;
      const float* tr = t + row * classes;
      float* rr = r + row * classes;
      // The row's exponentials go to its gradient's place, which the next loop overwrites.
      const CrossEntropyRow stats = row_exps(isa, xr, classes, rr);
      for (int32_t j = 0; j < classes; ++j) rr[j] = stats.grad_of_exp(rr[j], tr[j], scale);
    }
  });
  return out;
}
