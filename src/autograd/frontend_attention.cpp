// Front-end of "scaled_dot_product_attention": checks, the operands expanded to the broadcast
// batch for the backends, the weights of the forward handed to the backward, whose gradients are
// summed back over broadcast batch dimensions.
#include "autograd/frontend_attention.h"

#include <cmath>
#include <stdexcept>

#include "autograd/gradient_shapes.h"
#include "autograd/routing.h"
#include "cpu/attention.h"
#include "cuda/attention.h"
#include "tensor/shape_views.h"

namespace {

[[noreturn]] void fail(const std::string& text) {
  // Every check's message carries the operation's name in front.
  throw std::runtime_error("scaled_dot_product_attention(): " + text);
}

void check_dropout(const Tensor& factors, const Tensor& q, const AttentionShape& s) {
  // The factors must already have the full (..., L, S) shape rather than one that broadcasts to
  // it, because they are never expanded.
  const Shape want = s.with_matrix(s.L, s.S);
  if (factors.shape != want || !is_float32(factors.dtype) || factors.device != q.device ||
      !factors.is_contiguous()) {
    fail("the dropout factors must be a contiguous float32 tensor of shape " + shape_text(want) +
         " on the query's device, got " + shape_text(factors.shape) + " '" +
         dtype_name(factors.dtype) + "' on '" + factors.device + "'");
  }
}

AttentionOperands expanded(const AttentionShape& s, const TensorPtr& q, const TensorPtr& k,
                           const TensorPtr& v, const TensorPtr& mask, const TensorPtr& dropout,
                           bool causal, float scale) {
  // q, k, v and the mask are expanded to the common batch shape for the backends; dropout is
  // already full-sized.
  return {expand(q, s.with_matrix(s.L, s.E)),
          expand(k, s.with_matrix(s.S, s.E)),
          expand(v, s.with_matrix(s.S, s.Ev)),
          mask ? expand(mask, s.with_matrix(s.L, s.S)) : nullptr,
          dropout,
          causal,
          scale};
}

}  // namespace

TensorPtr scaled_dot_product_attention_op(TensorPtr q, TensorPtr k, TensorPtr v, TensorPtr mask,
                                          TensorPtr dropout, bool causal,
                                          std::optional<double> scale) {
  if (mask && causal) fail("attn_mask and is_causal=True cannot be given together");
  // The mask takes no gradient: refused rather than left silently without one.
  if (mask && mask->requires_grad && recording()) {
    fail("attn_mask takes no gradient; pass attn_mask.detach()");
  }
  const AttentionShape s = attention_shape(*q, *k, *v, mask.get());
  if (dropout) check_dropout(*dropout, *q, s);
  const float factor =
      static_cast<float>(scale ? *scale : 1.0 / std::sqrt(static_cast<double>(s.E)));
  TensorPtr probs;  // the forward's weights, handed from the backend entry to the backward hook
  // Wraps a backend so that both devices share the expansion. The weights it returns are stored in
  // probs, which is captured by reference.
  auto entry = [&](auto backend) {
    return [&, backend](const TensorPtr& qr, const TensorPtr& kr, const TensorPtr& vr) {
      AttentionResult r = backend(s, expanded(s, qr, kr, vr, mask, dropout, causal, factor));
      probs = r.probs;
      return r.out;
    };
  };
  auto backward = [&](const std::array<TensorPtr, 3>& ops, const TensorPtr&) -> BackwardFn {
    // probs is copied when the hook is built, so the backend entry must already have run by then;
    // the hook then keeps the weights alive.
    return [ops, s, dropout, causal, factor, probs = probs](const TensorPtr& g) {
      // Fused kernels over the saved weights: a pass that records would lose their history.
      if (recording()) throw_no_double_backward("scaled_dot_product_attention");
      const AttentionOperands in =
          expanded(s, ops[0], ops[1], ops[2], nullptr, dropout, causal, factor);
      // Which gradients are computed follows each operand's requires_grad; any gradient left null
      // is returned as null.
      const AttentionWanted wanted{ops[0]->requires_grad, ops[1]->requires_grad,
                                   ops[2]->requires_grad};
      // The query's device picks the backward backend.
      const AttentionGrads grads = ops[0]->is_cuda()
                                       ? cuda_attention_backward(s, in, probs, g, wanted)
                                       : attention_backward_cpu(s, in, probs, g, wanted);
      TensorList out{grads.q, grads.k, grads.v};
      for (size_t i = 0; i < out.size(); ++i) {
        // Each gradient is computed at the expanded batch shape, so it is summed back over
        // broadcast dimensions to its operand's shape. For example, a k of (1, S, E) against a q
        // of (4, L, E) gets the sum over the 4 batches.
        if (out[i]) out[i] = reduce_grad_to_shape(out[i], ops[i]->shape, 2);
      }
      return out;
    };
  };
  return route({"scaled_dot_product_attention", Contiguity::none, kSavesOperands},
               {std::move(q), std::move(k), std::move(v)}, DeviceEntries{entry(attention_cpu)},
               DeviceEntries{entry(cuda_attention)}, backward);
}
