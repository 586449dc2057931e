// The installed hooks and the scope that uses them.
#include "tensor/interpreter_lock.h"

namespace {

InterpreterLockHooks hooks{nullptr, nullptr};  // installed once, at module load

}  // namespace

void install_interpreter_lock_hooks(InterpreterLockHooks installed) {
  hooks = installed;
}

WithoutInterpreterLock::WithoutInterpreterLock(int64_t work) {
  if (work >= kWorkWithoutLock && hooks.release != nullptr) token_ = hooks.release();
}

WithoutInterpreterLock::~WithoutInterpreterLock() {
  if (token_ != nullptr) hooks.reacquire(token_);
}
