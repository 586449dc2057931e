// Letting other Python threads run during long host loops. The tensor layer knows nothing of
// Python: the bindings install the two functions that give the interpreter lock up and take it
// back when the module loads; without them (the native test programs) a scope does nothing.
//
// Everything else relies on the lock being held: the GPU block cache, grad mode, the autograd
// graph and tensor lifetimes have no locks of their own. So a scope may only surround a loop over
// memory that is already allocated and kept alive by references held outside the scope; inside
// it nothing is allocated or freed and no tensor, node or switch changes. Another thread may write
// a tensor the loop reads meanwhile; the loop then reads some mix of old and new values, never
// memory it does not own.
#pragma once

#include <cstdint>

struct InterpreterLockHooks {
  void* (*release)();              // gives the lock up if this thread holds it; a token, or null
  void (*reacquire)(void* token);  // takes it back for a non-null token
};

void install_interpreter_lock_hooks(InterpreterLockHooks hooks);

// Below this much work (elements touched, or multiply-adds) the hand-over costs more than the
// wait it saves another thread: about 0.1 ms of host work.
constexpr int64_t kWorkWithoutLock = int64_t{1} << 18;

// Gives the lock up for its lifetime when `work` is at least kWorkWithoutLock.
class WithoutInterpreterLock {
 public:
  explicit WithoutInterpreterLock(int64_t work);
  ~WithoutInterpreterLock();
  WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
  WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

 private:
  void* token_ = nullptr;
};
