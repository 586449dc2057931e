// Front-ends of "im2col_1d", "huber_loss" and "cross_entropy_fused", and their backward
// functions.
#include <limits>
#include <stdexcept>
#include <string>

#include "autograd/frontends.h"
#include "autograd/routing.h"
#include "cpu/losses.h"
#include "device/memory.h"
#include "tensor/access.h"
#include "tensor/copy.h"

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

// The one element of a loss's incoming gradient.
float single_value(const Tensor& g) {
  require_float32(g.dtype, "this operation");
  if (g.size != 1) {
    throw std::invalid_argument("loss backward: expected a one-element gradient, got shape " +
                                shape_text(g.shape));
  }
  float value;
  if (g.is_cuda()) {
    copy_to_host(&value, g.data, sizeof value);
  } else {
    value = *static_cast<const float*>(g.data);
  }
  return value;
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
  auto host = [&window, rows](const TensorPtr& t) {
    TensorPtr cols = new_tensor({t->shape[0], static_cast<int32_t>(rows), window.out_length},
                                t->device, t->dtype);
    im2col_1d_cpu(*t, *cols, window);
    return cols;
  };
  // The adjoint of unfolding: each signal position sums the column entries it was copied to.
  auto backward = [&window](const std::array<TensorPtr, 1>& ops, const TensorPtr&) -> BackwardFn {
    const Shape shape = ops[0]->shape;
    const std::string device = ops[0]->device;
    return [=, w = window](const TensorPtr& g) -> TensorList {
      TensorPtr folded = new_tensor(shape, device);
      const TensorPtr cols = contiguous(g);
      if (folded->is_cuda()) gpu_backend_pending("col2im_1d");
      col2im_1d_cpu(*cols, *folded, shape[0], shape[1], shape[2], w);
      return {folded};
    };
  };
  return route({"im2col_1d", Contiguity::both_paths}, {std::move(x)}, DeviceEntries{host, host},
               kGpuPending, backward);
}

TensorPtr huber_loss(TensorPtr pred, TensorPtr target, float delta) {
  require_float32_operands(*pred, *target,
                           "huber_loss(): only float32 is currently supported by the fused "
                           "kernel.");
  auto host = [delta](const TensorPtr& p, const TensorPtr& t) {
    return scalar_result(huber_loss_cpu(p, t, delta) / static_cast<float>(p->size));
  };
  // Per element, with d = pred - target: d * scale within delta, else +-delta * scale; the
  // target's gradient is the same with the sign of scale flipped.
  auto backward = [delta](const std::array<TensorPtr, 2>& ops, const TensorPtr&) -> BackwardFn {
    const TensorPtr p = ops[0], t = ops[1];
    const int32_t n = p->size;
    return [=](const TensorPtr& g) -> TensorList {
      const float scale = single_value(*g) / static_cast<float>(n);
      const bool on_cuda = p->is_cuda();
      return {
          on_device(on_cuda, "huber_backward", huber_backward_cpu, nullptr, p, t, delta, scale),
          on_device(on_cuda, "huber_backward", huber_backward_cpu, nullptr, p, t, delta, -scale)};
    };
  };
  return route({"huber_loss", Contiguity::both_paths}, {std::move(pred), std::move(target)},
               DeviceEntries{host}, kGpuPending, backward);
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
  // The logits get (softmax - target) * scale per row; the targets are constants.
  auto backward = [](const std::array<TensorPtr, 2>& ops, const TensorPtr&) -> BackwardFn {
    const TensorPtr l = ops[0], t = ops[1];
    const int32_t batch = l->shape[0];
    return [=](const TensorPtr& g) -> TensorList {
      const float scale = single_value(*g) / static_cast<float>(batch);
      TensorPtr zeros = new_tensor(t->shape, t->device);
      fill_zero(*zeros);
      return {on_device(l->is_cuda(), "cross_entropy_backward", cross_entropy_backward_cpu, nullptr,
                        l, t, scale),
              zeros};
    };
  };
  return route({"cross_entropy_fused", Contiguity::both_paths},
               {std::move(logits), std::move(onehot)}, DeviceEntries{host}, kGpuPending, backward);
}
