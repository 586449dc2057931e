// Host fused losses: one pass over the data each, no intermediate tensors.
#include "cpu/losses.h"

#include <cmath>
#include <limits>
#include <stdexcept>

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

// The row's maximum (NaN logits skipped) and the sum of expf(x_j - max), in increasing j.
CrossEntropyRow row_stats(const float* x, int32_t classes) {
  float m = -std::numeric_limits<float>::infinity();
  for (int32_t j = 0; j < classes; ++j) {
    if (x[j] > m) m = x[j];
  }
  float s = 0.0f;
  for (int32_t j = 0; j < classes; ++j) s += expf(x[j] - m);
  return {m, s};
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
  parallel_ranges(rows, int64_t{rows} * classes, [=](int64_t first, int64_t last) {
    for (int64_t row = first; row < last; ++row) {
      const float* xr = x + row * classes;
      const float* tr = t + row * classes;
      const CrossEntropyRow stats = row_stats(xr, classes);
      const float lse = logf(stats.sum);
      float loss = 0.0f;
      for (int32_t j = 0; j < classes; ++j) loss = loss - stats.log_likelihood(xr[j], tr[j], lse);
      r[row] = loss;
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
  parallel_ranges(rows, int64_t{rows} * classes, [=](int64_t first, int64_t last) {
    for (int64_t row = first; row < last; ++row) {
      const float* xr = x + row * classes;
      const CrossEntropyRow stats = row_stats(xr, classes);
      for (int32_t j = 0; j < classes; ++j) {
        const int64_t i = row * classes + j;
        r[i] = stats.grad(xr[j], t[i], scale);
      }
    }
  });
  return out;
}
