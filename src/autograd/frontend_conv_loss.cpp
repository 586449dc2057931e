// Front-ends of "im2col_1d", "huber_loss" and "cross_entropy_fused", and their backward
// functions.
#include <array>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/frontends.h"
#include "autograd/routing.h"
#include "cpu/im2col.h"
#include "cpu/losses.h"
#include "cuda/im2col.h"
#include "cuda/indexing.h"
#include "cuda/losses.h"
#include "tensor/access.h"
#include "tensor/copy.h"
#include "tensor/views.h"

namespace {

// A one-element float32 tensor holding `value` on `device` (one 4-byte copy on "cuda").
TensorPtr scalar_result(float value, const std::string& device) {
  TensorPtr out = new_tensor({1}, device);
  set_scalar(*out, {0}, value);
  return out;
}

// The host Huber front-end's mean: the backend's sum divided by the element count.
auto huber_mean_cpu(float delta) {
  return [=](const TensorPtr& p, const TensorPtr& t) {
    return scalar_result(huber_loss_cpu(p, t, delta) / static_cast<float>(p->size), p->device);
  };
}

// The host cross-entropy front-end's mean: the row losses summed in row order.
TensorPtr cross_entropy_mean_cpu(const TensorPtr& l, const TensorPtr& t) {
  const TensorPtr rows = cross_entropy_cpu(l, t);
  std::vector<float> losses(static_cast<size_t>(rows->size));
  gather_to_host(*rows, losses.data());
  float sum = 0.0f;
  for (float loss : losses) sum += loss;
  return scalar_result(sum / static_cast<float>(l->shape[0]), l->device);
}

// A float in its shortest round-trip form, for messages.
std::string float_text(float value) {
  std::array<char, 32> text;
  char* end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
  return std::string(text.data(), end);
}

void require_float32_operands(const Tensor& a, const Tensor& b, const char* message) {
  if (!is_float32(a.dtype) || !is_float32(b.dtype)) throw std::runtime_error(message);
}

// A loss's incoming gradient: one float32 element.
void require_single_value(const Tensor& g) {
  require_float32(g.dtype, "this operation");
  if (g.size != 1) {
    throw std::invalid_argument("loss backward: expected a one-element gradient, got shape " +
                                shape_text(g.shape));
  }
}

// The one element of a loss's incoming gradient, read on the host.
float single_value(const Tensor& g) {
  require_single_value(g);
  return get_scalar_flat(g, 0);
}

// The same gradient for the GPU kernels, which read its element there instead of waiting for it.
TensorPtr gradient_on_device(const TensorPtr& g) {
  require_single_value(*g);
  return g->is_cuda() ? g : to_device(g, "cuda");
}

TensorPtr mul(const TensorPtr& a, const TensorPtr& b) {
  return elementwise(ElementwiseOp::MUL, a, b);
}

TensorPtr sub(const TensorPtr& a, const TensorPtr& b) {
  return elementwise(ElementwiseOp::SUB, a, b);
}

// The loss gradient's factor g / count, g the one-element incoming gradient (it broadcasts).
TensorPtr mean_scale(const TensorPtr& g, int32_t count) {
  if (g->size != 1) {
    throw std::invalid_argument("loss backward: expected a one-element gradient, got shape " +
                                shape_text(g->shape));
  }
  return scalar_op(ElementwiseOp::MUL, reshape_op(g, {1}), 1.0f / static_cast<float>(count));
}

// In a pass that records, the Huber gradient from recording operations: clamp(p - t, +-delta)
// as mask * (p - t) + rest, with the mask of the quadratic zone and the clamped rest constants
// (read from values that record nothing); the target's gradient is its negation.
TensorList recorded_huber_gradients(const TensorPtr& g, const TensorPtr& p, const TensorPtr& t,
                                    float delta) {
  const TensorPtr d = sub(detach(p), detach(t));
  const TensorPtr outside = sign(relu(scalar_op(ElementwiseOp::SUB, abs_op(d), delta)));
  const TensorPtr inside = scalar_op(ElementwiseOp::SUB, outside, 1.0f, ScalarSide::left);
  const TensorPtr clamped = mul(outside, scalar_op(ElementwiseOp::MUL, sign(d), delta));
  const TensorPtr grad_p =
      mul(elementwise(ElementwiseOp::ADD, mul(inside, sub(p, t)), clamped), mean_scale(g, p->size));
  return {grad_p, scalar_op(ElementwiseOp::MUL, grad_p, -1.0f)};
}

// In a pass that records, the cross-entropy gradient of the logits from recording operations:
// (softmax(l) - t) * g / batch, the softmax shifted by each row's maximum (a constant: softmax
// does not change with it). The targets stay constants, with a zero gradient.
TensorList recorded_cross_entropy_gradients(const TensorPtr& g, const TensorPtr& l,
                                            const TensorPtr& t) {
  const TensorPtr e = exp_op(sub(l, max_axis(detach(l), 1, true)));
  const TensorPtr softmax = elementwise(ElementwiseOp::DIV, e, sum_axis(e, 1, true));
  TensorPtr zeros = new_tensor(t->shape, t->device);
  fill_zero(*zeros);
  return {mul(sub(softmax, detach(t)), mean_scale(g, l->shape[0])), zeros};
}

}  // namespace

