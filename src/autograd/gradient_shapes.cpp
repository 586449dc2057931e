// reduce_grad_to_shape, broadcast_axis and ones_like_f32.
#include "autograd/gradient_shapes.h"

#include <stdexcept>
#include <string>

#include "autograd/frontends.h"
#include "autograd/routing.h"
#include "cpu/reductions.h"
#include "cuda/reductions.h"
#include "tensor/access.h"

// Leading dimensions that broadcasting added are summed away first, then each target dimension of
// length 1 that g stretched is summed with keepdim. Example: g [4,3,5] to target [3,1] sums axis 0
// to [3,5], then axis 1 to [3,1].
TensorPtr reduce_grad_to_shape(const TensorPtr& g, const Shape& target, int32_t skip_trailing) {
  const int32_t grad_rank = static_cast<int32_t>(g->shape.size());
  const int32_t target_rank = static_cast<int32_t>(target.size());
  if (grad_rank < target_rank) {
    throw std::runtime_error(
        "reduce_grad_to_shape: gradient has fewer dims (" + std::to_string(grad_rank) +
        ") than its target shape (" + std::to_string(target_rank) +
        "). This indicates a bug upstream in the forward/backward broadcasting logic.");
  }
  TensorPtr r = g;
  // Always axis 0: each sum drops that dimension, so the next extra one moves there.
  for (int32_t i = 0; i < grad_rank - target_rank; ++i) r = sum_axis(r, 0, false);
  for (int32_t i = 0; i < target_rank - skip_trailing; ++i) {
    if (target[i] == 1 && r->shape[i] != 1) r = sum_axis(r, i, true);
  }
  // With trailing dimensions skipped they may legitimately differ from target, so only
  // skip_trailing 0 is checked.
  if (skip_trailing == 0 && r->shape != target) {
    throw std::runtime_error(
        "reduce_grad_to_shape: reduced gradient shape does not match target shape after "
        "reduction. This means the forward op's broadcasting and this backward reduction have "
        "gone out of sync \u2014 check the forward kernel's broadcast rules.");
  }
  return r;
}

TensorPtr broadcast_axis(const TensorPtr& t, int32_t dim, int32_t size) {
  auto host = [=](const TensorPtr& x) { return broadcast_axis_cpu(x, dim, size); };
  auto cuda = [=](const TensorPtr& x) { return cuda_broadcast_axis(x, dim, size); };
  // Recorded in a pass that creates a graph: the repeats' gradients sum back.
  auto backward = [dim](const std::array<TensorPtr, 1>&, const TensorPtr&) -> BackwardFn {
    // Each of the size repeats received a gradient; summing along dim with keepdim restores t's
    // length-1 shape.
    return [dim](const TensorPtr& g) -> TensorList { return {sum_axis(g, dim, true)}; };
  };
  return route({"broadcast_axis", Contiguity::both_paths, kSavesNothing}, {t}, DeviceEntries{host},
               DeviceEntries{cuda}, backward);
}

TensorPtr ones_like_f32(const Tensor& like) {
  TensorPtr zeros = new_tensor(like.shape, like.device);
  fill_zero(*zeros);
  // A zero fill plus a scalar add gives 1.0 on host and GPU alike through the routed front-end.
  return scalar_op(ElementwiseOp::ADD, zeros, 1.0f);
}
