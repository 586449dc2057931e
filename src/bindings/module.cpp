// The module entry `PyInit__C`: pybind11's macro refuses interpreters other than the one compiled
// for and declares a multi-phase module without sub-interpreter support.
#include "bindings/bindings.h"
#include "tensor/fork_safety.h"
#include "tensor/interpreter_lock.h"

namespace {

// The tensor layer's long loops give the interpreter lock up through these (nested scopes and
// threads that do not hold it leave it alone).
void* release_interpreter_lock() {
  return PyGILState_Check() ? PyEval_SaveThread() : nullptr;
}

void reacquire_interpreter_lock(void* token) {
  PyEval_RestoreThread(static_cast<PyThreadState*>(token));
}

}  // namespace

PYBIND11_MODULE(_C, m) {
  install_interpreter_lock_hooks({release_interpreter_lock, reacquire_interpreter_lock});
  install_fork_handlers();
  register_dtype(m);
  TensorClass tensor = register_tensor_class(m);
  register_tensor_methods(tensor);
  register_tensor_protocols(tensor);
  register_tensor_casts(tensor);
  register_tensor_compare(tensor);
  register_module_functions(m);
  register_compare_functions(m);
  register_shape_functions(m, tensor);
  register_reductions(m, tensor);
  register_elementwise_math(m, tensor);
  register_autograd_functions(m);
  register_optim_functions(m);
  register_foreach_functions(m);
  register_dlpack_export(tensor);
  register_dlpack_import(m);
  register_distributed(m, tensor);
  register_normalization(m);
  register_attention(m);
  register_creation_functions(m);
  register_fast_calls(m, tensor);
}
