// Grad mode, the per-thread switch for recording, and the dtype gate of the typed paths.
#pragma once

#include "tensor/tensor.h"

// This thread's grad mode; on in every new thread.
bool grad_enabled();
void set_grad_enabled(bool enabled);

// While a backward pass runs on this thread, recording follows the pass's create_graph, whatever
// grad mode says. By default nothing records: a recorded gradient would own a node over the
// tensors it was computed from, and once stored in a leaf's `grad` that node could hold the leaf
// itself, a cycle of shared references freed only when the gradient is cleared. create_graph asks
// for that graph (higher-order gradients), and the backward functions then compute their
// gradients with recording operations.
class BackwardPassScope {
 public:
  explicit BackwardPassScope(bool records = false);
  ~BackwardPassScope();
  BackwardPassScope(const BackwardPassScope&) = delete;
  BackwardPassScope& operator=(const BackwardPassScope&) = delete;

 private:
  int previous_;  // the enclosing pass's state, restored on exit
};

// Whether operations record now: inside a backward pass, whether it was asked to create a graph;
// outside, grad mode.
bool recording();

// Whether an operation over `operands` (shared references to tensors) would record: recording on
// and one of them requires grad (or is a view whose history is out of date). The operands are asked
// first: recording() reads thread-local state, which costs more than the flags in a shared library.
template <typename Operands>
bool wants_grad(const Operands& operands) {
  for (const auto& t : operands) {
    // A view of a tensor that got a history after the view was made takes part through it.
    if (t->requires_grad || (t->base && history_outdated(*t))) return recording();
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
