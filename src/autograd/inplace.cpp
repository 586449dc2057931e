// The in-place write check and copy_ as an in-place operation.
#include "autograd/inplace.h"

#include <stdexcept>

#include "autograd/grad_mode.h"
#include "tensor/copy.h"

namespace {

bool is_leaf_requiring_grad(const Tensor& t) {
  return t.requires_grad && !t.grad_fn;
}

}  // namespace

void check_inplace(const Tensor& t) {
  if (!recording()) return;
  if (is_leaf_requiring_grad(t)) {
    throw std::runtime_error(
        "a leaf Variable that requires grad is being used in an in-place operation.");
  }
  // Through the views recorded as such; a detached tensor (no history) shares memory with its
  // source but is a leaf of its own.
  for (const Tensor* u = &t; u->grad_fn && u->base; u = u->base.get()) {
    if (is_leaf_requiring_grad(*u->base)) {
      throw std::runtime_error(
          "a view of a leaf Variable that requires grad is being used in an in-place "
          "operation.");
    }
  }
}

void copy_op(const TensorPtr& dst, const TensorPtr& src) {
  write_in_place(*dst, [&] { copy_(*dst, *src); });
}
