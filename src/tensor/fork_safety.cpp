// Forked children run host loops serially: a team of one thread never touches the parent's
// thread pool, which the child inherited without its threads.
#include "tensor/fork_safety.h"

#include <omp.h>
#include <pthread.h>

#include <mutex>
#include <stdexcept>

namespace {

// The child has only the forking thread, so the handler must not wait on anything the vanished
// threads could hold; setting this thread's OpenMP thread count touches only its own state.
// OpenBLAS asks the same runtime how many threads to use, so its products run serially too.
void serial_in_child() {
  omp_set_num_threads(1);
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
