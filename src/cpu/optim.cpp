// Host optimizer updates: each element of the parameter and its state is updated by the rule's
// functor in one parallel loop, with no temporary tensors. The loops hold their own copy of the
// functor: through a reference, which the arrays might alias, its settings would be reloaded and
// its branches kept per element, and the loop would not vectorise.
#include "cpu/optim.h"

#include "tensor/parallel.h"

void sgd_step_cpu(Tensor& param, const Tensor& grad, Tensor* momentum_buffer, const SgdStep& step) {
  float* p = data_f32(param);
  const float* g = data_f32(grad);
  float* buffer = momentum_buffer ? data_f32(*momentum_buffer) : nullptr;
  const int64_t n = param.size;
  parallel_ranges(n, n, [&](int64_t begin, int64_t end) {
    const SgdStep rule = step;
    // One loop per case: a choice of buffer per element would keep the loop scalar.
    if (buffer) {
      for (int64_t i = begin; i < end; ++i) rule(p[i], g[i], buffer[i]);
    } else {
      for (int64_t i = begin; i < end; ++i) {
        float unused = 0.0f;
        rule(p[i], g[i], unused);
      }
    }
  });
}

void adam_step_cpu(Tensor& param, const Tensor& grad, Tensor& exp_avg, Tensor& exp_avg_sq,
                   const AdamStep& step) {
  float* p = data_f32(param);
  const float* g = data_f32(grad);
  float* m = data_f32(exp_avg);
  float* v = data_f32(exp_avg_sq);
  const int64_t n = param.size;
  parallel_ranges(n, n, [&](int64_t begin, int64_t end) {
    const AdamStep rule = step;
    for (int64_t i = begin; i < end; ++i) rule(p[i], g[i], m[i], v[i]);
  });
}
