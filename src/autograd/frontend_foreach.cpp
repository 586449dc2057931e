// Front-end of the tensor-list operations of gradient clipping: the total p-norm of a list, the
// in-place scale by its clipping coefficient and the in-place clamp, on the list's device, without
// recording (they run under no_grad, as optimizers do).
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "autograd/frontends.h"
#include "cpu/foreach.h"
#include "cuda/foreach.h"
#include "tensor/dtype.h"
#include "tensor/element_ops.h"

namespace {

// Whether t's elements fill a block of memory of t's size: sorted by length, the strides of its
// dimensions (those longer than 1) are a contiguous array's. The backends then read and write it
// as one flat array, in whatever order.
bool fills_block(const Tensor& t) {
  if (t.size == 0 || t.is_contiguous()) return true;
  std::vector<std::pair<int64_t, int32_t>> dims;  // |stride|, length
  for (size_t d = 0; d < t.shape.size(); ++d) {
    if (t.shape[d] > 1) dims.emplace_back(std::llabs(int64_t{t.strides[d]}), t.shape[d]);
  }
  std::sort(dims.begin(), dims.end());
  int64_t expected = 1;
  for (const auto& [stride, length] : dims) {
    if (stride != expected) return false;
    expected *= length;
  }
  return true;
}

bool taken(const std::vector<TensorPtr>& tensors) {
  if (tensors.empty()) return false;
  const Tensor& first = *tensors.front();
  if (first.dtype != DType::float32 && first.dtype != DType::float64) return false;
  return std::all_of(tensors.begin(), tensors.end(), [&](const TensorPtr& t) {
    return t->dtype == first.dtype && t->device == first.device && !t->requires_grad &&
           fills_block(*t);
  });
}

void require_norm_order(double p) {
  if (!(p > 0.0)) {
    throw std::invalid_argument("norm_type must be positive or inf, got " + std::to_string(p));
  }
}

TensorPtr total_norm(const std::vector<TensorPtr>& tensors, double p) {
  if (tensors.front()->is_cuda()) return cuda_total_norm(tensors, p);
  const double norm = total_norm_cpu(tensors, p);
  TensorPtr total = new_tensor({1}, "cpu", tensors.front()->dtype);
  visit_dtype(FloatTypes{}, total->dtype, {"norm"}, [&](auto zero) {
    *static_cast<decltype(zero)*>(total->data) = static_cast<decltype(zero)>(norm);
  });
  return total;
}

void clip_by_total_norm(const std::vector<TensorPtr>& tensors, const Tensor& total,
                        double max_norm) {
  if (total.is_cuda()) {
    cuda_clip_by_total_norm(tensors, total, max_norm);
  } else {
    visit_dtype(FloatTypes{}, total.dtype, {"clip"}, [&](auto zero) {
      using T = decltype(zero);
      const T c = ClipCoefficient{max_norm}(*static_cast<const T*>(total.data));
      if (c != T(1)) scale_cpu(tensors, static_cast<double>(c));  // 1: the values stay
    });
  }
  // A graph that saved a tensor's old values must see the write.
  for (const TensorPtr& t : tensors) bump_version(*t);
}

}  // namespace

TensorPtr foreach_total_norm(const std::vector<TensorPtr>& tensors, double p) {
  require_norm_order(p);
  return taken(tensors) ? total_norm(tensors, p) : nullptr;
}

bool foreach_clip_by_total_norm_(const std::vector<TensorPtr>& tensors, const TensorPtr& total,
                                 double max_norm) {
  if (!taken(tensors)) return false;
  const Tensor& first = *tensors.front();
  // The backends read total[0] as the tensors' type in their memory.
  if (total->size != 1 || total->dtype != first.dtype || total->device != first.device) {
    throw std::invalid_argument("clip by total norm: the total must be one element of dtype '" +
                                std::string(dtype_name(first.dtype)) + "' on device '" +
                                first.device + "'");
  }
  clip_by_total_norm(tensors, *total, max_norm);
  return true;
}

TensorPtr clip_grad_norm_op(const std::vector<TensorPtr>& tensors, double max_norm, double p) {
  require_norm_order(p);
  if (!taken(tensors)) return nullptr;
  TensorPtr total = total_norm(tensors, p);
  clip_by_total_norm(tensors, *total, max_norm);
  return total;
}

bool foreach_clamp_(const std::vector<TensorPtr>& tensors, double lo, double hi) {
  if (!taken(tensors)) return false;
  if (tensors.front()->is_cuda()) {
    cuda_clamp(tensors, lo, hi);
  } else {
    clamp_cpu(tensors, lo, hi);
  }
  for (const TensorPtr& t : tensors) bump_version(*t);
  return true;
}
