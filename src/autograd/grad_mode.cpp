// Grad mode and the autograd dtype gate's message.
#include "autograd/grad_mode.h"

#include <stdexcept>
#include <string>

namespace {

// Per thread, as each thread's no_grad blocks are its own: an evaluation thread switching it off
// must not stop a training thread from recording.
thread_local bool grad_mode = true;
thread_local int backward_passes = 0;  // running on this thread (a pass may start another)

}  // namespace

bool grad_enabled() {
  return grad_mode;
}

void set_grad_enabled(bool enabled) {
  grad_mode = enabled;
}

BackwardPassScope::BackwardPassScope() {
  ++backward_passes;
}

BackwardPassScope::~BackwardPassScope() {
  --backward_passes;
}

bool recording() {
  return grad_mode && backward_passes == 0;
}

void throw_typed_autograd(DType dtype) {
  throw std::runtime_error(std::string("Autograd is not yet supported for dtype '") +
                           dtype_name(dtype) + "'. Only float32 currently supports gradients.");
}