// The adjoint of unfolding: each signal position sums the column entries it was copied to. It
// records in a pass that creates a graph; its own adjoint is the unfolding again.
TensorPtr col2im_1d(const TensorPtr& g, const Shape& shape, const Conv1dWindow& window) {
  const TensorPtr cols = contiguous_op(g);
  TensorPtr folded = new_tensor(shape, cols->device);
  auto fold = folded->is_cuda() ? col2im_1d_cuda : col2im_1d_cpu;
  fold(*cols, *folded, shape[0], shape[1], shape[2], window);
  if (wants_grad(std::array{cols})) {
    record(
        folded, "col2im_1d", {cols},
        [window](const TensorPtr& gg) -> TensorList { return {im2col_1d(gg, window)}; },
        kSavesNothing);
  }
  return folded;
}

TensorPtr im2col_1d(TensorPtr x, const Conv1dWindow& window) {
  if (x->shape.size() != 3) {
    throw std::invalid_argument(
        "im2col_1d: expected input of shape (batch, channels, length), got rank " +
        std::to_string(x->shape.size()));
  }
  require_positive_stride(window, "im2col_1d");
  require_conv1d_spans(x->shape[2], window.kernel_size, window.padding, window.dilation,
                       "im2col_1d");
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
  auto backward = [&window](const std::array<TensorPtr, 1>& ops, const TensorPtr&) -> BackwardFn {
    const Shape shape = ops[0]->shape;
    return [=, w = window](const TensorPtr& g) -> TensorList { return {col2im_1d(g, shape, w)}; };
  };
  return route({"im2col_1d", Contiguity::both_paths, kSavesNothing}, {std::move(x)},
               DeviceEntries{host, host}, DeviceEntries{cuda, cuda}, backward);
}

TensorPtr huber_loss(TensorPtr pred, TensorPtr target, float delta) {
  require_float32_operands(*pred, *target,
                           "huber_loss(): only float32 is currently supported by the fused "
                           "kernel.");
  // Both the method and the functional form come here. A delta of 0 or below (or NaN) has no
  // Huber loss: the linear branch would return 0 or a negative value.
  if (!(delta > 0.0f)) {
    throw std::invalid_argument("huber_loss(): delta must be positive, got " + float_text(delta));
  }
  // Per element, with d = pred - target: d * scale within delta, else +-delta * scale; the
  // target's gradient is the same with the sign of scale flipped.
  auto backward = [delta](const std::array<TensorPtr, 2>& ops, const TensorPtr&) -> BackwardFn {
    const TensorPtr p = ops[0], t = ops[1];
    const int32_t n = p->size;
    return [=](const TensorPtr& g) -> TensorList {
      if (recording()) return recorded_huber_gradients(g, p, t, delta);
      if (p->is_cuda()) {
        auto [grad_p, grad_t] =
            cuda_huber_loss_backward(p, t, delta, gradient_on_device(g), static_cast<float>(n));
        return {grad_p, grad_t};
      }
      const float scale = single_value(*g) / static_cast<float>(n);
      return {huber_backward_cpu(p, t, delta, scale), huber_backward_cpu(p, t, delta, -scale)};
    };
  };
  return route({"huber_loss", Contiguity::both_paths, kSavesOperands},
               {std::move(pred), std::move(target)}, DeviceEntries{huber_mean_cpu(delta)},
               DeviceEntries{[delta](const TensorPtr& p, const TensorPtr& t) {
                 return cuda_huber_loss_mean(p, t, delta);
               }},
               backward);
}

TensorPtr cross_entropy(TensorPtr logits, TensorPtr onehot) {
  if (logits->is_cuda() && onehot->is_cuda() && is_integer(onehot->dtype)) {
    // Class indices on the GPU become one-hot rows there; their range is checked by the kernel.
    if (logits->shape.size() != 2 || onehot->shape != Shape{logits->shape[0]}) {
      throw std::invalid_argument("cross_entropy(): class indices of shape " +
                                  shape_text(onehot->shape) + " do not fit logits of shape " +
                                  shape_text(logits->shape));
    }
    onehot = cuda_one_hot(*contiguous(onehot), logits->shape[1]);
  }
  require_float32_operands(*logits, *onehot,
                           "cross_entropy(): only float32 is currently supported by the fused "
                           "kernel.");
  if (logits->shape.size() != 2) {
    throw std::runtime_error(
        "cross_entropy(): fused kernel currently requires 2D (batch, classes) input.");
  }
  // The logits get (softmax - target) * scale per row; the targets are constants.
  auto backward = [](const std::array<TensorPtr, 2>& ops, const TensorPtr&) -> BackwardFn {
    const TensorPtr l = ops[0], t = ops[1];
    const int32_t batch = l->shape[0];
    return [=](const TensorPtr& g) -> TensorList {
      if (recording()) return recorded_cross_entropy_gradients(g, l, t);
      TensorPtr grad =
          l->is_cuda()
              ? cuda_cross_entropy_backward(l, t, gradient_on_device(g), static_cast<float>(batch))
              : cross_entropy_backward_cpu(l, t, single_value(*g) / static_cast<float>(batch));
      TensorPtr zeros = new_tensor(t->shape, t->device);
      fill_zero(*zeros);
      return {grad, zeros};
    };
  };
  return route({"cross_entropy_fused", Contiguity::both_paths, kSavesOperands},
               {std::move(logits), std::move(onehot)}, DeviceEntries{cross_entropy_mean_cpu},
               DeviceEntries{cuda_cross_entropy_mean}, backward);
}
