// Front-end of "layer_norm": the input normalised over its trailing dimensions (the normalised
// shape), times the weight plus the bias, both of the normalised shape and each optional, through
// the fused row backends of each device.
#include <array>
#include <stdexcept>
#include <string>

#include "autograd/frontends.h"
#include "autograd/routing.h"
#include "cpu/layer_norm.h"
#include "cuda/layer_norm.h"
#include "tensor/checks.h"
#include "tensor/copy.h"

namespace {

[[noreturn]] void throw_shape(const std::string& text) {
  throw std::runtime_error("layer_norm(): " + text);
}

void check_operands(const Tensor& x, const Shape& normalized, const TensorPtr& weight,
                    const TensorPtr& bias) {
  if (normalized.empty()) {
    throw_shape("normalized_shape must have at least one dimension, got ()");
  }
  const size_t rank = normalized.size();
  if (x.shape.size() < rank ||
      !std::equal(normalized.begin(), normalized.end(), x.shape.end() - rank)) {
    throw_shape("normalized_shape " + shape_text(normalized) + " does not match the trailing " +
                "dimensions of the input of shape " + shape_text(x.shape));
  }
  for (const auto& [t, name] : {std::pair{weight, "weight"}, std::pair{bias, "bias"}}) {
    if (!t) continue;
    if (t->shape != normalized) {
      throw_shape(std::string(name) + " of shape " + shape_text(t->shape) +
                  " does not match normalized_shape " + shape_text(normalized));
    }
    if (t->device != x.device) {
      throw std::runtime_error("layer_norm(): " + std::string(name) + " is on device '" +
                               t->device + "' but the input on '" + x.device + "'");
    }
  }
  const Tensor* const operands[] = {&x, weight.get(), bias.get()};
  for (const Tensor* t : operands) {
    if (t && !is_float32(t->dtype)) {
      throw std::runtime_error(
          std::string("layer_norm(): only float32 tensors are supported, got '") +
          dtype_name(t->dtype) + "'");
    }
  }
}

// The input, weight and bias (null when absent) among the N routed operands: the input, then
// the weight and the bias that are present.
template <bool HasWeight, size_t N>
std::array<TensorPtr, 3> parts(const std::array<TensorPtr, N>& ops) {
  std::array<TensorPtr, 3> out{ops[0], nullptr, nullptr};
  if constexpr (HasWeight) out[1] = ops[1];
  if constexpr (N == 3 || (N == 2 && !HasWeight)) out[2] = ops[N - 1];
  return out;
}

template <bool HasWeight, size_t N>
TensorPtr route_layer_norm(TensorPtr (&&operands)[N], int32_t n, double eps,
                           const Shape& param_shape) {
  // The statistics of the forward, handed from the backend entry to the backward hook.
  TensorPtr mean, rstd;
  auto entry = [&](auto backend) {
    return [&, backend](const auto&... t) {
      const auto [x, w, b] = parts<HasWeight, N>({t...});
      LayerNormResult r = backend(x, w, b, n, eps);
      mean = r.mean;
      rstd = r.rstd;
      return r.y;
    };
  };
  auto backward = [&](const std::array<TensorPtr, N>& ops, const TensorPtr&) -> BackwardFn {
    return [ops, n, param_shape, mean = mean, rstd = rstd](const TensorPtr& g) {
      // Fused kernels over the saved statistics: a pass that records would lose their history.
      if (recording()) throw_no_double_backward("layer_norm");
      const auto [x, w, b] = parts<HasWeight>(ops);
      const LayerNormWanted wanted{x->requires_grad, w && w->requires_grad, b && b->requires_grad,
                                   param_shape};
      const TensorPtr dy = contiguous(g);
      const LayerNormGrads grads = x->is_cuda()
                                       ? cuda_layer_norm_backward(dy, x, mean, rstd, w, n, wanted)
                                       : layer_norm_backward_cpu(dy, x, mean, rstd, w, n, wanted);
      TensorList out{grads.input};
      if (w) out.push_back(grads.weight);
      if (b) out.push_back(grads.bias);
      return out;
    };
  };
  return route({"layer_norm", Contiguity::both_paths, kSavesOperands}, std::move(operands),
               DeviceEntries{entry(layer_norm_cpu)}, DeviceEntries{entry(cuda_layer_norm)},
               backward);
}

}  // namespace

TensorPtr layer_norm_op(TensorPtr x, const Shape& normalized_shape, TensorPtr weight,
                        TensorPtr bias, double eps) {
  check_operands(*x, normalized_shape, weight, bias);
  int64_t n = 1;
  for (int32_t d : normalized_shape) n *= d;  // the input's own dimensions: fits int32
  const int32_t row = static_cast<int32_t>(n);
  if (weight && bias) {
    return route_layer_norm<true>({std::move(x), std::move(weight), std::move(bias)}, row, eps,
                                  normalized_shape);
  }
  if (weight)
    return route_layer_norm<true>({std::move(x), std::move(weight)}, row, eps, normalized_shape);
  if (bias)
    return route_layer_norm<false>({std::move(x), std::move(bias)}, row, eps, normalized_shape);
  return route_layer_norm<false>({std::move(x)}, row, eps, normalized_shape);
}
