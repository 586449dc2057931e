// Front-end of "conv1d_cudnn": 1-D cross-correlation of float32 GPU tensors through cuDNN.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "autograd/frontends.h"
#include "autograd/routing.h"
#include "cuda/cudnn/conv1d.h"
#include "tensor/copy.h"

namespace {

[[noreturn]] void throw_not_on_cuda() {
  throw std::runtime_error("conv1d_cudnn: both input and weight must be on device='cuda'.");
}

// L_out = (2 * padding + L_in - dilation * (K - 1) - 1) / stride + 1, the division truncating
// toward zero. Computed exactly, so that an intermediate the 32-bit arithmetic would wrap can
// neither hide a non-positive length nor yield a length no tensor can hold.
int32_t output_length(int32_t l_in, int32_t k, int32_t stride, int32_t padding, int32_t dilation) {
  if (stride < 1) {
    throw std::invalid_argument("conv1d_cudnn: stride must be positive, got " +
                                std::to_string(stride));
  }
  const int64_t span = int64_t{2} * padding + l_in - int64_t{dilation} * (k - int64_t{1}) - 1;
  const int64_t l_out = span / stride + 1;
  if (l_out <= 0) throw std::invalid_argument("conv1d_cudnn: computed output length <= 0.");
  if (l_out > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("conv1d_cudnn: computed output length " + std::to_string(l_out) +
                                " exceeds 2147483647");
  }
  return static_cast<int32_t>(l_out);
}

// In a pass that records, the gradients of the same convolution written as columns times the
// weight matrix (y = w2 @ im2col(x)), from recording operations.
TensorList recorded_gradients(const TensorPtr& g, const TensorPtr& x, const TensorPtr& w,
                              const Conv1dWindow& window) {
  const int32_t c_out = w->shape[0], rows = w->shape[1] * w->shape[2];
  TensorList grads(2);
  if (x->requires_grad) {
    const TensorPtr w2t = contiguous_op(transpose_op(reshape_op(w, {c_out, rows}), 0, 1));
    grads[0] = col2im_1d(matmul(w2t, contiguous_op(g)), x->shape, window);
  }
  if (w->requires_grad) {
    const TensorPtr cols_t = contiguous_op(transpose_op(im2col_1d(x, window), 1, 2));
    grads[1] = reshape_op(sum_axis(matmul(contiguous_op(g), cols_t), 0, false), w->shape);
  }
  return grads;
}

}  // namespace

TensorPtr conv1d_cudnn(TensorPtr x, TensorPtr w, int32_t stride, int32_t padding,
                       int32_t dilation) {
  if (!x->is_cuda() || !w->is_cuda()) throw_not_on_cuda();
  if (!is_float32(x->dtype) || !is_float32(w->dtype)) {
    throw std::runtime_error(
        "conv1d_cudnn: only float32 is supported. cuDNN's double-precision conv support is "
        "unreliable/slow across versions and it has no integer conv path at all \u2014 sorvek "
        "intentionally does not route those dtypes here. Use conv1d_im2col (matmul-based) "
        "instead.");
  }
  auto gpu = [stride, padding, dilation](const TensorPtr& xc, const TensorPtr& wc) {
    require_conv1d_rank(*xc, Conv1dOperand::input);
    require_conv1d_rank(*wc, Conv1dOperand::weight);
    if (wc->shape[1] != xc->shape[1]) {
      throw std::invalid_argument("conv1d_cudnn: weight has " + std::to_string(wc->shape[1]) +
                                  " input channels but the input has " +
                                  std::to_string(xc->shape[1]));
    }
    const int32_t l_out = output_length(xc->shape[2], wc->shape[2], stride, padding, dilation);
    require_conv1d_spans(xc->shape[2], wc->shape[2], padding, dilation, "conv1d_cudnn");
    return cuda_conv1d_forward(xc, wc, stride, padding, dilation, l_out);
  };
  // Unreachable past the device check above: cuDNN has no host path.
  auto host = [](const TensorPtr&, const TensorPtr&) -> TensorPtr { throw_not_on_cuda(); };
  // The backward-data pass gives the input's gradient, the backward-filter pass the weight's; an
  // operand that does not require grad gets none (the pass would throw it away).
  auto backward = [=](const std::array<TensorPtr, 2>& ops, const TensorPtr& y) -> BackwardFn {
    const TensorPtr xc = ops[0], wc = ops[1];
    const int32_t l_out = y->shape[2];
    return [=](const TensorPtr& g) -> TensorList {
      if (recording())
        return recorded_gradients(g, xc, wc, {wc->shape[2], stride, padding, dilation, l_out});
      const TensorPtr dy = contiguous(g);
      return {xc->requires_grad
                  ? cuda_conv1d_backward_data(dy, wc, xc->shape[0], xc->shape[1], xc->shape[2],
                                              stride, padding, dilation, l_out)
                  : nullptr,
              wc->requires_grad ? cuda_conv1d_backward_filter(xc, dy, wc->shape[0], wc->shape[2],
                                                              stride, padding, dilation, l_out)
                                : nullptr};
    };
  };
  return route({"conv1d_cudnn", Contiguity::both_paths, kSavesOperands},
               {std::move(x), std::move(w)}, DeviceEntries{host}, DeviceEntries{gpu}, backward);
}
