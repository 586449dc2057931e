// Grad mode and the autograd dtype gate's message.
#include "autograd/grad_mode.h"

#include <stdexcept>
#include <string>

namespace {

// Per thread, as each thread's no_grad blocks are its own: an evaluation thread switching it off
// must not stop a training thread from recording.
thread_local bool grad_mode = true;
// The innermost backward pass running on this thread (a pass may start another): none, one that
// records nothing, or one that creates a graph.
enum PassState { kNoPass, kPassNotRecording, kPassRecording };
thread_local int innermost_pass = kNoPass;

}  // namespace

bool grad_enabled() {
  return grad_mode;
}

void set_grad_enabled(bool enabled) {
  grad_mode = enabled;
}

BackwardPassScope::BackwardPassScope(bool records) : previous_(innermost_pass) {
  innermost_pass = records ? kPassRecording : kPassNotRecording;
}

BackwardPassScope::~BackwardPassScope() {
  innermost_pass = previous_;
}

bool recording() {
  return innermost_pass == kNoPass ? grad_mode : innermost_pass == kPassRecording;
}

void throw_typed_autograd(DType dtype) {
  throw std::runtime_error(std::string("Autograd is not yet supported for dtype '") +
                           dtype_name(dtype) + "'. Only float32 currently supports gradients.");
}
