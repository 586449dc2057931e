// Forked children run host loops serially: they never touch the parent's thread pools (ours and
// the OpenMP runtime's), which the child inherited without their threads.
#include "tensor/fork_safety.h"

#include <omp.h>
#include <pthread.h>

#include <mutex>
#include <stdexcept>

#include "tensor/thread_pool.h"

namespace {

// The child has only the forking thread, so the handler must not wait on anything the vanished
// threads could hold; setting this thread's OpenMP thread count touches only its own state.
// OpenBLAS asks the same runtime how many threads to use, so its products run serially too.
void serial_in_child() {
  omp_set_num_threads(1);
  host_pool_forked();
}

}  // namespace

void install_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pthread_atfork(nullptr, nullptr, serial_in_child) != 0) {
      throw std::runtime_error("could not register the fork handler of the host loops");
    }
  });
}
