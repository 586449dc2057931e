// Grad mode, the process-wide switch for recording, and the dtype gate of the typed paths.
#pragma once

#include "tensor/tensor.h"

bool grad_enabled();
void set_grad_enabled(bool enabled);

// Whether an operation over `operands` (shared references to tensors) would record: grad mode on
// and one of them requires grad.
template <typename Operands>
bool wants_grad(const Operands& operands) {
  if (!grad_enabled()) return false;
  for (const auto& t : operands) {
    if (t->requires_grad) return true;
  }
  return false;
}

// "Autograd is not yet supported for dtype '<name>'. Only float32 currently supports gradients."
[[noreturn]] void throw_typed_autograd(DType dtype);

// The typed paths' gate: throws when the operation would have to record.
template <typename Operands>
void require_no_grad_for_typed(DType dtype, const Operands& operands) {
  if (wants_grad(operands)) throw_typed_autograd(dtype);
}
