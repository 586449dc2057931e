// Front-ends of "im2col_1d", "huber_loss" and "cross_entropy_fused".
#include <limits>
#include <stdexcept>
#include <string>

#include "autograd/frontends.h"
#include "autograd/routing.h"
#include "cpu/losses.h"
#include "cuda/im2col.h"

namespace {

// A one-element float32 tensor holding `value`, on the host.
TensorPtr scalar_result(float value) {
  TensorPtr out = new_tensor({1}, "cpu");
  data_f32(*out)[0] = value;
  return out;
}

void require_float32_operands(const Tensor& a, const Tensor& b, const char* message) {
  if (!is_float32(a.dtype) || !is_float32(b.dtype)) throw std::runtime_error(message);
}

}  // namespace

TensorPtr im2col_1d(TensorPtr x, const Conv1dWindow& window) {
  if (x->shape.size() != 3) {
    throw std::invalid_argument(
        "im2col_1d: expected input of shape (batch, channels, length), got rank " +
        std::to_string(x->shape.size()));
  }
  require_positive_stride(window, "im2col_1d");
  const int64_t rows = int64_t{x->shape[1]} * window.kernel_size;
  if (rows > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("im2col_1d: channels x kernel_size exceeds 2147483647 rows");
  }
  // The columns of t on its device, filled by that device's im2col.
  auto unfold_with = [&window, rows](auto fill) {
    return [&window, rows, fill](const TensorPtr& t) {
      TensorPtr cols = new_tensor({t->shape[0], static_cast<int32_t>(rows), window.out_length},
                                  t->device, t->dtype);
      fill(*t, *cols, window);
      return cols;
    };
  };
  auto host = unfold_with(im2col_1d_cpu);
  auto cuda = unfold_with(im2col_1d_cuda);
  return route({"im2col_1d", Contiguity::both_paths}, {std::move(x)}, DeviceEntries{host, host},
               DeviceEntries{cuda, cuda});
}

TensorPtr huber_loss(TensorPtr pred, TensorPtr target, float delta) {
  require_float32_operands(*pred, *target,
                           "huber_loss(): only float32 is currently supported by the fused "
                           "kernel.");
  auto host = [delta](const TensorPtr& p, const TensorPtr& t) {
    return scalar_result(huber_loss_cpu(p, t, delta) / static_cast<float>(p->size));
  };
  return route({"huber_loss", Contiguity::both_paths}, {std::move(pred), std::move(target)},
               DeviceEntries{host}, kGpuPending);
}

TensorPtr cross_entropy(TensorPtr logits, TensorPtr onehot) {
  require_float32_operands(*logits, *onehot,
                           "cross_entropy(): only float32 is currently supported by the fused "
                           "kernel.");
  if (logits->shape.size() != 2) {
    throw std::runtime_error(
        "cross_entropy(): fused kernel currently requires 2D (batch, classes) input.");
  }
  auto host = [](const TensorPtr& l, const TensorPtr& t) {
    const TensorPtr rows = cross_entropy_cpu(l, t);
    const int32_t batch = l->shape[0];
    const float* losses = data_f32(*rows);
    float sum = 0.0f;
    for (int32_t r = 0; r < batch; ++r) sum += losses[r];  // in row order, as the mean is defined
    return scalar_result(sum / static_cast<float>(batch));
  };
  return route({"cross_entropy_fused", Contiguity::both_paths},
               {std::move(logits), std::move(onehot)}, DeviceEntries{host}, kGpuPending);
}
